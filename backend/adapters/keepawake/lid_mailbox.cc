#include "backend/adapters/keepawake/lid_mailbox.h"

#include <cstdlib>
#include <set>

#include "backend/adapters/keepawake/quil_guard.h"

namespace quil::keepawake {
namespace {

// Only handles of live mailboxes are honoured; anything else is a programming error that must
// not turn into a write through a stray pointer.
std::mutex registry_mu;
std::set<uintptr_t>& Registry() {
  static std::set<uintptr_t> live;
  return live;
}

}  // namespace

LidMailbox::LidMailbox() {
  std::lock_guard<std::mutex> lock(registry_mu);
  Registry().insert(Handle());
}

LidMailbox::~LidMailbox() {
  std::lock_guard<std::mutex> lock(registry_mu);
  Registry().erase(Handle());
}

LidMailbox* LidMailbox::Find(uintptr_t handle) {
  std::lock_guard<std::mutex> lock(registry_mu);
  return Registry().count(handle) != 0 ? reinterpret_cast<LidMailbox*>(handle) : nullptr;
}

std::optional<LidReading> LidMailbox::TryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<LidReading> out = std::move(slot_);
  slot_.reset();
  return out;
}

std::optional<LidReading> LidMailbox::Take(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  ready_.wait_for(lock, timeout, [&] { return slot_.has_value(); });
  std::optional<LidReading> out = std::move(slot_);
  slot_.reset();
  return out;
}

void LidMailbox::Offer(LidReading reading) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    slot_ = reading;
  }
  ready_.notify_one();
}

}  // namespace quil::keepawake

extern "C" void quilGuardLidEvent(uintptr_t mailbox, int32_t state) {
  quil::keepawake::LidMailbox* box = quil::keepawake::LidMailbox::Find(mailbox);
  if (box == nullptr) {
    // A handle that names no mailbox is a programming error; writing through it would corrupt
    // memory, so the process stops here.
    std::abort();
  }
  quil::keepawake::LidReading reading;
  if (state >= 0) reading = (state == 1);
  (void)box->TryTake();
  box->Offer(reading);
}
