// The sandbox root as root may use it. The guard, pmset and quilsim work there as root, so a root
// that another user could plant, swap or write (a link to their tree, a directory of theirs) is
// refused, and it is emptied and prepared only from descriptors opened inside it, so a link
// planted within never leads outside. The words match scripts/sandbox-root.sh.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "backend/contract/errors/error.h"
#include "backend/primitives/fd/fd.h"

namespace quil::e2e {

namespace sandbox_detail {

// Why the directories above root could let another user swap it; empty when they cannot.
inline std::string ParentProblem(const std::string& root) {
  const uid_t me = ::geteuid();
  std::string parent = root;
  while (parent != "/") {
    const size_t cut = parent.rfind('/');
    parent = cut == 0 ? "/" : parent.substr(0, cut);
    struct stat st {};
    if (::lstat(parent.c_str(), &st) != 0) return "its parent " + parent + " cannot be examined";
    if (S_ISLNK(st.st_mode)) {
      return "its parent " + parent + " is a symbolic link (give the real path)";
    }
    if (st.st_uid != 0 && st.st_uid != me) {
      return "its parent " + parent + " belongs to user " + std::to_string(st.st_uid);
    }
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return "its parent " + parent + " can be changed by other users";
    }
  }
  return "";
}

// Why the opened root is not this user's private directory; empty when it is.
inline std::string OwnProblem(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  if (st.st_uid != ::geteuid()) {
    return "it belongs to user " + std::to_string(st.st_uid) + ", not to user " +
           std::to_string(::geteuid());
  }
  if ((st.st_mode & 022) != 0) return "it is writable by other users";
  return "";
}

inline Error Refuse(const std::string& root, const std::string& why) {
  return Error::New("sandbox root " + root + ": " + why +
                    "; refusing it (a fresh root: mktemp -d /tmp/quil-e2e.XXXXXX, or configure "
                    "with -DQUIL_SYSTEM_ROOT=/tmp/quil-e2e.XXXXXX)");
}

// Removes everything inside the directory dir, depth first, never following a link.
inline Error Empty(int dir, const std::string& where) {
  Fd dup(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!dup) return Error::New("dup " + where + ": " + std::strerror(errno));
  DIR* d = ::fdopendir(dup.get());
  if (d == nullptr) return Error::New("read " + where + ": " + std::strerror(errno));
  dup.release();
  Error err;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) {
      err = Error::New("remove " + where + "/" + name + ": " + std::strerror(errno));
      break;
    }
    Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      err = Error::New("open " + where + "/" + name + ": " + std::strerror(errno));
      break;
    }
    if ((err = Empty(sub.get(), where + "/" + name))) break;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
      err = Error::New("remove " + where + "/" + name + ": " + std::strerror(errno));
      break;
    }
  }
  ::closedir(d);
  return err;
}

}  // namespace sandbox_detail

// Why root may not serve as a sandbox root of this user, with what to do instead; no error when
// it may. A missing root is a problem here; PrepareRoot makes one.
inline Error CheckRoot(const std::string& root) {
  using namespace sandbox_detail;
  if (root == "/") return Refuse(root, "the machine's own root");
  if (root.empty() || root.front() != '/') return Refuse(root, "not an absolute path");
  if ((root + "/").find("//") != std::string::npos ||
      (root + "/").find("/./") != std::string::npos ||
      (root + "/").find("/../") != std::string::npos) {
    return Refuse(root, "not a plain absolute path");
  }
  if (std::string why = ParentProblem(root); !why.empty()) return Refuse(root, why);
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    return Refuse(root, errno == ENOENT ? "it does not exist" : std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return Refuse(root, "it is a symbolic link");
  if (std::string why = OwnProblem(st); !why.empty()) return Refuse(root, why);
  return Error();
}

// Empties root for a fresh machine and leaves it mode 0755, so unprivileged clients can reach
// into it. The root itself is never removed; a missing one (the temporary directory was cleaned)
// is made with a plain mkdir, which takes nothing planted in its place. Every check is made
// again on the opened directory, so a root swapped after CheckRoot is still refused.
inline Error PrepareRoot(const std::string& root) {
  using namespace sandbox_detail;
  Error err = CheckRoot(root);
  struct stat st {};
  if (err && ParentProblem(root).empty() && ::lstat(root.c_str(), &st) != 0 && errno == ENOENT &&
      ::mkdir(root.c_str(), 0700) == 0) {
    err = CheckRoot(root);
  }
  if (err) return err;
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return Refuse(root, std::strerror(errno));
  if (::fstat(dir.get(), &st) != 0) return Refuse(root, std::strerror(errno));
  if (std::string why = OwnProblem(st); !why.empty()) return Refuse(root, why);
  QUIL_TRY(Empty(dir.get(), root));
  if (::fchmod(dir.get(), 0755) != 0) {
    return Error::New("chmod " + root + ": " + std::strerror(errno));
  }
  return Error();
}

}  // namespace quil::e2e
