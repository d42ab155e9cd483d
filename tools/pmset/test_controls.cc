/*
 * Keeps a small key-value file, and the log and override paths beside it, in one directory under
 * the root. UpdateWith makes changes: it locks a separate file, loads the current state, lets the
 * callback edit it and replaces the whole file. Load takes no lock, so a reader relies on that
 * replacement to see either the old state or the new one.
 */
#include "test_controls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "backend/primitives/atomicfile/atomicfile.h"
#include "backend/primitives/fd/fd.h"
#include "backend/primitives/sysroot/sysroot.h"

namespace quil::pmset::testing {
namespace {

std::string ControlsPath(const std::string& root) { return StateDir(root) + "/controls"; }

}  // namespace

std::string StateDir(const std::string& root) {
  return sysroot::Under(root, "/var/lib/quil-pmset-test");
}
std::string RunsLog(const std::string& root) { return StateDir(root) + "/runs"; }
std::string LiveOverride(const std::string& root) { return StateDir(root) + "/live.out"; }
std::string CustomOverride(const std::string& root) { return StateDir(root) + "/custom.out"; }

void LogRun(const std::string& root, const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
  line += '\n';
  // O_APPEND and a single write per line keep concurrent runs from overwriting each other. A log
  // that cannot be opened is skipped.
  Fd fd(::open(RunsLog(root).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return;
  ssize_t ignored = ::write(fd.get(), line.data(), line.size());
  (void)ignored;
}

// pause returns after a handled signal, hence the loop.
void Hang() {
  while (true) ::pause();
}

bool EnsureStateDir(const std::string& root, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(StateDir(root), ec);
  if (ec) *error = "mkdir " + StateDir(root) + ": " + ec.message();
  return !ec;
}

bool Load(const std::string& root, State* state, std::string* error) {
  state->clear();
  std::ifstream in(ControlsPath(root));
  if (!in) {
    if (errno == ENOENT) return true;
    *error = "open " + ControlsPath(root) + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first space only: "fail live,set" gives "fail" and "live,set". A later line
    // with the same key wins.
    size_t sp = line.find(' ');
    if (line.empty() || sp == 0) continue;
    if (sp == std::string::npos) {
      (*state)[line] = "";
    } else {
      (*state)[line.substr(0, sp)] = line.substr(sp + 1);
    }
  }
  return true;
}

bool Listed(const State& state, const char* key, const std::string& op) {
  auto it = state.find(key);
  if (it == state.end()) return false;
  std::stringstream ss(it->second);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (item == op || item == "all") return true;
  }
  return false;
}

bool UpdateWith(const std::string& root, void (*apply)(State*, void*), void* arg,
                std::string* error) {
  if (!EnsureStateDir(root, error)) return false;
  // The lock has its own file because the controls file is replaced by rename, and a lock on the
  // replaced file would not hold back a writer that opens the new one.
  const std::string lock_path = StateDir(root) + "/lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock) {
    *error = "open " + lock_path + ": " + std::strerror(errno);
    return false;
  }
  while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  State state;
  // Loading under the lock keeps another writer's change from being lost. After a failed load
  // nothing is written, so an unreadable file is not replaced by an empty state.
  bool ok = Load(root, &state, error);
  if (ok) {
    apply(&state, arg);
    std::string text;
    for (const auto& [k, v] : state) text += k + " " + v + "\n";
    if (Error err = atomicfile::AtomicWrite(ControlsPath(root), text, 0644)) {
      *error = err.Text();
      ok = false;
    }
  }
  return ok;
}

}  // namespace quil::pmset::testing
