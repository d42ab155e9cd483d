// quilctl as users drive it, against the real guard: a lease held for a command or a process,
// changed from a second terminal of the same user, and status told as service managers tell it.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "backend/primitives/fd/fd.h"
#include "tests/e2e/sandbox.h"

namespace quil::e2e {
namespace {

constexpr uid_t kStranger = 23456;  // another ordinary user, with no account needed

struct Outcome {
  int code = -1;
  std::vector<std::string> lines;  // standard output and standard error, in order
  std::string Text() const {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
  }
};

class QuilctlE2ETest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Quilsim({"registration", "nobody", "enabled"});
    Quilsim({"registration", std::to_string(kStranger), "enabled"});
    ctl_ = Root() + "/usr/libexec/quilctl";
    std::filesystem::copy_file(QUIL_QUILCTL_BIN, ctl_);
    chmod(ctl_.c_str(), 0755);
  }

  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args, uid_t uid = kNobody,
                                      const std::string& exe = "") {
    args.insert(args.begin(), exe.empty() ? ctl_ : exe);
    return std::make_unique<ChildProcess>(args, uid, uid, /*merge_stderr=*/true);
  }

  // Runs quilctl to its end.
  Outcome Ctl(std::vector<std::string> args, uid_t uid = kNobody, const std::string& exe = "") {
    auto c = Start(std::move(args), uid, exe);
    Outcome out;
    while (std::optional<std::string> line = c->ReadLine(30s)) out.lines.push_back(*line);
    out.code = c->Wait();
    return out;
  }

  Json GuardStatus() {
    Outcome out = Ctl({"--json", "status"});
    EXPECT_EQ(out.lines.size(), 1u) << out.Text();
    return out.lines.empty() ? Json() : Json::parse(out.lines[0])["status"];
  }

  bool WaitForSleepDisabled(bool disabled) {
    for (int i = 0; i < 100; ++i) {
      if (SleepDisabled() == disabled) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The lease id a run prints as it starts.
  static std::string SessionOf(ChildProcess& run) {
    std::optional<std::string> line = run.ReadUntil("session ", 15s);
    return line ? line->substr(8) : "";
  }

  std::string ctl_;
};

TEST_F(QuilctlE2ETest, WrappedCommandHoldsTheLeaseAndItsExitStatusComesBack) {
  const std::string flag = Root() + "/done";
  auto run = Start({"run", "-t", "10m", "--", "/bin/sh", "-c",
                    "while [ ! -e " + flag + " ]; do sleep 0.1; done; exit 7"});
  ASSERT_TRUE(WaitForSleepDisabled(true));
  EXPECT_EQ(GuardStatus()["phase"], "running");
  std::ofstream(flag).put('x');
  EXPECT_EQ(run->Wait(), 7);
  EXPECT_FALSE(SleepDisabled());
  EXPECT_EQ(GuardStatus()["phase"], "off");

  // A command that cannot start ends the lease at once, with the shell's status.
  EXPECT_EQ(Ctl({"run", "/nonexistent/program"}).code, 127);
  EXPECT_FALSE(SleepDisabled());
}

TEST_F(QuilctlE2ETest, WaitHoldsTheLeaseWhileTheProcessLives) {
  ChildProcess sleeper({"/bin/sleep", "600"}, kNobody, kNobody);
  auto run = Start({"run", "--wait=" + std::to_string(sleeper.pid())});
  ASSERT_TRUE(WaitForSleepDisabled(true));
  sleeper.Kill();
  EXPECT_EQ(run->Wait(), 0);
  EXPECT_FALSE(SleepDisabled());

  Outcome gone = Ctl({"run", "--wait", "999999"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_NE(gone.Text().find("no process 999999"), std::string::npos) << gone.Text();
}

TEST_F(QuilctlE2ETest, ExtendAndEndFromAnotherProcessOfTheOwnersUserOnly) {
  auto run = Start({"run", "-t", "10m"});
  const std::string session = SessionOf(*run);
  ASSERT_EQ(session.size(), 32u);
  const int64_t deadline = GuardStatus()["deadline"];

  Outcome extended = Ctl({"extend", "--seconds=5m"});
  EXPECT_EQ(extended.code, 0) << extended.Text();
  EXPECT_GE(GuardStatus()["deadline"].get<int64_t>(), deadline + 300);

  // Another user reaches neither the lease nor its owner's socket.
  const int64_t extended_deadline = GuardStatus()["deadline"];
  EXPECT_NE(Ctl({"extend", "-t", "10m"}, kStranger).code, 0);
  EXPECT_NE(Ctl({"end"}, kStranger).code, 0);
  // Even a peer past the directory's permissions (root here) is turned away by its user id.
  const std::string socket =
      "/tmp/quilctl-" + std::to_string(kNobody) + "/lease-" + session + ".sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << socket;
  // The owner may close before the request is even written: either way no answer comes.
  (void)send(fd, "end\n", 4, MSG_NOSIGNAL);
  char buf[16];
  EXPECT_LE(read(fd, buf, sizeof buf), 0);
  close(fd);
  Json status = GuardStatus();
  EXPECT_EQ(status["phase"], "running");
  EXPECT_EQ(status["deadline"], extended_deadline);

  Outcome ended = Ctl({"end"});
  EXPECT_EQ(ended.code, 0) << ended.Text();
  EXPECT_EQ(run->Wait(), 0);
  EXPECT_EQ(GuardStatus()["phase"], "off");
  EXPECT_FALSE(SleepDisabled());
}

// Removes whatever is at path, a directory with everything in it, never following a link.
void RemovePlanted(const std::string& path) {
  Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    unlink(path.c_str());
    return;
  }
  EXPECT_FALSE(sandbox_detail::Empty(dir.get(), path));
  EXPECT_EQ(rmdir(path.c_str()), 0) << path;
}

TEST_F(QuilctlE2ETest, ASquattedControlDirectoryIsToldInOneLineAndIsNoUsageError) {
  // Another user made the owner's control directory first.
  const std::string dir = "/tmp/quilctl-" + std::to_string(kNobody);
  RemovePlanted(dir);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(chown(dir.c_str(), kStranger, kStranger), 0);
  const std::string why = "refusing " + dir +
                          ": it belongs to user 23456; have the administrator remove it, or set "
                          "XDG_RUNTIME_DIR to a private directory of yours";

  auto run = Start({"run", "-t", "10m"});
  std::optional<std::string> said = run->ReadUntil("quilctl: ", 15s);
  EXPECT_EQ(said, "quilctl: extend and end from other terminals are not available: " + why);
  ASSERT_TRUE(WaitForSleepDisabled(true));
  const int64_t deadline = GuardStatus()["deadline"];
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"extend", "-t", "5m"}, std::vector<std::string>{"end"}}) {
    Outcome out = Ctl(args);
    EXPECT_EQ(out.code, 1) << out.Text();
    EXPECT_EQ(out.Text(), "quilctl: cannot reach your quilctl run: " + why + "\n");
  }
  EXPECT_EQ(GuardStatus()["deadline"], deadline);
  EXPECT_EQ(run->Terminate(), 0);
  EXPECT_FALSE(SleepDisabled());
  RemovePlanted(dir);
}

