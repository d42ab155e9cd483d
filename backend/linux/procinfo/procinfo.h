// Process information over procfs: the listing of process ids, one fixed record per process and
// the executable path, read so that the facts of one record all come from one process.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/primitives/fd/fd.h"

namespace quil::procinfo {

// The facts the guard keeps about one process. A record is only ever filled completely.
struct Record {
  int32_t pid = 0;
  int32_t parent = 0;
  uint32_t uid = 0;  // effective user id
  uint32_t gid = 0;  // effective group id
  char state = 0;    // the kernel's one-letter scheduling state
  bool stopped = false;
  std::string name;    // the kernel's command name (at most 15 bytes, not necessarily UTF-8)
  uint64_t start = 0;  // microseconds since the Unix epoch
};

// Longest executable path read, in bytes, terminating NUL included.
inline constexpr size_t kPathBuffer = 4096;

// A view of one procfs mount. Boot time and clock rate are read once when the view is made, so
// every start time computed through one view is consistent; make a fresh view per probe. The
// system's own "/proc" uses the process's boot time instead (SystemBootMicros), so that every
// start time the process computes agrees.
class ProcFS {
 public:
  // root is the procfs mount ("/proc" on a normal system).
  explicit ProcFS(std::string root = "/proc");
  ~ProcFS();
  ProcFS(const ProcFS&) = delete;
  ProcFS& operator=(const ProcFS&) = delete;

  const std::string& root() const { return root_; }
  // False when the boot time could not be read; no record can then be read.
  bool ok() const;

  // Writes up to capacity process ids into ids, in the order procfs lists them, and returns how
  // many were written; -1 when the listing cannot be read. A result equal to capacity means
  // that there may be more.
  int ListPIDs(int32_t* ids, int capacity) const;

  // Reads the record of pid. False when the process does not exist, has exited (zombies
  // included) or any of its facts cannot be read. With exe given (kPathBuffer bytes), the
  // executable path of the same process is read as well and its length stored in exe_len (-1
  // when it cannot be read; the record still counts).
  bool Read(int32_t pid, Record* out, char* exe = nullptr, int* exe_len = nullptr) const;

  // Reads the executable path of pid into buffer (kPathBuffer bytes) and returns its length;
  // -1 when it cannot be read or does not fit. The path is not NUL-terminated by the kernel;
  // this adds the NUL.
  int ExecutablePath(int32_t pid, char* buffer) const;

  // Start time in microseconds from the process's start in clock ticks after boot.
  uint64_t StartFromTicks(uint64_t ticks) const;

 private:
  // The last process read stays open (its directory and its two files): the lease's owner is read
  // every second, and reading open files again is two calls where opening them is nine. Open files
  // of a process that has gone read nothing, so a reused id is opened afresh, never mixed up.
  struct Kept {
    int32_t pid = 0;
    Fd dir;
    Fd stat;
    Fd status;
  };
  bool readFiles(int32_t pid, const Kept& files, Record* out, char* exe, int* exe_len) const;
  uint64_t boot() const;

  std::string root_;
  Fd root_fd_;
  bool system_ = false;  // the system's own "/proc": its boot time is the process's
  uint64_t boot_us_ = 0;
  uint64_t ticks_per_second_ = 100;
  mutable std::mutex kept_mu_;
  mutable Kept kept_;
};

// The boot time, in microseconds since the Unix epoch, that start times read through the system's
// own "/proc" are computed from: pinned, or else the kernel's as this process first read it. The
// kernel's (btime) moves whenever the wall clock is stepped, and a start time is a process's name
// across processes of this system, so it is read once per process, and a program whose records
// outlive it pins the one its earlier runs used. 0 when it cannot be read.
uint64_t SystemBootMicros();

// Makes micros (not 0) the boot time of every start time computed from now on through the system's
// own "/proc", views already made included. Pin before any start time is kept.
void PinSystemBoot(uint64_t micros);

// The start time of a live process (zombies excluded) in microseconds since the Unix epoch, as
// the guard names processes by it; 0 when it cannot be read.
uint64_t StartMicros(int32_t pid);

// Parses the contents of a /proc/PID/stat file into record's state, parent, name and start
// ticks. False when the text is malformed. The command name may hold spaces and parentheses,
// so the fields are taken after the last ")".
bool ParseStat(std::string_view text, Record* out, uint64_t* start_ticks);

// Finds the effective user and group ids in the contents of a /proc/PID/status file.
bool ParseStatus(std::string_view text, uint32_t* euid, uint32_t* egid);

}  // namespace quil::procinfo
