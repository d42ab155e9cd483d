/*
 * Lists running applications by matching the machine's processes with the applications registered
 * under the simulated root, and records URLs instead of opening them. OpenURL appends to a list in
 * the effective user's state file under simstate's lock, and OpenedURLs reads that list back in
 * the same order.
 */
#include "backend/simulated/workspace/workspace.h"

#include <unistd.h>

#include "backend/linux/apps/apps.h"
#include "backend/linux/procinfo/procinfo.h"
#include "backend/simulated/simstate/simstate.h"

namespace quil::workspace {

std::vector<RunningApplication> RunningApplications() {
  std::vector<RunningApplication> out;
  const std::string root = simstate::Root();
  const apps::Registry registry = apps::Registry::Load(root);
  // Processes are the machine's own; only the installed applications come from the root.
  const procinfo::ProcFS proc;
  for (const apps::Running& r : apps::RunningApplications(registry, proc)) {
    if (r.app == nullptr) continue;
    out.push_back(RunningApplication{r.app->bundle, r.app->name, r.app->regular});
  }
  return out;
}

bool OpenURL(const std::string& url) {
  Error err = simstate::Update(geteuid(), kStateFile, [&](nlohmann::json& state) -> Error {
    // Indexing creates a null entry when the key is missing, which the next line turns into an
    // array.
    nlohmann::json& opened = state["opened"];
    if (!opened.is_array()) opened = nlohmann::json::array();
    // Appending before trimming keeps the newest: with 64 stored, the 65th pushes out the oldest.
    opened.push_back(url);
    while (opened.size() > kMaxOpenedRecorded) opened.erase(opened.begin());
    return Error();
  });
  return !err;
}

std::vector<std::string> OpenedURLs() {
  std::vector<std::string> out;
  const nlohmann::json state =
      simstate::ReadJSON(geteuid(), kStateFile).value_or(nlohmann::json::object());
  auto opened = state.find("opened");
  if (opened == state.end() || !opened->is_array()) return out;
  for (const auto& u : *opened) {
    if (u.is_string()) out.push_back(u.get<std::string>());
  }
  return out;
}

}  // namespace quil::workspace
