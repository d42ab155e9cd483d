/*
 * Turns inotify events from a directory and its subdirectories into callbacks on a dispatch queue.
 * Start sets the watches and launches a reader thread, which polls inotify beside an eventfd and
 * queues one message per successful read. Messages share ownership of the callback's holder
 * instead of pointing at the watch, so one still queued after destruction finds the callback
 * cleared.
 */
#include "backend/linux/power/lid_watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <utility>

#include "backend/primitives/fd/fd.h"

namespace quil::power {
namespace {
constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                              IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF;
}  // namespace

std::unique_ptr<LidWatch> LidWatch::Create(dispatch::Queue& queue) {
  Fd in(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!in) return nullptr;
  Fd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return nullptr;
  return std::unique_ptr<LidWatch>(new LidWatch(queue, std::move(in), std::move(wake)));
}

LidWatch::LidWatch(dispatch::Queue& queue, Fd inotify, Fd wake)
    : queue_(queue), inotify_(std::move(inotify)), wake_(std::move(wake)) {}

LidWatch::~LidWatch() {
  Stop();
  // The eventfd's count stays nonzero, so the reader sees it even if it is not yet in poll.
  uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof one);
  if (reader_.joinable()) reader_.join();
}

bool LidWatch::Start(const std::string& dir, std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(mu_);
  // Stop leaves the reader running, so a second Start is refused even after it.
  if (reader_.joinable()) return false;
  if (inotify_add_watch(inotify_.get(), dir.c_str(), kChanges | IN_ONLYDIR) < 0) return false;
  dir_ = dir;
  {
    std::lock_guard<std::mutex> ilock(interest_->mu);
    interest_->callback = std::move(callback);
  }
  // With the parent already watched, a lid made meanwhile is either listed here or raises an
  // event.
  WatchChildren();
  reader_ = std::thread([this] { Loop(); });
  return true;
}

void LidWatch::Stop() {
  std::lock_guard<std::mutex> lock(interest_->mu);
  interest_->callback = nullptr;
}

// Each lid has a directory of its own; a lid that appears later is watched from then on.
void LidWatch::WatchChildren() {
  // Repeated after each batch: adding an already watched directory updates its watch instead of
  // making another.
  DIR* d = opendir(dir_.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    (void)inotify_add_watch(inotify_.get(), (dir_ + "/" + name).c_str(), kChanges | IN_ONLYDIR);
  }
  closedir(d);
}

void LidWatch::Loop() {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = read(inotify_.get(), buf, sizeof buf);
    if (n <= 0) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      WatchChildren();
    }
    // One message per batch of changes; the receiver reads the state afresh anyway.
    queue_.Async([interest = interest_] {
      std::function<void()> cb;
      {
        std::lock_guard<std::mutex> lock(interest->mu);
        // Copied so that it runs unlocked: a callback may call Stop, which takes this mutex.
        cb = interest->callback;
      }
      if (cb) cb();
    });
  }
}

}  // namespace quil::power
