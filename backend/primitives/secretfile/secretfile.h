// Private files: files that exist, are plain data files, and carry no permission for the group
// or for others. The owner lock file is opened this way.
#pragma once

#include <string>

#include "backend/contract/errors/error.h"

namespace quil::secretfile {

// Opens path read-write, creating it (0600 less the creation mask) when missing and making an
// existing regular file private first. A symbolic link at path is refused rather than followed,
// so the permission change can never land on the link's target. The caller owns the descriptor.
Result<int> OpenReadWrite(const std::string& path);

// Creates path exclusively, read-write, with permission bits 0600 (less the creation mask).
Result<int> Create(const std::string& path);

// Makes an existing regular file private; anything that is not a regular file is left alone.
Error EnsurePrivate(const std::string& path);

// True when the file (links followed) has no group or other permission bits.
Result<bool> IsPrivate(const std::string& path);

// Sets the permission bits of the file at path (never through a symbolic link) to 0600.
Error Harden(const std::string& path);

}  // namespace quil::secretfile
