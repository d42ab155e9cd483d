// Helpers of pause planning shared with the engine's pause step. The planning functions
// themselves (ProtectedProcess, PlanPause, annotatePauseApps) are declared with the engine.
#pragma once

#include <string_view>

namespace quil::keepawake {

// True when the text, lower-cased, contains "docker": the mark of a container engine.
bool MentionsDocker(std::string_view text);

}  // namespace quil::keepawake
