// A sandbox root that another user planted or can swap is refused, by the tests' fixture and by
// the scripts alike, in the same words; emptying a root never reaches outside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "backend/primitives/sysproc/sysproc.h"
#include "tests/e2e/sandbox_root.h"
#include "tests/scratch_dir.h"

namespace quil::e2e {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kStranger = 23456;

// What the scripts' check says of dir: empty when it passes.
std::string ScriptSays(const std::string& dir) {
  sysproc::Cmd cmd =
      sysproc::CommandContext(sysproc::Context::WithTimeout(std::chrono::seconds(30)), "/bin/bash",
                              {QUIL_SANDBOX_ROOT_SH, "check", dir});
  cmd.errors_to_output = true;
  // A refusal exits 1; its words are the answer.
  return cmd.Capture().output;
}

class SandboxRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "planting another user's directory needs root";
    // Another user's tree, and a directory of theirs holding one of ours.
    Dir("theirs", 0755, kStranger);
    Dir("theirs/inner", 0755, 0);
    std::ofstream(base_.Join("theirs/keep")) << "theirs";
  }

  std::string Dir(const std::string& name, mode_t mode, uid_t owner) {
    const std::string path = base_.Join(name);
    fs::create_directory(path);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(chown(path.c_str(), owner, 0), 0);
    return path;
  }

  quil::testing::ScratchDir base_;
};

TEST_F(SandboxRootTest, PlantedOrSwappableRootsAreRefusedInTheSameWords) {
  ASSERT_EQ(symlink(base_.Join("theirs").c_str(), base_.Join("link").c_str()), 0);
  std::ofstream(base_.Join("file")) << "x";
  Dir("open", 0777, 0);
  const std::string good = Dir("good", 0755, 0);
  struct Case {
    std::string root;
    std::string why;  // empty: accepted
  };
  for (const Case& c : {
           Case{base_.Join("link"), "it is a symbolic link"},
           Case{base_.Join("theirs"), "it belongs to user 23456, not to user 0"},
           Case{base_.Join("open"), "it is writable by other users"},
           Case{base_.Join("file"), "it is not a directory"},
           Case{base_.Join("missing"), "it does not exist"},
           Case{base_.Join("theirs/inner"),
                "its parent " + base_.Join("theirs") + " belongs to user 23456"},
           Case{base_.Join("link/inner"),
                "its parent " + base_.Join("link") + " is a symbolic link (give the real path)"},
           Case{base_.Join("open/x"),
                "its parent " + base_.Join("open") + " can be changed by other users"},
           Case{base_.path() + "/../" + fs::path(base_.path()).filename().string(),
                "not a plain absolute path"},
           Case{"relative/root", "not an absolute path"},
           Case{"/", "the machine's own root"},
           Case{good, ""},
       }) {
    Error err = CheckRoot(c.root);
    if (c.why.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(ScriptSays(c.root), "") << c.root;
      continue;
    }
    const std::string expected = "sandbox root " + c.root + ": " + c.why + "; refusing it";
    EXPECT_EQ(err.Text().rfind(expected, 0), 0u) << err.Text();
    EXPECT_EQ(ScriptSays(c.root), err.Text() + "\n") << c.root;
  }
}

TEST_F(SandboxRootTest, PreparingEmptiesOnlyTheRootAndTouchesNothingPlanted) {
  // A link inside the root to another user's tree: their files stay.
  const std::string root = Dir("root", 0700, 0);
  fs::create_directories(root + "/var/run/deep");
  std::ofstream(root + "/var/run/deep/file") << "x";
  ASSERT_EQ(symlink(base_.Join("theirs").c_str(), (root + "/var/escape").c_str()), 0);
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
  Error err = PrepareRoot(root);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_EQ(quil::testing::ModeOf(root), 0755);
  EXPECT_EQ(quil::testing::ReadAll(base_.Join("theirs/keep")), "theirs");

  // Planted roots are refused and left as they are.
  ASSERT_EQ(symlink(base_.Join("theirs").c_str(), base_.Join("link").c_str()), 0);
  for (const std::string& planted : {base_.Join("link"), base_.Join("theirs")}) {
    err = PrepareRoot(planted);
    EXPECT_NE(err.Text().find("refusing it"), std::string::npos) << err.Text();
    EXPECT_EQ(quil::testing::ReadAll(base_.Join("theirs/keep")), "theirs");
  }
  // Nothing is made below another user's directory.
  EXPECT_TRUE(PrepareRoot(base_.Join("theirs/new")));
  EXPECT_FALSE(fs::exists(base_.Join("theirs/new")));

  // A root that went missing (the temporary directory was cleaned) is made afresh.
  const std::string gone = base_.Join("gone");
  err = PrepareRoot(gone);
  ASSERT_FALSE(err) << err.Text();
  struct stat st {};
  ASSERT_EQ(lstat(gone.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace quil::e2e
