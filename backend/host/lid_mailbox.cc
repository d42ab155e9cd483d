/*
 * Passes lid readings between threads through a slot guarded by mu_, and keeps a registry of live
 * mailboxes so a reading can be posted by integer handle. Construction and destruction add and
 * remove the handle under registry_mu. Post looks the handle up, then fills the slot and wakes a
 * waiting Take.
 */
#include "backend/host/lid_mailbox.h"

#include <cstdlib>
#include <set>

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
  // A moved-from optional stays engaged, so without this reset the same reading would be taken
  // again.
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
    // An unreadable lid still fills the slot: the outer optional holds an empty reading, which
    // Take tells apart from a timeout.
    slot_ = reading;
  }
  ready_.notify_one();
}

void LidMailbox::Post(uintptr_t handle, LidReading reading) {
  LidMailbox* box = Find(handle);
  if (box == nullptr) std::abort();
  (void)box->TryTake();
  box->Offer(reading);
}

}  // namespace quil::keepawake
