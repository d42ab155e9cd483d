/*
 * Runs Build on small hand-written environments and checks two results side by side: the entries
 * the child gets, in order, and the records written to standard error. Since each record is
 * written once per process, the fixture clears that memory before every test, and within a test a
 * repeated call is expected to be silent. The remaining tests cover the splitting of entries and
 * the abort on an unknown lane.
 */
#include "backend/primitives/envcontract/envcontract.h"

#include <regex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quil::envcontract {
namespace {

using ::testing::ElementsAre;

// The records written while fn runs, without their date and time.
template <class Fn>
std::vector<std::string> Logged(Fn fn) {
  // Everything written to standard error while fn runs is captured, so fn should make no other
  // output there.
  testing::internal::CaptureStderr();
  fn();
  std::string text = testing::internal::GetCapturedStderr();
  std::vector<std::string> records;
  static const std::regex kLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO (.*)$)");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // Without a final newline nl is npos; the oversized length is then cut by substr to the rest
    // of the text.
    std::string line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    std::smatch m;
    if (std::regex_match(line, m, kLine)) {
      records.push_back(m[1]);
    } else {
      // Lines of another shape are kept and marked rather than skipped, so stray output makes the
      // comparison fail.
      records.push_back("MALFORMED " + line);
    }
  }
  return records;
}

class EnvcontractBuild : public ::testing::Test {
 protected:
  void SetUp() override { ResetTelemetryForTesting(); }
};

TEST_F(EnvcontractBuild, StripsOnceLoggedAndAllowListReleases) {
  const std::vector<std::string> parent = {"NODE_OPTIONS=--x", "PATH=/usr/bin"};
  std::vector<std::string> child;
  EXPECT_THAT(Logged([&] { child = Build(kLaneHostMutation, parent); }),
              ElementsAre("env_key_stripped lane=host_mutation key=NODE_OPTIONS"));
  EXPECT_THAT(child, ElementsAre("PATH=/usr/bin"));
  // The same strip happens again, but its record was already written.
  EXPECT_THAT(Logged([&] { child = Build(kLaneHostMutation, parent); }), ElementsAre());

  std::vector<std::string> allowing = parent;
  // The blanks and the trailing comma check that items are trimmed and empty ones ignored.
  allowing.push_back("QUIL_ENV_ALLOW= NODE_OPTIONS ,");
  EXPECT_THAT(Logged([&] { child = Build(kLaneHostMutation, allowing); }),
              ElementsAre("env_key_allowed lane=host_mutation key=NODE_OPTIONS"));
  // The allow list itself is passed on to the child like an ordinary variable.
  EXPECT_THAT(child,
              ElementsAre("NODE_OPTIONS=--x", "PATH=/usr/bin", "QUIL_ENV_ALLOW= NODE_OPTIONS ,"));

  // Only the last allow list counts.
  std::vector<std::string> overridden = allowing;
  overridden.push_back("QUIL_ENV_ALLOW=OTHER");
  EXPECT_THAT(
      Build(kLaneHostMutation, overridden),
      ElementsAre("PATH=/usr/bin", "QUIL_ENV_ALLOW= NODE_OPTIONS ,", "QUIL_ENV_ALLOW=OTHER"));
}

// GIT_DIR is on the roster but not releasable, openclaw_token belongs to a prefix family, and
// SOMETHING_ELSE is unknown and so leaves no record.
TEST_F(EnvcontractBuild, AllowListRefusesWhatItCannotRelease) {
  const std::vector<std::string> parent = {
      "GIT_DIR=/x", "QUIL_ENV_ALLOW=  GIT_DIR\t,openclaw_token,SOMETHING_ELSE,,", "GIT_DIR=/y",
      "GIT_WORK_TREE=/w", "HOME=/h"};
  std::vector<std::string> child;
  // Refusals come first because the allow list is read before the entries are filtered. GIT_DIR
  // occurs twice and is stripped twice, yet gives one record.
  EXPECT_THAT(Logged([&] { child = Build(kLaneGitTool, parent); }),
              ElementsAre("env_key_allow_refused lane=git_tool key=GIT_DIR",
                          "env_key_allow_refused lane=git_tool key=OPENCLAW_TOKEN",
                          "env_key_stripped lane=git_tool key=GIT_DIR",
                          "env_key_stripped lane=git_tool key=GIT_WORK_TREE"));
  EXPECT_THAT(child, ElementsAre(parent[1], "HOME=/h"));
}

