/*
 * Tests the guard's service at two levels. The first tests call the parsing, version and session
 * helpers directly and drive the tick timer by hand with made-up statuses. The fixture tests run
 * the whole service in this process on a fake host and an in-memory journal, with its sockets in a
 * scratch directory and real child processes as clients. A test sends a child a command line, the
 * child talks to the service over its socket, and what it hears comes back as lines beginning with
 * "reply " or "status ". The fixture tests need root and are skipped without it.
 */
#include "backend/service/listener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "backend/linux/dispatch/dispatch.h"
#include "backend/linux/procinfo/procinfo.h"
#include "backend/service/daemon_request.h"
#include "quil/build_config.h"
#include "tests/child_process.h"
#include "tests/fake_host.h"
#include "tests/must.h"
#include "tests/scratch_dir.h"

namespace quil::keepawake {
namespace {

using namespace std::chrono_literals;
using quil::testing::ChildProcess;
using quil::testing::kNobody;

// Serves the main queue on a helper thread for the length of a test.
class MainLoop {
 public:
  MainLoop() : thread_([] { dispatch::RunMainLoop(); }) {}
  // The loop must be stopped before the join, which would otherwise wait forever on a thread still
  // serving the queue.
  ~MainLoop() {
    dispatch::StopMainLoop();
    thread_.join();
  }

 private:
  std::thread thread_;
};

TEST(ListenerTest, RequirementAndRepliesOfTheirOwn) {
  EXPECT_EQ(peerRequirement("com.mirdle.quil", "ABCDE12345"),
            R"(identifier "com.mirdle.quil" and anchor apple generic and )"
            R"(certificate leaf[subject.OU] = "ABCDE12345")");
  EXPECT_EQ(signingTeamIdentifier("com.mirdle.quil.keepawake"), QUIL_TEAM_ID);
  EXPECT_FALSE(signingTeamIdentifier("com.mirdle.quil").has_value());

  // Both sides are parsed before they are compared, so key order and spacing in the text do not
  // matter.
  JSONDictionary rejection = JSONDictionary::parse(payloadRejection());
  EXPECT_EQ(rejection,
            JSONDictionary::parse(R"({"status":{"supported":true,"owned":false,"phase":"error",)"
                                  R"("reason":"invalid-request","apps":[],"network":"not-enabled",)"
                                  R"("revision":0},"error":"invalid-request"})"));
  EXPECT_EQ(fallbackReply("off", "x", false)["status"]["supported"], false);

  EXPECT_TRUE(jsonDictionary(std::string_view(R"({"a":1})")).has_value());
  EXPECT_FALSE(jsonDictionary(std::string_view("[1]")).has_value());
  EXPECT_FALSE(jsonDictionary(std::string_view("{")).has_value());
  EXPECT_FALSE(jsonDictionary(std::nullopt).has_value());
  // Valid JSON that fails on size alone: the value already fills the limit, and the six characters
  // before it and two after it put the text eight bytes over.
  std::string big = R"({"a":")" + std::string(kMaxJSONDictionaryBytes, 'x') + "\"}";
  EXPECT_FALSE(jsonDictionary(big).has_value());

