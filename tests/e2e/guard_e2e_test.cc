// The real guard in the sandbox root, driven over its real sockets by client processes running as
// an unprivileged user, with the pmset simulator standing in for the system's settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "backend/adapters/keepawake/listener.h"
#include "backend/contract/system/pmset.h"
#include "backend/primitives/sysproc/sysproc.h"
#include "backend/primitives/sysroot/sysroot.h"
#include "quil/build_config.h"
#include "tests/child_process.h"

namespace quil::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using quil::testing::ChildProcess;
using quil::testing::kNobody;

const std::string kPre = std::string(keepawake::kServiceName) + ".pre";
const std::string kStart =
    R"({"method":"start","config":{"seconds":600,"lowPowerFloor":30,"endFloor":10}})";

std::string Root() { return std::string(sysroot::Root()); }

Result<std::string> Run(const std::string& path, std::vector<std::string> args) {
  return sysproc::CommandContext(sysproc::Context::WithTimeout(30s), path, args).Output();
}

void Quilsim(std::vector<std::string> args) {
  args.insert(args.begin() + 1, Root());
  Result<std::string> r = Run(QUIL_QUILSIM_BIN, args);
  ASSERT_FALSE(r.err) << "quilsim " << args[0] << ": " << r.err.Text();
}

// The sleep setting as pmset shows it.
bool SleepDisabled() {
  Result<std::string> out = Run(Root() + "/usr/bin/pmset", {"-g", "live"});
  EXPECT_FALSE(out.err) << out.err.Text();
  Result<bool> v = system::ParseSleepDisabled(out.value);
  EXPECT_FALSE(v.err) << v.err.Text();
  return v.value;
}

Json Reply(const std::optional<std::string>& line) {
  EXPECT_TRUE(line.has_value());
  if (!line || line->rfind("reply ", 0) != 0) return Json();
  return Json::parse(line->substr(6));
}

class GuardE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the guard runs only as root";
    std::error_code ec;
    std::filesystem::remove_all(Root(), ec);
    std::filesystem::create_directories(Root());
    chmod(Root().c_str(), 0755);
    ASSERT_NO_FATAL_FAILURE(Quilsim({"init"}));
    ASSERT_NO_FATAL_FAILURE(Quilsim({"battery", "present", "80"}));
    ASSERT_NO_FATAL_FAILURE(Quilsim({"charger", "on"}));
    ASSERT_NO_FATAL_FAILURE(Quilsim({"lid", "open"}));
    // The client runs as an unprivileged user from a copy the administrator installed.
    std::filesystem::create_directories(Root() + "/usr/libexec");
    peer_bin_ = Root() + "/usr/libexec/quil_test_peer";
    std::filesystem::copy_file(QUIL_TEST_PEER_BIN, peer_bin_);
    chmod(peer_bin_.c_str(), 0755);
    guard_ = StartGuard();
  }

  void TearDown() override {
    if (guard_) guard_->Kill();
  }

  std::unique_ptr<ChildProcess> StartGuard() {
    auto g = std::make_unique<ChildProcess>(std::vector<std::string>{QUIL_GUARD_BIN});
    const std::string socket = Root() + "/var/run/" + kPre;
    for (int i = 0; i < 1000; ++i) {
      struct stat st {};
      if (lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && ConnectOK()) return g;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the guard did not start listening";
    return g;
  }

  bool ConnectOK() {
    ChildProcess probe({peer_bin_, Root() + "/var/run", kPre}, kNobody, kNobody);
    if (!probe.ReadUntil("ready ", 5s)) return false;
    probe.Send(R"(ask {"method":"status"})");
    return probe.ReadUntil("reply ", 2s).has_value();
  }

  std::unique_ptr<ChildProcess> Client(bool as_root = false, const std::string& service = kPre) {
    auto c = std::make_unique<ChildProcess>(
        std::vector<std::string>{peer_bin_, Root() + "/var/run", service},
        as_root ? static_cast<uid_t>(-1) : kNobody, as_root ? static_cast<gid_t>(-1) : kNobody);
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

  std::string peer_bin_;
  std::unique_ptr<ChildProcess> guard_;
};

TEST_F(GuardE2ETest, LeaseDisablesSleepReportsToItsOwnerAndRestoresSleep) {
  ASSERT_FALSE(SleepDisabled());
  auto owner = Client();
  auto other = Client();
  Json started = Ask(*owner, kStart);
  ASSERT_EQ(started["error"], "") << started.dump();
  EXPECT_EQ(started["status"]["phase"], "running");
  EXPECT_TRUE(started["status"]["owned"].get<bool>());
  const std::string id = started["status"]["sessionId"];
  EXPECT_TRUE(SleepDisabled());

  // Reports reach the owner each second, and no other process.
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> report = owner->ReadUntil("status ", 5s);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(Json::parse(report->substr(7))["status"]["sessionId"], id);
  }
  other->Send(R"(ask {"method":"status"})");
  std::optional<std::string> first = other->ReadLine();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->rfind("reply ", 0), 0u) << *first;

  Json ended = Ask(*owner, R"({"method":"end","sessionId":")" + id + "\"}");
  EXPECT_EQ(ended["error"], "");
  EXPECT_EQ(ended["status"]["phase"], "off");
  EXPECT_EQ(ended["status"]["reason"], "user-ended");
  EXPECT_FALSE(SleepDisabled());
}

