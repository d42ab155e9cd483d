// Text handed across the native boundary belongs to the receiver, which releases it with free,
// so it is allocated with malloc; a null text means failure.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace quil::system {

// A NUL-terminated malloc'ed copy of text; null when out of memory.
char* MallocCopy(std::string_view text);

// The value's compact JSON text as MallocCopy gives it, stray bytes in its strings replaced;
// null when it cannot be written. Json is the JSON library's value type; taking it as a parameter
// keeps the library out of everything that only copies text across the boundary.
template <class Json>
char* MallocJSON(const Json& value) {
  std::string text;
  try {
    text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return nullptr;
  }
  return MallocCopy(text);
}

}  // namespace quil::system
