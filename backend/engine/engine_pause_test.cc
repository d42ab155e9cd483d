/*
 * Checks stopping and continuing of applications against a fake host, clock and journal. Some
 * tests run whole ticks, others call pause and resume directly through EngineTestPeer, and the
 * outcome is read from the ordered call log, the lease last stored in the journal and the
 * application rows. In the log a question mark after a process id is a stop not yet confirmed, a
 * plus one that was. Faults in the middle of a pause come from the on_call hook, which changes the
 * host during a signal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include "backend/engine/engine.h"
#include "tests/fake_host.h"

namespace quil::keepawake {
namespace {

using namespace std::chrono_literals;
using testing::DescribeSave;
using testing::EngineWorld;
using testing::MakeProcess;
using Calls = std::vector<std::string>;

// With an empty bundle only the parent id ties the process to a configured application.
Process Child(int64_t pid, int64_t parent) {
  Process p = MakeProcess(pid, parent, "");
  p.Executable = "/usr/local/bin/node";
  return p;
}

class PauseTest : public ::testing::Test {
 protected:
  // Closes the lid only after the lease has started, so the next tick or pause does the stopping.
  // Each call replaces the whole world, so a peer or reference taken before it must not be used
  // afterwards.
  void Begin(std::vector<std::string> apps, std::vector<Process> processes, bool probes = true) {
    w = std::make_unique<EngineWorld>(probes);
    w->Build();
    w->host->processes = std::move(processes);
    id = w->StartLease(EngineWorld::MakeConfig(std::move(apps)));
    w->host->power.LidClosed = true;
  }
  Snapshot Status() { return w->engine->Snapshot(w->owner); }
  std::unique_ptr<EngineWorld> w;
  std::string id;
};

// After the process list and one owner and lid check, each process costs five calls: save
// unconfirmed, check the owner, check the lid, stop, save confirmed. Process 51 is saved beside
// the confirmed 41, so no stop is ever missing from the journal.
TEST_F(PauseTest, EachStopIsJournaledBeforeAndAfter) {
  Begin({"com.example.a", "com.example.b"},
        {MakeProcess(41, 1, "com.example.a"), MakeProcess(51, 1, "com.example.b")});
  EXPECT_FALSE(w->engine->Tick());
  EXPECT_EQ(w->log.calls,
            (Calls{"BootID", "PeerAlive", "Power", "Processes", "PeerAlive", "Power",
                   "Save sleep-claim frozen:41?", "PeerAlive", "Power", "Stop 41",
                   "Save sleep-claim frozen:41+", "Save sleep-claim frozen:41+ frozen:51?",
                   "PeerAlive", "Power", "Stop 51", "Save sleep-claim frozen:41+ frozen:51+"}));
  for (const AppRow& row : Status().Apps) {
    EXPECT_EQ(row.Reason, "paused");
    EXPECT_TRUE(row.Paused);
  }
  EXPECT_EQ(w->journal->stored->Frozen[1].PauseApps, (std::vector<std::string>{"com.example.b"}));
}

// Process 41 is stopped and confirmed, then a child is journaled unconfirmed before the repeated
// lid check sees the change. The resume inside pause continues 41 and drops the child without a
// signal, as it is still running. The tick reports no error but forgets the lid state, which the
// next tick reads anew.
TEST_F(PauseTest, LidOpeningMidwayLetsGoOfEverything) {
  Begin({"com.example.a"}, {MakeProcess(41, 1, "com.example.a"), Child(42, 41), Child(43, 41)});
  w->host->on_call = [this](const std::string& call) {
    if (call == "Stop 41") w->host->power.LidClosed = false;
  };
  EXPECT_FALSE(w->engine->Tick());
  EngineTestPeer peer(*w->engine);
  EXPECT_FALSE(peer.lidKnown());
  EXPECT_TRUE(w->host->stopped_by_guard.empty());
  EXPECT_TRUE(w->journal->stored->Frozen.empty());
  const Calls& calls = w->log.calls;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Stop 42"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Stop 43"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Continue 41"), 1);
  EXPECT_EQ(Status().Phase, "running");
  EXPECT_FALSE(w->engine->Tick());
  EXPECT_TRUE(peer.lidKnown());
}

// Resuming changes only the row that was held. Process 60 exists and is configured, so the absent
// stop shows that its protected row was honoured.
TEST_F(PauseTest, RowsThatWereNeverPausedAreLeftAsTheyAre) {
  Begin({"com.example.a", "com.example.gone", "com.example.term"},
        {MakeProcess(41, 1, "com.example.a"), MakeProcess(60, 1, "com.example.term"),
         MakeProcess(61, 60, "com.example.terminal")});
  EXPECT_FALSE(w->engine->Tick());
  w->host->power.LidClosed = false;
  EXPECT_FALSE(w->engine->Tick());
  std::vector<std::string> reasons;
  for (const AppRow& row : Status().Apps) reasons.push_back(row.Reason);
  EXPECT_EQ(reasons, (std::vector<std::string>{"resumed", "not-running", "protected"}));
  EXPECT_EQ(std::count(w->log.calls.begin(), w->log.calls.end(), "Stop 60"), 0);
}

// Existing frozen records make pause return before its first host call, so nothing can be
// signalled twice.
TEST_F(PauseTest, PausedAlreadyReadsNothing) {
  Begin({"com.example.a"}, {MakeProcess(41, 1, "com.example.a")});
  EngineTestPeer peer(*w->engine);
  ASSERT_FALSE(peer.pause());
  w->log.calls.clear();
  EXPECT_FALSE(peer.pause());
  EXPECT_TRUE(w->log.calls.empty());
}

// The table follows the order of the checks in pause: process list, owner and deadline, lid. Each
// case fails before the first record is written, hence the empty Frozen in the stored lease.
TEST_F(PauseTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(EngineWorld&)> setup;
    const char* want;
  };
  const Case cases[] = {
      {"list unreadable", [](EngineWorld& w) { w.host->processes_err = Error::New("proc"); },
       "proc"},
      {"owner gone", [](EngineWorld& w) { w.host->alive.clear(); }, "stale-owner"},
      {"expired", [](EngineWorld& w) { w.clock.Advance(3600s); }, "stale-owner"},
      {"lid unreadable", [](EngineWorld& w) { w.host->power.LidClosed.reset(); },
       "lid-state-unavailable"},
      {"lid open", [](EngineWorld& w) { w.host->power.LidClosed = false; }, "lid-state-changed"},
  };
  for (const Case& c : cases) {
    Begin({"com.example.a"}, {MakeProcess(41, 1, "com.example.a")});
    c.setup(*w);
    Error err = EngineTestPeer(*w->engine).pause();
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_TRUE(w->journal->stored->Frozen.empty()) << c.name;
  }
  Begin({"com.example.a"}, {MakeProcess(41, 1, "com.example.a")});
  EXPECT_TRUE(EngineTestPeer(*w->engine).pause() == Error{});
  Begin({"com.example.a"}, {MakeProcess(41, 1, "com.example.a")});
  w->host->power.LidClosed = false;
  EXPECT_TRUE(EngineTestPeer(*w->engine).pause() == ErrLidStateChanged());
}

// The owner goes away during the first signal, so 41 is still confirmed. Process 42 is journaled
// before the owner check fails, which leaves an unconfirmed record of a process that was not
// signalled. Unlike a lid change, this path does not resume.
TEST_F(PauseTest, OwnerLeavingMidwayStopsBeforeTheSignal) {
  Begin({"com.example.a"}, {MakeProcess(41, 1, "com.example.a"), Child(42, 41)});
  w->host->on_call = [this](const std::string& call) {
    if (call == "Stop 41") w->host->alive.clear();
  };
  EXPECT_EQ(EngineTestPeer(*w->engine).pause().Text(), "stale-owner");
  EXPECT_EQ(DescribeSave(w->journal->stored), "Save sleep-claim frozen:41+ frozen:42?");
  EXPECT_EQ(w->host->stopped_by_guard, (std::set<int64_t>{41}));
}

// A container engine is stopped only on a clear answer that it is idle. The other two outcomes
// spare process 70 with different reasons, and neither keeps the second application from being
// paused.
TEST_F(PauseTest, ContainerEngines) {
  struct Case {
    const char* name;
    bool probes;
    bool idle;
    const char* reason;
  };
  const Case cases[] = {
      {"containers running", true, false, "containers-running"},
      {"no container probe", false, false, "container-status-unverified"},
      {"idle", true, true, "paused"},
  };
  for (const Case& c : cases) {
    Begin({"com.docker.docker", "com.example.a"},
          {MakeProcess(70, 1, "com.docker.docker"), MakeProcess(41, 1, "com.example.a")}, c.probes);
    if (c.probes) w->probes()->docker_idle = c.idle;
    EXPECT_FALSE(w->engine->Tick()) << c.name;
    std::vector<AppRow> rows = Status().Apps;
    ASSERT_EQ(rows.size(), 2u) << c.name;
    EXPECT_EQ(rows[0].Reason, c.reason) << c.name;
    EXPECT_EQ(rows[1].Reason, "paused") << c.name;
    EXPECT_EQ(w->host->stopped_by_guard.count(70), c.idle ? 1u : 0u) << c.name;
  }
  // A failed question counts as unverified.
  Begin({"com.docker.docker"}, {MakeProcess(70, 1, "com.docker.docker")});
  w->probes()->docker_err = Error::New("docker-timeout");
  // Set to idle so that only the error can account for the refusal.
  w->probes()->docker_idle = true;
  EXPECT_FALSE(w->engine->Tick());
  EXPECT_EQ(Status().Apps[0].Reason, "container-status-unverified");
}

TEST_F(PauseTest, AtMost256Records) {
  std::vector<Process> ps = {MakeProcess(1000, 1, "com.example.a")};
  for (int64_t pid = 1001; pid <= 1256; ++pid) ps.push_back(Child(pid, 1000));
  Begin({"com.example.a"}, ps);
  Error err = EngineTestPeer(*w->engine).pause();
  EXPECT_EQ(err.Text(), "too-many-processes");
  // One parent and 256 children make 257 processes. The limit is checked before the next record is
  // journaled, so the last one is neither recorded nor stopped, while the first 256 stay stopped.
  EXPECT_EQ(w->journal->stored->Frozen.size(), 256u);
  EXPECT_EQ(w->host->stopped_by_guard.size(), 256u);
  // The teardown lets every one of them continue.
  ASSERT_FALSE(w->engine->End(w->owner, id).err);
  EXPECT_TRUE(w->host->stopped_by_guard.empty());
}

TEST_F(PauseTest, ResumeAfterRebootReadsNoProcesses) {
  Begin({"com.example.a"}, {MakeProcess(41, 1, "com.example.a")});
  EngineTestPeer peer(*w->engine);
  ASSERT_FALSE(peer.pause());
  w->host->boot = "boot-2";
  w->log.calls.clear();
  EXPECT_FALSE(peer.resume());
  EXPECT_EQ(w->log.calls, (Calls{"BootID", "Save sleep-claim"}));
  // The reboot path returns before updateRecoveryRows, so the row keeps its old text.
  EXPECT_EQ(peer.rows()[0].Reason, "paused");
}

// What resume does with each record, by the state its process is in now.
TEST_F(PauseTest, ResumeDecisions) {
  struct Case {
    const char* name;
    bool recorded_stopped;
    std::function<void(Process&)> now;  // the current process; cleared PID means gone
    bool kept;
    const char* err;
    bool continued;
  };
  const Case cases[] = {
      {"unconfirmed, gone", false, [](Process& p) { p.PID = 0; }, false, "", false},
      {"unconfirmed, running", false, [](Process& p) { p.Stopped = false; }, false, "", false},
      {"unconfirmed, stopped", false, [](Process&) {}, true, "pause-unverified", false},
      {"confirmed, gone", true, [](Process& p) { p.PID = 0; }, false, "", false},
      {"confirmed, running", true, [](Process& p) { p.Stopped = false; }, false, "", false},
      {"confirmed, stopped", true, [](Process&) {}, false, "", true},
      {"confirmed, new parent", true, [](Process& p) { p.Parent = 99; }, true,
       "process-tree-changed", false},
      {"confirmed, pid reused", true, [](Process& p) { p.Start += 1; }, false, "", false},
  };
  for (const Case& c : cases) {
    Begin({"com.example.a"}, {});
    Process record = MakeProcess(41, 1, "com.example.a");
    record.Stopped = c.recorded_stopped;
    Process current = record;
    // Stopped is the starting point, so an empty edit means a process still held. An id of 0 hides
    // it from the lookup for 41, and a start time one higher makes it a different process under
    // the same id.
    current.Stopped = true;
    c.now(current);
    w->host->processes = {current};
    Lease l = *w->journal->stored;
    l.Frozen = {record};
    w->journal->stored = l;
    // The running engine holds its own lease in memory; a new one has to take up the edited record
    // from the journal, as after a restart.
    w->Build();
    EngineTestPeer peer(*w->engine);
    w->log.calls.clear();
    Error err = peer.resume();
    EXPECT_EQ(err.Text(), c.err) << c.name;
    EXPECT_EQ(w->journal->stored->Frozen.size(), c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(std::count(w->log.calls.begin(), w->log.calls.end(), "Continue 41"),
              c.continued ? 1 : 0)
        << c.name;
    EXPECT_EQ(peer.rows()[0].Reason, c.kept ? "recovery-needed" : "resumed") << c.name;
    EXPECT_EQ(peer.rows()[0].Paused, c.kept) << c.name;
  }
}

// The recorded parent is 1 and the current one 77, so resume keeps the record and sends no signal.
// When the attempt ten seconds later fails too, the engine goes over to a manual stop. Sleep is
// enabled by then, even though the application is still held.
TEST_F(PauseTest, ChangedTreeAsksForTheUser) {
  Begin({"com.example.a"}, {MakeProcess(41, 1, "com.example.a")});
  EXPECT_FALSE(w->engine->Tick());
  w->host->processes[0].Parent = 77;  // re-parented while stopped
  w->host->power.LidClosed = false;
  EXPECT_EQ(w->engine->Tick().Text(), "process-tree-changed");
  Snapshot s = Status();
  EXPECT_EQ(s.Reason, "app-recovery-needed");
  EXPECT_EQ(s.Apps[0].Reason, "recovery-needed");
  EXPECT_TRUE(s.Apps[0].Paused);
  w->clock.Advance(10s);
  EXPECT_EQ(w->engine->Tick().Text(), "process-tree-changed");
  EXPECT_EQ(Status().Reason, "manual-recovery-required");
  EXPECT_TRUE(EngineTestPeer(*w->engine).manual());
  EXPECT_FALSE(w->host->power.SleepDisabled);
}

// Row a is held through the record's bundle and d through PauseApps, although d was not paused
// before. Rows b and c have no record left and become resumed; e was neither paused nor held and
// keeps its reason.
TEST(UpdateRecoveryRowsTest, HeldRowsAndResumedRows) {
  EngineWorld w;
  w.Build();
  EngineTestPeer peer(*w.engine);
  const std::vector<AppRow> rows = {
      {"a", "A", "paused", true},          {"b", "B", "paused", true},
      {"c", "C", "recovery-needed", true}, {"d", "D", "protected", false},
      {"e", "E", "eligible", false},
  };
  Process by_bundle = MakeProcess(1, 0, "a");
  Process by_apps = MakeProcess(2, 0, "");
  by_apps.PauseApps = {"d"};
  peer.SetRows(rows);
  peer.updateRecoveryRows({by_bundle, by_apps});
  EXPECT_EQ(peer.rows(), (std::vector<AppRow>{{"a", "A", "recovery-needed", true},
                                              {"b", "B", "resumed", false},
                                              {"c", "C", "resumed", false},
                                              {"d", "D", "recovery-needed", true},
                                              {"e", "E", "eligible", false}}));
  // A record that names no application holds every row.
  peer.SetRows(rows);
  peer.updateRecoveryRows({MakeProcess(3, 0, "")});
  for (const AppRow& row : peer.rows()) EXPECT_EQ(row.Reason, "recovery-needed");
}

}  // namespace
}  // namespace quil::keepawake
