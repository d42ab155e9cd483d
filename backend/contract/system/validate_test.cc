/*
 * Runs Validate and ProtectedBundle over tables of single cases. Each configuration case starts
 * from the valid one that Good returns and edits it, so the expected error text can only come from
 * that edit. The cases sit on both sides of each limit, and a few break two rules at once to pin
 * down which error is reported first.
 */
#include <gtest/gtest.h>

#include "backend/contract/system/records.h"

namespace quil::system {
namespace {

// Leaves the hotspot and the applications at their defaults, so a case that needs them sets them
// itself.
Config Good() {
  Config c;
  c.Seconds = 3600;
  c.LowPowerFloor = 30;
  c.EndFloor = 10;
  return c;
}

// The number at the end keeps the names distinct; repeated ones would be refused as duplicates
// before the count could be tested.
std::vector<std::string> ManyApps(int n) {
  std::vector<std::string> apps;
  for (int i = 0; i < n; ++i) apps.push_back("com.example.app" + std::to_string(i));
  return apps;
}

TEST(ValidateTest, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    // An empty text stands for no error.
    const char* want;
  };
  // Limits come in pairs: 604800 seconds, seven days, pass and 604801 do not. "33 bad apps" breaks
  // both the count and the name rule and must report the count.
  const Case cases[] = {
      {"valid", [](Config&) {}, ""},
      {"59s", [](Config& c) { c.Seconds = 59; }, "invalid-duration"},
      {"60s", [](Config& c) { c.Seconds = 60; }, ""},
      {"7d", [](Config& c) { c.Seconds = 604800; }, ""},
      {"7d+1", [](Config& c) { c.Seconds = 604801; }, "invalid-duration"},
      {"end 0", [](Config& c) { c.EndFloor = 0; }, "invalid-battery-floors"},
      {"low 100", [](Config& c) { c.LowPowerFloor = 100; }, "invalid-battery-floors"},
      {"equal", [](Config& c) { c.EndFloor = c.LowPowerFloor = 20; }, "invalid-battery-floors"},
      {"1/2", [](Config& c) { c.EndFloor = 1, c.LowPowerFloor = 2; }, ""},
      {"98/99", [](Config& c) { c.EndFloor = 98, c.LowPowerFloor = 99; }, ""},
      {"ssid 32", [](Config& c) { c.Hotspot = true, c.SSID = std::string(32, 'a'); }, ""},
      {"ssid 33", [](Config& c) { c.Hotspot = true, c.SSID = std::string(33, 'a'); },
       "invalid-hotspot"},
      {"ssid spaces", [](Config& c) { c.Hotspot = true, c.SSID = "   "; }, "invalid-hotspot"},
      {"ssid bom", [](Config& c) { c.Hotspot = true, c.SSID = "\xEF\xBB\xBF\xE3\x80\x80"; },
       "invalid-hotspot"},
      {"ssid empty", [](Config& c) { c.Hotspot = true; }, "invalid-hotspot"},
      {"ssid tab", [](Config& c) { c.Hotspot = true, c.SSID = "a\tb"; }, "invalid-hotspot"},
      {"ssid lf", [](Config& c) { c.Hotspot = true, c.SSID = "ab\n"; }, "invalid-hotspot"},
      {"ssid del", [](Config& c) { c.Hotspot = true, c.SSID = "a\x7f"; }, ""},
      {"ssid stray", [](Config& c) { c.Hotspot = true, c.SSID = "\xff"; }, ""},
      {"ssid unchecked", [](Config& c) { c.SSID = std::string(100, '\t'); }, ""},
      {"both wrong", [](Config& c) { c.Seconds = 1, c.Apps = {"-"}; }, "invalid-duration"},
      {"32 apps", [](Config& c) { c.Apps = ManyApps(32); }, ""},
      {"33 bad apps", [](Config& c) { c.Apps = std::vector<std::string>(33, "-"); },
       "too-many-apps"},
      {"2 bytes", [](Config& c) { c.Apps = {"ab"}; }, "invalid-app"},
      {"200 bytes", [](Config& c) { c.Apps = {std::string(200, 'a')}; }, ""},
      {"201 bytes", [](Config& c) { c.Apps = {std::string(201, 'a')}; }, "invalid-app"},
      {"dash first", [](Config& c) { c.Apps = {"-com.example"}; }, "invalid-app"},
      {"cases",
       [](Config& c) {
         // The first name has exactly the three bytes required, and the last two differ only in
         // case, which makes them different applications.
         c.Apps = {"a.b", "com.example.app", "com.example.App"};
       },
       ""},
      {"space", [](Config& c) { c.Apps = {"com.example app"}; }, "invalid-app"},
      {"non-ascii", [](Config& c) { c.Apps = {"com.exämple"}; }, "invalid-app"},
      {"twice",
       [](Config& c) {
         // The repeat is not adjacent, so comparing neighbours alone would miss it.
         c.Apps = {"a.b", "c.d", "a.b"};
       },
       "invalid-app"},
  };
  for (const Case& tc : cases) {
    Config c = Good();
    tc.edit(c);
    EXPECT_EQ(Validate(c).Text(), tc.want) << tc.name;
  }
}

TEST(ProtectedBundleTest, Table) {
  struct Case {
    const char* bundle;
    bool want;
  };
  // "com.microsoft.edge" is caught by the whole word "edge", while "edgemac" is one longer word
  // and needs the prefix table. In "EDGE2" the digit ends the word, so it matches after
  // lower-casing.
  const Case cases[] = {
      {"com.example.iterm2", true},
      {"com.example.notes", false},
      {"org.example.obs-studio", true},
      {"com.example.arcade", false},
      {"com.example.Arc", true},
      {"com.apple.Notes", true},
      {"company.thebrowser.Browser", true},
      {"com.microsoft.edgemac.Dev", true},
      {"com.microsoft.edge", true},
      {"com.example.onepassword7", false},
      {"com.example.1Password", true},
      {"", false},
      {"org.example.EDGE2", true},
      // Unicode lower-casing: dotted capital I and the Kelvin sign become ASCII letters.
      {"com.example.QU\xC4\xB0L", true},
      {"com.example.\xE2\x84\xAA"
       "EYCHAIN",
       true},
      // A non-ASCII letter separates words.
      {"com.example.\xC3\xA9"
       "obs\xC3\xA9",
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(ProtectedBundle(c.bundle), c.want) << c.bundle;
}

}  // namespace
}  // namespace quil::system
