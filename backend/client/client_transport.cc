// The guard's service sockets as a program reaches them, and the bridge a program runs on.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "backend/client/client.h"
#include "backend/primitives/fd/fd.h"

namespace quil::keepawake {
namespace {

// Wakes a request that waits for a restarted guard: the guard binds its socket anew, which
// changes the socket's directory. Binding precedes listening by a moment, so a change is
// followed by quick looks; without one, a look now and then covers a watch that cannot be set.
class SocketWatch : public ListenerWatch {
 public:
  explicit SocketWatch(const std::string& socket) : name_(socket.substr(socket.rfind('/') + 1)) {
    fd_.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    const std::string dir = socket.substr(0, socket.rfind('/'));
    if (fd_ && inotify_add_watch(fd_.get(), dir.empty() ? "/" : dir.c_str(),
                                 IN_CREATE | IN_ATTRIB | IN_MOVED_TO) < 0) {
      fd_.reset();
    }
  }

  void Wait(std::chrono::steady_clock::time_point until) override {
    using namespace std::chrono;
    const milliseconds pace = changed_ ? milliseconds(20) : milliseconds(250);
    const auto left = duration_cast<milliseconds>(until - steady_clock::now()) + milliseconds(1);
    const int timeout = static_cast<int>(std::clamp(left, milliseconds(0), pace).count());
    changed_ = false;
    if (!fd_) {
      std::this_thread::sleep_for(milliseconds(timeout));
      return;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, timeout) > 0) changed_ = Drain();
  }

 private:
  // Whether the events read name the socket.
  bool Drain() {
    bool named = false;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(fd_.get(), buf, sizeof buf)) > 0) {
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len > 0 && name_ == ev->name) named = true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return named;
  }

  std::string name_;
  Fd fd_;
  bool changed_ = false;
};

class NativeGuardTransport : public GuardTransport {
 public:
  std::shared_ptr<ipc::Connection> Connect(const std::string& service,
                                           dispatch::Queue* queue) override {
    return ipc::Connection::CreateMachService(service, queue, 0);
  }
  std::unique_ptr<ListenerWatch> WatchListener(const std::string& service) override {
    return std::make_unique<SocketWatch>(ipc::ServicePath(service));
  }
};

}  // namespace

std::shared_ptr<GuardTransport> NewNativeGuardTransport() {
  return std::make_shared<NativeGuardTransport>();
}

ClientDeps NativeClientDeps() {
  ClientTimingSource timing = [] { return ClientTiming{}; };
  return ClientDeps{NewNativeClientPlatform(), timing, NewNativeClientTimers(timing),
                    NewNativeGuardTransport(),
                    peers::signingTeamIdentifier(kApplicationIdentifier)};
}

}  // namespace quil::keepawake
