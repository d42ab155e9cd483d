/*
 * Locks a mutex and passes the duty to unlock it along with a movable guard, tracked by one flag.
 */
#include "backend/primitives/bindingsafe/bindingsafe.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace quil::bindingsafe {

Held Hold(std::mutex& mu) {
  mu.lock();
  return Held(mu);
}

// The source gives up its claim, so its destructor does not unlock a second time.
Held::Held(Held&& other) noexcept : mu_(other.mu_), held_(other.held_) { other.held_ = false; }

Held::~Held() { Release(); }

void Held::Unlock() {
  if (!held_) {
    static const char kMessage[] = "bindingsafe: Unlock of a Held lock that is not held\n";
    ssize_t ignored = ::write(2, kMessage, sizeof kMessage - 1);
    (void)ignored;
    std::abort();
  }
  // Cleared first, so a later Release does nothing.
  held_ = false;
  mu_->unlock();
}

void Held::Release() {
  if (held_) Unlock();
}

}  // namespace quil::bindingsafe
