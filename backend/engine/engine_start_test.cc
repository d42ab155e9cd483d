/*
 * Checks how a lease is started and extended, using a fake host, clock and journal. Start must
 * journal its intent before it touches sleep, read the change back and only then journal the
 * claim, so the tests fail each of these steps in turn and look at the answer, the stored lease
 * and what the next tick makes of it. Scripted save errors come in two kinds: a plain one means
 * the new record did not take effect, a published one means it did but may not be durable. The
 * extension tests build on the same fixture with a lease of 600 seconds already running.
 */
#include <gtest/gtest.h>

#include <functional>

#include "backend/engine/engine.h"
#include "backend/primitives/atomicfile/published.h"
#include "tests/fake_host.h"

namespace quil::keepawake {
namespace {

using namespace std::chrono_literals;
using testing::EngineWorld;
using Calls = std::vector<std::string>;

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override { w.Build(); }
  EngineWorld w;
};

// The pending record is saved before sleep is changed, so a guard that dies in between still finds
// a trace of it. The second power reading is the read-back, and only after it does the claim
// replace the pending mark.
TEST_F(StartTest, JournalsPendingChangesReadsBackAndClaims) {
  Answer res = w.engine->Start(w.owner, EngineWorld::MakeConfig({}, 900));
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(w.log.calls, (Calls{"Power", "BootID", "PeerAlive", "Save sleep-pending",
                                "SetSleep disabled", "Power", "Save sleep-claim"}));
  const Snapshot& s = res.status;
  EXPECT_EQ(s.Phase, "running");
  EXPECT_EQ(s.Reason, "");
  EXPECT_TRUE(s.Owned);
  EXPECT_TRUE(s.SleepManaged);
  EXPECT_EQ(s.Remaining, 900);
  ASSERT_EQ(s.SessionID.size(), 32u);
  EXPECT_EQ(s.SessionID.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_TRUE(w.journal->stored);
  const Lease& l = *w.journal->stored;
  EXPECT_EQ(l.ID, s.SessionID);
  EXPECT_EQ(l.Deadline - l.Started, 900);
  EXPECT_EQ(l.Started, w.clock.t.Unix());
  EXPECT_EQ(l.Boot, "boot-1");
  EXPECT_EQ(l.Peer, w.owner);
  EXPECT_TRUE(l.SleepClaim);
  EXPECT_FALSE(l.SleepPending);
  // The first save holds the intent alone; the claim must not appear before the read-back.
  EXPECT_TRUE(w.journal->saves[0]->SleepPending);
  EXPECT_FALSE(w.journal->saves[0]->SleepClaim);
  // A second lease draws another id.
  EngineWorld other;
  other.Build();
  EXPECT_NE(other.StartLease(EngineWorld::MakeConfig()), s.SessionID);
}

// Up to the first journal write a refusal leaves no lease, no record and no changed setting. Only
// the power reading may remain, because Start keeps it as soon as it has been read, before most of
// the checks.
TEST_F(StartTest, RefusalsChangeNothingButThePowerReading) {
  struct Case {
    const char* name;
    std::function<void(EngineWorld&, Peer&, Config&)> setup;
    const char* want;
    bool power_updated;
  };
  const Case cases[] = {
      {"not pre-release", [](EngineWorld&, Peer& p, Config&) { p.Pre = false; }, "untrusted-owner",
       false},
      {"root", [](EngineWorld&, Peer& p, Config&) { p.UID = 0; }, "untrusted-owner", false},
      {"pid 1", [](EngineWorld&, Peer& p, Config&) { p.PID = 1; }, "untrusted-owner", false},
      {"no start time", [](EngineWorld&, Peer& p, Config&) { p.Start = 0; }, "untrusted-owner",
       false},
      {"invalid duration, invalid apps",
       [](EngineWorld&, Peer&, Config& c) {
         // Both fields are invalid, which fixes the order: the duration is reported first.
         c.Seconds = 59;
         c.Apps = {"x"};
       },
       "invalid-duration", false},
      {"power unreadable",
       [](EngineWorld& w, Peer&, Config&) { w.host->power_err = Error::New("pmset-failed"); },
       "pmset-failed", false},
      {"sleep disabled", [](EngineWorld& w, Peer&, Config&) { w.host->power.SleepDisabled = true; },
       "permanent-mode-on", true},
      {"thermal critical", [](EngineWorld& w, Peer&, Config&) { w.host->power.Thermal = 3; },
       "thermal-critical", true},
      {"battery unreadable",
       [](EngineWorld& w, Peer&, Config&) {
         w.host->power.Charging = false;
         w.host->power.Percent.reset();
       },
       "battery-unreadable", true},
      {"below end floor",
       [](EngineWorld& w, Peer&, Config&) {
         w.host->power.Charging = false;
         w.host->power.Percent = 19;
       },
       "battery-floor", true},
      {"boot unreadable",
       [](EngineWorld& w, Peer&, Config&) { w.host->boot_err = Error::New("sysctl"); },
       "boot-unverified", true},
      {"boot empty", [](EngineWorld& w, Peer&, Config&) { w.host->boot = ""; }, "boot-unverified",
       true},
      {"no lease id",
       [](EngineWorld& w, Peer&, Config&) { w.host->lease_id_err = Error::New("random source"); },
       "random source", true},
      {"caller gone", [](EngineWorld& w, Peer&, Config&) { w.host->alive.clear(); },
       "client-exited", true},
      {"journal refuses",
       [](EngineWorld& w, Peer&, Config&) { w.journal->save_err = Error::New("disk-full"); },
       "disk-full", true},
  };
  for (const Case& c : cases) {
    EngineWorld w;
    w.Build();
    // Differs from the 0 of a state that has read nothing, so the status shows whether the refused
    // call kept its reading.
    w.host->power.Thermal = 1;
    Peer caller = w.owner;
    Config config = EngineWorld::MakeConfig();
    c.setup(w, caller, config);
    Answer res = w.engine->Start(caller, config);
    EXPECT_EQ(res.err.Text(), c.want) << c.name;
    EXPECT_EQ(res.status.Phase, "off") << c.name;
    EXPECT_EQ(res.status.SessionID, "") << c.name;
    EXPECT_EQ(res.status.Power.Thermal, c.power_updated ? w.host->power.Thermal : 0) << c.name;
    EXPECT_FALSE(w.journal->stored) << c.name;
    // Matches only at position 0, so it finds calls that begin with the prefix, such as SetSleep.
    for (const std::string& call : w.log.calls) EXPECT_EQ(call.rfind("Set", 0), std::string::npos);
  }
}

// The floor refuses only values below it: 20 percent passes and 19 does not. While charging,
// neither a missing percentage nor 5 percent matters. The thermal limit holds on either supply,
// with 2 accepted and 3 refused.
TEST_F(StartTest, BatteryRulesApplyOnlyOnBattery) {
  struct Case {
    bool charging;
    std::optional<int64_t> percent;
    int64_t thermal;
    bool ok;
  };
  const Case cases[] = {{false, 20, 0, true},
                        {false, 19, 0, false},
                        {true, std::nullopt, 0, true},
                        {true, 5, 2, true},
                        {true, 80, 3, false}};
  for (const Case& c : cases) {
    EngineWorld w;
    w.Build();
    w.host->power.Charging = c.charging;
    w.host->power.Percent = c.percent;
    w.host->power.Thermal = c.thermal;
    Answer res = w.engine->Start(w.owner, EngineWorld::MakeConfig());
    EXPECT_EQ(!res.err, c.ok) << c.charging << " " << c.percent.value_or(-1) << " " << c.thermal
                              << " " << res.err.Text();
  }
}

// The second caller is alive and passes the owner check, so the existing lease is what refuses it.
// The last call gets the same answer although power is unreadable, because Start looks for a lease
// before it reads power.
TEST_F(StartTest, OneLeaseAtATimeInAnyPhase) {
  w.StartLease(EngineWorld::MakeConfig());
  Peer other{777, 9000, 5, true};
  w.host->alive.push_back(other);
  EXPECT_EQ(w.engine->Start(other, EngineWorld::MakeConfig()).err.Text(), "lease-already-exists");
  w.host->power_err = Error::New("pmset-failed");
  ASSERT_TRUE(w.engine->Tick());  // recovery-needed
  EXPECT_EQ(w.engine->Start(w.owner, EngineWorld::MakeConfig()).err.Text(), "lease-already-exists");
}

TEST_F(StartTest, SleepChangeNotConfirmed) {
  struct Case {
    const char* name;
    std::function<void(EngineWorld&)> setup;
    const char* want;
    const char* after_tick;  // sleep disabled under a pending mark needs the user
  };
  const Case cases[] = {
      {"set fails", [](EngineWorld& w) { w.host->set_sleep_err = Error::New("pmset-failed"); },
       "pmset-failed", "off"},
      {"read-back shows enabled", [](EngineWorld& w) { w.host->ignore_changes = true; },
       "sleep-readback-mismatch", "off"},
      {"read-back fails",
       [](EngineWorld& w) {
         // The error is raised during the change itself, so the first reading in Start succeeds
         // and only the read-back fails, with sleep already disabled.
         w.host->on_call = [&w](const std::string& call) {
           if (call == "SetSleep disabled") w.host->power_err = Error::New("pmset-timeout");
         };
       },
       "pmset-timeout", "recovery-needed"},
  };
  for (const Case& c : cases) {
    EngineWorld w;
    w.Build();
    c.setup(w);
    Answer res = w.engine->Start(w.owner, EngineWorld::MakeConfig());
    EXPECT_EQ(res.err.Text(), c.want) << c.name;
    EXPECT_EQ(res.status.Phase, "recovery-needed") << c.name;
    EXPECT_EQ(res.status.Reason, "start-unverified") << c.name;
    ASSERT_TRUE(w.journal->stored) << c.name;
    EXPECT_TRUE(w.journal->stored->SleepPending) << c.name;
    EXPECT_FALSE(w.journal->stored->SleepClaim) << c.name;
    // retryAt is untouched, so the next tick already retries the teardown.
    w.host->power_err = {};
    w.host->on_call = nullptr;
    // A set_sleep_err from the first case is still in force here, yet that case must end in off,
    // as there is no change to undo.
    IgnoreError(w.engine->Tick());  // the phase it leaves is what is checked
    EXPECT_EQ(w.engine->Snapshot(w.owner).Phase, c.after_tick) << c.name;
  }
}

// The first save succeeds and the second fails, so the journal still says pending while memory
// holds the claim. That claim lets the next tick enable sleep again without asking the user, and
// the reason stays visible after the lease is gone.
TEST_F(StartTest, ClaimNotJournaledStillRestoresSleep) {
  w.journal->save_script = {Error{}, Error::New("disk-full")};
  Answer res = w.engine->Start(w.owner, EngineWorld::MakeConfig());
  EXPECT_EQ(res.err.Text(), "disk-full");
  EXPECT_EQ(res.status.Phase, "recovery-needed");
  EXPECT_EQ(res.status.Reason, "journal-failed");
  EXPECT_TRUE(res.status.SleepManaged);
  EXPECT_TRUE(w.host->power.SleepDisabled);
  EXPECT_FALSE(w.engine->Tick());
  EXPECT_FALSE(w.host->power.SleepDisabled);
  Snapshot s = w.engine->Snapshot(w.owner);
  EXPECT_EQ(s.Phase, "off");
  EXPECT_EQ(s.Reason, "journal-failed");
  EXPECT_FALSE(w.journal->stored);
}

// A published error means the record may already be on disk, so the lease is adopted in memory
// although Start fails. Start returns before changing sleep, and the teardown is due ten seconds
// later.
TEST_F(StartTest, PendingRecordPublishedButUnconfirmed) {
  // The journal wraps the replacement's error; the engine must still recognise it.
  Error published = Error::Wrap(
      "save lease", atomicfile::NewPublishedError("/x/lease.json", Error::New("fsync-failed")));
  w.journal->save_script = {published};
  Answer res = w.engine->Start(w.owner, EngineWorld::MakeConfig());
  EXPECT_TRUE(res.err == published);
  EXPECT_EQ(res.status.Phase, "recovery-needed");
  EXPECT_EQ(res.status.Reason, "journal-durability-unverified");
  EXPECT_FALSE(w.host->power.SleepDisabled);
  EngineTestPeer peer(*w.engine);
  EXPECT_EQ(peer.retryAt().Since(w.clock.t), 10s);
  ASSERT_TRUE(peer.lease());
  EXPECT_TRUE(peer.lease()->SleepPending);
  w.clock.Advance(10s);
  EXPECT_FALSE(w.engine->Tick());
  EXPECT_EQ(w.engine->Snapshot(w.owner).Phase, "off");
}

// A lease that ended by hand while a manual stop was set must not pass the stop on: the next
// lease, adopted after a published but unconfirmed first write, is still torn down by the tick.
TEST_F(StartTest, ManualStopOfAnEarlierLeaseDoesNotCarryOver) {
  std::string id = w.StartLease(EngineWorld::MakeConfig());
  w.host->power.LowPower = true;  // the user switched it on; a pending mark makes it uncertain
  Lease l = *w.journal->stored;
  l.LowPowerPending = true;
  w.journal->stored = l;
  // The new engine loads the lease with the uncertain low power mark, which leads its first tick
  // to the manual stop.
  w.Build();
  IgnoreError(w.engine->Tick());  // its manual stop is what is checked
  EngineTestPeer peer(*w.engine);
  ASSERT_TRUE(peer.manual());
  id = peer.lease()->ID;
  w.host->alive = {w.owner};
  w.host->power.LowPower = false;
  ASSERT_FALSE(w.engine->End(w.owner, id).err);
  ASSERT_EQ(w.engine->Snapshot(w.owner).Phase, "off");

  // Adoption without a successful start is the case that matters: the lease stays for the tick to
  // tear down, and a leftover manual stop would block that.
  w.journal->save_script = {atomicfile::NewPublishedError("/x", Error::New("fsync-failed"))};
  ASSERT_TRUE(w.engine->Start(w.owner, EngineWorld::MakeConfig()).err);
  EXPECT_FALSE(peer.manual());
  w.clock.Advance(11s);
  EXPECT_FALSE(w.engine->Tick());
  EXPECT_EQ(w.engine->Snapshot(w.owner).Phase, "off");
}

class ExtendTest : public StartTest {
 protected:
  void SetUp() override {
    StartTest::SetUp();
    id = w.StartLease(EngineWorld::MakeConfig({}, 600));
  }
  std::string id;
};

TEST_F(ExtendTest, Refusals) {
  Peer sibling = w.owner;
  sibling.PID = 9999;
  struct Case {
    const char* name;
    Peer caller;
    std::string session;
    int64_t seconds;
    const char* want;
  };
  // The last case misses by one second: 600 seconds are left, and adding 604201 gives 604801, over
  // the limit of 604800. The extension alone would have been within the range.
  const Case cases[] = {
      {"wrong id", w.owner, "0000", 60, "stale-owner"},
      {"empty id", w.owner, "", 60, "stale-owner"},
      {"sibling process", sibling, id, 60, "stale-owner"},
      {"too short", w.owner, id, 59, "invalid-extension"},
      {"too long", w.owner, id, 604801, "invalid-extension"},
      {"beyond seven days from now", w.owner, id, 604800 - 599, "invalid-extension"},
  };
  for (const Case& c : cases) {
    Answer res = w.engine->Extend(c.caller, c.session, c.seconds);
    EXPECT_EQ(res.err.Text(), c.want) << c.name;
  }
  // Both saves come from Start, so no refusal reached the journal.
  EXPECT_EQ(w.journal->saves.size(), 2u);
  EXPECT_EQ(w.engine->Snapshot(w.owner).Remaining, 600);
}

// After 100 seconds 500 remain, and adding 604300 gives exactly the permitted 604800. Started
// moves to the time of the extension, so the stored span is measured from there and not from the
// beginning of the lease.
TEST_F(ExtendTest, MovesDeadlineWithinSevenDays) {
  w.clock.Advance(100s);
  Answer res = w.engine->Extend(w.owner, id, 604800 - 500);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.status.Remaining, 604800);
  const Lease& l = *w.journal->stored;
  EXPECT_EQ(l.Started, w.clock.t.Unix());
  EXPECT_EQ(l.Deadline - l.Started, 604800);
  EXPECT_EQ(w.log.calls, (Calls{"Save sleep-claim"}));
}

TEST_F(ExtendTest, DeadlineStaysWithinSevenDaysOfStartedAfterWallClockStep) {
  // The wall clock is set back an hour; deadlines run on the boot clock.
  w.clock.t = Time(w.clock.t.Wall() - 3600s, w.clock.t.Boot());
  // The boot clock still shows 600 seconds left, so 604200 more fit exactly. A deadline kept on
  // the old wall time would lie 608400 seconds after the new Started, which the journal refuses to
  // load.
  ASSERT_FALSE(w.engine->Extend(w.owner, id, 604800 - 600).err);
  const Lease& l = *w.journal->stored;
  EXPECT_EQ(l.Deadline - l.Started, 604800);
}

// The deadline itself already counts as expired, so 600 seconds is enough. One second earlier the
// lease would still be valid, but the failed tick has left the running phase, and that is checked
// before the time.
TEST_F(ExtendTest, ExpiredOrNotRunning) {
  w.clock.Advance(600s);
  EXPECT_EQ(w.engine->Extend(w.owner, id, 60).err.Text(), "lease-expired");
  w.clock.Advance(-1s);
  w.host->power_err = Error::New("pmset-failed");
  ASSERT_TRUE(w.engine->Tick());
  EXPECT_EQ(w.engine->Extend(w.owner, id, 60).err.Text(), "invalid-extension");
}

TEST_F(ExtendTest, JournalErrors) {
  w.journal->save_script = {Error::New("disk-full")};
  EXPECT_EQ(w.engine->Extend(w.owner, id, 60).err.Text(), "disk-full");
  EXPECT_EQ(w.engine->Snapshot(w.owner).Remaining, 600);
  EXPECT_EQ(w.engine->Snapshot(w.owner).Phase, "running");

  // Here the new deadline does apply in memory, 600 plus 60 seconds, since the record may be the
  // one a restart would load. The plain error above left both deadline and phase alone.
  w.journal->save_script = {atomicfile::NewPublishedError("/x", Error::New("fsync-failed"))};
  Answer res = w.engine->Extend(w.owner, id, 60);
  EXPECT_TRUE(atomicfile::IsPublished(res.err));
  EXPECT_EQ(res.status.Phase, "recovery-needed");
  EXPECT_EQ(res.status.Reason, "journal-durability-unverified");
  EXPECT_EQ(res.status.Remaining, 660);
}

}  // namespace
}  // namespace quil::keepawake
