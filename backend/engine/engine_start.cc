// Starting a lease (journal the pending sleep change, make it, read it back, journal the claim)
// and moving the deadline of a running one.
#include <cstdint>
#include <utility>

#include "backend/contract/system/limits.h"
#include "backend/engine/engine.h"

namespace quil::keepawake {
namespace {

using namespace std::chrono_literals;

bool TrustedOwner(const Peer& p) { return p.Pre && p.UID != 0 && p.PID >= 2 && p.Start != 0; }

bool OnBattery(const system::Power& p) { return p.Battery && !p.Charging; }

}  // namespace

Answer Engine::Start(const Peer& caller, const Config& config) {
  sync::MutexLock lock(mu);
  if (!TrustedOwner(caller)) return answer(caller, Error::New("untrusted-owner"));
  if (Error err = system::Validate(config)) return answer(caller, err);
  if (lease) return answer(caller, Error::New("lease-already-exists"));

  Result<system::Power> reading = host->Power();
  if (reading.err()) return answer(caller, reading.err());
  power = reading.value();
  if (power.SleepDisabled) return answer(caller, Error::New("permanent-mode-on"));
  if (power.Thermal >= 3) return answer(caller, Error::New("thermal-critical"));
  if (OnBattery(power)) {
    if (!power.Percent) return answer(caller, Error::New("battery-unreadable"));
    if (*power.Percent < config.EndFloor) return answer(caller, Error::New("battery-floor"));
  }

  Result<std::string> boot = host->BootID();
  if (boot.err() || boot.value().empty()) return answer(caller, Error::New("boot-unverified"));

  Result<std::string> id = host->NewLeaseID();
  if (id.err()) return answer(caller, id.err());

  const Time t0 = now();
  const Time expiry = t0.Add(std::chrono::seconds(config.Seconds));

  Lease fresh;
  fresh.ID = std::move(id).value();
  fresh.Peer = caller;
  fresh.Boot = std::move(boot).value();
  fresh.Started = t0.Unix();
  fresh.Deadline = expiry.Unix();
  fresh.Config = config;
  fresh.Config.Apps = std::vector<std::string>(config.Apps.begin(), config.Apps.end());
  fresh.SleepPending = true;
  fresh.Frozen = {};

  if (!host->PeerAlive(caller)) return answer(caller, Error::New("client-exited"));

  // Everything below belongs to this lease; nothing of an earlier lease may carry over, in
  // particular not a manual stop, which would keep the tick from ever undoing this one.
  auto adopted = [&]() QUIL_REQUIRES(mu) {
    expires = expiry;
    lidKnown = false;
    lidClosed = false;
    unreadable = 0;
    manual = false;
  };
  if (Error err = pending(std::move(fresh), adopted)) return answer(caller, err);
  state = {kPhaseStarting, ""};

  Error changed = host->SetSleep(true);
  if (!changed) {
    Result<system::Power> back = host->Power();
    if (back.err()) {
      // A failed reading says nothing of the machine; the last good one stays shown.
      changed = back.err();
    } else {
      power = back.value();
      if (!power.SleepDisabled) changed = Error::New("sleep-readback-mismatch");
    }
  }
  if (changed) {
    // The journal still says pending, so the teardown treats sleep as possibly changed by us.
    state = {kPhaseRecoveryNeeded, "start-unverified"};
    return answer(caller, changed);
  }

  lease->SleepPending = false;
  lease->SleepClaim = true;
  state.phase = kPhaseRunning;
  if (Error err = claim()) {
    // The claim stays in memory, so the teardown enables sleep again.
    state = {kPhaseRecoveryNeeded, "journal-failed"};
    return answer(caller, err);
  }
  return answer(caller, {});
}

Answer Engine::Extend(const Peer& caller, const std::string& session, int64_t seconds) {
  sync::MutexLock lock(mu);
  if (!lease || session.empty() || session != lease->ID || !(caller == lease->Peer)) {
    return answer(caller, Error::New("stale-owner"));
  }
  if (state.phase != kPhaseRunning || seconds < system::kMinLeaseSeconds ||
      seconds > system::kMaxLeaseSeconds) {
    return answer(caller, Error::New("invalid-extension"));
  }
  if (!now().Before(expires)) return answer(caller, Error::New("lease-expired"));

  const Time next = expires.Add(std::chrono::seconds(seconds));
  const Time current = now();
  const Time::Duration ahead = next.Since(current);
  if (ahead > std::chrono::seconds(system::kMaxLeaseSeconds))
    return answer(caller, Error::New("invalid-extension"));

  Lease copy = *lease;
  copy.Started = current.Unix();
  // The journal's deadline is taken from the same wall reading as Started plus the time left on
  // the boot clock, so Deadline - Started never exceeds seven days (the journal refuses to load
  // such a lease) even after the wall clock was stepped during the lease.
  copy.Deadline = Time(current.Wall() + ahead, next.Boot()).Unix();
  auto extended = [&]() QUIL_REQUIRES(mu) { expires = next; };
  if (Error err = pending(std::move(copy), extended)) return answer(caller, err);
  return answer(caller, {});
}

}  // namespace quil::keepawake
