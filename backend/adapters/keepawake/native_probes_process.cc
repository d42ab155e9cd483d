// Native probes of processes, peers and the boot: the process list, the verified stop and
// continue of one process, the liveness and group of a client, and the boot identifier.
#include "backend/adapters/keepawake/native_probes_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "backend/adapters/keepawake/quil_guard.h"
#include "backend/contract/system/native_text.h"
#include "backend/contract/system/records.h"
#include "backend/contract/system/utf8.h"
#include "backend/linux/apps/apps.h"
#include "backend/primitives/fd/fd.h"
#include "backend/primitives/sysroot/sysroot.h"

namespace quil::keepawake {
namespace {

constexpr int kConfirmations = 20;
constexpr long kConfirmPauseNs = 5'000'000;

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    system::Rune r = system::DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

void AppendUnsigned(std::string& out, uint64_t v) {
  char buf[24];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, static_cast<size_t>(buf + sizeof buf - p));
}

void AppendSigned(std::string& out, int64_t v) {
  if (v < 0) {
    out += '-';
    AppendUnsigned(out, static_cast<uint64_t>(-(v + 1)) + 1);
  } else {
    AppendUnsigned(out, static_cast<uint64_t>(v));
  }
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

bool processIdentityMatches(int32_t pid, int32_t parent, uint32_t uid, uint64_t start,
                            procinfo::Record* record) {
  procinfo::ProcFS proc;
  return processIdentityMatches(proc, pid, parent, uid, start, record);
}

int signalProcess(const procinfo::ProcFS& proc, int32_t pid, int32_t parent, uint32_t uid,
                  uint64_t start, const char* executable, int stop) {
  if (uid == 0) return 1;
  // The handle is opened before the identity is checked, so the process checked is the one
  // the signal reaches.
  ProcessHandle handle(pid);
  if (handle.Gone()) return 1;
  procinfo::Record record;
  if (!processIdentityMatches(proc, pid, parent, uid, start, &record)) return 1;
  if (executable == nullptr || executable[0] == '\0') return 1;
  char path[procinfo::kPathBuffer];
  int len = proc.ExecutablePath(pid, path);
  if (len <= 0) return 1;
  if (std::strlen(executable) != static_cast<size_t>(len) ||
      std::memcmp(path, executable, static_cast<size_t>(len)) != 0) {
    return 1;
  }
  if (stop != 0 && record.stopped) return 2;
  if (stop == 0 && !record.stopped) return 0;
  if (handle.Send(pid, stop != 0 ? SIGSTOP : SIGCONT) != 0) return 3;
  for (int i = 0; i < kConfirmations; ++i) {
    if (!processIdentityMatches(proc, pid, parent, uid, start, &record)) return 4;
    if (record.stopped == (stop != 0)) return 0;
    struct timespec pause = {0, kConfirmPauseNs};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
  return 5;
}

char* processesJSON(const procinfo::ProcFS& proc, std::string_view root) {
  // Without the boot time no start time can be told, so no process could be named.
  if (!proc.ok()) return nullptr;
  // One id more than the bound tells a listing that is too long from one that just fits.
  std::vector<int32_t> ids(kMaxProcesses + 1);
  int count = proc.ListPIDs(ids.data(), static_cast<int>(ids.size()));
  if (count < 0 || count > kMaxProcesses) return nullptr;

  apps::Registry apps = apps::Registry::Load(root);
  std::vector<std::string> protected_set;
  for (const char* scheme : {"http", "https"}) {
    for (const std::string& bundle : apps.URLHandlers(scheme)) {
      protected_set.push_back(system::ToLowerUTF8(bundle));
    }
  }

  std::string out;
  out.reserve(static_cast<size_t>(count) * 160 + 2);
  out += '[';
  bool first = true;
  procinfo::Record record;
  char exe[procinfo::kPathBuffer];
  for (int i = 0; i < count; ++i) {
    int32_t pid = ids[i];
    int exe_len = -1;
    if (pid < 2 || !proc.Read(pid, &record, exe, &exe_len)) continue;
    std::string_view executable;
    if (exe_len > 0) {
      executable = std::string_view(exe, static_cast<size_t>(exe_len));
      executable = executable.substr(0, executable.find('\0'));
    }
    const apps::Application* app = exe_len > 0 ? apps.ForExecutable(executable) : nullptr;
    if (!ValidUTF8(executable)) executable = {};
    std::string_view bundle = app != nullptr ? std::string_view(app->bundle) : std::string_view();
    std::string_view name;
    if (app != nullptr && !app->name.empty()) {
      name = app->name;
    } else if (ValidUTF8(record.name)) {
      name = record.name;
    }
    bool is_protected = false;
    if (!bundle.empty() && !protected_set.empty()) {
      std::string lower = system::ToLowerUTF8(bundle);
      for (const std::string& p : protected_set) {
        if (p == lower) {
          is_protected = true;
          break;
        }
      }
    }
    if (!first) out += ',';
    first = false;
    out += "{\"pid\":";
    AppendSigned(out, record.pid);
    out += ",\"parent\":";
    AppendSigned(out, record.parent);
    out += ",\"uid\":";
    AppendUnsigned(out, record.uid);
    out += ",\"start\":";
    AppendUnsigned(out, record.start);
    out += ",\"bundle\":";
    system::AppendJSONString(out, bundle);
    out += ",\"name\":";
    system::AppendJSONString(out, name);
    out += ",\"executable\":";
    system::AppendJSONString(out, executable);
    out += is_protected ? ",\"protected\":true" : ",\"protected\":false";
    out += record.stopped ? ",\"stopped\":true}" : ",\"stopped\":false}";
  }
  out += ']';
  return system::MallocCopy(out);
}

char* bootID(const char* path) {
  Fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return nullptr;
  char buf[128] = {0};
  ssize_t n;
  do {
    n = read(fd.get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  fd.reset();
  if (n <= 0) return nullptr;
  std::string_view text(buf, static_cast<size_t>(n));
  text = text.substr(0, text.find('\0'));
  // procfs ends the value with a line feed, which is no part of the identifier.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return nullptr;
  return system::MallocCopy(text);
}

}  // namespace quil::keepawake

extern "C" {

char* quilGuardProcessesJSON(void) {
  quil::procinfo::ProcFS proc;
  return quil::keepawake::processesJSON(proc, quil::sysroot::Root());
}

int quilGuardSignal(int32_t pid, int32_t parent, uint32_t uid, uint64_t start,
                    const char* executable, int stop) {
  quil::procinfo::ProcFS proc;
  return quil::keepawake::signalProcess(proc, pid, parent, uid, start, executable, stop);
}

int quilGuardPeerAlive(int32_t pid, uint32_t uid, uint64_t start) {
  return quil::keepawake::processIdentityMatches(pid, -1, uid, start, nullptr) ? 1 : 0;
}

int64_t quilGuardPeerGID(int32_t pid, uint32_t uid, uint64_t start) {
  quil::procinfo::Record record;
  if (!quil::keepawake::processIdentityMatches(pid, -1, uid, start, &record)) return -1;
  return record.gid;
}

// A boot's identifier cannot change under a running process, and every tick asks for it: read
// once, then copied. A failed read is tried again next time.
char* quilGuardBootID(void) {
  static std::mutex mu;
  static std::string* known = nullptr;
  std::lock_guard<std::mutex> lock(mu);
  if (known == nullptr) {
    char* text = quil::keepawake::bootID("/proc/sys/kernel/random/boot_id");
    if (text == nullptr) return nullptr;
    known = new std::string(text);
    return text;
  }
  return quil::system::MallocCopy(*known);
}

}  // extern "C"
