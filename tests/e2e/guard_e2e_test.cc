// The real guard in the sandbox root, driven over its real sockets by client processes running as
// an unprivileged user, with pmset masking the sandbox's sleep units and switching its profile.
#include <fstream>

#include "backend/journal/journal.h"
#include "tests/e2e/sandbox.h"

namespace quil::e2e {
namespace {

// Each fixture test talks to a running guard through child client processes: a command goes in as
// a line, and the answer comes back as a line with a prefix such as "reply " or "status ". What
// the guard claims in its JSON is then compared with SleepDisabled(), which the tests consult
// separately. Tests that end or restart a lease watch from a second client, because the owner or
// the guard itself has been killed. The command-line test at the end uses no fixture and runs a
// copied binary to completion through RunGuard, comparing its exit status and whole output.
class GuardE2ETest : public SandboxTest {};

TEST_F(GuardE2ETest, LeaseDisablesSleepReportsToItsOwnerAndRestoresSleep) {
  ASSERT_FALSE(SleepDisabled());
  auto owner = Client();
  auto other = Client();
  Json started = Ask(*owner, kStart);
  ASSERT_EQ(started["error"], "") << started.dump();
  EXPECT_EQ(started["status"]["phase"], "running");
  EXPECT_TRUE(started["status"]["owned"].get<bool>());
  const std::string id = started["status"]["sessionId"];
  // Read straight after the reply with no polling, so sleep must already be disabled by the time
  // the start is answered.
  EXPECT_TRUE(SleepDisabled());

  // Reports reach the owner each second, and no other process.
  for (int i = 0; i < 2; ++i) {
    // ReadUntil drops lines with other prefixes; substr(7) below then cuts off "status ", which is
    // seven characters long.
    std::optional<std::string> report = owner->ReadUntil("status ", 5s);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(Json::parse(report->substr(7))["status"]["sessionId"], id);
  }
  other->Send(R"(ask {"method":"status"})");
  // ReadLine, not ReadUntil: a report wrongly sent to this client during the wait above would be
  // queued ahead of the reply and must show up here, not be skipped.
  std::optional<std::string> first = other->ReadLine();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->rfind("reply ", 0), 0u) << *first;

  Json ended = Ask(*owner, R"({"method":"end","sessionId":")" + id + "\"}");
  EXPECT_EQ(ended["error"], "");
  EXPECT_EQ(ended["status"]["phase"], "off");
  EXPECT_EQ(ended["status"]["reason"], "user-ended");
  EXPECT_FALSE(SleepDisabled());
}

TEST_F(GuardE2ETest, RootClientsAreNotAnsweredAndBadPayloadsAreRejected) {
  auto root = Client(/*as_root=*/true);
  root->Send(R"(ask {"method":"status"})");
  auto user = Client();
  for (const char* cmd : {"empty", "oversized"}) {
    user->Send(cmd);
    Json r = Reply(user->ReadUntil("reply "));
    EXPECT_EQ(r, Json::parse(keepawake::payloadRejection())) << cmd;
  }
  // Refused as it connected: it hears its connection end, never a reply.
  EXPECT_FALSE(root->ReadUntil("reply ", 1s).has_value()) << "a root client was answered";
}

// Resident memory of a process in KiB, or -1.
long ResidentKiB(pid_t pid) {
  // The label "VmRSS:" is six characters; stol skips the blanks after it and stops at the unit, so
  // "VmRSS:   5120 kB" gives 5120.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(GuardE2ETest, UnsignedPeersNeitherCrowdOutSignedOnesNorSwellTheGuard) {
  // More idle unsigned connections than the guard has places for.
  std::vector<std::unique_ptr<ChildProcess>> unsigned_peers;
  // The vector keeps all 40 processes alive, so their attempts overlap with the signed client's
  // connection and requests below.
  for (int i = 0; i < 40; ++i) unsigned_peers.push_back(UnsignedClient());
  auto c = Client();
  EXPECT_EQ(Ask(*c, R"({"method":"status"})")["error"], "");
  // Each of them announces a 4 MiB frame and starts sending it.
  for (auto& p : unsigned_peers) p->Send("announce 1 4194304");
  // Read in a second loop, so that every peer has been told to send before the first answer is
  // awaited.
  for (auto& p : unsigned_peers) {
    std::optional<std::string> line = p->ReadUntil("announced ");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "announced 0");  // every one refused as it connected
  }
  const long rss = ResidentKiB(guard_->pid());
  std::cout << "[ guard ] resident " << rss << " KiB after 40 announced 4 MiB frames\n";
  // Rules out the -1 of a failed reading, which would pass the upper bound below.
  EXPECT_GT(rss, 0);
  // Buffering the announced frames in full would take 40 x 4 MiB = 160 MiB, ten times this limit
  // of 16 MiB.
  EXPECT_LT(rss, 16 * 1024);
  EXPECT_EQ(Ask(*c, R"({"method":"status"})")["error"], "");
}

TEST_F(GuardE2ETest, ExecAfterConnectingAndAnotherProgramAreRefused) {
  auto c = Client();
  c->Send(R"(exec-ask {"method":"status"})");
  std::optional<std::string> line = c->ReadUntil("exec-read ");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "exec-read 0");  // the connection was closed without a reply
  auto other = UnsignedClient();
  other->Send(R"(ask {"method":"status"})");
  std::optional<std::string> refused = other->ReadLine();
  ASSERT_TRUE(refused.has_value());
  // rfind with position 0 yields 0 only when the line begins with the prefix, so any other line
  // counts as a refusal.
  EXPECT_NE(refused->rfind("reply", 0), 0u) << *refused;
  EXPECT_EQ(Ask(*c, R"({"method":"status"})")["error"], "");
}

