#include "backend/linux/ipc/ipc.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "backend/linux/peers/peers.h"
#include "backend/linux/procinfo/procinfo.h"
#include "backend/primitives/fd/fd.h"
#include "backend/primitives/sync/mutex.h"
#include "backend/primitives/sysroot/sysroot.h"

namespace quil::ipc {

using asio::local::stream_protocol;

namespace {

asio::io_context& Io() { return IoQueue().Context(); }

// Runs fn on queue: at once when already there, so that an event read on the socket thread is
// handled without a hand-off.
void RunOn(dispatch::Queue* queue, dispatch::Task fn) {
  if (queue->IsCurrent()) {
    try {
      fn();
    } catch (...) {
    }
    return;
  }
  queue->Async(std::move(fn));
}

// Frames up to this size are read into one buffer the connection keeps; a larger frame has a
// buffer of its own for as long as it is read.
constexpr size_t kKeptBuffer = 64 << 10;

// The body of the frame being read. A large frame's buffer is a mapping of its own: a peer that
// announces 4 MiB and sends a little costs the pages it sent, not the size it announced, and the
// whole mapping goes back to the system the moment the frame ends, whether it was read, refused,
// timed out or cut off, rather than staying with the allocator.
class FrameBuffer {
 public:
  FrameBuffer() = default;
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  ~FrameBuffer() { Release(); }

  // Room for a frame of len bytes; false when there is no memory for it.
  bool Reset(size_t len) {
    Release();
    if (len <= kKeptBuffer) {
      kept_.resize(len);
      data_ = kept_.data();
    } else {
      void* map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (map == MAP_FAILED) return false;
      data_ = static_cast<char*>(map);
      mapped_ = true;
    }
    size_ = len;
    return true;
  }

  void Release() {
    if (mapped_) munmap(data_, size_);
    mapped_ = false;
    data_ = nullptr;
    size_ = 0;
  }

  char* data() { return data_; }
  size_t size() const { return size_; }
  bool large() const { return mapped_; }

 private:
  std::string kept_;
  char* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

// What a connection this process made has read and not yet handled: frames are taken from the
// front, and what a read brings is added at the back, without clearing the room first.
class InBuffer {
 public:
  std::string_view Data() const { return {buf_.get() + begin_, end_ - begin_}; }
  // Room for at least n more bytes at the back.
  char* Room(size_t n) {
    if (cap_ - end_ < n && begin_ > 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (cap_ - end_ < n) {
      const size_t cap = std::max(end_ + n, 2 * cap_);
      auto grown = std::make_unique<char[]>(cap);
      if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
      buf_ = std::move(grown);
      cap_ = cap;
    }
    return buf_.get() + end_;
  }
  size_t Space() const { return cap_ - end_; }
  void Added(size_t n) { end_ += n; }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ < end_) return;
    begin_ = end_ = 0;
    // A large frame's room goes back once it is handled.
    if (cap_ > kKeptBuffer) {
      buf_.reset();
      cap_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, begin_ = 0, end_ = 0;
};

// A read of a connection this process made waits this long at a time, so that a caller waiting
// for its reply looks at its deadline now and then; a write may take as long as the guard gives
// a frame.
constexpr std::chrono::milliseconds kReadSlice{50};
constexpr size_t kReadChunk = 16 << 10;

timeval TimevalOf(std::chrono::microseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000000),
                 static_cast<suseconds_t>(d.count() % 1000000)};
}

int OpenPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Whether the process has ended: its descriptor says so, or, on a kernel without process
// descriptors, its pid now names a process of another start.
bool Ended(int pidfd, pid_t pid, uint64_t start) {
  if (pidfd < 0) return procinfo::StartMicros(pid) != start;
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

// Frames carry every integer big-endian, at its own width.
template <typename T>
void PutUint(std::string& out, T v) {
  for (int shift = 8 * (sizeof(T) - 1); shift >= 0; shift -= 8) {
    out += static_cast<char>((v >> shift) & 0xFF);
  }
}

class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}
  template <typename T>
  bool Uint(T& v) {
    if (data_.size() < sizeof(T)) return false;
    uint64_t read = 0;
    for (size_t i = 0; i < sizeof(T); ++i) read = (read << 8) | static_cast<uint8_t>(data_[i]);
    v = static_cast<T>(read);
    data_.remove_prefix(sizeof(T));
    return true;
  }
  bool Bytes(uint32_t n, std::string& out) {
    if (data_.size() < n) return false;
    out.assign(data_.data(), n);
    data_.remove_prefix(n);
    return true;
  }
  bool Done() const { return data_.empty(); }

 private:
  std::string_view data_;
};

constexpr uint8_t kKindMessage = 1;
constexpr uint8_t kFlagExpectsReply = 1;
constexpr uint32_t kMaxKeys = 64;

}  // namespace

// Frame: u32 length of the rest, u8 kind, u8 flags, u64 id, u64 reply-to, u32 count, then
// count times (u32 key length, key, u32 value length, value); all big-endian.
struct Wire {
  static std::string Encode(const Dictionary& d) {
    size_t size = 1 + 1 + 8 + 8 + 4;
    for (const auto& [k, v] : d.values_) size += 8 + k.size() + v.size();
    std::string frame;
    frame.reserve(4 + size);
    PutUint(frame, static_cast<uint32_t>(size));
    frame += static_cast<char>(kKindMessage);
    frame += static_cast<char>(d.expects_reply_ ? kFlagExpectsReply : 0);
    PutUint(frame, d.id_);
    PutUint(frame, d.reply_to_);
    PutUint(frame, static_cast<uint32_t>(d.values_.size()));
    for (const auto& [k, v] : d.values_) {
      PutUint(frame, static_cast<uint32_t>(k.size()));
      frame += k;
      PutUint(frame, static_cast<uint32_t>(v.size()));
      frame += v;
    }
    return frame;
  }

