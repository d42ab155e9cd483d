// The guard's own CPU per second of wall time while it supervises a lease on a busy machine: 32
// configured applications paused behind a closed lid and about 2,000 other processes of the same
// user, in the build's sandbox root. The floor is the same guard over the same time with no lease
// (no supervision at all), measured in the same run. CPU time is the guard's process clock (every
// thread, nanosecond resolution); the pmset runs it waits for are its children and are shown
// apart, at the kernel's tick resolution.
//
//   sudo build-sandbox/guard_cpu [seconds] [processes]     (defaults: 30 and 2000)
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backend/primitives/sysproc/sysproc.h"
#include "backend/primitives/sysroot/sysroot.h"
#include "bench_sandbox.h"
#include "tests/child_process.h"
#include "tests/e2e/sandbox_root.h"

namespace {

using namespace std::chrono_literals;
using quil::bench::Quilsim;
using quil::bench::Root;
using quil::bench::Run;
using quil::testing::ChildProcess;
using quil::testing::kNobody;

constexpr int kApps = 32;

// The kernel's one-letter state of pid, or 0 when it is gone.
char State(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The CPU time of children the process has waited for (pmset runs), in nanoseconds.
int64_t ChildrenCPU(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : stat.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // Fields 16 and 17 of proc(5), counted from the state (field 3).
  if (fields.size() < 15) return 0;
  const int64_t ticks = std::stoll(fields[13]) + std::stoll(fields[14]);
  return ticks * 1'000'000'000 / sysconf(_SC_CLK_TCK);
}

int64_t ProcessCPU(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct Usage {
  double own_ms_per_s;
  double children_ms_per_s;
};

Usage Measure(pid_t guard, std::chrono::seconds span) {
  const int64_t own0 = ProcessCPU(guard), kids0 = ChildrenCPU(guard);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const int64_t own1 = ProcessCPU(guard), kids1 = ChildrenCPU(guard);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {(own1 - own0) / 1e6 / secs, (kids1 - kids0) / 1e6 / secs};
}

// Cheap sleeping processes of the unprivileged user: forks of this process that only wait.
std::vector<pid_t> Sleepers(int count) {
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
          setresuid(kNobody, kNobody, kNobody) != 0) {
        _exit(126);
      }
      for (;;) pause();
    }
    if (pid < 0) break;
    pids.push_back(pid);
  }
  return pids;
}

void Reap(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) kill(pid, SIGKILL);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
}

int Bench(std::chrono::seconds span, int processes) {
  const std::optional<std::string> prepared = quil::bench::PrepareSandbox("guard_cpu");
  if (!prepared) return 1;
  const std::string& peer = *prepared;

  std::vector<std::string> bundles;
  std::vector<std::unique_ptr<ChildProcess>> apps;
  for (int i = 0; i < kApps; ++i) {
    const std::string name = "App" + std::to_string(i);
    const std::string dir = Root() + "/Applications/" + name;
    std::filesystem::create_directories(dir);
    const std::string exe = dir + "/" + name;
    std::filesystem::copy_file("/bin/sleep", exe);
    chmod(exe.c_str(), 0755);
    bundles.push_back("com.example.app" + std::to_string(i));
    if (!Quilsim({"app", bundles.back(), name, exe})) return 1;
    apps.push_back(
        std::make_unique<ChildProcess>(std::vector<std::string>{exe, "3600"}, kNobody, kNobody));
  }
  const std::vector<pid_t> sleepers = Sleepers(processes);

  // The guard's log lines are read and dropped with its output.
  ChildProcess guard({QUIL_GUARD_BIN}, static_cast<uid_t>(-1), static_cast<gid_t>(-1), true);
  std::unique_ptr<ChildProcess> owner;
  for (int i = 0; i < 500 && !owner; ++i) {
    auto c = std::make_unique<ChildProcess>(
        std::vector<std::string>{peer, Root() + "/var/run/quil-keepawake",
                                 "com.mirdle.quil.keepawake.pre"},
        kNobody, kNobody);
    if (c->ReadUntil("ready ", 5s)) {
      c->Send(R"(ask {"method":"status"})");
      if (c->ReadUntil("reply ", 2s)) owner = std::move(c);
    }
    if (!owner) std::this_thread::sleep_for(20ms);
  }
  if (!owner) {
    std::cerr << "guard_cpu: the guard did not start listening\n";
    Reap(sleepers);
    return 1;
  }

  std::cout << "guard_cpu: " << kApps << " applications, " << sleepers.size()
            << " sleeping processes, " << span.count() << " s per phase\n";
  const Usage idle = Measure(guard.pid(), span);

  nlohmann::json start = {
      {"method", "start"},
      {"config", {{"seconds", 3600}, {"lowPowerFloor", 30}, {"endFloor", 10}, {"apps", bundles}}}};
  owner->Send("ask " + start.dump());
  std::optional<std::string> reply = owner->ReadUntil("reply ", 10s);
  if (!reply || nlohmann::json::parse(reply->substr(6))["error"] != "") {
    std::cerr << "guard_cpu: start failed: " << reply.value_or("no reply") << "\n";
    Reap(sleepers);
    return 1;
  }
  Quilsim({"lid", "closed"});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool paused = false;
  while (!paused && std::chrono::steady_clock::now() < deadline) {
    paused = true;
    for (const auto& app : apps) paused = paused && State(app->pid()) == 'T';
    if (!paused) std::this_thread::sleep_for(100ms);
  }
  if (!paused) {
    std::cerr << "guard_cpu: the applications were not paused\n";
    Reap(sleepers);
    return 1;
  }
  // Let the tick that paused them pass before measuring the steady state.
  std::this_thread::sleep_for(2s);
  const Usage lease = Measure(guard.pid(), span);
  Reap(sleepers);

  std::printf("%-34s %8.3f ms/s  (pmset children %.3f ms/s)\n", "guard idle, no lease (floor)",
              idle.own_ms_per_s, idle.children_ms_per_s);
  std::printf("%-34s %8.3f ms/s  (pmset children %.3f ms/s)\n", "guard with lease, apps paused",
              lease.own_ms_per_s, lease.children_ms_per_s);
  std::printf("%-34s %8.3f ms/s  (target <= 0.5)\n", "lease above floor",
              lease.own_ms_per_s - idle.own_ms_per_s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::atol(argv[1]) : 30;
  const long processes = argc > 2 ? std::atol(argv[2]) : 2000;
  if (seconds <= 0 || processes < 0 || processes > 3000) {
    std::cerr << "usage: guard_cpu [seconds] [processes <= 3000]\n";
    return 2;
  }
  return Bench(std::chrono::seconds(seconds), static_cast<int>(processes));
}
