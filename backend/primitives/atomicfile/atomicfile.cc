#include "backend/primitives/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "backend/primitives/atomicfile/atomicfile_ops.h"
#include "backend/primitives/fsretry/fsretry.h"

namespace quil::atomicfile {

namespace internal {
namespace {

int SysOpenAt(int dir, const char* name, int flags, mode_t mode) {
  return ::openat(dir, name, flags, mode);
}

int SysFullFsync(int fd) {
#ifdef F_FULLFSYNC
  return ::fcntl(fd, F_FULLFSYNC);
#else
  // Linux has no drive-cache flush of its own: fsync already asks the device to flush.
  (void)fd;
  errno = ENOTSUP;
  return -1;
#endif
}

uint32_t SysRandom() {
  uint32_t v;
  if (::getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  // Names need only be fresh, not secret: exclusive creation guards every collision.
  static std::atomic<uint32_t> counter{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<uint32_t>(now) ^ (counter.fetch_add(0x9E3779B9u) + ::getpid());
}

constexpr Ops kSystemOps = {
    SysOpenAt, ::fchmod,          ::write,    SysFullFsync, ::fsync,
    ::close,   fsretry::RenameAt, ::unlinkat, SysRandom,
};

Ops current_ops = kSystemOps;

}  // namespace

const Ops& SystemOps() { return kSystemOps; }
Ops& CurrentOps() { return current_ops; }

}  // namespace internal

namespace {

using internal::CurrentOps;
using internal::Ops;

// How many fresh names are drawn before creation gives up on a crowded directory.
constexpr int kCreateAttempts = 10000;

// The directory part of path, as the directory's own path.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  return end == 0 ? "/" : path.substr(0, end);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// path's directory joined with name: the display path of a file beside path.
std::string Beside(const std::string& path, const std::string& name) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

// Flushes fd to stable storage: the full flush where the file system has it, else fsync.
// Interrupted calls are repeated. Returns 0 or the error number.
int FullSync(const Ops& ops, int fd) {
  for (;;) {
    if (ops.fullfsync(fd) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == ENOTSUP || errno == EOPNOTSUPP) break;
    return errno;
  }
  for (;;) {
    if (ops.fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Flushes the open directory dir_fd (taking ownership of it) on behalf of path.
Error FlushDirectory(const Ops& ops, int dir_fd, const std::string& path) {
  const std::string parent = DirOf(path);
  Error sync_err, close_err;
  if (int e = FullSync(ops, dir_fd)) {
    sync_err = Error::Wrap("sync parent directory", fsretry::PathError("sync", parent, e));
  }
  if (ops.close(dir_fd) != 0) {
    close_err = Error::Wrap("close parent directory", fsretry::PathError("close", parent, errno));
  }
  if (Error err = Error::Join({sync_err, close_err})) return NewPublishedError(path, err);
  return {};
}

}  // namespace

Error Sink::Write(std::string_view data) {
  const Ops& ops = CurrentOps();
  while (!data.empty()) {
    ssize_t n = ops.write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsretry::PathError("write", path_, errno);
    }
    if (n == 0) return Error::New("short write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error SyncPublishedAt(int dir, const std::string& path) {
  const Ops& ops = CurrentOps();
  int fd = ops.openat(dir, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return NewPublishedError(path, fsretry::PathError("open", DirOf(path), errno));
  return FlushDirectory(ops, fd, path);
}

Error SyncPublished(const std::string& path) {
  const Ops& ops = CurrentOps();
  const std::string parent = DirOf(path);
  int fd = ops.openat(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return NewPublishedError(path, fsretry::PathError("open", parent, errno));
  return FlushDirectory(ops, fd, path);
}

Error AtomicWriteFuncAt(int dir, const std::string& name, const std::string& path,
                        const WriteCallback& write, mode_t mode) {
  const Ops& ops = CurrentOps();
  // Only an entry of dir itself: a name with a separator or a dot name could lead elsewhere.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Error::Wrap("create temp for " + path, fsretry::PathError("open", path, EINVAL));
  }

  std::string tmp_name, tmp_path;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp_name = name + ".tmp." + std::to_string(ops.random());
    tmp_path = Beside(path, tmp_name);
    fd =
        ops.openat(dir, tmp_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    int e = errno;
    if (e == EINTR || (e == EEXIST && attempt + 1 < kCreateAttempts)) continue;
    return Error::Wrap("create temp for " + path, fsretry::PathError("open", tmp_path, e));
  }

  // Until the rename succeeds every way out closes and removes the temporary file; a failed
  // removal leaves a stray name that no later replacement can collide with.
  auto discard = [&] {
    if (fd >= 0) ops.close(fd);
    fd = -1;
    ops.unlinkat(dir, tmp_name.c_str(), 0);
  };

  if (ops.fchmod(fd, mode) != 0) {
    Error err = fsretry::PathError("chmod", tmp_path, errno);
    discard();
    return Error::Wrap("chmod temp " + tmp_path, err);
  }

  Sink sink(fd, tmp_path);
  Error write_err;
  if (write) {
    write_err = write(sink);
  } else {
    write_err = Error::New("no write callback");
  }
  if (write_err) {
    discard();
    return Error::Wrap("write temp " + tmp_path, write_err);
  }

  if (int e = FullSync(ops, fd)) {
    discard();
    return Error::Wrap("sync temp " + tmp_path, fsretry::PathError("sync", tmp_path, e));
  }

  int closed = ops.close(fd);
  int close_errno = errno;
  fd = -1;
  if (closed != 0) {
    discard();
    return Error::Wrap("close temp " + tmp_path,
                       fsretry::PathError("close", tmp_path, close_errno));
  }

  if (Error err = ops.renameat(dir, tmp_name, dir, name)) {
    discard();
    return Error::Wrap("rename temp " + tmp_path + " to " + path, err);
  }

  // Published: the temporary name is gone and nothing may be removed any more.
  return SyncPublishedAt(dir, path);
}

Error AtomicWriteAt(int dir, const std::string& name, const std::string& path,
                    std::string_view data, mode_t mode) {
  return AtomicWriteFuncAt(
      dir, name, path, [data](Sink& sink) { return sink.Write(data); }, mode);
}

Error AtomicWriteFunc(const std::string& path, const WriteCallback& write, mode_t mode) {
  const Ops& ops = CurrentOps();
  const std::string parent = DirOf(path);
  const std::string name = BaseOf(path);
  if (name.empty()) {
    return Error::Wrap("create temp for " + path, fsretry::PathError("open", path, EISDIR));
  }
  int dir = ops.openat(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir < 0) {
    return Error::Wrap("create temp for " + path, fsretry::PathError("open", parent, errno));
  }
  Error err = AtomicWriteFuncAt(dir, name, path, write, mode);
  // The directory was opened only to reach the target; its flush already reported any failure.
  ops.close(dir);
  return err;
}

Error AtomicWrite(const std::string& path, std::string_view data, mode_t mode) {
  return AtomicWriteFunc(
      path, [data](Sink& sink) { return sink.Write(data); }, mode);
}

}  // namespace quil::atomicfile