  static bool Decode(std::string_view body, Dictionary& d) {
    Cursor c(body);
    uint8_t kind = 0, flags = 0;
    uint32_t count = 0;
    if (!c.Uint(kind) || kind != kKindMessage || !c.Uint(flags) || !c.Uint(d.id_) ||
        !c.Uint(d.reply_to_) || !c.Uint(count) || count > kMaxKeys) {
      return false;
    }
    d.expects_reply_ = (flags & kFlagExpectsReply) != 0;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t klen = 0, vlen = 0;
      std::string key, value;
      if (!c.Uint(klen) || !c.Bytes(klen, key) || !c.Uint(vlen) || !c.Bytes(vlen, value)) {
        return false;
      }
      d.values_[key] = std::move(value);
    }
    return c.Done();
  }
};

std::optional<std::string_view> Dictionary::GetData(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string RequestFrame(const Dictionary& message, uint64_t id) {
  Dictionary d = message;
  d.id_ = id;
  d.reply_to_ = 0;
  d.expects_reply_ = true;
  return Wire::Encode(d);
}

std::optional<Dictionary> CreateReply(const Dictionary& received) {
  if (!received.expects_reply_ || received.id_ == 0) return std::nullopt;
  Dictionary reply;
  reply.reply_to_ = received.id_;
  return reply;
}

namespace {
sync::Mutex socket_dir_mu;
std::string socket_dir QUIL_GUARDED_BY(socket_dir_mu);
}  // namespace

void SetSocketDirectory(std::string dir) {
  sync::MutexLock lock(socket_dir_mu);
  socket_dir = std::move(dir);
}

dispatch::Queue& IoQueue() {
  static auto* queue = [] {
    auto* q = new dispatch::Queue("com.mirdle.quil.ipc.io");
    q->Context();  // carries socket completions from the start: never lent to a caller
    return q;
  }();
  return *queue;
}

std::string ServicePath(std::string_view service) {
  sync::MutexLock lock(socket_dir_mu);
  if (!socket_dir.empty()) return socket_dir + "/" + std::string(service);
  return sysroot::Path(std::string(kSocketDirectory) + "/" + std::string(service));
}

// Watches the sockets of the connections this process made while nobody waits on them for a
// reply: one thread and one epoll set, each socket armed for one readiness at a time. A caller
// that reads its own reply disarms the socket, so that the thread never wakes for that reply,
// and leaves it to the thread to arm again once the connection has been quiet for a moment:
// requests in quick succession then cost no change of the set at all.
class Watch {
 public:
  static Watch& Get() {
    static Watch* watch = new Watch();
    return *watch;
  }
  // Registers the connection's socket, armed; the number to arm, disarm and remove it with.
  uint64_t Add(const std::shared_ptr<Connection::Impl>& impl, int fd);
  void Arm(uint64_t id, int fd, bool armed);
  // The connection's socket is to be armed again once the connection is quiet.
  void ArmWhenQuiet(uint64_t id);
  void Remove(uint64_t id, int fd);

  // How long a connection stays unwatched after a caller read it: what comes meanwhile, a
  // report or the service's end, is seen that much later at most.
  static constexpr std::chrono::milliseconds kQuiet{20};

 private:
  Watch();
  void Run();
  // Arms the sockets of the quiet connections; whether any is left to arm later.
  bool ArmQuiet();

  Fd ep_;
  Fd wake_;  // an event counter in the set: a first connection to arm later shortens the wait
  sync::Mutex mu_;
  std::map<uint64_t, std::weak_ptr<Connection::Impl>> conns_ QUIL_GUARDED_BY(mu_);
  std::set<uint64_t> unwatched_ QUIL_GUARDED_BY(mu_);
  bool waiting_forever_ QUIL_GUARDED_BY(mu_) = true;  // as the thread begins
  uint64_t next_ QUIL_GUARDED_BY(mu_) = 1;
};

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  explicit Impl(bool is_listener) : listener(is_listener), socket(Io()), acceptor(Io()) {}
  ~Impl() {
    if (direct_fd) Watch::Get().Remove(watch_id, direct_fd.get());
  }

  const bool listener;
  bool accepted = false;  // made by a listener, not by connecting
  std::string service;

  mutable sync::Mutex mu;  // guards everything below that the caller's threads touch
  Handler handler QUIL_GUARDED_BY(mu);
  dispatch::Queue* queue QUIL_GUARDED_BY(mu) = nullptr;
  std::optional<peers::Requirement> requirement QUIL_GUARDED_BY(mu);
  bool activated QUIL_GUARDED_BY(mu) = false;
  // the error event has been scheduled; nothing follows it
  bool failed QUIL_GUARDED_BY(mu) = false;
  // The thread that ends the connection, and whether it has handed on its last events (under
  // end_mu). A direct connection may end on a reader's or a writer's thread while a cancel runs
  // on the I/O thread.
  std::thread::id ending QUIL_GUARDED_BY(mu);
  std::mutex end_mu;
  std::condition_variable end_cv;
  bool ended = false;
  std::string listen_error QUIL_GUARDED_BY(mu);
  // Replies awaited, by message number; sent once the message's frame is wholly written.
  struct Awaited {
    dispatch::Queue* queue;
    Handler handler;
    bool sent = false;
  };
  std::map<uint64_t, Awaited> pending QUIL_GUARDED_BY(mu);
  // Frames with the number of the reply they await (0: none).
  using Frame = std::pair<uint64_t, std::string>;
  // frames queued before the connection is up
  std::deque<Frame> outbox QUIL_GUARDED_BY(mu);
  uint64_t next_id QUIL_GUARDED_BY(mu) = 1;

  // Peer credentials, fixed when the connection is made.
  uid_t peer_uid = static_cast<uid_t>(-1);
  pid_t peer_pid = 0;
  uint64_t peer_start = 0;

  // I/O state, touched only on the I/O thread.
  stream_protocol::socket socket;
  stream_protocol::acceptor acceptor;
  bool connected = false;
  bool writing = false;
  std::deque<Frame> writes;
  char header[4];
  FrameBuffer body;
  std::unique_ptr<asio::steady_timer> deadline;
  uint64_t deadline_round = 0;

  // A connection this process made is read and written off the I/O thread: by the caller that
  // waits for a reply, which so takes its reply without a hand-off between threads, or, while
  // nobody waits, by the watch thread. Listeners and accepted connections stay on the I/O
  // thread. The socket and its watch number are set once, before `up` is.
  Fd direct_fd;
  uint64_t watch_id = 0;
  bool up QUIL_GUARDED_BY(mu) = false;
  // The reading seat: one reader at a time, who hands on every frame it reads, in order.
  sync::Mutex rd_mu;
  InBuffer in QUIL_GUARDED_BY(rd_mu);
  // Whether the watch is armed, and when a caller last read.
  bool watched QUIL_GUARDED_BY(rd_mu) = true;
  std::chrono::steady_clock::time_point last_read QUIL_GUARDED_BY(rd_mu);
  // One frame written at a time.
  sync::Mutex wr_mu;
  // Callers waiting for the seat, or for their reply from another reader by way of their queue.
  std::mutex seat_mu;
  std::condition_variable seat_cv;
  uint64_t seat_round = 0;  // under seat_mu: the seat was given up, or a reply was handled

  bool Direct() const { return !listener && !accepted; }

  // What was proved of the peer when the connection was made, against verified_for: a
  // descriptor on the very process, and the executable file it ran (or, for a root service an
  // unprivileged client cannot look into, the path it listens on). Each message then only has
  // to show that the process still lives and still runs that file.
  Fd peer_pidfd;
  std::optional<peers::Requirement> verified_for;
  std::string exe_link;
  bool exe_known = false;
  dev_t exe_dev = 0;
  ino_t exe_ino = 0;

  void Deliver(Event ev) {
    dispatch::Queue* q;
    {
      sync::MutexLock lock(mu);
      q = queue;
    }
    if (q == nullptr) return;
    auto self = shared_from_this();
    RunOn(q, [self, ev = std::move(ev)] {
      Handler h;
      {
        sync::MutexLock lock(self->mu);
        h = self->handler;
      }
      if (h) h(ev);
      if (ev.type == EventType::kError) {
        // Nothing follows an error event; dropping the handler also frees whatever it holds.
        sync::MutexLock lock(self->mu);
        self->handler = nullptr;
      }
    });
  }

  // Ends the connection once: closes the socket, fails every reply still awaited, and delivers
  // one error event. Runs on the I/O thread.
  void Fail(const std::string& error) {
    std::map<uint64_t, Awaited> waiting;
    std::optional<std::thread::id> ended_by;
    {
      sync::MutexLock lock(mu);
      if (failed) {
        ended_by = ending;
      } else {
        failed = true;
        ending = std::this_thread::get_id();
        waiting.swap(pending);
        outbox.clear();
      }
    }
    if (ended_by) {
      // A cancel returns to the I/O thread only once an end begun on another thread has handed
      // on its last events: whoever runs the I/O thread and then the queues dry after a cancel
      // finds them there, and may let the queues go.
      if (*ended_by != std::this_thread::get_id() && IoQueue().IsCurrent()) {
        std::unique_lock<std::mutex> lock(end_mu);
        end_cv.wait(lock, [&] { return ended; });
      }
      return;
    }
    if (Direct()) {
      EndDirect();
    } else {
      std::error_code ignored;
      socket.close(ignored);
      acceptor.close(ignored);
      writes.clear();
      StopDeadline();
      // Closed, the socket reads nothing more into the frame; a half-read one is given back now.
      body.Release();
    }
    Event ev;
    ev.type = EventType::kError;
    ev.error = error;
    for (auto& [id, entry] : waiting) {
      auto h = std::move(entry.handler);
      Event reply_ev = ev;
      reply_ev.undelivered = !entry.sent;
      RunOn(entry.queue, [h, reply_ev] { h(reply_ev); });
    }
    Deliver(ev);
    {
      std::lock_guard<std::mutex> lock(end_mu);
      ended = true;
    }
    end_cv.notify_all();
  }

  void ReadCredentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
    // The descriptor is taken before the start time is read, so both name one process.
    Fd pidfd(cred.pid > 0 ? OpenPidfd(cred.pid) : -1);
    const uint64_t start =
        pidfd || (cred.pid > 0 && errno == ENOSYS) ? procinfo::StartMicros(cred.pid) : 0;
    sync::MutexLock lock(mu);
    peer_uid = cred.uid;
    peer_pid = cred.pid;
    peer_start = start;
    peer_pidfd = std::move(pidfd);
  }

  // The whole check of the peer against the requirement, made once per connection on the I/O
  // thread.
  Error Verify(const peers::Requirement& req) {
    exe_known = false;
    verified_for.reset();
    pid_t pid;
    uint64_t start;
    int pidfd;
    {
      sync::MutexLock lock(mu);
      pid = peer_pid;
      start = peer_start;
      pidfd = peer_pidfd.get();
    }
    if (pid < 1 || start == 0) return Error::New("peer-unidentified");
    exe_link = "/proc/" + std::to_string(pid) + "/exe";
    Error err;
    Fd fd(open(exe_link.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
      err = Error::New("code-signature-missing");
    } else {
      err = peers::CheckDescriptor(fd.get(), req);
    }
    fd.reset();
    if (!err) {
      exe_known = true;
      exe_dev = st.st_dev;
      exe_ino = st.st_ino;
    } else {
      err = TrustedServicePath(err);
    }
    // Every fact above belongs to the peer only if it has not ended meanwhile: a pid is reused
    // only once its process has gone.
    if (!err && Ended(pidfd, pid, start)) err = Error::New("peer-exited");
    if (!err) verified_for = req;
    return err;
  }

  // Per message: the verified process still lives and still runs the file that was checked,
  // unchanged in owner and mode. Exec of another program, or a pid that now names another
  // process, fails here.
  Error StillSame() {
    if (exe_known) {
      struct stat st {};
      if (stat(exe_link.c_str(), &st) != 0 || st.st_dev != exe_dev || st.st_ino != exe_ino) {
        return Error::New("peer-executable-changed");
      }
      if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Error::New("code-signature-untrusted");
      }
    }
    if (Ended(peer_pidfd.get(), peer_pid, peer_start)) return Error::New("peer-exited");
    return {};
  }

  // Whether the peer meets the connection's requirement: in full when it was never checked
  // against this requirement, cheaply otherwise. No requirement admits every peer.
  Error CheckPeer() {
    std::optional<peers::Requirement> req;
    {
      sync::MutexLock lock(mu);
      req = requirement;
    }
    if (!req) return {};
    if (!verified_for || *verified_for != *req) return Verify(*req);
    return StillSame();
  }

  // An unprivileged client may not look at the executable of a service that runs as root. Such
  // a service is vouched for by where it listens instead: a socket that only root can have put
  // in place, on a path that only root can change (every directory owned by root and writable
  // by nobody else, or sticky).
  Error TrustedServicePath(const Error& err) {
    if (accepted || listener || service.empty() || geteuid() == 0) return err;
    uid_t uid;
    {
      sync::MutexLock lock(mu);
      uid = peer_uid;
    }
    if (err.Text() != "code-signature-missing" || uid != 0) return err;
    char resolved[PATH_MAX];
    if (realpath(ServicePath(service).c_str(), resolved) == nullptr) return err;
    const std::string path(resolved);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != 0) return err;
    for (size_t slash = path.rfind('/'); slash != std::string::npos;
         slash = slash == 0 ? std::string::npos : path.rfind('/', slash - 1)) {
      const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
      if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return err;
      if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) return err;
    }
    return Error();
  }

  // The peer of an accepted connection has until the deadline to finish the frame it owes.
  void ArmDeadline() {
    if (!deadline) deadline = std::make_unique<asio::steady_timer>(Io());
    deadline->expires_after(kFrameDeadline);
    const uint64_t round = ++deadline_round;
    auto self = shared_from_this();
    deadline->async_wait([self, round](const std::error_code& ec) {
      if (ec || round != self->deadline_round) return;
      self->Fail(kErrorConnectionInvalid);
    });
  }

  void StopDeadline() {
    ++deadline_round;
    if (deadline) deadline->cancel();
  }

  void StartReading() {
    auto self = shared_from_this();
    asio::async_read(
        socket, asio::buffer(header, 4), [self](const std::error_code& ec, std::size_t) {
          if (ec) return self->Fail(kErrorConnectionInterrupted);
          uint32_t len = 0;
          Cursor(std::string_view(self->header, sizeof self->header)).Uint(len);
          if (len == 0 || len > kMaxRequestFrameBytes) {
            return self->Fail(kErrorConnectionInvalid);
          }
          if (!self->body.Reset(len)) return self->Fail(kErrorConnectionInvalid);
          self->ArmDeadline();
          asio::async_read(self->socket, asio::buffer(self->body.data(), self->body.size()),
                           [self](const std::error_code& ec2, std::size_t) {
                             if (ec2) return self->Fail(kErrorConnectionInterrupted);
                             self->OnFrame();
                           });
        });
  }

  void OnFrame() {
    StopDeadline();
    const bool large = body.large();
    {
      Dictionary d;
      const bool decoded = Wire::Decode(std::string_view(body.data(), body.size()), d);
      body.Release();
      if (!decoded) return Fail(kErrorConnectionInvalid);
      {
        sync::MutexLock lock(mu);
        if (failed) return;
      }
      if (CheckPeer()) return Fail(kErrorPeerRefused);
      Dispatch(std::move(d));
    }
    // What decoding a large frame took from the allocator goes back to the system with it.
    if (large) malloc_trim(0);
    StartReading();
  }

  // The message numbered as one that awaits its reply, with handler registered for the reply;
  // none when the connection has failed, and the handler is given the error on queue.
  std::optional<Dictionary> Await(const Dictionary& message, dispatch::Queue* queue,
                                  Handler handler) {
    Dictionary d = message;
    d.expects_reply_ = true;
    d.reply_to_ = 0;
    {
      sync::MutexLock lock(mu);
      if (!failed) {
        d.id_ = next_id++;
        pending.emplace(d.id_, Awaited{queue, std::move(handler)});
        return d;
      }
    }
    Event ev;
    ev.error = kErrorConnectionInvalid;
    ev.undelivered = true;
    queue->Async([handler = std::move(handler), ev] { handler(ev); });
    return std::nullopt;
  }

  // The reply awaited under that number, taken out of the awaited ones.
  std::optional<Awaited> Claim(uint64_t id) {
    sync::MutexLock lock(mu);
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    std::optional<Awaited> entry = std::move(it->second);
    pending.erase(it);
    return entry;
  }

  void Dispatch(Dictionary d) {
    if (d.reply_to_ != 0) {
      std::optional<Awaited> entry = Claim(d.reply_to_);
      if (entry) {
        Event ev;
        ev.type = EventType::kDictionary;
        ev.dictionary = std::move(d);
        auto h = std::move(entry->handler);
        RunOn(entry->queue, [h, ev = std::move(ev)] { h(ev); });
      }
    } else {
      Event ev;
      ev.type = EventType::kDictionary;
      ev.dictionary = std::move(d);
      Deliver(std::move(ev));
    }
  }

  void Write(Frame frame) {
    if (!connected) return;
    writes.push_back(std::move(frame));
    if (!writing) WriteNext();
  }

  void WriteNext() {
    if (writes.empty() || !connected) {
      writing = false;
      return;
    }
    writing = true;
    auto self = shared_from_this();
    asio::async_write(socket, asio::buffer(writes.front().second),
                      [self](const std::error_code& ec, std::size_t) {
                        if (ec) return self->Fail(kErrorConnectionInterrupted);
                        if (self->writes.empty()) return self->WriteNext();
                        if (const uint64_t id = self->writes.front().first; id != 0) {
                          sync::MutexLock lock(self->mu);
                          auto it = self->pending.find(id);
                          if (it != self->pending.end()) it->second.sent = true;
                        }
                        self->writes.pop_front();
                        self->WriteNext();
                      });
  }

  // An accepted connection, activated: it begins delivering.
  void Connected() {
    connected = true;
    if (CheckPeer()) return Fail(kErrorPeerRefused);  // its requirement changed since accepted
    std::deque<Frame> queued;
    {
      sync::MutexLock lock(mu);
      queued.swap(outbox);
    }
    for (auto& f : queued) Write(std::move(f));
    ArmDeadline();
    StartReading();
  }

  // A failure found off the I/O thread is reported from it, as one found there would be.
  void PostFail(const char* error) {
    auto self = shared_from_this();
    asio::post(Io(), [self, error] { self->Fail(error); });
  }

  // Connects at once, on the caller's thread, and checks the service before a byte goes to it.
  void ConnectDirect() {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::string path = ServicePath(service);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof addr.sun_path) return PostFail(kErrorConnectionInvalid);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return PostFail(kErrorConnectionInvalid);
    }
    const timeval slice = TimevalOf(kReadSlice), frame_time = TimevalOf(kFrameDeadline);
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0 ||
        setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &frame_time, sizeof frame_time) != 0) {
      return PostFail(kErrorConnectionInvalid);
    }
    ReadCredentials(fd.get());
    // A service that does not meet the requirement hears nothing from this side.
    if (CheckPeer()) return PostFail(kErrorPeerRefused);
    sync::MutexLock write_lock(wr_mu);
    std::deque<Frame> queued;
    {
      sync::MutexLock lock(mu);
      if (failed) return;
      direct_fd = std::move(fd);
      watch_id = Watch::Get().Add(shared_from_this(), direct_fd.get());
      up = true;
      queued.swap(outbox);
    }
    for (const Frame& f : queued) WriteFrame(f);
  }

  // Ends a direct connection's use of its socket: a reader or writer blocked on it wakes. The
  // descriptor itself is closed with the connection, so that nobody ever uses a number the
  // system has since given to another file.
  void EndDirect() {
    int fd;
    {
      sync::MutexLock lock(mu);
      fd = up ? direct_fd.get() : -1;
    }
    if (fd < 0) return;
    shutdown(fd, SHUT_RDWR);
    Watch::Get().Remove(watch_id, fd);
    // On the I/O thread (a cancel): whoever reads hands on what it read before the error event
    // follows, and nothing after it.
    if (IoQueue().IsCurrent()) {
      rd_mu.Lock();
      rd_mu.Unlock();
    }
  }

  void SendDirect(Frame frame) {
    sync::MutexLock write_lock(wr_mu);
    {
      sync::MutexLock lock(mu);
      if (failed) return;
      if (!up) {
        outbox.push_back(std::move(frame));
        return;
      }
    }
    WriteFrame(frame);
  }

  // Writes one whole frame; a message that awaits a reply counts as sent once it is all written.
  void WriteFrame(const Frame& frame) QUIL_REQUIRES(wr_mu) {
    const std::string& bytes = frame.second;
    for (size_t off = 0; off < bytes.size();) {
      const ssize_t n = send(direct_fd.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // Refused, or not taken within a frame's time: the connection is of no further use.
        return Fail(kErrorConnectionInterrupted);
      }
    }
    if (frame.first == 0) return;
    sync::MutexLock lock(mu);
    auto it = pending.find(frame.first);
    if (it != pending.end()) it->second.sent = true;
  }

  static constexpr ssize_t kNothingYet = -1, kBroken = -2;

  // Reads what the socket holds into the buffer: the bytes read, 0 when the service closed its
  // end, kNothingYet when nothing came in time. Without until only what has come is read;
  // otherwise the read waits until then at most, a slice at a time.
  ssize_t Receive(std::optional<std::chrono::steady_clock::time_point> until)
      QUIL_REQUIRES(rd_mu) {
    char* room = in.Room(kReadChunk);
    int flags = MSG_DONTWAIT;
    if (until) {
      const auto left = *until - std::chrono::steady_clock::now();
      if (left >= kReadSlice) {
        flags = 0;  // the socket's own timeout ends the wait after a slice
      } else if (left > std::chrono::steady_clock::duration::zero()) {
        pollfd p{direct_fd.get(), POLLIN, 0};
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
        if (poll(&p, 1, static_cast<int>(ms.count())) == 0) return kNothingYet;
      }
    }
    const ssize_t n = recv(direct_fd.get(), room, in.Space(), flags);
    if (n > 0) in.Added(static_cast<size_t>(n));
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kNothingYet : kBroken;
  }

  // A reply a caller read for itself, with what awaited it.
  struct Taken {
    Awaited entry;
    Event ev;
  };

  bool Failed(const char* error) {
    Fail(error);
    return false;
  }

  // Hands on the whole frames at the front of the buffer, in order, up to the reply numbered
  // mine (0: none), which is taken out for the caller instead. False once the connection failed.
  bool TakeFrames(uint64_t mine, std::optional<Taken>& taken) QUIL_REQUIRES(rd_mu) {
    while (!taken) {
      const std::string_view data = in.Data();
      if (data.size() < 4) return true;
      uint32_t len = 0;
      Cursor(data.substr(0, 4)).Uint(len);
      if (len == 0 || len > kMaxFrameBytes) return Failed(kErrorConnectionInvalid);
      if (data.size() - 4 < len) {
        in.Room(4 + len - data.size());  // the rest of the frame fits the next read
        return true;
      }
      Dictionary d;
      const bool decoded = Wire::Decode(data.substr(4, len), d);
      in.Consume(4 + len);
      if (!decoded) return Failed(kErrorConnectionInvalid);
      {
        sync::MutexLock lock(mu);
        if (failed) return false;
      }
      if (CheckPeer()) return Failed(kErrorPeerRefused);
      std::optional<Awaited> entry;
      if (mine != 0 && d.reply_to_ == mine) entry = Claim(mine);
      if (!entry) {
        Dispatch(std::move(d));
        continue;
      }
      Event ev;
      ev.type = EventType::kDictionary;
      ev.dictionary = std::move(d);
      taken = Taken{std::move(*entry), std::move(ev)};
    }
    return true;
  }

  // What a Receive of n came to: the service's end or a broken socket fails the connection,
  // bytes are handed on as whole frames. False once the connection failed.
  bool Received(ssize_t n, uint64_t mine, std::optional<Taken>& taken) QUIL_REQUIRES(rd_mu) {
    if (n == 0 || n == kBroken) return Failed(kErrorConnectionInterrupted);
    return n < 0 || TakeFrames(mine, taken);
  }

  void SeatChanged() {
    {
      std::lock_guard<std::mutex> lock(seat_mu);
      ++seat_round;
    }
    seat_cv.notify_all();
  }

  // Holding the seat, with the watch disarmed: reads until the reply numbered id or the
  // deadline, runs the reply's handler in its turn on its queue, hands on what followed it, and
  // gives the seat up. True when the handler ran.
  bool ReadForReply(uint64_t id, std::chrono::steady_clock::time_point deadline)
      QUIL_RELEASE(rd_mu) {
    std::optional<Taken> taken;
    bool alive = TakeFrames(id, taken);
    while (alive && !taken) {
      const ssize_t n = Receive(deadline);
      if (n == kNothingYet && std::chrono::steady_clock::now() >= deadline) break;
      alive = Received(n, id, taken);
    }
    bool ran = false;
    if (taken) {
      Taken& t = *taken;
      if (t.entry.queue == &IoQueue()) {
        // Never waited for with the seat held: a cancel on that queue waits for the seat.
        RunOn(t.entry.queue, [h = std::move(t.entry.handler), ev = std::move(t.ev)] { h(ev); });
      } else {
        // Whatever went to the queue before it runs first; on an idle queue it runs here.
        t.entry.queue->Sync([&t] { t.entry.handler(t.ev); });
        ran = true;
      }
      std::optional<Taken> none;
      if (alive) alive = TakeFrames(0, none);
    }
    last_read = std::chrono::steady_clock::now();
    if (alive) Watch::Get().ArmWhenQuiet(watch_id);
    rd_mu.Unlock();
    SeatChanged();
    return ran;
  }

  // Arms the watch on the socket, or takes the socket from it, for whoever holds the seat.
  void Watched(bool on) QUIL_REQUIRES(rd_mu) {
    Watch::Get().Arm(watch_id, direct_fd.get(), on);
    watched = on;
  }

  // Takes the socket from the watch for a caller that holds the seat.
  void Unwatch() QUIL_REQUIRES(rd_mu) {
    if (watched) Watched(false);
  }

  // The watch thread's look at a connection a caller read: its socket is armed again once no
  // caller has read it for a while. True when it needs no further look.
  bool ArmIfQuiet(std::chrono::steady_clock::time_point now) {
    if (!rd_mu.TryLock()) return false;  // a caller reads it now
    const bool quiet = now - last_read >= Watch::kQuiet;
    if (quiet && !watched && Alive()) Watched(true);
    rd_mu.Unlock();
    return quiet;
  }

  bool Alive() {
    sync::MutexLock lock(mu);
    return up && !failed;
  }

  // Sends the frame of a message awaiting its reply and waits for the reply's handler to have
  // run. The seat is taken, and the watch disarmed, before the message goes when nobody reads:
  // the reply then wakes this thread alone.
  bool SendAndRead(Frame frame, const std::atomic<bool>& done,
                   std::chrono::steady_clock::time_point deadline) {
    const uint64_t id = frame.first;
    if (rd_mu.TryLock()) {
      if (Readable(id)) {
        Unwatch();
        SendDirect(std::move(frame));
        if (ReadForReply(id, deadline)) return true;
        return AwaitReply(id, done, deadline);
      }
      rd_mu.Unlock();
    }
    SendDirect(std::move(frame));
    return AwaitReply(id, done, deadline);
  }

  // Waits for the handler of the reply numbered id to have run, taking the seat to read for it
  // whenever it is free and the reply has not been read yet.
  bool AwaitReply(uint64_t id, const std::atomic<bool>& done,
                  std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard<std::mutex> lock(seat_mu);
        seen = seat_round;
      }
      if (done) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (Readable(id) && rd_mu.TryLock()) {
        if (Readable(id)) {
          Unwatch();
          if (ReadForReply(id, deadline)) return true;
          continue;
        }
        rd_mu.Unlock();
      }
      std::unique_lock<std::mutex> lock(seat_mu);
      seat_cv.wait_until(lock, deadline, [&] { return done || seat_round != seen; });
    }
  }

  // Whether reading may still bring the reply numbered id: the connection is up and has not
  // failed, and no reader has taken the reply yet.
  bool Readable(uint64_t id) {
    sync::MutexLock lock(mu);
    return up && !failed && pending.count(id) != 0;
  }

  // The watch thread's turn: the socket has something while no caller reads it.
  void ReadIdle() {
    // A caller holds the seat: it reads what came, and the watch is armed again after it.
    if (!rd_mu.TryLock()) return;
    watched = false;  // the readiness that woke the thread was its one
    std::optional<Taken> none;
    bool alive = TakeFrames(0, none);
    for (ssize_t n = 1; alive && n != kNothingYet;) {
      n = Receive(std::nullopt);
      alive = Received(n, 0, none);
    }
    if (alive) Watched(true);
    rd_mu.Unlock();
    SeatChanged();
  }

  // Binds and listens at once, so the caller learns of a failure when Activate returns.
  void Listen() {
    const std::string path = ServicePath(service);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
      // Only a socket left by an earlier run is replaced; anything else at the path is not ours.
      if (!S_ISSOCK(st.st_mode)) return ListenFailed("service path is not a socket: " + path);
      unlink(path.c_str());
    }
    acceptor.open(stream_protocol(), ec);
    if (!ec) acceptor.bind(stream_protocol::endpoint(path), ec);
    // Any local user may connect; admission is the code requirement's job.
    if (!ec && chmod(path.c_str(), 0666) != 0) ec = std::error_code(errno, std::generic_category());
    if (!ec) acceptor.listen(64, ec);
    if (ec) return ListenFailed("listen on " + path + ": " + ec.message());
    auto self = shared_from_this();
    asio::post(Io(), [self] { self->Accept(); });
  }

  void ListenFailed(const std::string& why) {
    {
      sync::MutexLock lock(mu);
      listen_error = why;
    }
    auto self = shared_from_this();
    asio::post(Io(), [self] { self->Fail(kErrorConnectionInvalid); });
  }

  void Accept() {
    auto self = shared_from_this();
    auto peer = std::make_shared<Impl>(false);
    peer->accepted = true;
    acceptor.async_accept(peer->socket, [self, peer](const std::error_code& ec) {
      if (ec) {
        if (!self->acceptor.is_open()) return;
        return self->Accept();  // a failed accept is a listener error: ignored
      }
      peer->connected = true;
      peer->ReadCredentials(peer->socket.native_handle());
      dispatch::Queue* queue;
      std::optional<peers::Requirement> requirement;
      {
        sync::MutexLock lock(self->mu);
        queue = self->queue;
        requirement = self->requirement;
      }
      {
        sync::MutexLock lock(peer->mu);
        peer->queue = queue;
        peer->requirement = std::move(requirement);
      }
      // The listener's requirement is judged before the peer is announced: a peer that fails it
      // is closed here, before it takes a place among the connections or a byte of buffer.
      if (peer->CheckPeer()) {
        std::error_code ignored;
        peer->socket.close(ignored);
        return self->Accept();
      }
      Event ev;
      ev.type = EventType::kConnection;
      ev.connection = std::shared_ptr<Connection>(new Connection(peer));
      self->Deliver(std::move(ev));
      self->Accept();
    });
  }
};

