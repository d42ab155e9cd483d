// The teardown every lease ends through, and the three requests that start it on a client's
// behalf. The teardown may run any number of times over whatever the journal held after a
// crash: it restores only what the lease claims and never a setting whose owner is uncertain.
#include <utility>
#include <vector>

#include "backend/engine/engine.h"

namespace quil::keepawake {
namespace {

bool Mentions(const Error& err, const char* word) {
  return err && err.Text().find(word) != std::string::npos;
}

}  // namespace

Error Engine::end(const std::string& why) {
  state = {kPhaseEnding, why};
  if (!lease) {
    state.phase = kPhaseOff;
    rows.clear();
    return {};
  }
  std::vector<Error> errs;

  if (Error err = resume()) errs.push_back(err);
  if (Error err = restoreLowPower()) errs.push_back(err);

  Result<system::Power> reading = host->Power();
  if (reading.err()) {
    errs.push_back(reading.err());
    return fail("power-unverified", Error::Join(errs));
  }
  system::Power p = reading.value();

  const bool recorded = host->SleepChangesRecorded();
  if (lease->SleepPending && p.SleepDisabled && !recorded) {
    // Sleep is disabled, but the journal cannot say whether we did it.
    errs.push_back(Error::New("sleep-ownership-unverified"));
    manual = true;
  }
  if (lease->HandoffPending && p.SleepDisabled) {
    // A prepared hand-off may already have passed the setting on.
    errs.push_back(Error::New("permanent-handoff-unverified"));
    manual = true;
  }
  // A host that records its own changes is asked to undo them whenever the lease may have made
  // one, even a pending one, and even when the reading shows sleep allowed: what it removes is
  // provably ours, and a partial change reads as allowed.
  const bool may_have_changed = lease->SleepClaim || (recorded && lease->SleepPending);
  const bool undo = may_have_changed && !lease->HandoffPending && (recorded || p.SleepDisabled);
  bool restore_failed = false;
  if (undo) {
    if (Error err = host->SetSleep(false)) {
      errs.push_back(err);
      restore_failed = true;
    } else {
      Result<system::Power> back = host->Power();
      if (back.err()) {
        errs.push_back(back.err());
        restore_failed = true;
      } else if (p = back.value(); p.SleepDisabled && !recorded) {
        errs.push_back(Error::New("sleep-restore-unverified"));
        restore_failed = true;
      }
      // On a recording host, sleep still disabled after a successful undo is somebody else's
      // setting: nothing of it is ours any more.
    }
  }
  if (!restore_failed && (!p.SleepDisabled || (undo && recorded))) {
    // Sleep is enabled, whoever enabled it, or nothing the host recorded remains: nothing of it
    // is ours any more.
    lease->SleepClaim = false;
    lease->SleepPending = false;
  }
  power = p;

  if (!errs.empty()) {
    const Error joined = Error::Join(errs);
    if (!lease->SleepClaim && !lease->LowPowerClaim &&
        (Mentions(joined, "pause-unverified") || Mentions(joined, "process-tree-changed") ||
         Mentions(joined, "low-power-ownership-unverified"))) {
      manual = true;
    }
    Error saved = claim();
    if (saved) errs.push_back(saved);
    if (manual) return fail("manual-recovery-required", Error::Join(errs));
    if (saved || lease->SleepClaim || lease->SleepPending || lease->LowPowerClaim ||
        lease->LowPowerPending || lease->HandoffPending || !lease->Frozen.empty()) {
      return fail("recovery-failed", Error::Join(errs));
    }
    // The failures concerned nothing that is still held.
  }

  if (Error err = clear()) return fail("journal-failed", err);
  state.phase = kPhaseOff;
  rows.clear();
  expires = Time();
  return {};
}

Error Engine::restoreLowPower() {
  if (!lease || (!lease->LowPowerClaim && !lease->LowPowerPending)) return {};
  QUIL_TRY(system::Power latest, host->Power());
  if (!latest.LowPower) return Error::New("low-power-unreadable");
  if (*latest.LowPower) {
    if (!lease->LowPowerClaim) return Error::New("low-power-ownership-unverified");
    QUIL_TRY(host->SetLowPower(false));
    Result<system::Power> back = host->Power();
    if (back.err() || !back.value().LowPower || *back.value().LowPower) {
      return Error::New("low-power-readback-mismatch");
    }
    latest = back.value();
  }
  power = latest;
  lease->LowPowerClaim = false;
  lease->LowPowerPending = false;
  return claim();
}

Answer Engine::End(const Peer& caller, const std::string& session) {
  sync::MutexLock lock(mu);
  if (!lease || session.empty() || session != lease->ID || !(caller == lease->Peer)) {
    return answer(caller, Error::New("stale-owner"));
  }
  return answer(caller, end("user-ended"));
}

Error Engine::Disconnected(const Peer& caller, const std::vector<std::string>& sessions) {
  sync::MutexLock lock(mu);
  if (!lease || !(caller == lease->Peer)) return {};
  // A connection that never started this lease recorded no id and never ends it.
  if (!sessions.empty() && (sessions.front().empty() || sessions.front() != lease->ID)) return {};
  return end("client-exited");
}

Answer Engine::Recover(const Peer& caller, const std::string& session) {
  sync::MutexLock lock(mu);
  if (!lease || session.empty() || session != lease->ID)
    return answer(caller, Error::New("stale-owner"));
  if (caller.UID != lease->Peer.UID) return answer(caller, Error::New("stale-owner"));
  if (state.phase != kPhaseRecoveryNeeded && !(caller == lease->Peer) &&
      host->PeerAlive(lease->Peer)) {
    return answer(caller, Error::New("another-owner"));
  }
  if (lease->HandoffPending) {
    if (!(caller == lease->HandoffPeer) && host->PeerAlive(lease->HandoffPeer)) {
      return answer(caller, Error::New("another-owner"));
    }
    if (Error err = withdrawHandoff()) return answer(caller, err);
  }
  manual = false;
  // The user has usually just put a setting back by hand; a cached reading from before that
  // would answer the same manual error again.
  host->InvalidatePower();
  return answer(caller, end("user-recovery"));
}

Error Engine::Stop(const std::string& why) {
  sync::MutexLock lock(mu);
  if (!lease) return {};
  // The last reading may be seconds old; the teardown decides on the machine as it is now.
  host->InvalidatePower();
  return end(why);
}

Error Engine::ReleaseStraySleep() {
  sync::MutexLock lock(mu);
  // A lease's own teardown undoes its change; without one, whatever is recorded is left over.
  if (lease || !host->SleepChangesRecorded()) return {};
  Error err = host->SetSleep(false);
  host->InvalidatePower();
  return err;
}

}  // namespace quil::keepawake
