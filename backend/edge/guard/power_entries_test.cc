/*
 * Checks the power, lid and thermal readings over a tree of sysfs and procfs files built in a
 * scratch directory. A test writes attribute files with Put, then reads them back through Probe,
 * which goes through the same PowerJSONAt that serves the exported entry, or through readLid
 * directly. The tree persists within a test, so later expectations build on files written earlier.
 * The cases cover machines without a battery, missing or garbled files, and files that change
 * between two readings.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/edge/guard/guard_entries.h"
#include "backend/edge/guard/quil_guard.h"
#include "backend/host/power_probe.h"
#include "gtest/gtest.h"
#include "tests/scratch_dir.h"

namespace quil::keepawake {
namespace {

namespace fs = std::filesystem;

// A machine's power files under a fresh root.
class PowerProbe : public ::testing::Test {
 protected:
  // The class directory exists but is empty, which reads as a certain "no power source"; a missing
  // one reads as a battery.
  void SetUp() override { fs::create_directories(root_ + "/sys/class/power_supply"); }

  void Put(const std::string& rel, const std::string& content) {
    fs::path p = root_ + rel;
    // Makes the parents as well, since opening a file for writing creates no directories.
    fs::create_directories(p.parent_path());
    // Opening truncates, so a second Put replaces the content, and the temporary stream is flushed
    // and closed before the next probe.
    std::ofstream(p) << content;
  }
  void Battery(const std::string& name = "BAT0") {
    Put("/sys/class/power_supply/" + name + "/type", "Battery\n");
  }

  // Returns JSON null after a failed call, so the caller's comparison fails as well instead of
  // parsing a null pointer.
  nlohmann::json Probe() {
    char* text = edge::PowerJSONAt(root_);
    EXPECT_NE(text, nullptr);
    if (text == nullptr) return nullptr;
    nlohmann::json j = nlohmann::json::parse(text);
    // The text comes from malloc, so it is released with free and not delete.
    free(text);
    return j;
  }

  ::quil::testing::ScratchDir scratch_;
  // Initialised from scratch_, which must therefore stay declared before it.
  std::string root_ = scratch_.path();
};

TEST_F(PowerProbe, DesktopWithNothingFound) {
  // The whole object is compared, which also proves that "percent" and "lidClosed" are absent.
  EXPECT_EQ(Probe(), nlohmann::json::parse(R"({"battery":false,"charging":false,"thermal":0})"));
  EXPECT_EQ(readLid(root_), std::nullopt);
}

// When the sources cannot be listed, the probe assumes a battery rather than claiming there is
// none.
TEST_F(PowerProbe, UnreadablePowerSupplyClassCountsAsBattery) {
  fs::remove_all(root_ + "/sys/class/power_supply");
  EXPECT_EQ(Probe(), nlohmann::json::parse(R"({"battery":true,"charging":false,"thermal":0})"));
}

TEST_F(PowerProbe, SourceWithoutTypeMakesTheListUncertain) {
  // A directory without a type file could be a battery, so the answer falls back to true.
  fs::create_directories(root_ + "/sys/class/power_supply/mystery");
  EXPECT_EQ(Probe()["battery"], true);
  // An adapter is no power source, so it leaves the list certain.
  fs::remove_all(root_ + "/sys/class/power_supply/mystery");
  Put("/sys/class/power_supply/AC/type", "Mains\n");
  Put("/sys/class/power_supply/AC/online", "1\n");
  EXPECT_EQ(Probe()["battery"], false);
  // A garbage type is a source of another kind: still certain, still no battery.
  Put("/sys/class/power_supply/weird/type", "\x01\xff garbage");
  EXPECT_EQ(Probe()["battery"], false);
}

TEST_F(PowerProbe, BatteryChargeAndExternalPower) {
  Battery();
  Put("/sys/class/power_supply/BAT0/capacity", "57\n");
  Put("/sys/class/power_supply/BAT0/status", "Discharging\n");
  EXPECT_EQ(Probe(),
            nlohmann::json::parse(R"({"battery":true,"charging":false,"thermal":0,"percent":57})"));
  Put("/sys/class/power_supply/AC/type", "Mains\n");
  Put("/sys/class/power_supply/AC/online", "1\n");
  // An online adapter decides, even though the battery's status still says "Discharging".
  EXPECT_EQ(Probe()["charging"], true);
  Put("/sys/class/power_supply/AC/online", "0\n");
  EXPECT_EQ(Probe()["charging"], false);
  // Without an adapter the battery's own status tells.
  fs::remove_all(root_ + "/sys/class/power_supply/AC");
  Put("/sys/class/power_supply/BAT0/status", "Charging\n");
  EXPECT_EQ(Probe()["charging"], true);
  // A peripheral's battery is no internal battery.
  fs::remove_all(root_ + "/sys/class/power_supply/BAT0");
  Battery("hid-mouse");
  // The scope file is what marks the battery as belonging to a device; its type is "Battery" like
  // an internal one.
  Put("/sys/class/power_supply/hid-mouse/scope", "Device\n");
  EXPECT_EQ(Probe()["battery"], false);
}

// The percentage is now * 100 / full rounded down, and is left out when it cannot be trusted.
TEST_F(PowerProbe, PercentRule) {
  struct Case {
    std::string now, full;
    std::optional<int64_t> want;
  };
  // 50 of 60 is 83.3 and gives 83. The pair near the 64-bit limit would overflow if multiplied by
  // 100 in 64 bits, yet must give 99. A zero full value, a negative count, a count above full,
  // "6O" with a letter, and a number too large for 64 bits give no percentage.
  const Case cases[] = {
      {"50", "60", 83},
      {"0", "100", 0},
      {"100", "100", 100},
      {"99", "100", 99},
      {"10", "0", std::nullopt},
      {"-1", "100", std::nullopt},
      {"101", "100", std::nullopt},
      {"abc", "100", std::nullopt},
      {"", "", std::nullopt},
      {"50", "6O", std::nullopt},
      {"9223372036854775806", "9223372036854775807", 99},
      {"99999999999999999999", "1", std::nullopt},
  };
  Battery();
  for (const Case& c : cases) {
    Put("/sys/class/power_supply/BAT0/charge_now", c.now);
    Put("/sys/class/power_supply/BAT0/charge_full", c.full);
    nlohmann::json j = Probe();
    if (c.want) {
      // The default of -1 turns a missing key into a plain mismatch.
      EXPECT_EQ(j.value("percent", int64_t{-1}), *c.want) << c.now << "/" << c.full;
    } else {
      EXPECT_FALSE(j.contains("percent")) << c.now << "/" << c.full << " " << j.dump();
    }
    // A useless counter costs only the percentage; the battery itself stays known.
    EXPECT_EQ(j["battery"], true);
  }
  // Counters missing altogether leave the percentage out as well.
  fs::remove(root_ + "/sys/class/power_supply/BAT0/charge_full");
  EXPECT_FALSE(Probe().contains("percent"));
}

TEST_F(PowerProbe, LidStates) {
  const std::string state = "/proc/acpi/button/lid/LID0/state";
  EXPECT_EQ(quilGuardLidState(), quilGuardLidState());  // the machine's own lid: just no crash
  Put(state, "state:      closed\n");
  EXPECT_EQ(readLid(root_), true);
  EXPECT_EQ(Probe()["lidClosed"], true);
  Put(state, "state:      open\n");
  EXPECT_EQ(readLid(root_), false);
  EXPECT_EQ(Probe()["lidClosed"], false);
  // Each text lacks either the label or a known word after it: "state: ajar" has an unknown word,
  // and "closed" has no label.
  for (const char* garbage : {"", "state:", "state: ajar", "closed", "\xff\xfe"}) {
    Put(state, garbage);
    EXPECT_EQ(readLid(root_), std::nullopt) << garbage;
    EXPECT_FALSE(Probe().contains("lidClosed")) << garbage;
  }
  // The file has to go first, because a directory of the same name takes its place.
  fs::remove(root_ + state);
  fs::create_directories(root_ + state);  // unreadable even for root
  EXPECT_EQ(readLid(root_), std::nullopt);
}

// Temperatures are in thousandths of a degree Celsius. Passive, hot and critical points give 1, 2
// and 3.
TEST_F(PowerProbe, ThermalStateFromTripPoints) {
  const std::string zone = "/sys/class/thermal/thermal_zone0/";
  Put(zone + "trip_point_0_type", "active\n");
  Put(zone + "trip_point_0_temp", "50000\n");
  Put(zone + "trip_point_1_type", "passive\n");
  Put(zone + "trip_point_1_temp", "80000\n");
  Put(zone + "trip_point_2_type", "hot\n");
  Put(zone + "trip_point_2_temp", "90000\n");
  Put(zone + "trip_point_3_type", "critical\n");
  Put(zone + "trip_point_3_temp", "100000\n");
  // 60000 is above the active point at 50000 but gives 0, so active points do not count. 80000
  // equals the passive point and gives 1, so reaching a point is enough. An unreadable temperature
  // gives 0.
  const std::pair<const char*, int> cases[] = {{"60000", 0},  {"80000", 1},   {"95000", 2},
                                               {"120000", 3}, {"garbage", 0}, {"", 0}};
  for (const auto& [temp, want] : cases) {
    Put(zone + "temp", temp);
    EXPECT_EQ(Probe()["thermal"], want) << temp;
  }
  // The worst zone counts.
  Put(zone + "temp", "60000");
  Put("/sys/class/thermal/thermal_zone1/temp", "130000");
  Put("/sys/class/thermal/thermal_zone1/trip_point_0_type", "critical");
  Put("/sys/class/thermal/thermal_zone1/trip_point_0_temp", "125000");
  // The first zone is at 60000 and gives 0 by itself; the second is past its critical point at
  // 125000.
  EXPECT_EQ(Probe()["thermal"], 3);
}

// Trees as real laptops expose them: two batteries, an empty bay, chargers named ADP1 or ACAD,
// a lid named LID, and thermal zones without trip points or with unused ones.
TEST_F(PowerProbe, RealLaptopTrees) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // under /sys/class/power_supply
    nlohmann::json want;
  };
  // The first tree adds up to 40 of 100 million, hence 40. In the one with different units neither
  // battery has a full count, so their capacities are averaged: (50 + 20) / 2 = 35. A bay whose
  // "present" is 0 is left out of both the battery answer and the percentage, and in the last tree
  // "charging" stays false although the adapter is online.
  const Case cases[] = {
      {"two batteries counting energy, on battery",
       {{"BAT0/type", "Battery"},
        {"BAT0/energy_now", "30000000"},
        {"BAT0/energy_full", "50000000"},
        {"BAT0/status", "Discharging"},
        {"BAT1/type", "Battery"},
        {"BAT1/energy_now", "10000000"},
        {"BAT1/energy_full", "50000000"},
        {"BAT1/status", "Discharging"},
        {"AC/type", "Mains"},
        {"AC/online", "0"}},
       {{"battery", true}, {"charging", false}, {"thermal", 0}, {"percent", 40}}},
      {"an ADP1 charger online",
       {{"BAT0/type", "Battery"},
        {"BAT0/capacity", "64"},
        {"ADP1/type", "Mains"},
        {"ADP1/online", "1"}},
       {{"battery", true}, {"charging", true}, {"thermal", 0}, {"percent", 64}}},
      {"an ACAD charger offline beside a USB-C port",
       {{"BAT1/type", "Battery"},
        {"BAT1/charge_now", "2000000"},
        {"BAT1/charge_full", "4000000"},
        {"ACAD/type", "Mains"},
        {"ACAD/online", "0"},
        {"ucsi-source-psy-USBC000:001/type", "USB"},
        {"ucsi-source-psy-USBC000:001/online", "0"}},
       {{"battery", true}, {"charging", false}, {"thermal", 0}, {"percent", 50}}},
      {"power through USB-C",
       {{"BAT0/type", "Battery"},
        {"BAT0/capacity", "90"},
        {"ucsi-source-psy-USBC000:001/type", "USB"},
        {"ucsi-source-psy-USBC000:001/online", "1"}},
       {{"battery", true}, {"charging", true}, {"thermal", 0}, {"percent", 90}}},
      {"an empty second bay",
       {{"BAT0/type", "Battery"},
        {"BAT0/capacity", "70"},
        {"BAT1/type", "Battery"},
        {"BAT1/present", "0"},
        {"AC/type", "Mains"},
        {"AC/online", "1"}},
       {{"battery", true}, {"charging", true}, {"thermal", 0}, {"percent", 70}}},
      {"two batteries counting in different units",
       {{"BAT0/type", "Battery"},
        {"BAT0/energy_now", "1"},
        {"BAT0/capacity", "50"},
        {"BAT1/type", "Battery"},
        {"BAT1/charge_now", "1"},
        {"BAT1/capacity", "20"}},
       {{"battery", true}, {"charging", false}, {"thermal", 0}, {"percent", 35}}},
      {"only an empty bay",
       {{"BAT0/type", "Battery"}, {"BAT0/present", "0"}, {"AC/type", "Mains"}, {"AC/online", "1"}},
       {{"battery", false}, {"charging", false}, {"thermal", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty class, or batteries of the previous tree would count too.
    fs::remove_all(root_ + "/sys/class/power_supply");
    fs::create_directories(root_ + "/sys/class/power_supply");
    for (const auto& [file, content] : c.files) {
      Put("/sys/class/power_supply/" + file, content + "\n");
    }
    EXPECT_EQ(Probe(), c.want);
  }

  Put("/proc/acpi/button/lid/LID/state", "state:      closed\n");
  EXPECT_EQ(Probe()["lidClosed"], true);

  const std::string zones = "/sys/class/thermal/";
  Put(zones + "thermal_zone0/temp", "99000");  // no trip points at all
  Put(zones + "thermal_zone1/temp", "40000");  // unused trip points of a wireless card
  Put(zones + "thermal_zone1/trip_point_0_type", "passive");
  // Below absolute zero, -273150 in this unit, so it is no real limit; taken at face value, 40000
  // would be past it.
  Put(zones + "thermal_zone1/trip_point_0_temp", "-274000");
  Put(zones + "thermal_zone2/mode", "disabled");
  Put(zones + "thermal_zone2/temp", "130000");
  Put(zones + "thermal_zone2/trip_point_0_type", "critical");
  Put(zones + "thermal_zone2/trip_point_0_temp", "100000");
  fs::create_directories(root_ + zones + "thermal_zone3");  // a zone whose sensor is asleep
  Put(zones + "thermal_zone3/trip_point_0_type", "critical");
  Put(zones + "thermal_zone3/trip_point_0_temp", "100000");
  // Each of the four zones is left out for a different reason, so none raises the state.
  EXPECT_EQ(Probe()["thermal"], 0);
  Put(zones + "thermal_zone2/mode", "enabled");
  // Only the mode changed, which shows that it alone had kept 130000 from counting against the
  // critical point at 100000.
  EXPECT_EQ(Probe()["thermal"], 3);
}

// Readings keep the attribute files open between looks; none of the ways a tree changes may leave
// a reading on what a file used to say.
TEST_F(PowerProbe, EveryReadingSeesTheTreeAsItIsNow) {
  const std::string bat = root_ + "/sys/class/power_supply/BAT0";
  const std::string zone = root_ + "/sys/class/thermal/thermal_zone0";
  // The rename puts a different file under the same name, so a descriptor opened earlier would
  // still read the old content.
  auto replace = [](const std::string& path, const std::string& content) {
    std::ofstream(path + ".new") << content;
    fs::rename(path + ".new", path);
  };
  Battery();
  Put("/sys/class/power_supply/BAT0/capacity", "50\n");
  Put("/sys/class/thermal/thermal_zone0/temp", "50000\n");
  Put("/sys/class/thermal/thermal_zone0/trip_point_0_type", "passive\n");
  Put("/sys/class/thermal/thermal_zone0/trip_point_0_temp", "90000\n");
  // The first two probes matter beyond their values: they give the reader a chance to open the
  // files that change below.
  EXPECT_EQ(Probe()["percent"], 50);
  EXPECT_EQ(Probe()["thermal"], 0);

  replace(bat + "/capacity", "41\n");  // replaced by rename
  replace(zone + "/temp", "95000\n");
  EXPECT_EQ(Probe()["percent"], 41);
  EXPECT_EQ(Probe()["thermal"], 1);

  // Here the file itself stays the same and only its content changes, so a reading must not reuse
  // what it read before.
  std::ofstream(zone + "/temp", std::ios::trunc) << "20000\n";  // rewritten in place
  EXPECT_EQ(Probe()["thermal"], 0);

  // A counter that appears after the percentage was read takes over from it.
  Put("/sys/class/power_supply/BAT0/energy_full", "1000\n");
  Put("/sys/class/power_supply/BAT0/energy_now", "250\n");
  // 250 of 1000 is 25; the capacity file still says 41.
  EXPECT_EQ(Probe()["percent"], 25);

  // The same names made anew: nothing of the old battery or zone is read.
  fs::remove_all(bat);
  fs::remove_all(zone);
  // Probed while both are gone, so their disappearance is seen before the names return.
  EXPECT_EQ(Probe()["battery"], false);
  Battery();
  Put("/sys/class/power_supply/BAT0/capacity", "77\n");
  Put("/sys/class/thermal/thermal_zone0/temp", "50000\n");
  Put("/sys/class/thermal/thermal_zone0/trip_point_0_type", "critical\n");
  Put("/sys/class/thermal/thermal_zone0/trip_point_0_temp", "40000\n");
  // The energy counters were not made again; a leftover of them would still give 25.
  EXPECT_EQ(Probe()["percent"], 77);
  // 50000 is past the new critical point at 40000, while the old passive point at 90000 would give
  // 0.
  EXPECT_EQ(Probe()["thermal"], 3);
}

}  // namespace
}  // namespace quil::keepawake
