#include "pmset.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/platform/iokit/iokit.h"
#include "backend/primitives/atomicfile/atomicfile.h"
#include "backend/primitives/envcontract/envcontract.h"
#include "backend/primitives/fd/fd.h"
#include "backend/primitives/sysproc/sysproc.h"
#include "backend/primitives/sysroot/sysroot.h"
#include "test_controls.h"

extern char** environ;

namespace quil::pmset {
namespace {

constexpr char kMaskTarget[] = "/dev/null";
// A reload that takes longer than this leaves pmset inside the guard's own deadline.
constexpr std::chrono::seconds kReloadDeadline(3);

Error Errno(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

bool Sandboxed(const std::string& root) { return root.find_first_not_of('/') != std::string::npos; }

std::vector<std::string> Fields(const std::string& text) {
  std::stringstream ss(text);
  std::vector<std::string> out;
  for (std::string f; ss >> f;) out.push_back(f);
  return out;
}

bool Offered(const std::vector<std::string>& choices, std::string_view name) {
  return std::find(choices.begin(), choices.end(), name) != choices.end();
}

// A whole small file; absent when it does not exist, an error when it cannot be read.
Result<std::optional<std::string>> ReadSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return {std::nullopt, {}};
    return {std::nullopt, Errno("read " + path)};
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return {ss.str(), {}};
}

// Flushes a directory, so links made or removed in it survive a power loss.
Error SyncDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Errno("open " + dir);
  if (::fsync(fd.get()) != 0) return Errno("fsync " + dir);
  return Error();
}

// pmset's lock over its records, held while a change is made; concurrent runs wait in turn.
class StateLock {
 public:
  Error Take(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error::New("mkdir " + dir + ": " + ec.message());
    if (::chmod(dir.c_str(), 0700) != 0) return Errno("chmod " + dir);
    fd_.reset(::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) return Errno("open " + dir + "/lock");
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return Errno("lock " + dir + "/lock");
    }
    return {};
  }

 private:
  Fd fd_;
};

std::string Setting(const char* key, const std::string& value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, " %-20s ", key);
  return buf + value + "\n";
}

struct Supplies {
  bool tree = false;      // the power-supply class could be read
  bool battery = false;   // an internal battery is present
  bool external = false;  // an adapter is online
};

Supplies ScanSupplies(const std::string& root) {
  iokit::Platform platform(root);
  Supplies s;
  std::optional<std::vector<iokit::Service>> batteries =
      platform.MatchingServices(iokit::kSmartBatteryClass);
  s.tree = batteries.has_value();
  if (batteries && !batteries->empty()) {
    s.battery = true;
    iokit::Value external = platform.Property(batteries->front(), iokit::kExternalConnectedKey);
    s.external = external.IsNumber() && external.number != 0;
  }
  return s;
}

std::string LiveText(const Machine& m, const Supplies& supplies) {
  std::string out = "System-wide power settings:\n";
  out += std::string(" SleepDisabled\t\t") + (m.SleepDisabled() ? "1" : "0") + "\n";
  // A partial set of masks (a change that was cut short) shows as what it is.
  std::string masked;
  size_t count = 0;
  for (const SleepUnit& u : m.SleepUnits()) {
    if (u.state != UnitState::kMasked) continue;
    masked += (masked.empty() ? "" : " ") + u.name;
    ++count;
  }
  if (count > 0 && count < std::size(kSleepUnits)) out += " SleepUnitsMasked\t" + masked + "\n";
  out += "Currently in use:\n";
  const bool on_battery = supplies.battery && !supplies.external;
  out += Setting("standby", "1");
  out += Setting("Sleep On Power Button", "1");
  out += Setting("hibernatefile", "/var/vm/sleepimage");
  out += Setting("powernap", "1");
  out += Setting("networkoversleep", "0");
  out += Setting("disksleep", "10");
  out += Setting("sleep", on_battery ? "1" : "10");
  out += Setting("hibernatemode", "3");
  out += Setting("ttyskeepawake", "1");
  out += Setting("displaysleep", on_battery ? "2" : "10");
  out += Setting("tcpkeepalive", "1");
  if (std::optional<bool> low = m.LowPower()) out += Setting("lowpowermode", *low ? "1" : "0");
  out += Setting("womp", on_battery ? "0" : "1");
  return out;
}

