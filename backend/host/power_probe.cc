#include "backend/host/power_probe.h"

#include <vector>

#include "backend/linux/power/power.h"

namespace quil::keepawake {
namespace {

// The internal battery's own account: present, fed from outside, and its charge in percent.
void readInternalBattery(const power::SourceReading& reading, system::Power& p) {
  p.Battery = true;
  p.Charging = reading.external.value_or(false);
  if (reading.now && reading.full) {
    const int64_t cur = *reading.now;
    const int64_t max = *reading.full;
    if (max > 0 && cur >= 0 && max >= cur) {
      // cur * 100 may not fit for huge counters; the quotient is the same either way.
      const __int128 percent = static_cast<__int128>(cur) * 100 / max;
      p.Percent = static_cast<int64_t>(percent);
    }
  }
}

// Reads the sources into p; false when the list is uncertain (it cannot be read, or a source's
// kind cannot be told).
bool readSources(const power::Look& look, system::Power& p) {
  std::optional<std::vector<power::Source>> sources = look.Sources();
  if (!sources) return false;
  bool listed = true;
  for (const power::Source& source : *sources) {
    std::optional<power::SourceReading> reading = look.Read(source);
    if (!reading || reading->kind == power::SourceKind::kUnknown) {
      listed = false;
      continue;
    }
    if (reading->kind == power::SourceKind::kInternalBattery) readInternalBattery(*reading, p);
  }
  return listed;
}

}  // namespace

std::optional<bool> readLid(const std::string& root) { return power::Look(root).LidClosed(); }

system::Power readPower(const std::string& root) {
  power::Look look(root);
  system::Power p;
  p.Thermal = static_cast<int64_t>(look.Thermal());
  p.LidClosed = look.LidClosed();

  // The first internal battery: present at all, and whether external power is connected.
  std::optional<std::vector<std::string>> batteries = look.InternalBatteries();
  const bool matching = batteries.has_value();
  if (matching && !batteries->empty()) {
    p.Battery = true;
    if (std::optional<bool> external = look.ExternalPower(batteries->front())) {
      p.Charging = *external;
    }
  }

  // The power sources: the internal battery's own account overrides the first look's.
  const bool listed = readSources(look, p);

  // Not knowing whether there is a battery counts as having one, so that rules meant for
  // battery power are not skipped for lack of information.
  if (!p.Battery && (!matching || !listed)) p.Battery = true;
  return p;
}

}  // namespace quil::keepawake
