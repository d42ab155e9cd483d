// Stopping the configured applications while the lid is closed and letting them continue.
// Every stop is journaled before and after: a process enters Frozen unconfirmed before the
// signal and is marked stopped once the host has confirmed it, so a restarted guard finds every
// process it may have stopped and continues only those the record proves it stopped itself.
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/contract/system/limits.h"
#include "backend/engine/engine.h"
#include "backend/engine/process.h"

namespace quil::keepawake {
Error Engine::pause() {
  if (!lease || !lease->Frozen.empty() || lease->Config.Apps.empty()) return {};
  const std::vector<std::string>& apps = lease->Config.Apps;

  QUIL_TRY(const std::vector<Process> listed, host->Processes());

  // Only the first configured container engine is asked about.
  std::optional<bool> idle;
  Error idle_err;
  for (const std::string& app : apps) {
    if (!MentionsDocker(app)) continue;
    Result<bool> answer = host->DockerIdle(lease->Peer);
    idle_err = answer.err();
    idle = answer.value_or(false);
    break;
  }

  auto stale = [&]() QUIL_REQUIRES(mu) {
    return !host->PeerAlive(lease->Peer) || !now().Before(expires);
  };
  if (stale()) return Error::New("stale-owner");
  QUIL_TRY(const system::Power reading, host->Power());
  if (!reading.LidClosed) return Error::New("lid-state-unavailable");
  if (!*reading.LidClosed) return ErrLidStateChanged();

  PausePlan plan = PlanPause(listed, lease->Peer, apps, idle);
  const bool idle_confirmed = idle && *idle;
  for (AppRow& row : plan.rows) {
    if (!idle_confirmed && MentionsDocker(row.Bundle)) {
      row.Reason = idle_err ? "container-status-unverified" : "containers-running";
    }
  }
  rows = plan.rows;

  for (const Process& p : annotatePauseApps(std::move(plan.pause), apps)) {
    if (lease->Frozen.size() >= system::kMaxFrozen) return Error::New("too-many-processes");
    Lease next = *lease;
    next.Frozen.push_back(p);
    next.Frozen.back().Stopped = false;
    QUIL_TRY(pending(std::move(next)));

    if (stale()) return Error::New("stale-owner");
    QUIL_TRY(const system::Power now_reading, host->Power());
    if (!now_reading.LidClosed) return Error::New("lid-state-unavailable");
    if (!*now_reading.LidClosed) {
      // The lid opened while we were stopping: let go of everything stopped so far.
      QUIL_TRY(resume());
      return ErrLidStateChanged();
    }

    QUIL_TRY(host->Signal(p, true));
    lease->Frozen.back().Stopped = true;
    QUIL_TRY(claim());
    for (AppRow& row : rows) {
      if (row.Bundle == p.Bundle) {
        row.Paused = true;
        row.Reason = "paused";
      }
    }
  }
  return {};
}

Error Engine::resume() {
  if (!lease || lease->Frozen.empty()) return {};

  QUIL_TRY(const std::string boot, host->BootID());
  if (boot != lease->Boot) {
    // Every recorded process belonged to an earlier boot and no longer exists.
    lease->Frozen.clear();
    return claim();
  }

  QUIL_TRY(const std::vector<Process> listed, host->Processes());
  std::unordered_map<int64_t, std::vector<const Process*>> by_pid;
  for (const Process& p : listed) by_pid[p.PID].push_back(&p);

  lease->Frozen = annotatePauseApps(std::move(lease->Frozen), lease->Config.Apps);
  std::vector<Error> errs;
  std::vector<Process> kept;
  for (const Process& f : lease->Frozen) {
    const Process* current = nullptr;
    if (auto it = by_pid.find(f.PID); it != by_pid.end()) {
      for (const Process* p : it->second) {
        if (p->UID == f.UID && p->Start == f.Start) {
          current = p;
          break;
        }
      }
    }
    // Gone, or running again: nothing of it is ours to release.
    if (current == nullptr || !current->Stopped) continue;
    if (f.Start == 0 || current->Parent != f.Parent) {
      kept.push_back(f);
      errs.push_back(Error::New("process-tree-changed"));
      continue;
    }
    if (!f.Stopped) {
      // Stopped, but the record cannot prove that we stopped it.
      kept.push_back(f);
      errs.push_back(Error::New("pause-unverified"));
      continue;
    }
    if (Error err = host->Signal(f, false)) {
      kept.push_back(f);
      errs.push_back(Error::Wrap("resume", err));
    }
  }
  lease->Frozen = std::move(kept);
  if (Error err = claim()) errs.push_back(err);
  updateRecoveryRows(lease->Frozen);
  return Error::Join(errs);
}

}  // namespace quil::keepawake
