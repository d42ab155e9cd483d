// The words a status is made of: the phases of a lease, the ones the dispatcher and the client
// bridge add, and the reason that holds a lease in recovery. Plain text, so that whatever only
// names a phase (the engine above all) needs no JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quil::keepawake {

// Phase words. The engine's own, then the ones the dispatcher and the client bridge add.
inline constexpr char kPhaseOff[] = "off";
inline constexpr char kPhaseStarting[] = "starting";
inline constexpr char kPhaseRunning[] = "running";
inline constexpr char kPhaseEnding[] = "ending";
inline constexpr char kPhaseRecoveryNeeded[] = "recovery-needed";
inline constexpr char kPhaseError[] = "error";
inline constexpr char kPhaseUnsupported[] = "unsupported";
inline constexpr char kPhaseNeedsRegistration[] = "needs-registration";
inline constexpr char kPhaseNeedsApproval[] = "needs-approval";

// The reason that holds a lease in recovery until the user acts.
inline constexpr char kReasonManualRecovery[] = "manual-recovery-required";

// Where the lease stands: the phase, and the reason of the current or the last lease. The two
// change together; the reason outlives its lease, so "off" still says why the last one ended.
struct LeaseState {
  std::string phase = kPhaseOff;
  std::string reason;
  bool operator==(const LeaseState&) const = default;
};

// One of the engine's phases (an absent phase counts as the empty text).
bool isKnownPhase(const std::optional<std::string>& phase);
// A lease in progress or in automatic recovery: the guard supervises it every second.
bool IsSupervisedPhase(std::string_view phase, std::string_view reason);

}  // namespace quil::keepawake
