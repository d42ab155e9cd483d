/*
 * Copies text byte for byte, so a NUL inside it is kept and ends the text early for C readers.
 */
#include "backend/contract/system/native_text.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace quil::system {

char* MallocCopy(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace quil::system
