// A one-slot mailbox for lid readings: it holds at most the latest value, so a slow reader sees
// only the newest state and the event path never waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace quil::keepawake {

// The value is the lid state: absent when unreadable, true when closed, false when open.
using LidReading = std::optional<bool>;

class LidMailbox {
 public:
  LidMailbox();
  ~LidMailbox();
  LidMailbox(const LidMailbox&) = delete;
  LidMailbox& operator=(const LidMailbox&) = delete;

  // The token that names this mailbox to Post while it lives.
  uintptr_t Handle() const { return reinterpret_cast<uintptr_t>(this); }

  // Takes the waiting reading, if any, without blocking.
  std::optional<LidReading> TryTake();
  // Waits up to timeout for a reading.
  std::optional<LidReading> Take(std::chrono::milliseconds timeout);
  // Replaces any waiting reading with this one; never blocks.
  void Offer(LidReading reading);

  // The live mailbox a handle names, or null.
  static LidMailbox* Find(uintptr_t handle);
  // Hands a reading to the live mailbox handle names, replacing any waiting one. A handle that
  // names no mailbox is a programming error: writing through it would corrupt memory, so the
  // process stops there.
  static void Post(uintptr_t handle, LidReading reading);

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<LidReading> slot_;
};

}  // namespace quil::keepawake
