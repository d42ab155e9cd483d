// What quilctl tells a person about a status: phase and reason in words, clock times instead of
// Unix seconds, and the exit status of "quilctl status".
#pragma once

#include <cstdint>
#include <string>

#include "backend/contract/keepawake/reply.h"

namespace quil::quilctl {

// Exit statuses of "quilctl status", as service managers report a unit.
inline constexpr int kExitLeaseHeld = 0;
inline constexpr int kExitNoLease = 3;
inline constexpr int kExitUnreachable = 4;
inline constexpr int kExitRecoveryNeeded = 5;

// "14:05:09" for a time today, "Tue 3 Jun 14:05" otherwise, in local time.
std::string ClockTime(int64_t unix_seconds, int64_t now);
// "45s", "9m 58s", "2h 05m", "3d 4h".
std::string TimeLeft(int64_t seconds);

// The phase and reason as a sentence ("running: sleep is held off").
std::string PhaseInWords(const keepawake::ReplyView& reply);
// Whether the reply says the guard was not reached at all (nothing it says is the guard's).
bool Unreachable(const keepawake::ReplyView& reply);
// 0 while a lease is held (by anyone), 3 when none is, 4 when the guard was not reached, 5 when a
// lease is stuck in recovery.
int StatusExit(const keepawake::ReplyView& reply);
// For a lease stuck in recovery, one line that says why and what finishes it: "quilctl recover"
// for the lease, after the user has put back what only they can. Empty for any other status.
std::string RecoveryAdvice(const keepawake::ReplyView& reply);

// The readable summary of "quilctl status", several lines.
std::string StatusReport(const keepawake::ReplyView& reply, int64_t now);
// One line that changes only when the lease does: what a pipe of "quilctl run" carries.
std::string ChangeLine(const keepawake::ReplyView& reply, int64_t now);
// ChangeLine with the time left, redrawn in place on a terminal.
std::string LiveLine(const keepawake::ReplyView& reply, int64_t now);

}  // namespace quil::quilctl
