// The call path and the local operations in this process, against a scripted guard listening
// on the service's socket: the one place where replies can be held back, reordered or lost at
// will.
#include "backend/client/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "backend/client/client_test_platform.h"
#include "quil/build_config.h"
#include "tests/scratch_dir.h"

namespace quil::keepawake {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedPlatform;

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

std::string StatusText(const std::string& phase, uint64_t revision, int64_t remaining = 0) {
  return JSONDictionary{{"status",
                         {{"supported", true},
                          {"owned", true},
                          {"revision", revision},
                          {"phase", phase},
                          {"reason", ""},
                          {"sessionId", "s1"},
                          {"remaining", remaining},
                          {"apps", JSONDictionary::array()},
                          {"network", "not-enabled"}}},
                        {"error", ""}}
      .dump();
}

// A guard that answers what the test tells it to, when the test tells it to.
class ScriptedGuard {
 public:
  using Answerer = std::function<std::optional<std::string>(const std::string&)>;

  // With answer, the guard answers from its first request on: a client waiting for it to
  // listen may ask at once.
  explicit ScriptedGuard(const std::string& service, Answerer answer = nullptr)
      : answer_(std::move(answer)) {
    listener_ = ipc::Connection::CreateMachService(service, &Queue(), ipc::kListenerFlag);
    // Accepted connections are kept until the guard goes, so none is left delivering to it.
    listener_->SetEventHandler([this](const ipc::Event& ev) {
      if (ev.type != ipc::EventType::kConnection) return;
      std::shared_ptr<ipc::Connection> conn = ev.connection;
      {
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(conn);
      }
      std::weak_ptr<ipc::Connection> weak = conn;
      conn->SetEventHandler([this, weak](const ipc::Event& e) {
        auto c = weak.lock();
        if (e.type != ipc::EventType::kDictionary || !c) return;
        const std::string request(e.dictionary.GetData("request").value_or(""));
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
        held_.push_back({c, e.dictionary});
        if (answer_) {
          std::optional<std::string> text = answer_(request);
          if (text) ReplyLocked(held_.size() - 1, *text);
        }
      });
      conn->Activate();
    });
    listener_->Activate();
  }
  ~ScriptedGuard() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Handlers first: a frame that still arrives on a connection being cancelled finds no
      // handler of this guard to run.
      listener_->SetEventHandler(nullptr);
      listener_->Cancel();
      for (auto& c : conns_) {
        c->SetEventHandler(nullptr);
        c->Cancel();
      }
    }
    // Every event already on its way has been delivered before the guard goes.
    ipc::IoQueue().Sync([] {});
    Queue().Sync([] {});
  }

  // Answers a request at once with the text, or holds it (none).
  void Answer(Answerer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(answer);
  }
  void Reply(size_t index, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    ReplyLocked(index, text);
  }
  void Report(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) {
      ipc::Dictionary d;
      d.SetData("status", text);
      c->SendMessage(d);
    }
  }
  void DropConnections() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) c->Cancel();
    dropped_.insert(dropped_.end(), conns_.begin(), conns_.end());
    conns_.clear();
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void ReplyLocked(size_t index, const std::string& text) {
    auto& [conn, message] = held_.at(index);
    std::optional<ipc::Dictionary> reply = ipc::CreateReply(message);
    if (!reply) return;
    reply->SetData("response", text);
    conn->SendMessage(*reply);
  }

  // One queue for every scripted guard, never destroyed: a connection of a guard that is gone
  // may still be handed an event for its queue, which must then still exist.
  static dispatch::Queue& Queue() {
    static dispatch::Queue* queue = new dispatch::Queue("com.mirdle.quil.test.scripted-guard");
    return *queue;
  }
  std::shared_ptr<ipc::Connection> listener_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ipc::Connection>> conns_, dropped_;
  std::vector<std::pair<std::shared_ptr<ipc::Connection>, ipc::Dictionary>> held_;
  std::vector<std::string> requests_;
  Answerer answer_;
};

