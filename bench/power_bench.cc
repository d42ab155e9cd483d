// The cost of what Power does on every call (the power probe) against what it caches (pmset runs,
// here a bare child start through the command runner), and of reading pmset's output.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "backend/contract/system/pmset.h"
#include "backend/host/low_power.h"
#include "backend/host/power_probe.h"
#include "backend/primitives/sysproc/sysproc.h"

namespace {

namespace fs = std::filesystem;

// Makes the missing parent directories first, since an ofstream creates the file but no directory.
// The temporary stream is flushed and closed at the end of its statement, so the content is on
// disk before the caller goes on.
void Put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

void BM_PowerProbe(benchmark::State& state) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/power-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string root = tmpl;
  Put(root + "/sys/class/power_supply/BAT0/type", "Battery\n");
  Put(root + "/sys/class/power_supply/BAT0/capacity", "77\n");
  Put(root + "/sys/class/power_supply/AC/type", "Mains\n");
  Put(root + "/sys/class/power_supply/AC/online", "1\n");
  Put(root + "/proc/acpi/button/lid/LID0/state", "state:      open\n");
  // Sysfs gives temperatures in thousandths of a degree: the zone stands at 50 °C, below its
  // passive trip point at 80 °C.
  Put(root + "/sys/class/thermal/thermal_zone0/temp", "50000\n");
  Put(root + "/sys/class/thermal/thermal_zone0/trip_point_0_type", "passive\n");
  Put(root + "/sys/class/thermal/thermal_zone0/trip_point_0_temp", "80000\n");
  for (auto _ : state) {
    benchmark::DoNotOptimize(quil::keepawake::readPower(root));
  }
  fs::remove_all(root);
}
BENCHMARK(BM_PowerProbe);

void BM_ChildStart(benchmark::State& state) {
  for (auto _ : state) {
    // Built anew in each pass, so every child has its own five-second limit; building the command
    // is part of the measured time.
    quil::sysproc::Cmd cmd = quil::sysproc::CommandContext(
        quil::sysproc::Context::WithTimeout(std::chrono::seconds(5)), "/bin/true", {});
    benchmark::DoNotOptimize(cmd.Output());
  }
}
BENCHMARK(BM_ChildStart);

void BM_ParsePmset(benchmark::State& state) {
  std::string live = "System-wide power settings:\n SleepDisabled\t\t1\nCurrently in use:\n";
  std::string custom;
  for (const char* section : {"Battery Power:\n", "AC Power:\n"}) {
    custom += section;
    for (int i = 0; i < 14; ++i) custom += " setting" + std::to_string(i) + "             1\n";
    // Comes last in both sections, behind 14 other settings, so the text holds two lowpowermode
    // lines, told apart only by their section header.
    custom += " lowpowermode         0\n";
  }
  for (int i = 0; i < 14; ++i) live += " setting" + std::to_string(i) + "             1\n";
  // One pass parses both texts, so the reported time is the sum of the two.
  for (auto _ : state) {
    benchmark::DoNotOptimize(quil::system::ParseSleepDisabled(live));
    benchmark::DoNotOptimize(quil::keepawake::BatteryLowPower(custom));
  }
}
BENCHMARK(BM_ParsePmset);

}  // namespace
