/*
 * Drives LeaseKeeper through a lost and a returning guard with scripted replies and hand-moved
 * clocks, so nothing here sleeps or needs a guard. A test queues replies per method, calls Start,
 * moves the clocks and calls Check, then judges the step's change and note and the requests
 * recorded on the way. One Check can make two calls, "cached-status" and then "start" when the
 * lease was lost with its guard, so both queues have to be filled before it runs.
 */
#include "tools/quilctl/lease_keeper.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace quil::quilctl {
namespace {

using keepawake::JSONDictionary;
using namespace std::chrono_literals;

// The wall clock starts here and deadlines are written relative to it, so kT0 + 600 means 600
// seconds left until Advance is called.
constexpr int64_t kT0 = 1'800'000'000;

// An empty id also makes the reply unowned, and an empty error stands for success.
JSONDictionary Reply(const std::string& phase, const std::string& reason, const std::string& id,
                     int64_t deadline, const std::string& error = "") {
  return JSONDictionary{{"status",
                         {{"phase", phase},
                          {"reason", reason},
                          {"sessionId", id},
                          {"owned", !id.empty()},
                          {"deadline", deadline},
                          {"supported", true}}},
                        {"error", error}};
}

// The client bridge as a run sees it: the replies each method gets, in order (the last one
// repeats), and every request that was made.
struct ScriptedBridge {
  // Tests assign a whole new queue partway through to change how the guard behaves from then on.
  std::map<std::string, std::deque<JSONDictionary>> replies;
  std::vector<JSONDictionary> requests;
  int64_t wall = kT0;
  // Starts at the clock's epoch; that is enough because the keeper only compares it with a give-up
  // time derived from the same clock.
  std::chrono::steady_clock::time_point steady;

