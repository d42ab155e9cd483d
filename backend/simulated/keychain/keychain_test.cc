/*
 * Takes one item through its life in a fresh state root: missing, added, refused as a duplicate,
 * updated, read back, and finally locked. The steps build on each other, so their order matters.
 */
#include "backend/simulated/keychain/keychain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "backend/simulated/simstate/simstate_test_root.h"

namespace quil::keychain {
namespace {

TEST(KeychainTest, UpdateOrAddOneItemAndReadItBack) {
  simstate::testing::ScopedRoot root;
  const Query q{"com.example.service", "scope/Phone"};
  std::string data;
  EXPECT_EQ(CopyData(q, &data), kErrItemNotFound);
  // Update must not create the item; otherwise the Add that follows would report a duplicate.
  EXPECT_EQ(Update(q, "first-pass"), kErrItemNotFound);
  EXPECT_EQ(Add(q, "first-pass"), kSuccess);
  EXPECT_EQ(Add(q, "other"), kErrDuplicateItem);
  EXPECT_EQ(Update(q, "second-pass"), kSuccess);
  EXPECT_EQ(CopyData(q, &data), kSuccess);
  EXPECT_EQ(data, "second-pass");
  EXPECT_EQ(CopyData(Query{"com.example.service", "scope/Other"}, &data), kErrItemNotFound);
  ASSERT_EQ(List().size(), 1u);

  // Data is kept encoded, so a stray look at the file does not show it.
  std::ifstream in(simstate::UserDir(geteuid()) + "/" + kStateFile);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("second-pass"), std::string::npos);

  // There is no keychain call for locking, so the test sets the flag in the state file. The item
  // still exists, which shows that the lock is checked before the search.
  ASSERT_FALSE(simstate::Update(geteuid(), kStateFile, [](nlohmann::json& s) {
    s["locked"] = true;
    return Error();
  }));
  EXPECT_EQ(CopyData(q, &data), kErrInteractionNotAllowed);
  EXPECT_EQ(Update(q, "third-pass"), kErrInteractionNotAllowed);
}

}  // namespace
}  // namespace quil::keychain
