#include "backend/linux/procinfo/procinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "backend/primitives/fd/fd.h"

namespace quil::procinfo {
namespace {

// Reads a whole small procfs file relative to dir into buf; the length, or -1.
ssize_t ReadAt(int dir, const char* name, char* buf, size_t size) {
  Fd fd(openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return -1;
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd.get(), buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

int ReadLinkAt(int dir, const char* name, char* buffer) {
  ssize_t n = readlinkat(dir, name, buffer, kPathBuffer);
  // A full buffer may be a cut path; a cut path is no path.
  if (n <= 0 || static_cast<size_t>(n) >= kPathBuffer) return -1;
  buffer[n] = '\0';
  return static_cast<int>(n);
}

template <class T>
bool ParseNumber(std::string_view field, T* out) {
  if (field.empty()) return false;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), *out);
  return ec == std::errc() && end == field.data() + field.size();
}

// The next space-separated field of text from pos; empty at the end.
std::string_view NextField(std::string_view text, size_t* pos) {
  while (*pos < text.size() && text[*pos] == ' ') ++*pos;
  size_t begin = *pos;
  while (*pos < text.size() && text[*pos] != ' ' && text[*pos] != '\n') ++*pos;
  return text.substr(begin, *pos - begin);
}

bool PIDName(const char* name, int32_t* pid) {
  if (name[0] < '0' || name[0] > '9') return false;
  return ParseNumber(std::string_view(name), pid);
}

}  // namespace

bool ParseStat(std::string_view text, Record* out, uint64_t* start_ticks) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return false;
  }
  int32_t pid = 0;
  if (!ParseNumber(text.substr(0, open == 0 ? 0 : open - 1), &pid)) return false;
  // Fields after the name, counted from 3 as in proc(5): state, ppid, ..., starttime (22).
  size_t pos = close + 1;
  std::string_view state = NextField(text, &pos);
  if (state.size() != 1) return false;
  int32_t parent = 0;
  if (!ParseNumber(NextField(text, &pos), &parent)) return false;
  for (int field = 5; field < 22; ++field) {
    if (NextField(text, &pos).empty()) return false;
  }
  uint64_t ticks = 0;
  if (!ParseNumber(NextField(text, &pos), &ticks)) return false;
  // More fields follow the start time; a text that ends in it may have been cut inside it.
  if (pos >= text.size()) return false;
  out->pid = pid;
  out->state = state[0];
  // Both a job-control stop and a tracer's stop leave the process unable to run until someone
  // continues it; neither may be taken over as a stop of our own.
  out->stopped = state[0] == 'T' || state[0] == 't';
  out->parent = parent;
  out->name.assign(text.substr(open + 1, close - open - 1));
  *start_ticks = ticks;
  return true;
}

bool ParseStatus(std::string_view text, uint32_t* euid, uint32_t* egid) {
  bool have_uid = false, have_gid = false;
  size_t pos = 0;
  while (pos < text.size() && !(have_uid && have_gid)) {
    size_t end = text.find('\n', pos);
    // An unterminated last line may have been cut inside a number.
    if (end == std::string_view::npos) return false;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    bool uid = line.starts_with("Uid:");
    bool gid = line.starts_with("Gid:");
    if (!uid && !gid) continue;
    // "Uid:\treal\teffective\tsaved\tfs"
    size_t field = 4;
    std::string_view values[2];
    for (auto& value : values) {
      while (field < line.size() && (line[field] == '\t' || line[field] == ' ')) ++field;
      size_t begin = field;
      while (field < line.size() && line[field] != '\t' && line[field] != ' ') ++field;
      value = line.substr(begin, field - begin);
    }
    uint32_t* target = uid ? euid : egid;
    if (!ParseNumber(values[1], target)) return false;
    (uid ? have_uid : have_gid) = true;
  }
  return have_uid && have_gid;
}

namespace {

// The boot time (btime of <root>/stat) in microseconds, or 0 when it cannot be read.
uint64_t ReadBootMicros(int root_fd) {
  char buf[16384];
  ssize_t n = ReadAt(root_fd, "stat", buf, sizeof buf);
  if (n <= 0) return 0;
  std::string_view text(buf, static_cast<size_t>(n));
  size_t at = text.find("\nbtime ");
  if (at == std::string_view::npos) return 0;
  at += 7;
  size_t end = text.find('\n', at);
  uint64_t seconds = 0;
  if (!ParseNumber(text.substr(at, end == std::string_view::npos ? end : end - at), &seconds)) {
    return 0;
  }
  return seconds * 1000000;
}

// The system's own procfs has its boot time read once per process: every start time the process
// computes then agrees with every other, even after the wall clock was stepped, and naming a
// process costs no read of the whole of /proc/stat. A pinned boot time replaces it.
std::atomic<uint64_t> system_boot_us{0};

uint64_t SystemBoot() {
  uint64_t boot = system_boot_us.load(std::memory_order_acquire);
  if (boot != 0) return boot;
  Fd proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return 0;
  boot = ReadBootMicros(proc.get());
  if (boot == 0) return 0;
  uint64_t unset = 0;
  // Whoever came first wins, pinned or read, so that no two start times of the process disagree.
  return system_boot_us.compare_exchange_strong(unset, boot, std::memory_order_acq_rel) ? boot
                                                                                        : unset;
}

}  // namespace

