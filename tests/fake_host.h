// Test doubles of the engine's host and journal. Both write into one shared call log, so a test
// can check the order of journal writes and system changes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/engine/engine.h"
#include "backend/primitives/atomicfile/published.h"

namespace quil::keepawake::testing {

struct CallLog {
  std::vector<std::string> calls;
};

// A scripted machine: settings change when the engine changes them unless told otherwise.
class FakeHost : public Host {
 public:
  explicit FakeHost(CallLog* log) : log_(log) {}

  system::Power power;  // the reading returned by Power (SleepDisabled and LowPower included)
  Error power_err;
  std::string boot = "boot-1";
  Error boot_err;
  std::vector<Process> processes;
  Error processes_err;
  std::vector<Peer> alive;
  Error set_sleep_err, set_low_err, signal_err;
  std::map<int64_t, Error> signal_errs;  // per process id
  bool ignore_changes = false;           // a change is "made" but does not show in the read-back
  // Sleep changes are recorded by the tool that made them (SleepChangesRecorded). Such a host
  // undoes only its own recorded change: SetSleep(true) makes it, SetSleep(false) removes it and
  // leaves a setting somebody else made, HandOverSleep gives it away.
  bool recorded = false;
  bool recorded_change = false;
  Error hand_over_err;
  // Processes the engine stopped and has not let continue (process ids).
  std::set<int64_t> stopped_by_guard;
  // NewLeaseID counts its ids up, across every fake host of the test run, or fails with this.
  Error lease_id_err;
  // Runs after each call has been logged (and, for a change, made): lets a test move the lid,
  // break a reading or end a process at an exact point.
  std::function<void(const std::string& call)> on_call;

  Result<std::string> BootID() override {
    Log("BootID");
    if (boot_err) return boot_err;
    return boot;
  }
  bool PeerAlive(const Peer& p) override {
    Log("PeerAlive");
    for (const Peer& a : alive) {
      if (a.UID == p.UID && a.PID == p.PID && a.Start == p.Start) return true;
    }
    return false;
  }
  Result<system::Power> Power() override {
    Result<system::Power> res = power_err ? Result<system::Power>(power_err) : power;
    Log("Power");
    return res;
  }
  Result<std::vector<Process>> Processes() override {
    Result<std::vector<Process>> res =
        processes_err ? Result<std::vector<Process>>(processes_err) : processes;
    Log("Processes");
    return res;
  }
  Result<std::string> NewLeaseID() override {
    if (lease_id_err) return lease_id_err;
    static std::atomic<uint64_t> drawn{0};
    std::string id = std::to_string(++drawn);
    return std::string(32 - id.size(), '0') + id;
  }
  Error SetLowPower(bool on) override {
    if (!set_low_err && !ignore_changes) power.LowPower = on;
    Log(std::string("SetLowPower ") + (on ? "on" : "off"));
    return set_low_err;
  }
  Error SetSleep(bool disabled) override {
    if (!set_sleep_err && !ignore_changes) {
      if (!recorded) {
        power.SleepDisabled = disabled;
      } else if (disabled) {
        recorded_change = recorded_change || !power.SleepDisabled;
        power.SleepDisabled = true;
      } else if (recorded_change) {
        power.SleepDisabled = false;
        recorded_change = false;
      }
    }
    Log(std::string("SetSleep ") + (disabled ? "disabled" : "enabled"));
    return set_sleep_err;
  }
  bool SleepChangesRecorded() const override { return recorded; }
  Error HandOverSleep() override {
    if (!hand_over_err) recorded_change = false;
    Log("HandOverSleep");
    return hand_over_err;
  }
  // Like the real host: only exactly the recorded process, and only once it has reached the
  // requested state.
  Error Signal(const Process& p, bool stop) override {
    Error err = signal_err;
    if (auto it = signal_errs.find(p.PID); !err && it != signal_errs.end()) err = it->second;
    Process* target = nullptr;
    for (Process& q : processes) {
      if (q.PID == p.PID && q.UID == p.UID && q.Start == p.Start && q.Parent == p.Parent &&
          q.Executable == p.Executable) {
        target = &q;
      }
    }
    if (!err && target == nullptr) err = Error::New("process-not-found");
    if (!err) {
      target->Stopped = stop;
      if (stop) {
        stopped_by_guard.insert(p.PID);
      } else {
        stopped_by_guard.erase(p.PID);
      }
    }
    Log(std::string(stop ? "Stop " : "Continue ") + std::to_string(p.PID));
    return err;
  }