Watch::Watch()
    : ep_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // connections are numbered from 1
  epoll_ctl(ep_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
  std::thread([this] { Run(); }).detach();
}

void Watch::ArmWhenQuiet(uint64_t id) {
  bool wake;
  {
    sync::MutexLock lock(mu_);
    unwatched_.insert(id);
    wake = std::exchange(waiting_forever_, false);
  }
  if (wake) {
    const uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
  }
}

bool Watch::ArmQuiet() {
  std::vector<std::pair<uint64_t, std::shared_ptr<Connection::Impl>>> looks;
  {
    sync::MutexLock lock(mu_);
    for (uint64_t id : unwatched_) {
      auto it = conns_.find(id);
      looks.emplace_back(id, it == conns_.end() ? nullptr : it->second.lock());
    }
  }
  const auto now = std::chrono::steady_clock::now();
  std::vector<uint64_t> done;
  for (auto& [id, impl] : looks) {
    if (!impl || impl->ArmIfQuiet(now)) done.push_back(id);
  }
  sync::MutexLock lock(mu_);
  for (uint64_t id : done) unwatched_.erase(id);
  waiting_forever_ = unwatched_.empty();
  return !unwatched_.empty();
}

uint64_t Watch::Add(const std::shared_ptr<Connection::Impl>& impl, int fd) {
  uint64_t id;
  {
    sync::MutexLock lock(mu_);
    id = next_++;
    conns_[id] = impl;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev);
  return id;
}

