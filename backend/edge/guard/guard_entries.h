// The texts the probe entries answer with, over a given system root and procfs view, so that
// they can be checked over a prepared tree.
#pragma once

#include <string>
#include <string_view>

#include "backend/linux/procinfo/procinfo.h"

namespace quil::edge {

// The power probe's reading as a JSON object ("battery", "charging", "thermal", and "lidClosed"
// and "percent" when known), malloc'ed; null when it cannot be produced.
char* PowerJSONAt(const std::string& root);

// The process list as the contract's JSON array, malloc'ed; null when it cannot be read.
char* ProcessesJSONAt(const procinfo::ProcFS& proc, std::string_view root);

}  // namespace quil::edge
