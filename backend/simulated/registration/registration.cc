/*
 * Answers whether a daemon is registered, from the user's state file where it names the daemon and
 * otherwise from the systemd units under the simulated root. Register changes only the state file,
 * never the units. Statuses are stored as words, and StatusWord and StatusFromWord must stay each
 * other's inverse for a stored status to read back unchanged.
 */
#include "backend/simulated/registration/registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "backend/simulated/simstate/simstate.h"
#include "backend/simulated/workspace/workspace.h"
#include "backend/primitives/sysroot/sysroot.h"

namespace quil::registration {
namespace {

// The registration as the system keeps it on Linux: the daemon's systemd unit installed, and
// enabled to start at boot (an administrator's approval). A masked unit counts as not registered.
Status UnitStatus(const std::string& plist) {
  // Only the guard's property list has a unit to stand for it.
  if (plist != kGuardPlist) return Status::kNotFound;
  const std::string root = simstate::Root();
  auto at = [&](std::string_view dir) {
    return sysroot::Under(root, std::string(dir) + "/" + kGuardUnit);
  };
  struct stat st {};
  bool found = false;
  for (std::string_view dir :
       {"/etc/systemd/system", "/usr/lib/systemd/system", "/lib/systemd/system"}) {
    // The directories are tried in order and the first hit decides, so a unit or mask in /etc
    // hides one in /usr/lib. stat follows links: a mask is a link to /dev/null, which is not a
    // regular file and so fails the next test.
    if (::stat(at(dir).c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) return Status::kNotRegistered;  // masked
    found = true;
    break;
  }
  if (!found) return Status::kNotFound;
  // lstat looks at the enabling link itself, so the unit counts as enabled even where the link's
  // target cannot be reached, as can happen with an absolute target under another root.
  if (::lstat(at("/etc/systemd/system/multi-user.target.wants").c_str(), &st) == 0) {
    return Status::kEnabled;
  }
  return Status::kRequiresApproval;
}

}  // namespace

const char* StatusWord(Status status) {
  switch (status) {
    case Status::kNotRegistered:
      return "not-registered";
    case Status::kEnabled:
      return "enabled";
    case Status::kRequiresApproval:
      return "requires-approval";
    case Status::kNotFound:
      break;
  }
  return "not-found";
}

Status StatusFromWord(const std::string& word) {
  if (word == "not-registered") return Status::kNotRegistered;
  if (word == "enabled") return Status::kEnabled;
  if (word == "requires-approval") return Status::kRequiresApproval;
  return Status::kNotFound;
}

Status DaemonService::status() const {
  Result<nlohmann::json> state = simstate::ReadJSON(geteuid(), kStateFile);
  // A missing or malformed file reads as an empty object and goes on to the units. An error here
  // means the file could not be read or failed the ownership and permission checks, and the units
  // are then not asked.
  if (state.err()) return Status::kNotFound;
  // The user's stand-in state speaks where it names the daemon (a sandbox); elsewhere the
  // system's own units do.
  auto services = state.value().find("services");
  if (services == state.value().end() || !services->is_object()) return UnitStatus(plist_);
  auto entry = services->find(plist_);
  if (entry == services->end() || !entry->is_string()) return UnitStatus(plist_);
  return StatusFromWord(entry->get<std::string>());
}

Error DaemonService::Register() const {
  return simstate::Update(geteuid(), kStateFile, [&](nlohmann::json& state) -> Error {
    nlohmann::json& services = state["services"];
    if (!services.is_object()) services = nlohmann::json::object();
    auto entry = services.find(plist_);
    // The state file must already name the daemon with a known word; an unknown one maps to
    // kNotFound and is refused like a missing entry.
    if (entry == services.end() || !entry->is_string() ||
        StatusFromWord(entry->get<std::string>()) == Status::kNotFound) {
      return Error::New("service-not-found");
    }
    const std::string mode = simstate::Get(state, "register", std::string("enable"));
    if (mode == "refuse") return Error::New("registration-refused");
    // Modes other than "refuse" and "approval" enable the daemon, so a file without "register"
    // does too.
    services[plist_] =
        mode == "approval" ? StatusWord(Status::kRequiresApproval) : StatusWord(Status::kEnabled);
    return Error();
  });
}

void OpenSystemSettingsLoginItems() { workspace::OpenURL(kLoginItemsURL); }

}  // namespace quil::registration
