// A cancellation context: ends when it is cancelled or when its deadline passes, and tells
// waiters at once. Shared between the caller that may cancel and the operation that waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "backend/contract/errors/error.h"

namespace quil::filelock {

// "context canceled" and "context deadline exceeded", recognised by identity.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that ends only when cancelled.
  static std::shared_ptr<Context> Background();
  // A context that ends at deadline, or earlier when cancelled.
  static std::shared_ptr<Context> WithDeadline(Clock::time_point deadline);
  static std::shared_ptr<Context> WithTimeout(Clock::duration timeout);

  explicit Context(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}

  // Ends the context with ErrCanceled unless it has ended already.
  void Cancel();
  // Empty while the context runs; afterwards ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // Waits for at most d; returns the context's error when it ended meanwhile, else nothing.
  Error Wait(Clock::duration d) const;

 private:
  Error ErrLocked() const;

  const std::optional<Clock::time_point> deadline_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
};

}  // namespace quil::filelock