TEST_F(EnvcontractBuild, PrefixFamilyIsStrippedEverywhereAndNeverReleased) {
  for (Lane lane : {kLaneKernelSidecar, kLaneNodeBridge, kLanePlovernInstall, kLanePlovernRun,
                    kLaneManagedCLI, kLaneGitTool, kLaneHostMutation, kLaneSystemProbe}) {
    // The family matches in any letter case, while roster keys match exactly: lower-case
    // node_options is kept even in lanes that strip NODE_OPTIONS. The last two entries have no
    // usable key and must survive as they are.
    const std::vector<std::string> parent = {
        "openclaw_key=1",   "OpenClaw_Other=2", "QUIL_ENV_ALLOW=OPENCLAW_KEY",
        "node_options=--y", "=weird",           "noequals"};
    std::vector<std::string> child;
    std::vector<std::string> logs = Logged([&] { child = Build(lane, parent); });
    EXPECT_THAT(
        child, ElementsAre("QUIL_ENV_ALLOW=OPENCLAW_KEY", "node_options=--y", "=weird", "noequals"))
        << lane;
    const std::string l(lane);
    // The lane is part of what makes a record distinct, so each round logs its three lines again
    // without a reset.
    EXPECT_THAT(logs, ElementsAre("env_key_allow_refused lane=" + l + " key=OPENCLAW_KEY",
                                  "env_key_stripped lane=" + l + " key=OPENCLAW_KEY",
                                  "env_key_stripped lane=" + l + " key=OPENCLAW_OTHER"))
        << lane;
  }
}

TEST_F(EnvcontractBuild, ObservesWatchedKeysThatReachTheChild) {
  std::vector<std::string> child;
  // This lane does not strip NODE_OPTIONS, so the key is kept and merely noted.
  EXPECT_THAT(Logged([&] { child = Build(kLaneSystemProbe, {"NODE_OPTIONS=--x"}); }),
              ElementsAre("env_key_observed lane=system_probe key=NODE_OPTIONS"));
  EXPECT_THAT(child, ElementsAre("NODE_OPTIONS=--x"));
  // An empty value is not worth a record.
  EXPECT_THAT(Logged([&] { Build(kLaneKernelSidecar, {"NODE_OPTIONS="}); }), ElementsAre());

  // The registry key is a roster entry and is reported first, in its own spelling. The three cache
  // entries collapse into one upper-case record, and npm_config_empty is left out because its last
  // value is empty.
  EXPECT_THAT(Logged([&] {
                child = Build(kLaneManagedCLI, {"npm_config_cache=/c", "npm_config_registry=r",
                                                "npm_config_cache=/d", "NPM_CONFIG_CACHE=/e",
                                                "npm_config_empty=x", "npm_config_empty="});
              }),
              ElementsAre("env_key_observed lane=managed_cli key=npm_config_registry",
                          "env_key_observed lane=managed_cli key=NPM_CONFIG_CACHE"));
  // Observing removes nothing: all six entries reach the child, duplicates included.
  EXPECT_EQ(child.size(), 6u);
}

TEST_F(EnvcontractBuild, LogLinesNeverCarryValuesOrRawControlCharacters) {
  std::vector<std::string> logs = Logged([&] {
    // The first key contains a line break and runs up to the first "=". Written raw, it would
    // start a second line that looks like a record of its own; it has to appear quoted and escaped
    // instead.
    Build(kLaneHostMutation, {"OPENCLAW_X\nforged line=secret-value", "NODE_OPTIONS=secret"});
  });
  EXPECT_THAT(logs,
              ElementsAre("env_key_stripped lane=host_mutation key=\"OPENCLAW_X\\nFORGED LINE\"",
                          "env_key_stripped lane=host_mutation key=NODE_OPTIONS"));
}

TEST(EnvcontractSplitKV, SplitsAtTheFirstEquals) {
  KV kv = SplitKV("A=b=c");
  EXPECT_TRUE(kv.ok);
  EXPECT_EQ(kv.key, "A");
  EXPECT_EQ(kv.value, "b=c");
  EXPECT_FALSE(SplitKV("=A").ok);
  EXPECT_FALSE(SplitKV("A").ok);
  // An empty value is still a valid entry; only a missing or leading "=" makes it unusable.
  EXPECT_TRUE(SplitKV("A=").ok);
}

TEST(EnvcontractBuildDeathTest, UnregisteredLaneStopsTheProcess) {
  EXPECT_FALSE(registered("shell"));
  // The expected text is a regular expression, hence the escaped parentheses. The call dies in a
  // child process, so the test run itself goes on.
  EXPECT_DEATH(Build("shell", {}),
               "envcontract: unregistered lane \"shell\" — the lane set is closed \\(EE-P3\\); "
               "register the lane in backend/primitives/envcontract before spawning with it");
}

}  // namespace
}  // namespace quil::envcontract