TEST_F(GuardE2ETest, SecondGuardGivesUpOnTheOwnerLockAndTheFirstServesOn) {
  ChildProcess second({QUIL_GUARD_BIN});
  const auto started = std::chrono::steady_clock::now();
  // Wait gives -1 for a child ended by a signal, so 1 also shows that the second guard exited by
  // itself.
  EXPECT_EQ(second.Wait(), 1);
  std::cout << "[ second guard ] ended after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms\n";
  auto c = Client();
  EXPECT_EQ(Ask(*c, R"({"method":"status"})")["error"], "");
}

TEST_F(GuardE2ETest, OwnerExitEndsTheLease) {
  auto owner = Client();
  auto watcher = Client();
  Json started = Ask(*owner, kStart);
  ASSERT_EQ(started["error"], "") << started.dump();
  ASSERT_TRUE(SleepDisabled());
  // SIGKILL leaves the owner no chance to send an end request; the guard has to notice the exit
  // itself.
  owner->Kill();
  Json status = WaitForPhase(*watcher, "off", 10s);
  EXPECT_EQ(status["phase"], "off");
  EXPECT_EQ(status["reason"], "client-exited");
  EXPECT_FALSE(SleepDisabled());
}

TEST_F(GuardE2ETest, RestartedGuardTearsDownTheLeaseItFinds) {
  auto owner = Client();
  Json started = Ask(*owner, kStart);
  ASSERT_EQ(started["error"], "") << started.dump();
  guard_->Kill();  // SIGKILL mid-lease
  ASSERT_TRUE(SleepDisabled());
  guard_ = StartGuard();
  // A fresh client, since the owner's connection was to the guard that was killed.
  auto watcher = Client();
  Json status = WaitForPhase(*watcher, "off", 10s);
  EXPECT_EQ(status["phase"], "off");
  EXPECT_EQ(status["reason"], "helper-restarted");
  EXPECT_FALSE(SleepDisabled());
}

}  // namespace
}  // namespace quil::e2e

namespace quil::e2e {
namespace {

// Runs the guard's command line as the given user; its exit status and standard output.
struct Outcome {
  int status = -1;
  std::string out;
};

// The binary's path becomes argv[0], which ChildProcess executes. An id of -1 keeps the current
// user, and standard error is merged so that refusals appear in the output wherever they are
// printed.
Outcome RunGuard(const std::string& bin, std::vector<std::string> args, bool as_nobody) {
  args.insert(args.begin(), bin);
  ChildProcess p(args, as_nobody ? kNobody : static_cast<uid_t>(-1),
                 as_nobody ? kNobody : static_cast<gid_t>(-1), /*merge_stderr=*/true);
  Outcome o;
  while (std::optional<std::string> line = p.ReadLine(30s)) o.out += *line + "\n";
  // Output is drained first, so the child cannot block on a full pipe while it is being waited
  // for.
  o.status = p.Wait();
  return o;
}

TEST(GuardCommandLineTest, OptionsWorkForAnyUserAndAnythingElseIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A fatal assertion inside a helper returns only from that helper; this wrapper stops the test
  // as well. The values given here come back from --inspect below as 55 percent, not charging and
  // lid closed.
  ASSERT_NO_FATAL_FAILURE(FreshMachine("55", "off", "closed"));
  std::filesystem::create_directories(Root() + "/usr/libexec");
  const std::string bin = Root() + "/usr/libexec/quil-keepawake";
  std::filesystem::copy_file(QUIL_GUARD_BIN, bin);
  // The unprivileged runs need execute permission on the copy.
  chmod(bin.c_str(), 0755);

  for (bool nobody : {false, true}) {
    Outcome version = RunGuard(bin, {"--version"}, nobody);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(QUIL_VERSION) + "\n");

    Outcome identity = RunGuard(bin, {"--build-identity"}, nobody);
    EXPECT_EQ(identity.status, 0);
    EXPECT_EQ(Json::parse(identity.out)["app_version"], QUIL_VERSION);

    Outcome inspect = RunGuard(bin, {"--inspect"}, nobody);
    EXPECT_EQ(inspect.status, 0);
    Json power = Json::parse(inspect.out);
    EXPECT_EQ(power["percent"], 55);
    EXPECT_EQ(power["battery"], true);
    EXPECT_EQ(power["charging"], false);
    EXPECT_EQ(power["lidClosed"], true);
    EXPECT_EQ(power["sleepDisabled"], false);

    // An extra argument, an unknown option and two options together: each valid option must stand
    // alone.
    for (std::vector<std::string> bad :
         {std::vector<std::string>{"--version", "x"}, std::vector<std::string>{"--help"},
          std::vector<std::string>{"--inspect", "--version"}}) {
      Outcome refused = RunGuard(bin, bad, nobody);
      EXPECT_EQ(refused.status, 1) << bad[0];
      EXPECT_EQ(refused.out, "signed-root-daemon-required\n") << bad[0];
    }
  }
  // Serving needs root: an ordinary user is refused before anything is opened.
  Outcome unprivileged = RunGuard(bin, {}, /*as_nobody=*/true);
  EXPECT_EQ(unprivileged.status, 1);
  EXPECT_EQ(unprivileged.out, "signed-root-daemon-required\n");
  // Checked last, so it covers the earlier option runs as root too: none of them may have created
  // the journal directory.
  EXPECT_FALSE(std::filesystem::exists(sysroot::Path(keepawake::kJournalDirectory)));
}

}  // namespace
}  // namespace quil::e2e
