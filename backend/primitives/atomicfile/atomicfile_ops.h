// The system calls of the atomic replacement, gathered in one table so that tests can make any
// single step fail. Only this folder and its tests include this header; nothing outside the
// process can change the table.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "backend/contract/errors/error.h"

namespace quil::atomicfile::internal {

struct Ops {
  int (*openat)(int dir, const char* name, int flags, mode_t mode);
  int (*fchmod)(int fd, mode_t mode);
  ssize_t (*write)(int fd, const void* data, size_t size);
  // The flush that also empties the drive's write cache; fails with ENOTSUP where there is none.
  int (*fullfsync)(int fd);
  int (*fsync)(int fd);
  int (*close)(int fd);
  Error (*renameat)(int from_dir, const std::string& from, int to_dir, const std::string& to);
  int (*unlinkat)(int dir, const char* name, int flags);
  uint32_t (*random)();
};

// The table of the real calls.
const Ops& SystemOps();

// The table in use; tests replace entries and restore SystemOps() afterwards.
Ops& CurrentOps();

}  // namespace quil::atomicfile::internal
