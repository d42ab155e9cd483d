// The process probe against a bare scan of the same procfs files (listing, stat, status and the
// executable link of every process, read and thrown away), over about a thousand extra sleeping
// processes. The probe should stay within 1.5 times the bare scan.
//
//   cmake --build build --target process_probe_bench && ./build/process_probe_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "backend/host/process_probe.h"
#include "backend/linux/procinfo/procinfo.h"
#include "backend/primitives/sysroot/sysroot.h"

extern char** environ;

namespace {

constexpr int kChildren = 1000;

// The sleeping children, started once for the whole run and killed and collected at its end.
class Sleepers {
 public:
  Sleepers() {
    char prog[] = "/bin/sleep";
    char arg0[] = "sleep";
    char arg1[] = "3600";
    char* argv[] = {arg0, arg1, nullptr};
    for (int i = 0; i < kChildren; ++i) {
      pid_t pid;
      if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) break;
      pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

size_t EnsureSleepers() {
  static Sleepers sleepers;
  return sleepers.size();
}

void Drain(const char* path, char* buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (read(fd, buf, size) > 0) {
  }
  close(fd);
}

// Reads what the probe reads and nothing more: no parsing, no lookups, no JSON.
size_t BareScan() {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return 0;
  char path[300];
  char buf[4096];
  size_t seen = 0;
  Drain("/proc/stat", buf, sizeof buf);
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    Drain(path, buf, sizeof buf);
    std::snprintf(path, sizeof path, "/proc/%s/status", entry->d_name);
    Drain(path, buf, sizeof buf);
    std::snprintf(path, sizeof path, "/proc/%s/exe", entry->d_name);
    benchmark::DoNotOptimize(readlink(path, buf, sizeof buf));
    ++seen;
  }
  closedir(dir);
  return seen;
}

size_t Probe() {
  const quil::procinfo::ProcFS proc;
  quil::Result<std::vector<quil::system::Process>> list =
      quil::keepawake::listProcesses(proc, quil::sysroot::Root());
  return list.err() ? 0 : list.value().size();
}

void BM_ProcessProbe(benchmark::State& state) {
  state.counters["children"] = static_cast<double>(EnsureSleepers());
  for (auto _ : state) benchmark::DoNotOptimize(Probe());
}
BENCHMARK(BM_ProcessProbe)->Unit(benchmark::kMillisecond);

void BM_BareScan(benchmark::State& state) {
  size_t seen = 0;
  state.counters["children"] = static_cast<double>(EnsureSleepers());
  for (auto _ : state) seen = BareScan();
  state.counters["processes"] = static_cast<double>(seen);
}
BENCHMARK(BM_BareScan)->Unit(benchmark::kMillisecond);

// Both, alternating in one loop, so the comparison shares the machine's momentary load.
void BM_ProbeOverBareScan(benchmark::State& state) {
  EnsureSleepers();
  using Clock = std::chrono::steady_clock;
  Clock::duration probe{}, bare{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(Probe());
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(BareScan());
    auto t2 = Clock::now();
    probe += t1 - t0;
    bare += t2 - t1;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["probe_ms"] = std::chrono::duration<double, std::milli>(probe).count() / n;
  state.counters["bare_ms"] = std::chrono::duration<double, std::milli>(bare).count() / n;
  state.counters["ratio"] = static_cast<double>(probe.count()) / static_cast<double>(bare.count());
}
BENCHMARK(BM_ProbeOverBareScan)->Unit(benchmark::kMillisecond);

}  // namespace
