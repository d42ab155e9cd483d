// quilsim keychain: the user's generic-password items. Item data is never printed.
#include <iostream>

#include "client_user.h"

namespace quil::quilsim {
namespace {

constexpr char kName[] = "keychain";
constexpr char kFile[] = "keychain.json";

// Writes two digits per byte, high half first: "Az" becomes "417a". Reading the bytes as unsigned
// keeps the shifted index within 0 to 15.
std::string Hex(const std::string& data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// "list" only reads and returns early; the other commands change the file through one callback,
// whose non-empty return value is the failure message.
int Keychain(const Args& args) {
  if (args.size() < 3) return Fail(kName, "usage: keychain <root> <user> <command>");
  std::optional<uid_t> uid = ParseUser(args[1]);
  if (!uid) return Fail(kName, "no such user " + args[1]);
  const std::string& what = args[2];
  if (what == "list") {
    const nlohmann::json state = ReadUserState(args[0], *uid, kFile);
    if (state.contains("items") && state["items"].is_array()) {
      for (const auto& item : state["items"]) {
        if (!item.is_object()) continue;
        std::cout << item.value("service", "") << "\t" << item.value("account", "") << "\n";
      }
    }
    return 0;
  }
  std::string secret;
  if (what == "set") {
    if (args.size() != 5)
      return Fail(kName,
                  "usage: keychain <root> <user> set <service> <account> (data on standard input)");
    // Takes the first line without its newline, and does so before the state is opened for change,
    // so waiting for input does not happen inside the update.
    std::getline(std::cin, secret);
  }
  return ChangeUserState(kName, args[0], *uid, kFile, [&](nlohmann::json& state) -> std::string {
    if (what == "lock" || what == "unlock") {
      // Only the flag changes; the items stay in place, and "list" shows them whether locked or
      // not.
      state["locked"] = what == "lock";
      return "";
    }
    if (what == "clear") {
      state["items"] = nlohmann::json::array();
      return "";
    }
    if (what == "set") {
      nlohmann::json& items = state["items"];
      // A missing key appears here as null, so it is turned into an array before the search.
      if (!items.is_array()) items = nlohmann::json::array();
      for (auto& item : items) {
        if (item.is_object() && item.value("service", "") == args[3] &&
            item.value("account", "") == args[4]) {
          // Replacing the data of a matching service and account avoids a second entry for the
          // same pair.
          item["data"] = Hex(secret);
          return "";
        }
      }
      items.push_back(
          {{"class", "genp"}, {"service", args[3]}, {"account", args[4]}, {"data", Hex(secret)}});
      return "";
    }
    return "unknown command " + what;
  });
}

QUILSIM_SUBCOMMAND(keychain, "keychain",
                   "<root> <user> list|lock|unlock|clear|set <service> <account>",
                   "the user's keychain items (set reads the data from standard input)", Keychain);

}  // namespace
}  // namespace quil::quilsim
