// The pmset subcommand: steers the pmset simulator of a sandbox root through its state, so tests
// can make its runs fail, hang or ignore changes, hand it output of their own, and count its runs.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "../pmset/pmset_state.h"
#include "quilsim.h"

namespace quil::quilsim {
namespace {

constexpr char kUsage[] =
    "usage: quilsim pmset <root> reset | fail OPS | hang OPS | ignore on|off | "
    "live-output FILE|none | custom-output FILE|none | set KEY VALUE | runs";

bool ValidOps(const std::string& ops) {
  std::stringstream ss(ops);
  std::string op;
  bool any = false;
  while (std::getline(ss, op, ',')) {
    if (op != "live" && op != "custom" && op != "set" && op != "all" && op != "none") return false;
    any = true;
  }
  return any;
}

int Pmset(const Args& args) {
  const std::string& root = args[0];
  const std::string what = args.size() > 1 ? args[1] : "";
  std::string error;
  auto update = [&](auto fn) {
    if (!pmsetsim::Update(root, fn, &error)) return Fail("pmset", error);
    return 0;
  };
  if (what == "reset" && args.size() == 2) {
    // Back to a fresh machine: settings, controls, overrides and the run count.
    std::string ignored;
    RemoveAll(pmsetsim::LiveOverride(root), &ignored);
    RemoveAll(pmsetsim::CustomOverride(root), &ignored);
    RemoveAll(pmsetsim::RunsLog(root), &ignored);
    return update([](pmsetsim::State* s) { s->clear(); });
  }
  if ((what == "fail" || what == "hang") && args.size() == 3) {
    if (!ValidOps(args[2]))
      return Fail("pmset", "OPS is a comma list of live, custom, set, all, none");
    const std::string key = what == "fail" ? pmsetsim::kFail : pmsetsim::kHang;
    const std::string ops = args[2];
    return update([&](pmsetsim::State* s) {
      if (ops == "none") {
        s->erase(key);
      } else {
        (*s)[key] = ops;
      }
    });
  }
  if (what == "ignore" && args.size() == 3 && (args[2] == "on" || args[2] == "off")) {
    const bool on = args[2] == "on";
    return update([&](pmsetsim::State* s) {
      if (on) {
        (*s)[pmsetsim::kIgnore] = "1";
      } else {
        s->erase(pmsetsim::kIgnore);
      }
    });
  }
  if ((what == "live-output" || what == "custom-output") && args.size() == 3) {
    const std::string target =
        what == "live-output" ? pmsetsim::LiveOverride(root) : pmsetsim::CustomOverride(root);
    if (args[2] == "none") {
      if (!RemoveAll(target, &error)) return Fail("pmset", error);
      return 0;
    }
    std::ifstream in(args[2], std::ios::binary);
    if (!in) return Fail("pmset", "cannot read " + args[2]);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!pmsetsim::EnsureStateDir(root, &error) || !WriteFile(target, ss.str(), 0644, &error)) {
      return Fail("pmset", error);
    }
    return 0;
  }
  if (what == "set" && args.size() == 4) {
    const std::string key = args[2];
    const std::string value = args[3];
    if (key.empty() || key.find_first_of(" \n") != std::string::npos ||
        value.find('\n') != std::string::npos) {
      return Fail("pmset", "KEY has no spaces and VALUE no line feeds");
    }
    return update([&](pmsetsim::State* s) { (*s)[key] = value; });
  }
  if (what == "runs" && args.size() == 2) {
    std::ifstream in(pmsetsim::RunsLog(root));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) ++n;
    std::cout << n << "\n";
    return 0;
  }
  return Fail("pmset", kUsage);
}

QUILSIM_SUBCOMMAND(pmset, "pmset",
                   "<root> reset | fail OPS | hang OPS | ignore on|off | live-output FILE|none | "
                   "custom-output FILE|none | set KEY VALUE | runs",
                   "steers the pmset simulator (OPS: comma list of live, custom, set, all, none)",
                   Pmset);

}  // namespace
}  // namespace quil::quilsim
