// A scoped lock guard whose misuse is a programming error: unlocking a guard that no longer holds
// its lock stops the process instead of corrupting the lock's state.
#pragma once

#include <mutex>

namespace quil::bindingsafe {

class Held {
 public:
  Held(Held&& other) noexcept;
  Held& operator=(Held&&) = delete;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // Runs Release, so every way out of the scope lets go of the lock.
  ~Held();

  // Releases the lock early. Stops the process when it is not held.
  void Unlock();
  // Releases the lock if it is still held; harmless otherwise.
  void Release();
  bool held() const { return held_; }

 private:
  friend Held Hold(std::mutex& mu);
  explicit Held(std::mutex& mu) : mu_(&mu), held_(true) {}

  std::mutex* mu_;
  bool held_;
};

// Locks mu and returns the guard that holds it.
[[nodiscard]] Held Hold(std::mutex& mu);

}  // namespace quil::bindingsafe
