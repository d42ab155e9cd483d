// The guard's connections as hostile local users try them: one user takes every place it may,
// signed clients leave big frames unfinished round after round, and a user who has said nothing
// waits for another user's lease to end.
#include <fstream>

#include "tests/e2e/sandbox.h"
#include "tests/proc_status.h"

namespace quil::e2e {
namespace {

using system::kMaxConnectionsPerUser;
using testing::StatusKiB;

// Unprivileged users besides nobody; none of them needs an account.
constexpr uid_t kUsers[] = {kNobody, kNobody - 1, kNobody - 2, kNobody - 3};

class FairShareE2ETest : public SandboxTest {
 protected:
  std::unique_ptr<ChildProcess> ClientAs(uid_t uid) {
    auto c = std::make_unique<ChildProcess>(
        std::vector<std::string>{peer_bin_, Root() + "/var/run/quil-keepawake", kPre}, uid, uid);
    EXPECT_TRUE(c->ReadUntil("ready ").has_value());
    return c;
  }

  // Whether a status request on c is answered; a refused connection says how it ended instead.
  static bool Served(ChildProcess& c) {
    c.Send(R"(ask {"method":"status"})");
    std::optional<std::string> line = c.ReadLine();
    return line && line->rfind("reply ", 0) == 0;
  }
};

TEST_F(FairShareE2ETest, AUserBeyondItsShareIsRefusedAndAnotherIsServed) {
  // The lease owner's one connection hears the status every second and keeps its place.
  auto owner = ClientAs(kNobody);
  Json started = Ask(*owner, kStart);
  ASSERT_EQ(started["error"], "") << started.dump();
  const std::string id = started["status"]["sessionId"];

  std::vector<std::unique_ptr<ChildProcess>> mine;
  for (size_t i = 1; i < kMaxConnectionsPerUser; ++i) {
    mine.push_back(ClientAs(kNobody));
    ASSERT_TRUE(Served(*mine.back())) << i;
  }
  for (int i = 0; i < 3; ++i) {
    auto extra = ClientAs(kNobody);
    EXPECT_FALSE(Served(*extra)) << "connection " << kMaxConnectionsPerUser + i << " was served";
  }
  auto other = ClientAs(kUsers[1]);
  EXPECT_TRUE(Served(*other));

  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> report = owner->ReadUntil("status ", 5s);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(Json::parse(report->substr(7))["status"]["sessionId"], id);
  }
  // A place given back is the user's again.
  mine.front()->Send("quit");
  EXPECT_EQ(mine.front()->Wait(), 0);
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    auto late = ClientAs(kNobody);
    served = Served(*late);
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(Ask(*owner, R"({"method":"end","sessionId":")" + id + "\"}")["error"], "");
}

TEST_F(FairShareE2ETest, EveryUserHoldsItsShareAndTheThirtyThirdWaitsForOneToClose) {
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (uid_t uid : kUsers) {
    for (size_t i = 0; i < kMaxConnectionsPerUser; ++i) {
      clients.push_back(ClientAs(uid));
      ASSERT_TRUE(Served(*clients.back())) << "user " << uid << " connection " << i;
    }
  }
  ASSERT_EQ(clients.size(), keepawake::kMaxConnections);
  const uid_t newcomer = kUsers[3] - 1;
  auto extra = ClientAs(newcomer);
  EXPECT_FALSE(Served(*extra));
  clients.front()->Send("quit");
  EXPECT_EQ(clients.front()->Wait(), 0);
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    auto late = ClientAs(newcomer);
    served = Served(*late);
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(FairShareE2ETest, HalfSentFramesGiveTheirMemoryBack) {
  const pid_t guard = guard_->pid();
  const long idle = StatusKiB(guard, "VmRSS");
  ASSERT_GT(idle, 0);
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    // Every user opens all the places it may, each with the largest request frame begun and never
    // finished.
    std::vector<std::unique_ptr<ChildProcess>> peers;
    int admitted = 0;
    for (uid_t uid : kUsers) {
      peers.push_back(ClientAs(uid));
      peers.back()->Send("announce " + std::to_string(kMaxConnectionsPerUser) + " " +
                         std::to_string(system::kMaxRequestFrameBytes));
    }
    for (auto& p : peers) {
      std::optional<std::string> line = p->ReadUntil("announced ");
      ASSERT_TRUE(line.has_value());
      admitted += std::stoi(line->substr(10));
    }
    EXPECT_GT(admitted, 0);
    std::cout << "[ round " << round << " ] " << admitted << " frames begun, guard resident "
              << StatusKiB(guard, "VmRSS") << " KiB\n";
    // The guard ends each of them once its deadline has passed; the peers see them close.
    for (auto& p : peers) {
      bool closed = false;
      for (int i = 0; i < 100 && !closed; ++i) {
        p->Send("announce 0 0");
        std::optional<std::string> line = p->ReadUntil("announced ");
        ASSERT_TRUE(line.has_value());
        closed = *line == "announced 0";
      }
      ASSERT_TRUE(closed) << "the guard kept a half-sent frame past its deadline";
    }
  }
  const long after = StatusKiB(guard, "VmRSS");
  std::cout << "[ guard ] resident " << idle << " KiB idle, " << after << " KiB after " << kRounds
            << " rounds of half-sent frames\n";
  EXPECT_LT(after, 16 * 1024);
  // Nor did the rounds raise the guard's peak: what every connection may leave unfinished is small.
  EXPECT_LT(StatusKiB(guard, "VmHWM"), 8 * 1024);
  auto c = ClientAs(kNobody);
  EXPECT_TRUE(Served(*c));
}

TEST_F(FairShareE2ETest, AnotherUsersLeaseIsNotToldToAConnectionThatSaidNothing) {
  auto owner = ClientAs(kUsers[0]);
  auto witness = ClientAs(kUsers[0]);
  Json started = Ask(*owner, kStart);
  ASSERT_EQ(started["error"], "") << started.dump();
  auto silent = ClientAs(kUsers[1]);
  // The lease ends with its owner; every status of that is queued before the witness's answer.
  owner->Kill();
  EXPECT_EQ(WaitForPhase(*witness, "off", 10s)["reason"], "client-exited");
  silent->Send(R"(ask {"method":"status"})");
  std::optional<std::string> first = silent->ReadLine();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->rfind("reply ", 0), 0u) << *first;
}

}  // namespace
}  // namespace quil::e2e
