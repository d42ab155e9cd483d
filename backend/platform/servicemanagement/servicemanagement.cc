/*
 * Keeps the registration status of a daemon as a word in a JSON state file, under "services" and
 * the plist name. status() reads that word, and Register() changes it to the outcome chosen by the
 * file's "register" entry. Both use the effective user's state, so a different effective uid may
 * see different services.
 */
#include "backend/platform/servicemanagement/servicemanagement.h"

#include <unistd.h>

#include "backend/platform/simstate/simstate.h"
#include "backend/platform/workspace/workspace.h"

namespace quil::servicemanagement {

const char* StatusWord(Status status) {
  switch (status) {
    case Status::kNotRegistered:
      return "not-registered";
    case Status::kEnabled:
      return "enabled";
    case Status::kRequiresApproval:
      return "requires-approval";
    // Leaves the switch to share the final return with values outside the enumeration.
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

// A state that cannot be read, lacks the entry or holds something other than a string is reported
// as not found.
Status DaemonService::status() const {
  Result<nlohmann::json> state = simstate::ReadJSON(geteuid(), kStateFile);
  if (state.err) return Status::kNotFound;
  auto services = state.value.find("services");
  if (services == state.value.end() || !services->is_object()) return Status::kNotFound;
  auto entry = services->find(plist_);
  if (entry == services->end() || !entry->is_string()) return Status::kNotFound;
  return StatusFromWord(entry->get<std::string>());
}

Error DaemonService::Register() const {
  return simstate::Update(geteuid(), kStateFile, [&](nlohmann::json& state) -> Error {
    nlohmann::json& services = state["services"];
    if (!services.is_object()) services = nlohmann::json::object();
    auto entry = services.find(plist_);
    // Registration never creates an entry: the service must already be listed with a known word.
    if (entry == services.end() || !entry->is_string() ||
        StatusFromWord(entry->get<std::string>()) == Status::kNotFound) {
      return Error::New("service-not-found");
    }
    const std::string mode = simstate::Get(state, "register", std::string("enable"));
    if (mode == "refuse") return Error::New("registration-refused");
    // Any mode other than "refuse" and "approval" enables the service, as does a missing one.
    services[plist_] =
        mode == "approval" ? StatusWord(Status::kRequiresApproval) : StatusWord(Status::kEnabled);
    return Error();
  });
}

void OpenSystemSettingsLoginItems() { workspace::OpenURL(kLoginItemsURL); }

}  // namespace quil::servicemanagement
