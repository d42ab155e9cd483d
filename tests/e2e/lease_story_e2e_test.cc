// The lease story and its failure paths through the real executables: applications really
// paused and resumed, the guard really killed, the machine's state changed behind its back.
#include <fstream>

#include "tests/e2e/sandbox.h"

namespace quil::e2e {
namespace {

// One installed application, running as the unprivileged user.
struct App {
  std::string bundle;
  std::unique_ptr<ChildProcess> process;
};

// The kernel's state letter of pid ('T' when stopped), or 0 when it is gone.
char State(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

bool WaitForState(pid_t pid, bool stopped, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if ((State(pid) == 'T') == stopped) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class LeaseStoryTest : public SandboxTest {
 protected:
  App Install(const std::string& bundle, const std::string& name) {
    const std::string dir = Root() + "/Applications/" + name;
    std::filesystem::create_directories(dir);
    const std::string exe = dir + "/" + name;
    std::filesystem::copy_file("/bin/sleep", exe);
    chmod(exe.c_str(), 0755);
    Quilsim({"app", bundle, name, exe});
    App app{bundle, std::make_unique<ChildProcess>(std::vector<std::string>{exe, "3600"}, kNobody,
                                                   kNobody)};
    return app;
  }

  std::string StartText(const std::vector<std::string>& apps, int end_floor = 10) {
    Json req = {
        {"method", "start"},
        {"config",
         {{"seconds", 600}, {"lowPowerFloor", 30}, {"endFloor", end_floor}, {"apps", apps}}}};
    return req.dump();
  }

  Json Start(ChildProcess& c, const std::vector<std::string>& apps) {
    Json r = Ask(c, StartText(apps));
    EXPECT_EQ(r["error"], "") << r.dump();
    return r;
  }

  Json EndsWith(ChildProcess& watcher, const std::string& reason) {
    Json status = WaitForPhase(watcher, "off", 15s);
    EXPECT_EQ(status["phase"], "off") << status.dump();
    EXPECT_EQ(status["reason"], reason) << status.dump();
    return status;
  }

  // Makes the journal and the boot time recorded beside it what a guard would have written had
  // the kernel's boot time been three seconds earlier when it first ran in this boot.
  void RecordAsBeforeAClockStep() {
    constexpr uint64_t kStep = 3'000'000;
    const std::string dir = Root() + "/var/lib/quil-keepawake";
    std::ifstream boot_in(dir + "/boot-time");
    std::string boot;
    uint64_t micros = 0;
    ASSERT_TRUE(boot_in >> boot >> micros);
    std::ifstream lease_in(dir + "/lease.json");
    Json record = Json::parse(lease_in);
    Json& lease = record["lease"];
    lease["peer"]["Start"] = lease["peer"]["Start"].get<uint64_t>() - kStep;
    ASSERT_EQ(lease["frozen"].size(), 2u) << record.dump();
    for (Json& p : lease["frozen"]) p["start"] = p["start"].get<uint64_t>() - kStep;
    // Rewritten in place: the files keep their owner and their private mode.
    std::ofstream(dir + "/lease.json", std::ios::trunc) << record.dump();
    std::ofstream(dir + "/boot-time", std::ios::trunc) << boot << ' ' << micros - kStep << '\n';
  }

  // The guard is killed while the lid holds two applications paused; the next guard continues
  // them. With stepped, the wall clock was stepped between the two runs: the kernel's boot time,
  // and with it every start time computed from it, moved by three seconds since the first run.
  void PausedApplicationsContinueAfterRestart(bool stepped) {
    App alpha = Install("com.example.alpha", "Alpha");
    App beta = Install("com.example.beta", "Beta");
    auto owner = Client();
    Start(*owner, {alpha.bundle, beta.bundle});
    Quilsim({"lid", "closed"});
    ASSERT_TRUE(WaitForState(alpha.process->pid(), true, 10s));
    ASSERT_TRUE(WaitForState(beta.process->pid(), true, 10s));
    Json status = Ask(*owner, R"({"method":"status"})")["status"];
    for (const Json& row : status["apps"]) EXPECT_TRUE(row["paused"].get<bool>()) << row.dump();

    guard_->Kill();
    EXPECT_EQ(State(alpha.process->pid()), 'T');  // still held by the journal's record
    if (stepped) RecordAsBeforeAClockStep();
    if (HasFatalFailure()) return;
    guard_ = StartGuard();
    auto watcher = Client();
    EndsWith(*watcher, "helper-restarted");
    EXPECT_TRUE(WaitForState(alpha.process->pid(), false, 5s));
    EXPECT_TRUE(WaitForState(beta.process->pid(), false, 5s));
    EXPECT_FALSE(SleepDisabled());
  }
};

TEST_F(LeaseStoryTest, PausedApplicationsContinueAfterTheGuardIsKilledAndRestarted) {
  PausedApplicationsContinueAfterRestart(false);
}

TEST_F(LeaseStoryTest, PausedApplicationsContinueAfterTheClockWasStepped) {
  PausedApplicationsContinueAfterRestart(true);
}

// The service manager's stop: the guard undoes the lease before it exits, tells its owner, and
// the next guard finds nothing to undo.
TEST_F(LeaseStoryTest, StoppedGuardUndoesTheLeaseBeforeItExits) {
  App alpha = Install("com.example.alpha", "Alpha");
  auto owner = Client();
  Start(*owner, {alpha.bundle});
  Quilsim({"lid", "closed"});
  ASSERT_TRUE(WaitForState(alpha.process->pid(), true, 10s));
  ASSERT_TRUE(SleepDisabled());

  EXPECT_EQ(guard_->Terminate(), 0);
  guard_.reset();
  EXPECT_NE(State(alpha.process->pid()), 'T');
  EXPECT_FALSE(SleepDisabled());
  std::ifstream journal(Root() + "/var/lib/quil-keepawake/lease.json");
  std::string record((std::istreambuf_iterator<char>(journal)), std::istreambuf_iterator<char>());
  EXPECT_NE(record.find("\"lease\":null"), std::string::npos) << record;
  std::optional<std::string> last;
  while (std::optional<std::string> line = owner->ReadUntil("status ", 2s)) last = line;
  ASSERT_TRUE(last.has_value());
  Json status = Json::parse(last->substr(7))["status"];
  EXPECT_EQ(status["phase"], "off");
  EXPECT_EQ(status["reason"], "helper-stopped");

  guard_ = StartGuard();
  auto watcher = Client();
  EXPECT_EQ(Ask(*watcher, R"({"method":"status"})")["status"]["phase"], "off");
}

// Masks that pmset recorded while no lease is journaled (a run cut short together with its
// guard) are undone by the next guard before it serves.
TEST_F(LeaseStoryTest, RecordedMasksWithoutALeaseAreUndoneAtStart) {
  guard_->Kill();
  Result<std::string> made = RunCommand(Root() + "/usr/bin/pmset", {"-a", "disablesleep", "1"});
  ASSERT_FALSE(made.err()) << made.err().Text();
  ASSERT_TRUE(SleepDisabled());
  guard_ = StartGuard();
  EXPECT_FALSE(SleepDisabled());
}

// The whole story: pause on lid close, resume on open, low-power mode on battery, extension,
// and an end that leaves every setting as it was.
TEST_F(LeaseStoryTest, FullLeaseLeavesEverythingAsItWas) {
  App alpha = Install("com.example.alpha", "Alpha");
  App beta = Install("com.example.beta", "Beta");
  auto owner = Client();
  Json started = Start(*owner, {alpha.bundle, beta.bundle});
  const std::string id = started["status"]["sessionId"];
  ASSERT_TRUE(SleepDisabled());

  Quilsim({"lid", "closed"});
  EXPECT_TRUE(WaitForState(alpha.process->pid(), true, 10s));
  EXPECT_TRUE(WaitForState(beta.process->pid(), true, 10s));
  Quilsim({"lid", "open"});
  EXPECT_TRUE(WaitForState(alpha.process->pid(), false, 10s));
  EXPECT_TRUE(WaitForState(beta.process->pid(), false, 10s));

  Quilsim({"charger", "off"});
  Quilsim({"battery", "percent", "20"});  // below the low-power floor of 30
  bool low = false;
  for (int i = 0; i < 100 && !low; ++i) {
    low = Ask(*owner, R"({"method":"status"})")["status"]["power"]["lowPower"] == true;
    if (!low) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(low);

  Json extended = Ask(*owner, R"({"method":"extend","seconds":600,"sessionId":")" + id + "\"}");
  EXPECT_EQ(extended["error"], "") << extended.dump();
  EXPECT_GT(extended["status"]["deadline"].get<int64_t>(),
            started["status"]["deadline"].get<int64_t>());

  Json ended = Ask(*owner, R"({"method":"end","sessionId":")" + id + "\"}");
  EXPECT_EQ(ended["status"]["phase"], "off");
  EXPECT_EQ(ended["status"]["reason"], "user-ended");
  EXPECT_FALSE(SleepDisabled());
  EXPECT_EQ(ended["status"]["power"]["lowPower"], false);
  EXPECT_NE(State(alpha.process->pid()), 'T');
}

// systemd's own reading of the sleep units agrees with pmset's at every step, a guard killed
// mid-lease puts back exactly what it changed, and the mask the administrator made meanwhile
// stays.
TEST_F(LeaseStoryTest, SystemctlAgreesWithPmsetAndTheRestartedGuardRestoresOnlyItsOwn) {
  const std::string units[] = {"sleep.target", "suspend.target", "hibernate.target",
                               "hybrid-sleep.target", "suspend-then-hibernate.target"};
  Quilsim({"profile", "performance"});
  bool administrator_masked = false;
  // pmset's masks are runtime ones; the administrator's, in /etc, take precedence.
  auto expect_sleep = [&](bool disabled) {
    EXPECT_EQ(SleepDisabled(), disabled);
    for (const std::string& unit : units) {
      const bool theirs = administrator_masked && unit == "hybrid-sleep.target";
      EXPECT_EQ(IsEnabled(unit), theirs     ? "masked"
                                 : disabled ? "masked-runtime"
                                            : "static")
          << unit;
    }
  };
  expect_sleep(false);

  auto owner = Client();
  Start(*owner, {});
  expect_sleep(true);
  ASSERT_EQ(symlink("/dev/null", (Root() + "/etc/systemd/system/hybrid-sleep.target").c_str()), 0);
  administrator_masked = true;
  expect_sleep(true);
  Quilsim({"charger", "off"});
  Quilsim({"battery", "percent", "20"});  // below the low-power floor of 30
  for (int i = 0; i < 100 && PlatformProfile() != "low-power"; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(PlatformProfile(), "low-power");
  expect_sleep(true);

  guard_->Kill();
  expect_sleep(true);
  guard_ = StartGuard();
  auto watcher = Client();
  EndsWith(*watcher, "helper-restarted");
  expect_sleep(false);
  EXPECT_EQ(PlatformProfile(), "performance") << "the user's own profile is back";
}

TEST_F(LeaseStoryTest, MachineChangesEndTheLease) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* reason;
  };
  const Case cases[] = {
      {"sleep re-enabled behind the guard's back",
       [] {
         ASSERT_FALSE(RunCommand(Root() + "/usr/bin/pmset", {"-a", "disablesleep", "0"}).err());
       },
       "external-change"},
      {"battery below the end floor",
       [] {
         Quilsim({"charger", "off"});
         Quilsim({"battery", "percent", "5"});
       },
       "battery-floor"},
      {"thermal state critical",
       [] {
         Quilsim({"thermal", "critical"});
       },
       "thermal-critical"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quilsim({"charger", "on"});
    Quilsim({"battery", "present", "80"});
    Quilsim({"thermal", "nominal"});
    auto owner = Client();
    Start(*owner, {});
    ASSERT_TRUE(SleepDisabled());
    c.change();
    EndsWith(*owner, c.reason);
    EXPECT_FALSE(SleepDisabled());
  }
}

TEST_F(LeaseStoryTest, HandOffLeavesSleepToThePermanentSetting) {
  auto owner = Client();
  auto keeper = Client();  // another process of the same user takes the setting over
  const std::string id = Start(*owner, {})["status"]["sessionId"];
  Json prepared = Ask(*keeper, R"({"method":"handoff-prepare","sessionId":")" + id + "\"}");
  ASSERT_EQ(prepared["error"], "") << prepared.dump();
  Json done = Ask(*keeper, R"({"method":"handoff","enabled":true,"sessionId":")" + id + "\"}");
  EXPECT_EQ(done["error"], "") << done.dump();
  EXPECT_EQ(done["status"]["phase"], "off");
  EXPECT_EQ(done["status"]["reason"], "manual-handoff");
  EXPECT_TRUE(SleepDisabled()) << "the hand-off must leave sleep disabled";
  // The setting is its keeper's now: a guard that starts again leaves it.
  guard_->Kill();
  guard_ = StartGuard();
  EXPECT_TRUE(SleepDisabled());
}

TEST_F(LeaseStoryTest, UnconfirmedStartIsUndone) {
  Quilsim({"pmset", "ignore", "on"});
  auto owner = Client();
  Json r = Ask(*owner, StartText({}));
  EXPECT_EQ(r["error"], "sleep-readback-mismatch");
  EXPECT_EQ(r["status"]["phase"], "recovery-needed");
  EXPECT_EQ(r["status"]["reason"], "start-unverified");
  EndsWith(*owner, "start-unverified");
  EXPECT_FALSE(SleepDisabled());
}

}  // namespace
}  // namespace quil::e2e