TEST_F(QuilctlE2ETest, StatusExitsAsServiceManagersDo) {
  Outcome none = Ctl({"status"});
  EXPECT_EQ(none.code, 3) << none.Text();
  EXPECT_NE(none.Text().find("no lease"), std::string::npos) << none.Text();

  auto run = Start({"run", "-t", "1h"});
  ASSERT_EQ(SessionOf(*run).size(), 32u);
  Outcome held = Ctl({"status"});
  EXPECT_EQ(held.code, 0) << held.Text();
  EXPECT_NE(held.Text().find("Sleep       held off by the guard"), std::string::npos)
      << held.Text();
  EXPECT_NE(held.Text().find("left)"), std::string::npos) << held.Text();
  run->Kill();
  ASSERT_TRUE(WaitForSleepDisabled(false));

  // Not reachable, each for its own reason, told apart.
  const std::string untrusted = Root() + "/usr/libexec/quilctl-copy";
  std::filesystem::copy_file(ctl_, untrusted);
  chown(untrusted.c_str(), kNobody, kNobody);
  chmod(untrusted.c_str(), 0755);
  Outcome copy = Ctl({"status"}, kNobody, untrusted);
  EXPECT_EQ(copy.code, 4) << copy.Text();
  EXPECT_NE(copy.Text().find("not installed the way the guard requires"), std::string::npos)
      << copy.Text();

  // Inside the sandbox root, where no other user can make it exist.
  const std::string no_root = Root() + "/no-such-root";
  Outcome wrong_root = Ctl({"--root", no_root, "status"});
  EXPECT_EQ(wrong_root.code, 4) << wrong_root.Text();
  EXPECT_NE(wrong_root.Text().find("is --root " + no_root + " right?"), std::string::npos)
      << wrong_root.Text();

  guard_->Kill();
  Outcome stopped = Ctl({"status"});
  EXPECT_EQ(stopped.code, 4) << stopped.Text();
  EXPECT_NE(stopped.Text().find("guard not running"), std::string::npos) << stopped.Text();
  EXPECT_EQ(stopped.Text().find("recovery-needed"), std::string::npos)
      << "the bridge's stand-in status is no lease of the guard's: " << stopped.Text();

  // The raw reply stays one JSON line, whatever the exit status says.
  Outcome json = Ctl({"--json", "status"});
  EXPECT_EQ(json.code, 4);
  ASSERT_EQ(json.lines.size(), 2u) << json.Text();  // the reply, then the reason on stderr
  EXPECT_EQ(Json::parse(json.lines[0])["error"], "helper-unavailable");
}

