// What the benchmarks of the real guard share: the sandbox root they run in, quilsim to set its
// machine up, and the test peer copied where every user can run it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "backend/primitives/sysproc/sysproc.h"
#include "backend/primitives/sysroot/sysroot.h"
#include "tests/e2e/sandbox_root.h"

namespace quil::bench {

inline const std::string& Root() {
  static const std::string root(sysroot::Root());
  return root;
}

inline bool Run(const std::string& path, std::vector<std::string> args) {
  Result<std::string> r =
      sysproc::CommandContext(sysproc::Context::WithTimeout(std::chrono::seconds(30)), path, args)
          .Output();
  if (r.err()) std::cerr << path << ": " << r.err().Text() << "\n";
  return !r.err();
}

inline bool Quilsim(std::vector<std::string> args) {
  args.insert(args.begin() + 1, Root());
  return Run(QUIL_QUILSIM_BIN, std::move(args));
}

// A fresh machine in the build's sandbox root (a battery at 80 %, on the charger, the lid open)
// and the path of the test peer in it; nothing when this process or build cannot run the guard,
// after saying why. Only root runs the guard, and only a sandbox build may be emptied here.
inline std::optional<std::string> PrepareSandbox(const char* bench) {
  if (geteuid() != 0) {
    std::cerr << bench << ": the guard runs only as root\n";
    return std::nullopt;
  }
  if (Root() == "/") {
    std::cerr << bench << ": needs a build with a sandbox system root\n";
    return std::nullopt;
  }
  if (Error err = e2e::PrepareRoot(Root()); err) {
    std::cerr << bench << ": " << err.Text() << "\n";
    return std::nullopt;
  }
  if (!Quilsim({"init"}) || !Quilsim({"battery", "present", "80"}) || !Quilsim({"charger", "on"}) ||
      !Quilsim({"lid", "open"})) {
    return std::nullopt;
  }
  std::filesystem::create_directories(Root() + "/usr/libexec");
  const std::string peer = Root() + "/usr/libexec/quil_test_peer";
  std::filesystem::copy_file(QUIL_TEST_PEER_BIN, peer);
  chmod(peer.c_str(), 0755);
  return peer;
}

}  // namespace quil::bench
