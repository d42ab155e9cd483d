/*
 * Finds the SleepDisabled value in pmset's output and holds the text helpers this needs.
 * ParseSleepDisabled goes line by line, trims with TrimSpace, splits with Fields and shows a
 * rejected value through Quote. The helpers move through the text with DecodeRune, one character
 * at a time, so white space outside ASCII is recognized and a byte that is not valid UTF-8 counts
 * as an ordinary character.
 */
#include "backend/contract/system/pmset.h"

#include <cstdio>

#include "backend/contract/system/utf8.h"

namespace quil::system {

bool IsSpaceRune(uint32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  // The spaces of fixed widths; U+200B, the zero-width space just after them, is not white space.
  return cp >= 0x2000 && cp <= 0x200A;
}

namespace {

// Whether the character at i is white space, and its length in bytes.
bool SpaceAt(std::string_view s, size_t i, size_t* len) {
  // The loops of the callers advance by this length, so it is set whether or not the character is
  // a space.
  Rune r = DecodeRune(s, i);
  *len = r.len;
  return r.valid && IsSpaceRune(r.cp);
}

// Characters shown as they are inside quotes: letters, marks, numbers, punctuation and symbols,
// and the ASCII space. Without the full Unicode tables the excluded set is the control, format,
// separator, private-use and non-character code points.
bool Printable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp >= 0x80 && cp <= 0xA0) return false;
  // Characters that show nothing by themselves, such as the soft hyphen and the byte order mark.
  if (cp == 0xAD || cp == 0x34F || cp == 0x61C || cp == 0x180E || cp == 0xFEFF) return false;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F)) {
    return false;
  }
  if ((cp >= 0x205F && cp <= 0x206F) || cp == 0x3000) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  // Matches the last two code points of each plane: 0x1FFFE and 0x1FFFF both give 0xFFFE under the
  // mask.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

// Scans forward only, as characters are decoded from their first byte, and remembers where the
// last non-space ended. For " a b " start is 1 and last_non_space 4, which gives "a b". The result
// is a view into s and lives no longer than its text.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  size_t len = 0;
  while (start < s.size() && SpaceAt(s, start, &len)) start += len;
  size_t end = start;
  size_t last_non_space = start;
  while (end < s.size()) {
    bool space = SpaceAt(s, end, &len);
    end += len;
    if (!space) last_non_space = end;
  }
  return s.substr(start, last_non_space - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t len = 0;
  while (i < s.size()) {
    while (i < s.size() && SpaceAt(s, i, &len)) i += len;
    // Without this, white space at the end would add an empty field.
    if (i >= s.size()) break;
    size_t begin = i;
    while (i < s.size() && !SpaceAt(s, i, &len)) i += len;
    out.push_back(s.substr(begin, i - begin));
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // The longest escape, \U with eight digits, takes 11 bytes with its NUL.
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // Only this one byte is escaped and decoding resumes at the next, so a broken sequence loses
    // nothing.
    if (!r.valid) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i += 1;
      continue;
    }
    i += r.len;
    // Each continue here belongs to the for loop and skips the general handling below the switch.
    switch (r.cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
    }
    if (Printable(r.cp)) {
      AppendRune(out, r.cp);
    } else if (r.cp < 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", r.cp);
      out += buf;
    } else if (r.cp < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", r.cp);
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", r.cp);
      out += buf;
    }
  }
  out += '"';
  return out;
}

// seen records that the section appeared, inside that the current line belongs to it, and found
// that a value was read. They are separate because a section may end, and a second one must still
// be refused.
Result<bool> ParseSleepDisabled(std::string_view output) {
  bool seen = false;
  bool inside = false;
  bool found = false;
  bool value = false;
  size_t pos = 0;
  // The bound includes size(), so the text after the last newline is read as a line even when
  // empty; pos then becomes size() + 1 and ends the loop.
  while (pos <= output.size()) {
    size_t nl = output.find('\n', pos);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = TrimSpace(output.substr(pos, nl - pos));
    pos = nl + 1;
    // Only this header ends the section; another heading, such as "Other:", leaves inside as it
    // was.
    if (line == "Currently in use:") {
      inside = false;
      continue;
    }
    if (line == "System-wide power settings:") {
      if (seen) return Error::New("pmset output contains duplicate system-wide sections");
      seen = inside = true;
      continue;
    }
    if (!inside || line.empty()) continue;
    std::vector<std::string_view> fields = Fields(line);
    if (fields.empty() || fields[0] != "SleepDisabled") continue;
    // A second entry is refused even when it repeats the same value, and before its own fields are
    // looked at.
    if (found) return Error::New("pmset output contains duplicate SleepDisabled values");
    if (fields.size() != 2) {
      return Error::New("pmset SleepDisabled entry has " + std::to_string(fields.size()) +
                        " fields, want 2");
    }
    // The text must match exactly, so "01" or "yes" is an error.
    if (fields[1] == "0") {
      value = false;
    } else if (fields[1] == "1") {
      value = true;
    } else {
      return Error::New("pmset SleepDisabled value " + Quote(fields[1]) + " is invalid");
    }
    found = true;
  }
  if (!seen) return Error::New("pmset output is missing the system-wide settings section");
  return value;
}

}  // namespace quil::system
