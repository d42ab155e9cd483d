// The client bridge across restarts of the real guard: the one request a long-lived client sends
// after each restart, with no retry, is answered by the new guard, whether the guard was killed or
// stopped, and whether the request goes out while nothing listens yet or as soon as the new
// guard's socket accepts; also while the machine and the client are busy.
#include <sys/socket.h>
#include <sys/un.h>

#include "tests/e2e/sandbox.h"

namespace quil::e2e {
namespace {

class ClientRestartE2ETest : public SandboxTest {
 protected:
  // Whether something accepts connections on the guard's socket (the guard turns a root peer
  // away at once).
  static bool Accepts() {
    const std::string path = Root() + "/var/run/quil-keepawake/" + kPre;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }
};

TEST_F(ClientRestartE2ETest, TheFirstRequestAfterEachRestartIsAnswered) {
  Quilsim({"registration", "nobody", "enabled"});
  const std::string quilctl = Root() + "/usr/libexec/quilctl";
  std::filesystem::copy_file(QUIL_QUILCTL_BIN, quilctl);
  chmod(quilctl.c_str(), 0755);
  // Load: processes that keep both cores busy for the whole test.
  std::vector<std::unique_ptr<ChildProcess>> load;
  for (int i = 0; i < 2; ++i) {
    load.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"}, kNobody, kNobody));
  }
  ChildProcess client({quilctl, "batch"}, kNobody, kNobody);
  auto reply = [&](const std::string& tag) {
    std::optional<std::string> line = client.ReadUntil(tag + " ", 30s);
    EXPECT_TRUE(line.has_value()) << tag;
    return line ? Json::parse(line->substr(tag.size() + 1)) : Json();
  };
  auto ask = [&](const std::string& tag) { client.Send(tag + R"( {"method":"status"})"); };
  ask("first");
  ASSERT_EQ(reply("first")["error"], "");

  constexpr int kRestarts = 20;
  for (int i = 0; i < kRestarts; ++i) {
    const bool killed = i % 2 == 0;             // else stopped, as the service manager stops it
    const bool before_listen = i / 2 % 2 == 0;  // else once the new guard's socket accepts
    const std::string tag = "after" + std::to_string(i);
    SCOPED_TRACE(tag + (killed ? " killed" : " stopped") +
                 (before_listen ? ", asked before it listens" : ", asked once it accepts"));
    // Requests of other threads keep the client's queue busy while the guard goes away.
    for (int j = 0; j < 4; ++j) {
      client.Send("&busy" + std::to_string(i) + "-" + std::to_string(j) +
                  R"( {"method":"status"})");
    }
    if (killed) {
      guard_->Kill();
    } else {
      guard_->Terminate();
    }
    if (before_listen) {
      ask(tag);
      guard_ = std::make_unique<ChildProcess>(std::vector<std::string>{QUIL_GUARD_BIN});
    } else {
      guard_ = std::make_unique<ChildProcess>(std::vector<std::string>{QUIL_GUARD_BIN});
      for (int w = 0; w < 10000 && !Accepts(); ++w) std::this_thread::sleep_for(1ms);
      ask(tag);
    }
    const Json r = reply(tag);
    EXPECT_EQ(r["error"], "") << r.dump();
    EXPECT_EQ(r["status"]["phase"], "off") << r.dump();
  }
}

}  // namespace
}  // namespace quil::e2e
