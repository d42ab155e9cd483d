// quilctl's command line: what the user asked for, read with getopt_long, and the duration words
// people type ("90s", "10m", "2h", "1d").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quil::quilctl {

// The range the guard accepts for a lease and for an extension, in seconds.
inline constexpr int64_t kMinLeaseSeconds = 60;
inline constexpr int64_t kMaxLeaseSeconds = 604800;

struct Options {
  bool json = false;
  bool help = false;
  bool version = false;
  std::string root;
  std::string command;
  std::optional<std::string> session;
  std::optional<int64_t> seconds;
  int64_t low_power_floor = 30;
  int64_t end_floor = 10;
  std::vector<std::string> apps;
  bool hotspot = false;
  std::optional<std::string> ssid;
  std::optional<std::string> scope;
  std::optional<bool> enabled;
  std::optional<pid_t> wait_pid;
  std::vector<std::string> wrapped;  // run: the command to hold the lease for
};

// The outcome of reading argv: the options, or one line that says what is wrong.
struct Parsed {
  Options options;
  std::string error;
};

// Reads the arguments after the program name. Options may come before or after the command;
// for run, the first word after its options (or everything after "--") is the command to wrap.
Parsed ParseArgs(const std::vector<std::string>& args);

// Seconds of a duration: a whole number with an optional unit s, m, h or d. None for anything
// else (fractions, signs, overflow).
std::optional<int64_t> ParseDuration(const std::string& text);

// The long help text.
const char* UsageText();

}  // namespace quil::quilctl
