// Crash safety of the lease engine, proven over whole lease lifecycles: the guard is "killed"
// at every journal write in turn (just before the record lands and just after), a new guard is
// built over the journal as it then stood and over the machine as it then was, and ticked until
// it rests. It must leave the machine as the lease found it, or stop and ask for the user where
// the journal cannot say who made a change, and only there.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend/engine/engine.h"
#include "tests/fake_host.h"

namespace quil::keepawake {
namespace {

using namespace std::chrono_literals;
using testing::DescribeSave;
using testing::EngineWorld;
using testing::FakeHost;
using testing::MakeProcess;

// What survives the guard: the machine's settings, its processes and their owners.
struct Machine {
  system::Power power;
  std::vector<Process> processes;
  std::string boot;
  std::vector<Peer> alive;
  std::set<int64_t> stopped_by_guard;
  // Another process of the owner's user has taken the sleep setting over (a hand-off).
  bool keeper_owns_sleep = false;
  // A recording host's own sleep change is in place.
  bool recorded_change = false;
};

struct CrashPoint {
  std::string label;
  std::optional<Lease> journal;
  Machine machine;
  Time clock;
};

// What a scenario knows beyond the world: who takes over a hand-off, whether the user had
// low-power mode on before the lease.
struct Context {
  // The host's sleep tool records its own changes, which proves who made them; its changes
  // live until the next boot only.
  bool recorded = false;
  Peer keeper{501, 7070, 1'700'000'000'000'777, false};
  bool keeper_owns_sleep = false;
  bool user_low_power = false;
  std::string id;
};

struct Scenario {
  const char* name;
  std::function<void(EngineWorld&, Context&)> drive;
};

constexpr int64_t kStoppedElsewhere = 90;

std::vector<Process> Desktop() {
  Process other = MakeProcess(kStoppedElsewhere, 1, "com.example.other");
  other.Stopped = true;  // stopped by someone else; never ours to continue
  auto child = [](int64_t pid, int64_t parent) {
    Process p = MakeProcess(pid, parent, "");
    p.Executable = "/usr/local/bin/node";
    return p;
  };
  return {MakeProcess(41, 1, "com.example.a"), child(42, 41), MakeProcess(51, 1, "com.example.b"),
          MakeProcess(61, 1, "com.example.c"), child(62, 61), other};
}

const std::vector<std::string> kApps = {"com.example.a", "com.example.b", "com.example.c"};

void StartWithApps(EngineWorld& w, Context& ctx) {
  w.host->processes = Desktop();
  w.host->alive.push_back(ctx.keeper);
  ctx.id = w.StartLease(EngineWorld::MakeConfig(kApps));
  ASSERT_EQ(ctx.id.size(), 32u);
}

void TickOk(EngineWorld& w) {
  Error err = w.engine->Tick();
  EXPECT_FALSE(err) << err.Text();
  w.clock.Advance(1s);
}

const Scenario kScenarios[] = {
    {"deadline after low power and two lid closings",
     [](EngineWorld& w, Context& ctx) {
       w.host->power.Charging = false;
       StartWithApps(w, ctx);
       TickOk(w);
       ASSERT_FALSE(w.engine->Extend(w.owner, ctx.id, 600).err);
       w.host->power.Percent = 39;
       TickOk(w);
       ASSERT_EQ(w.host->power.LowPower, true);
       w.host->power.LidClosed = true;
       TickOk(w);
       ASSERT_EQ(w.host->stopped_by_guard.size(), 5u);
       w.host->power.LidClosed = false;
       TickOk(w);
       ASSERT_TRUE(w.host->stopped_by_guard.empty());
       w.host->power.Percent = 45;
       TickOk(w);
       ASSERT_EQ(w.host->power.LowPower, false);
       w.host->power.Percent = 39;
       w.host->power.LidClosed = true;
       TickOk(w);
       ASSERT_EQ(w.host->stopped_by_guard.size(), 5u);
       w.clock.Advance(4200s);
       TickOk(w);
       ASSERT_EQ(w.engine->Snapshot(w.owner).Reason, "deadline");
     }},
    {"hand-off prepared, aborted, prepared again, then ended",
     [](EngineWorld& w, Context& ctx) {
       StartWithApps(w, ctx);
       w.host->power.Thermal = 2;
       w.host->power.LidClosed = true;
       TickOk(w);
       ASSERT_EQ(w.host->power.LowPower, true);
       ASSERT_FALSE(w.engine->PrepareHandoff(ctx.keeper, ctx.id).err);
       ASSERT_FALSE(w.engine->AbortHandoff(ctx.keeper, ctx.id).err);
       ASSERT_FALSE(w.engine->PrepareHandoff(ctx.keeper, ctx.id).err);
       ASSERT_EQ(w.engine->End(w.owner, ctx.id).err.Text(), "permanent-handoff-unverified");
       Answer res = w.engine->AbortHandoff(ctx.keeper, ctx.id);
       ASSERT_FALSE(res.err) << res.err.Text();
       ASSERT_EQ(res.status.Reason, "handoff-canceled");
     }},
    {"hand-off completed",
     [](EngineWorld& w, Context& ctx) {
       StartWithApps(w, ctx);
       w.host->power.LidClosed = true;
       TickOk(w);
       ASSERT_FALSE(w.engine->PrepareHandoff(ctx.keeper, ctx.id).err);
       ctx.keeper_owns_sleep = true;
       Answer res = w.engine->Handoff(ctx.keeper, ctx.id, true);
       ASSERT_FALSE(res.err) << res.err.Text();
       ASSERT_EQ(res.status.Reason, "manual-handoff");
     }},
    {"owner exits while the user's own low-power mode is on",
     [](EngineWorld& w, Context& ctx) {
       ctx.user_low_power = true;
       w.host->power.LowPower = true;
       StartWithApps(w, ctx);
       w.host->power.Thermal = 2;
       TickOk(w);
       w.host->power.LidClosed = true;
       TickOk(w);
       w.host->alive = {ctx.keeper};
       TickOk(w);
       ASSERT_EQ(w.engine->Snapshot(w.owner).Reason, "client-exited");
     }},
    {"failed pause, then the connection drops",
     [](EngineWorld& w, Context& ctx) {
       StartWithApps(w, ctx);
       w.host->signal_errs[51] = Error::New("stop-unconfirmed");
       w.host->power.LidClosed = true;
       ASSERT_EQ(w.engine->Tick().Text(), "stop-unconfirmed");
       ASSERT_FALSE(w.engine->Disconnected(w.owner, {ctx.id}));
       ASSERT_EQ(w.engine->Snapshot(w.owner).Phase, "off");
     }},
    {"start whose read-back fails, recovered by hand",
     [](EngineWorld& w, Context& ctx) {
       w.host->processes = Desktop();
       w.host->alive.push_back(ctx.keeper);
       w.host->on_call = [&w](const std::string& call) {
         if (call == "SetSleep disabled") w.host->power_err = Error::New("pmset-timeout");
       };
       Answer res = w.engine->Start(w.owner, EngineWorld::MakeConfig(kApps));
       ASSERT_TRUE(res.err);
       ASSERT_EQ(res.status.Reason, "start-unverified");
       ctx.id = res.status.SessionID;
       w.host->on_call = nullptr;
       w.host->power_err = {};
       if (ctx.recorded) {
         // The record proves the change is ours: the tick undoes it without the user.
         ASSERT_FALSE(w.engine->Tick());
         ASSERT_EQ(w.engine->Snapshot(w.owner).Phase, "off");
         return;
       }
       ASSERT_EQ(w.engine->Tick().Text(), "sleep-ownership-unverified");
       w.host->power.SleepDisabled = false;  // the user enables sleep again
       ASSERT_FALSE(w.engine->Recover(ctx.keeper, ctx.id).err);
     }},
};

Machine Capture(const FakeHost& host, const Context& ctx) {
  return Machine{host.power,          host.processes,        host.boot,
                 host.alive,          host.stopped_by_guard, ctx.keeper_owns_sleep,
                 host.recorded_change};
}

// Runs the scenario once, recording a crash point just before and just after every write.
std::vector<CrashPoint> Record(const Scenario& s, Context& ctx) {
  std::vector<CrashPoint> points;
  EngineWorld w;
  w.host->recorded = ctx.recorded;
  w.Build();
  int write = 0;
  auto point = [&](const char* when) {
    std::ostringstream label;
    label << s.name << ", " << when << " write " << write;
    points.push_back({label.str(), w.journal->stored, Capture(*w.host, ctx), w.clock.t});
  };
  w.journal->before_save = [&] {
    ++write;
    point("before");
  };
  w.journal->after_save = [&] { point("after"); };
  s.drive(w, ctx);
  EXPECT_FALSE(::testing::Test::HasFatalFailure()) << s.name;
  return points;
}

bool SameProcess(const Process& a, const Process& b) {
  return a.PID == b.PID && a.UID == b.UID && a.Start == b.Start;
}

// Drives a guard built over the crash point until it rests and checks where it rests.
// Returns 1 when the point ended in a manual stop.
int Survive(const CrashPoint& cp, const Context& ctx, bool reboot) {
  const std::string where = cp.label + (reboot ? " (rebooted)" : "");
  EngineWorld w;
  w.host->recorded = ctx.recorded;
  w.host->recorded_change = cp.machine.recorded_change;
  w.journal->stored = cp.journal;
  w.host->power = cp.machine.power;
  w.host->processes = cp.machine.processes;
  w.host->boot = cp.machine.boot;
  w.host->alive = cp.machine.alive;
  w.host->stopped_by_guard = cp.machine.stopped_by_guard;
  w.clock.t = cp.clock;
  if (reboot) {
    // Every process is gone; the sleep and low-power settings persist.
    w.host->boot = "boot-2";
    w.host->processes.clear();
    w.host->stopped_by_guard.clear();
    w.host->alive.clear();
    if (ctx.recorded) {
      // The recorded change, and a keeper's setting made over it, end with the boot.
      w.host->power.SleepDisabled = false;
      w.host->recorded_change = false;
    }
  }
  w.Build();
  if (::testing::Test::HasFatalFailure()) return 0;

  // Where the journal cannot prove who made a change, only the user may resolve it.
  const std::optional<Lease>& l = cp.journal;
  const bool sleep_disabled = w.host->power.SleepDisabled;
  const bool low_on = w.host->power.LowPower.value_or(false);
  const bool sleep_unsure = !ctx.recorded && l && l->SleepPending && sleep_disabled;
  const bool handoff_unsure = l && l->HandoffPending && sleep_disabled;
  const bool low_unsure = l && l->LowPowerPending && !l->LowPowerClaim && low_on;
  std::set<int64_t> pause_unsure;
  if (l) {
    for (const Process& f : l->Frozen) {
      for (const Process& p : w.host->processes) {
        if (!f.Stopped && SameProcess(f, p) && p.Stopped) pause_unsure.insert(f.PID);
      }
    }
  }
  const bool manual_expected =
      sleep_unsure || handoff_unsure || low_unsure || !pause_unsure.empty();

  Error last;
  EngineTestPeer peer(*w.engine);
  for (int i = 0; i < 10; ++i) {
    last = w.engine->Tick();
    if (peer.phase() == kPhaseOff || peer.manual()) break;
    w.clock.Advance(11s);
  }

  const bool keeper_setting = cp.machine.keeper_owns_sleep && !(reboot && ctx.recorded);
  EXPECT_EQ(w.host->power.SleepDisabled, keeper_setting || sleep_unsure || handoff_unsure) << where;
  if (ctx.recorded) {
    EXPECT_EQ(w.host->recorded_change, handoff_unsure && cp.machine.recorded_change) << where;
  }
  EXPECT_EQ(w.host->power.LowPower.value_or(false), ctx.user_low_power || low_unsure) << where;
  EXPECT_EQ(w.host->stopped_by_guard, pause_unsure) << where;
  for (const Process& p : w.host->processes) {
    if (p.PID == kStoppedElsewhere) {
      EXPECT_TRUE(p.Stopped) << where;
    }
  }
  if (!manual_expected) {
    EXPECT_EQ(peer.phase(), kPhaseOff) << where << ": " << last.Text();
    EXPECT_FALSE(w.journal->stored) << where;
    return 0;
  }

  EXPECT_EQ(peer.phase(), kPhaseRecoveryNeeded) << where;
  EXPECT_TRUE(peer.manual()) << where;
  EXPECT_EQ(peer.reason(), "manual-recovery-required") << where;
  auto names = [&](const char* word) { return last.Text().find(word) != std::string::npos; };
  EXPECT_EQ(names("sleep-ownership-unverified"), sleep_unsure) << where << ": " << last.Text();
  EXPECT_EQ(names("permanent-handoff-unverified"), handoff_unsure) << where << ": " << last.Text();
  EXPECT_EQ(names("low-power-ownership-unverified"), low_unsure) << where << ": " << last.Text();
  EXPECT_EQ(names("pause-unverified"), !pause_unsure.empty()) << where << ": " << last.Text();
  EXPECT_EQ(w.journal->stored, peer.lease()) << where;

  // The user puts things right by hand; recovery then completes.
  w.host->power.SleepDisabled = false;
  w.host->power.LowPower = ctx.user_low_power;
  for (Process& p : w.host->processes) {
    if (pause_unsure.count(p.PID) != 0) p.Stopped = false;
  }
  w.host->stopped_by_guard.clear();
  Answer res = w.engine->Recover(ctx.keeper, peer.lease()->ID);
  EXPECT_FALSE(res.err) << where << ": " << res.err.Text();
  EXPECT_EQ(res.status.Phase, kPhaseOff) << where;
  EXPECT_FALSE(w.journal->stored) << where;
  return 1;
}

void EveryJournalWriteIsASafeCrashPoint(bool recorded) {
  int writes = 0, points = 0, manual = 0;
  for (const Scenario& s : kScenarios) {
    Context ctx;
    ctx.recorded = recorded;
    std::vector<CrashPoint> recorded = Record(s, ctx);
    ASSERT_FALSE(recorded.empty()) << s.name;
    writes += static_cast<int>(recorded.size() / 2);
    for (const CrashPoint& cp : recorded) {
      for (bool reboot : {false, true}) {
        manual += Survive(cp, ctx, reboot);
        ++points;
      }
    }
  }
  std::cout << "[ crash ] " << writes << " journal writes, " << points
            << " crash points (before and after each write, same boot and after a reboot), "
            << manual << " ended in a manual stop" << (recorded ? " (recording host)" : "") << "\n";
  EXPECT_GT(manual, 0);
}

TEST(EngineCrashTest, EveryJournalWriteIsASafeCrashPoint) {
  EveryJournalWriteIsASafeCrashPoint(false);
}

// With a sleep tool that records its own changes, no crash point leaves the user a sleep setting
// to put right: the record proves ownership, and a reboot takes the change with it.
TEST(EngineCrashTest, EveryJournalWriteIsASafeCrashPointWithARecordingHost) {
  EveryJournalWriteIsASafeCrashPoint(true);
}

}  // namespace
}  // namespace quil::keepawake
