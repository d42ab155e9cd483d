/*
 * Drives the hotspot machine with guard replies and path reports, then checks its status word, its
 * target and the retry delays it armed. Replies enter through the bridge's Effects, path reports
 * come from the scripted platform, and most attempts are started by hand because the fixture's
 * timers are too long to fire. A join runs off the network queue, so a test waits for it to end
 * and then drains that queue before reading the outcome. The scan and join gates hold an attempt
 * at a chosen stage. The last two suites use the simulated system services and the bare credential
 * rules.
 */
#include <gtest/gtest.h>

#include <thread>

#include "backend/client/client.h"
#include "backend/client/client_test_platform.h"
#include "backend/simulated/activity/activity.h"
#include "backend/simulated/location/location.h"
#include "backend/simulated/netpath/netpath.h"
#include "backend/simulated/simstate/simstate_test_root.h"

namespace quil::keepawake {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedPlatform;

// Both scopes are 64 lowercase hex digits, the form validHotspotScope accepts; a shorter one would
// set no target.
const std::string kScope(64, 'a');
const std::string kOtherScope(64, 'b');

// Polls about once a millisecond for at least ten seconds in all. The last call after the loop
// catches a condition that became true during the final sleep.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// A guard reply as Effects and Decorate receive it. An empty error means the call succeeded; a
// non-empty one keeps a start from setting a target.
JSONDictionary Reply(bool owned, const std::string& phase, const std::string& network,
                     const std::string& session = "s1", const std::string& error = "") {
  return JSONDictionary{{"status",
                         {{"owned", owned},
                          {"phase", phase},
                          {"network", network},
                          {"sessionId", session},
                          {"revision", 1}}},
                        {"error", error}};
}

// The request that goes with a reply: a target needs both a good reply and a start like this one.
JSONDictionary Start(const std::string& ssid, const std::string& scope = kScope) {
  return JSONDictionary{{"method", "start"},
                        {"scope", scope},
                        {"config", {{"seconds", 600}, {"hotspot", true}, {"ssid", ssid}}}};
}

class HotspotTest : public ::testing::Test {
 protected:
  // The keychain key is service, a bar, then the account, which is scope/ssid as
  // hotspotKeychainQuery builds it. The machine starts on "Home" with "Phone" in range, so an
  // attempt has a real network change to make.
  void SetUp() override {
    platform_->keychain[std::string(kHotspotKeychainService) + "|" + kScope + "/Phone"] =
        "hotspot-pass";
    platform_->in_range = {wifi::Network{"Phone", "02:00:00:00:00:01"}};
    platform_->current_ssid = "Home";
  }
  // Also runs after a failed assertion, when a gate may still be closed. A join held there would
  // never end, and shutting the machine down waits for the join.
  void TearDown() override {
    platform_->scan_gate.Open();
    platform_->join_gate.Open();
    WaitFor([&] { return !Machine().JoinInFlight(); });
  }

  // A running lease with the hotspot, offline.
  void Target(const std::string& ssid = "Phone", const std::string& session = "s1") {
    // Effects only posts the target to the network queue, so without the drain a test could look
    // before BeginTarget has run.
    bridge_->Effects(Reply(true, "running", "configured", session), Start(ssid));
    Drain();
  }
  // Runs one whole attempt. The drain comes after the wait because the end of a join can leave
  // steps on the network queue, such as arming a retry or starting a queued target.
  void Attempt() {
    StartAttempt();
    ASSERT_TRUE(WaitFor([&] { return !Machine().JoinInFlight(); }));
    Drain();
  }
  // Returns once the attempt has been started, not finished, so that a test can act while a gate
  // holds it.
  void StartAttempt() {
    Machine().network().Sync([&] { Machine().AttemptJoin(); });
  }
  // An empty block run synchronously returns only after the steps queued before it.
  void Drain() {
    Machine().network().Sync([] {});
  }
  ClientHotspot& Machine() { return bridge_->hotspot(); }
  ClientHotspot::State View() { return Machine().Snapshot(); }
  std::vector<uint64_t> Armed() { return bridge_.timers->Delays(); }
  std::string Word() { return View().word; }

