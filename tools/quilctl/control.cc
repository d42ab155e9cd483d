#include "tools/quilctl/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backend/primitives/fd/fd.h"

namespace quil::quilctl {
namespace {

// A request or an answer is one line; anything longer is not ours.
constexpr size_t kMaxLine = 64 * 1024;
// The owner answers after one request to the guard, which the bridge bounds by ten seconds.
constexpr int kAnswerTimeoutMs = 15000;
constexpr int kRequestTimeoutMs = 2000;

Error Sys(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

// What a user can do about a control directory that is not theirs alone.
constexpr char kRemedy[] = "set XDG_RUNTIME_DIR to a private directory of yours";

// A directory that is this user's alone: not a link, ours, and closed to everyone else. The
// error says what to do, since another user may have made the directory first to keep extend and
// end from reaching the run.
Error CheckPrivateDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Sys("stat " + dir);
  const std::string refusing = "refusing " + dir + ": ";
  if (S_ISLNK(st.st_mode)) {
    return Error::New(refusing + "it is a symbolic link; remove it or " + kRemedy);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error::New(refusing + "not a directory; remove it or " + kRemedy);
  }
  if (st.st_uid != ::geteuid()) {
    return Error::New(refusing + "it belongs to user " + std::to_string(st.st_uid) +
                      "; have the administrator remove it, or " + kRemedy);
  }
  if ((st.st_mode & 077) != 0) {
    return Error::New(refusing + "open to other users; chmod 700 it, remove it or " + kRemedy);
  }
  return Error();
}

Error MakePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Sys("mkdir " + dir);
  return CheckPrivateDir(dir);
}

Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error::New("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool WaitFor(int fd, short events, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Reads up to the first line feed; false on time-out, end of stream or an overlong line.
bool ReadLine(int fd, int timeout_ms, std::string* line) {
  line->clear();
  for (;;) {
    if (!WaitFor(fd, POLLIN, timeout_ms)) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line->append(buf, static_cast<size_t>(n));
    if (const size_t nl = line->find('\n'); nl != std::string::npos) {
      line->resize(nl);
      return true;
    }
    if (line->size() > kMaxLine) return false;
  }
}

bool WriteAll(int fd, std::string text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Result<std::string> ControlDirectory() {
  const std::string uid = std::to_string(::geteuid());
  std::string dir;
  // The runtime directory counts only when it is what it claims to be: the user's own. Without
  // the variable (su, cron, a service) the user's runtime directory may still be there, and a
  // terminal that has the variable finds the same place.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR");
      xdg != nullptr && xdg[0] == '/' && !CheckPrivateDir(xdg)) {
    dir = std::string(xdg) + "/quilctl";
  } else if (const std::string run = "/run/user/" + uid; !CheckPrivateDir(run)) {
    dir = run + "/quilctl";
  } else {
    dir = "/tmp/quilctl-" + uid;
  }
  QUIL_TRY(MakePrivateDir(dir));
  return dir;
}

bool ValidSession(const std::string& session) {
  return session.size() == 32 && session.find_first_not_of("0123456789abcdef") == std::string::npos;
}

Result<std::string> ControlPath(const std::string& session) {
  // The id comes from the command line or the guard; it names a file, so it must be what a
  // lease id is and nothing that could step out of the directory.
  if (!ValidSession(session)) return Error::New("invalid lease id \"" + session + "\"");
  QUIL_TRY(std::string dir, ControlDirectory());
  return dir + "/lease-" + session + ".sock";
}

Result<std::unique_ptr<ControlServer>> ControlServer::Listen(const std::string& path) {
  QUIL_TRY(sockaddr_un addr, Address(path));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Sys("socket");
  // A socket left by a run that was killed; the directory is ours alone.
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0) {
    Error err = Sys("listen on " + path);
    ::unlink(path.c_str());
    return err;
  }
  return std::unique_ptr<ControlServer>(new ControlServer(fd.release(), path));
}

ControlServer::~ControlServer() {
  ::unlink(path_.c_str());
  ::close(fd_);
}

ControlServer::Peer ControlServer::Accept() {
  Peer peer;
  peer.fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer.fd < 0) return peer;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(peer.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    ::close(peer.fd);
    peer.fd = -1;
    return peer;
  }
  if (!ReadLine(peer.fd, kRequestTimeoutMs, &peer.line)) peer.line.clear();
  return peer;
}

void ControlServer::Answer(Peer& peer, const std::string& line) {
  if (peer.fd < 0) return;
  WriteAll(peer.fd, line + "\n");
  ::close(peer.fd);
  peer.fd = -1;
}

Result<std::string> ControlAsk(const std::string& path, const std::string& line) {
  QUIL_TRY(sockaddr_un addr, Address(path));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Sys("socket");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return errno == ENOENT || errno == ECONNREFUSED ? Error::New("no-control")
                                                    : Sys("connect to " + path);
  }
  std::string answer;
  if (!WriteAll(fd.get(), line + "\n") || !ReadLine(fd.get(), kAnswerTimeoutMs, &answer)) {
    return Error::New("the lease's quilctl run did not answer");
  }
  return answer;
}

}  // namespace quil::quilctl