  for (const char* v : {"1.1.0", "1.1.0-beta.65", "10.20.30-pre.1"}) {
    EXPECT_TRUE(ServableVersion(v)) << v;
  }
  // Near misses, each wrong in one place: a missing third number, an unknown suffix, a suffix
  // without its number, a trailing newline, a leading letter and an empty middle number.
  for (const char* v : {"1.1", "1.1.0-rc.1", "1.1.0-pre.", "1.1.0-beta.65\n", "v1.1.0", "1..0"}) {
    EXPECT_FALSE(ServableVersion(v)) << v;
  }
  for (const char* p : {"off", "running", "starting", "ending", "recovery-needed"}) {
    EXPECT_TRUE(isKnownPhase(std::string(p))) << p;
  }
  // Replies such as the payload rejection do carry the phase "error", yet it is not a known one;
  // the timer test below relies on such a status being ignored.
  EXPECT_FALSE(isKnownPhase(std::string("error")));
  EXPECT_FALSE(isKnownPhase(std::nullopt));
}

TEST(ListenerTest, SessionIsRecordedOnlyForAnOwnedRunningStart) {
  struct Case {
    const char* method;
    bool owned;
    const char* phase;
    const char* err;
    bool recorded;
  };
  // The first row meets every condition, and each later row breaks exactly one of them: phase,
  // ownership, error, then method. A row that fails therefore points at the condition that is no
  // longer checked.
  const Case cases[] = {
      {"start", true, "running", "", true},   {"start", true, "starting", "", false},
      {"start", false, "running", "", false}, {"start", true, "running", "x", false},
      {"status", true, "running", "", false},
  };
  for (const Case& c : cases) {
    // A fresh record for each row, so that a session recorded by the first cannot show up in the
    // others.
    QuilGuardConnection record;
    Snapshot status;
    status.Owned = c.owned;
    status.Phase = c.phase;
    status.SessionID = "s1";
    recordSession(record, c.method, status, *c.err ? Error::New(c.err) : Error());
    EXPECT_EQ(record.sessionID.has_value(), c.recorded) << c.method << " " << c.phase;
  }
}

TEST(ListenerTest, TimerFollowsNewerRevisionsOnly) {
  // Declared first and so destroyed last: the main queue is still being served while the service
  // is torn down.
  MainLoop loop;
  testing::CallLog log;
  GuardService service(Must(NewEngine(std::make_shared<testing::FakeHost>(&log),
                                      std::make_shared<testing::MemoryJournal>(&log))),
                       ServiceSettings::ForVersion(QUIL_VERSION));
  service.applyStatusToTick("running", "", 5);
  EXPECT_TRUE(service.TickTimerOn());
  service.applyStatusToTick("off", "", 6);
  EXPECT_FALSE(service.TickTimerOn());
  service.applyStatusToTick("running", "", 4);  // older: ignored
  EXPECT_FALSE(service.TickTimerOn());
  EXPECT_EQ(service.LastAppliedRevision(), 6u);
  // Revision 9 must not be remembered either. If it were, revisions 7 and 8 below would count as
  // older, and the last check would find the timer still off.
  service.applyStatusToTick("error", "", 9);  // unknown phase: nothing at all
  EXPECT_EQ(service.LastAppliedRevision(), 6u);
  // The reason decides here, not the phase: with "manual-recovery-required" the timer stays off,
  // while the same phase without a reason starts it at revision 8.
  service.applyStatusToTick("recovery-needed", "manual-recovery-required", 7);
  EXPECT_FALSE(service.TickTimerOn());
  service.applyStatusToTick("recovery-needed", "", 8);
  EXPECT_TRUE(service.TickTimerOn());
}

// The whole service in this process, with client processes running as an unprivileged user.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service runs only as root";
    std::filesystem::create_directories(dir_ + "/run");
    std::filesystem::create_directories(dir_ + "/bin");
    // Set explicitly because the umask may have narrowed the modes at creation, and the
    // unprivileged peers have to pass through both directories.
    chmod((dir_ + "/run").c_str(), 0755);
    chmod((dir_ + "/bin").c_str(), 0755);
    auto install = [&](const char* from, const std::string& name, mode_t mode) {
      std::filesystem::copy_file(from, dir_ + "/bin/" + name);
      chmod((dir_ + "/bin/" + name).c_str(), mode);
    };
    install(QUIL_TEST_PEER, "peer", 0755);
    // The same program as "peer", but writable by others, so its refusal does not come from its
    // contents.
    install(QUIL_TEST_PEER, "peer-writable", 0757);
    install(QUIL_TEST_PEER_OTHER, "peer-other", 0755);
    install(QUIL_TEST_PEER_UNSIGNED, "peer-unsigned", 0755);
    // Has to come before the service starts, since its listeners open their sockets in this
    // directory.
    ipc::SetSocketDirectory(dir_ + "/run");
    service_ = std::make_unique<GuardService>(Must(NewEngine(host_, journal_)),
                                              ServiceSettings::ForVersion(QUIL_VERSION));
    // ServeDaemon blocks until the service stops, so it gets a thread of its own, which also runs
    // the main loop; MainLoop is not used here.
    serving_ = std::thread([this] { EXPECT_EQ(ServeDaemon(*service_).Text(), "daemon-stopped"); });
    // Listening once the socket appears.
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir_ + "/run/" + kServiceName + ".pre");
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(dir_ + "/run/" + kServiceName + ".pre"))
        << "the service did not start";
  }

  void TearDown() override {
    // A skipped SetUp never started the thread, so there is nothing to undo. Otherwise the order
    // matters: stopping the loop lets ServeDaemon return, the join waits for that, and only then
    // may the service it was using be destroyed.
    if (!serving_.joinable()) return;
    dispatch::StopMainLoop();
    serving_.join();
    service_.reset();
    ipc::SetSocketDirectory("");
  }

  // Inside the fixture this name hides the Peer type of the namespace.
  std::unique_ptr<ChildProcess> Peer(const std::string& name = "peer", bool as_root = false,
                                     const std::string& service = kServiceName) {
    return PeerAs(as_root ? static_cast<uid_t>(-1) : kNobody, name, service);
  }

  // A peer process of the user uid (-1: root), which needs no account.
  std::unique_ptr<ChildProcess> PeerAs(uid_t uid, const std::string& name = "peer",
                                       const std::string& service = kServiceName) {
    auto p = std::make_unique<ChildProcess>(
        std::vector<std::string>{dir_ + "/bin/" + name, dir_ + "/run", service}, uid, uid);
    // Reads past the greeting, so the next line a test reads is an answer or a report.
    EXPECT_TRUE(p->ReadUntil("ready ").has_value());
    return p;
  }

  // Whether a status request is answered; a refused peer hears its connection end instead.
  static bool Served(ChildProcess& p) {
    p.Send(R"(ask {"method":"status"})");
    // Only the first line counts, and no line at all also means not served.
    std::optional<std::string> line = p.ReadLine();
    return line && line->rfind("reply ", 0) == 0;
  }

  // Waits, for a while, until the service holds n connections.
  void WaitForRegistrySize(size_t n) {
    for (int i = 0; i < 1000 && service_->RegistrySize() != n; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    // A fatal failure here returns only from this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(service_->RegistrySize(), n);
  }

  ::quil::testing::ScratchDir scratch_;
  // Initialised from scratch_, so it must stay declared after it; likewise log_ must precede the
  // host and the journal, which keep its address.
  std::string dir_ = scratch_.path();
  testing::CallLog log_;
  std::shared_ptr<testing::FakeHost> host_ = std::make_shared<testing::FakeHost>(&log_);
  std::shared_ptr<testing::MemoryJournal> journal_ =
      std::make_shared<testing::MemoryJournal>(&log_);
  std::unique_ptr<GuardService> service_;
  std::thread serving_;
};

