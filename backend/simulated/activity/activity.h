// Process activities as the client relies on them: begin one with options and a reason, end it
// with its token. The stand-in lists the activities of the user's processes in the state file
// "activities.json" ({"next": n, "active": [{"id", "pid", "start", "options", "reason"}]});
// entries of processes that have ended are dropped at the next change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quil::activity {

inline constexpr char kStateFile[] = "activities.json";
// User-initiated work that still allows idle system sleep.
inline constexpr uint64_t kUserInitiatedAllowingIdleSystemSleep = 0xEFFFFF;

struct Activity {
  uint64_t id = 0;
  int32_t pid = 0;
  uint64_t start = 0;
  uint64_t options = 0;
  std::string reason;
};

// The token of the new activity; 0 when it could not be recorded.
uint64_t Begin(uint64_t options, const std::string& reason);
void End(uint64_t token);
// The recorded activities of live processes.
std::vector<Activity> Active();

}  // namespace quil::activity
