// The owner lock: an exclusive flock on a private lock file, so that only one guard process owns
// the journal directory at a time. The system drops the lock when its holder closes the file or
// dies, so a crashed guard never leaves a stale lock behind.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/contract/errors/error.h"
#include "backend/primitives/filelock/context.h"

namespace quil::filelock {

// "filelock is held": another holder has the lock.
const Error& ErrLockHeld();

// The platform part of a lock.
struct nativeLock {
  bool shared = false;  // always false (exclusive) for the owner lock
};

// A held lock; released by the first Close, or when it is destroyed.
class Lock {
 public:
  // release unlocks and closes the lock file; it runs at most once.
  Lock(std::string directory, std::function<Error()> release);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Releases the lock once; later calls return nothing.
  Error Close();
  // The canonical directory that holds the lock file.
  const std::string& Directory() const { return directory_; }

 private:
  std::mutex mu_;
  const std::string directory_;
  std::function<Error()> release_;
  bool closed_ = false;
};

// Takes the exclusive lock on the file at the absolute path (created 0600 when missing, made
// private when it exists), waiting in steps of 5 milliseconds while another holder keeps it,
// until ctx ends. A failure leaves nothing open and nothing locked.
Result<std::unique_ptr<Lock>> Acquire(const Context* ctx, std::string_view path);

// The canonical form of an absolute directory path: cleaned, every symbolic link resolved, and
// a directory.
Result<std::string> CanonicalDirectory(std::string_view path);

// The lexically cleaned form of a path: no duplicate separators, no "." elements, ".." elements
// resolved against what precedes them.
std::string CleanPath(std::string_view path);

}  // namespace quil::filelock
