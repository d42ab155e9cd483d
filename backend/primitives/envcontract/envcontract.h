// The environment a child process may inherit. Every child belongs to one lane out of a closed
// set, and the lane decides which inherited variables that would silently change what the child
// does are stripped; an allow list can let a few of them through again. Keys (never values) that
// are stripped, let through or merely present are noted once each on standard error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quil::envcontract {

using Lane = std::string_view;

inline constexpr Lane kLaneKernelSidecar = "kernel_sidecar";
inline constexpr Lane kLaneNodeBridge = "node_bridge";
inline constexpr Lane kLanePlovernInstall = "plovern_install";
inline constexpr Lane kLanePlovernRun = "plovern_run";
inline constexpr Lane kLaneManagedCLI = "managed_cli";
inline constexpr Lane kLaneGitTool = "git_tool";
inline constexpr Lane kLaneHostMutation = "host_mutation";
inline constexpr Lane kLaneSystemProbe = "system_probe";

// The variable of the parent environment that lists keys to let through.
inline constexpr std::string_view kAllowVariable = "QUIL_ENV_ALLOW";

struct KV {
  std::string_view key;
  std::string_view value;
  bool ok = false;  // false for an entry without "=" or beginning with "="
};

// Splits an entry at its first "=".
KV SplitKV(std::string_view entry);

// The child's environment for lane: the entries of parent that survive, in parent's order. An
// unregistered lane is a programming error and stops the process.
std::vector<std::string> Build(Lane lane, const std::vector<std::string>& parent);

// Whether lane belongs to the closed set.
bool registered(Lane lane);

// Forgets which telemetry records were already written, so a test can watch them again.
void ResetTelemetryForTesting();

}  // namespace quil::envcontract
