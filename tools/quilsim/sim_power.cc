// Subcommands that build the sandbox root and set its power state through the files the guard's
// power probe reads: the power-supply class, the ACPI lid and the thermal zones.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "backend/primitives/sysroot/sysroot.h"
#include "quilsim.h"
#include "tools/pmset/pmset.h"

#ifndef QUILSIM_PMSET_BUILD
#define QUILSIM_PMSET_BUILD ""
#endif

namespace quil::quilsim {
namespace {

// Writes a small imitation of the kernel's and systemd's files under a sandbox root, with these
// absolute paths mapped into it by Under. Init comes first: it lays out the directories, units,
// profile files and the pmset binary, then calls Thermal for a cool start. Profile, Battery,
// Charger, Lid and Thermal afterwards rewrite their own part. The files are the only state shared
// between commands. Battery status is derived from both the charger and the charge, so Battery and
// Charger call SyncBatteryStatus after changing either.
constexpr char kSupplies[] = "/sys/class/power_supply";
constexpr char kBattery[] = "/sys/class/power_supply/BAT0";
constexpr char kCharger[] = "/sys/class/power_supply/AC";
constexpr char kLid[] = "/proc/acpi/button/lid/LID0";
constexpr char kZone[] = "/sys/class/thermal/thermal_zone0";
using pmset::kProfile;
using pmset::kProfileChoices;

// Follows symbolic links, and any stat failure counts as absent, not just a missing file.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A missing or unreadable file gives an empty string, which callers compare like any other value,
// so absence simply fails to match.
std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// If the file cannot be opened, out keeps its old value and the result is false, which lets Init
// tell a missing binary from its contents.
bool ReadAll(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return static_cast<bool>(in) || in.eof();
}

// Keeps the battery's status in step with the charger, as the kernel would.
bool SyncBatteryStatus(const std::string& root, std::string* error) {
  const std::string bat = Under(root, kBattery);
  // The type file is what marks a battery as present. Without one there is nothing to update and
  // the call succeeds, so the charger can be switched on a machine with no battery.
  if (!Exists(bat + "/type")) return true;
  // A removed charger reads as an empty line and so counts as unplugged. With online 1, capacity
  // 100 gives Full and 80 gives Charging; with online 0 even 100 gives Discharging.
  const bool external = ReadLine(Under(root, kCharger) + "/online") == "1";
  const bool full = ReadLine(bat + "/capacity") == "100";
  const char* status = external ? (full ? "Full" : "Charging") : "Discharging";
  return WriteFile(bat + "/status", std::string(status) + "\n", 0644, error);
}

bool ParsePercent(const std::string& text, int* out) {
  // The length limit comes before stoi, so the number cannot overflow, and the digit check rules
  // out signs and spaces. "007" is accepted as 7.
  if (text.empty() || text.size() > 3 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *out = std::stoi(text);
  // For "101" the result is false but out already holds 101, so callers must not use the value
  // after a failure.
  return *out <= 100;
}

// Declared early because Init, above the definition, ends by calling it.
int Thermal(const Args& args);

// The sleep units as a distribution ships them: static targets, which pmset masks.
constexpr char kUnitTemplate[] =
    "[Unit]\nDescription=%s\nDocumentation=man:systemd.special(7)\nStopWhenUnneeded=yes\n";

int Init(const Args& args) {
  const std::string& root = args[0];
  std::string pmset;
  for (size_t i = 1; i < args.size(); ++i) {
    // A --pmset with no value after it falls through to the unknown argument error. If the option
    // is repeated, the last path wins.
    if (args[i] == "--pmset" && i + 1 < args.size()) {
      pmset = args[++i];
    } else {
      return Fail("init", "unknown argument " + args[i]);
    }
  }
  if (root.empty() || root[0] != '/') return Fail("init", "the root must be an absolute path");
  if (pmset.empty()) {
    // This build's pmset works on this build's root, and nowhere else.
    std::error_code ec;
    // This compares the directories themselves, not their spelling, so a symbolic link to the
    // build's root is accepted. A root that does not exist yet gives false, so without --pmset the
    // directory must be there beforehand.
    if (!std::filesystem::equivalent(root, std::string(sysroot::Root()), ec)) {
      return Fail("init", "this build's pmset serves " + std::string(sysroot::Root()) +
                              "; give --pmset for another root");
    }
    pmset = QUILSIM_PMSET_BUILD;
  }
  std::string error;
  // Every user must be able to traverse the root: unprivileged clients run inside it. No service
  // manager runs here, and pmset never asks one to reload from a sandbox root.
  for (const char* dir :
       {"", "/usr", "/usr/bin", "/usr/share/applications", kSupplies, "/sys/class/thermal",
        "/sys/firmware/acpi", "/proc/acpi/button/lid", "/etc/systemd/system",
        "/usr/lib/systemd/system", "/var/lib", "/var/run", "/run", "/Applications"}) {
    // The empty first entry stands for the root itself. /sys/class/thermal is made without its
    // zone, because the zone's existence is what later tells Init whether a temperature has been
    // set.
    if (!MakeDirs(Under(root, dir), 0755, &error)) return Fail("init", error);
  }
  const std::pair<const char*, const char*> units[] = {
      {"sleep.target", "Sleep"},
      {"suspend.target", "Suspend"},
      {"hibernate.target", "System Hibernation"},
      {"hybrid-sleep.target", "Hybrid Suspend+Hibernate"},
      {"suspend-then-hibernate.target", "Suspend; Hibernate if not used for a period of time"}};
  for (const auto& [name, description] : units) {
    char text[256];
    // The longest description has 51 characters and the fixed text 78, so 129 plus the terminator
    // fit in 256 bytes. A longer description would be cut short without an error.
    std::snprintf(text, sizeof text, kUnitTemplate, description);
    if (!WriteFile(Under(root, "/usr/lib/systemd/system/") + name, text, 0644, &error)) {
      return Fail("init", error);
    }
  }
  // Profile accepts only names found in this list, so the starting profile must be one of its
  // words.
  if (!WriteFile(Under(root, kProfileChoices), "low-power balanced performance\n", 0444, &error) ||
      !WriteFile(Under(root, kProfile), "balanced\n", 0644, &error)) {
    return Fail("init", error);
  }
  std::string binary;
  // The whole binary is read before the installed copy is touched, so a wrong path does not damage
  // a pmset already in the root.
  if (!ReadAll(pmset, &binary)) return Fail("init", "cannot read pmset at \"" + pmset + "\"");
  // The marker is written after the binary, so a first init that fails up to this point leaves a
  // root without it.
  if (!WriteFile(Under(root, "/usr/bin/pmset"), binary, 0755, &error) ||
      !WriteFile(Under(root, kRootMarker), "made by quilsim init\n", 0644, &error)) {
    return Fail("init", error);
  }
  // A machine starts cool; battery, charger and lid are set by their own commands.
  if (!Exists(Under(root, kZone))) return Thermal({root, "nominal"});
  // An existing zone is kept, so running init again does not change the temperature, although it
  // does put the profile back to balanced.
  return 0;
}

// The user picks another profile, as a desktop's power settings would.
int Profile(const Args& args) {
  if (args.size() != 2) return Fail("profile", "usage: quilsim profile <root> NAME|absent");
  const std::string& root = args[0];
  std::string error;
  if (args[1] == "absent") {
    if (!RemoveAll(Under(root, kProfile), &error) ||
        !RemoveAll(Under(root, kProfileChoices), &error)) {
      return Fail("profile", error);
    }
    return 0;
  }
  // After absent the choices file is gone and this list is empty, so no name is accepted until
  // init writes the files again.
  std::stringstream choices(ReadLine(Under(root, kProfileChoices)));
  bool offered = false;
  // Splitting on spaces compares whole words, so "power" does not match "low-power".
  for (std::string c; choices >> c;) offered = offered || c == args[1];
  if (!offered) return Fail("profile", args[1] + " is not among the offered profiles");
  // Written in place, as the kernel's attribute is.
  std::ofstream out(Under(root, kProfile), std::ios::trunc);
  out << args[1] << "\n";
  // Closing flushes the buffered text, so the check below also sees an error that appears only
  // when the data is written out.
  out.close();
  if (!out) return Fail("profile", "cannot write " + Under(root, kProfile));
  return 0;
}

int Battery(const Args& args) {
  const std::string& root = args[0];
  const std::string bat = Under(root, kBattery);
  std::string error;
  const std::string what = args.size() > 1 ? args[1] : "";
  // Counters left by an earlier capacity command would contradict a newly set percentage. A
  // missing file is normal here, so unlink results are not looked at.
  auto drop_counters = [&] {
    for (const char* f : {"charge_now", "charge_full", "energy_now", "energy_full"}) {
      ::unlink((bat + "/" + f).c_str());
    }
  };
  if (what == "absent" && args.size() == 2) {
    if (!RemoveAll(bat, &error)) return Fail("battery", error);
    return 0;
  }
  // This also works on a battery that already exists: its files are overwritten, and without a
  // PERCENT the charge goes to 80.
  if (what == "present" && args.size() <= 3) {
    int percent = 80;
    if (args.size() == 3 && !ParsePercent(args[2], &percent)) {
      return Fail("battery", "percent must be 0 to 100");
    }
    if (!MakeDirs(bat, 0755, &error) || !WriteFile(bat + "/type", "Battery\n", 0644, &error) ||
        !WriteFile(bat + "/present", "1\n", 0644, &error) ||
        !WriteFile(bat + "/capacity", std::to_string(percent) + "\n", 0644, &error)) {
      return Fail("battery", error);
    }
    drop_counters();
    // Must follow the capacity write, since the status is worked out by reading that file back.
    if (!SyncBatteryStatus(root, &error)) return Fail("battery", error);
    return 0;
  }
  // The commands below only adjust a battery, so present has to run first to create the type file.
  if (!Exists(bat + "/type")) return Fail("battery", "no battery (quilsim battery <root> present)");
  if (what == "percent" && args.size() == 3) {
    int percent = 0;
    if (!ParsePercent(args[2], &percent)) return Fail("battery", "percent must be 0 to 100");
    drop_counters();
    if (!WriteFile(bat + "/capacity", std::to_string(percent) + "\n", 0644, &error) ||
        !SyncBatteryStatus(root, &error)) {
      return Fail("battery", error);
    }
    return 0;
  }
  // The percentage file stays as it was: after percent 50, capacity 4000 5000 still leaves 50
  // there. The status depends on that file and the charger, so it needs no update.
  if (what == "capacity" && args.size() == 4) {
    // Written as given, so a test can also hand the probe counters that make no sense.
    if (!WriteFile(bat + "/charge_now", args[2] + "\n", 0644, &error) ||
        !WriteFile(bat + "/charge_full", args[3] + "\n", 0644, &error)) {
      return Fail("battery", error);
    }
    return 0;
  }
  return Fail("battery",
              "usage: quilsim battery <root> absent|present [PERCENT]|percent N|"
              "capacity CURRENT MAX");
}

int Charger(const Args& args) {
  const std::string& root = args[0];
  const std::string ac = Under(root, kCharger);
  std::string error;
  if (args.size() != 2) return Fail("charger", "usage: quilsim charger <root> on|off|absent");
  if (args[1] == "absent") {
    if (!RemoveAll(ac, &error)) return Fail("charger", error);
  } else if (args[1] == "on" || args[1] == "off") {
    // off keeps the adapter's directory with online 0, while absent removes it. The battery ends
    // up Discharging in both cases, but a reader of the class sees a different set of supplies.
    if (!MakeDirs(ac, 0755, &error) || !WriteFile(ac + "/type", "Mains\n", 0644, &error) ||
        !WriteFile(ac + "/online", args[1] == "on" ? "1\n" : "0\n", 0644, &error)) {
      return Fail("charger", error);
    }
  } else {
    return Fail("charger", "usage: quilsim charger <root> on|off|absent");
  }
  // Reached after on, off and absent alike, and only once the adapter's files are final, because
  // the sync reads online back from disk.
  if (!SyncBatteryStatus(root, &error)) return Fail("charger", error);
  return 0;
}

int Lid(const Args& args) {
  const std::string lid = Under(args[0], kLid);
  std::string error;
  // The old state goes only once the new one is known to be one.
  if (args.size() != 2 || (args[1] != "open" && args[1] != "closed" && args[1] != "unreadable" &&
                           args[1] != "absent")) {
    return Fail("lid", "usage: quilsim lid <root> open|closed|unreadable|absent");
  }
  const std::string& what = args[1];
  // The state entry may be a read-only file or, after unreadable, a directory. Clearing the whole
  // lid directory lets any state follow any other.
  if (!RemoveAll(lid, &error)) return Fail("lid", error);
  if (what == "absent") return 0;
  if (!MakeDirs(lid, 0755, &error)) return Fail("lid", error);
  if (what == "open" || what == "closed") {
    if (!WriteFile(lid + "/state", "state:      " + what + "\n", 0444, &error)) {
      return Fail("lid", error);
    }
    return 0;
  }
  // unreadable: a directory where the state file belongs cannot be read, not even by root.
  if (!MakeDirs(lid + "/state", 0755, &error)) return Fail("lid", error);
  return 0;
}

int Thermal(const Args& args) {
  if (args.size() != 2)
    return Fail("thermal", "usage: quilsim thermal <root> nominal|fair|serious|critical");
  const std::string& s = args[1];
  // Stays -1 when no name or digit matches, which is how unknown input is recognised. Otherwise it
  // is the index into temps.
  int level = -1;
  if (s == "nominal" || s == "0") level = 0;
  if (s == "fair" || s == "1") level = 1;
  if (s == "serious" || s == "2") level = 2;
  if (s == "critical" || s == "3") level = 3;
  if (level < 0) return Fail("thermal", "state must be nominal, fair, serious or critical (0-3)");
  // One zone whose trip points mark the states: passive (fair), hot (serious), critical.
  const int temps[] = {45000, 85000, 95000, 105000};
  // Temperatures are in thousandths of a degree Celsius, as in sysfs. Each one above nominal lies
  // halfway between trip points or just past the last: fair is 85000, over the passive point at
  // 80000 but under the hot one at 90000. Changing one table means checking the other.
  const std::string zone = Under(args[0], kZone);
  std::string error;
  // The chain stops at the first failure, and temp comes last, so on a new zone the reading
  // appears only after its trip points are in place.
  if (!MakeDirs(zone, 0755, &error) || !WriteFile(zone + "/type", "x86_pkg_temp\n", 0644, &error) ||
      !WriteFile(zone + "/trip_point_0_type", "passive\n", 0644, &error) ||
      !WriteFile(zone + "/trip_point_0_temp", "80000\n", 0644, &error) ||
      !WriteFile(zone + "/trip_point_1_type", "hot\n", 0644, &error) ||
      !WriteFile(zone + "/trip_point_1_temp", "90000\n", 0644, &error) ||
      !WriteFile(zone + "/trip_point_2_type", "critical\n", 0644, &error) ||
      !WriteFile(zone + "/trip_point_2_temp", "100000\n", 0644, &error) ||
      !WriteFile(zone + "/temp", std::to_string(temps[level]) + "\n", 0644, &error)) {
    return Fail("thermal", error);
  }
  return 0;
}

QUILSIM_SUBCOMMAND(init, "init", "<root> [--pmset PATH]",
                   "creates a sandbox root (sleep units, platform profile) and installs pmset in "
                   "it; PATH is needed for a root other than the build's",
                   Init);
QUILSIM_SUBCOMMAND(profile, "profile", "<root> NAME|absent",
                   "switches the platform profile as the user would, or removes it", Profile);
QUILSIM_SUBCOMMAND(battery, "battery",
                   "<root> absent | present [PERCENT] | percent N | capacity CURRENT MAX",
                   "removes or installs the internal battery, or sets its charge", Battery);
QUILSIM_SUBCOMMAND(charger, "charger", "<root> on|off|absent",
                   "connects, disconnects or removes the external power adapter", Charger);
QUILSIM_SUBCOMMAND(lid, "lid", "<root> open|closed|unreadable|absent",
                   "sets the lid state the guard reads", Lid);
QUILSIM_SUBCOMMAND(thermal, "thermal", "<root> nominal|fair|serious|critical",
                   "sets the thermal state through a thermal zone and its trip points", Thermal);

}  // namespace
}  // namespace quil::quilsim
