// Which processes may be paused while the lid is closed, and the status row of every configured
// application. Protection is conservative: a tree is paused only when every process in it is
// provably safe to stop.
//
// Trees are walked through an index of children built once per call, so each application costs
// time linear in the size of the list however deep its tree is; a 4,096-deep chain costs what a
// flat list does.
#include "backend/engine/process.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/contract/system/limits.h"
#include "backend/engine/engine.h"

namespace quil::keepawake {
namespace {

using Indices = std::vector<size_t>;

// The file name of a path: its last element, trailing slashes ignored.
std::string_view FileName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Positions in the process list keyed by parent id and by process id.
struct ProcessIndex {
  explicit ProcessIndex(const std::vector<Process>& processes) {
    children.reserve(processes.size());
    by_pid.reserve(processes.size());
    for (size_t i = 0; i < processes.size(); ++i) {
      children[processes[i].Parent].push_back(i);
      by_pid[processes[i].PID].push_back(i);
    }
  }
  const Indices& ChildrenOf(int64_t pid) const {
    auto it = children.find(pid);
    return it == children.end() ? kNone : it->second;
  }
  const Indices& WithPID(int64_t pid) const {
    auto it = by_pid.find(pid);
    return it == by_pid.end() ? kNone : it->second;
  }

  std::unordered_map<int64_t, Indices> children;
  std::unordered_map<int64_t, Indices> by_pid;
  static inline const Indices kNone{};
};

bool Holds(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

bool MentionsDocker(std::string_view text) {
  return system::ToLowerUTF8(text).find("docker") != std::string::npos;
}

bool ProtectedProcess(const Process& p) {
  if (p.Protected) return true;
  if (system::ProtectedBundle(p.Bundle)) return true;
  if (!p.Bundle.empty()) return false;
  // Without a bundle only the executable's file name can tell; a process whose executable is
  // unknown or relative cannot be judged and is left alone.
  if (!p.Executable.empty() && p.Executable.front() == '/') {
    return system::ProtectedBundle(FileName(p.Executable));
  }
  return true;
}

namespace {

// The owner, other users' processes and what ProtectedProcess names, spread to descendants of
// the same user as their protected parent.
std::unordered_set<int64_t> ProtectedIDs(const std::vector<Process>& processes,
                                         const ProcessIndex& index, const Peer& owner) {
  std::unordered_set<int64_t> protected_ids;
  std::unordered_map<int64_t, uint32_t> uid_of;
  protected_ids.reserve(processes.size() + 1);
  uid_of.reserve(processes.size() + 1);
  protected_ids.insert(owner.PID);
  uid_of[owner.PID] = owner.UID;
  for (const Process& p : processes) {
    uid_of[p.PID] = p.UID;
    if (p.UID != owner.UID || ProtectedProcess(p)) protected_ids.insert(p.PID);
  }
  std::vector<int64_t> queue(protected_ids.begin(), protected_ids.end());
  while (!queue.empty()) {
    const int64_t parent = queue.back();
    queue.pop_back();
    const uint32_t parent_uid = uid_of.at(parent);
    for (size_t i : index.ChildrenOf(parent)) {
      const Process& child = processes[i];
      if (child.UID == parent_uid && protected_ids.insert(child.PID).second) {
        queue.push_back(child.PID);
      }
    }
  }
  return protected_ids;
}

// The indices of the trees under roots, whatever the user and bundle of the descendants, in
// the list's order.
Indices TreeMembers(const std::vector<Process>& processes, const ProcessIndex& index,
                    const std::vector<int64_t>& roots) {
  std::unordered_set<int64_t> tree(roots.begin(), roots.end());
  std::vector<int64_t> pending(tree.begin(), tree.end());
  while (!pending.empty()) {
    const int64_t pid = pending.back();
    pending.pop_back();
    for (size_t i : index.ChildrenOf(pid)) {
      if (tree.insert(processes[i].PID).second) pending.push_back(processes[i].PID);
    }
  }
  Indices members;
  for (int64_t pid : tree) {
    const Indices& at = index.WithPID(pid);
    members.insert(members.end(), at.begin(), at.end());
  }
  std::sort(members.begin(), members.end());
  return members;
}

// Whether pausing app could stop containers: the container client is asked when the app is
// itself the container runtime; otherwise any member that names it counts.
bool MayRunContainers(const std::string& app, const std::vector<Process>& processes,
                      const Indices& members, std::optional<bool> docker_idle) {
  if (MentionsDocker(app)) return !(docker_idle && *docker_idle);
  for (size_t i : members) {
    const Process& p = processes[i];
    std::string probe = p.Bundle;
    probe += ' ';
    probe += FileName(p.Executable);
    if (MentionsDocker(probe)) return true;
  }
  return false;
}

}  // namespace

PausePlan PlanPause(const std::vector<Process>& processes, const Peer& owner,
                    const std::vector<std::string>& apps, std::optional<bool> docker_idle) {
  PausePlan plan;
  if (processes.size() > static_cast<size_t>(system::kMaxProcesses)) {
    plan.rows.push_back(AppRow{"", "", "too-many-processes", false});
    return plan;
  }
  const ProcessIndex index(processes);
  const std::unordered_set<int64_t> protected_ids = ProtectedIDs(processes, index, owner);
  std::unordered_map<std::string_view, Indices> by_bundle;
  for (size_t i = 0; i < processes.size(); ++i) by_bundle[processes[i].Bundle].push_back(i);

  std::unordered_set<int64_t> selected;
  for (const std::string& app : apps) {
    AppRow row{app, app, "not-running", false};
    std::vector<int64_t> roots;
    if (auto it = by_bundle.find(app); it != by_bundle.end()) {
      for (size_t i : it->second) {
        if (processes[i].UID != owner.UID) continue;
        roots.push_back(processes[i].PID);
        row.Name = processes[i].Name;
      }
    }
    const Indices members = TreeMembers(processes, index, roots);
    bool eligible = !roots.empty();
    for (size_t i : members) {
      const Process& p = processes[i];
      if (protected_ids.count(p.PID) != 0 || p.Stopped || p.Start == 0) {
        row.Reason = "protected";
        eligible = false;
      }
    }
    if (MayRunContainers(app, processes, members, docker_idle)) {
      row.Reason = "container-status-unverified";
      eligible = false;
    }
    if (eligible) {
      row.Reason = "eligible";
      for (size_t i : members) {
        if (selected.insert(processes[i].PID).second) plan.pause.push_back(processes[i]);
      }
    }
    plan.rows.push_back(std::move(row));
  }
  return plan;
}

std::vector<Process> annotatePauseApps(std::vector<Process> processes,
                                       const std::vector<std::string>& apps) {
  const ProcessIndex index(processes);
  std::vector<char> marked(processes.size());
  Indices queue;
  for (const std::string& app : apps) {
    std::fill(marked.begin(), marked.end(), 0);
    queue.clear();
    for (size_t i = 0; i < processes.size(); ++i) {
      if (processes[i].Bundle == app || Holds(processes[i].PauseApps, app)) {
        marked[i] = 1;
        queue.push_back(i);
      }
    }
    while (!queue.empty()) {
      const size_t i = queue.back();
      queue.pop_back();
      for (size_t child : index.ChildrenOf(processes[i].PID)) {
        if (!marked[child]) {
          marked[child] = 1;
          queue.push_back(child);
        }
      }
    }
    for (size_t i = 0; i < processes.size(); ++i) {
      if (marked[i] && !Holds(processes[i].PauseApps, app)) processes[i].PauseApps.push_back(app);
    }
  }
  return processes;
}

}  // namespace quil::keepawake
