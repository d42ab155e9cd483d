/*
 * Drives the engine through a fake host, journal and clock and checks what it reports: the state
 * it builds from an empty, unreadable or already filled journal, and how a snapshot changes with
 * the peer that asks. Build makes the engine from the world's current parts, so a lease it should
 * load has to be in the journal first. Further tests run ticks against requests on two threads and
 * compare the two clocks inside Time.
 */
#include "backend/engine/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/fake_host.h"

namespace quil::keepawake {
namespace {

using namespace std::chrono_literals;
using testing::EngineWorld;
using testing::MakeProcess;

TEST(NewEngineTest, EmptyJournal) {
  EngineWorld w;
  w.Build();
  Snapshot s = w.engine->Snapshot(w.owner);
  EXPECT_EQ(s.Revision, 1u);
  EXPECT_TRUE(s.Supported);
  EXPECT_EQ(s.Phase, "off");
  EXPECT_EQ(s.Reason, "");
  EXPECT_EQ(s.Network, "not-enabled");
  EXPECT_TRUE(s.Apps.empty());
  Snapshot next = w.engine->Snapshot(w.owner);
  EXPECT_EQ(next.Revision, 2u);
  // Taking a snapshot raised the revision by one, so it is set back here to compare all the other
  // fields.
  next.Revision = 1;
  EXPECT_EQ(next, s);
}

TEST(NewEngineTest, LoadErrorMakesNoEngine) {
  EngineWorld w;
  w.journal->load_err = Error::New("journal-too-large");
  auto made = NewEngine(w.host, w.journal, w.clock.Fn());
  EXPECT_EQ(made.err().Text(), "journal-too-large");
  EXPECT_EQ(made.value(), nullptr);
}

TEST(NewEngineTest, JournaledLeaseIsAdoptedForRecovery) {
  EngineWorld w;
  Lease l;
  l.ID = "0123456789abcdef0123456789abcdef";
  l.Peer = w.owner;
  l.Boot = "boot-1";
  l.Deadline = 1'800'000'600;
  l.Started = 1'800'000'000;
  l.Config = EngineWorld::MakeConfig({"com.example.a"});
  Process alpha = MakeProcess(41, 1, "com.example.a");
  alpha.Name = "Alpha";
  Process beta = MakeProcess(51, 1, "com.example.b");
  beta.Name = "Beta";
  l.Frozen = {alpha, beta};
  w.journal->stored = l;
  w.Build();
  Snapshot s = w.engine->Snapshot(w.owner);
  EXPECT_EQ(s.Phase, "recovery-needed");
  EXPECT_EQ(s.Reason, "helper-restarted");
  // The rows come from the frozen processes, not the configuration, so the second bundle has a row
  // although the configuration names just the first.
  EXPECT_EQ(s.Apps, (std::vector<AppRow>{{"com.example.a", "Alpha", "recovery-needed", false},
                                         {"com.example.b", "Beta", "recovery-needed", false}}));
  // A lease awaiting recovery has no time left to run, though its recorded deadline is still
  // shown.
  EXPECT_EQ(s.Remaining, 0);
  EXPECT_EQ(s.Deadline, 1'800'000'600);
}

TEST(SnapshotTest, WhatEachPeerSees) {
  EngineWorld w;
  w.Build();
  Config c = EngineWorld::MakeConfig({"com.example.a"});
  c.Hotspot = true;
  c.SSID = "phone";
  w.host->processes = {MakeProcess(41, 1, "com.example.a")};
  std::string id = w.StartLease(c);
  w.host->power.LidClosed = true;
  ASSERT_FALSE(w.engine->Tick());

  Snapshot stranger = w.engine->Snapshot(Peer{900, 1, 2, true});
  EXPECT_EQ(stranger.Phase, "error");
  EXPECT_EQ(stranger.Reason, "another-owner");
  EXPECT_EQ(stranger.SessionID, "");
  EXPECT_EQ(stranger.Deadline, 0);
  EXPECT_TRUE(stranger.Apps.empty());
  EXPECT_EQ(stranger.Network, "not-enabled");

  Peer sibling = w.owner;
  // The sibling differs from the owner in PID alone: as the same user it sees the lease's details
  // but does not own it.
  sibling.PID = 5;
  Snapshot s = w.engine->Snapshot(sibling);
  EXPECT_EQ(s.SessionID, id);
  EXPECT_FALSE(s.Owned);
  EXPECT_EQ(s.Phase, "running");
  EXPECT_EQ(s.Reason, "another-owner");
  EXPECT_EQ(s.Apps.size(), 1u);
  EXPECT_EQ(s.Network, "configured");
  // Outside "running" the sibling sees the engine's own reason.
  w.host->power_err = Error::New("pmset");
  ASSERT_TRUE(w.engine->Tick());
  EXPECT_EQ(w.engine->Snapshot(sibling).Reason, "power-unverified");
}

TEST(SnapshotTest, RemainingIsWholeSecondsAndNeverNegative) {
  EngineWorld w;
  w.Build();
  w.StartLease(EngineWorld::MakeConfig({}, 60));
  // 58.1 of 60 seconds gone leaves 1.9, cut to 1; five more overshoot the end by 3.1 and give 0.
  // No tick runs, so the expired lease is still there to report.
  w.clock.Advance(58s + 100ms);
  EXPECT_EQ(w.engine->Snapshot(w.owner).Remaining, 1);
  w.clock.Advance(5s);
  EXPECT_EQ(w.engine->Snapshot(w.owner).Remaining, 0);
}

// The tick arrives on another thread than requests; every operation holds the engine's lock,
// so the host and the journal (which are not thread-safe themselves) are never entered twice.
TEST(EngineConcurrencyTest, TickAndRequestsAreSerialised) {
  EngineWorld w;
  w.Build();
  w.host->processes = {MakeProcess(41, 1, "com.example.a"), MakeProcess(42, 41, "")};
  w.host->power.LidClosed = true;
  std::string id = w.StartLease(EngineWorld::MakeConfig({"com.example.a"}, 3600));
  std::thread ticker([&] {
    for (int i = 0; i < 500; ++i) IgnoreError(w.engine->Tick());  // only the serialising counts
  });
  // Each round withdraws the hand-off it prepares, so none is pending at the end.
  for (int i = 0; i < 500; ++i) {
    w.engine->Snapshot(w.owner);
    (void)w.engine->PrepareHandoff(w.owner, id);
    (void)w.engine->AbortHandoff(w.owner, id);
    (void)w.engine->LeaseOwner();
  }
  // The checks below read the journal without the engine's lock, so the ticker must have finished.
  ticker.join();
  Snapshot s = w.engine->Snapshot(w.owner);
  EXPECT_EQ(s.Phase, "running");
  EXPECT_EQ(s.Apps[0].Reason, "paused");
  EXPECT_FALSE(w.journal->stored->HandoffPending);
  ASSERT_FALSE(w.engine->End(w.owner, id).err);
  // Ending the lease must continue what the closed lid had stopped.
  EXPECT_TRUE(w.host->stopped_by_guard.empty());
}

}  // namespace
}  // namespace quil::keepawake

namespace quil::keepawake {
namespace {

using namespace std::chrono_literals;

TEST(TimeTest, BootClockDecidesOrderWallClockGivesUnixSeconds) {
  Time a(1700000000500ms, 10s);
  Time b(1600000000s, 11s);  // wall clock stepped back, boot clock moved on
  // 10s is before 11s on the boot clock although a has the later wall time; Unix drops a's half
  // second.
  EXPECT_TRUE(a.Before(b));
  EXPECT_EQ(a.Unix(), 1700000000);
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(a.IsZero());
}

}  // namespace
}  // namespace quil::keepawake