 protected:
  void Log(std::string call) {
    log_->calls.push_back(call);
    if (on_call) on_call(call);
  }

 private:
  CallLog* log_;
};

// A host that also offers the optional operations.
class FakeProbeHost : public FakeHost {
 public:
  using FakeHost::FakeHost;

  bool docker_idle = false;
  Error docker_err;

  void InvalidatePower() override { Log("InvalidatePower"); }
  Result<bool> DockerIdle(const Peer&) override {
    Log("DockerIdle");
    if (docker_err) return docker_err;
    return docker_idle;
  }
};

// The marks of a journal record in one line, e.g. "Save sleep-claim low-pending frozen:41+",
// where a frozen entry ends in "+" once its stop is confirmed and "?" before.
inline std::string DescribeSave(const std::optional<Lease>& lease) {
  if (!lease) return "Save none";
  std::string s = "Save";
  if (lease->SleepPending) s += " sleep-pending";
  if (lease->SleepClaim) s += " sleep-claim";
  if (lease->LowPowerPending) s += " low-pending";
  if (lease->LowPowerClaim) s += " low-claim";
  if (lease->HandoffPending) s += " handoff";
  for (const Process& p : lease->Frozen) {
    s += " frozen:" + std::to_string(p.PID) + (p.Stopped ? "+" : "?");
  }
  return s;
}

// An in-memory journal that keeps every saved record.
class MemoryJournal : public Journal {
 public:
  explicit MemoryJournal(CallLog* log) : log_(log) {}

  std::optional<Lease> stored;
  std::vector<std::optional<Lease>> saves;
  Error load_err, save_err;
  // Errors for the next saves in turn (an empty Error lets that save succeed); save_err applies
  // once the script is used up. A published error stores the record like a success.
  std::deque<Error> save_script;
  // Log each save with its marks (DescribeSave) instead of "Save lease".
  bool detailed = false;
  // Called around every save that reaches the store: before it is written and after.
  std::function<void()> before_save, after_save;

  Result<std::optional<Lease>> Load() override {
    if (load_err) return load_err;
    return stored;
  }
  Error Save(const std::optional<Lease>& lease) override {
    log_->calls.push_back(detailed ? DescribeSave(lease) : (lease ? "Save lease" : "Save none"));
    Error err = save_err;
    if (!save_script.empty()) {
      err = save_script.front();
      save_script.pop_front();
    }
    if (err && !atomicfile::IsPublished(err)) return err;
    if (before_save) before_save();
    stored = lease;
    saves.push_back(lease);
    if (after_save) after_save();
    return err;
  }

