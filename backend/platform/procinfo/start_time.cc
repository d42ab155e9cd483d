#include "backend/platform/procinfo/start_time.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quil::procinfo {
namespace {

uint64_t BootTimeSeconds() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

}  // namespace

uint64_t StartMicros(pid_t pid) {
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: the fields follow the last ")".
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Field 3 (state) is the first after the name; start time is field 22.
    for (int i = 3; i <= 22; ++i) {
      if (!(fields >> field)) return 0;
    }
    const uint64_t ticks = std::stoull(field);
    const long hz = sysconf(_SC_CLK_TCK);
    const uint64_t boot = BootTimeSeconds();
    if (hz <= 0 || boot == 0) return 0;
    return boot * 1000000ULL + ticks * 1000000ULL / static_cast<uint64_t>(hz);
  } catch (...) {
    return 0;
  }
}

}  // namespace quil::procinfo
