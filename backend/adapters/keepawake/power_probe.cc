#include "backend/adapters/keepawake/power_probe.h"

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "backend/adapters/keepawake/quil_guard.h"
#include "backend/contract/system/native_text.h"
#include "backend/platform/iokit/iokit.h"
#include "backend/primitives/sysroot/sysroot.h"

namespace quil::keepawake {
namespace {

std::optional<bool> readClamshellState(const iokit::Platform& platform) {
  std::optional<iokit::Service> domain = platform.MatchingService(iokit::kRootDomainClass);
  if (!domain) return std::nullopt;
  iokit::Value state = platform.Property(*domain, iokit::kClamshellStateKey);
  if (!state.IsNumber()) return std::nullopt;
  return state.number != 0;
}

}  // namespace

std::optional<bool> readClamshellState(const std::string& root) {
  return readClamshellState(iokit::Platform(root));
}

system::Power readPower(const std::string& root) {
  iokit::Platform platform(root);
  system::Power p;
  p.Thermal = static_cast<int64_t>(platform.CurrentThermalState());
  p.LidClosed = readClamshellState(platform);

  // The smart battery: present at all, and whether external power is connected.
  std::optional<std::vector<iokit::Service>> batteries =
      platform.MatchingServices(iokit::kSmartBatteryClass);
  const bool matching = batteries.has_value();
  if (matching && !batteries->empty()) {
    const iokit::Service& battery = batteries->front();
    p.Battery = true;
    iokit::Value external = platform.Property(battery, iokit::kExternalConnectedKey);
    if (external.IsNumber()) p.Charging = external.number != 0;
  }

  // The power sources: the internal battery's own account overrides the smart battery's.
  bool listed = false;
  if (std::optional<iokit::PowerSourcesInfo> info = platform.CopyPowerSourcesInfo()) {
    std::optional<std::vector<iokit::PowerSource>> sources = platform.CopyPowerSourcesList(*info);
    listed = sources.has_value();
    if (sources) {
      for (const iokit::PowerSource& source : *sources) {
        std::optional<iokit::Dictionary> desc = platform.GetPowerSourceDescription(*info, source);
        const iokit::Value* type = nullptr;
        if (desc) {
          auto it = desc->find(iokit::kTypeKey);
          if (it != desc->end() && it->second.IsString()) type = &it->second;
        }
        if (type == nullptr) {
          listed = false;
          continue;
        }
        if (type->text != iokit::kInternalBatteryType) continue;
        p.Battery = true;
        auto state = desc->find(iokit::kPowerSourceStateKey);
        p.Charging = state != desc->end() && state->second.IsString() &&
                     state->second.text == iokit::kACPowerValue;
        auto current = desc->find(iokit::kCurrentCapacityKey);
        auto maximum = desc->find(iokit::kMaxCapacityKey);
        if (current != desc->end() && maximum != desc->end() && current->second.IsNumber() &&
            maximum->second.IsNumber()) {
          const int64_t cur = current->second.number;
          const int64_t max = maximum->second.number;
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