std::string MethodOf(const std::string& request) {
  JSONDictionary j = JSONDictionary::parse(request, nullptr, false);
  return j.is_object() ? j.value("method", "") : "";
}

class ClientCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ipc::SetSocketDirectory(dir_);
    pre_ = std::make_unique<ScriptedGuard>(std::string(kServiceName) + ".pre");
    release_ = std::make_unique<ScriptedGuard>(kServiceName);
    bridge_ = std::make_unique<testing::TestBridge>(platform_);
  }
  void TearDown() override {
    pre_.reset();
    release_.reset();
    platform_->keychain_gate.Open();
    platform_->end_activity_gate.Open();
    bridge_.reset();
    ipc::SetSocketDirectory("");
  }

  JSONDictionary Call(const JSONDictionary& request) { return (*bridge_)->Call(request); }
  JSONDictionary Legacy(const JSONDictionary& request) { return (*bridge_)->Call(request); }
  JSONDictionary Cached() { return (*bridge_)->CachedReply(); }
  void SetTiming(const ClientTiming& timing) { bridge_->timing->Set(timing); }
  void Reset() { bridge_->Reset(); }
  ClientHotspot& Machine() { return (*bridge_)->hotspot(); }

  ::quil::testing::ScratchDir scratch_;
  std::string dir_ = scratch_.path();
  std::shared_ptr<ScriptedPlatform> platform_ = std::make_shared<ScriptedPlatform>();
  std::unique_ptr<ScriptedGuard> pre_, release_;
  std::unique_ptr<testing::TestBridge> bridge_;
};

TEST_F(ClientCallTest, CachedReplyBeforeAnyAnswer) {
  const JSONDictionary r = Cached();
  EXPECT_EQ(r["error"], "operation-unverified");
  EXPECT_EQ(r["status"]["phase"], "recovery-needed");
  EXPECT_EQ(r["status"]["reason"], "operation-unverified");
}

TEST_F(ClientCallTest, LateReplyFreesTheSlotAndRevisionsDecideTheCache) {
  pre_->Answer([](const std::string& request) -> std::optional<std::string> {
    const std::string m = MethodOf(request);
    if (m == "status") return StatusText("running", 5, 100);
    if (m == "extend") return StatusText("running", 6, 700);
    return std::nullopt;  // "start" waits for the test
  });
  SetTiming(ClientTiming{1h, 200ms, 10s});
  JSONDictionary r = Call({{"method", "start"}, {"config", {{"seconds", 600}}}});
  // Calls that are answered get all the time they need from here on.
  SetTiming(ClientTiming{1h, 10s, 10s});
  EXPECT_EQ(r["error"], "operation-unverified");
  EXPECT_EQ(r["status"]["phase"], "error");
  EXPECT_EQ(r["status"]["reason"], "operation-unverified");
  // Still in flight: another change is refused without reaching the guard, status is not.
  EXPECT_EQ(Cached()["status"]["phase"], "starting");
  r = Call({{"method", "extend"}, {"sessionId", "s1"}, {"seconds", 60}});
  EXPECT_EQ(r["error"], "operation-in-flight");
  r = Call({{"method", "status"}});
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["status"]["revision"], 5);
  EXPECT_EQ(pre_->Requests().size(), 2u);

  // The late start reply is older than the cache, but confirms the running session: effects
  // still run (the activity begins) and the slot is free again.
  pre_->Reply(0, StatusText("running", 4));
  ASSERT_TRUE(WaitFor([&] { return platform_->ActivityCount() == 1; }));
  EXPECT_EQ(Cached()["status"]["revision"], 5);
  // The slot is freed right after the effects, on the client queue.
  ASSERT_TRUE(WaitFor([&] {
    r = Call({{"method", "extend"}, {"sessionId", "s1"}, {"seconds", 60}});
    return r["error"] != "operation-in-flight";
  }));
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["status"]["remaining"], 700);

  // A report of an equal revision replaces the cache; an older one does not.
  pre_->Report(StatusText("running", 6, 650));
  ASSERT_TRUE(WaitFor([&] { return Cached()["status"]["remaining"] == 650; }));
  pre_->Report(StatusText("running", 2, 1));
  pre_->Report(StatusText("running", 7, 640));
  ASSERT_TRUE(WaitFor([&] { return Cached()["status"]["revision"] == 7; }));
  EXPECT_EQ(Cached()["status"]["remaining"], 640);

  // A lost connection keeps the last status, marked as disconnected, and ends the activity.
  pre_->DropConnections();
  ASSERT_TRUE(WaitFor([&] { return Cached()["error"] == "helper-disconnected"; }));
  r = Cached();
  EXPECT_EQ(r["status"]["phase"], "recovery-needed");
  EXPECT_EQ(r["status"]["reason"], "helper-disconnected");
  EXPECT_EQ(r["status"]["remaining"], 640);
  EXPECT_EQ(r["status"]["sessionId"], "s1");
  EXPECT_EQ(platform_->ActivityCount(), 0u);
  // The next request connects again and a reply of revision 1 is fresh on the new connection.
  pre_->Answer([](const std::string&) { return StatusText("off", 1); });
  r = Call({{"method", "status"}});
  EXPECT_EQ(r["status"]["phase"], "off");
}

