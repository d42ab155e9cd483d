/*
 * Scans pmset's text line by line, tracking whether it is inside the battery section, and stores
 * the two candidate values as raw text. One is chosen and turned into a bool only after the scan,
 * so the order of the two lines does not matter.
 */
#include "backend/host/low_power.h"

#include <string>
#include <vector>

#include "backend/contract/system/pmset.h"

namespace quil::keepawake {

std::optional<bool> BatteryLowPower(std::string_view output) {
  bool in_battery = false;
  std::optional<std::string> lowpowermode;
  std::optional<std::string> powermode;
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t nl = output.find('\n', pos);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = system::TrimSpace(output.substr(pos, nl - pos));
    pos = nl + 1;
    if (!line.empty() && line.back() == ':') {
      in_battery = line == "Battery Power:";
      continue;
    }
    if (!in_battery) continue;
    std::vector<std::string_view> fields = system::Fields(line);
    if (fields.empty()) continue;
    // A line without exactly one value is stored as empty text. The slot then counts as taken, so
    // a bare lowpowermode hides a valid powermode.
    std::string value = fields.size() == 2 ? std::string(fields[1]) : std::string();
    std::optional<std::string>* slot = nullptr;
    if (fields[0] == "lowpowermode") {
      slot = &lowpowermode;
    } else if (fields[0] == "powermode") {
      slot = &powermode;
    }
    if (slot == nullptr) continue;
    if (slot->has_value()) return std::nullopt;
    *slot = std::move(value);
  }
  const std::optional<std::string>& taken = lowpowermode ? lowpowermode : powermode;
  if (!taken) return std::nullopt;
  if (*taken == "1") return true;
  if (*taken == "0") return false;
  return std::nullopt;
}

}  // namespace quil::keepawake
