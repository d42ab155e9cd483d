// Probes of processes, peers and the boot: the process list, the verified stop and
// continue of one process, the liveness and group of a client, and the boot identifier.
#include "backend/host/process_probe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include "backend/contract/system/utf8.h"
#include "backend/linux/apps/apps.h"
#include "backend/primitives/fd/fd.h"

namespace quil::keepawake {
namespace {

constexpr int kConfirmations = 20;
constexpr long kConfirmPauseNs = 5'000'000;

// Text as the contract's JSON carries it: every byte that starts no valid sequence becomes
// U+FFFD, so that a record holds what a reader of its JSON would see.
std::string ValidText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    system::Rune r = system::DecodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.len));
      i += r.len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The bundles of the applications that handle web links, lower-cased: they are never paused.
std::vector<std::string> ProtectedBundles(const apps::Registry& apps) {
  std::vector<std::string> out;
  for (const char* scheme : {"http", "https"}) {
    for (const std::string& bundle : apps.URLHandlers(scheme)) {
      out.push_back(system::ToLowerUTF8(bundle));
    }
  }
  return out;
}

bool IsProtected(std::string_view bundle, const std::vector<std::string>& protected_set) {
  if (bundle.empty() || protected_set.empty()) return false;
  const std::string lower = system::ToLowerUTF8(bundle);
  for (const std::string& p : protected_set) {
    if (p == lower) return true;
  }
  return false;
}

// The record of one process read from procfs: its application, when one is installed for its
// executable, gives the bundle and the name; texts that are no UTF-8 are left empty.
system::Process Describe(const procinfo::Record& record, std::string_view exe,
                         const apps::Registry& apps,
                         const std::vector<std::string>& protected_set) {
  const apps::Application* app = !exe.empty() ? apps.ForExecutable(exe) : nullptr;
  system::Process p;
  p.PID = record.pid;
  p.Parent = record.parent;
  p.UID = record.uid;
  p.Start = record.start;
  if (system::ValidUTF8(exe)) p.Executable = std::string(exe);
  if (app != nullptr) p.Bundle = ValidText(app->bundle);
  if (app != nullptr && !app->name.empty()) {
    p.Name = ValidText(app->name);
  } else if (system::ValidUTF8(record.name)) {
    p.Name = record.name;
  }
  p.Protected = app != nullptr && IsProtected(app->bundle, protected_set);
  p.Stopped = record.stopped;
  return p;
}

// A handle on the process itself: a signal sent through it reaches the process that held the
// id when the handle was opened, or nobody, never a later process that reuses the id.
class ProcessHandle {
 public:
  explicit ProcessHandle(int32_t pid) {
#ifdef SYS_pidfd_open
    fd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd_) open_errno_ = errno;
#else
    (void)pid;
    open_errno_ = ENOSYS;
#endif
  }

  // True when the process was already gone when the handle was opened.
  bool Gone() const { return !fd_ && open_errno_ == ESRCH; }

  int Send(int32_t pid, int sig) const {
#ifdef SYS_pidfd_send_signal
    if (fd_) return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0));
#endif
    // Kernels without process handles: the identity was checked just before.
    return ::kill(pid, sig);
  }

 private:
  Fd fd_;
  int open_errno_ = 0;
};

}  // namespace

bool processIdentityMatches(const procinfo::ProcFS& proc, int32_t pid, int32_t parent, uint32_t uid,
                            uint64_t start, procinfo::Record* record) {
  if (pid < 2 || start == 0) return false;
  procinfo::Record read;
  if (!proc.Read(pid, &read)) return false;
  if (read.uid != uid || read.start != start) return false;
  if (parent >= 0 && read.parent != parent) return false;
  if (record != nullptr) *record = std::move(read);
  return true;
}

