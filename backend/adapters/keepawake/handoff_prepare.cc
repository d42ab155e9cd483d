// Handing the sleep setting of a running lease over to another process of the owner's user,
// which keeps it as a permanent setting once the lease is gone.
#include <utility>

#include "backend/adapters/keepawake/engine.h"
#include "backend/primitives/atomicfile/published.h"

namespace quil::keepawake {

Result<system::Snapshot> Engine::PrepareHandoff(const Peer& caller, const std::string& session) {
  std::lock_guard<std::mutex> lock(mu);
  Result<system::Snapshot> res;
  auto done = [&](Error err) {
    res.err = std::move(err);
    res.value = snapshot(caller);
    return res;
  };

  if (!lease || session.empty() || session != lease->ID) return done(Error::New("stale-owner"));
  if (caller.UID != lease->Peer.UID) return done(Error::New("stale-owner"));
  if (lease->HandoffPending) {
    // A pending hand-off is never replaced: it is completed, aborted or cleared by recovery.
    if (!(caller == lease->HandoffPeer) && host->PeerAlive(lease->HandoffPeer)) {
      return done(Error::New("another-owner"));
    }
    return done(Error::New("permanent-handoff-unverified"));
  }
  if (phase != kPhaseRunning || !now().Before(expires) || !host->PeerAlive(lease->Peer) ||
      !host->PeerAlive(caller)) {
    return done(Error::New("stale-owner"));
  }
  Lease copy = *lease;
  copy.HandoffPending = true;
  copy.HandoffPeer = caller;
  if (Error err = saveAdopting(std::move(copy))) return done(err);
  return done({});
}

Result<system::Snapshot> Engine::Handoff(const Peer& caller, const std::string& session,
                                         bool enabled) {
  std::lock_guard<std::mutex> lock(mu);
  Result<system::Snapshot> res;
  auto done = [&](Error err) {
    res.err = std::move(err);
    res.value = snapshot(caller);
    return res;
  };

  if (!lease || session.empty() || session != lease->ID) return done(Error::New("stale-owner"));
  if (caller.UID != lease->Peer.UID) return done(Error::New("another-owner"));
  if (!lease->HandoffPending) return done(Error::New("handoff-not-prepared"));
  if (!(caller == lease->HandoffPeer)) return done(Error::New("another-owner"));

  // A cached reading could predate what the announced process just arranged.
  if (auto* invalidator = dynamic_cast<PowerInvalidator*>(host.get())) {
    invalidator->InvalidatePower();
  }
  Result<system::Power> reading = host->Power();
  if (reading.err) return done(reading.err);
  if (reading.value.SleepDisabled != enabled) return done(Error::New("sleep-readback-mismatch"));

  Lease copy = *lease;
  copy.SleepClaim = false;
  copy.SleepPending = false;
  copy.HandoffPending = false;
  copy.HandoffPeer = Peer{};
  if (Error err = journal->Save(copy)) {
    if (atomicfile::IsPublished(err)) {
      lease = std::move(copy);
      power = reading.value;
      return done(fail("journal-durability-unverified", err));
    }
    return done(err);
  }
  lease = std::move(copy);
  // The lease no longer claims sleep, so the teardown leaves the setting to its new keeper.
  return done(end("manual-handoff"));
}

Result<system::Snapshot> Engine::AbortHandoff(const Peer& caller, const std::string& session) {
  std::lock_guard<std::mutex> lock(mu);
  Result<system::Snapshot> res;
  auto done = [&](Error err) {
    res.err = std::move(err);
    res.value = snapshot(caller);
    return res;
  };

  if (!lease || session.empty() || session != lease->ID || !lease->HandoffPending ||
      !(caller == lease->HandoffPeer)) {
    return done(Error::New("stale-owner"));
  }
  Lease copy = *lease;
  copy.HandoffPending = false;
  copy.HandoffPeer = Peer{};
  if (Error err = saveAdopting(std::move(copy))) return done(err);
  manual = false;
  if (phase == kPhaseRunning && now().Before(expires) && host->PeerAlive(lease->Peer)) {
    return done({});
  }
  return done(end("handoff-canceled"));
}

}  // namespace quil::keepawake
