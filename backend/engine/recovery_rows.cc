// Brings the application rows in line with the records a resume could not release.
#include <algorithm>

#include "backend/engine/engine.h"

namespace quil::keepawake {

void Engine::updateRecoveryRows(const std::vector<Process>& remaining) {
  for (AppRow& row : rows) {
    const bool held = std::any_of(remaining.begin(), remaining.end(), [&](const Process& f) {
      // A record that names no application cannot be attributed, so it holds every row.
      if (f.Bundle.empty() && f.PauseApps.empty()) return true;
      return f.Bundle == row.Bundle ||
             std::find(f.PauseApps.begin(), f.PauseApps.end(), row.Bundle) != f.PauseApps.end();
    });
    if (held) {
      row.Paused = true;
      row.Reason = "recovery-needed";
      continue;
    }
    row.Paused = false;
    if (row.Reason == "paused" || row.Reason == "recovery-needed") row.Reason = "resumed";
  }
}

}  // namespace quil::keepawake