TEST_F(ClientCallTest, ConnectionBrokenBeforeTheReply) {
  pre_->Answer([](const std::string&) { return std::nullopt; });
  std::thread drop([&] {
    WaitFor([&] { return pre_->Requests().size() == 1; });
    pre_->DropConnections();
  });
  SetTiming(ClientTiming{1h, 10s, 200ms});
  const JSONDictionary r = Call({{"method", "end"}, {"sessionId", "s1"}});
  drop.join();
  EXPECT_EQ(r["error"], "helper-unavailable");
  ASSERT_TRUE(WaitFor([&] { return Cached()["error"] == "helper-disconnected"; }));
  // The slot is free: the next change is sent, over a new connection.
  pre_->Answer([](const std::string&) { return StatusText("off", 1); });
  EXPECT_EQ(Call({{"method", "end"}, {"sessionId", "s1"}})["error"], "");
}

// The guard restarts while the client queue is still busy, so the old connection's error event
// waits behind other work: the next request meets a connection that is already down.
TEST_F(ClientCallTest, RequestAfterTheGuardRestartedConnectsAnew) {
  pre_->Answer([](const std::string&) { return StatusText("running", 3); });
  ASSERT_EQ(Call({{"method", "status"}})["error"], "");
  ASSERT_EQ(platform_->ActivityCount(), 1u);
  // A report that ends the activity holds the client queue in the effects.
  platform_->end_activity_gate.Close();
  pre_->Report(StatusText("off", 4));
  ASSERT_TRUE(platform_->end_activity_gate.WaitReached());

  pre_.reset();
  pre_ = std::make_unique<ScriptedGuard>(
      std::string(kServiceName) + ".pre",
      [](const std::string&) { return StatusText("running", 1); });
  JSONDictionary r;
  std::thread caller([&] { r = Call({{"method", "end"}, {"sessionId", "s1"}}); });
  // Gives the request time to meet the dead connection before the queue moves on.
  std::this_thread::sleep_for(200ms);
  platform_->end_activity_gate.Open();
  caller.join();
  EXPECT_EQ(r["error"], "") << r.dump();
  EXPECT_EQ(r["status"]["phase"], "running");
  EXPECT_EQ(pre_->Requests().size(), 1u);
  // The slot of the change is free again.
  EXPECT_EQ(Call({{"method", "end"}, {"sessionId", "s1"}})["error"], "");
}

