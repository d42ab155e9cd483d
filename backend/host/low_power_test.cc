/*
 * Checks BatteryLowPower in two ways: a table of pmset outputs with their exact results, and a few
 * thousand generated texts that mix whole lines with stray bytes. The generated run judges no
 * single result. It asks that the calls return and that at least one text be understood.
 */
#include "backend/host/low_power.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace quil::keepawake {
namespace {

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
  // Comparing optionals keeps an undetermined result apart from false, and the name tells which
  // row failed.
  for (const LowCase& c : cases) EXPECT_EQ(BatteryLowPower(c.output), c.want) << c.name;
}

TEST(PowerBatteryLowPower, ArbitraryInputNeverCrashes) {
  // Whole lines as well as fragments, so some inputs are well formed.
  const std::string pieces[] = {"\nBattery Power:\n",
                                " lowpowermode 1\n",
                                " powermode 0\n",
                                "Battery Power:",
                                "AC Power:",
                                "lowpowermode",
                                "powermode",
                                "0",
                                "1",
                                " ",
                                "\t",
                                "\n",
                                "\r",
                                ":",
                                "\xff",
                                "\xe2\x80\xa8",
                                std::string("\0", 1)};
  // The fixed seed gives the same texts in each run, so a failure can be repeated.
  uint64_t seed = 7;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of a generator that wraps at a power of two repeat quickly, so only the top 31
    // of the 64 bits are used.
    return static_cast<size_t>(seed >> 33);
  };
  int determined = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // From 0 to 23 pieces, so empty text can come up too.
    const size_t n = next() % 24;
    for (size_t i = 0; i < n; ++i) text += pieces[next() % (sizeof pieces / sizeof pieces[0])];
    if (BatteryLowPower(text).has_value()) ++determined;
  }
  // Guards the test itself: if the pieces never formed a valid battery section, the loop would
  // exercise only the undetermined result.
  EXPECT_GT(determined, 0);
}

}  // namespace
}  // namespace quil::keepawake
