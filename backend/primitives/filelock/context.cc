/*
 * Combines a cancel flag and an optional deadline into one answer, which Err and Wait both get
 * from ErrLocked while holding mu_. Cancel sets the flag under that mutex, then wakes the waiters.
 * The deadline needs no timer, since each query compares it with the clock.
 */
#include "backend/primitives/filelock/context.h"

namespace quil::filelock {

const Error& ErrCanceled() {
  static const Error err = Error::New("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err = Error::New("context deadline exceeded");
  return err;
}

std::shared_ptr<Context> Context::Background() { return std::make_shared<Context>(std::nullopt); }

std::shared_ptr<Context> Context::WithDeadline(Clock::time_point deadline) {
  return std::make_shared<Context>(deadline);
}

std::shared_ptr<Context> Context::WithTimeout(Clock::duration timeout) {
  return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A context past its deadline keeps ErrDeadlineExceeded; setting the flag now would change its
    // answer, as ErrLocked looks at cancelled_ first.
    if (ErrLocked()) return;
    cancelled_ = true;
  }
  cv_.notify_all();
}

Error Context::ErrLocked() const {
  if (cancelled_) return ErrCanceled();
  if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded();
  return {};
}

Error Context::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ErrLocked();
}

Error Context::Wait(Clock::duration d) const {
  std::unique_lock<std::mutex> lock(mu_);
  Clock::time_point until = Clock::now() + d;
  // With 3 ms left to the deadline, a wait of 5 ms ends after 3 ms and returns
  // ErrDeadlineExceeded.
  if (deadline_ && *deadline_ < until) until = *deadline_;
  cv_.wait_until(lock, until, [&] { return cancelled_; });
  return ErrLocked();
}

}  // namespace quil::filelock
