// The once-a-second supervision of the lease: a fixed order of checks, at most one action.
#include <utility>

#include "backend/engine/engine.h"

namespace quil::keepawake {
namespace {

bool OnBattery(const system::Power& p) { return p.Battery && !p.Charging; }

}  // namespace

Error Engine::Tick() {
  sync::MutexLock lock(mu);
  if (!lease) return {};
  const Time t = now();
  if (state.phase == kPhaseRecoveryNeeded) {
    // Only the user can go on after a manual stop; otherwise wait for the retry to fall due.
    if (manual) return {};
    if (t.Before(retryAt)) return {};
  }

  Result<std::string> boot = host->BootID();
  if (boot.err()) return fail("boot-unverified", boot.err());
  // After a reboot the paused processes are gone; only the settings need restoring.
  if (boot.value() != lease->Boot) return end("boot-changed");
  if (state.phase == kPhaseRecoveryNeeded) return end(std::string(state.reason));

  // A wall clock set back past the start of the lease ends it as well.
  if (t.Unix() < lease->Started) return end("deadline");
  if (!t.Before(expires)) return end("deadline");
  if (!host->PeerAlive(lease->Peer)) return end("client-exited");

  Result<system::Power> reading = host->Power();
  if (reading.err()) return fail("power-unverified", reading.err());
  const system::Power p = reading.value();
  power = p;

  if (!p.SleepDisabled) return end("external-change");
  if (p.Thermal >= 3) return end("thermal-critical");
  if (!OnBattery(p)) {
    unreadable = 0;
  } else if (p.Percent) {
    unreadable = 0;
    if (*p.Percent < lease->Config.EndFloor) return end("battery-floor");
  } else {
    // One unreadable percentage is tolerated; the second in a row ends the lease.
    ++unreadable;
    if (unreadable >= 2) return end("battery-unreadable");
  }

  const bool wanted =
      p.Thermal >= 2 || (OnBattery(p) && p.Percent && *p.Percent < lease->Config.LowPowerFloor);
  if (wanted && p.LowPower && !*p.LowPower && !lease->LowPowerClaim && !lease->LowPowerPending) {
    Lease copy = *lease;
    copy.LowPowerPending = true;
    if (Error err = pending(std::move(copy))) return fail("journal-failed", err);
    if (Error err = host->SetLowPower(true)) return fail("low-power-unverified", err);
    Result<system::Power> back = host->Power();
    if (back.err() || !back.value().LowPower || !*back.value().LowPower) {
      return fail("low-power-unverified", Error::New("low-power-readback-mismatch"));
    }
    power = back.value();
    lease->LowPowerPending = false;
    lease->LowPowerClaim = true;
    if (Error err = claim()) return fail("journal-failed", err);
  } else if (!wanted && (lease->LowPowerClaim || lease->LowPowerPending)) {
    if (Error err = restoreLowPower()) return fail("low-power-unverified", err);
  }

  if (p.LidClosed && (!lidKnown || lidClosed != *p.LidClosed)) {
    Error err = *p.LidClosed ? pause() : resume();
    if (Is(err, ErrLidStateChanged())) {
      // The lid moved again while we acted; the next tick looks afresh.
      lidKnown = false;
      return {};
    }
    if (err) return fail("app-recovery-needed", err);
    lidKnown = true;
    lidClosed = *p.LidClosed;
  }
  return {};
}

}  // namespace quil::keepawake
