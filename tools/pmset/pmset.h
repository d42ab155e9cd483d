// pmset for Linux: the command line and output layout the guard's readers know ("-g live",
// "-g custom", "-a disablesleep 0|1|keep", "-b lowpowermode 0|1"), over the machine's own
// settings under a system root:
//
//   - sleep is disabled when every sleep unit is masked, so neither logind's lid and idle actions
//     nor anyone else can suspend the machine. pmset makes runtime masks (a link to /dev/null in
//     /run/systemd/system, as `systemctl mask --runtime` does), which vanish at the next boot and
//     never touch /etc. Its record in /run/quil-pmset names each link it made by its identity
//     (device, inode, modification time), written before the link is moved into place, so a run
//     cut short at any instant leaves a record that claims only links pmset made; it removes only
//     those, and only while they are still the links it made. Anything else at a sleep unit's
//     place (in /etc/systemd/system, which takes precedence, or in /run/systemd/system) is the
//     administrator's and is never removed or replaced. "disablesleep keep" hands pmset's masks
//     over to whoever keeps sleep disabled for good: they leave the record and stay.
//     After a change the service manager is asked to re-read the units.
//   - low-power mode is the kernel's platform profile at its lowest offered setting. Switching it
//     on remembers the profile it replaced (in /var/lib/quil-pmset), switching it off puts that
//     profile back.
//
// Earlier builds masked in /etc/systemd/system and recorded the unit names in
// /var/lib/quil-pmset/masked-units; "disablesleep 0" still undoes those masks.
//
// The executable runs this over the build's system root; a sandbox is only another root.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/error.h"
#include "backend/primitives/fd/fd.h"

namespace quil::pmset {

// The units whose masks disable sleep, in the order they are masked.
inline constexpr std::string_view kSleepUnits[] = {"sleep.target", "suspend.target",
                                                   "hibernate.target", "hybrid-sleep.target",
                                                   "suspend-then-hibernate.target"};

// Where things live, as fixed paths under the root.
// The administrator's units, which take precedence over the runtime ones; pmset makes nothing here.
inline constexpr char kUnitDirectory[] = "/etc/systemd/system";
// Where pmset's masks go.
inline constexpr char kRuntimeUnitDirectory[] = "/run/systemd/system";
inline constexpr char kInitName[] = "/proc/1/comm";
inline constexpr char kProfile[] = "/sys/firmware/acpi/platform_profile";
inline constexpr char kProfileChoices[] = "/sys/firmware/acpi/platform_profile_choices";
// pmset's own state (root only): the lock and the masks it made, on the same file system as the
// masks, so both vanish together at boot.
inline constexpr char kStateDirectory[] = "/run/quil-pmset";
inline constexpr char kLock[] = "lock";
inline constexpr char kMaskRecord[] = "masked-units";
// The profile low-power mode replaced outlives a reboot; so did the record of earlier builds.
inline constexpr char kProfileDirectory[] = "/var/lib/quil-pmset";
inline constexpr char kProfileRecord[] = "profile-before-low-power";
inline constexpr char kOldMaskRecord[] = "masked-units";

// The most pmset reads of any record, profile or kernel attribute.
inline constexpr size_t kReadCap = 4096;

// The identity of a link pmset made: another link made at the same name later differs in it.
struct LinkId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t sec = 0;  // modification time
  int64_t nsec = 0;
  bool operator==(const LinkId&) const = default;
};

// What stands at one place of a sleep unit.
struct Entry {
  enum class Kind {
    kAbsent,  // nothing
    kMask,    // a link to /dev/null
    kOther,   // a unit file, a link elsewhere, or something unreadable
  };
  Kind kind = Kind::kAbsent;
  LinkId id;           // of a mask
  std::string detail;  // what a kOther is
};

struct SleepUnit {
  std::string name;
  Entry admin;    // in /etc/systemd/system
  Entry runtime;  // in /run/systemd/system
  // The administrator's entry hides the runtime one.
  bool Masked() const {
    return admin.kind != Entry::Kind::kAbsent ? admin.kind == Entry::Kind::kMask
                                              : runtime.kind == Entry::Kind::kMask;
  }
};

// The kernel's platform profile; absent when the machine has none.
struct Profile {
  std::string current;
  std::vector<std::string> choices;  // empty when they cannot be read
};

// The profile that low-power mode stands for among the choices: "low-power", or "quiet" where
// that is the lowest offered; empty when neither is offered.
std::string LowProfile(const std::vector<std::string>& choices);

// Whether the machine under root was booted with systemd as its service manager. The runtime unit
// directory alone proves nothing: pmset makes it for its masks.
bool BootedWithSystemd(const std::string& root);
// Whether a change under root asks the service manager to reload: only on the machine itself,
// never from a sandbox root, whose signal would reach this machine's manager.
bool ReloadsManager(const std::string& root);

// Called with a name before each step that changes something on disk; tests use it to stop a
// run at every step.
using StepHook = std::function<void(std::string_view step)>;

class Machine {
 public:
  // root: "/" (or empty) for the machine itself.
  explicit Machine(std::string root, StepHook hook = {});

  std::vector<SleepUnit> SleepUnits() const;
  // True when every sleep unit is effectively masked, by pmset or anyone else.
  bool SleepDisabled() const;
  // Absent when the machine has no profile; an error when the attribute or its choices are not
  // small regular files (on the machine itself, in the kernel's sysfs).
  Result<std::optional<Profile>> ReadProfile() const;
  // Whether the profile is the low-power one; absent on a machine without a readable profile.
  std::optional<bool> LowPower() const;

  // Masks every sleep unit (true) or removes the masks pmset made (false); converges from any
  // partial state. Fails, changing nothing, when a unit's place holds anything pmset did not
  // make. notes receives what the caller should tell the user (masks left that pmset did not
  // make).
  Error SetSleepDisabled(bool disabled, std::string* notes);
  // Hands the masks pmset made over to someone else: they stay, and pmset forgets them.
  Error KeepSleepMasks();
  // Switches to the low-power profile, remembering the one it replaces, or back.
  Error SetLowPower(bool on);

 private:
  std::string path(std::string_view absolute) const;
  // The directory of the platform profile's attributes; none when the machine has none.
  Result<Fd> openProfileDirectory() const;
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
