/*
 * Links running processes to installed applications through the desktop entries under a system
 * root. Loading reads each entry file, parses it and indexes the result by the resolved path of
 * its program; a process is then matched by the executable path that the process file system
 * reports. Installing goes the other way, formatting an entry and putting it in place by rename,
 * so a reader finds a whole file. Formatting and parsing must stay inverse to each other, in
 * quoting as well as in escapes.
 */
#include "backend/linux/apps/apps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "backend/primitives/fd/fd.h"
#include "backend/primitives/sysroot/sysroot.h"

namespace quil::apps {
namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";
constexpr std::string_view kSchemePrefix = "x-scheme-handler/";
constexpr std::string_view kSuffix = ".desktop";
// A desktop entry is a few hundred bytes; anything far larger is not one of ours.
constexpr size_t kMaxEntry = 64 * 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Dropping a carriage return here lets files with CRLF line ends parse like the others.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The escapes of a string value: \s \n \t \r and \\.
std::string Unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 == value.size()) {
      out += c;
      continue;
    }
    switch (char e = value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        // An unknown escape keeps its backslash. Program relies on this, because sequences such as
        // \" and \$ belong to its own quoting and have to reach it intact.
        out += '\\';
        out += e;
        break;
    }
  }
  return out;
}

std::string Escape(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Edge spaces would be trimmed away when read back.
        out += i == 0 || i + 1 == value.size() ? "\\s" : " ";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

// The program of an (already unescaped) command line: its first argument, with the quoting
// of desktop entries undone and "%%" read as "%".
std::string Program(std::string_view command) {
  std::string arg;
  size_t i = 0;
  while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
  if (i < command.size() && command[i] == '"') {
    for (++i; i < command.size() && command[i] != '"'; ++i) {
      // Inside quotes a backslash stands for the character after it, so an escaped quote does not
      // end the argument.
      if (command[i] == '\\' && i + 1 < command.size()) ++i;
      arg += command[i];
    }
    if (i == command.size()) return "";  // unterminated quote: no usable command
  } else {
    for (; i < command.size() && command[i] != ' ' && command[i] != '\t'; ++i) {
      if (command[i] == '%' && i + 1 < command.size() && command[i + 1] == '%') ++i;
      arg += command[i];
    }
  }
  return arg;
}

bool NeedsQuotes(std::string_view s) {
  return s.find_first_of(" \t\n\"'\\><~|&;$*?#()`%") != std::string_view::npos;
}

// Wraps the program in quotes when a character in it would split or alter the command, and puts a
// backslash before the four that stay special inside quotes. /opt/My App becomes "/opt/My App",
// which Program reads back as one argument.
std::string Quote(std::string_view program) {
  if (!NeedsQuotes(program)) return std::string(program);
  std::string out = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads a regular file of at most kMaxEntry bytes and returns false for anything else. O_NONBLOCK
// keeps the open from hanging on a named pipe, which the type check then rejects. The loop checks
// the size again because the file may grow after fstat.
bool ReadSmallFile(int dir, const char* name, std::string* out) {
  Fd fd(openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kMaxEntry)) {
    return false;
  }
  out->clear();
  char buf[4096];
  while (out->size() <= kMaxEntry) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    out->append(buf, static_cast<size_t>(n));
  }
  return false;
}

// The bundle becomes a file name, so it must not be able to leave the directory. The explicit
// length of 4 keeps the NUL in the searched set; without it the literal would end before that
// character.
bool ValidBundle(std::string_view bundle) {
  return !bundle.empty() && bundle != "." && bundle != ".." &&
         bundle.find_first_of(std::string_view("/\n\r\0", 4)) == std::string_view::npos;
}

Error Errno(const std::string& what, const std::string& path) {
  return Error::Wrap(what + " " + path, Error::New(std::strerror(errno)));
}

// Creates each missing directory along the path: for /a/b first /a, then /a/b. Starting at 1 skips
// the leading slash. One that already exists is accepted and keeps its mode.
Error MakeDirs(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string prefix = path.substr(0, at);
    if (mkdir(prefix.c_str(), 0755) == 0) {
      chmod(prefix.c_str(), 0755);  // every user reads the entries; the umask must not narrow it
    } else if (errno != EEXIST) {
      return Errno("mkdir", prefix);
    }
  }
  return Error();
}

}  // namespace

// Trailing slashes are dropped first, so "/" and an empty root both give /usr/share/applications.
std::string ApplicationsDir(std::string_view root) {
  std::string dir(root);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + "/usr/share/applications";
}