std::optional<uint32_t> peerGroup(const procinfo::ProcFS& proc, int32_t pid, uint32_t uid,
                                  uint64_t start) {
  procinfo::Record record;
  if (!processIdentityMatches(proc, pid, -1, uid, start, &record)) return std::nullopt;
  return record.gid;
}

namespace {

// Waits until the process shows the state a signal asked for: 0 it does, 4 it went away, 5 it
// did not within the confirmations.
int confirmState(const procinfo::ProcFS& proc, int32_t pid, int32_t parent, uint32_t uid,
                 uint64_t start, bool stop) {
  procinfo::Record record;
  for (int i = 0; i < kConfirmations; ++i) {
    if (!processIdentityMatches(proc, pid, parent, uid, start, &record)) return 4;
    if (record.stopped == stop) return 0;
    struct timespec pause = {0, kConfirmPauseNs};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
  return 5;
}

}  // namespace

int signalProcess(const procinfo::ProcFS& proc, int32_t pid, int32_t parent, uint32_t uid,
                  uint64_t start, std::string_view executable, bool stop) {
  if (uid == 0) return 1;
  // The handle is opened before the identity is checked, so the process checked is the one
  // the signal reaches.
  ProcessHandle handle(pid);
  if (handle.Gone()) return 1;
  procinfo::Record record;
  if (!processIdentityMatches(proc, pid, parent, uid, start, &record)) return 1;
  if (executable.empty()) return 1;
  char path[procinfo::kPathBuffer];
  const int len = proc.ExecutablePath(pid, path);
  if (len <= 0 || executable != std::string_view(path, static_cast<size_t>(len))) return 1;
  if (stop && record.stopped) return 2;
  if (!stop && !record.stopped) return 0;
  if (handle.Send(pid, stop ? SIGSTOP : SIGCONT) != 0) return 3;
  return confirmState(proc, pid, parent, uid, start, stop);
}

Result<std::vector<system::Process>> listProcesses(const procinfo::ProcFS& proc,
                                                   std::string_view root) {
  const Error unavailable = Error::New("native-unavailable");
  // Without the boot time no start time can be told, so no process could be named.
  if (!proc.ok()) return unavailable;
  // One id more than the bound tells a listing that is too long from one that just fits.
  std::vector<int32_t> ids(kMaxProcesses + 1);
  const int count = proc.ListPIDs(ids.data(), static_cast<int>(ids.size()));
  if (count < 0 || count > kMaxProcesses) return unavailable;

  const apps::Registry apps = apps::Registry::Load(root);
  const std::vector<std::string> protected_set = ProtectedBundles(apps);
  std::vector<system::Process> out;
  out.reserve(static_cast<size_t>(count));
  procinfo::Record record;
  char exe[procinfo::kPathBuffer];
  for (int i = 0; i < count; ++i) {
    int exe_len = -1;
    if (ids[i] < 2 || !proc.Read(ids[i], &record, exe, &exe_len)) continue;
    std::string_view executable;
    if (exe_len > 0) {
      executable = std::string_view(exe, static_cast<size_t>(exe_len));
      executable = executable.substr(0, executable.find('\0'));
    }
    out.push_back(Describe(record, executable, apps, protected_set));
  }
  return out;
}

std::optional<std::string> readBootID(const char* path) {
  Fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[128] = {0};
  ssize_t n;
  do {
    n = read(fd.get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  fd.reset();
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  text = text.substr(0, text.find('\0'));
  // procfs ends the value with a line feed, which is no part of the identifier.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

Result<std::string> machineBootID() {
  static std::mutex mu;
  static std::string* known = nullptr;
  std::lock_guard<std::mutex> lock(mu);
  if (known == nullptr) {
    std::optional<std::string> id = readBootID("/proc/sys/kernel/random/boot_id");
    if (!id) return Error::New("native-unavailable");
    try {
      known = new std::string(std::move(*id));
    } catch (const std::exception&) {
      return Error::New("native-unavailable");
    }
  }
  return *known;
}

}  // namespace quil::keepawake
