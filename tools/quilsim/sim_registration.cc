// quilsim registration: the daemon registration the application sees, and what registering does.
#include "client_user.h"

namespace quil::quilsim {
namespace {

// Reads or edits one user's servicemanagement.json. Two separate things live there: the current
// status of the plist under services, and under register the outcome of a future registration.
// show prints the status and returns before ChangeUserState, so it edits nothing; the other words
// go through the callback, which returns an error text, or an empty string when the edit is good.
constexpr char kName[] = "registration";
constexpr char kPlist[] = "com.mirdle.quil.keepawake.plist";

int Registration(const Args& args) {
  if (args.size() < 3) return Fail(kName, "usage: registration <root> <user> <state>");
  std::optional<uid_t> uid = ParseUser(args[1]);
  if (!uid) return Fail(kName, "no such user " + args[1]);
  const std::string& what = args[2];
  if (what == "show") {
    const nlohmann::json state = ReadUserState(args[0], *uid, "servicemanagement.json");
    std::string status = "not-found";
    // A missing entry or one of the wrong type leaves the status at not-found, so show also works
    // for a user with no saved state.
    if (state.contains("services") && state["services"].is_object() &&
        state["services"].contains(kPlist) && state["services"][kPlist].is_string()) {
      status = state["services"][kPlist].get<std::string>();
    }
    std::printf("%s\n", status.c_str());
    return 0;
  }
  return ChangeUserState(
      kName, args[0], *uid, "servicemanagement.json", [&](nlohmann::json& state) -> std::string {
        if (what == "not-registered" || what == "enabled" || what == "requires-approval") {
          state["services"][kPlist] = what;
        } else if (what == "not-found") {
          // The check keeps erase away from a null value, on which the JSON library would throw.
          // Removing the entry is enough, because show reports a missing one as not-found.
          if (state.contains("services") && state["services"].is_object()) {
            state["services"].erase(kPlist);
          }
        } else if (what == "register-enables" || what == "register-needs-approval" ||
                   what == "register-fails") {
          // The current status is untouched, so enabled followed by register-fails still shows
          // enabled.
          state["register"] = what == "register-enables" ? "enable"
                              : what == "register-fails" ? "refuse"
                                                         : "approval";
        } else {
          return "unknown state " + what;
        }
        return "";
      });
}

QUILSIM_SUBCOMMAND(registration, "registration",
                   "<root> <user> not-registered|enabled|requires-approval|not-found|"
                   "register-enables|register-needs-approval|register-fails|show",
                   "the guard's registration as the user's application sees it", Registration);

}  // namespace
}  // namespace quil::quilsim