 private:
  CallLog* log_;
};

// A clock that moves only when the test moves it.
struct ManualClock {
  Time t{std::chrono::seconds(1'800'000'000), std::chrono::seconds(1000)};
  void Advance(Time::Duration d) { t = t.Add(d); }
  Clock Fn() {
    return [this] { return t; };
  }
};

// An engine over a fake host, an in-memory journal and a manual clock. The owner is alive, the
// machine on external power with sleep enabled, low-power mode off and the lid open.
struct EngineWorld {
  explicit EngineWorld(bool probes = true) {
    host = probes ? std::make_shared<FakeProbeHost>(&log) : std::make_shared<FakeHost>(&log);
    journal = std::make_shared<MemoryJournal>(&log);
    journal->detailed = true;
    host->power.Battery = true;
    host->power.Charging = true;
    host->power.Percent = 80;
    host->power.LowPower = false;
    host->power.LidClosed = false;
    host->alive = {owner};
  }

  // Builds the engine over the journal as it stands.
  void Build() {
    auto made = NewEngine(host, journal, clock.Fn());
    ASSERT_FALSE(made.err()) << made.err().Text();
    engine = std::move(made.value());
  }

  static Config MakeConfig(std::vector<std::string> apps = {}, int64_t seconds = 3600) {
    Config c;
    c.Seconds = seconds;
    c.LowPowerFloor = 40;
    c.EndFloor = 20;
    c.Apps = std::move(apps);
    return c;
  }

  // Starts a lease for the owner and returns its id; the call log is cleared afterwards.
  std::string StartLease(const Config& config) {
    Answer res = engine->Start(owner, config);
    EXPECT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(res.status.Phase, "running");
    log.calls.clear();
    return res.status.SessionID;
  }

  FakeProbeHost* probes() { return dynamic_cast<FakeProbeHost*>(host.get()); }

  Peer owner{501, 4242, 1'700'000'000'000'000, true};
  CallLog log;
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<MemoryJournal> journal;
  ManualClock clock;
  std::unique_ptr<Engine> engine;
};

// A process of the owner's user, running, with a known start time.
inline Process MakeProcess(int64_t pid, int64_t parent, std::string bundle, uint32_t uid = 501) {
  Process p;
  p.PID = pid;
  p.Parent = parent;
  p.UID = uid;
  p.Start = 1'700'000'000'000'000 + static_cast<uint64_t>(pid);
  p.Name = bundle.empty() ? "proc" + std::to_string(pid) : "Name of " + bundle;
  p.Executable = "/opt/apps/bin/worker" + std::to_string(pid);
  p.Bundle = std::move(bundle);
  return p;
}

}  // namespace quil::keepawake::testing

namespace quil::keepawake {

// Reads and drives the engine's private state for tests; every access takes the lock.
class EngineTestPeer {
 public:
  explicit EngineTestPeer(Engine& e) : e_(e) {}
  bool manual() {
    sync::MutexLock lock(e_.mu);
    return e_.manual;
  }
  Time retryAt() {
    sync::MutexLock lock(e_.mu);
    return e_.retryAt;
  }
  Time expires() {
    sync::MutexLock lock(e_.mu);
    return e_.expires;
  }
  std::optional<Lease> lease() {
    sync::MutexLock lock(e_.mu);
    return e_.lease;
  }
  std::string phase() {
    sync::MutexLock lock(e_.mu);
    return e_.state.phase;
  }
  std::string reason() {
    sync::MutexLock lock(e_.mu);
    return e_.state.reason;
  }
  std::vector<AppRow> rows() {
    sync::MutexLock lock(e_.mu);
    return e_.rows;
  }
  int64_t unreadable() {
    sync::MutexLock lock(e_.mu);
    return e_.unreadable;
  }
  bool lidKnown() {
    sync::MutexLock lock(e_.mu);
    return e_.lidKnown;
  }
  Error pause() {
    sync::MutexLock lock(e_.mu);
    return e_.pause();
  }
  Error resume() {
    sync::MutexLock lock(e_.mu);
    return e_.resume();
  }
  Error end(const std::string& reason) {
    sync::MutexLock lock(e_.mu);
    return e_.end(reason);
  }
  void SetRows(std::vector<AppRow> rows) {
    sync::MutexLock lock(e_.mu);
    e_.rows = std::move(rows);
  }
  void updateRecoveryRows(const std::vector<Process>& kept) {
    sync::MutexLock lock(e_.mu);
    e_.updateRecoveryRows(kept);
  }

 private:
  Engine& e_;
};

}  // namespace quil::keepawake
