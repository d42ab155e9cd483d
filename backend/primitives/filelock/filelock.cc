/*
 * Takes an exclusive flock on a private lock file and hands it out as a Lock that gives it back
 * once. Acquire checks the context, canonicalizes the parent directory, opens the file, then polls
 * with non-blocking flock calls and sleeps in the context between tries. Once the file is open,
 * each failure path closes the descriptor itself; on success that duty passes to the release
 * function in the Lock.
 */
#include "backend/primitives/filelock/filelock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <vector>

#include "backend/primitives/fsretry/fsretry.h"
#include "backend/primitives/secretfile/secretfile.h"

namespace quil::filelock {

namespace {

constexpr std::chrono::milliseconds kRetryInterval{5};

Error CloseFile(int fd, const std::string& path) {
  if (::close(fd) != 0) return fsretry::PathError("close", path, errno);
  return {};
}

// Unlocks and closes the lock file; both failures are kept, the unlock first.
Error ReleaseFile(int fd, const std::string& path) {
  Error unlock_err;
  if (::flock(fd, LOCK_UN) != 0) unlock_err = fsretry::PathError("unlock", path, errno);
  // The close runs even when the unlock failed, so the descriptor is given up either way.
  return Error::Join({unlock_err, CloseFile(fd, path)});
}

// Resolves only the parent, since the lock file may not exist yet, and appends the last name
// unresolved. "/run//x/../a.lock" cleans to "/run/a.lock", which splits into "/run" and "a.lock".
Result<std::string> canonicalLockPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return Error::New("filelock path must be absolute");
  const std::string cleaned = CleanPath(path);
  const size_t slash = cleaned.rfind('/');
  const std::string dir = slash == 0 ? "/" : cleaned.substr(0, slash);
  // Holds only for the root: "//.//" cleans to "/", which is its own parent.
  if (dir == cleaned) return Error::New("filelock path must name a file");
  Result<std::string> canonical = CanonicalDirectory(dir);
  if (canonical.err()) return Error::Wrap("canonicalize filelock parent", canonical.err());
  const std::string base = cleaned.substr(slash + 1);
  return canonical.value() == "/" ? "/" + base : canonical.value() + "/" + base;
}

// Opens the lock file as a private data file and makes its permission bits exactly 0600,
// whatever the creation mask took away.
Result<int> prepareLockFile(const std::string& path) {
  Result<int> opened = secretfile::OpenReadWrite(path);
  if (opened.err()) return opened;
  if (::fchmod(opened.value(), 0600) != 0) {
    // Built before the close, which may overwrite errno.
    Error chmod_err = fsretry::PathError("chmod", path, errno);
    return Error::Join({chmod_err, CloseFile(opened.value(), path)});
  }
  return opened;
}

// Flock on the open file, as nativeLock chooses; 0 or the error number.
int tryLock(const nativeLock& native, int fd) {
  // LOCK_NB makes flock return at once, so that the waiting happens in Acquire, where the context
  // can end it.
  const int op = (native.shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  for (;;) {
    if (::flock(fd, op) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

const Error& ErrLockHeld() {
  static const Error err = Error::New("filelock is held");
  return err;
}

Lock::Lock(std::string directory, std::function<Error()> release)
    : directory_(std::move(directory)), release_(std::move(release)) {}

Lock::~Lock() {
  // An owner that wants to know whether the release worked calls Close itself; a destructor has
  // nobody to tell.
  IgnoreError(Close());
}

Error Lock::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return {};
  // Set before the release runs, so that even a failed release is not repeated: by then the
  // descriptor number may belong to another file.
  closed_ = true;
  return release_ ? release_() : Error{};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the name before it. With no name left it is dropped in a rooted path ("/../x"
      // gives "/x") and kept in a relative one ("a/../../b" gives "../b").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Result<std::string> CanonicalDirectory(std::string_view path) {
  if (path.empty() || path[0] != '/') {
    return Error::New("canonical directory path must be absolute");
  }
  // Cleaning works on the text alone and comes before links are resolved, so "/d/link/.." becomes
  // "/d" wherever link points.
  const std::string cleaned = CleanPath(path);
  char* resolved = ::realpath(cleaned.c_str(), nullptr);
  if (resolved == nullptr) return fsretry::PathError("resolve", cleaned, errno);
  std::string out(resolved);
  // Given a null buffer, realpath allocates the result with malloc, and the caller must free it.
  std::free(resolved);
  struct stat info;
  if (::stat(out.c_str(), &info) != 0) return fsretry::PathError("stat", out, errno);
  if (!S_ISDIR(info.st_mode)) {
    return Error::New("canonical path is not a directory: " + std::string(path));
  }
  return out;
}

Result<std::unique_ptr<Lock>> Acquire(const Context* ctx, std::string_view path) {
  if (ctx == nullptr) return Error::New("filelock acquire context is nil");
  // Checked before the file system is touched, so a context that has already ended creates no lock
  // file. Its error comes back without the "acquire filelock" prefix.
  QUIL_TRY(ctx->Err());

  QUIL_TRY(const std::string p, canonicalLockPath(path));
  auto fail = [&](Error err) -> Result<std::unique_ptr<Lock>> {
    return Error::Wrap("acquire filelock " + p, err);
  };

  Result<int> file = prepareLockFile(p);
  if (file.err()) return fail(file.err());
  const int fd = file.value();

  const nativeLock native{};
  for (;;) {
    int e = tryLock(native, fd);
    if (e == 0) {
      // The context may have ended during the wait. The lock just won is then given back and the
      // context's error reported.
      if (Error err = ctx->Err()) return fail(Error::Join({err, ReleaseFile(fd, p)}));
      break;
    }
    // Only EWOULDBLOCK means that another holder has the lock; waiting would not cure other
    // errors.
    if (e != EWOULDBLOCK) {
      return fail(Error::Join({fsretry::PathError("flock", p, e), CloseFile(fd, p)}));
    }
    // Held elsewhere (ErrLockHeld): try again after a fixed interval, as long as ctx runs.
    if (Error err = ctx->Wait(kRetryInterval)) {
      return fail(Error::Join({err, CloseFile(fd, p)}));
    }
  }

  const size_t slash = p.rfind('/');
  std::string directory = slash == 0 ? "/" : p.substr(0, slash);
  // The lock belongs to the open file, so fd must stay open as long as the Lock is held.
  return std::make_unique<Lock>(std::move(directory), [fd, p] { return ReleaseFile(fd, p); });
}

}  // namespace quil::filelock
