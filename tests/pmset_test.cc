// pmset for Linux and quilsim as the sandbox uses them, run for real inside fresh scratch roots:
// sleep is the sleep units' masks, which systemd's own systemctl must read the same way, and
// low-power mode is the platform profile.
#include "tools/pmset/pmset.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "backend/contract/system/pmset.h"
#include "backend/primitives/sysproc/sysproc.h"
#include "gtest/gtest.h"
#include "tests/must.h"
#include "tests/scratch_dir.h"

namespace quil {
namespace {

namespace fs = std::filesystem;
using pmset::kSleepUnits;

class PmsetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ + "/root";
    fs::create_directories(root_);
    ASSERT_FALSE(Run(QUIL_QUILSIM, {"init", root_, "--pmset", QUIL_PMSET_AT_ROOT}).err());
  }

  Result<std::string> Run(const std::string& program, std::vector<std::string> args,
                          bool unprivileged = false) {
    sysproc::Cmd cmd = sysproc::CommandContext(
        sysproc::Context::WithTimeout(std::chrono::seconds(20)), program, std::move(args));
    if (unprivileged) cmd.credential = sysproc::Credential{65534, 65534, {65534}};
    return cmd.Output();
  }
  Result<std::string> Pmset(std::vector<std::string> args, bool unprivileged = false) {
    return Run(root_ + "/usr/bin/pmset", std::move(args), unprivileged);
  }
  bool Live() {
    Result<std::string> out = Pmset({"-g", "live"});
    EXPECT_FALSE(out.err()) << out.err().Text();
    Result<bool> v = system::ParseSleepDisabled(out.value());
    EXPECT_FALSE(v.err()) << v.err().Text() << "\n" << out.value();
    return v.value();
  }
  std::string Profile() {
    std::ifstream in(root_ + pmset::kProfile);
    std::string s;
    in >> s;
    return s;
  }
  std::string UnitPath(std::string_view unit) {
    return root_ + pmset::kUnitDirectory + "/" + std::string(unit);
  }

  // What systemd's own tool says about a unit in the root.
  std::string IsEnabled(std::string_view unit) {
    sysproc::Cmd cmd = sysproc::CommandContext(
        sysproc::Context::WithTimeout(std::chrono::seconds(20)), "/usr/bin/systemctl",
        {"--root", root_, "is-enabled", std::string(unit)});
    Result<std::string> out = cmd.Output();
    // systemctl exits 1 for anything but enabled; its answer is the output all the same.
    EXPECT_TRUE(!out.err() || As<sysproc::ExitError>(out.err()) != nullptr) << out.err().Text();
    while (!out.value().empty() && out.value().back() == '\n') out.value().pop_back();
    return out.value();
  }
  // pmset -g live and systemctl agree on every sleep unit.
  void ExpectAgreement(bool disabled) {
    EXPECT_EQ(Live(), disabled);
    for (std::string_view unit : kSleepUnits) {
      EXPECT_EQ(IsEnabled(unit), disabled ? "masked" : "static") << unit;
    }
  }

  ::quil::testing::ScratchDir scratch_;
  std::string dir_ = scratch_.path();
  std::string root_;
};

TEST_F(PmsetTest, SleepIsTheSleepUnitsMasksAsSystemctlReadsThem) {
  if (geteuid() != 0) GTEST_SKIP() << "changes need root";
  ExpectAgreement(false);
  EXPECT_EQ(Must(Pmset({"-g"})), Must(Pmset({"-g", "live"})));
  EXPECT_TRUE(Pmset({"-a", "disablesleep", "1"}, /*unprivileged=*/true).err());
  ExpectAgreement(false);

  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(Pmset({"-a", "disablesleep", "1"}).err());
    ExpectAgreement(true);
    ASSERT_FALSE(Pmset({"-a", "disablesleep", "1"}).err()) << "a repeated change is no error";
    ExpectAgreement(true);
    ASSERT_FALSE(Pmset({"-a", "disablesleep", "0"}).err());
    ExpectAgreement(false);
  }
  // The masks are exactly what systemctl mask makes.
  ASSERT_FALSE(Pmset({"-a", "disablesleep", "1"}).err());
  for (std::string_view unit : kSleepUnits) {
    EXPECT_EQ(fs::read_symlink(UnitPath(unit)), "/dev/null");
  }
  // pmset's record is private to root.
  struct stat st {};
  ASSERT_EQ(stat((root_ + pmset::kStateDirectory).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((root_ + pmset::kStateDirectory + "/" + pmset::kMaskRecord).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {}, {"-g", "everything"}, {"-a", "disablesleep", "yes"}, {"-a", "sleep", "0"}}) {
    EXPECT_TRUE(Pmset(bad).err());
  }
}

