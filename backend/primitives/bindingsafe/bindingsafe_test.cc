/*
 * Checks that the guard unlocks at scope end or early, but not twice, and that a second explicit
 * Unlock ends the process.
 */
#include "backend/primitives/bindingsafe/bindingsafe.h"

#include <mutex>

#include "gtest/gtest.h"

namespace quil::bindingsafe {
namespace {

TEST(BindingsafeHeld, ReleasesOnEveryWayOut) {
  std::mutex mu;
  {
    Held h = Hold(mu);
    EXPECT_TRUE(h.held());
    EXPECT_FALSE(mu.try_lock());
  }
  ASSERT_TRUE(mu.try_lock());
  mu.unlock();
  {
    Held h = Hold(mu);
    h.Unlock();
    EXPECT_FALSE(h.held());
    ASSERT_TRUE(mu.try_lock());  // unlocked early; Release at the end must not unlock it again
    h.Release();
  }
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
}

TEST(BindingsafeHeldDeathTest, UnlockOfAGuardNotHeldStopsTheProcess) {
  std::mutex mu;
  // The block runs in a child process, so the abort does not end the test run; its stderr must
  // match the text.
  EXPECT_DEATH(
      {
        Held h = Hold(mu);
        h.Unlock();
        h.Unlock();
      },
      "bindingsafe: Unlock of a Held lock that is not held");
}

}  // namespace
}  // namespace quil::bindingsafe