void Watch::Arm(uint64_t id, int fd, bool armed) {
  epoll_event ev{};
  ev.events = armed ? EPOLLIN | EPOLLRDHUP | EPOLLONESHOT : 0;
  ev.data.u64 = id;
  epoll_ctl(ep_.get(), EPOLL_CTL_MOD, fd, &ev);
}

void Watch::Remove(uint64_t id, int fd) {
  {
    sync::MutexLock lock(mu_);
    unwatched_.erase(id);
    if (conns_.erase(id) == 0) return;
  }
  epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void Watch::Run() {
  epoll_event events[16];
  bool later = false;
  for (;;) {
    const int n = epoll_wait(ep_.get(), events, 16, later ? static_cast<int>(kQuiet.count()) : -1);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == 0) {
        uint64_t count;
        (void)!read(wake_.get(), &count, sizeof count);
        continue;
      }
      std::shared_ptr<Connection::Impl> impl;
      {
        sync::MutexLock lock(mu_);
        auto it = conns_.find(events[i].data.u64);
        if (it != conns_.end()) impl = it->second.lock();
      }
      if (impl) impl->ReadIdle();
    }
    later = ArmQuiet();
  }
}

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::CreateMachService(const std::string& service,
                                                          dispatch::Queue* queue, uint64_t flags) {
  auto impl = std::make_shared<Impl>((flags & kListenerFlag) != 0);
  impl->service = service;
  {
    sync::MutexLock lock(impl->mu);
    impl->queue = queue;
  }
  return std::shared_ptr<Connection>(new Connection(impl));
}

