// The system's registration service for daemons an application brings with it, as the client
// relies on it: the status of one daemon's registration, registering it, and opening the
// login-items pane where the user approves it. The state is the user's stand-in state file
// "servicemanagement.json":
//   {"services": {"<plist>": "not-registered" | "enabled" | "requires-approval"},
//    "register": "enable" | "approval" | "refuse"}
// A property list without an entry there is looked up among the system's systemd units: the
// guard's property list stands for the unit quil-keepawake.service, found (installed), and enabled
// by the administrator or not; without the unit it is not packaged ("not found").
#pragma once

#include <string>

#include "backend/contract/errors/error.h"

namespace quil::registration {

enum class Status { kNotRegistered, kEnabled, kRequiresApproval, kNotFound };

inline constexpr char kStateFile[] = "servicemanagement.json";
inline constexpr char kGuardPlist[] = "com.mirdle.quil.keepawake.plist";
inline constexpr char kGuardUnit[] = "quil-keepawake.service";
inline constexpr char kLoginItemsURL[] =
    "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";

// The word of a status in the state file, and back (unknown words read as kNotFound).
const char* StatusWord(Status status);
Status StatusFromWord(const std::string& word);

class DaemonService {
 public:
  static DaemonService ForPlist(std::string plist) { return DaemonService(std::move(plist)); }
  Status status() const;
  // Registers the daemon: "enable" makes it enabled, "approval" leaves it waiting for the
  // user's approval (a success, as on the system), "refuse" fails. A daemon that is not
  // packaged cannot be registered.
  Error Register() const;

 private:
  explicit DaemonService(std::string plist) : plist_(std::move(plist)) {}
  std::string plist_;
};

// Opens the login-items pane of the system settings: recorded as an opened settings URL.
void OpenSystemSettingsLoginItems();

}  // namespace quil::registration
