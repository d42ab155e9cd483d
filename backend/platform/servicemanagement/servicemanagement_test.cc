/*
 * Checks service registration and activity bookkeeping against simulated state. Each test first
 * creates a ScopedRoot, which points the state at a fresh directory and removes it afterwards, so
 * nothing carries over between tests.
 */
#include "backend/platform/servicemanagement/servicemanagement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "backend/platform/activity/activity.h"
#include "backend/platform/simstate/simstate_test_root.h"
#include "backend/platform/workspace/workspace.h"

namespace quil::servicemanagement {
namespace {

constexpr char kPlist[] = "com.mirdle.quil.keepawake.plist";

TEST(ServiceManagementTest, RegistrationFollowsTheConfiguredOutcome) {
  simstate::testing::ScopedRoot root;
  DaemonService service = DaemonService::ForPlist(kPlist);
  // The new root holds no state yet, so the service is unknown and cannot be registered.
  EXPECT_EQ(service.status(), Status::kNotFound);
  EXPECT_EQ(service.Register().Text(), "service-not-found");
  // Writes the service's current word and the outcome the next Register() is to have. The lambda
  // must return void because ASSERT_FALSE leaves it with a plain return.
  auto set = [](const std::string& status, const std::string& mode) {
    ASSERT_FALSE(simstate::Update(geteuid(), kStateFile, [&](nlohmann::json& s) {
      s["services"][kPlist] = status;
      s["register"] = mode;
      return Error();
    }));
  };
  set("not-registered", "approval");
  EXPECT_EQ(service.status(), Status::kNotRegistered);
  EXPECT_FALSE(service.Register());
  EXPECT_EQ(service.status(), Status::kRequiresApproval);
  set("not-registered", "refuse");
  EXPECT_EQ(service.Register().Text(), "registration-refused");
  // A refusal must leave the stored status as it was.
  EXPECT_EQ(service.status(), Status::kNotRegistered);
  set("not-registered", "enable");
  EXPECT_FALSE(service.Register());
  EXPECT_EQ(service.status(), Status::kEnabled);

  OpenSystemSettingsLoginItems();
  EXPECT_EQ(workspace::OpenedURLs(), std::vector<std::string>{kLoginItemsURL});
}

TEST(ActivityTest, BeginListEnd) {
  simstate::testing::ScopedRoot root;
  const uint64_t a = activity::Begin(activity::kUserInitiatedAllowingIdleSystemSleep, "one");
  const uint64_t b = activity::Begin(activity::kUserInitiatedAllowingIdleSystemSleep, "two");
  ASSERT_NE(a, 0u);
  ASSERT_NE(a, b);
  std::vector<activity::Activity> active = activity::Active();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].pid, getpid());
  EXPECT_EQ(active[0].options, 0xEFFFFFu);
  // Ending the older activity must leave the newer one, which shows that the identifier selects
  // what is removed.
  activity::End(a);
  active = activity::Active();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].reason, "two");
}

}  // namespace
}  // namespace quil::servicemanagement
