// How soon a process waiting for the owner lock gets it after the holder lets go. The waiter is a
// separate process, as a second guard would be; both read the same monotonic clock.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "backend/primitives/filelock/filelock.h"

namespace {

using quil::filelock::Acquire;
using quil::filelock::Context;

int64_t NowNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void BM_AcquireAfterRelease(benchmark::State& state) {
  char tmpl[] = "/tmp/quil-lockbench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/owner.lock";
  auto ctx = Context::Background();
  double worst_us = 0, total_us = 0;
  int64_t rounds = 0;

  for (auto _ : state) {
    auto held = Acquire(ctx.get(), path);
    if (held.err()) {
      state.SkipWithError(held.err().Text().c_str());
      break;
    }
    int report[2];
    if (pipe(report) != 0) std::abort();
    pid_t child = fork();
    if (child == 0) {
      close(report[0]);
      auto wait_ctx = Context::WithTimeout(std::chrono::seconds(10));
      auto got = Acquire(wait_ctx.get(), path);
      int64_t at = got.err() ? -1 : NowNanos();
      _exit(write(report[1], &at, sizeof at) == sizeof at ? 0 : 1);
    }
    close(report[1]);
    // Let the waiter reach its retry loop, then release at a time we know.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t released = NowNanos();
    (void)held.value()->Close();
    int64_t acquired = -1;
    if (read(report[0], &acquired, sizeof acquired) != sizeof acquired) acquired = -1;
    close(report[0]);
    waitpid(child, nullptr, 0);
    if (acquired < 0) {
      state.SkipWithError("waiter failed");
      break;
    }
    const double latency = static_cast<double>(acquired - released) / 1e9;
    state.SetIterationTime(latency);
    worst_us = std::max(worst_us, latency * 1e6);
    total_us += latency * 1e6;
    ++rounds;
  }
  state.counters["mean_us"] = rounds ? total_us / static_cast<double>(rounds) : 0;
  state.counters["max_us"] = worst_us;
  unlink(path.c_str());
  rmdir(dir.c_str());
}
BENCHMARK(BM_AcquireAfterRelease)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace
