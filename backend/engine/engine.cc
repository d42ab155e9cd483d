/*
 * Keeps one lease in step between memory and the journal and renders it as a numbered snapshot for
 * whoever asks. Startup reloads a leftover lease into a recovery state; later changes are saved
 * before memory follows. Lease, state, rows and revision share one mutex: Snapshot and LeaseOwner
 * take it, while the lower-case helpers do not lock, so their callers must hold it.
 */
#include "backend/engine/engine.h"

#include <time.h>

#include <set>
#include <utility>

#include "backend/primitives/atomicfile/published.h"

namespace quil::keepawake {

using namespace std::chrono_literals;

int64_t Time::Unix() const { return std::chrono::floor<std::chrono::seconds>(wall_).count(); }

// CLOCK_BOOTTIME goes on counting while the machine is suspended and ignores changes to the wall
// clock, so the second reading suits measuring elapsed time.
Time SystemNow() {
  timespec boot{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  return Time(std::chrono::duration_cast<Time::Duration>(wall),
              std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec));
}

Result<bool> Host::DockerIdle(const Peer&) { return Error::New("container-status-unverified"); }

const Error& ErrLidStateChanged() {
  static const Error err = Error::New("lid-state-changed");
  return err;
}

Engine::Engine(std::shared_ptr<Host> h, std::shared_ptr<Journal> j, Clock clock)
    : host(std::move(h)), journal(std::move(j)), now(clock ? std::move(clock) : Clock(SystemNow)) {}

Result<std::unique_ptr<Engine>> NewEngine(std::shared_ptr<Host> host,
                                          std::shared_ptr<Journal> journal, Clock clock) {
  QUIL_TRY(std::optional<Lease> loaded, journal->Load());
  std::unique_ptr<Engine> e(new Engine(std::move(host), std::move(journal), std::move(clock)));
  if (loaded) {
    // A previous run left this lease behind: adopt it only to undo it. expires and retryAt stay
    // unset, so the first tick tears it down at once. Nobody else sees the engine yet; the lock
    // is taken so that every write of the lease goes through it.
    sync::MutexLock lock(e->mu);
    e->lease = std::move(loaded);
    e->state = {kPhaseRecoveryNeeded, "helper-restarted"};
    std::set<std::string> seen;
    // Configured apps come first, with the bundle standing in for the unknown name. Frozen
    // processes then fill in names or add rows: Apps {a} with frozen a/Alpha and b/Beta gives
    // a/Alpha, b/Beta.
    for (const std::string& app : e->lease->Config.Apps) {
      e->rows.push_back(AppRow{app, app, kPhaseRecoveryNeeded, false});
      seen.insert(app);
    }
    for (const Process& p : e->lease->Frozen) {
      if (p.Bundle.empty()) continue;
      if (seen.count(p.Bundle) != 0) {
        if (p.Name.empty()) continue;
        for (AppRow& row : e->rows) {
          if (row.Bundle == p.Bundle) row.Name = p.Name;
        }
      } else {
        e->rows.push_back(AppRow{p.Bundle, p.Name, kPhaseRecoveryNeeded, false});
        seen.insert(p.Bundle);
      }
    }
  }
  return e;
}

system::Snapshot Engine::Snapshot(const Peer& peer) {
  sync::MutexLock lock(mu);
  return snapshot(peer);
}

std::optional<Peer> Engine::LeaseOwner() {
  sync::MutexLock lock(mu);
  if (!lease) return std::nullopt;
  return lease->Peer;
}

Answer Engine::answer(const Peer& caller, Error err) {
  return Answer{snapshot(caller), std::move(err)};
}

// Each call takes a new revision, even when nothing else has changed.
system::Snapshot Engine::snapshot(const Peer& peer) {
  ++revision;
  system::Snapshot s;
  s.Supported = true;
  s.Network = "not-enabled";
  s.Revision = revision;
  s.Phase = state.phase;
  s.Reason = state.reason;
  s.Power = power;
  s.Apps = rows;
  if (!lease) return s;
  if (peer.UID != lease->Peer.UID) {
    // A user never sees another user's lease id, deadline, rows or network.
    s.Phase = kPhaseError;
    s.Reason = "another-owner";
    s.Apps.clear();
    return s;
  }
  s.SessionID = lease->ID;
  s.Owned = peer == lease->Peer;
  if (!s.Owned && state.phase == kPhaseRunning) s.Reason = "another-owner";
  s.Deadline = lease->Deadline;
  s.SleepManaged = lease->SleepClaim;
  // Whole seconds, rounded down: 90.7 s left gives 90, and a deadline already passed gives 0.
  if (!expires.IsZero()) {
    auto left = expires.Since(now());
    s.Remaining = left > Time::Duration(0)
                      ? std::chrono::duration_cast<std::chrono::seconds>(left).count()
                      : 0;
  }
  if (lease->Config.Hotspot) s.Network = "configured";
  return s;
}

// A save that fails before publication leaves the old lease in force and adopted uncalled. If the
// new content was published despite the error, memory must follow what the journal now holds, so
// the lease is adopted and recovery begins.
Error Engine::pending(Lease next, const std::function<void()>& adopted) {
  Error err = journal->Save(next);
  if (err && !atomicfile::IsPublished(err)) return err;
  lease = std::move(next);
  if (adopted) adopted();
  if (err) return fail("journal-durability-unverified", err);
  return {};
}

Error Engine::claim() { return journal->Save(lease); }

// The journal is emptied first; if that fails, the lease stays in memory and can still be undone.
Error Engine::clear() {
  QUIL_TRY(journal->Save(std::nullopt));
  lease.reset();
  return {};
}

// Needs a lease. The edit is made on a copy so that an unpublished save leaves the handoff as it
// was.
Error Engine::withdrawHandoff() {
  Lease copy = *lease;
  copy.HandoffPending = false;
  copy.HandoffPeer = Peer{};
  return pending(std::move(copy));
}

// Hands err back unchanged so that a caller can return the result directly.
Error Engine::fail(const std::string& why, Error err) {
  state = {kPhaseRecoveryNeeded, why};
  retryAt = now().Add(10s);
  return err;
}

}  // namespace quil::keepawake