void Connection::SetEventHandler(Handler handler) {
  sync::MutexLock lock(impl_->mu);
  impl_->handler = std::move(handler);
}

void Connection::SetTargetQueue(dispatch::Queue* queue) {
  sync::MutexLock lock(impl_->mu);
  impl_->queue = queue;
}

int Connection::SetPeerCodeSigningRequirement(const std::string& requirement) {
  Result<peers::Requirement> req = peers::ParseRequirement(requirement);
  if (req.err()) return 22;  // EINVAL
  sync::MutexLock lock(impl_->mu);
  impl_->requirement = std::move(req.value());
  return 0;
}

void Connection::Activate() {
  auto impl = impl_;
  {
    sync::MutexLock lock(impl->mu);
    if (impl->activated) return;
    impl->activated = true;
  }
  if (impl->listener) return impl->Listen();
  if (impl->Direct()) return impl->ConnectDirect();
  asio::post(Io(), [impl] { impl->Connected(); });  // accepted: begin delivering
}

void Connection::Cancel() {
  auto impl = impl_;
  asio::post(Io(), [impl] { impl->Fail(kErrorConnectionInvalid); });
}

void Connection::SendMessage(const Dictionary& message) {
  auto impl = impl_;
  Impl::Frame frame{message.expects_reply_ ? message.id_ : 0, Wire::Encode(message)};
  if (impl->Direct()) return impl->SendDirect(std::move(frame));
  {
    sync::MutexLock lock(impl->mu);
    if (impl->failed) return;
    if (!impl->activated) {
      impl->outbox.push_back(std::move(frame));
      return;
    }
  }
  if (IoQueue().IsCurrent()) return impl->Write(std::move(frame));
  asio::post(Io(), [impl, frame = std::move(frame)]() mutable { impl->Write(std::move(frame)); });
}