// The guard this process talked to goes away and is started again while requests are under
// way: whatever the request, it waits for the new guard and is answered by it.
TEST_F(ClientCallTest, RequestsWaitForARestartedGuardToListen) {
  for (const char* method : {"status", "start", "end"}) {
    SCOPED_TRACE(method);
    Reset();
    SetTiming(ClientTiming{1h, 10s, 10s});
    pre_->Answer([](const std::string&) { return StatusText("running", 7); });
    ASSERT_EQ(Call({{"method", "status"}})["error"], "");
    pre_.reset();
    ASSERT_TRUE(WaitFor([&] { return Cached()["error"] == "helper-disconnected"; }));
    // Only the guard's return ends the wait: a bug would hang here rather than pass.
    SetTiming(ClientTiming{1h, 1h, 10s, 1h});
    const uint64_t waits = bridge_->transport->watches.load();
    JSONDictionary r;
    std::thread caller([&] { r = Call({{"method", method}, {"sessionId", "s1"}}); });
    EXPECT_TRUE(WaitFor([&] { return bridge_->transport->watches.load() > waits; }));
    pre_ = std::make_unique<ScriptedGuard>(std::string(kServiceName) + ".pre",
                                           [](const std::string&) { return StatusText("off", 1); });
    caller.join();
    EXPECT_EQ(r["error"], "") << r.dump();
    EXPECT_EQ(r["status"]["phase"], "off");
    EXPECT_EQ(r["status"]["revision"], 1);
    ASSERT_EQ(pre_->Requests().size(), 1u);
    EXPECT_EQ(MethodOf(pre_->Requests()[0]), method);
  }
}

// A guard that read a request and went away without answering: a question is asked again of
// the next guard, a change is not repeated (the first guard may have made it).
TEST_F(ClientCallTest, OnlyAQuestionIsAskedAgainAfterTheGuardWentAwayWithIt) {
  struct Case {
    const char* method;
    const char* error;
    size_t asked_again;
  };
  for (const Case& c : {Case{"status", "", 1}, Case{"end", "helper-unavailable", 0}}) {
    SCOPED_TRACE(c.method);
    Reset();
    pre_->Answer([](const std::string&) { return StatusText("running", 3); });
    ASSERT_EQ(Call({{"method", "status"}})["error"], "");
    pre_->Answer([](const std::string&) { return std::nullopt; });
    const size_t asked = pre_->Requests().size();
    JSONDictionary r;
    std::thread caller([&] { r = Call({{"method", c.method}, {"sessionId", "s1"}}); });
    EXPECT_TRUE(WaitFor([&] { return pre_->Requests().size() == asked + 1; }));
    pre_.reset();
    pre_ = std::make_unique<ScriptedGuard>(std::string(kServiceName) + ".pre",
                                           [](const std::string&) { return StatusText("off", 1); });
    caller.join();
    EXPECT_EQ(r["error"], c.error) << r.dump();
    EXPECT_EQ(pre_->Requests().size(), c.asked_again);
    // Whatever the answer, it is no status of the guard that went away.
    EXPECT_NE(r["status"]["phase"], "running") << r.dump();
  }
}

// No guard comes back: the answer is "helper-unavailable" once the restart wait is over, and at
// once in a process that never reached a guard. The call's own wait is far longer, so a request
// that waited for anything else would hang here.
TEST_F(ClientCallTest, AGuardThatStaysAwayIsUnavailable) {
  pre_->Answer([](const std::string&) { return StatusText("running", 3); });
  ASSERT_EQ(Call({{"method", "status"}})["error"], "");
  pre_.reset();
  SetTiming(ClientTiming{1h, 1h, 10s, 100ms});
  const JSONDictionary r = Call({{"method", "start"}, {"config", {{"seconds", 600}}}});
  EXPECT_EQ(r["error"], "helper-unavailable");
  EXPECT_EQ(r["status"]["phase"], "recovery-needed");
  EXPECT_EQ(r["status"]["reason"], "helper-disconnected");
  // The slot of the change is free again.
  EXPECT_EQ(Call({{"method", "end"}, {"sessionId", "s1"}})["error"], "helper-unavailable");

  Reset();
  SetTiming(ClientTiming{1h, 1h, 10s, 1h});
  EXPECT_EQ(Call({{"method", "status"}})["error"], "helper-unavailable");
}

