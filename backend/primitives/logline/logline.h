// The guard's log records on standard error, which the service manager keeps in its journal: the
// local date and time, a level, an event word in snake case, then key=value attributes. A value
// that is empty or holds a space, a quote, an equals sign or anything that does not print is
// quoted, so that every record stays one line whatever outside text it carries.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quil::logline {

using Attributes = std::vector<std::pair<std::string_view, std::string_view>>;

// The record as written, line feed included.
std::string Format(std::string_view level, std::string_view event, const Attributes& attributes);
// Writes one record to standard error in a single write, so concurrent records never interleave.
void Write(std::string_view level, std::string_view event, const Attributes& attributes);

}  // namespace quil::logline
