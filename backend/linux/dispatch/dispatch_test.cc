/*
 * Exercises serial queues, timers, the main loop and semaphores with real threads. Counters and
 * vectors go without locks because queue tasks run one at a time and Sync returns only after its
 * task, which also makes their writes visible to the test.
 */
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
  // Takes its turn behind the 100 tasks, so seen is complete once it returns.
  q.Sync([&] {
    EXPECT_TRUE(q.IsCurrent());
    q.Sync([&] { nested = true; });  // already on the queue: no deadlock
  });
  EXPECT_TRUE(nested);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(q.IsCurrent());
}

// An idle queue runs a Sync task on the caller's thread; one with work ahead, or whose event loop
// carries I/O, runs it on its worker after that work.
TEST(DispatchQueueTest, SyncRunsOnTheCallerOnlyWhenNothingIsAhead) {
  const std::thread::id me = std::this_thread::get_id();
  Queue idle("test.idle");
  std::thread::id ran;
  idle.Sync([&] {
    ran = std::this_thread::get_id();
    EXPECT_TRUE(idle.IsCurrent());
  });
  EXPECT_EQ(ran, me);
  EXPECT_FALSE(idle.IsCurrent());

  Queue busy("test.busy");
  Semaphore release;
  std::vector<int> order;
  // Holds the worker so that the next task is normally still queued when Sync is called, which
  // rules out running on the caller.
  busy.Async([&] { release.Wait(10s); });
  busy.Async([&] { order.push_back(1); });
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    release.Signal();
  });
  busy.Sync([&] {
    order.push_back(2);
    ran = std::this_thread::get_id();
  });
  late.join();
  EXPECT_NE(ran, me);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  Queue io("test.io");
  io.Context();
  io.Sync([&] { ran = std::this_thread::get_id(); });
  EXPECT_NE(ran, me);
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
  // Cancelled on the timer's own queue, no firing can follow, so the count read next is final.
  q.Sync([&] { t.Cancel(); });
  int after = 0;
  q.Sync([&] { after = count; });
  q.After(5ms, [&] { fired.Signal(); });
  // Signals left over from earlier firings may be taken first; the count must stay put whichever
  // signal ends the wait.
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
    // The stop is itself queued, so it works even if posted before RunMainLoop begins.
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