void Connection::SendMessageWithReply(const Dictionary& message, dispatch::Queue* queue,
                                      Handler handler) {
  if (std::optional<Dictionary> d = impl_->Await(message, queue, std::move(handler))) {
    SendMessage(*d);
  }
}

bool Connection::SendMessageWithReplyAndWait(const Dictionary& message, dispatch::Queue* queue,
                                             Handler handler,
                                             std::chrono::steady_clock::time_point deadline) {
  auto impl = impl_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Impl> weak = impl;
  Handler wrapped = [handler = std::move(handler), done, weak](const Event& ev) {
    handler(ev);
    *done = true;
    if (auto i = weak.lock()) i->SeatChanged();
  };
  std::optional<Dictionary> d = impl->Await(message, queue, std::move(wrapped));
  if (!d) return impl->AwaitReply(0, *done, deadline);
  if (!impl->Direct()) {
    SendMessage(*d);
    return impl->AwaitReply(0, *done, deadline);
  }
  return impl->SendAndRead(Impl::Frame{d->id_, Wire::Encode(*d)}, *done, deadline);
}

uid_t Connection::GetEUID() const {
  sync::MutexLock lock(impl_->mu);
  return impl_->peer_uid;
}

pid_t Connection::GetPID() const {
  sync::MutexLock lock(impl_->mu);
  return impl_->peer_pid;
}

uint64_t Connection::GetPeerStart() const {
  sync::MutexLock lock(impl_->mu);
  return impl_->peer_start;
}

std::string Connection::ListenError() const {
  sync::MutexLock lock(impl_->mu);
  return impl_->listen_error;
}

}  // namespace quil::ipc
