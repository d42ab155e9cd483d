// The pmset simulator and quilsim as the sandbox uses them: run for real inside a fresh root.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/contract/system/pmset.h"
#include "backend/primitives/sysproc/sysproc.h"
#include "gtest/gtest.h"
#include "tests/scratch_dir.h"

namespace quil {
namespace {

namespace fs = std::filesystem;

// Each test makes a fresh root with quilsim init inside a scratch directory, then runs the real
// programs against it and judges them by output and success. The two share no memory: what one
// command changes is seen by the next through files under the root. Init has to come first, since
// it puts in place the pmset that the Pmset helper starts from the root's usr/bin. Printed
// settings are also fed to system::ParseSleepDisabled, which ties the simulator's layout to the
// parser the backend uses.
class PmsetSim : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ + "/root";
    ASSERT_FALSE(Run(QUIL_QUILSIM, {"init", root_}).err);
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

  ::quil::testing::ScratchDir scratch_;
  // Members are initialised in declaration order, so scratch_ has to stay declared above this
  // line.
  std::string dir_ = scratch_.path();
  std::string root_;
};

TEST_F(PmsetSim, PrintsPmsetLayoutAndChangesOnlyForRoot) {
  Result<std::string> live = Pmset({"-g", "live"});
  ASSERT_FALSE(live.err) << live.err.Text();
  // rfind from position 0 can match only at the start, so 0 means the text is a prefix. The two
  // headings follow each other directly: before the first change there is no SleepDisabled line
  // between them.
  EXPECT_EQ(live.value.rfind("System-wide power settings:\nCurrently in use:\n standby", 0), 0u)
      << live.value;
  EXPECT_EQ(Pmset({"-g"}).value, live.value);
  // With that line absent the parser still answers, and the answer is false.
  EXPECT_EQ(system::ParseSleepDisabled(live.value).value, false);

  Result<std::string> refused = Pmset({"-a", "disablesleep", "1"}, /*unprivileged=*/true);
  EXPECT_TRUE(refused.err);
  EXPECT_FALSE(Pmset({"-a", "disablesleep", "1"}).err);
  live = Pmset({"-g", "live"});
  EXPECT_NE(live.value.find("System-wide power settings:\n SleepDisabled\t\t1\n"),
            std::string::npos);
  EXPECT_EQ(system::ParseSleepDisabled(live.value).value, true);

  // A desktop shows only the AC section; a laptop both, each with its own low-power line.
  EXPECT_EQ(Pmset({"-g", "custom"}).value.find("Battery Power:"), std::string::npos);
  ASSERT_FALSE(Run(QUIL_QUILSIM, {"battery", root_, "present"}).err);
  EXPECT_FALSE(Pmset({"-b", "lowpowermode", "1"}).err);
  std::string custom = Pmset({"-g", "custom"}).value;
  EXPECT_EQ(custom.rfind("Battery Power:\n", 0), 0u) << custom;
  const size_t ac = custom.find("AC Power:\n");
  ASSERT_NE(ac, std::string::npos);
  EXPECT_NE(custom.find(" lowpowermode         1\n"), std::string::npos);
  // The first 1 stands before the AC heading and the search from that heading on finds a 0, so -b
  // changed the battery section alone.
  EXPECT_LT(custom.find(" lowpowermode         1\n"), ac);
  EXPECT_NE(custom.find(" lowpowermode         0\n", ac), std::string::npos);

  // In order: no arguments, an unknown query, a value that is not a number, and a setting this
  // command does not change.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {}, {"-g", "everything"}, {"-a", "disablesleep", "yes"}, {"-a", "sleep", "0"}}) {
    EXPECT_TRUE(Pmset(bad).err);
  }
  // Only the state file and the run log remain: no temporary file left behind.
  for (const auto& e : fs::directory_iterator(root_ + "/private/var/db/pmset-sim")) {
    const std::string name = e.path().filename();
    EXPECT_TRUE(name == "state" || name == "runs" || name == "lock") << name;
  }
}

TEST_F(PmsetSim, QuilsimRefusesBadArguments) {
  EXPECT_TRUE(Run(QUIL_QUILSIM, {}).err);
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"nonsense", root_}).err);
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"battery", root_, "present", "101"}).err);
  // Init makes a machine without a battery, so a percentage is refused until "present" has been
  // given.
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"battery", root_, "percent", "5"}).err) << "no battery yet";
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"lid", root_, "ajar"}).err);
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"thermal", root_, "4"}).err);
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"pmset", root_, "fail", "everything"}).err);
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"init", "relative/root"}).err);
  Result<std::string> help = Run(QUIL_QUILSIM, {"help"});
  EXPECT_FALSE(help.err);
  EXPECT_NE(help.value.find("  lid <root>"), std::string::npos);
}

}  // namespace
}  // namespace quil
