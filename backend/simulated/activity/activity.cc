/*
 * Keeps a list of running activities in a per-user JSON file that the processes of one user share.
 * Begin appends an entry and returns its id as the token, End takes out the entry with that token,
 * and Active only reads. Both writers work inside simstate::Update, whose lock makes reading,
 * pruning and writing one step, so two processes that begin at once get different ids.
 */
#include "backend/simulated/activity/activity.h"

#include <unistd.h>

#include "backend/linux/procinfo/procinfo.h"
#include "backend/simulated/simstate/simstate.h"

namespace quil::activity {
namespace {

bool Alive(const nlohmann::json& entry) {
  const int64_t pid = simstate::Get(entry, "pid", int64_t{0});
  const uint64_t start = simstate::Get(entry, "start", uint64_t{0});
  // The system reuses pids, so the start time must match too: a new process that got an old
  // entry's pid started at another time, and the entry counts as dead. A start of 0 means unknown
  // and does not match.
  return pid > 0 && start != 0 && procinfo::StartMicros(static_cast<int32_t>(pid)) == start;
}

void Prune(nlohmann::json& active) {
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& e : active) {
    if (e.is_object() && Alive(e)) kept.push_back(e);
  }
  active = std::move(kept);
}

}  // namespace

uint64_t Begin(uint64_t options, const std::string& reason) {
  uint64_t id = 0;
  const int32_t pid = getpid();
  Error err = simstate::Update(geteuid(), kStateFile, [&](nlohmann::json& state) -> Error {
    nlohmann::json& active = state["active"];
    if (!active.is_array()) active = nlohmann::json::array();
    Prune(active);
    // A fresh file gives 0 + 1 = 1, which leaves 0 free to mean failure. The counter is stored
    // beside the list, so ending an activity does not free its id.
    id = simstate::Get(state, "next", uint64_t{0}) + 1;
    state["next"] = id;
    active.push_back({{"id", id},
                      {"pid", pid},
                      {"start", procinfo::StartMicros(pid)},
                      {"options", options},
                      {"reason", reason}});
    return Error();
  });
  // The callback sets id before the file is written, so a failed write still has to turn it into
  // 0.
  return err ? 0 : id;
}

void End(uint64_t token) {
  if (token == 0) return;
  (void)simstate::Update(geteuid(), kStateFile, [&](nlohmann::json& state) -> Error {
    nlohmann::json& active = state["active"];
    if (!active.is_array()) active = nlohmann::json::array();
    Prune(active);
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& e : active) {
      if (simstate::Get(e, "id", uint64_t{0}) != token) kept.push_back(e);
    }
    active = std::move(kept);
    return Error();
  });
}

std::vector<Activity> Active() {
  std::vector<Activity> out;
  const nlohmann::json state =
      simstate::ReadJSON(geteuid(), kStateFile).value_or(nlohmann::json::object());
  auto active = state.find("active");
  if (active == state.end() || !active->is_array()) return out;
  for (const auto& e : *active) {
    if (!e.is_object() || !Alive(e)) continue;
    out.push_back(Activity{simstate::Get(e, "id", uint64_t{0}), simstate::Get(e, "pid", int32_t{0}),
                           simstate::Get(e, "start", uint64_t{0}),
                           simstate::Get(e, "options", uint64_t{0}),
                           simstate::Get(e, "reason", std::string())});
  }
  return out;
}

}  // namespace quil::activity