  // Declared before the bridge, which is built from it and is destroyed first.
  std::shared_ptr<ScriptedPlatform> platform_ = std::make_shared<ScriptedPlatform>();
  // Timers that would fire only after an hour: attempts are driven by the test.
  testing::TestBridge bridge_{platform_};
};

TEST_F(HotspotTest, OfflineTargetJoinsAndOnlineCancelsTheTimer) {
  Target();
  EXPECT_EQ(Word(), "checking-network");
  const uint64_t generation = View().generation;
  // The same target again changes nothing.
  Target();
  // An unchanged generation and a single monitor show that the repeat did not restart the target,
  // which would have made steps already armed stale.
  EXPECT_EQ(View().generation, generation);
  EXPECT_EQ(platform_->monitors, 1);

  platform_->Path(false);
  EXPECT_EQ(Word(), "offline");
  EXPECT_TRUE(View().timer);
  EXPECT_EQ(Armed(), std::vector<uint64_t>{5});
  platform_->Path(false);  // a repeated offline report does not re-arm
  EXPECT_EQ(Armed().size(), 1u);
  platform_->Path(true);  // back online within the delay
  EXPECT_EQ(Word(), "online");
  EXPECT_FALSE(View().timer);

  // Coming online cancelled the earlier timer, so a second offline report is needed to bring the
  // machine back to where it tries to join.
  platform_->Path(false);
  Attempt();
  EXPECT_EQ(Word(), "hotspot-associated");
  EXPECT_EQ(platform_->joins, 1);
  EXPECT_EQ(platform_->current_ssid, "Phone");
  // A successful attempt counts as a retry too, because the path may still not be reported online.
  EXPECT_EQ(View().retries, 1u);
  EXPECT_TRUE(View().timer);  // checked again later, unless reported online
  // The word replaces the guard's "network" only for the owner's configured lease.
  JSONDictionary decorated = Machine().Decorate(Reply(true, "running", "configured"));
  EXPECT_EQ(decorated["status"]["network"], "hotspot-associated");
  // The same reply without ownership keeps the guard's own word.
  decorated = Machine().Decorate(Reply(false, "running", "configured"));
  EXPECT_EQ(decorated["status"]["network"], "configured");
}

// The first 5 in the list belongs to the offline report; the failed attempts then arm 5, 10, 20,
// 30 and stay at 30.
TEST_F(HotspotTest, FailedAttemptsBackOffFiveTenTwentyThenThirty) {
  // Shortens the delays so the timers fire by themselves; this test never calls Attempt.
  bridge_.timing->Set(ClientTiming{1ms, 10s, 10s});
  platform_->in_range.clear();
  Target();
  platform_->Path(false);
  ASSERT_TRUE(WaitFor([&] { return Armed().size() >= 7; }));
  // Ending the lease stops the retries. More than seven may have been armed by then, so only the
  // first seven are compared.
  bridge_->Effects(Reply(true, "ending", "configured"), std::nullopt);
  const std::vector<uint64_t> armed = Armed();
  const std::vector<uint64_t> want = {5, 5, 10, 20, 30, 30, 30};
  EXPECT_EQ(std::vector<uint64_t>(armed.begin(), armed.begin() + 7), want);
  EXPECT_EQ(platform_->joins, 0);
}

TEST_F(HotspotTest, MissingPasswordStopsRetriesUntilOneIsSaved) {
  platform_->keychain.clear();
  Target();
  platform_->Path(false);
  Attempt();
  EXPECT_EQ(Word(), "hotspot-password-missing");
  EXPECT_EQ(Armed().size(), 1u);  // only the offline report's
  // The password is read before the scan, so a missing one costs no scan.
  EXPECT_EQ(platform_->scans, 0);

  // A keychain that refuses to answer gets its own word, distinct from a missing item, but stops
  // the retries just the same.
  platform_->keychain_status = keychain::kErrInteractionNotAllowed;
  Attempt();
  EXPECT_EQ(Word(), "hotspot-password-unreadable");
  EXPECT_EQ(Armed().size(), 1u);
  platform_->keychain_status = 0;

  // Saving the password asks for a new attempt; the password appears in no reply.
  const JSONDictionary reply = bridge_->Call(JSONDictionary{
      {"method", "save-secret"}, {"scope", kScope}, {"ssid", "Phone"}, {"password", "s3cret-pw"}});
  EXPECT_EQ(reply["error"], "");
  EXPECT_EQ(reply.dump().find("s3cret-pw"), std::string::npos);
  Drain();
  // One delay from the offline report and one from the save; the two failed attempts in between
  // armed none.
  EXPECT_EQ(Armed(), (std::vector<uint64_t>{5, 5}));
  Attempt();
  EXPECT_EQ(Word(), "hotspot-associated");
}

// A missing permission ends the attempt without a retry, since only a change of permission can
// help. LocationChanged then arms a new first delay, provided it carries the current generation.
TEST_F(HotspotTest, LocationPermissionIsNeededBeforeScanning) {
  platform_->location = 0;
  Target();
  platform_->Path(false);
  Attempt();
  EXPECT_EQ(Word(), "location-required");
  EXPECT_EQ(platform_->scans, 0);
  EXPECT_EQ(Armed().size(), 1u);
  platform_->location = 3;
  Machine().network().Sync([&] { Machine().LocationChanged(View().generation); });
  EXPECT_EQ(Armed(), (std::vector<uint64_t>{5, 5}));
}

TEST_F(HotspotTest, MovingToAnotherNetworkDuringTheScanDropsTheTarget) {
  // The callback is stored in the platform itself, so it captures a plain pointer; a shared one
  // would keep the platform alive for ever.
  platform_->during_scan = [p = platform_.get()] {
    std::lock_guard<std::mutex> lock(p->mu);
    p->current_ssid = "Neighbour";
  };
  Target();
  platform_->Path(false);
  Attempt();
  const auto view = View();
  // The network was "Home" before the scan and "Neighbour" after it, so the machine gives up its
  // target instead of pulling the user off the new network: no join, no retry.
  EXPECT_EQ(view.word, "network-changed");
  EXPECT_FALSE(view.session.has_value());
  EXPECT_EQ(Armed().size(), 1u);
  EXPECT_EQ(platform_->joins, 0);
}

// A scan or association under way can't be interrupted. The word names the stage being waited for,
// and "not-enabled" appears only once the attempt is over.
TEST_F(HotspotTest, StoppingDuringAnAttemptFinishesItFirst) {
  struct Case {
    bool at_join;
    const char* finishing;
  };
  for (const Case& c : {Case{false, "scan-finishing"}, Case{true, "association-finishing"}}) {
    // A fresh bridge for each case, so no target, word or timer carries over from the one before.
    bridge_.Reset();
    Target();
    platform_->Path(false);
    testing::Gate& gate = c.at_join ? platform_->join_gate : platform_->scan_gate;
    gate.Close();
    StartAttempt();
    // Stopping before the gate is reached would test an attempt that had not yet got to this
    // stage.
    ASSERT_TRUE(gate.WaitReached());
    EXPECT_TRUE(Machine().JoinInFlight());
    // The guard's status is decorated while the attempt runs, whatever it says.
    EXPECT_EQ(Machine().Decorate(Reply(false, "off", "not-enabled"))["status"]["network"],
              "joining-hotspot");
    bridge_->Effects(Reply(true, "ending", "configured"), std::nullopt);
    EXPECT_EQ(Word(), c.finishing);
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return !Machine().JoinInFlight(); }));
    Drain();
    EXPECT_EQ(Word(), "not-enabled") << c.finishing;
    EXPECT_FALSE(View().timer);
  }
}