std::string Section(const char* header, bool battery, const std::optional<bool>& low) {
  std::string out = std::string(header) + "\n";
  out += Setting("Sleep On Power Button", "1");
  // The platform profile is one setting for the machine: both sources show it.
  if (low) out += Setting("lowpowermode", *low ? "1" : "0");
  out += Setting("standby", "1");
  out += Setting("ttyskeepawake", "1");
  out += Setting("hibernatemode", "3");
  out += Setting("powernap", battery ? "0" : "1");
  out += Setting("hibernatefile", "/var/vm/sleepimage");
  out += Setting("displaysleep", battery ? "2" : "10");
  out += Setting("womp", battery ? "0" : "1");
  out += Setting("networkoversleep", "0");
  out += Setting("sleep", battery ? "1" : "10");
  out += Setting("lessbright", battery ? "1" : "0");
  out += Setting("tcpkeepalive", "1");
  out += Setting("disksleep", "10");
  return out;
}

std::string CustomText(const Machine& m, const Supplies& supplies) {
  const std::optional<bool> low = m.LowPower();
  std::string out;
  // A machine without a battery has no battery settings to show.
  if (supplies.battery || !supplies.tree) out += Section("Battery Power:", true, low);
  out += Section("AC Power:", false, low);
  return out;
}

constexpr char kUsage[] =
    "usage: pmset -g [live|custom]\n"
    "       pmset -a disablesleep 0|1\n"
    "       pmset -b lowpowermode 0|1\n";

}  // namespace

std::string LowProfile(const std::vector<std::string>& choices) {
  if (Offered(choices, "low-power")) return "low-power";
  if (Offered(choices, "quiet")) return "quiet";
  return "";
}

Machine::Machine(std::string root, StepHook hook)
    : root_(std::move(root)), hook_(std::move(hook)) {}

std::string Machine::path(std::string_view absolute) const {
  return sysroot::Under(root_, absolute);
}

void Machine::step(std::string_view name) const {
  if (hook_) hook_(name);
}

std::vector<SleepUnit> Machine::SleepUnits() const {
  std::vector<SleepUnit> units;
  for (std::string_view name : kSleepUnits) {
    SleepUnit u{std::string(name), UnitState::kAbsent, ""};
    const std::string at = path(kUnitDirectory) + "/" + u.name;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        u.state = UnitState::kForeign;
        u.detail = std::string("unreadable: ") + std::strerror(errno);
      }
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const std::filesystem::path target = std::filesystem::read_symlink(at, ec);
      if (!ec && target == kMaskTarget) {
        u.state = UnitState::kMasked;
      } else {
        u.state = UnitState::kForeign;
        u.detail = "a link to " + (ec ? std::string("an unreadable target") : target.string());
      }
    } else {
      u.state = UnitState::kForeign;
      u.detail = S_ISREG(st.st_mode) ? "a unit file" : "not a unit file";
    }
    units.push_back(std::move(u));
  }
  return units;
}

bool Machine::SleepDisabled() const {
  for (const SleepUnit& u : SleepUnits()) {
    if (u.state != UnitState::kMasked) return false;
  }
  return true;
}

std::optional<Profile> Machine::ReadProfile() const {
  Result<std::optional<std::string>> current = ReadSmall(path(kProfile));
  if (current.err() || !current.value()) return std::nullopt;
  std::vector<std::string> fields = Fields(*current.value());
  if (fields.size() != 1) return std::nullopt;
  Profile p{fields[0], {}};
  Result<std::optional<std::string>> choices = ReadSmall(path(kProfileChoices));
  if (!choices.err() && choices.value()) p.choices = Fields(*choices.value());
  return p;
}

std::optional<bool> Machine::LowPower() const {
  std::optional<Profile> p = ReadProfile();
  if (!p) return std::nullopt;
  // Without the list of choices "quiet" still counts: nothing lower is known to be offered.
  const std::string low =
      p->choices.empty() ? (p->current == "quiet" ? "quiet" : "low-power") : LowProfile(p->choices);
  return !low.empty() && p->current == low;
}