TEST_F(GuardE2ETest, RootClientsAreNotAnsweredAndBadPayloadsAreRejected) {
  auto root = Client(/*as_root=*/true);
  root->Send(R"(ask {"method":"status"})");
  auto user = Client();
  for (const char* cmd : {"empty", "oversized"}) {
    user->Send(cmd);
    Json r = Reply(user->ReadUntil("reply "));
    EXPECT_EQ(r, Json::parse(keepawake::payloadRejection())) << cmd;
  }
  EXPECT_FALSE(root->ReadLine(1s).has_value()) << "a root client was answered";
}

TEST_F(GuardE2ETest, ThirtyThirdConnectionWaitsForOneToClose) {
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (size_t i = 0; i < keepawake::kMaxConnections; ++i) {
    clients.push_back(Client());
    EXPECT_EQ(Ask(*clients.back(), R"({"method":"status"})")["error"], "");
  }
  auto extra = Client();
  extra->Send(R"(ask {"method":"status"})");
  std::optional<std::string> refused = extra->ReadLine();
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->rfind("reply", 0), 0u);
  clients.front()->Send("quit");
  EXPECT_EQ(clients.front()->Wait(), 0);
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    auto late = Client();
    late->Send(R"(ask {"method":"status"})");
    std::optional<std::string> line = late->ReadLine();
    served = line && line->rfind("reply ", 0) == 0;
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(GuardE2ETest, SecondGuardGivesUpOnTheOwnerLockAndTheFirstServesOn) {
  ChildProcess second({QUIL_GUARD_BIN});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(second.Wait(), 1);
  std::cout << "[ second guard ] ended after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms\n";
  auto c = Client();
  EXPECT_EQ(Ask(*c, R"({"method":"status"})")["error"], "");
}

TEST_F(GuardE2ETest, OwnerExitEndsTheLease) {
  auto owner = Client();
  auto watcher = Client();
  Json started = Ask(*owner, kStart);
  ASSERT_EQ(started["error"], "") << started.dump();
  ASSERT_TRUE(SleepDisabled());
  owner->Kill();
  Json status = WaitForPhase(*watcher, "off", 10s);
  EXPECT_EQ(status["phase"], "off");
  EXPECT_EQ(status["reason"], "client-exited");
  EXPECT_FALSE(SleepDisabled());
}

