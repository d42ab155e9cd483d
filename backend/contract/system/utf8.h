// Minimal UTF-8 stepping with the usual replacement rule: a byte that does not start a valid,
// shortest-form sequence reads as U+FFFD and is one byte long.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quil::system {

struct Rune {
  uint32_t cp;
  size_t len;
  bool valid;
};

inline Rune DecodeRune(std::string_view s, size_t i) {
  const unsigned char c = s[i];
  if (c < 0x80) return {c, 1, true};
  size_t len = 0;
  uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  }
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1, false};
  for (size_t k = 1; k < len; ++k) {
    const unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return {0xFFFD, 1, false};
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return {0xFFFD, 1, false};
  }
  return {cp, len, true};
}

inline void AppendRune(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether every byte of text belongs to a valid, shortest-form sequence.
inline bool ValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Rune r = DecodeRune(text, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

}  // namespace quil::system
