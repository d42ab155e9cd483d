// Atomic replacement of a file: the new content goes to a fresh temporary file beside the target,
// is flushed, and is moved over the target by one rename, after which the directory is flushed.
// A reader sees the old content or the new one, never a mixture.
//
// Outcomes: no error means the new content and its directory entry were flushed; an error for
// which IsPublished is true means the new content is in place but may not survive a power loss;
// any other error means the target is unchanged and the temporary file is gone.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "backend/contract/errors/error.h"
#include "backend/primitives/atomicfile/published.h"

namespace quil::atomicfile {

// The open temporary file, as the write callback sees it.
class Sink {
 public:
  Sink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Writes all of data; a write that makes no progress without an error is "short write".
  Error Write(std::string_view data);
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

using WriteCallback = std::function<Error(Sink&)>;

// Replaces the file at path with data; the result has exactly the permission bits mode,
// whatever the creation mask.
Error AtomicWrite(const std::string& path, std::string_view data, mode_t mode);

// Replaces the file at path with what write puts into the temporary file.
Error AtomicWriteFunc(const std::string& path, const WriteCallback& write, mode_t mode);

// The same replacements of the entry name in the open directory dir, without following a
// symbolic link at any step. path is the target's full path, used in error texts and in a
// PublishedError.
Error AtomicWriteAt(int dir, const std::string& name, const std::string& path,
                    std::string_view data, mode_t mode);
Error AtomicWriteFuncAt(int dir, const std::string& name, const std::string& path,
                        const WriteCallback& write, mode_t mode);

// Flushes the directory of path, which a rename has just put in place; nothing, or a
// PublishedError for path.
Error SyncPublished(const std::string& path);

// The same for a target in the open directory dir.
Error SyncPublishedAt(int dir, const std::string& path);

}  // namespace quil::atomicfile
