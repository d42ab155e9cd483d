// The process probes behind the exported native entries, with the procfs view and the system
// root given, so that they can also run over a prepared tree.
#pragma once

#include <cstdint>
#include <string_view>

#include "backend/contract/system/limits.h"
#include "backend/linux/procinfo/procinfo.h"

namespace quil::keepawake {

using system::kMaxProcesses;

// True when pid still names the process with this user id and start time (and, when parent is
// 0 or more, this parent); record is then filled. Process ids 0 and 1 never match, nor does a
// start of 0.
bool processIdentityMatches(const procinfo::ProcFS& proc, int32_t pid, int32_t parent, uint32_t uid,
                            uint64_t start, procinfo::Record* record);
bool processIdentityMatches(int32_t pid, int32_t parent, uint32_t uid, uint64_t start,
                            procinfo::Record* record);

// The process list as a malloc'ed JSON array, or null; root is the system root holding the
// applications' desktop entries.
char* processesJSON(const procinfo::ProcFS& proc, std::string_view root);

// The stop or continue of quilGuardSignal over the given procfs view.
int signalProcess(const procinfo::ProcFS& proc, int32_t pid, int32_t parent, uint32_t uid,
                  uint64_t start, const char* executable, int stop);

// The boot identifier from the file at path as a malloc'ed text, or null.
char* bootID(const char* path);

}  // namespace quil::keepawake
