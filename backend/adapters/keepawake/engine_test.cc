/*
 * Tests how an engine starts from its journal, what its snapshots show to different callers, and
 * how a failure is recorded. Each test builds a Fixture, whose fake host and in-memory journal
 * write to one call log and whose clock moves only when the test changes it. A lease put into the
 * journal before Make is what the engine adopts. EngineTestPeer reaches the private state that
 * snapshots do not expose.
 */
#include "backend/adapters/keepawake/engine.h"

#include <gtest/gtest.h>

#include "tests/fake_host.h"

namespace quil::keepawake {

using namespace std::chrono_literals;

// Reaches the engine's private state for the core tests.
class EngineTestPeer {
 public:
  // Takes the engine's mutex first, because fail expects it to be held, as it is when Handoff
  // calls it.
  static Error Fail(Engine& e, const std::string& reason, Error err) {
    std::lock_guard<std::mutex> lock(e.mu);
    return e.fail(reason, std::move(err));
  }
  static Time RetryAt(Engine& e) { return e.retryAt; }
  static void SetExpires(Engine& e, Time t) { e.expires = t; }
};

namespace {

using testing::CallLog;
using testing::FakeHost;
using testing::MemoryJournal;

const Peer kOwner{501, 4242, 1700000000000000, true};

// The engine's clock callback refers back to this fixture, so the fixture must outlive every
// engine it makes. Declaring the fixture first in a test ensures that.
struct Fixture {
  CallLog log;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(&log);
  std::shared_ptr<MemoryJournal> journal = std::make_shared<MemoryJournal>(&log);
  // Wall time and boot time start at different values, so a mix-up of the two would show in the
  // results.
  Time clock_now = Time(1700000000s, 1000s);

