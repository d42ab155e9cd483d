// Battery low-power mode as pmset reports it in "pmset -g custom".
#pragma once

#include <optional>
#include <string_view>

namespace quil::keepawake {

// The battery section's low-power setting: its "lowpowermode" line, else its "powermode" line.
// Anything irregular (a duplicate, a malformed line, no such line, another value than 0 or 1)
// leaves it undetermined rather than guessed.
std::optional<bool> BatteryLowPower(std::string_view output);

}  // namespace quil::keepawake
