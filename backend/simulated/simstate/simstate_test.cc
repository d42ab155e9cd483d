#include "backend/simulated/simstate/simstate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "backend/simulated/simstate/simstate_test_root.h"
#include "tests/must.h"

namespace quil::simstate {
namespace {

constexpr uid_t kNobody = 65534;

TEST(SimStateTest, PrivateFilesOfTheirUser) {
  testing::ScopedRoot root;
  EXPECT_FALSE(Must(Read(geteuid(), "a.json")).has_value());
  ASSERT_FALSE(Write(geteuid(), "a.json", "{\"x\":1}"));
  Result<std::optional<std::string>> got = Read(geteuid(), "a.json");
  ASSERT_FALSE(got.err());
  EXPECT_EQ(got.value(), "{\"x\":1}");
  struct stat st {};
  ASSERT_EQ(stat((UserDir(geteuid()) + "/a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(UserDir(geteuid()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  if (geteuid() == 0) {
    // Root writing for a user hands folder and file to that user.
    ASSERT_FALSE(Update(kNobody, "b.json", [](nlohmann::json& s) {
      s["n"] = 1;
      return Error();
    }));
    ASSERT_EQ(stat((UserDir(kNobody) + "/b.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(Must(ReadJSON(kNobody, "b.json"))["n"], 1);
  }

  // State that others could read is refused, not repaired.
  ASSERT_EQ(chmod((UserDir(geteuid()) + "/a.json").c_str(), 0644), 0);
  EXPECT_TRUE(Read(geteuid(), "a.json").err());
  ASSERT_EQ(chmod(UserDir(geteuid()).c_str(), 0755), 0);
  EXPECT_TRUE(Read(geteuid(), "a.json").err());
  EXPECT_TRUE(Write(geteuid(), "c.json", "{}"));
  struct stat after {};
  ASSERT_EQ(stat(UserDir(geteuid()).c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0755u);
}

// A read that follows another gives what the file holds now: a replaced file, a change in place
// of the same size, and a folder opened to others after the first read all show at the next.
TEST(SimStateTest, RepeatedReadsFollowTheFileAndItsFolder) {
  testing::ScopedRoot root;
  const std::string path = UserDir(geteuid()) + "/r.json";
  ASSERT_FALSE(Write(geteuid(), "r.json", "1"));
  EXPECT_EQ(Must(Read(geteuid(), "r.json")), "1");
  ASSERT_FALSE(Write(geteuid(), "r.json", "2"));
  EXPECT_EQ(Must(Read(geteuid(), "r.json")), "2");
  {
    std::ofstream in_place(path, std::ios::trunc);
    in_place << "3";
  }
  EXPECT_EQ(Must(Read(geteuid(), "r.json")), "3");
  ASSERT_EQ(chmod(UserDir(geteuid()).c_str(), 0755), 0);
  EXPECT_TRUE(Read(geteuid(), "r.json").err());
  ASSERT_EQ(chmod(UserDir(geteuid()).c_str(), 0700), 0);
  EXPECT_EQ(Must(Read(geteuid(), "r.json")), "3");
}

TEST(SimStateTest, UpdateKeepsTheFileWhenTheChangeFails) {
  testing::ScopedRoot root;
  ASSERT_FALSE(Write(geteuid(), "a.json", "{\"keep\":true}"));
  EXPECT_TRUE(Update(geteuid(), "a.json", [](nlohmann::json& s) {
    s["keep"] = false;
    return Error::New("no");
  }));
  EXPECT_EQ(Must(ReadJSON(geteuid(), "a.json"))["keep"], true);
  // A change that throws is an error, not a crash.
  EXPECT_TRUE(Update(geteuid(), "a.json", [](nlohmann::json& s) {
    (void)s.at("missing").get<int>();
    return Error();
  }));
  EXPECT_EQ(Get(nlohmann::json{{"n", "x"}}, "n", 5), 5);
  EXPECT_EQ(Get(nlohmann::json{{"n", 7}}, "n", 5), 7);
}

}  // namespace
}  // namespace quil::simstate
