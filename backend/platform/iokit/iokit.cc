/*
 * Answers power, lid and thermal queries by reading small text files of sysfs and procfs below a
 * configurable root. Supply names, the attributes fetched through attribute() and the
 * external-power answers stay in the Platform object after their first read, so a new object is
 * needed to see them change; battery counters, lid state and temperatures are read on each call.
 * An absent optional means the source could not be read or gave no usable answer, which callers
 * must keep apart from an empty list or a zero.
 */
#include "backend/platform/iokit/iokit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>

#include "backend/primitives/fd/fd.h"

namespace quil::iokit {
namespace {

// Newlines are not stripped here; ReadAttribute cuts the text at the first one before trimming.
std::string_view TrimASCII(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The entries of a directory in name order; absent when it cannot be read.
std::optional<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared again after each entry because the work on the name may set it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  // Taken before closedir, which may overwrite errno.
  const bool failed = errno != 0;
  ::closedir(d);
  if (failed) return std::nullopt;
  // The kernel promises no order, and callers take the first battery or lid, so sorting keeps
  // their choice stable.
  std::sort(names.begin(), names.end());
  return names;
}

bool IsAdapterType(std::string_view type) {
  return type == "Mains" || type == "Wireless" || type.substr(0, 3) == "USB";
}

// An internal battery: the kernel's battery class not scoped to a peripheral device.
bool IsInternalBattery(std::string_view type, const std::optional<std::string>& scope) {
  // A missing scope counts as internal; only the exact word "Device" rules a battery out.
  return type == "Battery" && (!scope || *scope != "Device");
}

// A battery bay the firmware lists while it is empty.
bool EmptyBay(const std::optional<std::string>& present) {
  // A battery without a present file counts as fitted.
  return present && *present == "0";
}

// True means closed: "state:      closed" loses its first six characters, is trimmed to "closed"
// and gives true. Any other word gives no answer.
std::optional<bool> ParseLid(std::string_view text) {
  // "state:      open" / "state:      closed"
  text = TrimASCII(text);
  if (text.substr(0, 6) != "state:") return std::nullopt;
  std::string_view v = TrimASCII(text.substr(6));
  if (v == "open") return false;
  if (v == "closed") return true;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ReadAttribute(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the file type check below
  // could refuse it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Attributes are small; a file that keeps going is not one.
  char buf[4096];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
    // A short read is the end of an attribute (and of any small regular file): asking again only
    // to be told so costs a system call per attribute.
    if (got < sizeof buf) break;
  }
  fd.reset();
  std::string_view text(buf, got);
  // Only the first line counts, so "Battery\n" gives "Battery". An empty file gives an empty
  // string, not an absent value.
  size_t nl = text.find('\n');
  if (nl != std::string_view::npos) text = text.substr(0, nl);
  return std::string(TrimASCII(text));
}

// Takes an optional sign and then digits only: "-12" gives -12, while "", "-", "1.5" and " 7" give
// nothing.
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
    // Keeps v * 10 + 9 within 64 bits. No valid number is lost, since another digit on a value
    // this large would already pass the int64 limit.
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
  // sign. That magnitude does not fit int64_t, so it is returned as the minimum instead of being
  // negated.
  if (v > limit + (negative ? 1 : 0)) return std::nullopt;
  if (negative)
    return v == limit + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

// The root is kept without trailing slashes because paths are built by appending "/sys/..." to it:
// "/tmp/x//" becomes "/tmp/x", and "/" becomes empty.
Platform::Platform(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (root_ == "/") root_.clear();
}

std::string Platform::supplyDir() const { return root_ + "/sys/class/power_supply"; }

const std::optional<std::vector<std::string>>& Platform::supplies() const {
  // The outer optional tells whether the directory was tried, the inner one whether it could be
  // read. A failure is kept too and not tried again.
  if (!supplies_) supplies_ = ListDir(supplyDir());
  return *supplies_;
}

// Absent values are cached like present ones. The reference points into the cache, and callers
// hold it across further attribute() calls, so the container must keep references valid when it
// grows.
const std::optional<std::string>& Platform::attribute(const std::string& path,
                                                      const char* name) const {
  std::string file = path + "/" + name;
  auto it = attributes_.find(file);
  if (it == attributes_.end()) {
    std::optional<std::string> value = ReadAttribute(file);
    it = attributes_.emplace(std::move(file), std::move(value)).first;
  }
  return it->second;
}

// One adapter online settles it as true; adapters that all read otherwise give false. With Mains
// at 0 and USB at 1 the answer is true. The result, even an absent one, is stored per battery
// path.
std::optional<bool> Platform::externalPower(const std::string& battery_path) const {
  auto known = external_.find(battery_path);
  if (known != external_.end()) return known->second;
  std::optional<bool> external;
  bool adapters = false;
  if (const auto& names = supplies()) {
    for (const std::string& name : *names) {
      const std::string path = supplyDir() + "/" + name;
      const std::optional<std::string>& type = attribute(path, "type");
      if (!type || !IsAdapterType(*type)) continue;
      std::optional<std::string> online = ReadAttribute(path + "/online");
      // An adapter whose online file cannot be read does not count, which leaves the battery's
      // status to decide if there is no other.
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
    std::optional<std::string> status = ReadAttribute(battery_path + "/status");
    // A full or idle battery is not being drained, so it counts as externally powered. Other
    // words, such as "Unknown", leave the answer absent.
    if (status && (*status == "Charging" || *status == "Full" || *status == "Not charging")) {
      external = true;
    } else if (status && *status == "Discharging") {
      external = false;
    }
  }
  external_.emplace(battery_path, external);
  return external;
}

// An unknown class or no battery gives an empty list; absent means the supply directory could not
// be read. The root domain is returned without looking for a lid, and Property() gives an empty
// value if there is none.
std::optional<std::vector<Service>> Platform::MatchingServices(std::string_view class_name) const {
  std::vector<Service> services;
  if (class_name == kRootDomainClass) {
    services.push_back({std::string(kRootDomainClass), root_ + "/proc/acpi/button/lid"});
    return services;
  }
  if (class_name != kSmartBatteryClass) return services;
  const auto& names = supplies();
  if (!names) return std::nullopt;
  for (const std::string& name : *names) {
    const std::string path = supplyDir() + "/" + name;
    const std::optional<std::string>& type = attribute(path, "type");
    if (type && IsInternalBattery(*type, attribute(path, "scope")) && !EmptyBay(attribute(path, "present"))) {
      services.push_back({std::string(kSmartBatteryClass), path});
    }
  }
  return services;
}

std::optional<Service> Platform::MatchingService(std::string_view class_name) const {
  std::optional<std::vector<Service>> all = MatchingServices(class_name);
  if (!all || all->empty()) return std::nullopt;
  return all->front();
}

Value Platform::Property(const Service& service, std::string_view key) const {
  if (service.class_name == kSmartBatteryClass && key == kExternalConnectedKey) {
    std::optional<bool> external = externalPower(service.path);
    if (external) return Value::Number(*external ? 1 : 0);
    return {};
  }
  if (service.class_name == kRootDomainClass && key == kClamshellStateKey) {
    std::optional<std::vector<std::string>> lids = ListDir(service.path);
    if (!lids) return {};
    // The first lid in name order with a readable, understood state decides; the others are passed
    // over.
    for (const std::string& lid : *lids) {
      std::optional<std::string> state = ReadAttribute(service.path + "/" + lid + "/state");
      if (!state) continue;
      if (std::optional<bool> closed = ParseLid(*state)) return Value::Number(*closed ? 1 : 0);
    }
    return {};
  }
  return {};
}

// Folds the internal batteries into one source named after the first: BAT0 and BAT1 become a
// single source at BAT0's path with both as members. Other supplies that are not adapters,
// including those without a type, each form their own source.
std::optional<PowerSourcesInfo> Platform::CopyPowerSourcesInfo() const {
  const auto& names = supplies();
  if (!names) return std::nullopt;
  PowerSourcesInfo info;
  PowerSource internal;
  for (const std::string& name : *names) {
    const std::string path = supplyDir() + "/" + name;
    const std::optional<std::string>& type = attribute(path, "type");
    // Adapters feed the sources; they are not sources themselves.
    if (type && IsAdapterType(*type)) continue;
    if (type && IsInternalBattery(*type, attribute(path, "scope"))) {
      if (EmptyBay(attribute(path, "present"))) continue;
      if (internal.members.empty()) {
        internal.path = path;
        // This copy holds the source's place in the list while its members are still being
        // collected; the loop at the end fills them in.
        info.sources.push_back(internal);
      }
      internal.members.push_back(path);
      continue;
    }
    info.sources.push_back({path, {path}});
  }
  for (PowerSource& source : info.sources) {
    if (source.path == internal.path) source.members = internal.members;
  }
  return info;
}

std::optional<std::vector<PowerSource>> Platform::CopyPowerSourcesList(
    const PowerSourcesInfo& info) const {
  return info.sources;
}

std::optional<Dictionary> Platform::GetPowerSourceDescription(const PowerSourcesInfo&,
                                                              const PowerSource& source) const {
  struct stat st {};
  // The source may have gone since the list was made. stat follows links, which matters because
  // sysfs lists class devices as symbolic links.
  if (::stat(source.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  Dictionary d;
  d["Name"] = Value::String(source.path.substr(source.path.rfind('/') + 1));
  const std::optional<std::string>& type = attribute(source.path, "type");
  if (!type) return d;
  if (IsInternalBattery(*type, attribute(source.path, "scope"))) {
    d[std::string(kTypeKey)] = Value::String(std::string(kInternalBatteryType));
  } else if (*type == "UPS") {
    d[std::string(kTypeKey)] = Value::String("UPS");
  } else {
    d[std::string(kTypeKey)] = Value::String("Accessory Source");
  }
  if (std::optional<bool> external = externalPower(source.path)) {
    d[std::string(kPowerSourceStateKey)] =
        Value::String(std::string(*external ? kACPowerValue : kBatteryPowerValue));
  }
  if (const std::optional<std::string>& present = attribute(source.path, "present")) {
    if (std::optional<int64_t> p = ParseInteger(*present)) d["Is Present"] = Value::Number(*p != 0);
  }
  // The kernel reports energy or charge counters, or only a percentage. Several batteries add up
  // when they all count in the same unit; otherwise each counts by its percentage.
  auto number = [](const std::string& path, const char* file) -> std::optional<int64_t> {
    std::optional<std::string> text = ReadAttribute(path + "/" + file);
    if (!text) return std::nullopt;
    return ParseInteger(*text);
  };
  auto exists = [](const std::string& path, const char* file) {
    return ::access((path + "/" + file).c_str(), F_OK) == 0;
  };
  // Both arms yield a temporary vector, which the const reference keeps alive to the end of the
  // function. A source without members stands for itself.
  const std::vector<std::string>& members =
      source.members.empty() ? std::vector<std::string>{source.path} : source.members;
  const std::pair<const char*, const char*> pairs[] = {
      {"energy_now", "energy_full"}, {"charge_now", "charge_full"}, {"capacity", nullptr}};
  // The first counter that every member has is used, with no fallback if its value then proves
  // unreadable. If BAT0 counts energy and BAT1 charge, their capacities of 40 and 60 are reported
  // as 100 out of 200.
  for (const auto& [now_file, full_file] : pairs) {
    bool all = true;
    for (const std::string& m : members) all = all && exists(m, now_file);
    if (!all) continue;
    std::optional<int64_t> current = 0;
    std::optional<int64_t> maximum = 0;
    auto add = [](std::optional<int64_t>& sum, std::optional<int64_t> v) {
      // A missing value or an overflow empties the sum, and it stays empty, so a partial total is
      // never reported.
      if (!sum || !v || __builtin_add_overflow(*sum, *v, &*sum)) sum = std::nullopt;
    };
    for (const std::string& m : members) {
      add(current, number(m, now_file));
      add(maximum, full_file ? number(m, full_file) : std::optional<int64_t>(100));
    }
    if (current) d[std::string(kCurrentCapacityKey)] = Value::Number(*current);
    if (maximum) d[std::string(kMaxCapacityKey)] = Value::Number(*maximum);
    break;
  }
  return d;
}

namespace {

// The trip points of one thermal zone worth comparing with its temperature: the file of each
// point's temperature and the state it marks. A point's kind is fixed by its driver, so the kinds
// are read again only when the zone's directory is not the one they were read from; the
// temperatures, which may be set, are read every time.
struct ZoneTrips {
  struct stat key {};
  std::vector<std::pair<std::string, int>> trips;
};

bool SameDirectory(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The cache is shared by the whole process. The lock is not held while files are read, so two
// threads may read the same zone and the later result stays. Callers get a copy, independent of
// the map.
std::vector<std::pair<std::string, int>> TripsOf(const std::string& zone) {
  static std::mutex mu;
  static std::map<std::string, ZoneTrips>* known = new std::map<std::string, ZoneTrips>();
  struct stat st {};
  if (::stat(zone.c_str(), &st) != 0) return {};
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = known->find(zone);
    if (it != known->end() && SameDirectory(it->second.key, st)) return it->second.trips;
  }
  ZoneTrips read;
  // The key dates from before the reads: if the directory changes meanwhile, the stored key no
  // longer matches and the next call reads again.
  read.key = st;
  for (int i = 0; i < 64; ++i) {
    const std::string trip = zone + "/trip_point_" + std::to_string(i);
    std::optional<std::string> type = ReadAttribute(trip + "_type");
    // Points are numbered from 0, and the first missing number ends the search.
    if (!type) break;
    int level = kNominal;
    if (*type == "passive") level = kFair;
    if (*type == "hot") level = kSerious;
    if (*type == "critical") level = kCritical;
    // Other kinds, such as "active", stay nominal and are dropped.
    if (level != kNominal) read.trips.emplace_back(trip + "_temp", level);
  }
  std::lock_guard<std::mutex> lock(mu);
  (*known)[zone] = read;
  return read.trips;
}

}  // namespace

// Reports the worst level that any enabled zone has reached, or nominal if nothing can be read. At
// 85000, with a passive point at 80000 and a hot one at 90000, a zone gives kFair.
ThermalState Platform::CurrentThermalState() const {
  const std::string dir = root_ + "/sys/class/thermal";
  std::optional<std::vector<std::string>> names = ListDir(dir);
  int worst = kNominal;
  if (!names) return kNominal;
  for (const std::string& name : *names) {
    if (name.rfind("thermal_zone", 0) != 0) continue;
    const std::string zone = dir + "/" + name;
    std::optional<std::string> mode = ReadAttribute(zone + "/mode");
    if (mode && *mode == "disabled") continue;
    std::optional<std::string> temp_text = ReadAttribute(zone + "/temp");
    std::optional<int64_t> temp = temp_text ? ParseInteger(*temp_text) : std::nullopt;
    if (!temp) continue;
    for (const auto& [temp_file, level] : TripsOf(zone)) {
      // Skips reading points that could not raise the result. This relies on the state values
      // growing with severity.
      if (level <= worst) continue;
      std::optional<std::string> trip_text = ReadAttribute(temp_file);
      std::optional<int64_t> at = trip_text ? ParseInteger(*trip_text) : std::nullopt;
      // Unused trip points read as an invalid temperature (-274000 and the like).
      if (at && *at > 0 && *temp >= *at) worst = level;
    }
  }
  return static_cast<ThermalState>(worst);
}

}  // namespace quil::iokit
