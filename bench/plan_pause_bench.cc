// Pause planning over the largest process list the probe hands over (4,096 entries) with the
// most applications a lease may configure (32): one deep chain against a flat list of the same
// size. Both trees hold every process, so the two figures differ only by the shape.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "backend/engine/engine.h"

namespace {

using quil::keepawake::PlanPause;
using quil::system::Peer;
using quil::system::Process;

constexpr int kProcesses = 4096;
constexpr int kApps = 32;
const Peer kOwner{501, 2, 1'700'000'000'000'000, true};

std::vector<std::string> Apps() {
  std::vector<std::string> apps;
  for (int i = 0; i < kApps; ++i) apps.push_back("com.example.app" + std::to_string(i));
  return apps;
}

// The first process is the root of com.example.app0; every other one hangs below it, either
// each under the one before it (chain) or all directly under the root (flat).
std::vector<Process> Shape(bool chain) {
  std::vector<Process> ps;
  ps.reserve(kProcesses);
  for (int i = 0; i < kProcesses; ++i) {
    Process p;
    p.PID = 1000 + i;
    p.Parent = i == 0 ? 1 : (chain ? p.PID - 1 : 1000);
    p.UID = kOwner.UID;
    p.Start = 1'700'000'000'000'000 + static_cast<uint64_t>(i);
    p.Bundle = i == 0 ? "com.example.app0" : "";
    p.Name = "worker";
    p.Executable = "/usr/local/bin/node";
    ps.push_back(std::move(p));
  }
  return ps;
}

void Run(benchmark::State& state, bool chain) {
  const std::vector<Process> ps = Shape(chain);
  const std::vector<std::string> apps = Apps();
  for (auto _ : state) {
    auto plan = PlanPause(ps, kOwner, apps, std::nullopt);
    if (plan.pause.size() != kProcesses) state.SkipWithError("unexpected plan");
    benchmark::DoNotOptimize(plan);
  }
}

void BM_PlanPauseFlat(benchmark::State& state) { Run(state, false); }
void BM_PlanPauseChain(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_PlanPauseFlat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlanPauseChain)->Unit(benchmark::kMicrosecond);

}  // namespace
