#include "backend/linux/power/power.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>

#include "backend/primitives/fd/fd.h"

namespace quil::power {
namespace {

std::string_view TrimASCII(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The entries of a directory in name order; absent when it cannot be read. One descriptor and
// the kernel's own listing call: this runs for three directories on every tick.
std::optional<std::vector<std::string>> ListDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::vector<std::string> names;
  alignas(dirent64) char buf[8192];
  for (;;) {
    ssize_t n = ::getdents64(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      at += e->d_reclen;
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The first line of an attribute's text, without surrounding white space.
std::string AttributeText(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl != std::string_view::npos) text = text.substr(0, nl);
  return std::string(TrimASCII(text));
}

// Reads the start of fd's content into buf; -1 on failure. Attributes are small: one call is the
// whole of one (a file that keeps going is not one).
ssize_t ReadStart(int fd, char (&buf)[4096]) {
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Opens a small regular file for reading; nothing when it is missing (errno tells) or not a
// regular file (a FIFO or a device under the tree is never read).
Fd OpenRegular(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return Fd();
  }
  return fd;
}

bool IsAdapterType(std::string_view type) {
  return type == "Mains" || type == "Wireless" || type.substr(0, 3) == "USB";
}

// An internal battery: the kernel's battery class not scoped to a peripheral device.
bool IsInternalBattery(std::string_view type, const std::optional<std::string>& scope) {
  return type == "Battery" && (!scope || *scope != "Device");
}

// A battery bay the firmware lists while it is empty.
bool EmptyBay(const std::optional<std::string>& present) { return present && *present == "0"; }

std::optional<bool> ParseLid(std::string_view text) {
  // "state:      open" / "state:      closed"
  text = TrimASCII(text);
  if (text.substr(0, 6) != "state:") return std::nullopt;
  std::string_view v = TrimASCII(text.substr(6));
  if (v == "open") return false;
  if (v == "closed") return true;
  return std::nullopt;
}

// A directory that had no entry added, removed or renamed since a was taken. The link count
// catches a subdirectory made or removed even within one tick of a coarse file-system clock.
bool SameDirectory(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_nlink == b.st_nlink &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The trip points of a thermal zone worth comparing with its temperature: the file of each
// point's temperature and the state it marks.
using Trips = std::vector<std::pair<std::string, int>>;

// Attribute files stay open from one look at the machine to the next: the tick reads the same
// dozen files every second, and reading an open file again is one call where opening it by path
// is four. Each directory is looked at (stat) once per look. An open attribute reads its current
// value; what else is kept (the open files, the files known to be missing, the listing, the trip
// points' kinds) holds while the directory has had no entry added, removed or replaced, which its
// identity, link count and times tell; otherwise it is read afresh. The kernel's own listings are
// read every time, since its directories do not always show a change in their times.
class KeptFiles {
 public:
  static KeptFiles& Get() {
    static KeptFiles* kept = new KeptFiles();
    return *kept;
  }

  uint64_t NewLook() { return looks_.fetch_add(1) + 1; }

  // Whether dir is a directory in this look.
  bool Check(const std::string& dir, uint64_t look) {
    std::lock_guard<std::mutex> lock(mu_);
    return checked(dir, look).exists;
  }

  std::optional<std::string> Read(const std::string& dir, std::string_view name, uint64_t look) {
    std::lock_guard<std::mutex> lock(mu_);
    Dir& d = checked(dir, look);
    if (!d.exists) return std::nullopt;
    char buf[4096];
    auto it = d.files.find(name);
    if (it != d.files.end()) {
      if (!it->second) return std::nullopt;
      const ssize_t n = ReadStart(it->second.get(), buf);
      if (n >= 0) return AttributeText(std::string_view(buf, static_cast<size_t>(n)));
      close(d, it);
    }
    Fd fd = OpenRegular(dir + "/" + std::string(name));
    if (!fd) {
      if (errno == ENOENT) d.files.emplace(std::string(name), Fd());
      return std::nullopt;
    }
    const ssize_t n = ReadStart(fd.get(), buf);
    if (n >= 0 && open_ < kMaxOpen) {
      d.files.emplace(std::string(name), std::move(fd));
      ++open_;
    }
    if (n < 0) return std::nullopt;
    return AttributeText(std::string_view(buf, static_cast<size_t>(n)));
  }

  // The entries of dir in name order; absent when it cannot be read.
  std::optional<std::vector<std::string>> List(const std::string& dir, uint64_t look) {
    std::lock_guard<std::mutex> lock(mu_);
    Dir& d = checked(dir, look);
    if (!d.exists) return std::nullopt;
    if (d.names) return d.names;
    std::optional<std::vector<std::string>> names = ListDir(dir);
    if (!d.kernel) d.names = names;
    return names;
  }

  // A point's kind is fixed by its driver, so the kinds are read again only when the zone's
  // directory changed; the temperatures, which may be set, are read on every look.
  Trips TripsOf(const std::string& zone, uint64_t look) {
    std::lock_guard<std::mutex> lock(mu_);
    Dir& d = checked(zone, look);
    if (!d.exists) return {};
    if (!d.trips) {
      Trips trips;
      for (int i = 0; i < 64; ++i) {
        const std::string trip = "trip_point_" + std::to_string(i);
        std::optional<std::string> type = ReadAttribute(zone + "/" + trip + "_type");
        if (!type) break;
        int level = kNominal;
        if (*type == "passive") level = kFair;
        if (*type == "hot") level = kSerious;
        if (*type == "critical") level = kCritical;
        if (level != kNominal) trips.emplace_back(trip + "_temp", level);
      }
      d.trips = std::move(trips);
    }
    return *d.trips;
  }

 private:
  struct Dir {
    bool exists = false;
    bool kernel = false;
    uint64_t look = 0;
    struct stat key {};
    std::map<std::string, Fd, std::less<>> files;  // nothing held: known to be missing
    std::optional<Trips> trips;
    std::optional<std::vector<std::string>> names;
  };
  // Descriptors kept at most; beyond them files are read and closed as before.
  static constexpr size_t kMaxOpen = 128;

  Dir& checked(const std::string& dir, uint64_t look) {
    auto found = dirs_.find(dir);
    if (found == dirs_.end()) {
      // Names come and go (chargers plugged in, zones of a docked device): forget directories
      // that were not looked at in this look before keeping more.
      if (dirs_.size() >= 64) {
        for (auto it = dirs_.begin(); it != dirs_.end();) {
          if (it->second.look != look) {
            forget(it->second);
            it = dirs_.erase(it);
          } else {
            ++it;
          }
        }
      }
      found = dirs_.emplace(dir, Dir{}).first;
    }
    Dir& d = found->second;
    if (d.look == look) return d;
    d.look = look;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      forget(d);
      d.exists = false;
      return d;
    }
    if (!d.exists || !SameDirectory(d.key, st)) {
      forget(d);
      if (!d.exists || st.st_dev != d.key.st_dev || st.st_ino != d.key.st_ino) {
        struct statfs fs {};
        d.kernel = ::statfs(dir.c_str(), &fs) == 0 &&
                   (fs.f_type == SYSFS_MAGIC || fs.f_type == PROC_SUPER_MAGIC);
      }
    }
    d.key = st;
    d.exists = true;
    return d;
  }

  void close(Dir& d, std::map<std::string, Fd, std::less<>>::iterator it) {
    if (it->second) --open_;
    d.files.erase(it);
  }

  void forget(Dir& d) {
    while (!d.files.empty()) close(d, d.files.begin());
    d.trips.reset();
    d.names.reset();
  }

  std::mutex mu_;
  std::atomic<uint64_t> looks_{0};
  std::map<std::string, Dir, std::less<>> dirs_;
  size_t open_ = 0;
};

}  // namespace

std::optional<std::string> ReadAttribute(const std::string& path) {
  Fd fd = OpenRegular(path);
  if (!fd) return std::nullopt;
  char buf[4096];
  ssize_t n = ReadStart(fd.get(), buf);
  if (n < 0) return std::nullopt;
  return AttributeText(std::string_view(buf, static_cast<size_t>(n)));
}

std::optional<int64_t> ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (v > limit + (negative ? 1 : 0)) return std::nullopt;
  if (negative)
    return v == limit + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

Look::Look(std::string root) : root_(std::move(root)), look_(KeptFiles::Get().NewLook()) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (root_ == "/") root_.clear();
}

std::string Look::supplyDir() const { return root_ + "/sys/class/power_supply"; }

const std::optional<std::vector<std::string>>& Look::supplies() const {
  if (!supplies_) supplies_ = KeptFiles::Get().List(supplyDir(), look_);
  return *supplies_;
}

const std::optional<std::string>& Look::attribute(const std::string& path, const char* name) const {
  std::string file = path + "/" + name;
  auto it = attributes_.find(file);
  if (it == attributes_.end()) {
    std::optional<std::string> value = KeptFiles::Get().Read(path, name, look_);
    it = attributes_.emplace(std::move(file), std::move(value)).first;
  }
  return it->second;
}

bool Look::internalBattery(const std::string& path) const {
  const std::optional<std::string>& type = attribute(path, "type");
  return type && IsInternalBattery(*type, attribute(path, "scope"));
}

std::optional<int64_t> Look::number(const std::string& path, const char* name) const {
  const std::optional<std::string>& text = attribute(path, name);
  if (!text) return std::nullopt;
  return ParseInteger(*text);
}

std::optional<bool> Look::ExternalPower(const std::string& battery) const {
  auto known = external_.find(battery);
  if (known != external_.end()) return known->second;
  std::optional<bool> external;
  bool adapters = false;
  if (const auto& names = supplies()) {
    for (const std::string& name : *names) {
      const std::string path = supplyDir() + "/" + name;
      const std::optional<std::string>& type = attribute(path, "type");
      if (!type || !IsAdapterType(*type)) continue;
      const std::optional<std::string>& online = attribute(path, "online");
      if (!online) continue;
      adapters = true;
      if (*online == "1") {
        external = true;
        break;
      }
    }
  }
  if (adapters && !external) external = false;
  if (!adapters) {
    // No adapter to ask: the battery's own status tells whether power comes from outside.
    const std::optional<std::string>& status = attribute(battery, "status");
    if (status && (*status == "Charging" || *status == "Full" || *status == "Not charging")) {
      external = true;
    } else if (status && *status == "Discharging") {
      external = false;
    }
  }
  external_.emplace(battery, external);
  return external;
}

std::optional<std::vector<std::string>> Look::InternalBatteries() const {
  const auto& names = supplies();
  if (!names) return std::nullopt;
  std::vector<std::string> batteries;
  for (const std::string& name : *names) {
    const std::string path = supplyDir() + "/" + name;
    if (internalBattery(path) && !EmptyBay(attribute(path, "present"))) {
      batteries.push_back(path);
    }
  }
  return batteries;
}

std::optional<std::vector<Source>> Look::Sources() const {
  const auto& names = supplies();
  if (!names) return std::nullopt;
  std::vector<Source> sources;
  Source internal;
  for (const std::string& name : *names) {
    const std::string path = supplyDir() + "/" + name;
    const std::optional<std::string>& type = attribute(path, "type");
    // Adapters feed the sources; they are not sources themselves.
    if (type && IsAdapterType(*type)) continue;
    if (type && IsInternalBattery(*type, attribute(path, "scope"))) {
      if (EmptyBay(attribute(path, "present"))) continue;
      if (internal.members.empty()) {
        internal.path = path;
        sources.push_back(internal);
      }
      internal.members.push_back(path);
      continue;
    }
    sources.push_back({path, {path}});
  }
  for (Source& source : sources) {
    if (source.path == internal.path) source.members = internal.members;
  }
  return sources;
}

std::optional<SourceReading> Look::Read(const Source& source) const {
  if (!KeptFiles::Get().Check(source.path, look_)) return std::nullopt;
  SourceReading reading;
  const std::optional<std::string>& type = attribute(source.path, "type");
  if (!type) return reading;
  if (IsInternalBattery(*type, attribute(source.path, "scope"))) {
    reading.kind = SourceKind::kInternalBattery;
  } else if (*type == "UPS") {
    reading.kind = SourceKind::kUPS;
  } else {
    reading.kind = SourceKind::kAccessory;
  }
  reading.external = ExternalPower(source.path);
  readCharge(source.members.empty() ? std::vector<std::string>{source.path} : source.members,
             reading);
  return reading;
}

// The kernel reports energy or charge counters, or only a percentage. Several batteries add up
// when they all count in the same unit; otherwise each counts by its percentage.
void Look::readCharge(const std::vector<std::string>& members, SourceReading& reading) const {
  const std::pair<const char*, const char*> pairs[] = {
      {"energy_now", "energy_full"}, {"charge_now", "charge_full"}, {"capacity", nullptr}};
  auto add = [](std::optional<int64_t>& sum, std::optional<int64_t> v) {
    if (!sum || !v || __builtin_add_overflow(*sum, *v, &*sum)) sum = std::nullopt;
  };
  for (const auto& [now_file, full_file] : pairs) {
    bool all = true;
    for (const std::string& m : members) all = all && attribute(m, now_file).has_value();
    if (!all) continue;
    std::optional<int64_t> current = 0;
    std::optional<int64_t> maximum = 0;
    for (const std::string& m : members) {
      add(current, number(m, now_file));
      add(maximum, full_file ? number(m, full_file) : std::optional<int64_t>(100));
    }
    reading.now = current;
    reading.full = maximum;
    return;
  }
}

std::string Look::LidDirectory() const { return root_ + "/proc/acpi/button/lid"; }

std::optional<bool> Look::LidClosed() const {
  const std::string dir = LidDirectory();
  std::optional<std::vector<std::string>> lids = KeptFiles::Get().List(dir, look_);
  if (!lids) return std::nullopt;
  for (const std::string& lid : *lids) {
    std::optional<std::string> state = KeptFiles::Get().Read(dir + "/" + lid, "state", look_);
    if (!state) continue;
    if (std::optional<bool> closed = ParseLid(*state)) return closed;
  }
  return std::nullopt;
}

ThermalState Look::Thermal() const {
  const std::string dir = root_ + "/sys/class/thermal";
  std::optional<std::vector<std::string>> names = KeptFiles::Get().List(dir, look_);
  int worst = kNominal;
  if (!names) return kNominal;
  for (const std::string& name : *names) {
    if (name.rfind("thermal_zone", 0) != 0) continue;
    const std::string zone = dir + "/" + name;
    KeptFiles& kept = KeptFiles::Get();
    std::optional<std::string> mode = kept.Read(zone, "mode", look_);
    if (mode && *mode == "disabled") continue;
    std::optional<std::string> temp_text = kept.Read(zone, "temp", look_);
    std::optional<int64_t> temp = temp_text ? ParseInteger(*temp_text) : std::nullopt;
    if (!temp) continue;
    for (const auto& [temp_file, level] : kept.TripsOf(zone, look_)) {
      if (level <= worst) continue;
      std::optional<std::string> trip_text = kept.Read(zone, temp_file, look_);
      std::optional<int64_t> at = trip_text ? ParseInteger(*trip_text) : std::nullopt;
      // Unused trip points read as an invalid temperature (-274000 and the like).
      if (at && *at > 0 && *temp >= *at) worst = level;
    }
  }
  return static_cast<ThermalState>(worst);
}

}  // namespace quil::power