uint64_t SystemBootMicros() { return SystemBoot(); }

void PinSystemBoot(uint64_t micros) {
  if (micros != 0) system_boot_us.store(micros, std::memory_order_release);
}

ProcFS::ProcFS(std::string root) : root_(std::move(root)) {
  static const uint64_t hz = [] {
    long v = sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<uint64_t>(v) : uint64_t{100};
  }();
  ticks_per_second_ = hz;
  root_fd_.reset(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd_) return;
  system_ = root_ == "/proc";
  if (!system_) boot_us_ = ReadBootMicros(root_fd_.get());
}

ProcFS::~ProcFS() = default;

bool ProcFS::ok() const { return root_fd_.valid() && boot() != 0; }

uint64_t ProcFS::boot() const { return system_ ? SystemBoot() : boot_us_; }

uint64_t ProcFS::StartFromTicks(uint64_t ticks) const {
  return boot() + ticks / ticks_per_second_ * 1000000 +
         ticks % ticks_per_second_ * 1000000 / ticks_per_second_;
}

int ProcFS::ListPIDs(int32_t* ids, int capacity) const {
  if (!root_fd_) return -1;
  // The listing gets its own descriptor: a directory stream owns and moves the one it is given.
  Fd fd(openat(root_fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return -1;
  DIR* dir = fdopendir(fd.get());
  if (dir == nullptr) return -1;
  fd.release();
  int count = 0;
  errno = 0;
  while (count < capacity) {
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) count = -1;
      break;
    }
    int32_t pid = 0;
    if (PIDName(entry->d_name, &pid)) ids[count++] = pid;
  }
  closedir(dir);
  return count;
}

namespace {

// One call reads a whole procfs record file: the kernel renders it at once and a short read is
// its end. Offset 0 renders it afresh on every call.
ssize_t ReadRecordFile(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = pread(fd, buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

bool ProcFS::readFiles(int32_t pid, const Kept& files, Record* out, char* exe,
                       int* exe_len) const {
  char buf[4096];
  Record record;
  uint64_t ticks = 0;
  ssize_t n = ReadRecordFile(files.stat.get(), buf, sizeof buf);
  bool good = n > 0 && ParseStat(std::string_view(buf, static_cast<size_t>(n)), &record, &ticks) &&
              record.pid == pid;
  if (good) {
    n = ReadRecordFile(files.status.get(), buf, sizeof buf);
    good = n > 0 &&
           ParseStatus(std::string_view(buf, static_cast<size_t>(n)), &record.uid, &record.gid);
  }
  if (!good) return false;
  if (exe != nullptr) {
    int len = ReadLinkAt(files.dir.get(), "exe", exe);
    if (exe_len != nullptr) *exe_len = len;
  }
  record.start = StartFromTicks(ticks);
  *out = std::move(record);
  return true;
}

bool ProcFS::Read(int32_t pid, Record* out, char* exe, int* exe_len) const {
  if (!ok() || pid <= 0) return false;
  std::lock_guard<std::mutex> lock(kept_mu_);
  Record record;
  bool good = kept_.pid == pid && readFiles(pid, kept_, &record, exe, exe_len);
  if (!good) {
    // The files are read through one handle on the process's directory: once the process is
    // gone the handle reads nothing, so a reused id can never mix two processes' facts.
    char path[16];
    std::snprintf(path, sizeof path, "%d", pid);
    Kept files;
    files.pid = pid;
    files.dir.reset(openat(root_fd_.get(), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!files.dir) return false;
    files.stat.reset(openat(files.dir.get(), "stat", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    files.status.reset(openat(files.dir.get(), "status", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    good = files.stat && files.status && readFiles(pid, files, &record, exe, exe_len);
    if (good) kept_ = std::move(files);
  }
  // A zombie has exited: it can be neither stopped nor continued, and a client that has
  // exited is gone even while its parent has not collected it.
  if (!good || record.state == 'Z' || record.state == 'X' || record.state == 'x') return false;
  *out = std::move(record);
  return true;
}

int ProcFS::ExecutablePath(int32_t pid, char* buffer) const {
  if (!root_fd_ || pid <= 0) return -1;
  char path[32];
  std::snprintf(path, sizeof path, "%d/exe", pid);
  return ReadLinkAt(root_fd_.get(), path, buffer);
}

uint64_t StartMicros(int32_t pid) {
  ProcFS fs;
  Record record;
  return fs.ok() && fs.Read(pid, &record) ? record.start : 0;
}

}  // namespace quil::procinfo
