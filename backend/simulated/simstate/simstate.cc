#include "backend/simulated/simstate/simstate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "backend/primitives/atomicfile/atomicfile.h"
#include "backend/primitives/fd/fd.h"
#include "backend/primitives/sysroot/sysroot.h"

namespace quil::simstate {
namespace {

std::mutex root_mu;
std::string& RootOverride() {
  static auto* root = new std::string();
  return *root;
}

Error Errno(const std::string& what) { return Error::Wrap(what, Error::New(std::strerror(errno))); }

// Private to uid: owned by it, no permission for group or others.
Error CheckPrivate(int fd, uid_t uid, const std::string& path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Errno("stat " + path);
  if (st.st_uid != uid) return Error::New("state not owned by its user: " + path);
  if ((st.st_mode & 077) != 0) return Error::New("state not private: " + path);
  return Error();
}

// The user's state directory, held open; none when it does not exist and create is false.
Result<Fd> OpenUserDir(uid_t uid, bool create) {
  const std::string dir = UserDir(uid);
  if (create) {
    const std::string parent = dir.substr(0, dir.rfind('/'));
    std::string partial;
    // The shared parents are readable by everyone, so each user can reach its own folder.
    for (size_t pos = 1; pos <= parent.size(); ++pos) {
      if (pos == parent.size() || parent[pos] == '/') {
        partial = parent.substr(0, pos);
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
          return Errno("mkdir " + partial);
        }
      }
    }
    if (mkdir(dir.c_str(), 0700) == 0) {
      if (geteuid() == 0 && uid != 0 && chown(dir.c_str(), uid, static_cast<gid_t>(-1)) != 0) {
        return Errno("chown " + dir);
      }
    } else if (errno != EEXIST) {
      return Errno("mkdir " + dir);
    }
  }
  Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Fd();
    return Errno("open " + dir);
  }
  QUIL_TRY(CheckPrivate(fd.get(), uid, dir));
  return fd;
}

Result<std::optional<std::string>> ReadAt(int dir, uid_t uid, const std::string& name) {
  const std::string path = UserDir(uid) + "/" + name;
  Fd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) return Errno("open " + path);
    return std::optional<std::string>();
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    return Errno("stat " + path);
  }
  if (!S_ISREG(st.st_mode)) {
    return Error::New("state not a file: " + path);
  }
  QUIL_TRY(CheckPrivate(fd.get(), uid, path));
  if (st.st_size > (4 << 20)) {
    return Error::New("state too large: " + path);
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return Errno("read " + path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(data));
}

Error WriteAt(int dir, uid_t uid, const std::string& name, std::string_view content) {
  const std::string path = UserDir(uid) + "/" + name;
  const bool hand_over = geteuid() == 0 && uid != 0;
  Error err = atomicfile::AtomicWriteFuncAt(
      dir, name, path,
      [&](atomicfile::Sink& sink) -> Error {
        if (hand_over && fchown(sink.Fd(), uid, static_cast<gid_t>(-1)) != 0) {
          return Errno("chown " + sink.Path());
        }
        return sink.Write(content);
      },
      0600);
  // A state file whose durability is unconfirmed is in place, which is all a stand-in needs.
  if (err && atomicfile::IsPublished(err)) return Error();
  return err;
}

nlohmann::json ParseObject(const std::optional<std::string>& text) {
  if (!text) return nlohmann::json::object();
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return nlohmann::json::object();
  return j;
}

}  // namespace

std::string Root() {
  std::lock_guard<std::mutex> lock(root_mu);
  if (!RootOverride().empty()) return RootOverride();
  return std::string(sysroot::Root());
}

void SetRoot(std::string root) {
  std::lock_guard<std::mutex> lock(root_mu);
  RootOverride() = std::move(root);
}

std::string UserDir(uid_t uid) {
  std::string root = Root();
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + "/var/db/quil-sim/users/" + std::to_string(uid);
}

namespace {

// A state file as read last, with how its folder and the file looked just before: the client
// asks for its registration on every request, and the state changes seldom. Any change of
// either that the checks of a read could judge differently brings the whole read back.
struct Seen {
  struct stat dir {};
  struct stat file {};
  std::string content;
};

std::mutex seen_mu;
std::map<std::string, Seen>& SeenFiles() {
  static auto* seen = new std::map<std::string, Seen>();
  return *seen;
}

// Unchanged in place, owner, mode, size and times: a replaced file is another inode, and a
// change in place or of owner, mode or access list moves the change time.
bool Unchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_uid == b.st_uid && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

Result<std::optional<std::string>> Read(uid_t uid, const std::string& name) {
  const std::string dir_path = UserDir(uid);
  const std::string path = dir_path + "/" + name;
  // Looked at before reading: a change after the look shows at the next one.
  Seen now;
  const bool looked = lstat(dir_path.c_str(), &now.dir) == 0 && lstat(path.c_str(), &now.file) == 0;
  if (looked) {
    std::lock_guard<std::mutex> lock(seen_mu);
    auto it = SeenFiles().find(path);
    if (it != SeenFiles().end() && Unchanged(it->second.dir, now.dir) &&
        Unchanged(it->second.file, now.file)) {
      return std::optional<std::string>(it->second.content);
    }
  }
  QUIL_TRY(const Fd dir, OpenUserDir(uid, false));
  if (!dir) return std::optional<std::string>();
  QUIL_TRY(std::optional<std::string> content, ReadAt(dir.get(), uid, name));
  if (looked && content) {
    now.content = *content;
    std::lock_guard<std::mutex> lock(seen_mu);
    SeenFiles()[path] = std::move(now);
  }
  return content;
}

Error Write(uid_t uid, const std::string& name, std::string_view content) {
  QUIL_TRY(const Fd dir, OpenUserDir(uid, true));
  if (!dir) return Error::New("no state directory: " + UserDir(uid));
  return WriteAt(dir.get(), uid, name, content);
}

Error Update(uid_t uid, const std::string& name,
             const std::function<Error(nlohmann::json& state)>& change) {
  QUIL_TRY(const Fd dir, OpenUserDir(uid, true));
  if (!dir) return Error::New("no state directory: " + UserDir(uid));
  // One lock file per user serialises every change of that user's state.
  Fd lock(openat(dir.get(), ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return Errno("open " + UserDir(uid) + "/.lock");
  if (geteuid() == 0 && uid != 0) (void)fchown(lock.get(), uid, static_cast<gid_t>(-1));
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Errno("lock " + UserDir(uid));
  }
  QUIL_TRY(const std::optional<std::string> current, ReadAt(dir.get(), uid, name));
  nlohmann::json state = ParseObject(current);
  try {
    QUIL_TRY(change(state));
  } catch (const std::exception& e) {
    return Error::New(std::string("change state: ") + e.what());
  }
  std::string text;
  try {
    text = state.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } catch (const std::exception& e) {
    return Error::New(std::string("encode state: ") + e.what());
  }
  return WriteAt(dir.get(), uid, name, text);
}

Result<nlohmann::json> ReadJSON(uid_t uid, const std::string& name) {
  Result<std::optional<std::string>> text = Read(uid, name);
  if (text.err()) return text.err();
  return ParseObject(text.value());
}

}  // namespace quil::simstate
