// The controls with which tests make pmset misbehave inside a sandbox root: fail, hang, accept
// changes without making them, print output of the test's own. quilsim writes them; pmset reads
// them only when its root is a sandbox, never on a machine. The settings themselves are never
// kept here: pmset reads and changes the machine's own files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quil::pmset::testing {

// The directory of the controls under root.
std::string StateDir(const std::string& root);
// One line per invocation ("-g live"), appended by every run: tests count runs with it.
std::string RunsLog(const std::string& root);
// When present, printed verbatim instead of the generated output of "-g live" / "-g custom".
std::string LiveOverride(const std::string& root);
std::string CustomOverride(const std::string& root);

// Keys of the controls file.
inline constexpr char kFail[] = "fail";      // operations that fail: live,custom,set or all
inline constexpr char kHang[] = "hang";      // operations that never finish
inline constexpr char kIgnore[] = "ignore";  // 1: changes are accepted but not kept

// "key value" lines. Values never contain a line feed.
using State = std::map<std::string, std::string>;

// Reads the controls; a missing file is the empty set. Returns false with a message on any other
// failure.
bool Load(const std::string& root, State* state, std::string* error);

// Changes the controls under their lock: read, apply fn, replace the file atomically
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

// Appends one line with the arguments of a run to the run log.
void LogRun(const std::string& root, const std::vector<std::string>& args);

// Never returns: a run that hangs until the caller's deadline kills it.
[[noreturn]] void Hang();

// Creates the controls directory (0755) and its parents.
bool EnsureStateDir(const std::string& root, std::string* error);

}  // namespace quil::pmset::testing
