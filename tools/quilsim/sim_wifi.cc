// quilsim wifi and network: the user's Wi-Fi interface, the networks in range, and whether the
// default network path is satisfied.
#include <iostream>

#include "client_user.h"

namespace quil::quilsim {
namespace {

// Edits a user's simulated network through two JSON files: Wifi works on wifi.json and Network on
// network.json, so being offline is independent of the Wi-Fi settings. Both resolve the user first
// and then make their change in a callback to ChangeUserState, which returns an error text or an
// empty string. show only reads, and hotspot takes its password from standard input before the
// callback runs.
int Wifi(const Args& args) {
  constexpr char kName[] = "wifi";
  if (args.size() < 3) return Fail(kName, "usage: wifi <root> <user> <command>");
  std::optional<uid_t> uid = ParseUser(args[1]);
  if (!uid) return Fail(kName, "no such user " + args[1]);
  const std::string& what = args[2];
  if (what == "show") {
    nlohmann::json state = ReadUserState(args[0], *uid, "wifi.json");
    if (state.contains("networks") && state["networks"].is_array()) {
      for (auto& n : state["networks"]) {
        // Passwords are removed from this local copy alone, so the output omits them while the
        // saved networks keep theirs.
        if (n.is_object()) n.erase("password");
      }
    }
    std::cout << state.dump() << "\n";
    return 0;
  }
  std::string password;
  if (what == "hotspot") {
    if (args.size() < 4) {
      return Fail(kName,
                  "usage: wifi <root> <user> hotspot <ssid> [no-internet] (password on stdin)");
    }
    // One line is taken, without its newline. If the input is empty, the password is an empty
    // string.
    std::getline(std::cin, password);
  }
  return ChangeUserState(
      kName, args[0], *uid, "wifi.json", [&](nlohmann::json& state) -> std::string {
        if (what == "interface") {
          if (args.size() != 4) return "usage: interface <name>|none";
          // No interface is stored as null, whereas no current network is stored as an empty
          // string below, so readers must test for each differently.
          state["interface"] =
              args[3] == "none" ? nlohmann::json(nullptr) : nlohmann::json(args[3]);
        } else if (what == "current") {
          if (args.size() != 4) return "usage: current <ssid>|none";
          state["current"] = args[3] == "none" ? "" : args[3];
        } else if (what == "hotspot") {
          nlohmann::json& nets = state["networks"];
          // Indexing creates a null entry when the key is missing, which is turned into an array
          // here. An existing list is kept and extended, and the same ssid may appear in it more
          // than once.
          if (!nets.is_array()) nets = nlohmann::json::array();
          const bool internet = !(args.size() > 4 && args[4] == "no-internet");
          // The last part of the bssid comes from the list size before the insertion: the first
          // network gets 10, the second 11 and the ninetieth 99. It always has two digits, and the
          // ninety-first network gets 10 again.
          nets.push_back({{"ssid", args[3]},
                          {"bssid", "02:00:00:00:00:" + std::to_string(nets.size() % 90 + 10)},
                          {"password", password},
                          {"internet", internet}});
        } else if (what == "clear") {
          state["networks"] = nlohmann::json::array();
        } else if (what == "delay") {
          if (args.size() != 5) return "usage: delay scan|join <ms>";
          state[args[3] == "scan" ? "scanDelayMs" : "joinDelayMs"] = std::stoull(args[4]);
        } else {
          return "unknown command " + what;
        }
        return "";
      });
}

int Network(const Args& args) {
  constexpr char kName[] = "network";
  // The word is checked before the user is looked up, so the callback can treat whatever is not
  // online as offline.
  if (args.size() != 3 || (args[2] != "online" && args[2] != "offline")) {
    return Fail(kName, "usage: network <root> <user> online|offline");
  }
  std::optional<uid_t> uid = ParseUser(args[1]);
  if (!uid) return Fail(kName, "no such user " + args[1]);
  return ChangeUserState(kName, args[0], *uid, "network.json", [&](nlohmann::json& state) {
    state["path"] = args[2] == "online" ? "satisfied" : "unsatisfied";
    return std::string();
  });
}

QUILSIM_SUBCOMMAND(wifi, "wifi",
                   "<root> <user> interface <name>|none | current <ssid>|none | "
                   "hotspot <ssid> [no-internet] | clear | delay scan|join <ms> | show",
                   "the user's Wi-Fi: interface, current network, hotspots in range "
                   "(hotspot reads its password from standard input)",
                   Wifi);
QUILSIM_SUBCOMMAND(network, "network", "<root> <user> online|offline",
                   "whether the user's default network path is satisfied", Network);

}  // namespace
}  // namespace quil::quilsim
