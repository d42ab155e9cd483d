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

// Client connections the guard keeps open at once, and the part of them one user may hold. A
// connection beyond either is refused as it comes, so one user running many clients cannot keep
// the others out: another user finds a place unless four users each hold their whole share. Eight
// is well above what one user's clients need at once: the application's one persistent
// connection, which hears the status every second, and a command or two beside it. No connection
// is closed for being idle, so that one keeps its place for as long as it is open.
inline constexpr size_t kMaxConnections = 32;
inline constexpr size_t kMaxConnectionsPerUser = 8;
static_assert(kMaxConnectionsPerUser * 2 <= kMaxConnections);

// The largest frame on a service connection (a status a client reads), and how long the rest of
// a begun frame may take.
inline constexpr size_t kMaxFrameBytes = 4 << 20;
inline constexpr std::chrono::seconds kFrameDeadline{5};
// The largest frame a service reads from a client it accepted. Clients send only requests, so
// this is one request of kMaxRequestBytes and its envelope, with room for a request somewhat too
// long still to be answered with the payload rejection; a larger frame ends the connection as it
// is announced. A begun frame costs the guard the bytes sent so far, all of which go back when
// the frame ends, however it ends; so every connection's unfinished frames together hold at most
// 32 x 80 KiB, and only until their deadline.
inline constexpr size_t kMaxRequestFrameBytes = kMaxRequestBytes + (16 << 10);
static_assert(kMaxRequestFrameBytes <= kMaxFrameBytes);

}  // namespace quil::system
