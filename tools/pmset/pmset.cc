#include "pmset.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "backend/linux/power/power.h"
#include "backend/primitives/atomicfile/atomicfile.h"
#include "backend/primitives/fd/fd.h"
#include "backend/primitives/sysroot/sysroot.h"
#include "test_controls.h"

namespace quil::pmset {
namespace {

constexpr char kMaskTarget[] = "/dev/null";
// A new link's name in pmset's directory until it is moved into place.
// A new mask is made under a hidden name beside its place, so that moving it into place is a
// rename within one directory (the guard's unit sees /run/systemd/system and pmset's own directory
// as separate mounts, across which nothing can be moved). The service manager skips hidden names.
constexpr char kNewLinkPrefix[] = ".#pmset-new.";

Error Errno(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

bool Sandboxed(const std::string& root) { return root.find_first_not_of('/') != std::string::npos; }

// The directory part and the name of a fixed path, for opening the one within the other.
constexpr std::string_view DirOf(std::string_view absolute) {
  return absolute.substr(0, absolute.rfind('/'));
}
std::string NameOf(std::string_view absolute) {
  return std::string(absolute.substr(absolute.rfind('/') + 1));
}

bool IsSleepUnit(std::string_view name) {
  return std::find(std::begin(kSleepUnits), std::end(kSleepUnits), name) != std::end(kSleepUnits);
}

std::vector<std::string> Fields(const std::string& text) {
  std::stringstream ss(text);
  std::vector<std::string> out;
  for (std::string f; ss >> f;) out.push_back(f);
  return out;
}

bool Offered(const std::vector<std::string>& choices, std::string_view name) {
  return std::find(choices.begin(), choices.end(), name) != choices.end();
}

std::string Octal(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// The whole of a small regular file, name in the open directory dir (or a path from AT_FDCWD);
// absent when it does not exist. A link is not followed and a pipe is never waited on: what
// pmset decides on must be a file of its own size.
Result<std::optional<std::string>> ReadCapped(int dir, const std::string& name,
                                              const std::string& shown) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) {
      return Error::New("read " + shown + ": a symbolic link, not a regular file");
    }
    return Errno("read " + shown);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Errno("stat " + shown);
  if (!S_ISREG(st.st_mode)) return Error::New("read " + shown + ": not a regular file");
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("read " + shown);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Kernel attributes report a page as their size, so the size is known only by reading.
    if (text.size() > kReadCap) {
      return Error::New("read " + shown + ": larger than " + std::to_string(kReadCap) + " bytes");
    }
  }
  return std::optional<std::string>(std::move(text));
}

// Flushes an open directory, so entries made or removed in it survive a power loss.
Error SyncDirectory(int dir, const std::string& shown) {
  if (::fsync(dir) != 0) return Errno("fsync " + shown);
  return {};
}

enum class Walk {
  kRead,         // a missing directory is no error: nothing is there
  kMake,         // missing directories are made; all must be root's alone
  kMakePrivate,  // the same, and the last one is private to root
};

// Opens the fixed directory absolute under root one level at a time, never following a link.
// Where pmset changes entries, every directory on the way must be its owner's alone: another
// user who could write there could swap what pmset made or reads.
Result<Fd> OpenDirectory(const std::string& root, std::string_view absolute, Walk how) {
  std::string at(root);
  while (!at.empty() && at.back() == '/') at.pop_back();
  Fd dir(::open(at.empty() ? "/" : at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Errno("open " + (at.empty() ? std::string("/") : at));
  std::vector<std::string> names;
  std::stringstream parts{std::string(absolute)};
  for (std::string part; std::getline(parts, part, '/');) {
    if (!part.empty()) names.push_back(part);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    at += "/" + name;
    const bool private_dir = how == Walk::kMakePrivate && i + 1 == names.size();
    const mode_t mode = private_dir ? 0700 : 0755;
    bool made = false;
    if (how != Walk::kRead) {
      made = ::mkdirat(dir.get(), name.c_str(), mode) == 0;
      if (!made && errno != EEXIST) return Errno("mkdir " + at);
    }
    Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ENOENT && how == Walk::kRead) return Fd();
      if (errno == ELOOP || errno == ENOTDIR) {
        return Error::New("open " + at + ": not a directory (a link or a file stands there)");
      }
      return Errno("open " + at);
    }
    if (how != Walk::kRead) {
      // The creation mask may have taken bits away.
      if (made && ::fchmod(next.get(), mode) != 0) return Errno("chmod " + at);
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return Errno("stat " + at);
      if (st.st_uid != ::geteuid() || (st.st_mode & (private_dir ? 077 : 022)) != 0) {
        return Error::New("refusing " + at + ": it must be " +
                          (private_dir ? "private to" : "writable only by") + " user " +
                          std::to_string(::geteuid()) + " (owner " + std::to_string(st.st_uid) +
                          ", mode " + Octal(st.st_mode) + ")");
      }
    }
    dir = std::move(next);
  }
  return dir;
}

// pmset's lock, in its private directory, held while a change is decided and made; concurrent
// runs wait in turn.
class StateLock {
 public:
  Error Take(const std::string& root) {
    path_ = sysroot::Under(root, kStateDirectory);
    QUIL_TRY(dir_, OpenDirectory(root, kStateDirectory, Walk::kMakePrivate));
    const std::string file = path_ + "/" + kLock;
    fd_.reset(
        ::openat(dir_.get(), kLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd_) return Errno("open " + file);
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return Errno("stat " + file);
    if (!S_ISREG(st.st_mode)) return Error::New("open " + file + ": not a regular file");
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return Errno("lock " + file);
    }
    return {};
  }
  int dir() const { return dir_.get(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Fd dir_;
  Fd fd_;
};

// One directory of unit files: open, absent (no descriptor, no error) or unusable.
struct Place {
  std::string path;
  Fd fd;
  Error err;
};

Place OpenPlace(const std::string& root, std::string_view absolute) {
  Place p{sysroot::Under(root, absolute), Fd(), Error()};
  Result<Fd> fd = OpenDirectory(root, absolute, Walk::kRead);
  if (fd.err()) {
    p.err = fd.err();
  } else {
    p.fd = std::move(fd).value();
  }
  return p;
}

LinkId IdOf(const struct stat& st) {
  return LinkId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

Entry Inspect(const Place& place, const std::string& name) {
  Entry e;
  if (place.err) {
    e.kind = Entry::Kind::kOther;
    e.detail = "unreadable: " + place.err.Text();
    return e;
  }
  if (!place.fd) return e;
  struct stat st {};
  if (::fstatat(place.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      e.kind = Entry::Kind::kOther;
      e.detail = std::string("unreadable: ") + std::strerror(errno);
    }
    return e;
  }
  e.kind = Entry::Kind::kOther;
  if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    const ssize_t n = ::readlinkat(place.fd.get(), name.c_str(), buf, sizeof buf);
    const std::string target(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf && target == kMaskTarget) {
      e.kind = Entry::Kind::kMask;
      e.id = IdOf(st);
      e.detail = "a mask";
    } else {
      e.detail = "a link to " +
                 (n > 0 && static_cast<size_t>(n) < sizeof buf ? target : "an unreadable target");
    }
  } else {
    e.detail = S_ISREG(st.st_mode) ? "a unit file" : "not a unit file";
  }
  return e;
}

std::vector<SleepUnit> InspectUnits(const Place& admin, const Place& runtime) {
  std::vector<SleepUnit> units;
  for (std::string_view name : kSleepUnits) {
    SleepUnit u{std::string(name), {}, {}};
    u.admin = Inspect(admin, u.name);
    u.runtime = Inspect(runtime, u.name);
    units.push_back(std::move(u));
  }
  return units;
}

// One line of pmset's record: a link it made, by unit and identity.
struct MadeMask {
  std::string unit;
  LinkId id;
  bool operator==(const MadeMask&) const = default;
};

std::string FormatRecord(const std::vector<MadeMask>& made) {
  std::string text;
  for (const MadeMask& m : made) {
    char buf[128];
    std::snprintf(buf, sizeof buf, " %llu %llu %lld.%09lld\n",
                  static_cast<unsigned long long>(m.id.dev),
                  static_cast<unsigned long long>(m.id.ino), static_cast<long long>(m.id.sec),
                  static_cast<long long>(m.id.nsec));
    text += m.unit + buf;
  }
  return text;
}

template <class T>
bool ParseNumber(std::string_view text, T* out) {
  if (text.empty() || text.front() == '-' || text.front() == '+') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<MadeMask> ParseMade(const std::string& line) {
  std::vector<std::string> f = Fields(line);
  if (f.size() != 4 || !IsSleepUnit(f[0])) return std::nullopt;
  MadeMask m{f[0], {}};
  const size_t dot = f[3].find('.');
  if (!ParseNumber(f[1], &m.id.dev) || !ParseNumber(f[2], &m.id.ino) || dot == std::string::npos ||
      f[3].size() - dot - 1 != 9 ||
      !ParseNumber(std::string_view(f[3]).substr(0, dot), &m.id.sec) ||
      !ParseNumber(std::string_view(f[3]).substr(dot + 1), &m.id.nsec)) {
    return std::nullopt;
  }
  return m;
}

Result<std::vector<MadeMask>> ReadRecord(const StateLock& lock) {
  const std::string shown = lock.path() + "/" + kMaskRecord;
  QUIL_TRY(std::optional<std::string> text, ReadCapped(lock.dir(), kMaskRecord, shown));
  std::vector<MadeMask> made;
  std::stringstream lines(text.value_or(""));
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    ++n;
    std::optional<MadeMask> m = ParseMade(line);
    if (!m) {
      return Error::New("pmset's record " + shown + " is damaged at line " + std::to_string(n));
    }
    made.push_back(std::move(*m));
  }
  return made;
}

Error WriteRecord(const StateLock& lock, const std::vector<MadeMask>& made) {
  return atomicfile::AtomicWriteAt(lock.dir(), kMaskRecord, lock.path() + "/" + kMaskRecord,
                                   FormatRecord(made), 0600);
}

// Whether the link at the unit's runtime place is one pmset made and recorded.
bool Ours(const SleepUnit& u, const std::vector<MadeMask>& made) {
  return u.runtime.kind == Entry::Kind::kMask &&
         std::find(made.begin(), made.end(), MadeMask{u.name, u.runtime.id}) != made.end();
}

// Removes what a run cut short left in pmset's directory: links never moved into place (a record
// naming one is dropped with it) and half-written records.
// Removes the entries of one directory that pick chooses by name and type: what a run cut short
// left there.
Error RemoveLeftovers(int dir, const std::string& path,
                      const std::function<bool(const std::string&, mode_t)>& pick,
                      const std::function<void(std::string_view)>& step) {
  Fd copy(::dup(dir));
  if (!copy) return Errno("open " + path);
  DIR* d = ::fdopendir(copy.get());
  if (d == nullptr) return Errno("open " + path);
  copy.release();
  std::vector<std::string> leftovers;
  while (struct dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    struct stat st {};
    if (name != "." && name != ".." &&
        ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && pick(name, st.st_mode)) {
      leftovers.push_back(name);
    }
  }
  ::closedir(d);
  for (const std::string& name : leftovers) {
    step("clean " + name);
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Errno("remove " + path + "/" + name);
    }
  }
  return leftovers.empty() ? Error() : SyncDirectory(dir, path);
}

// Removes what a run cut short left: new masks that never reached their place in the runtime unit
// directory (when it is there), and temporary records and links in pmset's own directory.
Error Sweep(const StateLock& lock, const Place& units,
            const std::function<void(std::string_view)>& step) {
  if (units.fd) {
    const auto new_link = [](const std::string& name, mode_t mode) {
      return S_ISLNK(mode) && name.rfind(kNewLinkPrefix, 0) == 0;
    };
    QUIL_TRY(RemoveLeftovers(units.fd.get(), units.path, new_link, step));
  }
  const std::string temp_record = std::string(kMaskRecord) + ".tmp.";
  const auto temporary = [&](const std::string& name, mode_t mode) {
    return S_ISLNK(mode) || (S_ISREG(mode) && name.rfind(temp_record, 0) == 0);
  };
  return RemoveLeftovers(lock.dir(), lock.path(), temporary, step);
}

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
  const power::Look look(root);
  Supplies s;
  std::optional<std::vector<std::string>> batteries = look.InternalBatteries();
  s.tree = batteries.has_value();
  if (batteries && !batteries->empty()) {
    s.battery = true;
    s.external = look.ExternalPower(batteries->front()).value_or(false);
  }
  return s;
}

std::string LiveText(const Machine& m, const Supplies& supplies) {
  const std::vector<SleepUnit> units = m.SleepUnits();
  // A partial set of masks (a change that was cut short) shows as what it is.
  std::string masked;
  size_t count = 0;
  for (const SleepUnit& u : units) {
    if (!u.Masked()) continue;
    masked += (masked.empty() ? "" : " ") + u.name;
    ++count;
  }
  std::string out = "System-wide power settings:\n";
  out += std::string(" SleepDisabled\t\t") + (count == units.size() ? "1" : "0") + "\n";
  if (count > 0 && count < units.size()) out += " SleepUnitsMasked\t" + masked + "\n";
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

// Earlier builds masked in the administrator's directory and recorded only the unit names, in
// the directory that keeps the profile; a lease they began is still undone: every listed unit
// whose place there still holds a mask.
Error UndoOlderMasks(const std::string& root, const Place& admin,
                     const std::function<void(std::string_view)>& step, bool* changed) {
  const std::string dir_path = sysroot::Under(root, kProfileDirectory);
  const std::string file = dir_path + "/" + kOldMaskRecord;
  QUIL_TRY(Fd dir, OpenDirectory(root, kProfileDirectory, Walk::kRead));
  if (!dir) return {};
  QUIL_TRY(std::optional<std::string> text, ReadCapped(dir.get(), kOldMaskRecord, file));
  if (!text) return {};
  if (admin.err) return admin.err;
  bool removed = false;
  for (const std::string& name : Fields(*text)) {
    if (!IsSleepUnit(name) || Inspect(admin, name).kind != Entry::Kind::kMask) continue;
    step("unmask old " + name);
    if (::unlinkat(admin.fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return Errno("unmask " + admin.path + "/" + name);
    }
    removed = *changed = true;
  }
  if (removed) {
    QUIL_TRY(SyncDirectory(admin.fd.get(), admin.path));
  }
  step("forget old record");
  if (::unlinkat(dir.get(), kOldMaskRecord, 0) != 0 && errno != ENOENT) {
    return Errno("remove " + file);
  }
  return SyncDirectory(dir.get(), dir_path);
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
    "       pmset -a disablesleep 0|1|keep\n"
    "       pmset -b lowpowermode 0|1\n";

// Whether the profile is the one low-power mode stands for.
bool IsLow(const Profile& p) {
  // Without the list of choices "quiet" still counts: nothing lower is known to be offered.
  const std::string low =
      p.choices.empty() ? (p.current == "quiet" ? "quiet" : "low-power") : LowProfile(p.choices);
  return !low.empty() && p.current == low;
}

}  // namespace

std::string LowProfile(const std::vector<std::string>& choices) {
  if (Offered(choices, "low-power")) return "low-power";
  if (Offered(choices, "quiet")) return "quiet";
  return "";
}

bool BootedWithSystemd(const std::string& root) {
  Result<Fd> units = OpenDirectory(root, kRuntimeUnitDirectory, Walk::kRead);
  if (units.err() || !units.value()) return false;
  Result<Fd> proc = OpenDirectory(root, DirOf(kInitName), Walk::kRead);
  if (proc.err() || !proc.value()) return false;
  Result<std::optional<std::string>> name =
      ReadCapped(proc.value().get(), NameOf(kInitName), sysroot::Under(root, kInitName));
  if (name.err() || !name.value()) return false;
  return *name.value() == "systemd\n" || *name.value() == "systemd";
}

bool ReloadsManager(const std::string& root) { return !Sandboxed(root) && BootedWithSystemd(root); }

Machine::Machine(std::string root, StepHook hook)
    : root_(std::move(root)), hook_(std::move(hook)) {}

std::string Machine::path(std::string_view absolute) const {
  return sysroot::Under(root_, absolute);
}

void Machine::step(std::string_view name) const {
  if (hook_) hook_(name);
}

std::vector<SleepUnit> Machine::SleepUnits() const {
  return InspectUnits(OpenPlace(root_, kUnitDirectory), OpenPlace(root_, kRuntimeUnitDirectory));
}

bool Machine::SleepDisabled() const {
  for (const SleepUnit& u : SleepUnits()) {
    if (!u.Masked()) return false;
  }
  return true;
}

Result<Fd> Machine::openProfileDirectory() const {
  static_assert(DirOf(kProfile) == DirOf(kProfileChoices));
  const std::string shown = path(DirOf(kProfile));
  QUIL_TRY(Fd dir, OpenDirectory(root_, DirOf(kProfile), Walk::kRead));
  // On the machine itself the profile is the kernel's attribute, never a file put in its place.
  struct statfs fs {};
  if (dir && !Sandboxed(root_) && (::fstatfs(dir.get(), &fs) != 0 || fs.f_type != SYSFS_MAGIC)) {
    return Error::New("refusing " + shown + ": not the kernel's sysfs");
  }
  return dir;
}

Result<std::optional<Profile>> Machine::ReadProfile() const {
  QUIL_TRY(Fd dir, openProfileDirectory());
  if (!dir) return std::optional<Profile>();
  QUIL_TRY(std::optional<std::string> current,
           ReadCapped(dir.get(), NameOf(kProfile), path(kProfile)));
  if (!current) return std::optional<Profile>();
  std::vector<std::string> fields = Fields(*current);
  if (fields.size() != 1) return std::optional<Profile>();
  Profile p{fields[0], {}};
  // Missing choices are an older kernel's; unreadable ones are refused like the profile itself,
  // since a choice made without them could be one the machine does not offer.
  QUIL_TRY(std::optional<std::string> choices,
           ReadCapped(dir.get(), NameOf(kProfileChoices), path(kProfileChoices)));
  if (choices) p.choices = Fields(*choices);
  return std::optional<Profile>(std::move(p));
}

std::optional<bool> Machine::LowPower() const {
  Result<std::optional<Profile>> p = ReadProfile();
  if (p.err() || !p.value()) return std::nullopt;
  return IsLow(*p.value());
}

Error Machine::reloadManager() const {
  if (!ReloadsManager(root_)) return {};
  // The links on disk are the change; the manager only has to re-read them, which SIGHUP asks
  // for as daemon-reload does, without waiting for it. A reload can take seconds on a loaded
  // machine (every generator runs again), and waiting would report a correct change as failed.
  // Queued is enough: PID 1 takes the signal ahead of the requests that reach it afterwards, so
  // a suspend asked for after this returns is served from the reloaded units.
  if (::kill(1, SIGHUP) != 0) return Errno("ask the service manager to reload the sleep units");
  return {};
}

namespace {

// One change of the sleep masks under pmset's lock: what the unit directories hold, what the
// record proves pmset's, and the steps that mask or unmask.
struct SleepChange {
  const std::string& root;
  const StateLock& lock;
  const std::function<void(std::string_view)>& step;
  std::vector<MadeMask> record;
  Place admin;
  Place runtime;
  std::vector<SleepUnit> units;
  // The recorded links still at their places. One no longer there was never moved there, or
  // someone removed or replaced it: nothing there is pmset's to remove any more.
  std::vector<MadeMask> made;
  bool changed = false;

  // Masks bind only a running systemd, and the administrator's directory hides ours, and a place
  // someone else filled is theirs: any of these refuses the whole change.
  Error RefuseMasking() const {
    // Elsewhere masks would report sleep disabled while nothing honours them, and the runtime
    // unit directory made for them would make the machine pass for one booted with systemd.
    if (!Sandboxed(root) && !BootedWithSystemd(root)) {
      return Error::New("cannot disable sleep: the machine does not run systemd");
    }
    std::string foreign;
    for (const SleepUnit& u : units) {
      if (u.admin.kind != Entry::Kind::kAbsent) {
        foreign += "\n  " + admin.path + "/" + u.name + " (" + u.admin.detail + ")";
      }
      if (u.runtime.kind != Entry::Kind::kAbsent && !Ours(u, record)) {
        foreign += "\n  " + runtime.path + "/" + u.name + " (" + u.runtime.detail + ")";
      }
    }
    if (foreign.empty()) return {};
    return Error::New(
        "cannot disable sleep: these were not made by pmset and are left as they are:" + foreign);
  }

  Error Mask() {
    std::vector<std::string> missing;
    for (const SleepUnit& u : units) {
      if (u.runtime.kind == Entry::Kind::kAbsent) missing.push_back(u.name);
    }
    if (missing.empty()) {
      if (made == record) return {};
      step("record");
      return WriteRecord(lock, made);
    }
    QUIL_TRY(Fd dir, OpenDirectory(root, kRuntimeUnitDirectory, Walk::kMake));
    // Each link is made under a hidden name and recorded before it is moved into place (the move
    // keeps it), so at any instant the record claims only links pmset made, and a run cut short
    // leaves nothing at a unit's place that pmset cannot prove its own.
    Error failed = LinkAndRecord(dir.get(), missing);
    if (!failed) failed = MoveIntoPlace(dir.get(), missing);
    for (const std::string& name : missing) {
      ::unlinkat(dir.get(), (kNewLinkPrefix + name).c_str(), 0);
    }
    if (changed) failed = Error::Join({failed, SyncDirectory(dir.get(), runtime.path)});
    return failed;
  }

  Error LinkAndRecord(int dir, const std::vector<std::string>& missing) {
    for (const std::string& name : missing) {
      const std::string temp = kNewLinkPrefix + name;
      step("link " + name);
      struct stat st {};
      if (::symlinkat(kMaskTarget, dir, temp.c_str()) != 0 ||
          ::fstatat(dir, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Errno("link " + runtime.path + "/" + temp);
      }
      made.push_back({name, IdOf(st)});
    }
    step("record");
    return WriteRecord(lock, made);
  }

  Error MoveIntoPlace(int dir, const std::vector<std::string>& missing) {
    for (const std::string& name : missing) {
      step("mask " + name);
      if (::renameat2(dir, (kNewLinkPrefix + name).c_str(), dir, name.c_str(), RENAME_NOREPLACE) ==
          0) {
        changed = true;
        continue;
      }
      const std::string at = runtime.path + "/" + name;
      return errno == EEXIST ? Error::New("cannot disable sleep: " + at +
                                          " appeared meanwhile, was not made by pmset and is "
                                          "left as it is")
                             : Errno("mask " + at);
    }
    return {};
  }

  Error Unmask(std::string* notes) {
    Error failed = UndoOlderMasks(root, admin, step, &changed);
    units = InspectUnits(admin, runtime);
    bool unmasked = false;
    for (const SleepUnit& u : units) {
      if (failed) break;
      if (Ours(u, made)) {
        step("unmask " + u.name);
        if (::unlinkat(runtime.fd.get(), u.name.c_str(), 0) != 0 && errno != ENOENT) {
          failed = Errno("unmask " + runtime.path + "/" + u.name);
          break;
        }
        unmasked = changed = true;
      } else if (u.runtime.kind == Entry::Kind::kMask) {
        *notes += "sleep stays disabled by " + runtime.path + "/" + u.name +
                  ", which pmset did not make (systemctl unmask --runtime " + u.name + ")\n";
      }
      if (u.admin.kind == Entry::Kind::kMask) {
        *notes += "sleep stays disabled by " + admin.path + "/" + u.name +
                  ", which pmset did not make (systemctl unmask " + u.name + ")\n";
      }
    }
    if (unmasked) failed = Error::Join({failed, SyncDirectory(runtime.fd.get(), runtime.path)});
    // Only once the links are gone: until then the record still proves them pmset's.
    if (!failed && !record.empty()) {
      step("record");
      failed = WriteRecord(lock, {});
    }
    return failed;
  }
};

}  // namespace

Error Machine::SetSleepDisabled(bool disabled, std::string* notes) {
  StateLock lock;
  QUIL_TRY(lock.Take(root_));
  const std::function<void(std::string_view)> hook = [this](std::string_view name) { step(name); };
  QUIL_TRY(std::vector<MadeMask> record, ReadRecord(lock));
  SleepChange change{root_,
                     lock,
                     hook,
                     std::move(record),
                     OpenPlace(root_, kUnitDirectory),
                     OpenPlace(root_, kRuntimeUnitDirectory),
                     {},
                     {}};
  change.units = InspectUnits(change.admin, change.runtime);
  if (disabled) {
    QUIL_TRY(change.RefuseMasking());
  }
  QUIL_TRY(Sweep(lock, change.runtime, hook));
  for (const SleepUnit& u : change.units) {
    if (Ours(u, change.record)) change.made.push_back({u.name, u.runtime.id});
  }
  Error failed = disabled ? change.Mask() : change.Unmask(notes);
  // Whatever changed on disk is shown to the manager, also when a later step failed.
  if (change.changed) failed = Error::Join({failed, reloadManager()});
  return failed;
}

Error Machine::KeepSleepMasks() {
  StateLock lock;
  QUIL_TRY(lock.Take(root_));
  QUIL_TRY(const std::vector<MadeMask> record, ReadRecord(lock));
  const Place runtime = OpenPlace(root_, kRuntimeUnitDirectory);
  QUIL_TRY(Sweep(lock, runtime, [this](std::string_view name) { step(name); }));
  if (record.empty()) return {};
  // The masks stay as they are; without the record they are no longer pmset's to remove.
  step("record");
  return WriteRecord(lock, {});
}

namespace {

// The profile that low power mode switches to.
Result<std::string> LowTarget(const Profile& p) {
  if (p.choices.empty()) return std::string("low-power");
  std::string target = LowProfile(p.choices);
  if (!target.empty()) return target;
  std::string offered;
  for (const std::string& c : p.choices) offered += (offered.empty() ? "" : " ") + c;
  return Error::New(
      "low power mode is not supported on this machine (profiles offered: " + offered + ")");
}

// The profile that ends low power mode: the one it replaced when that is still offered, else
// "balanced", else the first other one offered.
Result<std::string> RestoreTarget(const Profile& p, const std::vector<std::string>& saved) {
  const std::string lowest = LowProfile(p.choices);
  auto usable = [&](const std::string& name) {
    return name != lowest && name != "low-power" && (p.choices.empty() || Offered(p.choices, name));
  };
  if (saved.size() == 1 && usable(saved[0])) return saved[0];
  if (usable("balanced")) return std::string("balanced");
  for (const std::string& c : p.choices) {
    if (usable(c)) return c;
  }
  return Error::New("no profile other than the low-power one is offered");
}

// The kernel's attribute is written in place; it cannot be replaced.
Error WriteProfile(int profile_dir, const std::string& file, const std::string& target) {
  Fd fd(::openat(profile_dir, NameOf(kProfile).c_str(),
                 O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Errno("open " + file);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Errno("stat " + file);
  if (!S_ISREG(st.st_mode)) return Error::New("write " + file + ": not a regular file");
  const std::string line = target + "\n";
  const ssize_t n = ::write(fd.get(), line.data(), line.size());
  const int write_errno = errno;
  const bool closed = ::close(fd.release()) == 0;
  if (n != static_cast<ssize_t>(line.size())) {
    errno = n < 0 ? write_errno : EIO;
    return Errno("set " + file + " to " + target);
  }
  if (!closed) return Errno("set " + file + " to " + target);
  return {};
}

}  // namespace

Error Machine::SetLowPower(bool on) {
  StateLock lock;
  QUIL_TRY(lock.Take(root_));
  QUIL_TRY(const std::optional<Profile> p, ReadProfile());
  if (!p) {
    return Error::New("low power mode is not supported on this machine (no readable " +
                      path(kProfile) + ")");
  }
  if (IsLow(*p) == on) return {};
  const std::string record = path(kProfileDirectory) + "/" + kProfileRecord;

  std::string target;
  Fd dir;
  if (on) {
    QUIL_TRY(target, LowTarget(*p));
    QUIL_TRY(dir, OpenDirectory(root_, kProfileDirectory, Walk::kMakePrivate));
    step("remember");
    if (Error err =
            atomicfile::AtomicWriteAt(dir.get(), kProfileRecord, record, p->current + "\n", 0600)) {
      return err;
    }
  } else {
    QUIL_TRY(dir, OpenDirectory(root_, kProfileDirectory, Walk::kRead));
    std::vector<std::string> saved;
    if (dir) {
      QUIL_TRY(std::optional<std::string> text, ReadCapped(dir.get(), kProfileRecord, record));
      saved = Fields(text.value_or(""));
    }
    QUIL_TRY(target, RestoreTarget(*p, saved));
  }
  step("profile");
  const std::string file = path(kProfile);
  QUIL_TRY(Fd profile_dir, openProfileDirectory());
  if (!profile_dir) return Error::New("open " + file + ": " + std::strerror(ENOENT));
  QUIL_TRY(WriteProfile(profile_dir.get(), file, target));
  if (!on && dir) {
    step("forget");
    if (::unlinkat(dir.get(), kProfileRecord, 0) != 0 && errno != ENOENT) {
      return Errno("remove " + record);
    }
    return SyncDirectory(dir.get(), path(kProfileDirectory));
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
  } else if (args.size() == 3 && ((args[0] == "-a" && args[1] == "disablesleep" &&
                                   (args[2] == "0" || args[2] == "1" || args[2] == "keep")) ||
                                  (args[0] == "-b" && args[1] == "lowpowermode" &&
                                   (args[2] == "0" || args[2] == "1")))) {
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
    Error e = args[0] == "-b"     ? machine.SetLowPower(args[2] == "1")
              : args[2] == "keep" ? machine.KeepSleepMasks()
                                  : machine.SetSleepDisabled(args[2] == "1", &notes);
    std::stringstream lines(notes);
    for (std::string line; std::getline(lines, line);) *err += "pmset: " + line + "\n";
    if (e) {
      *err += "pmset: " + e.Text() + "\n";
      return 1;
    }
    return 0;
  }

  if (Sandboxed(root)) {
    // A test's own output, of whatever size the test wants.
    std::ifstream given(op == "live" ? testing::LiveOverride(root) : testing::CustomOverride(root),
                        std::ios::binary);
    if (given) {
      *out += std::string(std::istreambuf_iterator<char>(given), {});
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
