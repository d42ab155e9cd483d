// The fixed limits of the guard and its clients. Each is written here once: a reader and the
// writer of the same record, or the two ends of one connection, must agree on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quil::system {

// A lease, and an extension of one, runs for one minute to seven days.
inline constexpr int64_t kMinLeaseSeconds = 60;
inline constexpr int64_t kMaxLeaseSeconds = 7 * 24 * 60 * 60;

// Processes one lease may hold stopped at a time.
inline constexpr size_t kMaxFrozen = 256;
// Application rows one status carries.
inline constexpr size_t kMaxAppRows = 256;
// Processes one probe of the process list reads; a longer list is refused, never cut short.
inline constexpr int kMaxProcesses = 4096;

// The largest request text a client sends and the guard reads.
inline constexpr size_t kMaxRequestBytes = 64 * 1024;
// The largest reply or status dictionary either end parses.
inline constexpr size_t kMaxJSONDictionaryBytes = 1024 * 1024;
// The largest journal record written or read.
inline constexpr size_t kJournalMaxBytes = 256 * 1024;

// Client connections the guard keeps open at once.
inline constexpr size_t kMaxConnections = 32;

// The largest frame on a service connection, and how long the rest of a begun frame may take.
inline constexpr size_t kMaxFrameBytes = 4 << 20;
inline constexpr std::chrono::seconds kFrameDeadline{5};

}  // namespace quil::system