TEST_F(GuardE2ETest, RestartedGuardTearsDownTheLeaseItFinds) {
  auto owner = Client();
  Json started = Ask(*owner, kStart);
  ASSERT_EQ(started["error"], "") << started.dump();
  guard_->Kill();  // SIGKILL mid-lease
  ASSERT_TRUE(SleepDisabled());
  guard_ = StartGuard();
  auto watcher = Client();
  Json status = WaitForPhase(*watcher, "off", 10s);
  EXPECT_EQ(status["phase"], "off");
  EXPECT_EQ(status["reason"], "helper-restarted");
  EXPECT_FALSE(SleepDisabled());
}

}  // namespace
}  // namespace quil::e2e

namespace quil::e2e {
namespace {

// Runs the guard's command line as the given user; its exit status and standard output.
struct Outcome {
  int status = -1;
  std::string out;
};

Outcome RunGuard(const std::string& bin, std::vector<std::string> args, bool as_nobody) {
  args.insert(args.begin(), bin);
  ChildProcess p(args, as_nobody ? kNobody : static_cast<uid_t>(-1),
                 as_nobody ? kNobody : static_cast<gid_t>(-1), /*merge_stderr=*/true);
  Outcome o;
  while (std::optional<std::string> line = p.ReadLine(30s)) o.out += *line + "\n";
  o.status = p.Wait();
  return o;
}

TEST(GuardCommandLineTest, OptionsWorkForAnyUserAndAnythingElseIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::error_code ec;
  std::filesystem::remove_all(Root(), ec);
  std::filesystem::create_directories(Root());
  chmod(Root().c_str(), 0755);
  ASSERT_NO_FATAL_FAILURE(Quilsim({"init"}));
  ASSERT_NO_FATAL_FAILURE(Quilsim({"battery", "present", "55"}));
  ASSERT_NO_FATAL_FAILURE(Quilsim({"charger", "off"}));
  ASSERT_NO_FATAL_FAILURE(Quilsim({"lid", "closed"}));
  std::filesystem::create_directories(Root() + "/usr/libexec");
  const std::string bin = Root() + "/usr/libexec/quil-keepawake";
  std::filesystem::copy_file(QUIL_GUARD_BIN, bin);
  chmod(bin.c_str(), 0755);

  for (bool nobody : {false, true}) {
    Outcome version = RunGuard(bin, {"--version"}, nobody);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(QUIL_VERSION) + "\n");

    Outcome identity = RunGuard(bin, {"--build-identity"}, nobody);
    EXPECT_EQ(identity.status, 0);
    EXPECT_EQ(Json::parse(identity.out)["app_version"], QUIL_VERSION);

    Outcome inspect = RunGuard(bin, {"--inspect"}, nobody);
    EXPECT_EQ(inspect.status, 0);
    Json power = Json::parse(inspect.out);
    EXPECT_EQ(power["percent"], 55);
    EXPECT_EQ(power["battery"], true);
    EXPECT_EQ(power["charging"], false);
    EXPECT_EQ(power["lidClosed"], true);
    EXPECT_EQ(power["sleepDisabled"], false);

    for (std::vector<std::string> bad :
         {std::vector<std::string>{"--version", "x"}, std::vector<std::string>{"--help"},
          std::vector<std::string>{"--inspect", "--version"}}) {
      Outcome refused = RunGuard(bin, bad, nobody);
      EXPECT_EQ(refused.status, 1) << bad[0];
      EXPECT_EQ(refused.out, "signed-root-daemon-required\n") << bad[0];
    }
  }
  // Serving needs root: an ordinary user is refused before anything is opened.
  Outcome unprivileged = RunGuard(bin, {}, /*as_nobody=*/true);
  EXPECT_EQ(unprivileged.status, 1);
  EXPECT_EQ(unprivileged.out, "signed-root-daemon-required\n");
  EXPECT_FALSE(std::filesystem::exists(Root() + "/private/var/db/QuilKeepAwake"));
}

}  // namespace
}  // namespace quil::e2e
