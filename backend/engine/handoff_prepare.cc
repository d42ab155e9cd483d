// Handing the sleep setting of a running lease over to another process of the owner's user,
// which keeps it as a permanent setting once the lease is gone.
#include <utility>

#include "backend/engine/engine.h"

namespace quil::keepawake {

Answer Engine::PrepareHandoff(const Peer& caller, const std::string& session) {
  sync::MutexLock lock(mu);
  if (!lease || session.empty() || session != lease->ID)
    return answer(caller, Error::New("stale-owner"));
  if (caller.UID != lease->Peer.UID) return answer(caller, Error::New("stale-owner"));
  if (lease->HandoffPending) {
    // A pending hand-off is never replaced: it is completed, aborted or cleared by recovery.
    if (!(caller == lease->HandoffPeer) && host->PeerAlive(lease->HandoffPeer)) {
      return answer(caller, Error::New("another-owner"));
    }
    return answer(caller, Error::New("permanent-handoff-unverified"));
  }
  if (state.phase != kPhaseRunning || !now().Before(expires) || !host->PeerAlive(lease->Peer) ||
      !host->PeerAlive(caller)) {
    return answer(caller, Error::New("stale-owner"));
  }
  Lease copy = *lease;
  copy.HandoffPending = true;
  copy.HandoffPeer = caller;
  if (Error err = pending(std::move(copy))) return answer(caller, err);
  return answer(caller, {});
}

Answer Engine::Handoff(const Peer& caller, const std::string& session, bool enabled) {
  sync::MutexLock lock(mu);
  if (!lease || session.empty() || session != lease->ID)
    return answer(caller, Error::New("stale-owner"));
  if (caller.UID != lease->Peer.UID) return answer(caller, Error::New("another-owner"));
  if (!lease->HandoffPending) return answer(caller, Error::New("handoff-not-prepared"));
  if (!(caller == lease->HandoffPeer)) return answer(caller, Error::New("another-owner"));

  // A cached reading could predate what the announced process just arranged.
  host->InvalidatePower();
  Result<system::Power> reading = host->Power();
  if (reading.err()) return answer(caller, reading.err());
  if (reading.value().SleepDisabled != enabled)
    return answer(caller, Error::New("sleep-readback-mismatch"));

  // The keeper takes over a setting the host recorded as its own, so the host must stop counting
  // it before the lease lets go: otherwise the next guard to start would undo the keeper's
  // setting. Done first, since a hand-over that is made but not journaled only leaves the lease
  // claiming a setting whose undo finds nothing recorded.
  if (enabled && host->SleepChangesRecorded()) {
    if (Error err = host->HandOverSleep()) return answer(caller, err);
  }
  Lease copy = *lease;
  copy.SleepClaim = false;
  copy.SleepPending = false;
  copy.HandoffPending = false;
  copy.HandoffPeer = Peer{};
  auto adopted = [&]() QUIL_REQUIRES(mu) { power = reading.value(); };
  if (Error err = pending(std::move(copy), adopted)) {
    return answer(caller, err);
  }
  // The lease no longer claims sleep, so the teardown leaves the setting to its new keeper.
  return answer(caller, end("manual-handoff"));
}

Answer Engine::AbortHandoff(const Peer& caller, const std::string& session) {
  sync::MutexLock lock(mu);
  if (!lease || session.empty() || session != lease->ID || !lease->HandoffPending ||
      !(caller == lease->HandoffPeer)) {
    return answer(caller, Error::New("stale-owner"));
  }
  if (Error err = withdrawHandoff()) return answer(caller, err);
  manual = false;
  if (state.phase == kPhaseRunning && now().Before(expires) && host->PeerAlive(lease->Peer)) {
    return answer(caller, {});
  }
  return answer(caller, end("handoff-canceled"));
}

}  // namespace quil::keepawake
