// The sandbox root of the end-to-end tests: a fresh machine made with quilsim, the real guard
// started as root, and client processes running as an unprivileged user.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "backend/contract/system/pmset.h"
#include "backend/primitives/sysproc/sysproc.h"
#include "backend/primitives/sysroot/sysroot.h"
#include "backend/service/listener.h"
#include "quil/build_config.h"
#include "tests/child_process.h"
#include "tests/e2e/sandbox_root.h"

namespace quil::e2e {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using quil::testing::ChildProcess;
using quil::testing::kNobody;

inline const std::string kPre = std::string(keepawake::kServiceName) + ".pre";
inline const std::string kStart =
    R"({"method":"start","config":{"seconds":600,"lowPowerFloor":30,"endFloor":10}})";

inline std::string Root() { return std::string(sysroot::Root()); }

inline Result<std::string> RunCommand(const std::string& path, std::vector<std::string> args) {
  return sysproc::CommandContext(sysproc::Context::WithTimeout(30s), path, args).Output();
}

inline void Quilsim(std::vector<std::string> args) {
  args.insert(args.begin() + 1, Root());
  Result<std::string> r = RunCommand(QUIL_QUILSIM_BIN, args);
  ASSERT_FALSE(r.err()) << "quilsim " << args[0] << ": " << r.err().Text();
}

// Empties the sandbox root and makes a new machine with a battery at percent, the charger and the
// lid as given.
inline void FreshMachine(const std::string& percent, const std::string& charger,
                         const std::string& lid) {
  Error prepared = PrepareRoot(Root());
  ASSERT_FALSE(prepared) << prepared.Text();
  ASSERT_NO_FATAL_FAILURE(Quilsim({"init"}));
  ASSERT_NO_FATAL_FAILURE(Quilsim({"battery", "present", percent}));
  ASSERT_NO_FATAL_FAILURE(Quilsim({"charger", charger}));
  ASSERT_NO_FATAL_FAILURE(Quilsim({"lid", lid}));
}

// The sleep setting as pmset shows it.
inline bool SleepDisabled() {
  Result<std::string> out = RunCommand(Root() + "/usr/bin/pmset", {"-g", "live"});
  EXPECT_FALSE(out.err()) << out.err().Text();
  Result<bool> v = system::ParseSleepDisabled(out.value());
  EXPECT_FALSE(v.err()) << v.err().Text();
  return v.value();
}

// What systemd's own tool says about a unit of the sandbox ("masked", "static", ...).
inline std::string IsEnabled(const std::string& unit) {
  sysproc::Cmd cmd =
      sysproc::CommandContext(sysproc::Context::WithTimeout(30s), "/usr/bin/systemctl",
                              {"--root", Root(), "is-enabled", unit});
  sysproc::Captured out = cmd.Capture();
  // systemctl exits 1 for anything but "enabled"; its answer is the output all the same.
  EXPECT_TRUE(!out.err || As<sysproc::ExitError>(out.err) != nullptr) << out.err.Text();
  while (!out.output.empty() && out.output.back() == '\n') out.output.pop_back();
  return out.output;
}

// The platform profile of the sandbox.
inline std::string PlatformProfile() {
  std::ifstream in(Root() + "/sys/firmware/acpi/platform_profile");
  std::string s;
  in >> s;
  return s;
}

inline Json Reply(const std::optional<std::string>& line) {
  EXPECT_TRUE(line.has_value());
  if (!line || line->rfind("reply ", 0) != 0) return Json();
  return Json::parse(line->substr(6));
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the guard runs only as root";
    ASSERT_NO_FATAL_FAILURE(FreshMachine("80", "on", "open"));
    // The client runs as an unprivileged user from a copy the administrator installed.
    std::filesystem::create_directories(Root() + "/usr/libexec");
    peer_bin_ = Root() + "/usr/libexec/quil_test_peer";
    std::filesystem::copy_file(QUIL_TEST_PEER_BIN, peer_bin_);
    chmod(peer_bin_.c_str(), 0755);
    unsigned_bin_ = Root() + "/usr/libexec/quil_test_peer_unsigned";
    std::filesystem::copy_file(QUIL_TEST_PEER_UNSIGNED_BIN, unsigned_bin_);
    chmod(unsigned_bin_.c_str(), 0755);
    guard_ = StartGuard();
  }

  void TearDown() override {
    if (guard_) guard_->Kill();
  }

  std::unique_ptr<ChildProcess> StartGuard() {
    auto g = std::make_unique<ChildProcess>(std::vector<std::string>{QUIL_GUARD_BIN});
    const std::string socket = Root() + "/var/run/quil-keepawake/" + kPre;
    for (int i = 0; i < 1000; ++i) {
      struct stat st {};
      if (lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && ConnectOK()) return g;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the guard did not start listening";
    return g;
  }

  bool ConnectOK() {
    ChildProcess probe({peer_bin_, Root() + "/var/run/quil-keepawake", kPre}, kNobody, kNobody);
    if (!probe.ReadUntil("ready ", 5s)) return false;
    probe.Send(R"(ask {"method":"status"})");
    return probe.ReadUntil("reply ", 2s).has_value();
  }

  std::unique_ptr<ChildProcess> Client(bool as_root = false, const std::string& service = kPre) {
    auto c = std::make_unique<ChildProcess>(
        std::vector<std::string>{peer_bin_, Root() + "/var/run/quil-keepawake", service},
        as_root ? static_cast<uid_t>(-1) : kNobody, as_root ? static_cast<gid_t>(-1) : kNobody);
    EXPECT_TRUE(c->ReadUntil("ready ").has_value());
    return c;
  }

  // A client process of a program that carries no signature, as an unprivileged user.
  std::unique_ptr<ChildProcess> UnsignedClient() {
    auto c = std::make_unique<ChildProcess>(
        std::vector<std::string>{unsigned_bin_, Root() + "/var/run/quil-keepawake", kPre}, kNobody,
        kNobody);
    EXPECT_TRUE(c->ReadUntil("ready ").has_value());
    return c;
  }

  Json Ask(ChildProcess& c, const std::string& request) {
    c.Send("ask " + request);
    return Reply(c.ReadUntil("reply "));
  }

  // Asks for the status until it shows the phase, for up to the timeout.
  Json WaitForPhase(ChildProcess& c, const std::string& phase, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Json status;
    while (std::chrono::steady_clock::now() < deadline) {
      status = Ask(c, R"({"method":"status"})")["status"];
      if (status["phase"] == phase) return status;
      std::this_thread::sleep_for(100ms);
    }
    return status;
  }

  std::string peer_bin_, unsigned_bin_;
  std::unique_ptr<ChildProcess> guard_;
};

}  // namespace quil::e2e
