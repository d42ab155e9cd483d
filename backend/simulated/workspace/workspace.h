// The desktop workspace as the client relies on it: the running applications with their
// activation policy, and opening a URL (a settings pane). An opened URL is recorded, newest
// last, in the user's stand-in state file "workspace.json" as {"opened": [url, ...]}.
#pragma once

#include <string>
#include <vector>

namespace quil::workspace {

inline constexpr char kStateFile[] = "workspace.json";
inline constexpr size_t kMaxOpenedRecorded = 64;

struct RunningApplication {
  std::string bundle;  // may be empty
  std::string name;    // localised name; may be empty
  bool regular = false;
};

// The running applications, in the order the process list shows them, one row per process.
std::vector<RunningApplication> RunningApplications();

// Opens url; false when it could not be recorded.
bool OpenURL(const std::string& url);

// The URLs opened so far, oldest first (at most the last kMaxOpenedRecorded).
std::vector<std::string> OpenedURLs();

}  // namespace quil::workspace