Error Machine::reloadManager() const {
  struct stat st {};
  if (::stat(path(kManagerRunning).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  sysproc::Context ctx = sysproc::Context::WithTimeout(kReloadDeadline);
  sysproc::Cmd cmd = sysproc::CommandContext(ctx, path(kSystemctl), {"daemon-reload"});
  cmd.env = envcontract::Build(envcontract::kLaneHostMutation, env);
  Error err = cmd.Run();
  ctx.Cancel();
  if (err) return Error::Wrap("the service manager did not reload the sleep units", err);
  return {};
}

Error Machine::SetSleepDisabled(bool disabled, std::string* notes) {
  const std::string dir = path(kUnitDirectory);
  const std::string state_dir = path(kStateDirectory);
  const std::string record = state_dir + "/" + kMaskRecord;
  std::vector<SleepUnit> units = SleepUnits();
  if (disabled) {
    std::string foreign;
    for (const SleepUnit& u : units) {
      if (u.state == UnitState::kForeign) {
        foreign += "\n  " + dir + "/" + u.name + " (" + u.detail + ")";
      }
    }
    if (!foreign.empty()) {
      return Error::New(
          "cannot disable sleep: these were not made by pmset and are left as they are:" + foreign);
    }
  }
  StateLock lock;
  if (Error err = lock.Take(state_dir)) return err;
  QUIL_TRY(std::optional<std::string> text, ReadSmall(record));
  std::vector<std::string> made = Fields(text.value_or(""));
  auto ours = [&](const std::string& name) { return Offered(made, name); };

  bool changed = false;
  if (disabled) {
    // The record names every mask before it exists, so a run cut short never leaves a mask of
    // ours that a later run would take for someone else's.
    std::vector<std::string> keep;
    std::vector<std::string> to_mask;
    for (const SleepUnit& u : units) {
      if (u.state == UnitState::kAbsent) to_mask.push_back(u.name);
      if (u.state == UnitState::kAbsent || (u.state == UnitState::kMasked && ours(u.name))) {
        keep.push_back(u.name);
      }
    }
    if (keep != made) {
      std::string lines;
      for (const std::string& n : keep) lines += n + "\n";
      step("record");
      if (Error err = atomicfile::AtomicWrite(record, lines, 0600)) return err;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error::New("mkdir " + dir + ": " + ec.message());
    for (const std::string& name : to_mask) {
      step("mask " + name);
      if (::symlink(kMaskTarget, (dir + "/" + name).c_str()) != 0) {
        return Errno("mask " + dir + "/" + name);
      }
      changed = true;
    }
  } else {
    for (const SleepUnit& u : units) {
      if (u.state != UnitState::kMasked) continue;
      if (!ours(u.name)) {
        *notes += "sleep stays disabled by " + dir + "/" + u.name +
                  ", which pmset did not make (systemctl unmask " + u.name + ")\n";
        continue;
      }
      step("unmask " + u.name);
      if (::unlink((dir + "/" + u.name).c_str()) != 0 && errno != ENOENT) {
        return Errno("unmask " + dir + "/" + u.name);
      }
      changed = true;
    }
    if (changed) {
      if (Error err = SyncDirectory(dir)) return err;
    }
    if (!made.empty()) {
      step("record");
      if (Error err = atomicfile::AtomicWrite(record, "", 0600)) return err;
    }
  }
  if (changed && disabled) {
    if (Error err = SyncDirectory(dir)) return err;
  }
  return changed ? reloadManager() : Error();
}

Error Machine::SetLowPower(bool on) {
  std::optional<Profile> p = ReadProfile();
  if (!p) {
    return Error::New("low power mode is not supported on this machine (no readable " +
                      path(kProfile) + ")");
  }
  std::optional<bool> low = LowPower();
  if (low && *low == on) return {};
  const std::string state_dir = path(kStateDirectory);
  const std::string record = state_dir + "/" + kProfileRecord;
  StateLock lock;
  if (Error err = lock.Take(state_dir)) return err;

  std::string target;
  if (on) {
    target = p->choices.empty() ? "low-power" : LowProfile(p->choices);
    if (target.empty()) {
      std::string offered;
      for (const std::string& c : p->choices) offered += (offered.empty() ? "" : " ") + c;
      return Error::New(
          "low power mode is not supported on this machine (profiles offered: " + offered + ")");
    }
    step("remember");
    if (Error err = atomicfile::AtomicWrite(record, p->current + "\n", 0600)) return err;
  } else {
    Result<std::optional<std::string>> text = ReadSmall(record);
    std::vector<std::string> saved =
        text.err() ? std::vector<std::string>{} : Fields(text.value().value_or(""));
    const std::string lowest = LowProfile(p->choices);
    auto usable = [&](const std::string& name) {
      return name != lowest && name != "low-power" &&
             (p->choices.empty() || Offered(p->choices, name));
    };
    if (saved.size() == 1 && usable(saved[0])) {
      target = saved[0];
    } else if (usable("balanced")) {
      target = "balanced";
    } else {
      for (const std::string& c : p->choices) {
        if (usable(c)) {
          target = c;
          break;
        }
      }
    }
    if (target.empty()) return Error::New("no profile other than the low-power one is offered");
  }
  step("profile");
  // The kernel's attribute is written in place; it cannot be replaced.
  const std::string file = path(kProfile);
  int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Errno("open " + file);
  const std::string line = target + "\n";
  const ssize_t n = ::write(fd, line.data(), line.size());
  const int write_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (n != static_cast<ssize_t>(line.size())) {
    errno = n < 0 ? write_errno : EIO;
    return Errno("set " + file + " to " + target);
  }
  if (!closed) return Errno("set " + file + " to " + target);
  if (!on) {
    step("forget");
    if (::unlink(record.c_str()) != 0 && errno != ENOENT) return Errno("remove " + record);
  }
  return {};
}

int Run(const std::string& root, const std::vector<std::string>& args, std::string* out,
        std::string* err) {
  std::string op;
  if ((args.size() == 1 && args[0] == "-g") ||
      (args.size() == 2 && args[0] == "-g" && args[1] == "live")) {
    op = "live";
  } else if (args.size() == 2 && args[0] == "-g" && args[1] == "custom") {
    op = "custom";
  } else if (args.size() == 3 &&
             ((args[0] == "-a" && args[1] == "disablesleep") ||
              (args[0] == "-b" && args[1] == "lowpowermode")) &&
             (args[2] == "0" || args[2] == "1")) {
    op = "set";
  } else {
    *err += kUsage;
    return 1;
  }

  testing::State controls;
  if (Sandboxed(root)) {
    std::string error;
    testing::EnsureStateDir(root, &error);
    testing::LogRun(root, args);
    if (!testing::Load(root, &controls, &error)) {
      *err += "pmset: " + error + "\n";
      return 1;
    }
    if (testing::Listed(controls, testing::kHang, op)) testing::Hang();
    if (testing::Listed(controls, testing::kFail, op)) {
      *err += "pmset: simulated failure of " + op + "\n";
      return 1;
    }
  }

  Machine machine(root);
  if (op == "set") {
    if (::geteuid() != 0) {
      *err += "pmset: must be run as root to change settings\n";
      return 1;
    }
    auto ignore = controls.find(testing::kIgnore);
    if (ignore != controls.end() && ignore->second == "1") return 0;
    std::string notes;
    Error e = args[0] == "-a" ? machine.SetSleepDisabled(args[2] == "1", &notes)
                              : machine.SetLowPower(args[2] == "1");
    std::stringstream lines(notes);
    for (std::string line; std::getline(lines, line);) *err += "pmset: " + line + "\n";
    if (e) {
      *err += "pmset: " + e.Text() + "\n";
      return 1;
    }
    return 0;
  }

  if (Sandboxed(root)) {
    Result<std::optional<std::string>> given =
        ReadSmall(op == "live" ? testing::LiveOverride(root) : testing::CustomOverride(root));
    if (!given.err() && given.value()) {
      *out += *given.value();
      return 0;
    }
  }
  const Supplies supplies = ScanSupplies(root);
  *out += op == "live" ? LiveText(machine, supplies) : CustomText(machine, supplies);
  return 0;
}

int Main(const std::string& root, int argc, char** argv) {
  std::string out, err;
  const int status = Run(root, std::vector<std::string>(argv + 1, argv + argc), &out, &err);
  auto write_all = [](int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  };
  write_all(1, out);
  write_all(2, err);
  return status;
}

}  // namespace quil::pmset
