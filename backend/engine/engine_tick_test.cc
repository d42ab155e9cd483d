/*
 * Runs single ticks against a fake host whose readings the tests alter, then compares the returned
 * error, the owner's snapshot, the stored lease and the ordered log of host and journal calls.
 * Time moves when a test advances the fake clock, and a changed reading counts at the next tick.
 * The log proves order, above all that a journal record precedes the setting it covers. Tests that
 * need their own processes or a fresh lease build a local world that hides the fixture's.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "backend/engine/engine.h"
#include "backend/primitives/atomicfile/published.h"
#include "tests/fake_host.h"

namespace quil::keepawake {
namespace {

using namespace std::chrono_literals;
using testing::EngineWorld;
using testing::MakeProcess;
using Calls = std::vector<std::string>;

// Gives a test a running 600-second lease with no applications to pause. Build comes first because
// StartLease needs the engine.
class TickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w.Build();
    id = w.StartLease(EngineWorld::MakeConfig({}, 600));
  }
  Snapshot Status() { return w.engine->Snapshot(w.owner); }
  EngineWorld w;
  std::string id;
};

TEST_F(TickTest, QuietWhileAllIsWell) {
  EXPECT_FALSE(w.engine->Tick());
  // The whole log is compared, so a quiet tick must not save to the journal, and starting the
  // lease must leave the log empty.
  EXPECT_EQ(w.log.calls, (Calls{"BootID", "PeerAlive", "Power"}));
  EXPECT_EQ(Status().Phase, "running");
}

// Sets one condition per case on a fresh lease. Readings that fail leave the lease waiting for
// recovery; values that are read and found wrong end it at once.
TEST_F(TickTest, EndingConditions) {
  struct Case {
    const char* name;
    std::function<void(EngineWorld&)> setup;
    const char* phase;
    const char* reason;
  };
  // At exactly 600 seconds the lease is over, since the time must lie before the expiry. The
  // stepped-back wall clock keeps its boot time, so it is the comparison with the recorded start
  // that ends that lease, not the expiry.
  const Case cases[] = {
      {"boot unreadable", [](EngineWorld& w) { w.host->boot_err = Error::New("sysctl"); },
       "recovery-needed", "boot-unverified"},
      {"boot changed", [](EngineWorld& w) { w.host->boot = "boot-2"; }, "off", "boot-changed"},
      {"boot empty", [](EngineWorld& w) { w.host->boot = ""; }, "off", "boot-changed"},
      {"exactly at expiry", [](EngineWorld& w) { w.clock.Advance(600s); }, "off", "deadline"},
      {"wall clock before start",
       [](EngineWorld& w) { w.clock.t = Time(w.clock.t.Wall() - 1s, w.clock.t.Boot()); }, "off",
       "deadline"},
      {"owner gone", [](EngineWorld& w) { w.host->alive.clear(); }, "off", "client-exited"},
      {"power unreadable", [](EngineWorld& w) { w.host->power_err = Error::New("pmset"); },
       "recovery-needed", "power-unverified"},
      {"sleep enabled by someone", [](EngineWorld& w) { w.host->power.SleepDisabled = false; },
       "off", "external-change"},
      {"thermal critical", [](EngineWorld& w) { w.host->power.Thermal = 3; }, "off",
       "thermal-critical"},
      {"battery below end floor",
       [](EngineWorld& w) {
         // The floors count only on battery without charging, so the percentage alone would change
         // nothing.
         w.host->power.Charging = false;
         w.host->power.Percent = 19;
       },
       "off", "battery-floor"},
  };
  for (const Case& c : cases) {
    EngineWorld w;
    w.Build();
    w.StartLease(EngineWorld::MakeConfig({}, 600));
    c.setup(w);
    IgnoreError(w.engine->Tick());  // the snapshot below says how it went
    Snapshot s = w.engine->Snapshot(w.owner);
    EXPECT_EQ(s.Phase, c.phase) << c.name;
    EXPECT_EQ(s.Reason, c.reason) << c.name;
  }
}

// The failed reading puts the retry 10 seconds off. At 5 seconds the tick returns before its first
// host call; at 10 it tears down with the original reason, and the lease does not resume although
// power can be read again.
TEST_F(TickTest, RetryWaitsForRetryAtAndNeverForAManualStop) {
  w.host->power_err = Error::New("pmset");
  ASSERT_TRUE(w.engine->Tick());
  w.host->power_err = {};
  w.clock.Advance(5s);
  w.log.calls.clear();
  EXPECT_FALSE(w.engine->Tick());
  EXPECT_TRUE(w.log.calls.empty());
  w.clock.Advance(5s);
  EXPECT_FALSE(w.engine->Tick());
  EXPECT_EQ(Status().Phase, "off");
  EXPECT_EQ(Status().Reason, "power-unverified");
}

TEST_F(TickTest, RestartedGuardTearsDownAtOnce) {
  for (const char* boot : {"boot-1", "boot-2"}) {
    EngineWorld w;
    w.Build();
    w.StartLease(EngineWorld::MakeConfig());
    w.Build();  // a new guard over the same journal
    w.host->boot = boot;
    EXPECT_EQ(w.engine->Snapshot(w.owner).Remaining, 0);
    EXPECT_FALSE(w.engine->Tick());
    Snapshot s = w.engine->Snapshot(w.owner);
    EXPECT_EQ(s.Phase, "off");
    // The boot check comes before the recovery check, so a new boot replaces the adopted reason.
    // The clock was not advanced: an adopted lease has no retry delay to wait out.
    EXPECT_EQ(s.Reason, std::string(boot) == "boot-1" ? "helper-restarted" : "boot-changed");
    EXPECT_FALSE(w.host->power.SleepDisabled);
  }
}

TEST_F(TickTest, LowPowerFollowsBatteryWithJournalFirst) {
  w.host->power.Charging = false;
  struct Step {
    int64_t percent;
    Calls calls;
    bool low_power;
  };
  // 45 is above the low-power floor and 39 below it. Going down, the pending mark is saved before
  // the switch and the claim after the read-back, so a restart in between still finds a record to
  // undo. At 38 the claim is held and nothing is repeated; at 41 the setting is switched off and
  // read back before the claim leaves the journal.
  const Step steps[] = {
      {45, {"BootID", "PeerAlive", "Power"}, false},
      {39,
       {"BootID", "PeerAlive", "Power", "Save sleep-claim low-pending", "SetLowPower on", "Power",
        "Save sleep-claim low-claim"},
       true},
      {38, {"BootID", "PeerAlive", "Power"}, true},
      {41,
       {"BootID", "PeerAlive", "Power", "Power", "SetLowPower off", "Power", "Save sleep-claim"},
       false},
  };
  for (const Step& step : steps) {
    w.host->power.Percent = step.percent;
    w.log.calls.clear();
    EXPECT_FALSE(w.engine->Tick()) << step.percent;
    EXPECT_EQ(w.log.calls, step.calls) << step.percent;
    EXPECT_EQ(w.host->power.LowPower, step.low_power) << step.percent;
    EXPECT_EQ(Status().Phase, "running");
  }
  w.host->power.Percent = 19;
  IgnoreError(w.engine->Tick());  // the reason below says how it went
  EXPECT_EQ(Status().Reason, "battery-floor");
}

// Thermal level 2 asks for low power whatever the battery says, and level 1 withdraws it.
TEST_F(TickTest, ThermalWantsLowPowerOnExternalPower) {
  w.host->power.Thermal = 2;
  EXPECT_FALSE(w.engine->Tick());
  EXPECT_TRUE(*w.host->power.LowPower);
  EXPECT_TRUE(w.journal->stored->LowPowerClaim);
  w.host->power.Thermal = 1;
  EXPECT_FALSE(w.engine->Tick());
  EXPECT_FALSE(*w.host->power.LowPower);
  EXPECT_FALSE(w.journal->stored->LowPowerClaim);
}

TEST_F(TickTest, UsersOwnLowPowerIsLeftAlone) {
  w.host->power.LowPower = true;
  // Low power is already on, so the tick takes no claim; without a claim the cool-down has nothing
  // to undo.
  w.host->power.Thermal = 2;
  EXPECT_FALSE(w.engine->Tick());
  w.host->power.Thermal = 0;
  EXPECT_FALSE(w.engine->Tick());
  EXPECT_TRUE(*w.host->power.LowPower);
  for (const std::string& call : w.log.calls) EXPECT_NE(call.rfind("SetLowPower", 0), 0u);
}

TEST_F(TickTest, LowPowerFailures) {
  struct Case {
    const char* name;
    std::function<void(EngineWorld&)> setup;
    const char* reason;
    const char* err;
  };
  const Case cases[] = {
      {"pending not journaled",
       [](EngineWorld& w) { w.journal->save_script = {Error::New("disk-full")}; }, "journal-failed",
       "disk-full"},
      {"switch fails", [](EngineWorld& w) { w.host->set_low_err = Error::New("pmset"); },
       "low-power-unverified", "pmset"},
      {"read-back unchanged", [](EngineWorld& w) { w.host->ignore_changes = true; },
       "low-power-unverified", "low-power-readback-mismatch"},
      {"claim not journaled",
       [](EngineWorld& w) {
         // The empty first entry lets the pending record through, so it is the claim after the
         // switch that fails.
         w.journal->save_script = {Error{}, Error::New("disk-full")};
       },
       "journal-failed", "disk-full"},
  };
  for (const Case& c : cases) {
    EngineWorld w;
    w.Build();
    w.StartLease(EngineWorld::MakeConfig());
    // This and the failures are set after StartLease, so they meet the tick and not the start.
    w.host->power.Thermal = 2;
    c.setup(w);
    EXPECT_EQ(w.engine->Tick().Text(), c.err) << c.name;
    EXPECT_EQ(w.engine->Snapshot(w.owner).Reason, c.reason) << c.name;
    // Whatever happened, the retried teardown leaves neither setting behind.
    w.host->ignore_changes = false;
    w.host->set_low_err = {};
    w.clock.Advance(10s);
    EXPECT_FALSE(w.engine->Tick()) << c.name;
    EXPECT_EQ(w.engine->Snapshot(w.owner).Phase, "off") << c.name;
    EXPECT_FALSE(w.host->power.SleepDisabled) << c.name;
    EXPECT_FALSE(*w.host->power.LowPower) << c.name;
  }
}

TEST_F(TickTest, PublishedPendingLowPowerRecordIsAdopted) {
  w.host->power.Thermal = 2;
  w.journal->save_script = {atomicfile::NewPublishedError("/x", Error::New("fsync"))};
  // The record reached the journal though its sync failed. The engine therefore keeps the pending
  // mark in memory as well, yet stops before touching the setting.
  EXPECT_TRUE(atomicfile::IsPublished(w.engine->Tick()));
  EXPECT_TRUE(EngineTestPeer(*w.engine).lease()->LowPowerPending);
  EXPECT_FALSE(*w.host->power.LowPower);
}

TEST_F(TickTest, UnreadablePercentageTwiceInARowEndsTheLease) {
  w.host->power.Charging = false;
  w.host->power.Percent.reset();
  EXPECT_FALSE(w.engine->Tick());
  w.host->power.Percent = 80;
  EXPECT_FALSE(w.engine->Tick());
  // The reading of 80 set the count back to zero, so this tick makes it one and the next makes it
  // two, which ends the lease.
  w.host->power.Percent.reset();
  EXPECT_FALSE(w.engine->Tick());
  EXPECT_EQ(Status().Phase, "running");
  EXPECT_FALSE(w.engine->Tick());
  EXPECT_EQ(Status().Phase, "off");
  EXPECT_EQ(Status().Reason, "battery-unreadable");
}

TEST_F(TickTest, LidChangesPauseAndResumeOnce) {
  EngineWorld w;
  w.Build();
  w.host->processes = {MakeProcess(41, 1, "com.example.a")};
  w.StartLease(EngineWorld::MakeConfig({"com.example.a"}));
  auto count = [&](const std::string& call) {
    return std::count(w.log.calls.begin(), w.log.calls.end(), call);
  };
  w.host->power.LidClosed.reset();
  EXPECT_FALSE(w.engine->Tick());
  EXPECT_EQ(count("Processes"), 0);
  w.host->power.LidClosed = true;
  EXPECT_FALSE(w.engine->Tick());
  EXPECT_FALSE(w.engine->Tick());
  EXPECT_EQ(count("Stop 41"), 1);
  EXPECT_EQ(count("Processes"), 1);
  // An unknown lid is no change: the engine still remembers closed, so the later opening resumes
  // the application, once.
  w.host->power.LidClosed.reset();
  EXPECT_FALSE(w.engine->Tick());
  w.host->power.LidClosed = false;
  EXPECT_FALSE(w.engine->Tick());
  EXPECT_FALSE(w.engine->Tick());
  EXPECT_EQ(count("Continue 41"), 1);
  EXPECT_EQ(w.engine->Snapshot(w.owner).Apps,
            (std::vector<AppRow>{{"com.example.a", "Name of com.example.a", "resumed", false}}));
}

TEST_F(TickTest, PauseFailureNeedsRecovery) {
  EngineWorld w;
  w.Build();
  w.host->processes = {MakeProcess(41, 1, "com.example.a")};
  w.StartLease(EngineWorld::MakeConfig({"com.example.a"}));
  w.host->power.LidClosed = true;
  // The tick returns the host's error unchanged, while the snapshot gives the engine's own reason.
  w.host->signal_err = Error::New("stop-unconfirmed");
  EXPECT_EQ(w.engine->Tick().Text(), "stop-unconfirmed");
  EXPECT_EQ(w.engine->Snapshot(w.owner).Reason, "app-recovery-needed");
}

}  // namespace
}  // namespace quil::keepawake