TEST_F(ServiceTest, ServesSignedUnprivilegedPeersOnBothChannels) {
  for (std::string service : {std::string(kServiceName), std::string(kServiceName) + ".pre"}) {
    auto p = Peer("peer", false, service);
    p->Send(R"(ask {"method":"status"})");
    std::optional<std::string> reply = p->ReadUntil("reply ");
    ASSERT_TRUE(reply.has_value()) << service;
    JSONDictionary j = JSONDictionary::parse(reply->substr(6));
    EXPECT_EQ(j["error"], "") << service;
    EXPECT_EQ(j["status"]["phase"], "off");
  }
  // The guard's own version is not a pre-release: a pre-release peer is served but not as one.
  auto p = Peer();
  p->Send(R"(ask {"method":"start","config":{"seconds":600,"lowPowerFloor":30,"endFloor":10}})");
  std::optional<std::string> reply = p->ReadUntil("reply ");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(JSONDictionary::parse(reply->substr(6))["error"], "untrusted-owner");
}

TEST_F(ServiceTest, PayloadRulesAndRootPeers) {
  auto p = Peer();
  // These are commands to the child, not request texts. The same connection is used again
  // afterwards, so a rejected payload must not end it.
  for (const char* cmd : {"empty", "oversized"}) {
    p->Send(cmd);
    std::optional<std::string> reply = p->ReadUntil("reply ");
    ASSERT_TRUE(reply.has_value()) << cmd;
    EXPECT_EQ(JSONDictionary::parse(reply->substr(6)), JSONDictionary::parse(payloadRejection()));
  }
  p->Send(R"(ask {"method":"status","bogus":1})");
  std::optional<std::string> invalid = p->ReadUntil("reply ");
  ASSERT_TRUE(invalid.has_value());
  EXPECT_EQ(JSONDictionary::parse(invalid->substr(6))["error"], "invalid-request");

  // A root peer is refused as it connects: nothing it sends is answered, not even a payload
  // rejection, and it takes no place among the connections.
  auto root = Peer("peer", /*as_root=*/true);
  root->Send("empty");
  root->Send(R"(ask {"method":"status"})");
  // Sent after the root peer's messages, so its answer shows that the service is responding before
  // the silence towards root is judged.
  p->Send(R"(ask {"method":"status"})");
  EXPECT_TRUE(p->ReadUntil("reply ").has_value());
  EXPECT_FALSE(root->ReadUntil("reply ", 500ms).has_value());
  EXPECT_EQ(service_->RegistrySize(), 1u);
}

