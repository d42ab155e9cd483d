// quilsim's entry: looks the subcommand up in the table and runs it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "quilsim.h"

namespace quil::quilsim {
namespace {

// Subcommands register from static initialisers in several source files, whose order is not fixed.
// Creating the table on first use makes it ready for whichever comes first.
std::vector<Subcommand>& Table() {
  static auto* table = new std::vector<Subcommand>();
  return *table;
}

// Help that was asked for goes to standard output with status 0; help after a mistake goes to
// standard error with status 2.
int Help(FILE* out) {
  std::fprintf(out, "usage: quilsim <command> <root> [arguments]\n\ncommands:\n");
  for (const Subcommand& s : Subcommands()) {
    std::fprintf(out, "  %s %s\n      %s\n", s.name, s.usage, s.help);
  }
  return out == stderr ? 2 : 0;
}

}  // namespace

bool Register(const Subcommand& sub) {
  Table().push_back(sub);
  return true;
}

// Sorts a copy, so the help does not depend on the order of registration.
std::vector<Subcommand> Subcommands() {
  std::vector<Subcommand> all = Table();
  std::sort(all.begin(), all.end(), [](const Subcommand& a, const Subcommand& b) {
    return std::strcmp(a.name, b.name) < 0;
  });
  return all;
}

int Fail(const std::string& name, const std::string& message) {
  std::fprintf(stderr, "quilsim %s: %s\n", name.c_str(), message.c_str());
  return 2;
}

// Drops trailing slashes to avoid doubled ones: "/tmp/box/" and "/sys" give "/tmp/box/sys". A root
// of "/" becomes empty, which leaves the absolute path as it is.
std::string Under(const std::string& root, const std::string& absolute) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r == "/") r.clear();
  return r + absolute;
}

// Creates each prefix in turn: "/a/b" tries "/a", then "/a/b". Only directories made here get the
// mode; existing ones keep theirs.
bool MakeDirs(const std::string& path, unsigned mode, std::string* error) {
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    cur = path.substr(0, slash);
    pos = slash + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0) {
      if (errno != EEXIST) {
        *error = "mkdir " + cur + ": " + std::strerror(errno);
        return false;
      }
    } else {
      ::chmod(cur.c_str(), mode);  // the umask must not narrow it
    }
  }
  return true;
}

bool WriteFile(const std::string& path, const std::string& content, unsigned mode,
               std::string* error) {
  // The temporary file lies beside the target because rename is atomic only within one file
  // system. The process id keeps two running commands from sharing it.
  const std::string tmp = path + ".quilsim-tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "create " + tmp + ": " + std::strerror(errno);
    return false;
  }
  size_t off = 0;
  bool ok = true;
  // A write may take only part of the data or be interrupted, so the loop goes on from the offset
  // reached.
  while (ok && off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    if (n > 0) off += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the final name does not come to point at unwritten
  // content after a crash. fchmod sets the mode regardless of the umask.
  ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    *error = "write " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
  }
  return ok;
}

bool RemoveAll(const std::string& path, std::string* error) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    *error = "remove " + path + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace quil::quilsim

int main(int argc, char** argv) {
  using quil::quilsim::Subcommands;
  if (argc < 2) return quil::quilsim::Help(stderr);
  const std::string name = argv[1];
  if (name == "help" || name == "-h" || name == "--help") return quil::quilsim::Help(stdout);
  for (const quil::quilsim::Subcommand& s : Subcommands()) {
    if (name == s.name) {
      quil::quilsim::Args args(argv + 2, argv + argc);
      if (args.empty()) {
        return quil::quilsim::Fail(name, std::string("usage: quilsim ") + s.name + " " + s.usage);
      }
      // quilsim plays the machine's hardware and its user; on the machine itself that would
      // change real settings.
      std::error_code ec;
      // Compares the actual directories, so other spellings of "/" and links to it are caught too.
      // With the error code, a root that does not exist yet gives false instead of throwing, which
      // lets init go on.
      if (std::filesystem::equivalent(args[0], "/", ec)) {
        return quil::quilsim::Fail(name, "the root must be a sandbox, never /");
      }
      struct stat marker {};
      // init is exempt because it is the command that creates the marker.
      if (name != "init" &&
          ::stat(quil::quilsim::Under(args[0], quil::quilsim::kRootMarker).c_str(), &marker) != 0) {
        return quil::quilsim::Fail(
            name, args[0] + " is not a sandbox root (make one with: quilsim init " + args[0] + ")");
      }
      // A malformed state file or argument that makes a subcommand throw is its failure.
      try {
        return s.run(args);
      } catch (const std::exception& e) {
        return quil::quilsim::Fail(name, e.what());
      }
    }
  }
  std::fprintf(stderr, "quilsim: unknown command %s\n", name.c_str());
  return quil::quilsim::Help(stderr);
}
