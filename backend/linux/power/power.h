// The machine's power as Linux shows it under a system root: the power-supply class
// (<root>/sys/class/power_supply/*: each supply's type, scope, presence, online state, status and
// charge counters), the ACPI lid (<root>/proc/acpi/button/lid/*/state) and the thermal zones with
// their trip points (<root>/sys/class/thermal/thermal_zone*). Every reading is taken when it is
// first asked for; one Look is one look at the machine, so within it the power-supply class is
// listed and each supply's attributes and external power are read once. Take a new Look for a
// new look. The attribute files themselves stay open from one look to the next.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quil::power {

// One power source. A machine with several internal batteries (a second bay, a removable and a
// built-in pack) shows them as one internal battery, as its user sees them: members are their
// directories, path the first of them.
struct Source {
  std::string path;
  std::vector<std::string> members;
};

// What a source is, by its supply's type and scope.
enum class SourceKind { kUnknown, kInternalBattery, kUPS, kAccessory };

// A source's reading. The charge counters are energy or charge counters, or a percentage against
// 100, summed over the members when they all count in the same unit; either is absent when it
// cannot be read or does not fit.
struct SourceReading {
  SourceKind kind = SourceKind::kUnknown;  // unknown: the supply's type cannot be read
  std::optional<bool> external;            // whether power comes from outside
  std::optional<int64_t> now;
  std::optional<int64_t> full;
};

// Thermal states, from nominal to critical: the guard reports them as these numbers.
enum ThermalState : int { kNominal = 0, kFair = 1, kSerious = 2, kCritical = 3 };

class Look {
 public:
  // The machine under root ("/" for the real one).
  explicit Look(std::string root);

  // The internal batteries (the kernel's battery type not scoped to a peripheral device, empty
  // bays left out), in name order; absent when the power-supply class cannot be read.
  std::optional<std::vector<std::string>> InternalBatteries() const;
  // Whether the battery at path is fed from outside: an online adapter, or without adapters the
  // battery's own status; absent when neither tells.
  std::optional<bool> ExternalPower(const std::string& battery) const;

  // The power sources in the class's order (adapters feed them and are none themselves); absent
  // when the power-supply class cannot be read.
  std::optional<std::vector<Source>> Sources() const;
  // A source's reading; absent when the source has gone.
  std::optional<SourceReading> Read(const Source& source) const;

  // The directory of the ACPI lids, one subdirectory per lid.
  std::string LidDirectory() const;
  // The first lid whose state can be read: closed (true) or open (false); absent when none can.
  std::optional<bool> LidClosed() const;

  // The worst state over all enabled thermal zones whose temperature can be read; trip points
  // the kernel marks invalid (at or below 0 °C) do not count, and a zone without trip points is
  // nominal. Nominal when no zone can be read.
  ThermalState Thermal() const;

 private:
  std::string supplyDir() const;
  // The supplies' directory names, in name order; absent when the class cannot be read.
  const std::optional<std::vector<std::string>>& supplies() const;
  // An attribute of a supply, read once per look.
  const std::optional<std::string>& attribute(const std::string& path, const char* name) const;
  bool internalBattery(const std::string& path) const;
  std::optional<int64_t> number(const std::string& path, const char* name) const;
  void readCharge(const std::vector<std::string>& members, SourceReading& reading) const;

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