TEST_F(ClientCallTest, StartWaitsForARunningHotspotJoin) {
  pre_->Answer([](const std::string&) { return StatusText("running", 3); });
  platform_->in_range = {wifi::Network{"Phone", "b"}};
  platform_
      ->keychain[std::string(kHotspotKeychainService) + "|" + std::string(64, 'a') + "/Phone"] =
      "hotspot-pass";
  (*bridge_)->Effects(
      JSONDictionary::parse(R"({"status":{"owned":true,"phase":"running","network":"configured",)"
                            R"("sessionId":"s1"},"error":""})"),
      JSONDictionary{{"method", "start"},
                     {"scope", std::string(64, 'a')},
                     {"config", {{"hotspot", true}, {"ssid", "Phone"}}}});
  Machine().network().Sync([] {});
  platform_->Path(false);
  platform_->scan_gate.Close();
  Machine().network().Sync([&] { Machine().AttemptJoin(); });
  ASSERT_TRUE(platform_->scan_gate.WaitReached());
  JSONDictionary r = Call({{"method", "start"}, {"config", {{"seconds", 600}}}});
  EXPECT_EQ(r["error"], "operation-in-flight");
  EXPECT_TRUE(pre_->Requests().empty());
  // Other requests still go through.
  EXPECT_EQ(Call({{"method", "extend"}, {"sessionId", "s1"}, {"seconds", 60}})["error"], "");
  platform_->scan_gate.Open();
  ASSERT_TRUE(WaitFor([&] { return !Machine().JoinInFlight(); }));
}

TEST_F(ClientCallTest, LegacyCallsRewriteTheirMethodAndKeepTheirResults) {
  release_->Answer([](const std::string& request) -> std::optional<std::string> {
    const std::string m = MethodOf(request);
    if (m == "status") return std::nullopt;  // never answered
    if (m == "recover") return StatusText("off", 9);
    return StatusText("running", 50);
  });
  SetTiming(ClientTiming{1h, 200ms, 10s});
  JSONDictionary r = Legacy({{"method", "legacy-status"}});
  SetTiming(ClientTiming{1h, 10s, 10s});
  EXPECT_EQ(r["error"], "operation-unverified");
  EXPECT_EQ(r["status"]["phase"], "off");  // the registration's status

  r = Legacy({{"method", "handoff-prepare"}, {"sessionId", "s1"}});
  EXPECT_EQ(r["status"]["revision"], 50);
  EXPECT_EQ(Cached()["error"], "operation-unverified");  // not cached

  r = Legacy({{"method", "legacy-recover"}, {"sessionId", "s1"}});
  EXPECT_EQ(r["status"]["revision"], 9);
  EXPECT_EQ(Cached()["status"]["revision"], 9);  // a known phase is cached
  const std::vector<std::string> sent = release_->Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(MethodOf(sent[0]), "status");
  EXPECT_EQ(MethodOf(sent[1]), "handoff-prepare");
  EXPECT_EQ(MethodOf(sent[2]), "recover");
}

TEST_F(ClientCallTest, RegistrationTable) {
  struct Case {
    registration::Status status;
    const char* phase;
    const char* reason;
    bool supported;
  };
  const Case cases[] = {
      {registration::Status::kNotRegistered, "needs-registration", "helper-registration-required",
       true},
      {registration::Status::kEnabled, "off", "", true},
      {registration::Status::kRequiresApproval, "needs-approval", "system-approval-required", true},
      {registration::Status::kNotFound, "unsupported", "helper-not-packaged", false},
  };
  for (const Case& c : cases) {
    platform_->registration = c.status;
    const JSONDictionary r = (*bridge_)->RegistrationStatus();
    EXPECT_EQ(r["status"]["phase"], c.phase);
    EXPECT_EQ(r["status"]["reason"], c.reason);
    EXPECT_EQ(r["status"]["supported"], c.supported);
  }
}

