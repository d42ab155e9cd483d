// pmset for Linux: the command line and output layout the guard's readers know ("-g live",
// "-g custom", "-a disablesleep 0|1", "-b lowpowermode 0|1"), over the machine's own settings
// under a system root:
//
//   - sleep is disabled when the sleep units are masked the way `systemctl mask` masks them (a
//     link to /dev/null in /etc/systemd/system), so neither logind's lid and idle actions nor
//     anyone else can suspend the machine. pmset records which masks it made, before it makes
//     them, and removes only those; a unit file it did not make is never removed or replaced.
//   - low-power mode is the kernel's platform profile at its lowest offered setting. Switching it
//     on remembers the profile it replaced, switching it off puts that profile back.
//
// The executable runs this over the build's system root; a sandbox is only another root.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/error.h"

namespace quil::pmset {

// The units whose masks disable sleep, in the order they are masked.
inline constexpr std::string_view kSleepUnits[] = {"sleep.target", "suspend.target",
                                                   "hibernate.target", "hybrid-sleep.target",
                                                   "suspend-then-hibernate.target"};

// Where things live, as fixed paths under the root.
inline constexpr char kUnitDirectory[] = "/etc/systemd/system";
inline constexpr char kManagerRunning[] = "/run/systemd/system";
inline constexpr char kSystemctl[] = "/usr/bin/systemctl";
inline constexpr char kProfile[] = "/sys/firmware/acpi/platform_profile";
inline constexpr char kProfileChoices[] = "/sys/firmware/acpi/platform_profile_choices";
// pmset's own records (root only): the masks it made, the profile it replaced.
inline constexpr char kStateDirectory[] = "/var/lib/quil-pmset";
inline constexpr char kMaskRecord[] = "masked-units";
inline constexpr char kProfileRecord[] = "profile-before-low-power";

// What stands at a sleep unit's place in the unit directory.
enum class UnitState {
  kAbsent,   // nothing: the unit is not masked
  kMasked,   // a link to /dev/null
  kForeign,  // a file or link of someone else's making
};

struct SleepUnit {
  std::string name;
  UnitState state = UnitState::kAbsent;
  std::string detail;  // for a foreign file, what it is
};

// The kernel's platform profile; absent when the machine has none.
struct Profile {
  std::string current;
  std::vector<std::string> choices;  // empty when they cannot be read
};

// The profile that low-power mode stands for among the choices: "low-power", or "quiet" where
// that is the lowest offered; empty when neither is offered.
std::string LowProfile(const std::vector<std::string>& choices);

// Called with a name before each step that changes something on disk; tests use it to stop a
// run at every step.
using StepHook = std::function<void(std::string_view step)>;

class Machine {
 public:
  // root: "/" (or empty) for the machine itself.
  explicit Machine(std::string root, StepHook hook = {});

  std::vector<SleepUnit> SleepUnits() const;
  // 1 when every sleep unit is masked, 0 otherwise.
  bool SleepDisabled() const;
  std::optional<Profile> ReadProfile() const;
  // Whether the profile is the low-power one; absent on a machine without a profile.
  std::optional<bool> LowPower() const;

  // Masks every sleep unit (true) or removes the masks pmset made (false); converges from any
  // partial state. Fails, changing nothing, when a unit's place holds a file pmset did not make.
  // notes receives what the caller should tell the user (masks left that pmset did not make).
  Error SetSleepDisabled(bool disabled, std::string* notes);
  // Switches to the low-power profile, remembering the one it replaces, or back.
  Error SetLowPower(bool on);

 private:
  std::string path(std::string_view absolute) const;
  void step(std::string_view name) const;
  Error reloadManager() const;

  std::string root_;
  StepHook hook_;
};

// The whole command: arguments after the program's name; output and diagnostics are appended to
// out and err; the exit status is returned. Changes need root. In a sandbox root (any root but
// "/") the test controls are honoured and every run is logged.
int Run(const std::string& root, const std::vector<std::string>& args, std::string* out,
        std::string* err);

// main() over the given root: runs, writes out and err, returns the exit status.
int Main(const std::string& root, int argc, char** argv);

}  // namespace quil::pmset