  JSONDictionary Call(const JSONDictionary& request) {
    requests.push_back(request);
    std::deque<JSONDictionary>& q = replies[request.value("method", "")];
    // The lookup above creates an empty queue for an unscripted method, and front() on that would
    // be undefined.
    if (q.empty()) return JSONDictionary{{"error", "unscripted"}};
    JSONDictionary r = q.front();
    if (q.size() > 1) q.pop_front();
    return r;
  }
  // Both clocks move together: wall time decides how much of the lease is left, steady time when
  // the keeper stops waiting.
  void Advance(std::chrono::seconds s) {
    wall += s.count();
    steady += s;
  }
  std::vector<JSONDictionary> Starts() const {
    std::vector<JSONDictionary> out;
    for (const JSONDictionary& r : requests) {
      if (r.value("method", "") == "start") out.push_back(r);
    }
    return out;
  }
  // The keeper's callbacks hold this bridge's address, so the bridge must outlive the keeper and
  // stay where it is.
  LeaseKeeper Keeper() {
    const JSONDictionary start = {
        {"method", "start"},
        {"config", {{"seconds", 600}, {"apps", {"com.example.a"}}, {"lowPowerFloor", 25}}}};
    return LeaseKeeper(
        start, [this](const JSONDictionary& r) { return Call(r); },
        LeaseKeeper::Clock{[this] { return wall; }, [this] { return steady; }});
  }
};

TEST(LeaseKeeperTest, ANewLeaseForTheTimeLeftOnceTheGuardIsBack) {
  ScriptedBridge b;
  b.replies["start"] = {Reply("running", "", "old", kT0 + 600)};
  LeaseKeeper k = b.Keeper();
  k.Start();
  ASSERT_TRUE(k.held());
  b.replies["cached-status"] = {Reply("running", "", "old", kT0 + 600)};
  b.Advance(100s);
  EXPECT_EQ(k.Check().change, LeaseKeeper::Change::kNone);

  // The guard goes: first nothing listens, then the new guard still undoes the old lease.
  b.replies["cached-status"] = {
      Reply("recovery-needed", "helper-disconnected", "old", kT0 + 600, "helper-disconnected")};
  // The first two replies count as not yet and the third grants the lease. Their deadline of 0
  // must not replace the remembered one, from which the next request's seconds are worked out.
  b.replies["start"] = {
      Reply("recovery-needed", "helper-disconnected", "old", 0, "helper-unavailable"),
      Reply("recovery-needed", "helper-restarted", "old", 0, "lease-already-exists"),
      Reply("running", "", "new", kT0 + 600)};
  b.Advance(1s);
  // This one call both notices the loss and makes the first new request, using up the first queued
  // reply.
  LeaseKeeper::Step step = k.Check();
  EXPECT_EQ(step.change, LeaseKeeper::Change::kNone);
  EXPECT_FALSE(k.held());
  EXPECT_TRUE(k.renewing());
  b.Advance(1s);
  EXPECT_EQ(k.Check().change, LeaseKeeper::Change::kNone);
  b.Advance(1s);
  step = k.Check();
  EXPECT_EQ(step.change, LeaseKeeper::Change::kRenewed);
  // Compares the beginning alone, since a formatted clock time follows it.
  EXPECT_EQ(step.note.rfind("the guard restarted; a new lease holds sleep off until ", 0), 0u)
      << step.note;
  EXPECT_TRUE(k.held());
  EXPECT_EQ(k.session(), "new");

  // Every new start asked for what was left of the lease, with the lease's own settings.
  const std::vector<JSONDictionary> starts = b.Starts();
  // One request from Start and one from each of the three later checks.
  ASSERT_EQ(starts.size(), 4u);
  for (int64_t i = 1; i < 4; ++i) {
    // The checks run 101, 102 and 103 seconds in, so they ask for 499, 498 and 497.
    EXPECT_EQ(starts[i]["config"]["seconds"], 600 - 100 - i) << i;
    EXPECT_EQ(starts[i]["config"]["apps"], starts[0]["config"]["apps"]);
    EXPECT_EQ(starts[i]["config"]["lowPowerFloor"], 25);
  }
  // The lease that ends now is the new one.
  b.replies["end"] = {Reply("off", "user-ended", "", 0)};
  ASSERT_TRUE(k.End().has_value());
  EXPECT_EQ(b.requests.back()["sessionId"], "new");
}

// A lease that ended for a reason of its own stays ended; only one lost with its guard is
// asked for again, and only while it had time left.
TEST(LeaseKeeperTest, OnlyALeaseLostWithItsGuardIsTakenAgain) {
  struct Case {
    std::string phase, reason;
    std::chrono::seconds later;
    LeaseKeeper::Change change;
    int64_t seconds;  // asked of the new lease; 0: no new start
  };
  // At 570s only 30 seconds are left, which is raised to the shortest lease, 60. At 600s the
  // deadline equals the current time, which already counts as run out, so no request is made.
  const Case cases[] = {
      {"recovery-needed", "helper-disconnected", 10s, LeaseKeeper::Change::kRenewed, 590},
      {"off", "helper-stopped", 10s, LeaseKeeper::Change::kRenewed, 590},
      {"recovery-needed", "helper-restarted", 10s, LeaseKeeper::Change::kRenewed, 590},
      {"recovery-needed", "helper-disconnected", 570s, LeaseKeeper::Change::kRenewed, 60},
      {"recovery-needed", "helper-disconnected", 600s, LeaseKeeper::Change::kEnded, 0},
      {"off", "deadline", 600s, LeaseKeeper::Change::kEnded, 0},
      {"off", "user-ended", 10s, LeaseKeeper::Change::kEnded, 0},
      {"off", "battery-floor", 10s, LeaseKeeper::Change::kEnded, 0},
      {"recovery-needed", "recovery-failed", 10s, LeaseKeeper::Change::kEnded, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason + " after " + std::to_string(c.later.count()) + "s");
    ScriptedBridge b;
    b.replies["start"] = {Reply("running", "", "old", kT0 + 600),
                          Reply("running", "", "new", kT0 + 600)};
    LeaseKeeper k = b.Keeper();
    k.Start();
    b.Advance(c.later);
    b.replies["cached-status"] = {Reply(c.phase, c.reason, "old", kT0 + 600)};
    EXPECT_EQ(k.Check().change, c.change);
    const std::vector<JSONDictionary> starts = b.Starts();
    // Stops the test here on a mismatch, because starts[1] is read below.
    ASSERT_EQ(starts.size(), c.seconds == 0 ? 1u : 2u);
    if (c.seconds != 0) {
      EXPECT_EQ(starts[1]["config"]["seconds"], c.seconds);
    }
  }
}

TEST(LeaseKeeperTest, AGuardThatStaysAwayOrRefusesLeavesTheRunUnguarded) {
  ScriptedBridge b;
  // The second reply repeats for each retry, and the 3600 seconds keep the deadline from passing
  // before the 60-second wait does.
  b.replies["start"] = {
      Reply("running", "", "old", kT0 + 3600),
      Reply("recovery-needed", "helper-disconnected", "old", 0, "helper-unavailable")};
  LeaseKeeper k = b.Keeper();
  k.Start();
  b.replies["cached-status"] = {
      Reply("recovery-needed", "helper-disconnected", "old", kT0 + 3600, "helper-disconnected")};
  LeaseKeeper::Step step;
  int looks = 0;
  // Checks at 0 to 59 seconds change nothing and count 60 looks; the one at 60 gives up and is not
  // counted. The bound of 100 stops a keeper that never gives up.
  do {
    step = k.Check();
    b.Advance(1s);
  } while (step.change == LeaseKeeper::Change::kNone && ++looks < 100);
  EXPECT_EQ(step.change, LeaseKeeper::Change::kUnguarded);
  EXPECT_EQ(step.note, "the guard did not come back within 60s");
  EXPECT_EQ(looks, 60);
  EXPECT_FALSE(k.held());
  EXPECT_FALSE(k.renewing());
  const size_t starts = b.Starts().size();
  k.Check();
  EXPECT_EQ(b.Starts().size(), starts) << "no start after giving up";
  // With no lease held, End returns nothing and sends no request.
  EXPECT_FALSE(k.End().has_value());

  // A guard that is back but will not give the lease is not asked again.
  ScriptedBridge r;
  // This error is not one the keeper waits out, so the first check gives up without the clocks
  // moving.
  r.replies["start"] = {Reply("running", "", "old", kT0 + 3600),
                        Reply("off", "", "", 0, "battery-floor")};
  LeaseKeeper refused = r.Keeper();
  refused.Start();
  r.replies["cached-status"] = {Reply("off", "helper-stopped", "old", kT0 + 3600)};
  step = refused.Check();
  EXPECT_EQ(step.change, LeaseKeeper::Change::kUnguarded);
  EXPECT_EQ(step.note, "the restarted guard refused a new lease (battery-floor)");
}

}  // namespace
}  // namespace quil::quilctl
