// Installed applications and the running ones, over the desktop entries of the system root:
// an entry's file name is the application's bundle identifier, "Name=" its localised name,
// the program of "Exec=" its executable, "MimeType=x-scheme-handler/<scheme>" makes it a
// handler of that URL scheme and "NoDisplay=true" marks an application without a user
// interface of its own. A process is the running application whose executable it runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/contract/errors/error.h"
#include "backend/linux/procinfo/procinfo.h"

namespace quil::apps {

struct Application {
  std::string bundle;                // bundle identifier: the entry's file name without ".desktop"
  std::string name;                  // localised name; may be empty
  std::string executable;            // the program of the entry's command line, as written
  std::vector<std::string> schemes;  // URL schemes the application handles
  bool regular = true;               // false for applications without a user interface
};

// The folder of desktop entries under a system root.
std::string ApplicationsDir(std::string_view root);

// Reads one desktop entry into out, keeping out's bundle identifier (it comes from the file
// name). False when the text is no application entry (another type, hidden, or without a
// command line).
bool ParseDesktopEntry(std::string_view text, Application* out);

// Writes the desktop entry of app; ParseDesktopEntry reads it back to the same fields.
std::string FormatDesktopEntry(const Application& app);

// Places app's desktop entry under root, replacing an earlier entry of the same bundle
// identifier atomically. The bundle identifier must be usable as a file name.
Error InstallApplication(std::string_view root, const Application& app);

// The installed applications, read once; lookups do not touch the disk again.
class Registry {
 public:
  Registry() = default;

  // Reads every "*.desktop" file of the root's applications folder in name order. A missing
  // folder gives an empty registry; unreadable or malformed entries are skipped.
  static Registry Load(std::string_view root);

  const std::vector<Application>& applications() const { return apps_; }

  // The application whose executable is path (the entry's program with its symbolic links
  // resolved, as the kernel reports a process's executable); the first in name order wins.
  const Application* ForExecutable(std::string_view path) const;

  // The bundle identifiers of every handler of scheme, in name order.
  std::vector<std::string> URLHandlers(std::string_view scheme) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::vector<Application> apps_;
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> by_executable_;
};

// The running application of process pid, or null when the process runs no installed
// application or cannot be read.
const Application* RunningApplication(const Registry& registry, const procinfo::ProcFS& proc,
                                      int32_t pid);

struct Running {
  int32_t pid = 0;
  const Application* app = nullptr;
};

// Every running application, in the order procfs lists the processes.
std::vector<Running> RunningApplications(const Registry& registry, const procinfo::ProcFS& proc);

}  // namespace quil::apps
