// The power side of IOKit as the guard's probes use it, over Linux's own facilities under a system
// root: the power-supply class (<root>/sys/class/power_supply/*) appears as the smart-battery
// service and as the power-source list, the ACPI lid (<root>/proc/acpi/button/lid/*/state) as
// the root power domain's clamshell property, and the thermal zones with their trip points
// (<root>/sys/class/thermal/thermal_zone*) as the thermal state. Every reading is taken when it is
// first asked for; one Platform is one look at the machine, so within it the power-supply class
// is listed and each supply's attributes and external power are read once. Take a new Platform
// for a new look. The attribute files themselves stay open from one look to the next.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quil::power {

// A property value: absent, a number or a string.
struct Value {
  enum class Kind { kNone, kNumber, kString };
  Kind kind = Kind::kNone;
  int64_t number = 0;
  std::string text;

  static Value Number(int64_t n) { return {Kind::kNumber, n, {}}; }
  static Value String(std::string s) { return {Kind::kString, 0, std::move(s)}; }
  bool IsNumber() const { return kind == Kind::kNumber; }
  bool IsString() const { return kind == Kind::kString; }
};

using Dictionary = std::map<std::string, Value, std::less<>>;

// Class names and keys the stand-in answers for.
inline constexpr std::string_view kSmartBatteryClass = "AppleSmartBattery";
inline constexpr std::string_view kRootDomainClass = "IOPMrootDomain";
inline constexpr std::string_view kExternalConnectedKey = "ExternalConnected";
inline constexpr std::string_view kClamshellStateKey = "AppleClamshellState";
inline constexpr std::string_view kTypeKey = "Type";
inline constexpr std::string_view kInternalBatteryType = "InternalBattery";
inline constexpr std::string_view kPowerSourceStateKey = "Power Source State";
inline constexpr std::string_view kACPowerValue = "AC Power";
inline constexpr std::string_view kBatteryPowerValue = "Battery Power";
inline constexpr std::string_view kCurrentCapacityKey = "Current Capacity";
inline constexpr std::string_view kMaxCapacityKey = "Max Capacity";

// A registry entry: its class and the directory that backs it.
struct Service {
  std::string class_name;
  std::string path;
};

// One power source of a snapshot. A machine with several internal batteries (a second bay, a
// removable and a built-in pack) shows them as one internal battery, as its user sees them:
// members are their directories, path the first of them.
struct PowerSource {
  std::string path;
  std::vector<std::string> members;
};

// The power-source information at one moment.
struct PowerSourcesInfo {
  std::vector<PowerSource> sources;
};

// Thermal states, as the process-information service reports them.
enum ThermalState : int { kNominal = 0, kFair = 1, kSerious = 2, kCritical = 3 };

class Platform {
 public:
  // The machine under root ("/" for the real one).
  explicit Platform(std::string root);

  // The services of a class; absent when the matching itself fails (the power-supply class
  // cannot be read). Unknown classes match nothing.
  std::optional<std::vector<Service>> MatchingServices(std::string_view class_name) const;
  // The first service of a class, if any.
  std::optional<Service> MatchingService(std::string_view class_name) const;
  // A registry property of a service; absent (Kind::kNone) when the service has no such property
  // or its backing file is missing or malformed.
  Value Property(const Service& service, std::string_view key) const;

  // A snapshot of the power sources; absent when the power-supply class cannot be read.
  std::optional<PowerSourcesInfo> CopyPowerSourcesInfo() const;
  // The sources of a snapshot, in the class's order.
  std::optional<std::vector<PowerSource>> CopyPowerSourcesList(const PowerSourcesInfo& info) const;
  // A source's description; absent when the source has gone. A source whose kind cannot be read
  // has no "Type".
  std::optional<Dictionary> GetPowerSourceDescription(const PowerSourcesInfo& info,
                                                      const PowerSource& source) const;

  // The worst state over all enabled thermal zones whose temperature can be read; trip points
  // the kernel marks invalid (at or below 0 °C) do not count, and a zone without trip points is
  // nominal. Nominal when no zone can be read.
  ThermalState CurrentThermalState() const;

 private:
  std::string supplyDir() const;
  std::optional<bool> externalPower(const std::string& battery_path) const;
  // The supplies' directory names, in name order; absent when the class cannot be read.
  const std::optional<std::vector<std::string>>& supplies() const;
  // A supply's "type" attribute, or its "scope" attribute.
  const std::optional<std::string>& attribute(const std::string& path, const char* name) const;

  std::string root_;
  uint64_t look_;
  // What this look has read so far.
  mutable std::optional<std::optional<std::vector<std::string>>> supplies_;
  mutable std::map<std::string, std::optional<std::string>, std::less<>> attributes_;
  mutable std::map<std::string, std::optional<bool>, std::less<>> external_;
};

// Reads a whole file's first line without surrounding white space; absent when unreadable.
std::optional<std::string> ReadAttribute(const std::string& path);
// A decimal integer filling the whole text (optional sign); absent otherwise.
std::optional<int64_t> ParseInteger(std::string_view text);

}  // namespace quil::power
