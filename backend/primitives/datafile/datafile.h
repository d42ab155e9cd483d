// Opening a file only when it holds data: directories, devices, named pipes and sockets are
// refused, so that a path meant for a private file can never make us block on a pipe or write
// into a device.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "backend/contract/errors/error.h"

namespace quil::datafile {

// The shared error that every refusal wraps ("not a file of data").
const Error& ErrNotDataFile();

// Opens path with flags plus non-blocking mode and close-on-exec (creation uses perm), then
// refuses anything but a data file. The caller owns the returned descriptor.
Result<int> OpenFile(const std::string& path, int flags, mode_t perm);

// Checks an open descriptor; on refusal or failure it is closed and the error returned.
Result<int> Only(int fd, const std::string& path);

// Nothing for a data file, else "<path>: not a file of data (<type>)".
Error Refuse(const struct stat& info, const std::string& path);

// The file type of mode as a mode string with the permission bits masked out: the type letters
// followed by nine "-" ("d---------", "Dc---------").
std::string TypeString(mode_t mode);

}  // namespace quil::datafile