TEST_F(HotspotTest, TargetsArrivingDuringAnAttemptWaitAndOnlyTheNewestIsKept) {
  Target();
  platform_->Path(false);
  platform_->scan_gate.Close();
  StartAttempt();
  ASSERT_TRUE(platform_->scan_gate.WaitReached());
  bridge_->Effects(Reply(true, "running", "configured", "s2"), Start("Second"));
  bridge_->Effects(Reply(true, "running", "configured", "s3"), Start("Third", kOtherScope));
  Drain();
  // There is one waiting slot: "s3" replaces "s2" in it, while the running attempt keeps "s1"
  // until it ends.
  EXPECT_TRUE(View().queued);
  EXPECT_EQ(View().session, "s1");
  platform_->scan_gate.Open();
  ASSERT_TRUE(WaitFor([&] { return !Machine().JoinInFlight(); }));
  Drain();
  const auto view = View();
  EXPECT_EQ(view.session, "s3");
  EXPECT_EQ(view.ssid, "Third");
  // A different scope in the third start shows that the whole target is replaced, not just its
  // session and name.
  EXPECT_EQ(view.scope, kOtherScope);
  EXPECT_EQ(view.word, "checking-network");
}

// The activity follows an owned, running lease, whereas a target also needs a start that succeeded
// with valid fields.
TEST_F(HotspotTest, EffectsKeepOneActivityAndATargetOnlyForAGoodStart) {
  bridge_->Effects(Reply(true, "running", "not-enabled"), std::nullopt);
  bridge_->Effects(Reply(true, "running", "not-enabled"), std::nullopt);
  EXPECT_EQ(platform_->ActivityCount(), 1u);
  EXPECT_EQ(platform_->activities.begin()->second, "Quil timed task guard");

  // A failed start, or one whose scope breaks the rules, sets no target.
  bridge_->Effects(Reply(true, "running", "configured", "s1", "journal-failed"), Start("Phone"));
  bridge_->Effects(Reply(true, "running", "configured"), Start("Phone", "ABC"));
  Drain();
  EXPECT_FALSE(View().session.has_value());
  // The lease itself still runs, so the refused targets leave its activity alone.
  EXPECT_EQ(platform_->ActivityCount(), 1u);

  Target();
  EXPECT_EQ(View().session, "s1");
  // A status while running keeps it; a reply no longer owned ends both.
  bridge_->Effects(Reply(true, "running", "configured"), JSONDictionary{{"method", "status"}});
  Drain();
  EXPECT_EQ(View().session, "s1");
  bridge_->Effects(Reply(false, "running", "configured"), std::nullopt);
  Drain();
  EXPECT_FALSE(View().session.has_value());
  EXPECT_FALSE(View().monitor);
  EXPECT_EQ(Word(), "not-enabled");
  EXPECT_EQ(platform_->ActivityCount(), 0u);
}

