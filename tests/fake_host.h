// Test doubles of the engine's host and journal. Both write into one shared call log, so a test
// can check the order of journal writes and system changes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/adapters/keepawake/engine.h"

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
  bool ignore_changes = false;  // a change is "made" but does not show in the read-back

  Result<std::string> BootID() override {
    Log("BootID");
    return {boot, boot_err};
  }
  bool PeerAlive(const Peer& p) override {
    Log("PeerAlive");
    for (const Peer& a : alive) {
      if (a.UID == p.UID && a.PID == p.PID && a.Start == p.Start) return true;
    }
    return false;
  }
  Result<system::Power> Power() override {
    Log("Power");
    return {power, power_err};
  }
  Result<std::vector<Process>> Processes() override {
    Log("Processes");
    return {processes, processes_err};
  }
  Error SetLowPower(bool on) override {
    Log(std::string("SetLowPower ") + (on ? "on" : "off"));
    if (set_low_err) return set_low_err;
    if (!ignore_changes) power.LowPower = on;
    return {};
  }
  Error SetSleep(bool disabled) override {
    Log(std::string("SetSleep ") + (disabled ? "disabled" : "enabled"));
    if (set_sleep_err) return set_sleep_err;
    if (!ignore_changes) power.SleepDisabled = disabled;
    return {};
  }
  Error Signal(const Process& p, bool stop) override {
    Log(std::string(stop ? "Stop " : "Continue ") + std::to_string(p.PID));
    if (signal_err) return signal_err;
    for (Process& q : processes) {
      if (q.PID == p.PID) q.Stopped = stop;
    }
    return {};
  }

 private:
  void Log(std::string call) { log_->calls.push_back(std::move(call)); }
  CallLog* log_;
};

// An in-memory journal that keeps every saved record.
class MemoryJournal : public Journal {
 public:
  explicit MemoryJournal(CallLog* log) : log_(log) {}

  std::optional<Lease> stored;
  std::vector<std::optional<Lease>> saves;
  Error load_err, save_err;

  Result<std::optional<Lease>> Load() override { return {stored, load_err}; }
  Error Save(const std::optional<Lease>& lease) override {
    log_->calls.push_back(lease ? "Save lease" : "Save none");
    if (save_err) return save_err;
    stored = lease;
    saves.push_back(lease);
    return {};
  }

 private:
  CallLog* log_;
};

}  // namespace quil::keepawake::testing
