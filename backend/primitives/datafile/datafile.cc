/*
 * Opens a path or takes an open descriptor, and hands it back only if its type is not a directory,
 * device, pipe or socket. OpenFile passes its new descriptor to Only, which asks the kernel for
 * the type and lets Refuse decide. Checking the descriptor rather than the path means the file
 * checked is the file used, even if the path is replaced meanwhile.
 */
#include "backend/primitives/datafile/datafile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "backend/primitives/fd/fd.h"
#include "backend/primitives/fsretry/fsretry.h"

namespace quil::datafile {

namespace {

// "<path>: not a file of data (<type>)", with the shared error reachable in the middle.
class RefusalError final : public ErrorNode {
 public:
  RefusalError(const std::string& path, const std::string& type)
      : text_(path + ": " + ErrNotDataFile().Text() + " (" + type + ")") {}
  const std::string& Text() const override { return text_; }
  // Lets Is() find the shared error however often the refusal is wrapped.
  std::vector<Error> Causes() const override { return {ErrNotDataFile()}; }

 private:
  std::string text_;
};

}  // namespace

const Error& ErrNotDataFile() {
  static const Error err = Error::New("not a file of data");
  return err;
}

std::string TypeString(mode_t mode) {
  std::string out;
  switch (mode & S_IFMT) {
    case S_IFDIR:
      out = "d";
      break;
    case S_IFLNK:
      out = "L";
      break;
    case S_IFBLK:
      out = "D";
      break;
    case S_IFIFO:
      out = "p";
      break;
    case S_IFSOCK:
      out = "S";
      break;
    case S_IFCHR:
      out = "Dc";
      break;
    default:
      break;
  }
  return out + "---------";
}

// Regular files and symbolic links reach the default and give an empty error.
Error Refuse(const struct stat& info, const std::string& path) {
  switch (info.st_mode & S_IFMT) {
    case S_IFDIR:
    case S_IFBLK:
    case S_IFCHR:
    case S_IFIFO:
    case S_IFSOCK:
      return Error(std::make_shared<RefusalError>(path, TypeString(info.st_mode)));
    default:
      return {};
  }
}

Result<int> Only(int fd, const std::string& path) {
  // Owns fd from here on, so both early returns close it; release() hands it to the caller on
  // success.
  Fd owned(fd);
  struct stat info;
  if (::fstat(fd, &info) != 0) return fsretry::PathError("stat", path, errno);
  QUIL_TRY(Refuse(info, path));
  return owned.release();
}

Result<int> OpenFile(const std::string& path, int flags, mode_t perm) {
  // Non-blocking so that opening a named pipe returns at once instead of waiting for a writer.
  int fd;
  // A signal can interrupt the open before it completes, so EINTR means trying again.
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fsretry::PathError("open", path, errno);
  return Only(fd, path);
}

}  // namespace quil::datafile
