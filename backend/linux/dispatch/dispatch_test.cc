#include "backend/linux/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <vector>

namespace quil::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(DispatchQueueTest, SerialQueueKeepsOrderAndSyncRunsInline) {
  Queue q("test.serial");
  std::vector<int> seen;
  for (int i = 0; i < 100; ++i) q.Async([&, i] { seen.push_back(i); });
  bool nested = false;
  q.Sync([&] {
    EXPECT_TRUE(q.IsCurrent());
    q.Sync([&] { nested = true; });  // already on the queue: no deadlock
  });
  EXPECT_TRUE(nested);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(q.IsCurrent());
}

TEST(DispatchQueueTest, TimerRepeatsUntilCancelled) {
  Queue q("test.timer");
  Semaphore fired;
  int count = 0;
  Timer t(q, 1ms, 1ms, 100us, [&] {
    ++count;
    fired.Signal();
  });
  t.Start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fired.Wait(10s));
  q.Sync([&] { t.Cancel(); });
  int after = 0;
  q.Sync([&] { after = count; });
  q.After(5ms, [&] { fired.Signal(); });
  while (fired.Wait(10s)) {
    int now = 0;
    q.Sync([&] { now = count; });
    if (now == after) break;
  }
  q.Sync([&] { EXPECT_EQ(count, after); });
}

TEST(DispatchQueueTest, MainLoopServesMainQueueUntilStopped) {
  std::thread other([] {
    MainQueue().Async([] {});
    MainQueue().Async([] { StopMainLoop(); });
  });
  RunMainLoop();
  other.join();
  Semaphore s;
  EXPECT_FALSE(s.Wait(1ms));
  s.Signal();
  EXPECT_TRUE(s.Wait(1ms));
}

}  // namespace
}  // namespace quil::dispatch
