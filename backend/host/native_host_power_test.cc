/*
 * Runs NativeHost's power operations against a scratch root whose battery, charger, lid and pmset
 * are set through the simulator. Most tests compare two things: the reading the host returns, and
 * how many times pmset ran, taken from its run log. A full refresh costs two runs and a change
 * costs one, so the counts show whether the cache was used. Tests that need exact cache ages pass
 * in a clock they move by hand; the others use the real one.
 */
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/host/native_host.h"
#include "backend/primitives/sysproc/sysproc.h"
#include "gtest/gtest.h"
#include "tests/fake_host.h"
#include "tests/must.h"
#include "tests/scratch_dir.h"
#include "tools/pmset/test_controls.h"

namespace quil::keepawake {

namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

// A scratch root made by quilsim, with pmset in it (the unit tests' build of it, which serves the
// root it is installed under).
class NativeHostPower : public ::testing::Test {
 protected:
  // The tests' first expectations rest on this state: a battery at 80 percent, charger on, lid
  // open. The simulator puts pmset where a host over this root looks for it.
  void SetUp() override {
    root_ = dir_ + "/root";
    std::filesystem::create_directories(root_);
    Sim({"init", root_, "--pmset", QUIL_PMSET_AT_ROOT});
    Sim({"battery", root_, "present", "80"});
    Sim({"charger", root_, "on"});
    Sim({"lid", root_, "open"});
  }

  void Sim(std::vector<std::string> args) { Run(QUIL_QUILSIM, std::move(args)); }

  // The user (or an administrator) changing a setting with the root's own pmset.
  void UserPmset(std::vector<std::string> args) { Run(Pmset(), std::move(args)); }

  // ASSERT_FALSE returns from this helper alone, so a failed command marks the test as failed
  // while its body goes on.
  void Run(const std::string& program, std::vector<std::string> args) {
    sysproc::Cmd cmd = sysproc::CommandContext(sysproc::Context(), program, std::move(args));
    Error err = cmd.Run();
    ASSERT_FALSE(err) << err.Text();
  }

  // Counts one line for each pmset run, readings and changes alike. A log that does not exist yet
  // counts as zero.
  int Runs() {
    std::ifstream in(pmset::testing::RunsLog(root_));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) ++n;
    return n;
  }

  std::string Pmset() { return root_ + "/usr/bin/pmset"; }

  // A clock the test moves by hand.
  Clock Manual() {
    // The clock reads elapsed_ at each call, so a test can age the cache after the host is built.
    return [this] { return Time(nanoseconds(0), elapsed_); };
  }