// The guard goes away under a wrapped command, killed or stopped, and comes back: the run takes
// a new lease for the time left and says so in one line, the command runs on to its own status,
// and the new lease is reached from another terminal as the old one was.
TEST_F(QuilctlE2ETest, AWrappedCommandKeepsALeaseAcrossGuardRestarts) {
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    const std::string flag = Root() + "/done";
    std::filesystem::remove(flag);
    auto run = Start({"run", "-t", "10m", "--", "/bin/sh", "-c",
                      "while [ ! -e " + flag + " ]; do sleep 0.1; done; exit 7"});
    Outcome out;
    auto read_until = [&](const std::string& text) {
      while (std::optional<std::string> line = run->ReadLine(30s)) {
        out.lines.push_back(*line);
        if (line->find(text) != std::string::npos) return true;
      }
      return false;
    };
    ASSERT_TRUE(read_until("quilctl: running")) << out.Text();
    const Json before = GuardStatus();
    ASSERT_EQ(before["phase"], "running");

    if (killed) {
      guard_->Kill();
    } else {
      EXPECT_EQ(guard_->Terminate(), 0);
    }
    guard_ = StartGuard();
    ASSERT_TRUE(read_until("quilctl: the guard restarted; a new lease holds sleep off until "))
        << out.Text();
    const Json after = GuardStatus();
    EXPECT_EQ(after["phase"], "running");
    EXPECT_NE(after["sessionId"], before["sessionId"]);
    // For the time that was left, not a whole new lease.
    EXPECT_LE(after["deadline"].get<int64_t>(), before["deadline"].get<int64_t>() + 1);
    EXPECT_TRUE(SleepDisabled());
    Outcome extended = Ctl({"extend", "-t", "5m"});
    EXPECT_EQ(extended.code, 0) << extended.Text();
    EXPECT_GE(GuardStatus()["deadline"].get<int64_t>(), after["deadline"].get<int64_t>() + 300);

    std::ofstream(flag).put('x');
    while (std::optional<std::string> line = run->ReadLine(30s)) out.lines.push_back(*line);
    EXPECT_EQ(run->Wait(), 7);
    EXPECT_EQ(out.Text().find("keeps running"), std::string::npos) << out.Text();
    EXPECT_EQ(out.Text().find("unguarded"), std::string::npos) << out.Text();
    EXPECT_EQ(GuardStatus()["phase"], "off");
    EXPECT_FALSE(SleepDisabled());
  }
}

// A lease whose teardown cannot finish (pmset fails to allow sleep again) is no lease held and
// no lease gone: status says so with its own exit status, and the command it names finishes the
// lease once pmset works again.
TEST_F(QuilctlE2ETest, StatusOfALeaseStuckInRecovery) {
  auto run = Start({"run", "-t", "10m"});
  const std::string session = SessionOf(*run);
  ASSERT_EQ(session.size(), 32u);
  Quilsim({"pmset", "fail", "set"});
  run->Terminate();
  Outcome stuck = Ctl({"status"});
  EXPECT_EQ(stuck.code, 5) << stuck.Text();
  EXPECT_NE(stuck.Text().find("recovery-failed"), std::string::npos) << stuck.Text();
  const std::string command = "quilctl recover --session " + session;
  EXPECT_NE(stuck.Text().find(command), std::string::npos) << stuck.Text();
  EXPECT_TRUE(SleepDisabled());

  Quilsim({"pmset", "fail", "none"});
  Outcome recovered = Ctl({"recover", "--session", session});
  EXPECT_EQ(recovered.code, 0) << recovered.Text();
  EXPECT_EQ(Ctl({"status"}).code, 3);
  EXPECT_FALSE(SleepDisabled());
}

TEST_F(QuilctlE2ETest, UsageErrorsAreOneLine) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"stauts"}, {"extend"}, {"run", "--seconds", "10"}, {"status", "--bogus"}, {}}) {
    Outcome out = Ctl(args);
    EXPECT_EQ(out.code, 2) << out.Text();
    ASSERT_EQ(out.lines.size(), 1u) << out.Text();
    EXPECT_NE(out.lines[0].find("(see quilctl --help)"), std::string::npos) << out.Text();
  }
  Outcome version = Ctl({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.Text(), std::string("quilctl ") + QUIL_VERSION + "\n");
}

TEST_F(QuilctlE2ETest, PipedRunPrintsALineOnlyWhenTheLeaseChanges) {
  auto run = Start({"run", "-t", "10m"});
  ASSERT_EQ(SessionOf(*run).size(), 32u);
  std::optional<std::string> first = run->ReadLine(5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->rfind("running", 0), 0u) << *first;
  // Seconds pass; the lease stays as it was.
  EXPECT_EQ(run->ReadLine(3500ms), std::nullopt);
  Quilsim({"lid", "closed"});
  std::optional<std::string> changed = run->ReadLine(10s);
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(changed->find("lid closed"), std::string::npos) << *changed;
  kill(run->pid(), SIGTERM);
  EXPECT_EQ(run->Wait(), 0);
  EXPECT_FALSE(SleepDisabled());
}

}  // namespace
}  // namespace quil::e2e
