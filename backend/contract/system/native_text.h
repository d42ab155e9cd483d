// Text handed across the native boundary belongs to the receiver, which releases it with free,
// so it is allocated with malloc; a null text means failure.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace quil::system {

// A NUL-terminated malloc'ed copy of text; null when out of memory.
char* MallocCopy(std::string_view text);

// The value's compact JSON text as MallocCopy gives it, stray bytes in its strings replaced;
// null when it cannot be written.
char* MallocJSON(const nlohmann::json& value);

}  // namespace quil::system
