// The entries over the service the program installs: dispatch, tick, version, lid events and
// reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "backend/edge/guard/quil_guard.h"
#include "backend/host/lid_mailbox.h"
#include "backend/service/daemon_request.h"
#include "backend/service/listener.h"
#include "quil/build_config.h"
#include "tests/fake_host.h"
#include "tests/must.h"

namespace quil::keepawake {
namespace {

using namespace std::chrono_literals;
using testing::CallLog;
using testing::FakeHost;
using testing::MemoryJournal;

const Peer kOwner{501, 4242, 1700000000000000, true};

// The entries over an installed service whose reports the test keeps.
class NativeEntryTest : public ::testing::Test {
 protected:
  // The engine's clock reads the fixture's now at each call, so a test can move time by assigning
  // to it. The lambda holds this, so the engine must not outlive the fixture.
  void SetUp() override {
    host->power.Battery = false;
    host->alive = {kOwner};
    engine = Must(NewEngine(host, journal, [this] { return now; }));
  }

  // Copies the reply into a string before freeing the malloc'd buffer. The copy needs a non-null
  // reply, so this suits requests that get a text back, errors included.
  static std::string Call(const char* text, const Peer& p) {
    char* reply = quilGuardDispatch(text, p.UID, static_cast<int32_t>(p.PID), p.Start, p.Pre);
    std::string out = reply;
    std::free(reply);
    return out;
  }

  // The callback records each reply with its addressee in notified through this, so a service
  // built from these settings has to go before the fixture does.
  ServiceSettings Settings() {
    ServiceSettings settings = ServiceSettings::ForVersion(QUIL_VERSION);
    settings.report = [this](const std::string& reply, const Peer& owner) {
      notified.emplace_back(reply, owner);
    };
    return settings;
  }

  // Declared first because the host and the journal are built with its address, and members are
  // destroyed in reverse order.
  CallLog log;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(&log);
  std::shared_ptr<MemoryJournal> journal = std::make_shared<MemoryJournal>(&log);
  Time now = Time(1700000000s, 1000s);
  std::unique_ptr<Engine> engine;
  std::vector<std::pair<std::string, Peer>> notified;
};

TEST_F(NativeEntryTest, RepliesWithoutServiceAndAfterInstalling) {
  ASSERT_EQ(GuardService::Installed(), nullptr);
  std::string bad = Call("{", kOwner);
  EXPECT_EQ(bad.rfind(R"({"status":{"supported":false)", 0), 0u) << bad;
  EXPECT_NE(bad.find(R"("phase":"","reason":"")"), std::string::npos);
  EXPECT_NE(bad.find(R"("apps":[],"network":""},"error":"invalid-request"})"), std::string::npos);
  // With no service either way, the broken text above got invalid-request, so a bad request is
  // reported ahead of a missing service.
  EXPECT_NE(Call(R"({"method":"status"})", kOwner).find(R"("error":"daemon-unavailable")"),
            std::string::npos);
  quilGuardTick();  // no service: nothing to do

  const ServiceSettings settings = Settings();
  {
    GuardService service(std::move(engine), settings);
    ASSERT_FALSE(service.Install());
    EXPECT_EQ(GuardService::Installed(), &service);
    // The fixture's engine has been moved away, so the rival gets its own over the same host and
    // journal. It is turned away and the first service stays installed.
    GuardService second(Must(NewEngine(host, journal)), settings);
    EXPECT_EQ(ServeDaemon(second).Text(), "daemon-already-running");
    EXPECT_EQ(GuardService::Installed(), &service);

    // The unknown key x is enough to have an otherwise valid request refused.
    std::string invalid = Call(R"({"method":"status","x":1})", kOwner);
    auto j = nlohmann::json::parse(invalid);
    EXPECT_EQ(j["error"], "invalid-request");
    EXPECT_EQ(j["status"]["phase"], "off");  // the caller's current snapshot
    EXPECT_TRUE(j["status"]["apps"].is_array());

    std::string status = Call(R"({"method":"status"})", kOwner);
    EXPECT_EQ(nlohmann::json::parse(status)["error"], "");
    // Answering requests sends no report, so the single entry counted after the tick below comes
    // from the tick.
    EXPECT_TRUE(notified.empty());

    quilGuardTick();
    ASSERT_EQ(notified.size(), 1u);  // every tick reports, to nobody in particular when idle
    EXPECT_EQ(notified[0].second, Peer{});
    EXPECT_EQ(nlohmann::json::parse(notified[0].first)["status"]["phase"], "off");
  }
  // A service that is gone is no longer reached.
  EXPECT_EQ(GuardService::Installed(), nullptr);
}

TEST_F(NativeEntryTest, NotifyReachesTheInstalledServiceOnlyWithAReply) {
  quilGuardNotify(R"({"status":{"phase":"off","revision":2},"error":""})", 0, 0, 0);  // none
  GuardService service(std::move(engine), Settings());
  ASSERT_FALSE(service.Install());
  quilGuardNotify(nullptr, 0, 0, 0);
  quilGuardNotify("not a reply", 0, 0, 0);
  // Neither a null nor an unparsable text moves the revision, and revision 2, sent before the
  // install, was not kept for later.
  EXPECT_EQ(service.LastAppliedRevision(), 0u);
  quilGuardNotify(R"({"status":{"phase":"off","revision":3},"error":""})", 0, 0, 0);
  EXPECT_EQ(service.LastAppliedRevision(), 3u);
}

TEST(NativeEntryMiscTest, AppVersionAndLidMailbox) {
  char* v = quilGuardAppVersion();
  EXPECT_STREQ(v, QUIL_VERSION);
  std::free(v);

  LidMailbox box;
  quilGuardLidEvent(box.Handle(), 1);
  quilGuardLidEvent(box.Handle(), 0);
  quilGuardLidEvent(box.Handle(), -1);
  // The outer optional says whether a reading was waiting, the inner one whether the lid state was
  // readable. After 1, 0 and -1 the outer is set and the inner empty.
  std::optional<LidReading> got = box.TryTake();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());  // only the latest, unreadable, state is kept
  EXPECT_FALSE(box.TryTake().has_value());
  quilGuardLidEvent(box.Handle(), 1);
  EXPECT_EQ(box.Take(0ms), LidReading(true));
  quilGuardUnwatchLid(nullptr);  // no observer: nothing to stop
}

}  // namespace
}  // namespace quil::keepawake
