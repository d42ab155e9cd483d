/*
 * Builds a log record as one line of text and sends it to standard error. Only attribute values
 * are checked and quoted; level, event and keys go in unchanged, so callers must pass plain words
 * there.
 */
#include "backend/primitives/logline/logline.h"

#include <time.h>
#include <unistd.h>

#include "backend/contract/system/pmset.h"

namespace quil::logline {
namespace {

std::string Attribute(std::string_view v) {
  std::string quoted = system::Quote(v);
  // The length test catches values in which Quote had to escape something: abc becomes 5
  // characters, 3 + 2 quotation marks, and stays bare.
  const bool plain = !v.empty() && v.find_first_of(" \"=") == std::string_view::npos &&
                     quoted.size() == v.size() + 2;
  return plain ? std::string(v) : quoted;
}

}  // namespace

std::string Format(std::string_view level, std::string_view event, const Attributes& attributes) {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char stamp[32];
  size_t n = ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line(stamp, n);
  line.push_back(' ');
  line.append(level);
  line.push_back(' ');
  line.append(event);
  for (const auto& [key, value] : attributes) {
    line.push_back(' ');
    line.append(key);
    line.push_back('=');
    line += Attribute(value);
  }
  line.push_back('\n');
  return line;
}

void Write(std::string_view level, std::string_view event, const Attributes& attributes) {
  const std::string line = Format(level, event, attributes);
  // The result is dropped, so a failed write loses the record and the caller carries on.
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
}

}  // namespace quil::logline