  std::unique_ptr<Engine> Make() {
    auto res = NewEngine(host, journal, [this] { return clock_now; });
    EXPECT_FALSE(res.err) << res.err.Text();
    return std::move(res.value);
  }
};

// A one-hour lease: the deadline 1700003600 is the start 1700000000 plus 3600 seconds. Two of the
// three frozen processes share com.example.a, and one of those has no name, so rebuilding the rows
// has to merge them.
Lease JournaledLease() {
  Lease l;
  l.ID = "0123456789abcdef0123456789abcdef";
  l.Peer = kOwner;
  l.Boot = "boot-1";
  l.Deadline = 1700003600;
  l.Started = 1700000000;
  l.Config.Seconds = 3600;
  l.Config.Apps = {"com.example.a"};
  l.Config.Hotspot = true;
  l.SleepClaim = true;
  l.Frozen = {Process{10, 1, 501, 5, "com.example.a", "Alpha", "/a", false, true, {}},
              Process{11, 1, 501, 6, "com.example.b", "Beta", "/b", false, true, {}},
              Process{12, 1, 501, 7, "com.example.a", "", "/a", false, true, {}}};
  return l;
}

// Taking a snapshot raises the revision even when nothing else changed, so the second one is set
// back from 2 to 1 before the two are compared.
TEST(EngineCoreTest, EmptyJournalGivesOffEngine) {
  Fixture f;
  auto e = f.Make();
  Snapshot s = e->Snapshot(kOwner);
  EXPECT_EQ(s.Revision, 1u);
  EXPECT_TRUE(s.Supported);
  EXPECT_EQ(s.Phase, "off");
  EXPECT_EQ(s.Reason, "");
  EXPECT_EQ(s.Network, "not-enabled");
  EXPECT_TRUE(s.Apps.empty());
  Snapshot again = e->Snapshot(kOwner);
  EXPECT_EQ(again.Revision, 2u);
  again.Revision = 1;
  EXPECT_EQ(again, s);
}

TEST(EngineCoreTest, LoadErrorCreatesNoEngine) {
  Fixture f;
  f.journal->load_err = Error::New("journal-invalid");
  auto res = NewEngine(f.host, f.journal);
  EXPECT_EQ(res.err.Text(), "journal-invalid");
  EXPECT_EQ(res.value, nullptr);
}

// Three frozen processes give two rows: both com.example.a entries become one row named "Alpha",
// and com.example.b gets a row although the configuration does not list it.
TEST(EngineCoreTest, JournaledLeaseIsAdoptedForRecoveryWithRebuiltRows) {
  Fixture f;
  f.journal->stored = JournaledLease();
  auto e = f.Make();
  Snapshot s = e->Snapshot(kOwner);
  EXPECT_EQ(s.Phase, "recovery-needed");
  EXPECT_EQ(s.Reason, "helper-restarted");
  EXPECT_TRUE(s.Owned);
  EXPECT_EQ(s.SessionID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(s.Deadline, 1700003600);
  EXPECT_EQ(s.Remaining, 0);  // no expiry time after a restart
  EXPECT_TRUE(s.SleepManaged);
  EXPECT_EQ(s.Network, "configured");
  const std::vector<AppRow> want = {{"com.example.a", "Alpha", "recovery-needed", false},
                                    {"com.example.b", "Beta", "recovery-needed", false}};
  EXPECT_EQ(s.Apps, want);
  EXPECT_TRUE(f.log.calls.empty()) << "building the engine touched the host or saved";
}

// A caller with another user id learns only that there is another owner. A caller with the same
// user id sees the session and its apps, but is not marked as owner when its start time differs.
TEST(EngineCoreTest, SnapshotHidesTheLeaseFromOtherUsersAndMarksOtherProcesses) {
  Fixture f;
  f.journal->stored = JournaledLease();
  auto e = f.Make();

  Snapshot stranger = e->Snapshot(Peer{502, 1, 1, true});
  EXPECT_EQ(stranger.Phase, "error");
  EXPECT_EQ(stranger.Reason, "another-owner");
  EXPECT_EQ(stranger.SessionID, "");
  EXPECT_EQ(stranger.Deadline, 0);
  EXPECT_TRUE(stranger.Apps.empty());
  EXPECT_EQ(stranger.Network, "not-enabled");
  EXPECT_FALSE(stranger.Owned);

  Peer sibling = kOwner;
  sibling.Start += 1;  // same pid and user, another process
  Snapshot s = e->Snapshot(sibling);
  EXPECT_FALSE(s.Owned);
  EXPECT_EQ(s.SessionID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(s.Reason, "helper-restarted");  // "another-owner" only while running
  EXPECT_EQ(s.Apps.size(), 2u);
}

// With 1900 ms left the result is 1, not 2. Five seconds later the expiry is 3.1 seconds in the
// past and the result is 0, not -3.
TEST(EngineCoreTest, RemainingCutsTowardZeroAndNeverGoesNegative) {
  Fixture f;
  f.journal->stored = JournaledLease();
  auto e = f.Make();
  EngineTestPeer::SetExpires(*e, f.clock_now.Add(1900ms));
  EXPECT_EQ(e->Snapshot(kOwner).Remaining, 1);
  f.clock_now = f.clock_now.Add(5s);
  EXPECT_EQ(e->Snapshot(kOwner).Remaining, 0);
}

// The cause comes back unchanged while the reason goes into the snapshot, and the next retry is
// due exactly 10 seconds after the fixture's current time.
TEST(EngineCoreTest, FailEntersRecoveryAndSchedulesRetry) {
  Fixture f;
  f.journal->stored = JournaledLease();
  auto e = f.Make();
  Error cause = Error::New("power-unavailable");
  Error got = EngineTestPeer::Fail(*e, "power-unverified", cause);
  EXPECT_TRUE(got == cause);
  Snapshot s = e->Snapshot(kOwner);
  EXPECT_EQ(s.Phase, "recovery-needed");
  EXPECT_EQ(s.Reason, "power-unverified");
  EXPECT_EQ(EngineTestPeer::RetryAt(*e).Since(f.clock_now), Time::Duration(10s));
}

// The boot times, 10s and 11s, decide the order although the second wall time is earlier. Unix
// drops the half second of 1700000000.5.
TEST(TimeTest, BootClockDecidesOrderWallClockGivesUnixSeconds) {
  Time a(1700000000500ms, 10s);
  Time b(1600000000s, 11s);  // wall clock stepped back, boot clock moved on
  EXPECT_TRUE(a.Before(b));
  EXPECT_EQ(a.Unix(), 1700000000);
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(a.IsZero());
}

}  // namespace
}  // namespace quil::keepawake
