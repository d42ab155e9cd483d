// The engine's Host over the machine: probes for power, processes and the boot, and runs of pmset
// for the sleep and low-power settings.
#pragma once

#include <optional>
#include <string>

#include "backend/engine/engine.h"
#include "backend/linux/procinfo/procinfo.h"
#include "backend/primitives/sync/mutex.h"

namespace quil::keepawake {

// A power reading together with why part of it could not be read.
struct PowerReading {
  system::Power power;
  Error err;
};

class NativeHost final : public Host {
 public:
  NativeHost() = default;
  // A host over another system root, for tests: pmset, the power-supply tree, the applications'
  // desktop entries and the container client are found under root, and the age of the pmset
  // cache is read from clock (SystemNow when empty).
  explicit NativeHost(std::string root, Clock clock = {});

  // Power, sleep and low-power operations (native_host_power.cc).
  Result<system::Power> Power() override;
  // The probe's reading, with the error of the pmset readings when those failed.
  PowerReading Reading();
  Error SetSleep(bool disabled) override;
  Error SetLowPower(bool on) override;
  void InvalidatePower() override;
  // pmset records the masks it makes and removes only those.
  bool SleepChangesRecorded() const override { return true; }
  Error HandOverSleep() override;

  // Process, peer and boot operations (native_host_process.cc).
  Result<std::string> BootID() override;
  Result<std::vector<Process>> Processes() override;
  Error Signal(const Process& process, bool stop) override;
  bool PeerAlive(const Peer& peer) override;
  Result<std::string> NewLeaseID() override;

  // The container probe (docker_probe.cc).
  Result<bool> DockerIdle(const Peer& owner) override;

 private:
  Error set(const std::vector<std::string>& args);

  // Guards the cached pmset reading; taken after the engine's lock, never before it.
  sync::Mutex mu;
  // monotonic reading of the cached pmset values; zero when none is cached
  Time at QUIL_GUARDED_BY(mu);
  bool sleep QUIL_GUARDED_BY(mu) = false;
  std::optional<bool> low QUIL_GUARDED_BY(mu);

  std::string root;  // empty: the build's system root
  Clock clock;       // empty: SystemNow
  // One view of procfs for the host's life: the boot time behind every start time is read once,
  // not on each tick's liveness test of the owner.
  procinfo::ProcFS proc;
};

// The environment of a pmset run that changes a setting: the guard's own environment filtered for
// the "host_mutation" lane.
std::vector<std::string> nativePowerMutationEnv();

}  // namespace quil::keepawake
