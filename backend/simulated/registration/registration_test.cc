/*
 * Covers the registration service with both of its sources, the state file and the systemd units,
 * and also the activity list. Each test creates its own ScopedRoot first and builds its files
 * under it. The registration tests walk one daemon through several states in turn, so a step often
 * relies on what earlier steps left behind.
 */
#include "backend/simulated/registration/registration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backend/simulated/activity/activity.h"
#include "backend/simulated/simstate/simstate_test_root.h"
#include "backend/simulated/workspace/workspace.h"

namespace quil::registration {
namespace {

constexpr char kPlist[] = "com.mirdle.quil.keepawake.plist";

TEST(ServiceManagementTest, RegistrationFollowsTheConfiguredOutcome) {
  simstate::testing::ScopedRoot root;
  DaemonService service = DaemonService::ForPlist(kPlist);
  EXPECT_EQ(service.status(), Status::kNotFound);
  // With neither a state entry nor a unit there is nothing to register, and the error text names
  // that case.
  EXPECT_EQ(service.Register().Text(), "service-not-found");
  // Puts the daemon into a known status and chooses how the next Register will end.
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
  // The refusal is returned from inside the update, before anything is written, so the earlier
  // status must still stand.
  EXPECT_EQ(service.status(), Status::kNotRegistered);
  set("not-registered", "enable");
  EXPECT_FALSE(service.Register());
  EXPECT_EQ(service.status(), Status::kEnabled);

  OpenSystemSettingsLoginItems();
  EXPECT_EQ(workspace::OpenedURLs(), std::vector<std::string>{kLoginItemsURL});
}

// Where the user's state does not name the daemon (a real machine), the guard's systemd unit is
// its registration.
TEST(ServiceManagementTest, WithoutStateTheSystemdUnitIsTheRegistration) {
  simstate::testing::ScopedRoot root;
  const std::string units = simstate::Root() + "/usr/lib/systemd/system/";
  const std::string etc = simstate::Root() + "/etc/systemd/system/";
  DaemonService service = DaemonService::ForPlist(kPlist);
  EXPECT_EQ(service.status(), Status::kNotFound);
  std::filesystem::create_directories(units);
  std::filesystem::create_directories(etc + "multi-user.target.wants");
  // The content does not matter to status(), which only asks whether a regular file is there.
  std::ofstream(units + kGuardUnit) << "[Service]\n";
  EXPECT_EQ(service.status(), Status::kRequiresApproval) << "installed, not enabled";
  std::filesystem::create_symlink(units + kGuardUnit,
                                  etc + "multi-user.target.wants/" + kGuardUnit);
  EXPECT_EQ(service.status(), Status::kEnabled);
  // The unit in /usr/lib and its enabling link both remain, so this shows that a mask in /etc wins
  // over an enabled unit.
  std::filesystem::create_symlink("/dev/null", etc + kGuardUnit);
  EXPECT_EQ(service.status(), Status::kNotRegistered) << "masked";
  // The guard's unit files must not answer for another property list.
  EXPECT_EQ(DaemonService::ForPlist("com.example.other.plist").status(), Status::kNotFound);
  // The user's stand-in state, where it names the daemon, still speaks.
  ASSERT_FALSE(simstate::Update(geteuid(), kStateFile, [&](nlohmann::json& s) {
    // The mask is still in place, so kRequiresApproval can only come from the state file.
    s["services"][kPlist] = "requires-approval";
    return Error();
  }));
  EXPECT_EQ(service.status(), Status::kRequiresApproval);
}

TEST(ActivityTest, BeginListEnd) {
  simstate::testing::ScopedRoot root;
  const uint64_t a = activity::Begin(activity::kUserInitiatedAllowingIdleSystemSleep, "one");
  const uint64_t b = activity::Begin(activity::kUserInitiatedAllowingIdleSystemSleep, "two");
  ASSERT_NE(a, 0u);
  ASSERT_NE(a, b);
  std::vector<activity::Activity> active = activity::Active();
  // Both entries count as live because the test process that began them is still running with the
  // same pid and start time.
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].pid, getpid());
  EXPECT_EQ(active[0].options, 0xEFFFFFu);
  activity::End(a);
  active = activity::Active();
  // Ending the first activity must leave the second alone, although both belong to the same
  // process: entries are removed by token, not by pid.
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].reason, "two");
}

}  // namespace
}  // namespace quil::registration