// Writes to *out only on success. The caller sets out->bundle beforehand, since the identifier
// comes from the file name and not from the text. An entry is accepted when its first group is the
// desktop one, it names a program, and it is neither hidden nor of another type; a missing Type is
// tolerated.
bool ParseDesktopEntry(std::string_view text, Application* out) {
  Application app;
  bool in_group = false;
  bool have_exec = false, hidden = false, other_type = false, seen_group = false;
  std::vector<std::string_view> seen;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Only the first group describes the application; actions and others follow it.
      if (seen_group) break;
      // If the first group has another name, its lines are skipped and the next group ends the
      // loop. No program is then found and the entry is refused.
      in_group = line == kGroup;
      seen_group = true;
      continue;
    }
    if (!in_group) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    // A key given twice is a malformed entry; the first one counts.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    if (key == "Type") {
      other_type = value != "Application";
    } else if (key == "Name") {
      app.name = Unescape(value);
    } else if (key == "Exec") {
      app.executable = Program(Unescape(value));
      have_exec = !app.executable.empty();
    } else if (key == "NoDisplay") {
      app.regular = value != "true";
    } else if (key == "Hidden") {
      hidden = value == "true";
    } else if (key == "MimeType") {
      // The views taken below point into this string, so it has to outlive the loop.
      std::string types = Unescape(value);
      size_t at = 0;
      while (at < types.size()) {
        size_t semi = types.find(';', at);
        if (semi == std::string::npos) semi = types.size();
        std::string_view type = std::string_view(types).substr(at, semi - at);
        at = semi + 1;
        // Comparing sizes first rules out a bare prefix with no scheme after it. Case is folded,
        // so x-scheme-handler/HTTP is stored as http, and a repeated scheme is stored once.
        if (type.size() > kSchemePrefix.size() && Lower(type).starts_with(kSchemePrefix)) {
          std::string scheme = Lower(type.substr(kSchemePrefix.size()));
          if (std::find(app.schemes.begin(), app.schemes.end(), scheme) == app.schemes.end()) {
            app.schemes.push_back(std::move(scheme));
          }
        }
      }
    }
  }
  if (!seen_group || other_type || hidden || !have_exec) return false;
  // The identifier has to be carried over before the assignment below replaces the whole of *out.
  app.bundle = std::move(out->bundle);
  *out = std::move(app);
  return true;
}

std::string FormatDesktopEntry(const Application& app) {
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + Escape(app.name) + "\n";
  // Quoting comes first and escaping second, the reverse of the parser's order. /opt/a$b is quoted
  // as "/opt/a\$b" and written as "/opt/a\\$b"; Unescape then restores the single backslash and
  // Program removes it.
  text += "Exec=" + Escape(Quote(app.executable)) + "\n";
  if (!app.regular) text += "NoDisplay=true\n";
  if (!app.schemes.empty()) {
    text += "MimeType=";
    for (const std::string& scheme : app.schemes) {
      text += std::string(kSchemePrefix) + Escape(scheme) + ";";
    }
    text += "\n";
  }
  return text;
}

