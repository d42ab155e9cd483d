/*
 * Builds one power reading from a platform view of the given root and hands it to C callers as
 * JSON text or a lid code. The smart battery service is asked first, then the power sources, whose
 * internal battery entry overwrites the charging flag and alone supplies a percentage. A lid or
 * percentage that cannot be read stays absent, while an undecided battery is reported as present.
 */
#include "backend/adapters/keepawake/power_probe.h"

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "backend/adapters/keepawake/quil_guard.h"
#include "backend/contract/system/native_text.h"
#include "backend/linux/power/power.h"
#include "backend/primitives/sysroot/sysroot.h"

namespace quil::keepawake {
namespace {

// A missing service and a property that is not a number both give an absent value, so callers can
// tell an unreadable lid from an open one.
std::optional<bool> readClamshellState(const power::Platform& platform) {
  std::optional<power::Service> domain = platform.MatchingService(power::kRootDomainClass);
  if (!domain) return std::nullopt;
  power::Value state = platform.Property(*domain, power::kClamshellStateKey);
  if (!state.IsNumber()) return std::nullopt;
  return state.number != 0;
}

}  // namespace

std::optional<bool> readClamshellState(const std::string& root) {
  // Passing a Platform selects the overload above; passing root would make this function call
  // itself.
  return readClamshellState(power::Platform(root));
}

system::Power readPower(const std::string& root) {
  power::Platform platform(root);
  system::Power p;
  p.Thermal = static_cast<int64_t>(platform.CurrentThermalState());
  p.LidClosed = readClamshellState(platform);

  // The smart battery: present at all, and whether external power is connected.
  std::optional<std::vector<power::Service>> batteries =
      platform.MatchingServices(power::kSmartBatteryClass);
  // An absent list means the lookup failed, an empty one that it found no battery; the last check
  // below treats the two differently.
  const bool matching = batteries.has_value();
  if (matching && !batteries->empty()) {
    const power::Service& battery = batteries->front();
    p.Battery = true;
    power::Value external = platform.Property(battery, power::kExternalConnectedKey);
    if (external.IsNumber()) p.Charging = external.number != 0;
  }

  // The power sources: the internal battery's own account overrides the smart battery's.
  bool listed = false;
  if (std::optional<power::PowerSourcesInfo> info = platform.CopyPowerSourcesInfo()) {
    std::optional<std::vector<power::PowerSource>> sources = platform.CopyPowerSourcesList(*info);
    listed = sources.has_value();
    if (sources) {
      for (const power::PowerSource& source : *sources) {
        std::optional<power::Dictionary> desc = platform.GetPowerSourceDescription(*info, source);
        const power::Value* type = nullptr;
        if (desc) {
          auto it = desc->find(power::kTypeKey);
          if (it != desc->end() && it->second.IsString()) type = &it->second;
        }
        if (type == nullptr) {
          // One source without a readable type leaves the listing incomplete, and later sources do
          // not set this back to true. If no battery turns up, the last check then assumes one,
          // even when the other sources were readable.
          listed = false;
          continue;
        }
        if (type->text != power::kInternalBatteryType) continue;
        p.Battery = true;
        auto state = desc->find(power::kPowerSourceStateKey);
        // Assigned outright: a missing or non-text state clears a true left by the smart battery.
        p.Charging = state != desc->end() && state->second.IsString() &&
                     state->second.text == power::kACPowerValue;
        auto current = desc->find(power::kCurrentCapacityKey);
        auto maximum = desc->find(power::kMaxCapacityKey);
        if (current != desc->end() && maximum != desc->end() && current->second.IsNumber() &&
            maximum->second.IsNumber()) {
          const int64_t cur = current->second.number;
          const int64_t max = maximum->second.number;
          // Counters that fail this test leave Percent untouched. Those that pass give 0 to 100,
          // rounded down: 2999 of 4000 gives 74.
          if (max > 0 && cur >= 0 && max >= cur) {
            // cur * 100 may not fit for huge counters; the quotient is the same either way.
            const __int128 percent = static_cast<__int128>(cur) * 100 / max;
            p.Percent = static_cast<int64_t>(percent);
          }
        }
      }
    }
  }

  // Not knowing whether there is a battery counts as having one, so that rules meant for
  // battery power are not skipped for lack of information.
  if (!p.Battery && (!matching || !listed)) p.Battery = true;
  return p;
}

char* powerJSONAt(const std::string& root) {
  try {
    const system::Power p = readPower(root);
    nlohmann::json dict = nlohmann::json::object();
    dict["battery"] = p.Battery;
    dict["charging"] = p.Charging;
    dict["thermal"] = p.Thermal;
    // An absent value gets no key, so unknown is never sent as false or 0.
    if (p.LidClosed) dict["lidClosed"] = *p.LidClosed;
    if (p.Percent) dict["percent"] = *p.Percent;
    return system::MallocJSON(dict);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace quil::keepawake

extern "C" char* quilGuardPowerJSON(void) {
  return quil::keepawake::powerJSONAt(std::string(quil::sysroot::Root()));
}

extern "C" int32_t quilGuardLidState(void) {
  std::optional<bool> closed =
      quil::keepawake::readClamshellState(std::string(quil::sysroot::Root()));
  if (!closed) return -1;
  return *closed ? 1 : 0;
}
