// The start time of a process as the guard names processes by it.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace quil::procinfo {

// Microseconds since the Unix epoch at which pid started: the boot time (btime) plus the start
// ticks; 0 when the process does not exist or cannot be read.
uint64_t StartMicros(pid_t pid);

}  // namespace quil::procinfo
