// The process probes of the native host, with the procfs view and the system root given, so
// that they can also run over a prepared tree: the process list, the verified stop and continue
// of one process, the identity and group of a client, and the boot identifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/error.h"
#include "backend/contract/system/limits.h"
#include "backend/contract/system/records.h"
#include "backend/linux/procinfo/procinfo.h"

namespace quil::keepawake {

using system::kMaxProcesses;

// True when pid still names the process with this user id and start time (and, when parent is
// 0 or more, this parent); record is then filled. Process ids 0 and 1 never match, nor does a
// start of 0.
bool processIdentityMatches(const procinfo::ProcFS& proc, int32_t pid, int32_t parent, uint32_t uid,
                            uint64_t start, procinfo::Record* record);

// The effective group of the process pid names while it is still this user's process started
// then; absent otherwise.
std::optional<uint32_t> peerGroup(const procinfo::ProcFS& proc, int32_t pid, uint32_t uid,
                                  uint64_t start);

// Every process but the kernel's own (ids 0 and 1 and the unreadable left out), with its
// application found among the desktop entries under root; "native-unavailable" when no start
// time can be told or there are more than kMaxProcesses.
Result<std::vector<system::Process>> listProcesses(const procinfo::ProcFS& proc,
                                                   std::string_view root);

// Stops (stop) or continues the process named by pid, parent (-1: any), uid, start and its
// executable's path, once each is verified: 0 done or nothing to do, 1 not verified, 2 already
// stopped, 3 the signal failed, 4 the process went away, 5 the change was not confirmed.
int signalProcess(const procinfo::ProcFS& proc, int32_t pid, int32_t parent, uint32_t uid,
                  uint64_t start, std::string_view executable, bool stop);

// The boot identifier in the file at path without its line end; absent when it is unreadable or
// empty.
std::optional<std::string> readBootID(const char* path);

// This boot's identifier: read once, then kept, since it cannot change under a running process;
// a failed read ("native-unavailable") is tried again next time.
Result<std::string> machineBootID();

}  // namespace quil::keepawake
