/*
 * Walks a lease through prepare, then hand-off or abort, as called by its owner, the keeper and a
 * different user. Prepare records in the journal which process may finish the exchange; hand-off
 * drops the sleep claim and ends the lease with sleep still disabled, while abort removes the
 * record and leaves the claim in place. The journal, the host's setting and the call log are
 * checked along with the answers, because a failure halfway must leave a state that can be
 * continued.
 */
#include <gtest/gtest.h>

#include "backend/engine/engine.h"
#include "backend/primitives/atomicfile/published.h"
#include "tests/fake_host.h"

namespace quil::keepawake {
namespace {

using namespace std::chrono_literals;
using testing::EngineWorld;
using Calls = std::vector<std::string>;

class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w.Build();
    id = w.StartLease(EngineWorld::MakeConfig({}, 600));
    keeper = w.owner;
    keeper.PID = 7070;
    // Prepare asks the host whether the caller is alive, so the keeper has to be listed.
    w.host->alive.push_back(keeper);
  }
  EngineWorld w;
  std::string id;
  Peer keeper;  // another process of the owner's user that takes the setting over
};

TEST_F(HandoffTest, PrepareByTheOwnerJournalsTheMarks) {
  Answer res = w.engine->PrepareHandoff(w.owner, id);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.status.Phase, "running");
  EXPECT_TRUE(w.journal->stored->HandoffPending);
  EXPECT_EQ(w.journal->stored->HandoffPeer, w.owner);
  EXPECT_EQ(w.engine->PrepareHandoff(w.owner, id).err.Text(), "permanent-handoff-unverified");
  // Another live process cannot take a hand-off over; once its holder is gone it cannot either.
  EXPECT_EQ(w.engine->PrepareHandoff(keeper, id).err.Text(), "another-owner");
  // The owner prepared this hand-off itself; replacing the list makes it, as the holder, dead.
  w.host->alive = {keeper};
  EXPECT_EQ(w.engine->PrepareHandoff(keeper, id).err.Text(), "permanent-handoff-unverified");
}

TEST_F(HandoffTest, PrepareRefusals) {
  Peer stranger{900, 7070, 3, true};
  w.host->alive.push_back(stranger);
  EXPECT_EQ(w.engine->PrepareHandoff(keeper, "").err.Text(), "stale-owner");
  EXPECT_EQ(w.engine->PrepareHandoff(stranger, id).err.Text(), "stale-owner");
  Peer dead = keeper;
  dead.PID = 1234;
  EXPECT_EQ(w.engine->PrepareHandoff(dead, id).err.Text(), "stale-owner");
  // At 600 seconds the lease has expired, and prepare checks that itself without waiting for a
  // tick.
  w.clock.Advance(600s);
  EXPECT_EQ(w.engine->PrepareHandoff(keeper, id).err.Text(), "stale-owner");
  // Both saves belong to starting the lease; the refusals wrote nothing to the journal.
  EXPECT_EQ(w.journal->saves.size(), 2u);
}

TEST_F(HandoffTest, HandoffLeavesSleepToItsNewKeeper) {
  ASSERT_FALSE(w.engine->PrepareHandoff(keeper, id).err);
  EXPECT_EQ(w.engine->Handoff(w.owner, id, true).err.Text(), "another-owner");
  EXPECT_EQ(w.engine->Handoff(Peer{900, 7070, 3, true}, id, true).err.Text(), "another-owner");
  // The caller states the setting it expects. Sleep is disabled, so false does not match, and the
  // hand-off stays pending for another try.
  EXPECT_EQ(w.engine->Handoff(keeper, id, false).err.Text(), "sleep-readback-mismatch");
  EXPECT_TRUE(w.journal->stored->HandoffPending);
  w.log.calls.clear();
  Answer res = w.engine->Handoff(keeper, id, true);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.status.Phase, "off");
  EXPECT_EQ(res.status.Reason, "manual-handoff");
  // The first save gives up the claim while the lease still exists; the teardown then reads the
  // power, changes no setting and clears the journal.
  EXPECT_EQ(w.log.calls, (Calls{"InvalidatePower", "Power", "Save", "Power", "Save none"}));
  EXPECT_TRUE(w.host->power.SleepDisabled);
  // With the lease gone, sleep that is still disabled counts as permanent mode and blocks a new
  // start.
  EXPECT_EQ(w.engine->Start(w.owner, EngineWorld::MakeConfig()).err.Text(), "permanent-mode-on");
}

TEST_F(HandoffTest, ARecordingHostHandsItsChangeOverFirst) {
  w.host->recorded = true;
  ASSERT_FALSE(w.engine->PrepareHandoff(keeper, id).err);
  w.host->hand_over_err = Error::New("pmset-failed");
  // The host fails before the lease is touched, so the mark and the claim are kept and the same
  // call can be repeated.
  EXPECT_EQ(w.engine->Handoff(keeper, id, true).err.Text(), "pmset-failed");
  EXPECT_TRUE(w.journal->stored->HandoffPending);
  EXPECT_TRUE(w.journal->stored->SleepClaim);
  w.host->hand_over_err = {};
  w.log.calls.clear();
  Answer res = w.engine->Handoff(keeper, id, true);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.status.Reason, "manual-handoff");
  EXPECT_EQ(w.log.calls,
            (Calls{"InvalidatePower", "Power", "HandOverSleep", "Save", "Power", "Save none"}));
  EXPECT_TRUE(w.host->power.SleepDisabled);
}

TEST_F(HandoffTest, HandoffRequiresAPreparedHandoff) {
  EXPECT_EQ(w.engine->Handoff(keeper, id, true).err.Text(), "handoff-not-prepared");
  // The session is compared first, so a wrong one hides that nothing was prepared.
  EXPECT_EQ(w.engine->Handoff(keeper, "x", true).err.Text(), "stale-owner");
}

