/*
 * Classifies phase words by comparing their text.
 */
#include "backend/contract/keepawake/phase.h"

namespace quil::keepawake {

bool isKnownPhase(const std::optional<std::string>& phase) {
  const std::string_view p = phase ? std::string_view(*phase) : std::string_view();
  return p == kPhaseOff || p == kPhaseRunning || p == kPhaseStarting || p == kPhaseEnding ||
         p == kPhaseRecoveryNeeded;
}

// The reason is tested for each of the four phases, so manual recovery makes even "running"
// unsupervised; "off" is unsupervised with any reason.
bool IsSupervisedPhase(std::string_view phase, std::string_view reason) {
  return (phase == kPhaseRunning || phase == kPhaseStarting || phase == kPhaseEnding ||
          phase == kPhaseRecoveryNeeded) &&
         reason != kReasonManualRecovery;
}

}  // namespace quil::keepawake
