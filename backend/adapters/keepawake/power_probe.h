// The power probe: battery, external power, charge, thermal state and lid in one JSON object.
// quilGuardPowerJSON and quilGuardLidState (quil_guard.h) read the machine under the build's
// system root; these variants take the root so a sandbox can be probed.
#pragma once

#include <optional>
#include <string>

namespace quil::keepawake {

// The probe's JSON text as malloc'ed, NUL-terminated text; null when it cannot be produced.
char* powerJSONAt(const std::string& root);

// The lid: closed (true), open (false) or unreadable (absent).
std::optional<bool> readClamshellState(const std::string& root);

}  // namespace quil::keepawake
