/*
 * Checks that the monitor reports its first status and then only changes, and that joining a
 * simulated hotspot brings the network path online. The monitor runs on its own queue, so the test
 * polls a counter under a mutex instead of expecting reports at fixed times.
 */
#include "backend/simulated/netpath/netpath.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "backend/simulated/simstate/simstate_test_root.h"
#include "backend/simulated/wifi/wifi.h"
#include "tests/must.h"

namespace quil::netpath {
namespace {

using namespace std::chrono_literals;

TEST(NetPathTest, MonitorReportsOnceAtStartAndThenOnChange) {
  simstate::testing::ScopedRoot root;
  dispatch::Queue queue("com.mirdle.quil.test.netpath");
  std::mutex mu;
  std::vector<Status> seen;
  Monitor monitor(
      queue,
      [&](Status s) {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(s);
      },
      5ms);
  monitor.Start();
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return seen.size();
  };
  // The first report must arrive before the status is changed. Otherwise the first tick could
  // already see kUnsatisfied, and the list would hold one entry instead of two.
  for (int i = 0; i < 2000 && count() < 1; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(SetCurrent(Status::kUnsatisfied));
  for (int i = 0; i < 2000 && count() < 2; ++i) std::this_thread::sleep_for(1ms);
  // Cancelling on the monitor's own queue means no tick is running at that moment, so no handler
  // call can still be under way afterwards.
  queue.Sync([&] { monitor.Cancel(); });
  ASSERT_FALSE(SetCurrent(Status::kSatisfied));
  // Six poll lengths of 5 ms give a tick that outlived the cancel the chance to add a third entry.
  std::this_thread::sleep_for(30ms);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen, (std::vector<Status>{Status::kSatisfied, Status::kUnsatisfied}));
}

TEST(WifiTest, JoiningTheHotspotPutsTheMachineOnline) {
  simstate::testing::ScopedRoot root;
  ASSERT_FALSE(SetCurrent(Status::kUnsatisfied));
  ASSERT_FALSE(simstate::Write(geteuid(), wifi::kStateFile,
                               R"({"interface":"en0","current":"Home","networks":[)"
                               R"({"ssid":"Phone","bssid":"b1","password":"right-pass"}]})"));
  std::shared_ptr<wifi::Interface> iface = wifi::DefaultInterface();
  ASSERT_TRUE(iface);
  Result<std::vector<wifi::Network>> scan = iface->ScanForNetworks("Phone");
  ASSERT_FALSE(scan.err());
  ASSERT_EQ(scan.value().size(), 1u);
  EXPECT_TRUE(Must(iface->ScanForNetworks("Other")).empty());
  // An Error is true when it holds a failure, so this expects the wrong password to be refused.
  // The next two checks show that the refusal changed neither the joined network nor the path.
  EXPECT_TRUE(iface->Associate(scan.value()[0], "wrong-pass"));
  EXPECT_EQ(iface->SSID(), "Home");
  EXPECT_EQ(Current(), Status::kUnsatisfied);
  EXPECT_FALSE(iface->Associate(scan.value()[0], "right-pass"));
  EXPECT_EQ(iface->SSID(), "Phone");
  EXPECT_EQ(Current(), Status::kSatisfied);
  // A null interface name stands for a machine without Wi-Fi, where no default interface is
  // returned.
  ASSERT_FALSE(simstate::Write(geteuid(), wifi::kStateFile, R"({"interface":null})"));
  EXPECT_FALSE(wifi::DefaultInterface());
}

}  // namespace
}  // namespace quil::netpath
