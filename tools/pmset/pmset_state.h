// The state of the pmset simulator, kept under its system root so that the guard, the simulator
// and quilsim agree on it: the settings pmset reports and changes, and the controls with which
// tests make pmset fail, hang or ignore changes.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace quil::pmsetsim {

// The directory of the simulator's files under root.
std::string StateDir(const std::string& root);
// One line per invocation ("-g live"), appended by every run: tests count runs with it.
std::string RunsLog(const std::string& root);
// When present, printed verbatim instead of the generated output of "-g live" / "-g custom".
std::string LiveOverride(const std::string& root);
std::string CustomOverride(const std::string& root);

// Keys of the state file.
inline constexpr char kSleepDisabled[] = "SleepDisabled";           // absent until first set
inline constexpr char kBatteryLowPower[] = "battery.lowpowermode";  // 0 or 1
inline constexpr char kACLowPower[] = "ac.lowpowermode";            // 0 or 1
inline constexpr char kFail[] = "fail";      // operations that fail: live,custom,set or all
inline constexpr char kHang[] = "hang";      // operations that never finish
inline constexpr char kIgnore[] = "ignore";  // 1: changes are accepted but not kept

// "key value" lines. Values never contain a line feed.
using State = std::map<std::string, std::string>;

// Reads the state; a missing file is the empty state. Returns false with a message on any other
// failure.
bool Load(const std::string& root, State* state, std::string* error);

// Changes the state under the simulator's lock: read, apply fn, replace the file atomically
// (temporary file, fsync, rename, directory fsync).
template <class Fn>
bool Update(const std::string& root, Fn fn, std::string* error);

// Whether the comma-separated list in state[key] names op (or "all").
bool Listed(const State& state, const char* key, const std::string& op);

// Implementation detail of Update.
bool UpdateWith(const std::string& root, void (*apply)(State*, void*), void* arg,
                std::string* error);

template <class Fn>
bool Update(const std::string& root, Fn fn, std::string* error) {
  return UpdateWith(
      root, [](State* s, void* arg) { (*static_cast<Fn*>(arg))(s); }, &fn, error);
}

// Creates the state directory (0755) and its parents.
bool EnsureStateDir(const std::string& root, std::string* error);

}  // namespace quil::pmsetsim
