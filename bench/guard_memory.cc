// The guard's memory at rest and after rounds of half-sent frames, in the build's sandbox root.
// In each round signed clients of four users take every place each user may have, and every
// connection announces a frame of the largest size, sends its first 64 KiB and never the rest;
// the round ends once the guard has ended them all at their deadline. The floor is the same
// guard at rest, measured in the same run: the ratio is what compares across machines.
//
//   sudo build-sandbox/guard_memory [rounds]     (default 5)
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

#include "backend/contract/system/limits.h"
#include "backend/linux/ipc/ipc.h"
#include "backend/primitives/sysproc/sysproc.h"
#include "backend/primitives/sysroot/sysroot.h"
#include "bench_sandbox.h"
#include "tests/child_process.h"
#include "tests/e2e/sandbox_root.h"
#include "tests/proc_status.h"

namespace {

using namespace std::chrono_literals;
using quil::bench::Quilsim;
using quil::bench::Root;
using quil::testing::ChildProcess;
using quil::testing::kNobody;
using quil::testing::StatusKiB;

constexpr uid_t kUsers[] = {kNobody, kNobody - 1, kNobody - 2, kNobody - 3};
const std::string kService = "com.mirdle.quil.keepawake.pre";

std::unique_ptr<ChildProcess> Peer(const std::string& bin, uid_t uid) {
  auto p = std::make_unique<ChildProcess>(
      std::vector<std::string>{bin, Root() + quil::ipc::kSocketDirectory, kService}, uid, uid);
  if (!p->ReadUntil("ready ", 5s)) return nullptr;
  return p;
}

int Bench(int rounds) {
  const std::optional<std::string> prepared = quil::bench::PrepareSandbox("guard_memory");
  if (!prepared) return 1;
  const std::string& peer = *prepared;

  ChildProcess guard({QUIL_GUARD_BIN}, static_cast<uid_t>(-1), static_cast<gid_t>(-1), true);
  bool listening = false;
  for (int i = 0; i < 500 && !listening; ++i) {
    if (auto c = Peer(peer, kNobody)) {
      c->Send(R"(ask {"method":"status"})");
      listening = c->ReadUntil("reply ", 2s).has_value();
    }
    if (!listening) std::this_thread::sleep_for(20ms);
  }
  if (!listening) {
    std::cerr << "guard_memory: the guard did not start listening\n";
    return 1;
  }
  // The first tick, a second after start-up, finds no lease and stops the timer: at rest after.
  std::this_thread::sleep_for(2s);
  const long idle_rss = StatusKiB(guard.pid(), "VmRSS");
  const long idle_hwm = StatusKiB(guard.pid(), "VmHWM");

  long during_rss = 0;
  int begun = 0;
  const size_t per_user = quil::system::kMaxConnectionsPerUser;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::unique_ptr<ChildProcess>> peers;
    for (uid_t uid : kUsers) {
      auto p = Peer(peer, uid);
      if (!p) {
        std::cerr << "guard_memory: a client did not start\n";
        return 1;
      }
      p->Send("announce " + std::to_string(per_user) + " " +
              std::to_string(quil::system::kMaxRequestFrameBytes));
      peers.push_back(std::move(p));
    }
    for (auto& p : peers) {
      std::optional<std::string> line = p->ReadUntil("announced ");
      if (line) begun += std::stoi(line->substr(10));
    }
    during_rss = std::max(during_rss, StatusKiB(guard.pid(), "VmRSS"));
    // The round ends when the guard has closed every frame it was left with.
    for (auto& p : peers) {
      bool closed = false;
      for (int i = 0; i < 100 && !closed; ++i) {
        p->Send("announce 0 0");
        std::optional<std::string> line = p->ReadUntil("announced ");
        closed = line && *line == "announced 0";
      }
      if (!closed) {
        std::cerr << "guard_memory: the guard kept a half-sent frame past its deadline\n";
        return 1;
      }
    }
  }
  const long after_rss = StatusKiB(guard.pid(), "VmRSS");
  const long after_hwm = StatusKiB(guard.pid(), "VmHWM");

  std::printf("guard_memory: %d rounds, %zu users x %zu places, %d frames of %zu KiB begun\n",
              rounds, std::size(kUsers), per_user, begun,
              quil::system::kMaxRequestFrameBytes >> 10);
  std::printf("%-32s VmRSS %6ld KiB   VmHWM %6ld KiB\n", "guard at rest (floor)", idle_rss,
              idle_hwm);
  std::printf("%-32s VmRSS %6ld KiB\n", "during the rounds (highest seen)", during_rss);
  std::printf("%-32s VmRSS %6ld KiB   VmHWM %6ld KiB\n", "after the rounds", after_rss, after_hwm);
  std::printf("%-32s %.2f   (bound: under 16 MiB after)\n", "after / at rest, VmRSS",
              static_cast<double>(after_rss) / static_cast<double>(idle_rss));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::atol(argv[1]) : 5;
  if (rounds <= 0 || rounds > 100) {
    std::cerr << "usage: guard_memory [rounds <= 100]\n";
    return 2;
  }
  return Bench(static_cast<int>(rounds));
}