TEST_F(HandoffTest, HandoffWithoutTheOptionalInvalidation) {
  EngineWorld plain(false);
  plain.Build();
  std::string lease = plain.StartLease(EngineWorld::MakeConfig());
  ASSERT_FALSE(plain.engine->PrepareHandoff(plain.owner, lease).err);
  plain.log.calls.clear();
  ASSERT_FALSE(plain.engine->Handoff(plain.owner, lease, true).err);
  // Built with false, this world logs no invalidation: the power reading comes first and the
  // hand-off still succeeds.
  EXPECT_EQ(plain.log.calls.front(), "Power");
}

TEST_F(HandoffTest, DeadlineWithPendingHandoffNeedsTheUserThenAbortRestores) {
  ASSERT_FALSE(w.engine->PrepareHandoff(keeper, id).err);
  w.clock.Advance(600s);
  EXPECT_EQ(w.engine->Tick().Text(), "permanent-handoff-unverified");
  Snapshot s = w.engine->Snapshot(w.owner);
  EXPECT_EQ(s.Phase, "recovery-needed");
  EXPECT_EQ(s.Reason, "manual-recovery-required");
  EXPECT_TRUE(w.host->power.SleepDisabled);
  // Sixty seconds is well past the usual 10-second retry, yet the tick does nothing, because a
  // manual stop waits for the user.
  w.clock.Advance(60s);
  w.log.calls.clear();
  EXPECT_FALSE(w.engine->Tick());
  EXPECT_TRUE(w.log.calls.empty());

  EXPECT_EQ(w.engine->AbortHandoff(w.owner, id).err.Text(), "stale-owner");
  // The holder's abort lifts the manual stop. As the lease has expired it is then ended, and with
  // the sleep claim still held the teardown restores sleep.
  Answer res = w.engine->AbortHandoff(keeper, id);
  EXPECT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.status.Phase, "off");
  EXPECT_EQ(res.status.Reason, "handoff-canceled");
  EXPECT_FALSE(w.host->power.SleepDisabled);
}

TEST_F(HandoffTest, AbortOnAHealthyLeaseRunsOn) {
  EXPECT_EQ(w.engine->AbortHandoff(keeper, id).err.Text(), "stale-owner");
  ASSERT_FALSE(w.engine->PrepareHandoff(keeper, id).err);
  // Running, unexpired and with its owner alive, the lease loses just the hand-off marks.
  Answer res = w.engine->AbortHandoff(keeper, id);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.status.Phase, "running");
  EXPECT_FALSE(w.journal->stored->HandoffPending);
  EXPECT_EQ(w.journal->stored->HandoffPeer, Peer{});
  EXPECT_TRUE(w.host->power.SleepDisabled);
}

TEST_F(HandoffTest, JournalErrors) {
  const Error published = atomicfile::NewPublishedError("/x", Error::New("fsync"));
  // Prepare.
  w.journal->save_script = {Error::New("disk-full")};
  EXPECT_EQ(w.engine->PrepareHandoff(keeper, id).err.Text(), "disk-full");
  EXPECT_FALSE(EngineTestPeer(*w.engine).lease()->HandoffPending);
  w.journal->save_script = {published};
  Answer res = w.engine->PrepareHandoff(keeper, id);
  // The record is already in place in the journal, so the engine adopts it in memory although the
  // call reports the error.
  EXPECT_TRUE(res.err == published);
  EXPECT_EQ(res.status.Reason, "journal-durability-unverified");
  EXPECT_TRUE(EngineTestPeer(*w.engine).lease()->HandoffPending);
  // Handoff: a plain failure keeps the hand-off pending; a published one gives the claim up.
  w.journal->save_script = {Error::New("disk-full")};
  EXPECT_EQ(w.engine->Handoff(keeper, id, true).err.Text(), "disk-full");
  EXPECT_TRUE(EngineTestPeer(*w.engine).lease()->SleepClaim);
  w.journal->save_script = {published};
  res = w.engine->Handoff(keeper, id, true);
  EXPECT_TRUE(res.err == published);
  // The claim is given up, but the hand-off returns before ending the lease, which leaves the
  // teardown to a later tick.
  EXPECT_EQ(res.status.Phase, "recovery-needed");
  EXPECT_FALSE(EngineTestPeer(*w.engine).lease()->SleepClaim);
  // The retried teardown leaves sleep alone: it is no longer ours.
  w.clock.Advance(10s);
  EXPECT_FALSE(w.engine->Tick());
  EXPECT_EQ(w.engine->Snapshot(w.owner).Phase, "off");
  EXPECT_TRUE(w.host->power.SleepDisabled);
}

TEST_F(HandoffTest, AbortJournalErrors) {
  ASSERT_FALSE(w.engine->PrepareHandoff(keeper, id).err);
  w.journal->save_script = {Error::New("disk-full")};
  EXPECT_EQ(w.engine->AbortHandoff(keeper, id).err.Text(), "disk-full");
  // A plain failure keeps the mark in memory, matching the journal; the published one below
  // removes it although the abort still reports an error.
  EXPECT_TRUE(EngineTestPeer(*w.engine).lease()->HandoffPending);
  w.journal->save_script = {atomicfile::NewPublishedError("/x", Error::New("fsync"))};
  Answer res = w.engine->AbortHandoff(keeper, id);
  EXPECT_TRUE(atomicfile::IsPublished(res.err));
  EXPECT_EQ(res.status.Reason, "journal-durability-unverified");
  EXPECT_FALSE(EngineTestPeer(*w.engine).lease()->HandoffPending);
}

}  // namespace
}  // namespace quil::keepawake
