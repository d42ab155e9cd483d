// The exported entries over the process's one bridge, as an application calls them.
#include "backend/edge/client/quil_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "backend/contract/keepawake/wire.h"
#include "backend/edge/client/process_activity.h"
#include "backend/simulated/activity/activity.h"
#include "backend/simulated/simstate/simstate_test_root.h"

namespace quil::keepawake {
namespace {

// Four ways to fail before any method is reached: JSON that is no object, JSON cut short, a byte
// that is not UTF-8, and a text of 65549 bytes.
TEST(QuilClientTest, InvalidRequestTexts) {
  const std::string expected = R"({"error":"invalid-request","status":{"apps":[]}})";
  for (const std::string& text :
       {std::string("[1]"), std::string("{"), std::string("{\"method\":\"st\xff\"}"),
        "{\"method\":\"" + std::string(65536, 'a') + "\"}"}) {
    char* out = quilGuardClientCall(text.c_str());
    ASSERT_NE(out, nullptr);
    // Both sides are parsed, so key order and spacing do not matter.
    EXPECT_EQ(JSONDictionary::parse(out), JSONDictionary::parse(expected));
    std::free(out);
  }
  // This test program is not signed as the application.
  char* out = quilGuardClientCall(R"({"method":"status"})");
  EXPECT_EQ(JSONDictionary::parse(out)["status"]["reason"], "signed-app-required");
  std::free(out);
}

TEST(QuilClientTest, ProcessActivityLastsFromBeginToEnd) {
  // The simulated state gets a root of its own, so the list of active activities starts from
  // nothing the machine holds.
  simstate::testing::ScopedRoot root;
  void* token = quilBeginProcessActivity("Backing up");
  ASSERT_NE(token, nullptr);
  ASSERT_EQ(activity::Active().size(), 1u);
  EXPECT_EQ(activity::Active()[0].reason, "Backing up");
  // This also frees the token, so it must not be passed again.
  quilEndProcessActivity(token);
  EXPECT_TRUE(activity::Active().empty());
  quilEndProcessActivity(nullptr);  // nothing to end
}

}  // namespace
}  // namespace quil::keepawake
