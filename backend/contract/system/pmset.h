// Reading what pmset prints. pmset's output is text from outside the guard: every irregularity in
// the system-wide sleep setting is an error, never a guess.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/error.h"

namespace quil::system {

// Whether system sleep is disabled, from the output of "pmset -g live": the SleepDisabled line of
// the "System-wide power settings:" section (false when the section has none).
Result<bool> ParseSleepDisabled(std::string_view output);

// Text without the Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
// The runs of non-white-space characters of s.
std::vector<std::string_view> Fields(std::string_view s);
// True for the Unicode white-space characters.
bool IsSpaceRune(uint32_t cp);

// s between double quotes with a backslash before '"' and '\', and every character that does not
// print (control, format, separators other than the space, bytes that are not UTF-8) written as
// an escape (\n, \t, \xNN, \uNNNN, \UNNNNNNNN); printable characters, also outside ASCII, stay.
// Used wherever outside text is shown inside a message or a log line.
std::string Quote(std::string_view s);

}  // namespace quil::system
