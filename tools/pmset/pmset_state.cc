/*
 * Keeps a small key-to-value table in a text file under a given root, one "key value" line per
 * entry. Load parses the file into a State, and Listed looks for an operation in one entry's
 * comma-separated value. UpdateWith does the whole read, change and replace under an exclusive
 * file lock, so updates that go through it don't overwrite each other. Failures come back as false
 * with a message in error.
 */
#include "pmset_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

namespace quil::pmsetsim {
namespace {

// Trailing slashes are dropped so that rel, which brings its own leading slash, joins cleanly: "/"
// becomes "" and "/tmp/box/" becomes "/tmp/box".
std::string Join(const std::string& root, const char* rel) {
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + rel;
}

std::string StatePath(const std::string& root) { return StateDir(root) + "/state"; }

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// A file that doesn't exist counts as success with missing set and out untouched; other open or
// read errors return false.
bool ReadFile(const std::string& path, std::string* out, bool* missing, std::string* error) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *missing = true;
      return true;
    }
    *error = Errno("open " + path);
    return false;
  }
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = Errno("read " + path);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Builds the path up from "/" one component at a time, so path is taken as absolute. EEXIST is
// accepted, which makes repeated calls harmless.
bool MkdirAll(const std::string& path, std::string* error) {
  std::string cur;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    cur += "/" + part;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = Errno("mkdir " + cur);
      return false;
    }
  }
  return true;
}

}  // namespace

std::string StateDir(const std::string& root) { return Join(root, "/private/var/db/pmset-sim"); }
std::string RunsLog(const std::string& root) { return StateDir(root) + "/runs"; }
std::string LiveOverride(const std::string& root) { return StateDir(root) + "/live.out"; }
std::string CustomOverride(const std::string& root) { return StateDir(root) + "/custom.out"; }

bool EnsureStateDir(const std::string& root, std::string* error) {
  return MkdirAll(StateDir(root), error);
}

// A missing file loads as an empty state. When reading fails, state keeps its former contents,
// since it is cleared after the read.
bool Load(const std::string& root, State* state, std::string* error) {
  std::string text;
  bool missing = false;
  if (!ReadFile(StatePath(root), &text, &missing, error)) return false;
  state->clear();
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    // The first space ends the key: "a b c" gives key "a" and value "b c". A later line with the
    // same key replaces the earlier one.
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

// Items must match whole, with no trimming: "x,y" lists "y" but not " y". The item "all" matches
// any op, and an empty value matches none.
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
  const std::string dir = StateDir(root);
  // The lock has its own file because the rename below replaces the state file, and a lock held on
  // the replaced file would no longer exclude newcomers.
  int lock = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) {
    *error = Errno("open " + dir + "/lock");
    return false;
  }
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  State state;
  bool ok = Load(root, &state, error);
  if (ok) {
    apply(&state, arg);
    std::string text;
    for (const auto& [k, v] : state) text += k + " " + v + "\n";
    // Written beside the state file so the rename stays within one directory and readers, which
    // take no lock, see either the old text or the new, never a part.
    const std::string tmp = dir + "/state.tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      *error = Errno("create " + tmp);
      ok = false;
    } else {
      // The data must reach the disk before the rename, or a crash could leave the new name on
      // incomplete contents.
      ok = WriteAll(fd, text) && ::fsync(fd) == 0;
      if (!ok) *error = Errno("write " + tmp);
      if (::close(fd) != 0 && ok) {
        *error = Errno("close " + tmp);
        ok = false;
      }
      if (ok && ::rename(tmp.c_str(), StatePath(root).c_str()) != 0) {
        *error = Errno("rename " + tmp);
        ok = false;
      }
      if (!ok) ::unlink(tmp.c_str());
    }
    if (ok) {
      // Syncing the directory makes the rename itself durable. A failure here returns false
      // although the new state is already in place.
      int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (d < 0 || ::fsync(d) != 0) {
        *error = Errno("fsync " + dir);
        ok = false;
      }
      if (d >= 0) ::close(d);
    }
  }
  ::close(lock);
  return ok;
}

}  // namespace quil::pmsetsim
