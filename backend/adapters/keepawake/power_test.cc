/*
 * Pins down how BatteryLowPower reads the low power setting from sectioned settings text, using
 * one table of inputs and expected answers. Only a single well-formed 0 or 1 under the battery
 * header is expected to give an answer; malformed, repeated or misplaced settings must give none.
 */
#include "backend/adapters/keepawake/power.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace quil::keepawake {
namespace {

// An absent want means the text must yield no answer, which is distinct from false, the setting
// being off.
struct LowCase {
  const char* name;
  std::string output;
  std::optional<bool> want;
};

TEST(PowerBatteryLowPower, Cases) {
  const LowCase cases[] = {
      {"on", "Battery Power:\n lowpowermode 1\nAC Power:\n lowpowermode 0\n", true},
      {"off", "Battery Power:\n lowpowermode\t\t0\n", false},
      {"powermode fallback", "Battery Power:\n powermode 0\n", false},
      {"lowpowermode wins", "Battery Power:\n powermode 0\n lowpowermode 1\n", true},
      {"malformed lowpowermode not replaced", "Battery Power:\n lowpowermode\n powermode 1\n",
       std::nullopt},
      {"three fields", "Battery Power:\n lowpowermode 1 1\n", std::nullopt},
      {"only under AC", "AC Power:\n lowpowermode 1\n", std::nullopt},
      {"other header ends battery", "Battery Power:\nUPS Power:\n lowpowermode 1\n", std::nullopt},
      {"empty line keeps section", "Battery Power:\n\n lowpowermode 1\r\n", true},
      {"duplicate equal values",
       "Battery Power:\n lowpowermode 1\nBattery Power:\n lowpowermode 1\n", std::nullopt},
      {"duplicate powermode", "Battery Power:\n powermode 1\n powermode 1\n lowpowermode 0\n",
       std::nullopt},
      {"other value", "Battery Power:\n lowpowermode 2\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"garbage", "\xff\xfe:\n\x01 lowpowermode 1\n", std::nullopt},
      {"case matters", "battery power:\n lowpowermode 1\n", std::nullopt},
  };
  // The name is printed on a mismatch, and EXPECT_EQ lets the remaining cases run after a failure.
  for (const LowCase& c : cases) EXPECT_EQ(BatteryLowPower(c.output), c.want) << c.name;
}

}  // namespace
}  // namespace quil::keepawake