// The machine over the stand-ins themselves: the path monitor notices the machine is offline,
// the join reads the saved password, finds the hotspot, joins it, and the machine comes online.
TEST(HotspotNativeTest, JoinsTheHotspotThroughTheStandIns) {
  // Declared before the bridge so that it outlives it: the machine uses the simulated state until
  // it has shut down.
  simstate::testing::ScopedRoot root;
  testing::TestBridge bridge(NewNativeClientPlatform(), ClientTiming{1ms, 10s, 10s});
  const uid_t me = geteuid();
  // The save goes through the call, which serves only a registered guard's application.
  ASSERT_FALSE(simstate::Write(me, registration::kStateFile,
                               R"({"services":{"com.mirdle.quil.keepawake.plist":"enabled"}})"));
  ASSERT_FALSE(simstate::Write(me, wifi::kStateFile,
                               R"({"interface":"en0","current":"Home","networks":[)"
                               R"({"ssid":"Phone","bssid":"b1","password":"hotspot-pass"}]})"));
  ASSERT_FALSE(simstate::Write(me, location::kStateFile, R"({"status":3})"));
  // Set before the target exists, so that the monitor finds the machine offline and arms the first
  // attempt.
  ASSERT_FALSE(netpath::SetCurrent(netpath::Status::kUnsatisfied));
  const JSONDictionary saved = bridge->Call(JSONDictionary{{"method", "save-secret"},
                                                           {"scope", kScope},
                                                           {"ssid", "Phone"},
                                                           {"password", "hotspot-pass"}});
  EXPECT_EQ(saved["error"], "");

  bridge->Effects(Reply(true, "running", "configured"), Start("Phone"));
  EXPECT_EQ(activity::Active().size(), 1u);
  // No step is driven by hand here: the short delays let the timer, the join and the monitor lead
  // to "online" on their own.
  ASSERT_TRUE(WaitFor([&] { return bridge->hotspot().Snapshot().word == "online"; }))
      << bridge->hotspot().Snapshot().word;
  EXPECT_EQ(wifi::DefaultInterface()->SSID(), "Phone");
  EXPECT_EQ(netpath::Current(), netpath::Status::kSatisfied);
  // Until the monitor reports the path, the short test delays let the check repeat.
  EXPECT_GE(bridge->hotspot().Snapshot().retries, 1u);

  bridge->Effects(Reply(true, "off", "not-enabled"), std::nullopt);
  EXPECT_TRUE(activity::Active().empty());
  // An attempt that had begun still finishes, writing the stand-ins' state as it goes.
  ASSERT_TRUE(WaitFor([&] { return !bridge->hotspot().JoinInFlight(); }));
}

TEST(HotspotCredentialTest, SSIDAndScopeRules) {
  // Non-ASCII letters and a no-break space inside a name are allowed.
  for (const char* ok : {"Phone", "a", "Ünïcode hotspot", "x\u00a0y"}) {
    EXPECT_TRUE(validHotspotSSID(ok)) << ok;
  }
  // Refused are an empty name, 33 characters, blanks only, control characters including DEL, and
  // values that are not strings.
  for (const JSONDictionary& bad :
       {JSONDictionary(""), JSONDictionary(std::string(33, 'a')), JSONDictionary("   "),
        JSONDictionary(" \n "), JSONDictionary("tab\there"), JSONDictionary("del\x7f"),
        JSONDictionary(7), JSONDictionary(nullptr)}) {
    EXPECT_FALSE(validHotspotSSID(bad)) << bad.dump();
  }
  EXPECT_TRUE(validHotspotSSID(std::string(32, 'a')));
  EXPECT_TRUE(validHotspotScope(kScope));
  // One character short, then 64 characters with an uppercase digit, then 64 with a letter outside
  // hex.
  EXPECT_FALSE(validHotspotScope(std::string(63, 'a')));
  EXPECT_FALSE(validHotspotScope(std::string(63, 'a') + "A"));
  EXPECT_FALSE(validHotspotScope(std::string(63, 'a') + "g"));
  EXPECT_EQ(hotspotKeychainQuery(kScope, "Phone").account, kScope + "/Phone");
  EXPECT_EQ(hotspotKeychainQuery(kScope, "Phone").service, "com.mirdle.quil.keepawake.hotspot");
}

}  // namespace
}  // namespace quil::keepawake