TEST_F(ClientCallTest, SaveSecretRulesAndOneItemPerNetwork) {
  const std::string scope(64, 'c');
  auto save = [&](const JSONDictionary& scope_value, const JSONDictionary& ssid,
                  const JSONDictionary& password) {
    return (*bridge_)->Call(JSONDictionary{
        {"method", "save-secret"}, {"scope", scope_value}, {"ssid", ssid}, {"password", password}});
  };
  struct Bad {
    JSONDictionary scope, ssid, password;
  };
  const Bad bad[] = {
      {scope, "Phone", "1234567"}, {scope, "Phone", std::string(64, 'p')},
      {scope, "Phone", 12345678},  {scope, std::string(33, 's'), "12345678"},
      {scope, "   ", "12345678"},  {std::string(63, 'c') + "C", "Phone", "12345678"},
  };
  for (const Bad& b : bad) {
    const JSONDictionary r = save(b.scope, b.ssid, b.password);
    EXPECT_EQ(r["error"], "invalid-hotspot-credential") << b.ssid << " " << b.password;
    EXPECT_EQ(r.dump().find("1234567"), std::string::npos);
  }
  EXPECT_EQ(platform_->updates, 0);
  // Eight bytes in four characters is long enough.
  EXPECT_EQ(save(scope, "Phone", "ééé€")["error"], "");
  EXPECT_EQ(save(scope, "Phone", std::string(63, 'p'))["error"], "");
  EXPECT_EQ(platform_->adds, 1);
  EXPECT_EQ(platform_->updates, 2);
  EXPECT_EQ(platform_->keychain.size(), 1u);
  EXPECT_EQ(platform_->keychain.begin()->second, std::string(63, 'p'));

  platform_->keychain_status = keychain::kErrIO;
  EXPECT_EQ(save(scope, "Phone", "12345678")["error"], "keychain-save-failed");
  platform_->keychain_status = 0;

  // A save that does not finish in time is unverified; a second one meanwhile is refused.
  platform_->keychain_gate.Close();
  SetTiming(ClientTiming{1h, 10s, 200ms});
  EXPECT_EQ(save(scope, "Phone", "12345678")["error"], "keychain-operation-unverified");
  SetTiming(ClientTiming{1h, 10s, 10s});
  EXPECT_EQ(save(scope, "Phone", "12345678")["error"], "operation-in-flight");
  platform_->keychain_gate.Open();
  Machine().keychain().Sync([] {});
  EXPECT_EQ(save(scope, "Phone", "12345678")["error"], "");
}

TEST_F(ClientCallTest, AppsListsRegularApplicationsUpToTheLimit) {
  for (int i = 0; i < 300; ++i) {
    platform_->running.push_back({"com.example.a" + std::to_string(i), "", true});
    if (i == 0) {
      platform_->running.push_back({"com.example.background", "Background", false});
      platform_->running.push_back({"", "No bundle", true});
    }
  }
  const JSONDictionary r = (*bridge_)->Call(JSONDictionary{{"method", "apps"}});
  const JSONDictionary& apps = r["status"]["apps"];
  ASSERT_EQ(apps.size(), 256u);
  EXPECT_EQ(apps[0], JSONDictionary::parse(R"({"bundle":"com.example.a0","name":"com.example.a0",)"
                                           R"("reason":"eligible","paused":false})"));
  EXPECT_EQ(apps[1]["bundle"], "com.example.a1");
  EXPECT_EQ(apps[255]["bundle"], "com.example.a255");
}

TEST_F(ClientCallTest, RequestLocationAnswersAtOnceAndAsksOnTheMainQueue) {
  platform_->location = 0;
  JSONDictionary r = (*bridge_)->Call(JSONDictionary{{"method", "request-location"}});
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(platform_->prompts, 0);  // the main queue has not run yet
  std::thread loop([] { dispatch::RunMainLoop(); });
  dispatch::MainQueue().Sync([] {});
  EXPECT_EQ(platform_->prompts, 1);
  // Denied: the privacy pane opens instead of a prompt.
  platform_->location = 2;
  (*bridge_)->Call(JSONDictionary{{"method", "request-location"}});
  dispatch::MainQueue().Sync([] {});
  dispatch::StopMainLoop();
  loop.join();
  EXPECT_EQ(platform_->prompts, 1);
  ASSERT_EQ(platform_->opened.size(), 1u);
  EXPECT_EQ(platform_->opened[0], kLocationPrivacyURL);
}

}  // namespace
}  // namespace quil::keepawake
