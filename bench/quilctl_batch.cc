// The time one status request takes through quilctl, beside the same request from a bare client
// of the same socket, against one real guard in the build's sandbox root. quilctl reads N
// "<tag> {"method":"status"}" lines through one "quilctl batch" process and answers each through
// its client bridge; the floor is the round-trip benchmark's client (signed as the application
// too), which connects and sends the same status request frames one after another. Both run as
// the unprivileged user, alternately, for a few rounds; each is given per request, as the median
// of its rounds, with their ratio.
//
//   sudo build-sandbox/quilctl_batch [requests] [rounds]     (defaults: 2000 and 5)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench_sandbox.h"
#include "tests/child_process.h"

namespace {

using namespace std::chrono_literals;
using quil::bench::Quilsim;
using quil::bench::Root;
using quil::testing::ChildProcess;
using quil::testing::kNobody;

constexpr int kWarmUp = 200;
constexpr char kStatus[] = R"({"method":"status"})";

// A copy of a program where the guard trusts it: owned by root, writable by root alone.
std::string Install(const std::string& from, const std::string& name) {
  const std::string to = Root() + "/usr/libexec/" + name;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  chmod(to.c_str(), 0755);
  return to;
}

// One status request through quilctl, answered; false when the guard did not answer.
bool Answered(ChildProcess& ctl, const std::string& tag) {
  ctl.Send(tag + " " + kStatus);
  std::optional<std::string> line = ctl.ReadUntil(tag + " ", 5s);
  return line && line->find(R"("error":"")") != std::string::npos;
}

// A quilctl batch the guard answers, once the guard listens.
std::unique_ptr<ChildProcess> StartQuilctl(const std::string& ctl) {
  for (int i = 0; i < 200; ++i) {
    auto c =
        std::make_unique<ChildProcess>(std::vector<std::string>{ctl, "batch"}, kNobody, kNobody);
    if (Answered(*c, "w")) return c;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

// Nanoseconds on a processor so far, summed over the threads of process pid.
double CpuNanos(pid_t pid) {
  double total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// Nanoseconds per request of n requests written at once to quilctl, from the first line sent
// to the last reply read.
double QuilctlRound(ChildProcess& ctl, int n) {
  std::string lines;
  for (int i = 0; i < n; ++i) lines += "r" + std::to_string(i) + " " + kStatus + "\n";
  lines.pop_back();
  const auto t0 = std::chrono::steady_clock::now();
  // The replies are read while the requests are written: neither pipe may fill up.
  std::thread writer([&] { ctl.Send(lines); });
  int read = 0;
  while (read < n && ctl.ReadLine(30s)) ++read;
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  writer.join();
  if (read < n) return -1;
  return std::chrono::duration<double, std::nano>(elapsed).count() / n;
}

// Nanoseconds per request of the bare client's n round trips, as it times them itself; its
// processor time per request in cpu.
double BareRound(const std::string& client, const std::string& socket, int n, double& cpu) {
  ChildProcess c({client, socket, std::to_string(kWarmUp), std::to_string(n)}, kNobody, kNobody);
  if (!c.ReadUntil("ready", 30s)) return -1;
  const double c0 = CpuNanos(c.pid());
  c.Send("go");
  std::optional<std::string> done = c.ReadUntil("done ", 60s);
  if (!done) return -1;
  cpu = (CpuNanos(c.pid()) - c0) / n;
  return std::stod(done->substr(5, done->find(' ', 5) - 5)) / n;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Bench(int n, int rounds) {
  if (!quil::bench::PrepareSandbox("quilctl_batch")) return 1;
  if (!Quilsim({"registration", "nobody", "enabled"})) return 1;
  const std::string ctl = Install(QUIL_QUILCTL_BIN, "quilctl");
  const std::string client = Install(QUIL_ROUNDTRIP_CLIENT, "roundtrip_client");
  const std::string socket = Root() + "/var/run/quil-keepawake/com.mirdle.quil.keepawake.pre";

  // The guard's log lines are read and dropped with its output.
  ChildProcess guard({QUIL_GUARD_BIN}, static_cast<uid_t>(-1), static_cast<gid_t>(-1), true);
  std::unique_ptr<ChildProcess> batch = StartQuilctl(ctl);
  if (!batch) {
    std::cerr << "quilctl_batch: the guard did not answer quilctl\n";
    return 1;
  }
  for (int i = 0; i < kWarmUp; ++i) {
    if (!Answered(*batch, "w" + std::to_string(i))) {
      std::cerr << "quilctl_batch: a warm-up request was not answered\n";
      return 1;
    }
  }
  std::vector<double> through_quilctl, bare, ctl_cpu, guard_cpu, bare_cpu;
  for (int r = 0; r < rounds; ++r) {
    const double c0 = CpuNanos(batch->pid()), g0 = CpuNanos(guard.pid());
    const double q = QuilctlRound(*batch, n);
    ctl_cpu.push_back((CpuNanos(batch->pid()) - c0) / n);
    guard_cpu.push_back((CpuNanos(guard.pid()) - g0) / n);
    double bc = 0;
    const double b = BareRound(client, socket, n, bc);
    bare_cpu.push_back(bc);
    if (q < 0 || b < 0) {
      std::cerr << "quilctl_batch: round " << r << " failed\n";
      return 1;
    }
    through_quilctl.push_back(q);
    bare.push_back(b);
  }
  const double q = Median(through_quilctl) / 1000, b = Median(bare) / 1000;
  std::printf("quilctl_batch: %d status requests per round, %d rounds, medians\n", n, rounds);
  std::printf("%-40s %9.1f us/request\n", "bare client, same socket (floor)", b);
  std::printf("%-40s %9.1f us/request\n", "quilctl batch", q);
  std::printf("%-40s %9.2f  (target <= 1.5)\n", "ratio", q / b);
  std::printf("%-40s %9.1f us/request\n", "  quilctl's own processor time", Median(ctl_cpu) / 1000);
  std::printf("%-40s %9.1f us/request\n", "  the bare client's processor time",
              Median(bare_cpu) / 1000);
  std::printf("%-40s %9.1f us/request\n", "  the guard's processor time (quilctl's rounds)",
              Median(guard_cpu) / 1000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 2000;
  const long rounds = argc > 2 ? std::atol(argv[2]) : 5;
  if (n <= 0 || n > 100000 || rounds <= 0 || rounds > 100) {
    std::cerr << "usage: quilctl_batch [requests <= 100000] [rounds <= 100]\n";
    return 2;
  }
  return Bench(static_cast<int>(n), static_cast<int>(rounds));
}
