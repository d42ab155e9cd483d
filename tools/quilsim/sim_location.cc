// quilsim location, activities and opened: location permission, the process activities the
// application holds, and the settings panes it opened.
#include <iostream>

#include "client_user.h"

namespace quil::quilsim {
namespace {

// "show" prints the state without changing it. Each other word sets exactly one key, either the
// status or the prepared answer, and leaves the other as it was.
int Location(const Args& args) {
  constexpr char kName[] = "location";
  if (args.size() != 3) return Fail(kName, "usage: location <root> <user> <state>");
  std::optional<uid_t> uid = ParseUser(args[1]);
  if (!uid) return Fail(kName, "no such user " + args[1]);
  const std::string& what = args[2];
  if (what == "show") {
    const nlohmann::json state = ReadUserState(args[0], *uid, "location.json");
    // The defaults cover a missing file or key: with an empty state this prints "status 0 answer
    // none prompts 0".
    std::cout << "status " << state.value("status", 0) << " answer "
              << state.value("answer", std::string("none")) << " prompts "
              << state.value("prompts", 0) << "\n";
    return 0;
  }
  // The four permission words are stored as the numbers 0 to 3, the same numbers that "show"
  // prints. An unknown word returns a message, which ChangeUserState reports as the failure.
  return ChangeUserState(kName, args[0], *uid, "location.json",
                         [&](nlohmann::json& state) -> std::string {
                           if (what == "undetermined")
                             state["status"] = 0;
                           else if (what == "restricted")
                             state["status"] = 1;
                           else if (what == "denied")
                             state["status"] = 2;
                           else if (what == "authorized")
                             state["status"] = 3;
                           else if (what == "answer-grant")
                             state["answer"] = "grant";
                           else if (what == "answer-deny")
                             state["answer"] = "deny";
                           else if (what == "answer-none")
                             state["answer"] = "none";
                           else
                             return "unknown state " + what;
                           return "";
                         });
}

// Prints one line for each activity, the pid and the reason separated by a tab. An empty or
// missing list prints nothing and still succeeds.
int Activities(const Args& args) {
  constexpr char kName[] = "activities";
  if (args.size() != 2) return Fail(kName, "usage: activities <root> <user>");
  std::optional<uid_t> uid = ParseUser(args[1]);
  if (!uid) return Fail(kName, "no such user " + args[1]);
  const nlohmann::json state = ReadUserState(args[0], *uid, "activities.json");
  // The state is const, and indexing a const JSON object with a missing key is not allowed, so
  // contains has to be asked first.
  if (state.contains("active") && state["active"].is_array()) {
    for (const auto& a : state["active"]) {
      // Entries that are not objects are skipped, because value() throws on them and would end the
      // listing early.
      if (!a.is_object()) continue;
      std::cout << a.value("pid", 0) << "\t" << a.value("reason", std::string()) << "\n";
    }
  }
  return 0;
}

// Works like Activities but reads "workspace.json", where the entries are plain strings, printed
// one to a line in stored order. Entries of another type are skipped.
int Opened(const Args& args) {
  constexpr char kName[] = "opened";
  if (args.size() != 2) return Fail(kName, "usage: opened <root> <user>");
  std::optional<uid_t> uid = ParseUser(args[1]);
  if (!uid) return Fail(kName, "no such user " + args[1]);
  const nlohmann::json state = ReadUserState(args[0], *uid, "workspace.json");
  if (state.contains("opened") && state["opened"].is_array()) {
    for (const auto& u : state["opened"]) {
      if (u.is_string()) std::cout << u.get<std::string>() << "\n";
    }
  }
  return 0;
}

// The first macro argument becomes part of a variable name, so the three registrations in this
// file need different ones. The quoted name is what the user types.
QUILSIM_SUBCOMMAND(location, "location",
                   "<root> <user> undetermined|restricted|denied|authorized|"
                   "answer-grant|answer-deny|answer-none|show",
                   "the application's location permission and how its prompt is answered",
                   Location);
QUILSIM_SUBCOMMAND(activities, "activities", "<root> <user>",
                   "lists the process activities the user's processes hold", Activities);
QUILSIM_SUBCOMMAND(opened, "opened", "<root> <user>",
                   "lists the settings panes the user's application opened", Opened);

}  // namespace
}  // namespace quil::quilsim
