/*
 * Pins down the command-line parser through its public functions: durations, option placement, the
 * wrapped command, error texts and help. The error cases compare whole messages, so rewording one
 * in the parser means changing it here too.
 */
#include "tools/quilctl/args.h"

#include <gtest/gtest.h>

namespace quil::quilctl {
namespace {

TEST(QuilctlDurationTest, UnitsAndRefusals) {
  // Covers each unit and each kind of refusal. "0" is a valid duration, since the lease range is
  // enforced by ParseArgs, and the last entry has 13 digits, one more than the parser takes.
  const struct {
    const char* text;
    std::optional<int64_t> seconds;
  } cases[] = {
      {"600", 600},          {"90s", 90},
      {"10m", 600},          {"2h", 7200},
      {"1d", 86400},         {"0", 0},
      {"", std::nullopt},    {"m", std::nullopt},
      {"-5m", std::nullopt}, {"1.5h", std::nullopt},
      {"10M", std::nullopt}, {"1h30m", std::nullopt},
      {" 60", std::nullopt}, {"9999999999999d", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.seconds) << c.text;
}

TEST(QuilctlArgsTest, OptionsInEitherPlaceAndEitherForm) {
  // --json is read by the pass before the command and the rest by the pass after it. Both
  // spellings of the app option add to one list in order, and --end-floor=20 replaces the default
  // of 10.
  Parsed p = ParseArgs({"--json", "run", "--seconds=2h", "-a", "com.example.a", "--app=com.b",
                        "--root", "/r", "--end-floor=20"});
  ASSERT_EQ(p.error, "");
  EXPECT_TRUE(p.options.json);
  EXPECT_EQ(p.options.command, "run");
  EXPECT_EQ(p.options.seconds, 7200);
  EXPECT_EQ(p.options.apps, (std::vector<std::string>{"com.example.a", "com.b"}));
  EXPECT_EQ(p.options.root, "/r");
  EXPECT_EQ(p.options.end_floor, 20);
  EXPECT_TRUE(p.options.wrapped.empty());
}

TEST(QuilctlArgsTest, RunTakesTheCommandWithItsOwnOptions) {
  // Both spellings must give the same wrapped command. Without "--" the scan stops at "make", so
  // -j2 is never read as an option of quilctl; with it, getopt consumes the "--". The size printed
  // on failure, 6 or 7, tells which one broke.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"run", "-t", "10m", "make", "-j2", "--keep-going"},
           {"run", "-t", "10m", "--", "make", "-j2", "--keep-going"}}) {
    Parsed p = ParseArgs(args);
    ASSERT_EQ(p.error, "") << args.size();
    EXPECT_EQ(p.options.seconds, 600);
    EXPECT_EQ(p.options.wrapped, (std::vector<std::string>{"make", "-j2", "--keep-going"}));
  }
  Parsed wait = ParseArgs({"run", "-w", "42"});
  ASSERT_EQ(wait.error, "");
  EXPECT_EQ(wait.options.wait_pid, 42);
}

TEST(QuilctlArgsTest, UsageErrorsSayWhatIsWrong) {
  // "stauts" is two edits from "status", the farthest a suggestion reaches. The two --bogus rows
  // show that the value is dropped from the message, and -Z takes the short-option path.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "no command given"},
      {{"stauts"}, "unknown command \"stauts\" (did you mean \"status\"?)"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"extend"}, "extend needs -t/--seconds DURATION (e.g. extend -t 10m)"},
      {{"run", "--seconds", "10"},
       "--seconds 10s is out of range: a lease lasts 1m to 7d (60 to 604800 seconds)"},
      {{"extend", "-t", "8d"},
       "--seconds 691200s is out of range: a lease is extended by 1m to 7d (60 to 604800 "
       "seconds)"},
      {{"run", "-t", "ten"}, "--seconds \"ten\": want a duration such as 600, 90s, 10m, 2h or 1d"},
      {{"run", "--seconds"}, "--seconds needs a duration such as 600, 90s, 10m, 2h or 1d"},
      {{"status", "--bogus"}, "unknown option --bogus"},
      {{"status", "--bogus=1"}, "unknown option --bogus"},
      {{"--json=yes", "status"}, "--json takes no value"},
      {{"status", "-Z"}, "unknown option -Z"},
      {{"status", "--app", "x"}, "status does not take --app"},
      {{"status", "extra"}, "unexpected argument \"extra\""},
      {{"run", "--wait", "1", "sleep"}, "run takes --wait PID or a command, not both"},
      {{"run", "--wait", "0"}, "--wait \"0\": want a process id"},
      {{"run", "--end-floor", "101"}, "--end-floor \"101\": want a battery percentage (0 to 100)"},
      {{"handoff"}, "handoff needs --enabled true|false"},
      {{"start", "--hotspot"}, "--hotspot needs --ssid NAME"},
  };
  for (const auto& c : cases) {
    // Only the first word labels a failure, and the empty case has none, so args[0] must not be
    // read there.
    EXPECT_EQ(ParseArgs(c.args).error, c.error) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(QuilctlArgsTest, HelpAndVersionWinOverEverythingElse) {
  EXPECT_TRUE(ParseArgs({"--version"}).options.version);
  // No command is given, yet there is no error, because version returns before that check.
  EXPECT_EQ(ParseArgs({"-V"}).error, "");
  EXPECT_TRUE(ParseArgs({"help"}).options.help);
  // extend without a duration is an error on its own; --help must win over it.
  Parsed p = ParseArgs({"extend", "--help"});
  EXPECT_EQ(p.error, "");
  EXPECT_TRUE(p.options.help);
}

}  // namespace
}  // namespace quil::quilctl
