// The pmset subcommand: the test controls of a sandbox root's pmset, so tests can make its runs
// fail, hang or ignore changes, hand it output of their own, and count its runs. The settings
// themselves are the machine's files (sleep unit masks, platform profile), changed by pmset.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "quilsim.h"
#include "tools/pmset/test_controls.h"

namespace quil::quilsim {
namespace {

// Pmset picks a branch by the word after the root. fail, hang and ignore edit a key-value state
// through the update lambda, where a missing key means normal behaviour. live-output and
// custom-output copy a file into an override under the root or remove it, and runs counts the
// lines of a log. No state is held in this process, so a call builds on what earlier calls left
// under the root. A known word with the wrong number of arguments matches no branch and ends at
// the usage text.
constexpr char kUsage[] =
    "usage: quilsim pmset <root> reset | fail OPS | hang OPS | ignore on|off | "
    "live-output FILE|none | custom-output FILE|none | runs";

// An empty list is refused through any, and an empty item as in "live,,set" fails the comparison.
// A trailing comma passes, because getline yields no further item after it.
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
    if (!pmset::testing::Update(root, fn, &error)) return Fail("pmset", error);
    return 0;
  };
  if (what == "reset" && args.size() == 2) {
    // Back to a well-behaved pmset: controls, overrides and the run count.
    std::string ignored;
    // Errors from these removals are dropped, so the result of reset is that of the state update
    // alone.
    RemoveAll(pmset::testing::LiveOverride(root), &ignored);
    RemoveAll(pmset::testing::CustomOverride(root), &ignored);
    RemoveAll(pmset::testing::RunsLog(root), &ignored);
    return update([](pmset::testing::State* s) { s->clear(); });
  }
  if ((what == "fail" || what == "hang") && args.size() == 3) {
    if (!ValidOps(args[2]))
      return Fail("pmset", "OPS is a comma list of live, custom, set, all, none");
    const std::string key = what == "fail" ? pmset::testing::kFail : pmset::testing::kHang;
    const std::string ops = args[2];
    return update([&](pmset::testing::State* s) {
      // Only the bare word none erases the key. Other lists replace the earlier value whole and
      // are not merged with it.
      if (ops == "none") {
        s->erase(key);
      } else {
        (*s)[key] = ops;
      }
    });
  }
  if (what == "ignore" && args.size() == 3 && (args[2] == "on" || args[2] == "off")) {
    const bool on = args[2] == "on";
    return update([&](pmset::testing::State* s) {
      if (on) {
        (*s)[pmset::testing::kIgnore] = "1";
      } else {
        s->erase(pmset::testing::kIgnore);
      }
    });
  }
  if ((what == "live-output" || what == "custom-output") && args.size() == 3) {
    const std::string target = what == "live-output" ? pmset::testing::LiveOverride(root)
                                                     : pmset::testing::CustomOverride(root);
    if (args[2] == "none") {
      if (!RemoveAll(target, &error)) return Fail("pmset", error);
      return 0;
    }
    std::ifstream in(args[2], std::ios::binary);
    // The source is opened before anything is written, so an unreadable FILE leaves the previous
    // override in place.
    if (!in) return Fail("pmset", "cannot read " + args[2]);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!pmset::testing::EnsureStateDir(root, &error) ||
        !WriteFile(target, ss.str(), 0644, &error)) {
      return Fail("pmset", error);
    }
    return 0;
  }
  if (what == "runs" && args.size() == 2) {
    // A log that cannot be opened makes the first getline fail, so no runs yet prints 0.
    std::ifstream in(pmset::testing::RunsLog(root));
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
                   "custom-output FILE|none | runs",
                   "makes pmset misbehave for a test (OPS: comma list of live, custom, set, all, "
                   "none)",
                   Pmset);

}  // namespace
}  // namespace quil::quilsim
