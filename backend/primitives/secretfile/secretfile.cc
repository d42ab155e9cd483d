/*
 * Opens files with access for their owner alone, creating them when missing. OpenReadWrite tries
 * an exclusive create first and, if the name is taken, removes group and other access from the
 * existing file. Either way it then opens the path again through datafile::OpenFile, whose
 * descriptor is the one returned.
 */
#include "backend/primitives/secretfile/secretfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/fsretry/fsretry.h"

namespace quil::secretfile {

Result<int> Create(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fsretry::PathError("open", path, errno);
  return fd;
}

Result<bool> IsPrivate(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return fsretry::PathError("stat", path, errno);
  // 0644 & 077 is 044, so not private; 0700 passes, as the owner's bits are not looked at.
  return (info.st_mode & 077) == 0;
}

Error Harden(const std::string& path) {
  if (::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) {
    return fsretry::PathError("chmod", path, errno);
  }
  return {};
}

Error EnsurePrivate(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return fsretry::PathError("lstat", path, errno);
  // lstat describes a symbolic link itself, so links, directories and fifos keep their mode and
  // are left to the open that follows.
  if (!S_ISREG(info.st_mode)) return {};
  QUIL_TRY(const bool is_private, IsPrivate(path));
  if (is_private) return {};
  return Harden(path);
}

Result<int> OpenReadWrite(const std::string& path) {
  Result<int> created = Create(path);
  if (!created.err()) {
    if (::close(created.value()) != 0) return fsretry::PathError("close", path, errno);
  } else if (fsretry::ErrnoOf(created.err()) == EEXIST) {
    QUIL_TRY(EnsurePrivate(path));
  } else {
    return created;
  }
  return datafile::OpenFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
}

}  // namespace quil::secretfile