TEST_F(PmsetTest, UnitFilesOfOthersAreNeverTouched) {
  if (geteuid() != 0) GTEST_SKIP() << "changes need root";
  // The administrator masked hibernation long ago: pmset leaves that mask where it is.
  ASSERT_EQ(symlink("/dev/null", UnitPath("hibernate.target").c_str()), 0);
  Result<std::string> out = Pmset({"-g", "live"});
  ASSERT_FALSE(out.err()) << out.err().Text();
  EXPECT_NE(out.value().find(" SleepDisabled\t\t0\n SleepUnitsMasked\thibernate.target\n"),
            std::string::npos)
      << out.value();
  ASSERT_FALSE(Pmset({"-a", "disablesleep", "1"}).err());
  ExpectAgreement(true);
  ASSERT_FALSE(Pmset({"-a", "disablesleep", "0"}).err());
  EXPECT_FALSE(Live());
  EXPECT_EQ(IsEnabled("hibernate.target"), "masked");
  EXPECT_EQ(IsEnabled("suspend.target"), "static");

  // A unit file or a link elsewhere at a unit's place: a clear refusal, and nothing changes.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> place;
  };
  const Case cases[] = {
      {"unit file", [](const std::string& p) { std::ofstream(p) << "[Unit]\nDescription=Mine\n"; }},
      {"link elsewhere",
       [this](const std::string& p) {
         ASSERT_EQ(symlink((root_ + "/usr/lib/systemd/system/sleep.target").c_str(), p.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string at = UnitPath("suspend.target");
    c.place(at);
    auto describe = [&] {
      if (fs::is_symlink(at)) return "link to " + fs::read_symlink(at).string();
      std::ifstream in(at);
      return "file " + std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = describe();
    Result<std::string> refused = Pmset({"-a", "disablesleep", "1"});
    EXPECT_TRUE(refused.err());
    EXPECT_EQ(describe(), before);
    for (std::string_view unit : {"sleep.target", "hybrid-sleep.target"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(UnitPath(unit)))) << unit << " was masked";
    }
    EXPECT_FALSE(Pmset({"-a", "disablesleep", "0"}).err()) << "nothing of ours to remove";
    EXPECT_EQ(describe(), before);
    fs::remove(at);
  }
  pmset::Machine machine(root_);
  std::ofstream(UnitPath("sleep.target")) << "[Unit]\n";
  std::string notes;
  Error err = machine.SetSleepDisabled(true, &notes);
  EXPECT_EQ(err.Text(),
            "cannot disable sleep: these were not made by pmset and are left as they are:\n  " +
                UnitPath("sleep.target") + " (a unit file)");
}

// Runs a change in a child that is killed at its step'th change on disk; true when the change
// finished before reaching that step.
bool RunKilledAt(const std::string& root, int step,
                 const std::function<Error(pmset::Machine&)>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    int seen = 0;
    pmset::Machine m(root, [&](std::string_view) {
      if (seen++ == step) kill(getpid(), SIGKILL);
    });
    _exit(fn(m) ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "step " << step;
  return WIFEXITED(status);
}

TEST_F(PmsetTest, ChangesKilledAtEveryStepConvergeWhenRunAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "changes need root";
  // The administrator's own mask must survive every sweep.
  ASSERT_EQ(symlink("/dev/null", UnitPath("hybrid-sleep.target").c_str()), 0);
  ASSERT_FALSE(Run(QUIL_QUILSIM, {"profile", root_, "performance"}).err());
  std::string notes;
  auto mask = [&](pmset::Machine& m) { return m.SetSleepDisabled(true, &notes); };
  auto unmask = [&](pmset::Machine& m) { return m.SetSleepDisabled(false, &notes); };
  auto low_on = [](pmset::Machine& m) { return m.SetLowPower(true); };
  auto low_off = [](pmset::Machine& m) { return m.SetLowPower(false); };
  pmset::Machine machine(root_);
  int steps = 0;
  for (int step = 0;; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    const bool finished_on = RunKilledAt(root_, step, mask);
    EXPECT_FALSE(pmset::Machine(root_).SetSleepDisabled(true, &notes));
    ExpectAgreement(true);
    const bool finished_off = RunKilledAt(root_, step, unmask);
    EXPECT_FALSE(machine.SetSleepDisabled(false, &notes));
    EXPECT_FALSE(Live());
    for (std::string_view unit : kSleepUnits) {
      EXPECT_EQ(IsEnabled(unit), unit == "hybrid-sleep.target" ? "masked" : "static") << unit;
    }
    const bool finished_low = RunKilledAt(root_, step, low_on);
    EXPECT_FALSE(machine.SetLowPower(true));
    EXPECT_EQ(Profile(), "low-power");
    const bool finished_back = RunKilledAt(root_, step, low_off);
    EXPECT_FALSE(machine.SetLowPower(false));
    EXPECT_EQ(Profile(), "performance") << "the user's own profile is back";
    if (finished_on && finished_off && finished_low && finished_back) break;
    ++steps;
    ASSERT_LT(step, 20);
  }
  EXPECT_EQ(steps, 5) << "the record and four masks of ours";
  EXPECT_EQ(IsEnabled("hybrid-sleep.target"), "masked");
}

TEST_F(PmsetTest, LowPowerIsThePlatformProfile) {
  if (geteuid() != 0) GTEST_SKIP() << "changes need root";
  ASSERT_FALSE(Run(QUIL_QUILSIM, {"battery", root_, "present"}).err());
  auto lowpower_lines = [&](const std::string& value) {
    std::string custom = Must(Pmset({"-g", "custom"}));
    size_t n = 0;
    for (size_t at = custom.find(" lowpowermode         " + value + "\n"); at != std::string::npos;
         at = custom.find(" lowpowermode         " + value + "\n", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(lowpower_lines("0"), 2u) << "battery and AC both show the machine's profile";
  EXPECT_TRUE(Pmset({"-b", "lowpowermode", "1"}, /*unprivileged=*/true).err());
  ASSERT_FALSE(Pmset({"-b", "lowpowermode", "1"}).err());
  EXPECT_EQ(Profile(), "low-power");
  EXPECT_EQ(lowpower_lines("1"), 2u);
  EXPECT_NE(Must(Pmset({"-g", "live"})).find(" lowpowermode         1\n"), std::string::npos);
  ASSERT_FALSE(Pmset({"-b", "lowpowermode", "0"}).err());
  EXPECT_EQ(Profile(), "balanced");

  struct Case {
    const char* choices;
    const char* before;  // the user's profile
    const char* low;     // what low-power mode switches to
    const char* after;   // what switching back gives
  };
  const Case cases[] = {
      {"low-power balanced performance", "performance", "low-power", "performance"},
      {"quiet balanced performance", "balanced", "quiet", "balanced"},
      {"low-power quiet balanced", "quiet", "low-power", "quiet"},
      {"cool quiet balanced-performance performance", "performance", "quiet", "performance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choices);
    std::ofstream(root_ + pmset::kProfileChoices) << c.choices << "\n";
    ASSERT_FALSE(Run(QUIL_QUILSIM, {"profile", root_, c.before}).err());
    EXPECT_EQ(lowpower_lines("0"), 2u);
    ASSERT_FALSE(Pmset({"-b", "lowpowermode", "1"}).err());
    EXPECT_EQ(Profile(), c.low);
    EXPECT_EQ(lowpower_lines("1"), 2u);
    ASSERT_FALSE(Pmset({"-b", "lowpowermode", "1"}).err());
    ASSERT_FALSE(Pmset({"-b", "lowpowermode", "0"}).err());
    EXPECT_EQ(Profile(), c.after);
  }
  // Already low when asked: nothing to remember, and switching off gives balanced.
  std::ofstream(root_ + pmset::kProfileChoices) << "low-power balanced performance\n";
  ASSERT_FALSE(Run(QUIL_QUILSIM, {"profile", root_, "low-power"}).err());
  ASSERT_FALSE(Pmset({"-b", "lowpowermode", "1"}).err());
  ASSERT_FALSE(Pmset({"-b", "lowpowermode", "0"}).err());
  EXPECT_EQ(Profile(), "balanced");

  // No low profile offered, or no profile at all: a clear failure and no lowpowermode line.
  std::ofstream(root_ + pmset::kProfileChoices) << "balanced performance\n";
  EXPECT_EQ(pmset::Machine(root_).SetLowPower(true).Text(),
            "low power mode is not supported on this machine (profiles offered: balanced "
            "performance)");
  ASSERT_FALSE(Run(QUIL_QUILSIM, {"profile", root_, "absent"}).err());
  EXPECT_EQ(Must(Pmset({"-g", "custom"})).find("lowpowermode"), std::string::npos);
  EXPECT_EQ(Must(Pmset({"-g", "live"})).find("lowpowermode"), std::string::npos);
  EXPECT_EQ(pmset::Machine(root_).SetLowPower(true).Text(),
            "low power mode is not supported on this machine (no readable " + root_ +
                pmset::kProfile + ")");
  EXPECT_TRUE(Pmset({"-b", "lowpowermode", "1"}).err());
}

TEST_F(PmsetTest, ALiveServiceManagerReloadsAfterAChange) {
  if (geteuid() != 0) GTEST_SKIP() << "changes need root";
  fs::create_directories(root_ + pmset::kManagerRunning);
  const std::string log = dir_ + "/systemctl.log";
  std::ofstream(root_ + pmset::kSystemctl) << "#!/bin/sh\necho \"$@\" >> " << log << "\n[ -e "
                                           << dir_ << "/refuse ] && exit 1\nexit 0\n";
  chmod((root_ + pmset::kSystemctl).c_str(), 0755);
  auto calls = [&] {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };
  ASSERT_FALSE(Pmset({"-a", "disablesleep", "1"}).err());
  EXPECT_EQ(calls(), std::vector<std::string>{"daemon-reload"});
  ASSERT_FALSE(Pmset({"-a", "disablesleep", "1"}).err());
  EXPECT_EQ(calls().size(), 1u) << "nothing changed, nothing to reload";
  std::ofstream(dir_ + "/refuse");
  std::string notes;
  Error err = pmset::Machine(root_).SetSleepDisabled(false, &notes);
  EXPECT_EQ(err.Text().rfind("the service manager did not reload the sleep units: run ", 0), 0u)
      << err.Text();
  EXPECT_EQ(calls().size(), 2u);
  // Without the manager's runtime directory nothing is asked.
  fs::remove_all(root_ + "/run/systemd");
  ASSERT_FALSE(Pmset({"-a", "disablesleep", "1"}).err());
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(PmsetTest, QuilsimRefusesBadArgumentsAndTheMachineItself) {
  EXPECT_TRUE(Run(QUIL_QUILSIM, {}).err());
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"nonsense", root_}).err());
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"battery", root_, "present", "101"}).err());
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"battery", root_, "percent", "5"}).err()) << "no battery yet";
  ASSERT_FALSE(Run(QUIL_QUILSIM, {"lid", root_, "closed"}).err());
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"lid", root_, "ajar"}).err());
  EXPECT_TRUE(std::filesystem::exists(root_ + "/proc/acpi/button/lid/LID0/state"))
      << "a refused state took the old one away";
  // A root that init did not make is refused, and nothing is made there.
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"lid", dir_ + "/typo", "open"}).err());
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"registration", dir_, "nobody", "enabled"}).err());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/typo"));
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"thermal", root_, "4"}).err());
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"pmset", root_, "fail", "everything"}).err());
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"profile", root_, "turbo"}).err()) << "not offered";
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"init", "relative/root"}).err());
  // This build's own pmset serves this build's root only.
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"init", dir_ + "/other"}).err());
  for (const char* machine : {"/", "//", "/."}) {
    EXPECT_TRUE(Run(QUIL_QUILSIM, {"profile", machine, "low-power"}).err()) << machine;
    EXPECT_TRUE(Run(QUIL_QUILSIM, {"pmset", machine, "ignore", "on"}).err()) << machine;
  }
  Result<std::string> help = Run(QUIL_QUILSIM, {"help"});
  EXPECT_FALSE(help.err());
  EXPECT_NE(help.value().find("  profile <root>"), std::string::npos);
}

}  // namespace
}  // namespace quil