// Checks the fields before touching the disk, then writes a temporary file beside the target and
// renames it over any earlier entry. Both names lie in one directory, so the rename stays within a
// file system. The temporary name does not end in .desktop, so Load passes over it.
Error InstallApplication(std::string_view root, const Application& app) {
  if (!ValidBundle(app.bundle)) return Error::New("invalid-bundle-identifier");
  if (app.executable.empty() || app.executable.front() != '/' ||
      app.executable.find('\0') != std::string::npos) {
    return Error::New("invalid-executable-path");
  }
  if (app.name.find('\0') != std::string::npos) return Error::New("invalid-application-name");
  for (const std::string& scheme : app.schemes) {
    // A semicolon would split the scheme in two when the list is read back, and a line break would
    // start a new line in the entry.
    if (scheme.empty() ||
        scheme.find_first_of(std::string_view(";\n\r\0", 4)) != std::string::npos) {
      return Error::New("invalid-url-scheme");
    }
  }
  std::string dir = ApplicationsDir(root);
  QUIL_TRY(MakeDirs(dir));
  std::string path = dir + "/" + app.bundle + std::string(kSuffix);
  std::string temp = path + ".tmp-XXXXXX";
  // mkstemp replaces the X characters in place, so from here on temp holds the real name that the
  // error paths unlink.
  Fd fd(mkstemp(temp.data()));
  if (!fd) return Errno("create", temp);
  std::string text = FormatDesktopEntry(app);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is built before the clean-up, because closing and unlinking may overwrite errno.
      Error err = Errno("write", temp);
      fd.reset();
      unlink(temp.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // mkstemp creates the file as 0600, which other users could not read. The flush comes before the
  // rename so that the final name does not point at unwritten data after a crash.
  if (fchmod(fd.get(), 0644) != 0 || fsync(fd.get()) != 0) {
    Error err = Errno("flush", temp);
    fd.reset();
    unlink(temp.c_str());
    return err;
  }
  fd.reset();
  if (rename(temp.c_str(), path.c_str()) != 0) {
    Error err = Errno("rename", temp);
    unlink(temp.c_str());
    return err;
  }
  return Error();
}

Registry Registry::Load(std::string_view root) {
  Registry registry;
  std::string path = ApplicationsDir(root);
  Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return registry;
  // fdopendir takes over the descriptor it is given, and closedir closes it. The duplicate leaves
  // dir open for reading the entries by name later.
  Fd list(dup(dir.get()));
  DIR* stream = list ? fdopendir(list.get()) : nullptr;
  if (stream == nullptr) return registry;
  list.release();  // the stream owns it now
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name.size() > kSuffix.size() && name.ends_with(kSuffix) && name.front() != '.') {
      names.emplace_back(name);
    }
  }
  closedir(stream);
  // readdir promises no order. Sorting fixes the order of apps_, and with it the order in which
  // URLHandlers lists its results.
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) {
    // An unreadable, oversized or unusable entry is skipped, so one bad file does not hide the
    // other applications.
    if (!ReadSmallFile(dir.get(), name.c_str(), &text)) continue;
    Application app;
    app.bundle = name.substr(0, name.size() - kSuffix.size());
    if (!ParseDesktopEntry(text, &app)) continue;
    registry.apps_.push_back(std::move(app));
  }
  dir.reset();
  for (size_t i = 0; i < registry.apps_.size(); ++i) {
    const std::string& program = registry.apps_[i].executable;
    // The kernel names a process's executable by its resolved path; an entry may name it
    // through a link.
    std::unique_ptr<char, decltype(&free)> resolved(realpath(program.c_str(), nullptr), &free);
    // A program that can't be resolved, for instance because it is not there, is indexed under the
    // text of its entry.
    std::string key = resolved ? std::string(resolved.get()) : program;
    registry.by_executable_.emplace(std::move(key), i);
  }
  return registry;
}

// Compares the path exactly as given, so callers must pass a resolved one. The result points into
// the registry and is valid only as long as the registry is; null means no application.
const Application* Registry::ForExecutable(std::string_view path) const {
  auto it = by_executable_.find(path);
  return it == by_executable_.end() ? nullptr : &apps_[it->second];
}

std::vector<std::string> Registry::URLHandlers(std::string_view scheme) const {
  // Schemes are stored in lower case, so the wanted one is folded the same way.
  std::string wanted = Lower(scheme);
  std::vector<std::string> out;
  for (const Application& app : apps_) {
    if (std::find(app.schemes.begin(), app.schemes.end(), wanted) != app.schemes.end()) {
      out.push_back(app.bundle);
    }
  }
  return out;
}

const Application* RunningApplication(const Registry& registry, const procinfo::ProcFS& proc,
                                      int32_t pid) {
  char exe[procinfo::kPathBuffer];
  int len = proc.ExecutablePath(pid, exe);
  if (len <= 0) return nullptr;
  return registry.ForExecutable(std::string_view(exe, static_cast<size_t>(len)));
}

std::vector<Running> RunningApplications(const Registry& registry, const procinfo::ProcFS& proc) {
  std::vector<Running> out;
  std::vector<int32_t> ids(1024);
  int count = 0;
  // The listing may grow while it is read; read again with room to spare until it fits.
  while ((count = proc.ListPIDs(ids.data(), static_cast<int>(ids.size()))) ==
         static_cast<int>(ids.size())) {
    // A full buffer may mean a cut-off list, so the size doubles from 1024 to 2048 and on until a
    // listing leaves room.
    ids.resize(ids.size() * 2);
  }
  for (int i = 0; i < count; ++i) {
    // A process may have ended since the listing, or belong to no known application. Both give
    // null and are left out.
    if (const Application* app = RunningApplication(registry, proc, ids[i])) {
      out.push_back({ids[i], app});
    }
  }
  return out;
}

}  // namespace quil::apps
