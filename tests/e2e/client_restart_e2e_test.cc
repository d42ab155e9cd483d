// The client bridge across restarts of the real guard: the first request after each restart
// connects anew, also while the machine and the client are busy.
#include "tests/e2e/sandbox.h"

namespace quil::e2e {
namespace {

class ClientRestartE2ETest : public SandboxTest {};

TEST_F(ClientRestartE2ETest, FirstRequestAfterEachRestartConnectsAnew) {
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
  auto status = [&](const std::string& tag) {
    client.Send(tag + R"( {"method":"status"})");
    std::optional<std::string> line = client.ReadUntil(tag + " ", 30s);
    EXPECT_TRUE(line.has_value()) << tag;
    return line ? Json::parse(line->substr(tag.size() + 1)) : Json();
  };
  ASSERT_EQ(status("first")["error"], "");

  constexpr int kRestarts = 15;
  for (int i = 0; i < kRestarts; ++i) {
    const std::string n = std::to_string(i);
    // Requests of other threads keep the client's queue busy while the guard goes away.
    for (int j = 0; j < 4; ++j)
      client.Send("&busy" + n + "-" + std::to_string(j) + R"( {"method":"status"})");
    guard_->Kill();
    guard_ = StartGuard();
    const Json reply = status("after" + n);
    EXPECT_EQ(reply["error"], "") << "restart " << i << ": " << reply.dump();
    EXPECT_EQ(reply["status"]["phase"], "off") << "restart " << i;
  }
}

}  // namespace
}  // namespace quil::e2e
