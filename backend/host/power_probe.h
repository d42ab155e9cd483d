// The power probe: battery, external power, charge, thermal state and lid, read from the machine
// under a system root.
#pragma once

#include <optional>
#include <string>

#include "backend/contract/system/records.h"

namespace quil::keepawake {

// The probe's fields of a power reading (battery, charging, percent, thermal state, lid); the
// two pmset settings are left at their zero values. May throw std::bad_alloc.
system::Power readPower(const std::string& root);

// The lid: closed (true), open (false) or unreadable (absent).
std::optional<bool> readLid(const std::string& root);

}  // namespace quil::keepawake