  ::quil::testing::ScratchDir scratch_;
  // Members are initialised in declaration order, so scratch_ has to stay above dir_, and dir_
  // above what is built from it.
  std::string dir_ = scratch_.path();
  std::string root_;
  // Starts above zero because NativeHost takes a zero time to mean that nothing is cached.
  nanoseconds elapsed_{1'000'000'000};
};

TEST_F(NativeHostPower, ReadsTheProbeAndBothPmsetSettings) {
  NativeHost host(root_);
  Result<system::Power> p = host.Power();
  ASSERT_FALSE(p.err()) << p.err().Text();
  EXPECT_TRUE(p.value().Battery);
  EXPECT_TRUE(p.value().Charging);
  EXPECT_EQ(p.value().Percent, 80);
  EXPECT_EQ(p.value().LidClosed, false);
  EXPECT_EQ(p.value().Thermal, 0);
  EXPECT_FALSE(p.value().SleepDisabled);
  EXPECT_EQ(p.value().LowPower, false);
  // One run for the live output and one for the custom output.
  EXPECT_EQ(Runs(), 2);

  // A desktop: no battery section in pmset's custom output, so low power is undetermined.
  Sim({"battery", root_, "absent"});
  Sim({"charger", root_, "absent"});
  Sim({"lid", root_, "unreadable"});
  // A new host starts with an empty cache; the first one could still answer with its cached
  // low-power value.
  NativeHost desktop(root_);
  p = desktop.Power();
  ASSERT_FALSE(p.err()) << p.err().Text();
  EXPECT_FALSE(p.value().Battery);
  EXPECT_EQ(p.value().LowPower, std::nullopt);
  EXPECT_EQ(p.value().Percent, std::nullopt);
  EXPECT_EQ(p.value().LidClosed, std::nullopt);
}

TEST_F(NativeHostPower, CachesPmsetForFiveSecondsButProbesEveryTime) {
  NativeHost host(root_, Manual());
  ASSERT_FALSE(host.Power().err());
  EXPECT_EQ(Runs(), 2);

  Sim({"battery", root_, "percent", "41"});
  Sim({"thermal", root_, "critical"});
  // This changes the setting behind the host's back, so nothing invalidates its cache and the old
  // value should still be served.
  Sim({"profile", root_, "low-power"});
  // The oldest age still served from the cache: the host refreshes only when the age is greater
  // than this, so one nanosecond more, five seconds exactly, runs pmset again.
  elapsed_ += nanoseconds(4'999'999'999);
  Result<system::Power> p = host.Power();
  ASSERT_FALSE(p.err()) << p.err().Text();
  EXPECT_EQ(Runs(), 2) << "pmset ran again within five seconds";
  EXPECT_EQ(p.value().Percent, 41);
  EXPECT_EQ(p.value().Thermal, 3);
  EXPECT_EQ(p.value().LowPower, false) << "the cached setting";

  elapsed_ += nanoseconds(1);
  p = host.Power();
  ASSERT_FALSE(p.err()) << p.err().Text();
  EXPECT_EQ(Runs(), 4);
  EXPECT_EQ(p.value().LowPower, true);
}

// The host holds its lock across both pmset runs, so the first reader refreshes while the others
// wait and then find the cache filled. Without that, four readers could cause up to eight runs.
TEST_F(NativeHostPower, ConcurrentReadersShareOneRefresh) {
  NativeHost host(root_);
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      if (host.Power().err()) ++failures;
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Runs(), 2);
}

// The clock never moves here, so each new reading of pmset comes from the invalidation and not
// from age.
TEST_F(NativeHostPower, MutationsAreReadBackThroughAnInvalidatedCache) {
  NativeHost host(root_, Manual());
  ASSERT_FALSE(host.Power().err());
  // The host refuses changes unless the effective user is root, so this test has to run as root.
  Error err = host.SetSleep(true);
  ASSERT_FALSE(err) << err.Text();
  Result<system::Power> p = host.Power();
  ASSERT_FALSE(p.err()) << p.err().Text();
  EXPECT_TRUE(p.value().SleepDisabled);
  // Two runs for the first reading, one for the change and two for the reading after it.
  EXPECT_EQ(Runs(), 5);

  err = host.SetLowPower(true);
  ASSERT_FALSE(err) << err.Text();
  p = host.Power();
  ASSERT_FALSE(p.err()) << p.err().Text();
  EXPECT_EQ(p.value().LowPower, true);
  err = host.SetSleep(false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(Must(host.Power()).SleepDisabled);
  // Two more changes, each followed by a full reading: 5 + 3 + 3.
  EXPECT_EQ(Runs(), 11);

  // A failed mutation invalidates all the same: the setting may have changed.
  Sim({"pmset", root_, "fail", "set"});
  err = host.SetSleep(true);
  // pmset's own account of the failure travels with the error.
  EXPECT_EQ(err.Text(), "run " + Pmset() + ": exit status 1\npmset: simulated failure of set");
  EXPECT_FALSE(host.Power().err());
  // The failed change still counts as a run, and the reading after it adds two: 11 + 1 + 2.
  EXPECT_EQ(Runs(), 14);

  // pmset that accepts but does not apply a change shows up in the reading, not as an error.
  Sim({"pmset", root_, "fail", "none"});
  Sim({"pmset", root_, "ignore", "on"});
  EXPECT_FALSE(host.SetSleep(true));
  EXPECT_FALSE(Must(host.Power()).SleepDisabled);
}

// pmset's record proves which masks are the guard's. A lease cut short while its change was
// pending, over sleep the administrator had disabled with masks of their own, is torn down at
// once: pmset removes only what it recorded (nothing), and the administrator's masks stay.
TEST_F(NativeHostPower, APendingChangeOverTheAdministratorsMasksEndsWithoutTouchingThem) {
  auto host = std::make_shared<NativeHost>(root_, Manual());
  Result<std::string> boot = host->BootID();
  ASSERT_FALSE(boot.err()) << boot.err().Text();
  testing::CallLog log;
  auto journal = std::make_shared<testing::MemoryJournal>(&log);
  Lease lease;
  lease.ID = "0123456789abcdef0123456789abcdef";
  lease.Peer = Peer{4242, 99999, 1, true};
  lease.Boot = boot.value();
  lease.SleepPending = true;
  journal->stored = lease;
  const std::string units = root_ + "/etc/systemd/system";
  fs::create_directories(units);
  for (const char* unit : {"sleep.target", "suspend.target", "hibernate.target",
                           "hybrid-sleep.target", "suspend-then-hibernate.target"}) {
    // A systemd unit linked to /dev/null is masked. These links are made directly, not by pmset,
    // so pmset has no record of them.
    fs::create_symlink("/dev/null", units + "/" + unit);
  }
  Result<std::unique_ptr<Engine>> engine = NewEngine(host, journal);
  ASSERT_FALSE(engine.err()) << engine.err().Text();
  EXPECT_FALSE((*engine.value()).Tick());
  EXPECT_EQ((*engine.value()).Snapshot(lease.Peer).Phase, "off");
  EXPECT_EQ(journal->stored, std::nullopt);
  // The administrator's masks still count as disabled sleep after the lease has ended.
  EXPECT_TRUE(Must(host->Power()).SleepDisabled);
  EXPECT_EQ(fs::read_symlink(units + "/suspend.target"), "/dev/null");
}

TEST_F(NativeHostPower, FailedReadingsCacheNothing) {
  NativeHost host(root_, Manual());
  Sim({"pmset", root_, "fail", "custom"});
  PowerReading failed = host.Reading();
  // Unlike a failed change, a failed reading carries only the run's error, without pmset's own
  // message.
  EXPECT_EQ(failed.err.Text(), "run " + Pmset() + ": exit status 1");
  EXPECT_EQ(failed.power.Percent, 80) << "the probe's reading comes with the error";
  EXPECT_EQ(Runs(), 2);
  Sim({"pmset", root_, "fail", "none"});
  Result<system::Power> p = host.Power();
  ASSERT_FALSE(p.err()) << p.err().Text();
  // The earlier live output was good but was not kept, so both readings run again.
  EXPECT_EQ(Runs(), 4);

  // Malformed live output: the reader's error, and no cache either.
  std::ofstream(dir_ + "/live") << "System-wide power settings:\n SleepDisabled maybe\n";
  Sim({"pmset", root_, "live-output", dir_ + "/live"});
  // The first host now holds a good cache and its clock stands still, so it would never see the
  // malformed output.
  NativeHost fresh(root_, Manual());
  p = fresh.Power();
  EXPECT_EQ(p.err().Text(), "pmset SleepDisabled value \"maybe\" is invalid");
  EXPECT_EQ(Runs(), 5) << "custom is not read after a bad live reading";
  p = fresh.Power();
  EXPECT_EQ(Runs(), 6);

  // Custom output the low-power reader does not understand leaves low power undetermined.
  Sim({"pmset", root_, "live-output", "none"});
  std::ofstream(dir_ + "/custom") << "Battery Power:\n lowpowermode\n\xff\xfe\n";
  Sim({"pmset", root_, "custom-output", dir_ + "/custom"});
  // Both earlier readings of this host failed, so its cache is still empty and this call runs
  // pmset.
  p = fresh.Power();
  ASSERT_FALSE(p.err()) << p.err().Text();
  EXPECT_EQ(p.value().LowPower, std::nullopt);

  // No pmset at all.
  fs::remove(Pmset());
  NativeHost missing(root_);
  p = missing.Power();
  EXPECT_EQ(p.err().Text(), "start " + Pmset() + ": exec: No such file or directory");
}

// Each half waits out the real five-second deadline, so this test takes about ten seconds. In the
// first half the live reading succeeds and the hung custom reading gets what is left of the shared
// deadline.
TEST_F(NativeHostPower, HungPmsetIsKilledAtTheDeadline) {
  NativeHost host(root_);
  Sim({"pmset", root_, "hang", "custom"});
  Result<system::Power> p = host.Power();
  EXPECT_TRUE(Is(p.err(), sysproc::ErrDeadlineExceeded())) << p.err().Text();
  EXPECT_EQ(p.err().Text(), "run " + Pmset() + ": deadline-exceeded");

  Sim({"pmset", root_, "hang", "set"});
  Error err = host.SetSleep(true);
  EXPECT_TRUE(Is(err, sysproc::ErrDeadlineExceeded())) << err.Text();
}

TEST_F(NativeHostPower, MutationNeedsRootAndLeavesTheCacheAlone) {
  NativeHost host(root_);
  ASSERT_FALSE(host.Power().err());
  const int before = Runs();
  // Root is given up in a child process, since the parent needs it for later tests. The child
  // starts with a copy of the host, cache included.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    if (host.SetSleep(true).Text() != "privileged-helper-required") code |= 1;
    if (host.SetLowPower(false).Text() != "privileged-helper-required") code |= 2;
    Result<system::Power> p = host.Power();  // still cached: no pmset run as this user
    if (p.err()) code |= 4;
    // _exit skips the destructors and exit handlers, so the child does not clean up what the
    // parent still uses. Each bit of the code names one failed check.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The refused changes return before pmset is started and before the cache is invalidated, so the
  // count stands still.
  EXPECT_EQ(Runs(), before);
}

TEST(NativeHostPowerEnv, MutationEnvironmentIsTheHostMutationLane) {
  ASSERT_EQ(setenv("NODE_OPTIONS", "--require=/tmp/evil.js", 1), 0);
  ASSERT_EQ(setenv("QUIL_TEST_MARK", "kept", 1), 0);
  ::testing::internal::CaptureStderr();
  // The environment is read at the call, so the two variables set above are part of its input.
  std::vector<std::string> env = nativePowerMutationEnv();
  ::testing::internal::GetCapturedStderr();
  unsetenv("NODE_OPTIONS");
  unsetenv("QUIL_TEST_MARK");
  bool mark = false;
  for (const std::string& e : env) {
    // A match at position 0 means the entry starts with the name, so any value of the variable is
    // caught.
    EXPECT_NE(e.rfind("NODE_OPTIONS=", 0), 0u) << e;
    if (e == "QUIL_TEST_MARK=kept") mark = true;
  }
  EXPECT_TRUE(mark);
}

}  // namespace
}  // namespace quil::keepawake
