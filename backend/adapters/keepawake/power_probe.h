// The power probe: battery, external power, charge, thermal state and lid in one JSON object.
// quilGuardPowerJSON and quilGuardLidState (quil_guard.h) read the machine under the build's
// system root; these variants take the root so a sandbox can be probed.
#pragma once

#include <optional>
#include <string>

#include "backend/contract/system/records.h"

namespace quil::keepawake {

// The probe's fields of a power reading (battery, charging, percent, thermal state, lid); the
// two pmset settings are left at their zero values. May throw std::bad_alloc.
system::Power readPower(const std::string& root);

// The probe's JSON text as malloc'ed, NUL-terminated text; null when it cannot be produced.
char* powerJSONAt(const std::string& root);

// The lid: closed (true), open (false) or unreadable (absent).
std::optional<bool> readClamshellState(const std::string& root);

}  // namespace quil::keepawake
