/*
 * Drives the engine's teardown against a fake host and a fake journal, and checks what it
 * restores, what it refuses to touch and what record it leaves. The first half puts a lease with
 * chosen marks in the journal, builds an engine over it as a restarted guard would, and lets Tick
 * run the teardown. The second half starts a live lease and goes through End, Disconnected and
 * Recover, which check the caller before they reach the same teardown. World, clock, call log and
 * journal are shared within one test, so the host's readings have to be set before the step that
 * reads them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "backend/engine/engine.h"
#include "backend/primitives/atomicfile/published.h"
#include "tests/fake_host.h"

namespace quil::keepawake {
namespace {

using namespace std::chrono_literals;
using testing::EngineWorld;
using testing::MakeProcess;
using Calls = std::vector<std::string>;

// The lease carries no claim or pending mark, so each test adds just the marks it is about. The
// deadline lies 3600 seconds after the fake clock's present second, so the teardowns below do not
// come from an expired lease.
Lease Journaled(EngineWorld& w) {
  Lease l;
  l.ID = "0123456789abcdef0123456789abcdef";
  l.Peer = w.owner;
  l.Boot = "boot-1";
  l.Started = w.clock.t.Unix();
  l.Deadline = l.Started + 3600;
  l.Config = EngineWorld::MakeConfig({"com.example.a"});
  return l;
}

// A restarted guard over a journaled lease, the way a crash leaves one behind.
void Restart(EngineWorld& w, const Lease& l) {
  // The record has to be stored before Build, because the engine takes up the journal's last
  // record when it is built. The log is cleared afterwards, so that expected call lists begin with
  // the test's own first request.
  w.journal->stored = l;
  w.Build();
  w.log.calls.clear();
}

class TeardownTest : public ::testing::Test {
 protected:
  // These two bind the free functions to the fixture's world. The table tests call the free
  // functions directly, since they build a new world for each case.
  Lease Journaled() { return quil::keepawake::Journaled(w); }
  void Restart(const Lease& l) { quil::keepawake::Restart(w, l); }
  // A lease that claims sleep and low-power mode and holds one stopped application, 41.
  Lease ClaimingEverything() {
    // The application is put both in the lease's Frozen list and among the host's processes, still
    // stopped, so that resume finds a live process to continue. The lease is returned without a
    // restart, which leaves the test free to set the power readings first.
    Lease l = Journaled();
    l.SleepClaim = true;
    l.LowPowerClaim = true;
    Process app = MakeProcess(41, 1, "com.example.a");
    app.Stopped = true;
    l.Frozen = {app};
    w.host->processes = {app};
    return l;
  }
  EngineWorld w;
};

TEST_F(TeardownTest, RestoresOnlyWhatIsClaimedInOrder) {
  Lease l = ClaimingEverything();
  w.host->power.SleepDisabled = true;
  w.host->power.LowPower = true;
  Restart(l);
  EXPECT_FALSE(w.engine->Tick());
  // Applications are continued first, then low-power mode is restored, then sleep. The claims in
  // the saves shrink along the way: low-claim is gone once low-power mode has been read back as
  // off, while sleep-claim stays until the final record. With no errors, end skips claim and goes
  // straight to clear, hence a single Save none at the end.
  EXPECT_EQ(w.log.calls,
            (Calls{"BootID", "BootID", "Processes", "Continue 41", "Save sleep-claim low-claim",
                   "Power", "SetLowPower off", "Power", "Save sleep-claim", "Power",
                   "SetSleep enabled", "Power", "Save none"}));
  Snapshot s = w.engine->Snapshot(w.owner);
  // The teardown changes the phase to off but leaves the reason it was started with, so the caller
  // can still see why the lease ended.
  EXPECT_EQ(s.Phase, "off");
  EXPECT_EQ(s.Reason, "helper-restarted");
  EXPECT_TRUE(s.Apps.empty());
  EXPECT_FALSE(w.host->power.SleepDisabled);
  EXPECT_FALSE(*w.host->power.LowPower);
  EXPECT_FALSE(w.host->processes[0].Stopped);
  EXPECT_FALSE(w.journal->stored);
}

// Covers a host that does not record its own sleep changes, where the journal's marks alone
// decide. A claim permits an undo; a pending mark does not, because the setting may belong to
// somebody else.
TEST_F(TeardownTest, OwnershipTable) {
  struct Case {
    const char* name;
    bool sleep_claim, sleep_pending, handoff, low_claim, low_pending;
    bool sleep_disabled;
    std::optional<bool> low_power;
    const char* want_err;  // "" for a complete teardown
    bool manual;
    bool sleep_disabled_after;
    std::optional<bool> low_power_after;
  };
  // Two rows show how manual is decided. In "low pending, on" the sleep claim is undone first, so
  // no claim is left beside the ownership error and the lease waits for the user. In "low claim,
  // unreadable" the low-power claim survives, so manual stays false and the reason is
  // recovery-failed. Sleep is restored in both, since a low-power failure does not stop the later
  // step.
  const Case cases[] = {
      {"sleep claim, disabled", true, false, false, false, false, true, false, "", false, false,
       false},
      {"sleep claim, enabled", true, false, false, false, false, false, false, "", false, false,
       false},
      {"sleep pending, enabled", false, true, false, false, false, false, false, "", false, false,
       false},
      {"sleep pending, disabled", false, true, false, false, false, true, false,
       "sleep-ownership-unverified", true, true, false},
      {"hand-off, disabled", true, false, true, false, false, true, false,
       "permanent-handoff-unverified", true, true, false},
      {"hand-off, enabled", true, false, true, false, false, false, false, "", false, false, false},
      {"low claim, on", true, false, false, true, false, true, true, "", false, false, false},
      {"low pending, off", true, false, false, false, true, true, false, "", false, false, false},
      {"low pending, on", true, false, false, false, true, true, true,
       "low-power-ownership-unverified", true, false, true},
      {"low claim, unreadable", true, false, false, true, false, true, std::nullopt,
       "low-power-unreadable", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    EngineWorld w;
    Lease l = quil::keepawake::Journaled(w);
    l.SleepClaim = c.sleep_claim;
    l.SleepPending = c.sleep_pending;
    l.HandoffPending = c.handoff;
    if (c.handoff) l.HandoffPeer = Peer{501, 5000, 77, true};
    l.LowPowerClaim = c.low_claim;
    l.LowPowerPending = c.low_pending;
    w.host->power.SleepDisabled = c.sleep_disabled;
    w.host->power.LowPower = c.low_power;
    quil::keepawake::Restart(w, l);
    Error err = w.engine->Tick();
    // The comparison is exact, so a second error joined to the expected one would fail the case.
    EXPECT_EQ(err.Text(), c.want_err) << c.name;
    EngineTestPeer peer(*w.engine);
    EXPECT_EQ(peer.manual(), c.manual) << c.name;
    EXPECT_EQ(w.host->power.SleepDisabled, c.sleep_disabled_after) << c.name;
    EXPECT_EQ(w.host->power.LowPower, c.low_power_after) << c.name;
    Snapshot s = w.engine->Snapshot(w.owner);
    if (c.want_err[0] == '\0') {
      EXPECT_EQ(s.Phase, "off") << c.name;
      EXPECT_FALSE(w.journal->stored) << c.name;
    } else {
      EXPECT_EQ(s.Phase, "recovery-needed") << c.name;
      EXPECT_EQ(s.Reason, c.manual ? "manual-recovery-required" : "recovery-failed") << c.name;
      ASSERT_TRUE(w.journal->stored) << c.name;
      // A teardown that fails after reading the power state still journals the marks that remain;
      // record and memory must agree, or a restarted guard would work from different claims.
      EXPECT_EQ(*w.journal->stored, *peer.lease()) << c.name;
    }
  }
}

// A host whose sleep tool records what it made: its undo is asked for whenever the lease may
// have changed sleep, since it removes only what is provably ours, and a partial change (cut
// short, or partly undone by the administrator) reads as "sleep allowed".
TEST_F(TeardownTest, RecordingHostUndoesWhateverTheLeaseMayHaveMade) {
  struct Case {
    const char* name;
    bool sleep_claim, sleep_pending, handoff;
    bool sleep_disabled;
    bool others_setting;  // the undo succeeds, yet sleep stays disabled: somebody else's
    Error undo_err;
    bool want_undo;
    const char* want_err;  // "" for a complete teardown
  };
  const Case cases[] = {
      // clang-format off
      {"start cut short after its change", false, true, false, true, false, {}, true, ""},
      {"start cut short, partial change", false, true, false, false, false, {}, true, ""},
      {"claim, one mask undone by the administrator", true, false, false, false, false, {}, true, ""},
      {"claim, disabled", true, false, false, true, false, {}, true, ""},
      {"claim, the rest is somebody else's", true, false, false, true, true, {}, true, ""},
      {"hand-off pending, disabled", true, false, true, true, false, {}, false, "permanent-handoff-unverified"},
      {"nothing claimed", false, false, false, false, false, {}, false, ""},
      {"undo fails, claim", true, false, false, false, false, Error::New("pmset-failed"), true, "pmset-failed"},
      {"undo fails, pending", false, true, false, true, false, Error::New("pmset-failed"), true, "pmset-failed"},
      // clang-format on
  };
  for (const Case& c : cases) {
    EngineWorld w;
    // This has to be set before the teardown runs, as it switches end to the rule that a pending
    // mark is enough to ask for an undo.
    w.host->recorded = true;
    Lease l = quil::keepawake::Journaled(w);
    l.SleepClaim = c.sleep_claim;
    l.SleepPending = c.sleep_pending;
    l.HandoffPending = c.handoff;
    if (c.handoff) l.HandoffPeer = Peer{501, 5000, 77, true};
    w.host->power.SleepDisabled = c.sleep_disabled;
    // The fake is told the change is its own only when sleep is disabled and nobody else did it.
    // For "claim, the rest is somebody else's" sleep therefore stays disabled after a successful
    // undo; end accepts that reading, drops the claim and finishes with phase off.
    w.host->recorded_change = c.sleep_disabled && !c.others_setting;
    w.host->set_sleep_err = c.undo_err;
    quil::keepawake::Restart(w, l);
    Error err = w.engine->Tick();
    EXPECT_EQ(err.Text(), c.want_err) << c.name;
    // The log writes SetSleep(false) as "SetSleep enabled". Requiring exactly one entry also
    // catches an undo asked for twice in one teardown.
    const bool undone = std::count(w.log.calls.begin(), w.log.calls.end(), "SetSleep enabled") == 1;
    EXPECT_EQ(undone, c.want_undo) << c.name;
    Snapshot s = w.engine->Snapshot(w.owner);
    if (c.want_err[0] == '\0') {
      EXPECT_EQ(s.Phase, "off") << c.name;
      EXPECT_FALSE(w.journal->stored) << c.name;
    } else {
      EXPECT_EQ(s.Phase, "recovery-needed") << c.name;
      ASSERT_TRUE(w.journal->stored) << c.name;
      // A failed undo keeps the mark, so the retry ten seconds later asks again.
      EXPECT_EQ(w.journal->stored->SleepClaim, c.sleep_claim) << c.name;
      EXPECT_EQ(w.journal->stored->SleepPending, c.sleep_pending) << c.name;
    }
  }
}

TEST_F(TeardownTest, StopTearsDownAndAStartWithoutLeaseReleasesWhatIsRecorded) {
  w.host->recorded = true;
  w.Build();
  // No lease: an earlier run's leftovers are undone once, and Stop has nothing to do.
  w.log.calls.clear();
  EXPECT_FALSE(w.engine->ReleaseStraySleep());
  // The cached reading is dropped after the change, so the next Power call cannot return the state
  // from before it.
  EXPECT_EQ(w.log.calls, (Calls{"SetSleep enabled", "InvalidatePower"}));
  w.log.calls.clear();
  EXPECT_FALSE(w.engine->Stop("helper-stopped"));
  EXPECT_TRUE(w.log.calls.empty());

  const std::string id = w.StartLease(EngineWorld::MakeConfig());
  EXPECT_FALSE(w.engine->ReleaseStraySleep());  // the lease's own teardown undoes it
  EXPECT_TRUE(w.log.calls.empty());
  EXPECT_FALSE(w.engine->Stop("helper-stopped"));
  Snapshot s = w.engine->Snapshot(w.owner);
  EXPECT_EQ(s.Phase, "off");
  EXPECT_EQ(s.Reason, "helper-stopped");
  EXPECT_FALSE(w.host->power.SleepDisabled);
  EXPECT_FALSE(w.journal->stored);

  // A host that records nothing has nothing stray to release.
  EngineWorld plain;
  plain.Build();
  plain.log.calls.clear();
  EXPECT_FALSE(plain.engine->ReleaseStraySleep());
  EXPECT_TRUE(plain.log.calls.empty());
}

// Sleep is pending and disabled on a host without records, so the engine cannot tell whose setting
// it is and must not retry by itself.
TEST_F(TeardownTest, ManualStopWaitsForTheUserThenRecoverCompletes) {
  Lease l = Journaled();
  l.SleepPending = true;
  w.host->power.SleepDisabled = true;
  Restart(l);
  EXPECT_EQ(w.engine->Tick().Text(), "sleep-ownership-unverified");
  w.log.calls.clear();
  // Five ticks a minute apart are well past the ten-second retry, yet the host and journal see no
  // call: a manual stop suspends the retries until a request arrives.
  for (int i = 0; i < 5; ++i) {
    w.clock.Advance(60s);
    EXPECT_FALSE(w.engine->Tick());
  }
  EXPECT_TRUE(w.log.calls.empty());
  // The user enables sleep by other means; a process of the owner's user recovers.
  w.host->power.SleepDisabled = false;
  // Same user, different process. Recover lets it in without asking whether the owner is alive,
  // because the phase is already recovery-needed.
  Peer sibling{w.owner.UID, 777, 12, false};
  Answer res = w.engine->Recover(sibling, l.ID);
  EXPECT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.status.Phase, "off");
  EXPECT_EQ(res.status.Reason, "user-recovery");
}

TEST_F(TeardownTest, UnconfirmedRestoreIsRetriedTenSecondsLater) {
  Lease l = Journaled();
  l.SleepClaim = true;
  w.host->power.SleepDisabled = true;
  // The fake reports success but changes nothing, so only the reading taken after SetSleep reveals
  // the failure. The claim is kept for the retry.
  w.host->ignore_changes = true;
  Restart(l);
  EXPECT_EQ(w.engine->Tick().Text(), "sleep-restore-unverified");
  Snapshot s = w.engine->Snapshot(w.owner);
  EXPECT_EQ(s.Reason, "recovery-failed");
  EXPECT_TRUE(w.journal->stored->SleepClaim);
  w.host->ignore_changes = false;
  // At 9 seconds the tick does nothing and sleep is still disabled; one more second reaches the
  // retry time and the teardown runs again.
  w.clock.Advance(9s);
  EXPECT_FALSE(w.engine->Tick());
  EXPECT_TRUE(w.host->power.SleepDisabled);
  w.clock.Advance(1s);
  EXPECT_FALSE(w.engine->Tick());
  EXPECT_FALSE(w.host->power.SleepDisabled);
  s = w.engine->Snapshot(w.owner);
  EXPECT_EQ(s.Phase, "off");
  EXPECT_EQ(s.Reason, "recovery-failed");
}

TEST_F(TeardownTest, PowerUnreadableStopsWithoutWriting) {
  Lease l = Journaled();
  l.SleepClaim = true;
  w.host->power.SleepDisabled = true;
  w.host->power_err = Error::New("pmset-failed");
  Restart(l);
  EXPECT_EQ(w.engine->Tick().Text(), "pmset-failed");
  EXPECT_EQ(w.engine->Snapshot(w.owner).Reason, "power-unverified");
  // Without a reading end returns before claim, so the stored record keeps its sleep claim
  // untouched for the next attempt.
  EXPECT_TRUE(w.journal->saves.empty());
}

TEST_F(TeardownTest, FailuresAreJoinedInStepOrder) {
  Lease l = ClaimingEverything();
  w.host->signal_err = Error::New("signal-refused");
  w.host->power.SleepDisabled = true;
  w.host->power.LowPower.reset();
  w.host->ignore_changes = true;
  Restart(l);
  Error err = w.engine->Tick();
  // A failed step does not stop the ones after it. The texts are joined in the order resume,
  // low-power, sleep, and the original error can still be found inside the joined one.
  EXPECT_EQ(err.Text(), "resume: signal-refused\nlow-power-unreadable\nsleep-restore-unverified");
  EXPECT_TRUE(Is(err, w.host->signal_err));
  EngineTestPeer peer(*w.engine);
  EXPECT_FALSE(peer.manual());
  EXPECT_EQ(w.journal->stored->Frozen.size(), 1u);
  EXPECT_EQ(peer.rows()[0],
            (AppRow{"com.example.a", "Name of com.example.a", "recovery-needed", true}));
}

TEST_F(TeardownTest, ClearingTheJournalFails) {
  Lease l = Journaled();
  l.SleepClaim = true;
  w.host->power.SleepDisabled = true;
  Restart(l);
  w.journal->save_err = Error::New("disk-full");
  EXPECT_EQ(w.engine->Tick().Text(), "disk-full");
  EXPECT_EQ(w.engine->Snapshot(w.owner).Reason, "journal-failed");
  // The machine is already restored when the final write fails. The lease is held until that write
  // succeeds, so the tick ten seconds later has just the journal left to clear.
  EXPECT_FALSE(w.host->power.SleepDisabled);
  w.journal->save_err = {};
  w.clock.Advance(10s);
  EXPECT_FALSE(w.engine->Tick());
  EXPECT_FALSE(w.journal->stored);
  EXPECT_EQ(w.engine->Snapshot(w.owner).Reason, "journal-failed");
}

class EndRequestTest : public ::testing::Test {
 protected:
  // Starts a running lease and adds a second live process of the same user, which knows the id but
  // is not the owner.
  void SetUp() override {
    w.Build();
    id = w.StartLease(EngineWorld::MakeConfig());
    sibling = w.owner;
    sibling.PID = 5151;
    w.host->alive.push_back(sibling);
  }
  EngineWorld w;
  std::string id;
  Peer sibling;
};

TEST_F(EndRequestTest, EndOnlyByTheOwnerWithTheId) {
  EXPECT_EQ(w.engine->End(sibling, id).err.Text(), "stale-owner");
  EXPECT_EQ(w.engine->End(w.owner, "").err.Text(), "stale-owner");
  EXPECT_EQ(w.engine->End(w.owner, id + "0").err.Text(), "stale-owner");
  // The refusals return before the teardown, so sleep must still be disabled here.
  EXPECT_TRUE(w.host->power.SleepDisabled);
  Answer res = w.engine->End(w.owner, id);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.status.Phase, "off");
  EXPECT_EQ(res.status.Reason, "user-ended");
  EXPECT_FALSE(w.host->power.SleepDisabled);
}

TEST_F(EndRequestTest, EndRunsTheTeardownEvenUnderAManualStop) {
  Lease l = *w.journal->stored;
  // Turning the claim into a pending mark gives the record a crash would leave between announcing
  // the change and confirming it.
  l.SleepClaim = false;
  l.SleepPending = true;
  w.journal->stored = l;
  w.Build();
  ASSERT_EQ(w.engine->Tick().Text(), "sleep-ownership-unverified");
  w.host->power.SleepDisabled = false;
  // End does not look at the manual stop beforehand. With sleep enabled the steps produce no
  // error, and manual is consulted only when there are errors.
  Answer res = w.engine->End(w.owner, id);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.status.Phase, "off");
  EXPECT_EQ(res.status.Reason, "user-ended");
}

TEST_F(EndRequestTest, DisconnectedEndsOnlyTheOwnersRecordedLease) {
  // A refused disconnect returns no error either, so the phase check below is what proves these
  // three calls left the lease alone.
  EXPECT_FALSE(w.engine->Disconnected(w.owner, {""}));
  EXPECT_FALSE(w.engine->Disconnected(w.owner, {"other"}));
  EXPECT_FALSE(w.engine->Disconnected(sibling, {id}));
  EXPECT_EQ(w.engine->Snapshot(w.owner).Phase, "running");
  EXPECT_FALSE(w.engine->Disconnected(w.owner, {id}));
  Snapshot s = w.engine->Snapshot(w.owner);
  EXPECT_EQ(s.Phase, "off");
  EXPECT_EQ(s.Reason, "client-exited");
}

TEST_F(EndRequestTest, RecoverByASiblingOnlyOnceTheOwnerIsGone) {
  Peer stranger{999, 5151, 3, true};
  EXPECT_EQ(w.engine->Recover(stranger, id).err.Text(), "stale-owner");
  EXPECT_EQ(w.engine->Recover(sibling, "").err.Text(), "stale-owner");
  EXPECT_EQ(w.engine->Recover(sibling, id).err.Text(), "another-owner");
  // Takes the owner off the list of live processes. The same request that was just refused now
  // passes, as the lease is running and its owner is gone.
  w.host->alive = {sibling};
  Answer res = w.engine->Recover(sibling, id);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.status.Phase, "off");
  EXPECT_EQ(res.status.Reason, "user-recovery");
}

// Two holders guard the lease here: the owner, and the process that prepared the hand-off. A third
// process gets through only when neither is alive.
TEST_F(EndRequestTest, RecoverClearsAHandOffUnlessItsHolderLives) {
  ASSERT_FALSE(w.engine->PrepareHandoff(sibling, id).err);
  w.host->alive = {sibling};
  // The owner died; the sibling holding the hand-off is alive.
  Peer third = w.owner;
  third.PID = 6161;
  EXPECT_EQ(w.engine->Recover(third, id).err.Text(), "another-owner");
  EXPECT_TRUE(w.journal->stored->HandoffPending);
  w.host->alive.clear();
  // With the log cleared here, index 2 below is the first write, after the two liveness checks.
  // That write must come before the teardown, which would otherwise refuse to undo sleep while a
  // hand-off is pending.
  w.log.calls.clear();
  Answer res = w.engine->Recover(third, id);
  EXPECT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.status.Phase, "off");
  // The marks are journaled away before the teardown, which then restores sleep by the claim.
  EXPECT_EQ(w.log.calls[2], "Save sleep-claim");
  EXPECT_FALSE(w.host->power.SleepDisabled);
}

// Neither failed write reaches the teardown. After disk-full the old lease stands and keeps
// running; after a published but unconfirmed write the lease without the hand-off is adopted and
// enters recovery, with sleep still disabled.
TEST_F(EndRequestTest, RecoverHandOffJournalErrors) {
  ASSERT_FALSE(w.engine->PrepareHandoff(sibling, id).err);
  w.host->alive.clear();
  w.journal->save_script = {Error::New("disk-full")};
  EXPECT_EQ(w.engine->Recover(sibling, id).err.Text(), "disk-full");
  EXPECT_EQ(w.engine->Snapshot(w.owner).Phase, "running");
  w.journal->save_script = {atomicfile::NewPublishedError("/x", Error::New("fsync"))};
  Answer res = w.engine->Recover(sibling, id);
  EXPECT_TRUE(atomicfile::IsPublished(res.err));
  EXPECT_EQ(res.status.Reason, "journal-durability-unverified");
  EXPECT_FALSE(EngineTestPeer(*w.engine).lease()->HandoffPending);
  EXPECT_TRUE(w.host->power.SleepDisabled);
}

}  // namespace
}  // namespace quil::keepawake
