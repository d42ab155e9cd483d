// The client bridge against the guard's real service, served in this process, with quilctl (the
// application's command line, signed as the application) as the client process, run as an
// unprivileged user. The service serves this release build as a pre-release one, so that
// leases can start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "backend/adapters/keepawake/quil_guard.h"
#include "backend/client/client.h"
#include "backend/client/client_test_platform.h"
#include "backend/linux/procinfo/procinfo.h"
#include "backend/service/listener.h"
#include "backend/simulated/simstate/simstate.h"
#include "quil/build_config.h"
#include "tests/child_process.h"
#include "tests/fake_host.h"
#include "tests/must.h"
#include "tests/scratch_dir.h"

namespace quil::keepawake {
namespace {

using namespace std::chrono_literals;
using quil::testing::ChildProcess;
using quil::testing::kNobody;

class ClientWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service runs only as root";
    for (const char* sub : {"/bin", "/var", "/var/run", ipc::kSocketDirectory}) {
      std::filesystem::create_directories(dir_ + sub);
      chmod((dir_ + sub).c_str(), 0755);
    }
    ctl_ = dir_ + "/bin/quilctl";
    std::filesystem::copy_file(QUIL_QUILCTL, ctl_);
    chmod(ctl_.c_str(), 0755);
    simstate::SetRoot(dir_);
    ASSERT_FALSE(simstate::Write(kNobody, "servicemanagement.json",
                                 R"({"services":{"com.mirdle.quil.keepawake.plist":"enabled"}})"));
    ipc::SetSocketDirectory(dir_ + ipc::kSocketDirectory);
    ServiceSettings settings = ServiceSettings::ForVersion(QUIL_VERSION);
    settings.prerelease = true;
    service_ =
        std::make_unique<GuardService>(Must(NewEngine(host_, journal_)), std::move(settings));
    serving_ = std::thread([this] { EXPECT_EQ(ServeDaemon(*service_).Text(), "daemon-stopped"); });
    for (int i = 0;
         i < 1000 && !std::filesystem::exists(ipc::ServicePath(std::string(kServiceName) + ".pre"));
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  void TearDown() override {
    if (!serving_.joinable()) return;
    gate_.Open();
    // Every client process has ended; the guard handles their lost connections before its
    // engine goes.
    for (int i = 0; i < 1000 && service_->RegistrySize() != 0; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ipc::IoQueue().Sync([] {});
    EXPECT_EQ(service_->RegistrySize(), 0u);
    dispatch::StopMainLoop();
    serving_.join();
    service_.reset();
    host_->on_call = nullptr;
    ipc::SetSocketDirectory("");
    simstate::SetRoot("");
  }

  // quilctl reading one "<tag> <request>" a line; its peer counts as alive for the guard.
  std::unique_ptr<ChildProcess> Client() {
    auto c = std::make_unique<ChildProcess>(std::vector<std::string>{ctl_, "--root", dir_, "batch"},
                                            kNobody, kNobody);
    host_->alive.push_back(Peer{kNobody, c->pid(), procinfo::StartMicros(c->pid()), true});
    SyncService();
    return c;
  }

  // The service's queues see the host as the test has set it up so far.
  void SyncService() {
    (void)service_->RegistrySize();
    dispatch::MainQueue().Sync([] {});
  }

  static JSONDictionary Await(ChildProcess& c, const std::string& tag) {
    std::optional<std::string> line = c.ReadUntil(tag + " ", 20s);
    if (!line) return JSONDictionary{{"error", "no-reply"}};
    return JSONDictionary::parse(line->substr(tag.size() + 1), nullptr, false);
  }

  static JSONDictionary Ask(ChildProcess& c, const std::string& tag, const JSONDictionary& req) {
    c.Send(tag + " " + req.dump());
    return Await(c, tag);
  }

  static JSONDictionary StartRequest() {
    return JSONDictionary{{"method", "start"},
                          {"config", {{"seconds", 600}, {"lowPowerFloor", 30}, {"endFloor", 10}}}};
  }

  std::vector<std::string> Activities() {
    std::vector<std::string> out;
    const JSONDictionary state = Must(simstate::ReadJSON(kNobody, "activities.json"));
    if (!state.contains("active")) return out;
    for (const auto& a : state["active"]) out.push_back(a.value("reason", ""));
    return out;
  }

  ::quil::testing::ScratchDir scratch_;
  std::string dir_ = scratch_.path(), ctl_;
  testing::CallLog log_;
  std::shared_ptr<testing::FakeHost> host_ = std::make_shared<testing::FakeHost>(&log_);
  std::shared_ptr<testing::MemoryJournal> journal_ =
      std::make_shared<testing::MemoryJournal>(&log_);
  std::unique_ptr<GuardService> service_;
  std::thread serving_;
  testing::Gate gate_;
};

TEST_F(ClientWireTest, StartReportsAndEnd) {
  auto c = Client();
  JSONDictionary r = Ask(*c, "1", {{"method", "status"}});
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["status"]["phase"], "off");

  r = Ask(*c, "2", StartRequest());
  ASSERT_EQ(r["error"], "") << r.dump();
  EXPECT_EQ(r["status"]["phase"], "running");
  EXPECT_EQ(r["status"]["owned"], true);
  const std::string session = r["status"]["sessionId"];
  const uint64_t revision = r["status"]["revision"];
  EXPECT_EQ(Activities(), std::vector<std::string>{"Quil timed task guard"});

  // A tick's report reaches the owner's cache.
  quilGuardTick();
  bool reported = false;
  for (int i = 0; i < 200 && !reported; ++i) {
    r = Ask(*c, "3", {{"method", "cached-status"}});
    reported = r["status"]["revision"].get<uint64_t>() > revision;
    if (!reported) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(reported);
  EXPECT_EQ(r["status"]["sessionId"], session);

  r = Ask(*c, "4", {{"method", "end"}, {"sessionId", session}});
  EXPECT_EQ(r["error"], "") << r.dump();
  EXPECT_EQ(r["status"]["phase"], "off");
  EXPECT_TRUE(Activities().empty());
}

TEST_F(ClientWireTest, OneStateChangingRequestAtATime) {
  gate_.Close();
  bool held = false;
  host_->on_call = [&](const std::string& call) {
    if (call == "SetSleep disabled" && !held) {
      held = true;
      gate_.Pass();
    }
  };
  auto c = Client();
  c->Send("&a " + StartRequest().dump());
  ASSERT_TRUE(gate_.WaitReached());
  JSONDictionary r = Ask(*c, "b", {{"method", "extend"}, {"sessionId", "x"}, {"seconds", 600}});
  EXPECT_EQ(r["error"], "operation-in-flight");
  r = Ask(*c, "c", {{"method", "cached-status"}});
  EXPECT_EQ(r["status"]["phase"], "starting");
  EXPECT_EQ(r["status"]["reason"], "operation-in-flight");
  EXPECT_EQ(r["status"]["supported"], true);
  c->Send(R"(&d {"method":"status"})");  // status is never held back
  gate_.Open();
  // The two replies may be printed in either order.
  std::map<std::string, JSONDictionary> replies;
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> line = c->ReadLine(20s);
    ASSERT_TRUE(line.has_value());
    const size_t space = line->find(' ');
    replies[line->substr(0, space)] = JSONDictionary::parse(line->substr(space + 1));
  }
  for (const char* tag : {"a", "d"}) {
    EXPECT_EQ(replies[tag]["error"], "") << tag;
    EXPECT_EQ(replies[tag]["status"]["phase"], "running") << tag;
  }
}

TEST_F(ClientWireTest, LostConnectionKeepsTheLastStatusAsDisconnected) {
  auto c = Client();
  JSONDictionary r = Ask(*c, "1", StartRequest());
  ASSERT_EQ(r["status"]["phase"], "running") << r.dump();
  const std::string session = r["status"]["sessionId"];
  // A program writable by others no longer meets the guard's requirement: the guard drops the
  // connection at the next message.
  chmod(ctl_.c_str(), 0775);
  r = Ask(*c, "2", {{"method", "status"}});
  EXPECT_EQ(r["error"], "helper-unavailable");
  chmod(ctl_.c_str(), 0755);
  // The connection's own error event follows the failed reply on the client's queue.
  for (int i = 0; i < 200; ++i) {
    r = Ask(*c, "3", {{"method", "cached-status"}});
    if (r["error"] == "helper-disconnected") break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(r["error"], "helper-disconnected");
  EXPECT_EQ(r["status"]["phase"], "recovery-needed");
  EXPECT_EQ(r["status"]["reason"], "helper-disconnected");
  EXPECT_EQ(r["status"]["sessionId"], session);
  EXPECT_EQ(r["status"]["owned"], true);
  for (int i = 0; i < 200 && !Activities().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(Activities().empty());
  // The next request makes a new connection; the guard has ended the lease of the lost one.
  bool off = false;
  for (int i = 0; i < 200 && !off; ++i) {
    r = Ask(*c, "4", {{"method", "status"}});
    off = r["status"]["phase"] == "off";
    if (!off) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(off) << r.dump();
}

TEST_F(ClientWireTest, LegacyCallsUseTheReleaseChannel) {
  auto c = Client();
  JSONDictionary r = Ask(*c, "1", {{"method", "legacy-status"}});
  EXPECT_EQ(r["error"], "") << r.dump();
  EXPECT_EQ(r["status"]["phase"], "off");
  // "legacy-recover" reaches the guard as "recover", whose own refusal comes back as it is.
  r = Ask(*c, "2", {{"method", "legacy-recover"}, {"sessionId", "0123"}});
  EXPECT_NE(r["error"], "unsupported-operation");
  EXPECT_NE(r["error"], "invalid-request");
  EXPECT_NE(r["error"], "operation-unverified");
  // The release channel never starts a lease.
  r = Ask(*c, "3", StartRequest());
  EXPECT_EQ(r["status"]["phase"], "running");
  r = Ask(*c, "4", {{"method", "legacy-status"}});
  EXPECT_EQ(r["status"]["phase"], "running");
  EXPECT_EQ(r["status"]["owned"], false);  // another peer: the release-channel connection
}

TEST_F(ClientWireTest, RegistrationAndSettingsStayOnTheApplicationSide) {
  ASSERT_FALSE(simstate::Write(
      kNobody, "servicemanagement.json",
      R"({"services":{"com.mirdle.quil.keepawake.plist":"not-registered"},"register":"enable"})"));
  auto c = Client();
  JSONDictionary r = Ask(*c, "1", {{"method", "status"}});
  EXPECT_EQ(r["status"]["phase"], "needs-registration");
  EXPECT_EQ(r["status"]["reason"], "helper-registration-required");
  r = Ask(*c, "2", {{"method", "approval-settings"}});
  EXPECT_EQ(r["status"]["phase"], "needs-registration");
  const JSONDictionary opened = Must(simstate::ReadJSON(kNobody, "workspace.json"));
  EXPECT_EQ(
      opened["opened"],
      JSONDictionary::array({"x-apple.systempreferences:com.apple.LoginItems-Settings.extension"}));
  r = Ask(*c, "3", {{"method", "register"}});
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["status"]["phase"], "off");
  r = Ask(*c, "4", {{"method", "status"}});
  EXPECT_EQ(r["status"]["phase"], "off");
  EXPECT_EQ(r["status"]["supported"], true);
}

TEST_F(ClientWireTest, AGuardOnAPathOthersCanChangeIsNotTrusted) {
  // The client cannot look at the executable of a root service; the service is trusted by a
  // path that only root can change.
  auto c = Client();
  chmod((dir_ + ipc::kSocketDirectory).c_str(), 0777);
  JSONDictionary r = Ask(*c, "1", {{"method", "status"}});
  EXPECT_EQ(r["error"], "helper-unavailable");
  chmod((dir_ + ipc::kSocketDirectory).c_str(), 0755);
  for (int i = 0; i < 200 && r["error"] != ""; ++i) {
    r = Ask(*c, "2", {{"method", "status"}});
    if (r["error"] != "") std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["status"]["phase"], "off");
}

TEST_F(ClientWireTest, QuilctlRefusesToRunAsRoot) {
  ChildProcess root({ctl_, "--root", dir_, "status"});
  EXPECT_EQ(root.Wait(), 1);
}

TEST_F(ClientWireTest, RunHoldsTheLeaseUntilInterrupted) {
  ChildProcess run({ctl_, "--root", dir_, "run", "--seconds", "600", "--app", "com.example.a"},
                   kNobody, kNobody);
  host_->alive.push_back(Peer{kNobody, run.pid(), procinfo::StartMicros(run.pid()), true});
  SyncService();
  std::optional<std::string> line = run.ReadUntil("running");
  ASSERT_TRUE(line.has_value());
  // Counted down from the deadline, so a second may already have passed.
  EXPECT_TRUE(line->find("(10m 00s left)") != std::string::npos ||
              line->find("(9m 59s left)") != std::string::npos)
      << *line;
  ASSERT_TRUE(run.ReadUntil("session ").has_value());
  EXPECT_EQ(Activities(), std::vector<std::string>{"Quil timed task guard"});
  kill(run.pid(), SIGINT);
  line = run.ReadUntil("off");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_FALSE(service_->engine()->LeaseOwner().has_value());
}

}  // namespace
}  // namespace quil::keepawake
