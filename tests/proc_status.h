// A field of /proc/PID/status in KiB (VmRSS, VmHWM), or -1: how tests and benchmarks read the
// memory of a process they started.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace quil::testing {

inline long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace quil::testing