TEST_F(ServiceTest, PeersThatDoNotMeetTheRequirementAreRefused) {
  for (const char* name : {"peer-other", "peer-unsigned", "peer-writable"}) {
    auto p = Peer(name);
    p->Send(R"(ask {"method":"status"})");
    std::optional<std::string> line = p->ReadLine();
    // A line is required, so a peer that merely stays silent does not pass as refused.
    ASSERT_TRUE(line.has_value()) << name;
    EXPECT_NE(line->rfind("reply", 0), 0u) << name << ": " << *line;
  }
}

TEST_F(ServiceTest, ReportsReachOnlyTheTargetProcessKnownFromItsConnection) {
  // Neither peer has sent anything: each is known by the process that connected.
  auto a = Peer();
  auto b = Peer();
  // A report goes only to connections open at that moment, so both must be registered before any
  // is sent.
  ASSERT_NO_FATAL_FAILURE(WaitForRegistrySize(2));
  const std::string ownerless = R"({"status":{"phase":"off","revision":1},"error":""})";
  const std::string report = R"({"status":{"phase":"off","revision":2},"error":""})";
  // A status without an owner reaches nobody; in order on one queue, it would come first.
  service_->Notify(ownerless, 0, 0, 0);
  // The start time goes with the pid because the system may reuse a pid for another process.
  service_->Notify(report, kNobody, a->pid(), procinfo::StartMicros(a->pid()));
  std::optional<std::string> got = a->ReadLine();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "status " + report);
  // Anything queued for b would arrive before the reply to its first request.
  b->Send(R"(ask {"method":"status"})");
  std::optional<std::string> next = b->ReadLine();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->rfind("reply ", 0), 0u) << *next;
}

TEST_F(ServiceTest, EachUserHoldsItsShareAndTheThirtyThirdWaitsForOneToClose) {
  // The limits must divide evenly, or the full shares would not add up to the total checked below.
  constexpr size_t kUsers = kMaxConnections / kMaxConnectionsPerUser;
  std::vector<std::vector<std::unique_ptr<ChildProcess>>> peers(kUsers);
  for (size_t u = 0; u < kUsers; ++u) {
    const uid_t uid = kNobody - static_cast<uid_t>(u);
    for (size_t i = 0; i < kMaxConnectionsPerUser; ++i) {
      peers[u].push_back(PeerAs(uid));
      ASSERT_TRUE(Served(*peers[u].back())) << "user " << uid << " connection " << i;
    }
    // One more of this user's is refused while the guard still has places for others.
    if (u == 0) {
      auto extra = PeerAs(uid);
      EXPECT_FALSE(Served(*extra));
    }
  }
  ASSERT_EQ(service_->RegistrySize(), kMaxConnections);
  // A user who holds no connection yet, so only the total can be the cause of the refusal.
  const uid_t newcomer = kNobody - static_cast<uid_t>(kUsers);
  auto refused = PeerAs(newcomer);
  EXPECT_FALSE(Served(*refused));

  peers[0].front()->Send("quit");
  EXPECT_EQ(peers[0].front()->Wait(), 0);
  // The child's exit and the removal of its connection happen separately, so the freed place has
  // to be awaited before the next peer tries.
  ASSERT_NO_FATAL_FAILURE(WaitForRegistrySize(kMaxConnections - 1));
  auto late = PeerAs(newcomer);
  EXPECT_TRUE(Served(*late));
}

TEST_F(ServiceTest, IdleGuardStopsItsTickTimer) {
  // The first tick, a second after start-up, shows no lease and switches the timer off.
  bool off = false;
  for (int i = 0; i < 1000 && !off; ++i) {
    // The timer being off is not enough, as it could also be off before the service has started
    // it; a revision above 0 shows that a status has been applied.
    off = !service_->TickTimerOn() && service_->LastAppliedRevision() > 0;
    if (!off) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(off);
}

}  // namespace
}  // namespace quil::keepawake
