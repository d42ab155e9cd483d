/*
 * Runs the container probe against a shell script that takes the client's fixed place under a
 * scratch root. The script first notes its user, directory, arguments and environment in
 * out/report, then acts out the reply under test, so a test can check the surroundings as well as
 * the verdict. SetUp starts a sleeping process to act as the lease owner; Client has to be called
 * before Probe unless a missing client is the point. The output limit of dockerReply is tested by
 * itself, without any process.
 */
#include "backend/host/docker_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/host/native_host.h"
#include "backend/linux/procinfo/procinfo.h"
#include "backend/linux/procinfo/test_children.h"
#include "tests/own_accounts.h"
#include "tests/scratch_dir.h"

namespace quil::keepawake {
namespace {

namespace fs = std::filesystem;
using procinfo::testing::Child;
using procinfo::testing::Creds;
using procinfo::testing::Exec;

// The client and the empty directory at their Linux homes under the root.
constexpr char kClient[] = "/usr/bin/docker";

TEST(DockerReplyTest, KeepsTheFirst1024BytesAndTakesEveryChunkWhole) {
  struct Case {
    std::vector<size_t> chunks;
    size_t kept;
    bool truncated;
  };
  for (const Case& c : {
           Case{{}, 0, false},
           Case{{1024}, 1024, false},
           Case{{1000, 24}, 1024, false},
           Case{{1025}, 1024, true},
           Case{{1024, 1}, 1024, true},
           Case{{600, 425}, 1024, true},
           Case{{1, 0, 5000, 3}, 1024, true},
       }) {
    dockerReply reply;
    char fill = 'a';
    std::string expected;
    for (size_t n : c.chunks) {
      // Each chunk gets the next letter, so the kept bytes show where they came from: {600, 425}
      // must leave 600 a's and 424 b's, while Write still reports 425 for the second chunk.
      std::string chunk(n, fill++);
      Result<size_t> wrote = reply.Write(chunk);
      EXPECT_FALSE(wrote.err());
      EXPECT_EQ(wrote.value(), n);
      expected += chunk;
    }
    EXPECT_EQ(reply.data, expected.substr(0, c.kept));
    EXPECT_EQ(reply.truncated, c.truncated);
  }
}

// A sandbox root with a client script at the fixed path and a peer process to run it for.
class DockerProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& d : {root_, root_ + "/var/empty", root_ + "/out",
                                 fs::path(root_ + kClient).parent_path().string()}) {
      fs::create_directories(d);
      // The client runs as the peer's user, which must be able to pass through these directories
      // whatever the umask is. The out directory is opened to everyone below because that user
      // creates the report in it.
      chmod(d.c_str(), 0755);
    }
    chmod((root_ + "/out").c_str(), 0777);
    // A peer with a group of its own, so the probe's group can be told from the user's.
    peer_child_ = Exec(Creds{procinfo::testing::Nobody().uid, 12345}, {"/bin/sleep", "100"});
    ASSERT_TRUE(peer_child_);
    procinfo::ProcFS proc;
    procinfo::Record r;
    ASSERT_TRUE(proc.Read(peer_child_.pid(), &r));
    peer_ = Peer{r.uid, r.pid, r.start, false};
  }
  void TearDown() override { peer_child_.Kill(); }

  // Installs the client as a shell script that first notes who and where it runs.
  void Client(const std::string& body) {
    std::string path = root_ + kClient;
    // The notes go to the report, so the probe reads only what the body prints. They describe $$,
    // the shell itself: its environ file shows the environment as handed over at exec, and
    // descriptor 1 is left out because the braces redirect it. The stream is a temporary that
    // closes with this statement, so the script is complete before it is run.
    std::ofstream(path)
        << "#!/bin/sh\n"
        << "{ id -u; id -g; id -G; pwd; echo \"$@\"; tr '\\0' '\\n' < /proc/$$/environ;"
        << " readlink /proc/$$/fd/0 /proc/$$/fd/2; } > " << root_ << "/out/report\n"
        << body << "\n";
    chmod(path.c_str(), 0755);
  }

  Result<bool> Probe(std::chrono::nanoseconds deadline = std::chrono::seconds(3)) {
    return dockerIdle(peer_, DockerProbeSettings{root_, deadline, 0});
  }

  bool Ran() { return fs::exists(root_ + "/out/report"); }

  std::vector<std::string> Report() {
    std::ifstream in(root_ + "/out/report");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  ::quil::testing::ScratchDir scratch_;
  // Members are initialised in the order of declaration, so scratch_ has to stay above root_.
  std::string root_ = scratch_.path();
  Child peer_child_;
  Peer peer_;
};

TEST_F(DockerProbeTest, RunsTheClientAsThePeerInItsFixedSurroundings) {
  Client("exit 0");
  // Nothing of the guard's own environment reaches the client.
  setenv("NODE_OPTIONS", "--require=/tmp/x.js", 1);
  setenv("DOCKER_CONFIG", "/tmp/elsewhere", 1);
  Result<bool> idle = Probe();
  unsetenv("NODE_OPTIONS");
  unsetenv("DOCKER_CONFIG");
  ASSERT_FALSE(idle.err()) << idle.err().Text();
  EXPECT_TRUE(idle.value());
  // Follows the order of the script: user, group, all groups, directory, arguments, environment,
  // stdin and stderr. The whole list is compared, so a single extra variable fails the test.
  std::vector<std::string> expected = {
      std::to_string(procinfo::testing::Nobody().uid),
      "12345",
      "12345",
      root_ + "/var/empty",
      "ps --quiet",
      "PATH=/usr/bin:/bin",
      "HOME=" + root_ + "/var/empty",
      "DOCKER_HOST=unix://" + root_ + "/var/run/docker.sock",
      "/dev/null",
      "/dev/null",
  };
  EXPECT_EQ(Report(), expected);
}

TEST_F(DockerProbeTest, TheClientHasTheGroupsTheOwnerReachesTheEngineThrough) {
  if (!::quil::testing::CanUseOwnAccounts()) GTEST_SKIP() << "needs root and a mount namespace";
  Client("exit 0");
  // The block runs in a child process that exits with 3 when the accounts cannot be set up and
  // with 1 when the groups are wrong. The third report line is id -G: 12345 from the peer process,
  // then 4242 from the group entry that lists nobody.
  EXPECT_EXIT(
      {
        // The owner reaches the engine's socket through a group of the engine's.
        if (!::quil::testing::UseOwnAccounts(scratch_.path(), "", "quilengine:x:4242:nobody\n")) {
          _exit(3);
        }
        Result<bool> idle = Probe();
        const std::vector<std::string> report = Report();
        if (idle.err() || report.size() < 3 || report[2] != "12345 4242") {
          fprintf(stderr, "groups: %s\n", report.size() < 3 ? "none" : report[2].c_str());
          _exit(1);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(DockerProbeTest, JudgesTheClientsReply) {
  struct Case {
    const char* what;
    std::string body;
    bool idle;
    bool unverified;
  };
  // Blank output means idle only from a client that exits with 0 after at most 1024 bytes.
  // '%01023d\n' prints 1023 digits and a newline, 1024 bytes, so it is kept whole and read as a
  // running container; '%01025d' is one byte over and leaves the state unverified. "echo; exit 3"
  // shows that a failed exit outweighs a blank reply.
  for (const Case& c : {
           Case{"no output", "exit 0", true, false},
           Case{"one newline", "echo", true, false},
           Case{"white space only", "printf ' \\t\\r\\n \\n'", true, false},
           Case{"a running container", "echo 4f1c2a9b0d3e", false, false},
           Case{"exactly 1024 bytes", "printf '%01023d\\n' 0", false, false},
           Case{"1024 blanks", "printf '%1024s' ''", true, false},
           Case{"1025 bytes", "printf '%01025d' 0", false, true},
           Case{"1025 bytes in pieces", "printf '%0600d' 0; sleep 0.05; printf '%0425d' 0", false,
                true},
           Case{"a failing client", "exit 1", false, true},
           Case{"a failing client that says idle", "echo; exit 3", false, true},
           Case{"killed by a signal", "kill -9 $$", false, true},
       }) {
    Client(c.body);
    Result<bool> idle = Probe();
    EXPECT_EQ(idle.err().Text(), c.unverified ? "container-status-unverified" : "") << c.what;
    // An unverified result also reads as false, so the value alone does not pass for idle.
    EXPECT_EQ(idle.value(), c.idle) << c.what;
  }
}

TEST_F(DockerProbeTest, AClientPastTheDeadlineIsKilledAndUnverified) {
  // The client's own child holds the output open too; the whole group goes at the deadline.
  Client("sleep 30 & sleep 30");
  Result<bool> idle = Probe(std::chrono::milliseconds(300));
  EXPECT_EQ(idle.err().Text(), "container-status-unverified");
  EXPECT_FALSE(idle.value());
}

TEST_F(DockerProbeTest, RefusesWithoutRunningAnything) {
  Client("exit 0");
  Peer gone = peer_;
  peer_child_.Kill();
  Result<bool> idle = dockerIdle(gone, DockerProbeSettings{root_, std::chrono::seconds(3), 0});
  EXPECT_EQ(idle.err().Text(), "owner-unverified");
  EXPECT_FALSE(idle.value());

  Child root_peer = Exec(std::nullopt, {"/bin/sleep", "100"});
  procinfo::ProcFS proc;
  procinfo::Record r;
  ASSERT_TRUE(proc.Read(root_peer.pid(), &r));
  // The zero deadline has no effect, since an owner with user 0 is refused before a deadline is
  // set.
  idle = dockerIdle(Peer{0, r.pid, r.start, false}, DockerProbeSettings{root_, {}, 0});
  EXPECT_EQ(idle.err().Text(), "container-status-unverified");

  Child peer = Exec(procinfo::testing::Nobody(), {"/bin/sleep", "100"});
  ASSERT_TRUE(proc.Read(peer.pid(), &r));
  Peer alive{r.uid, r.pid, r.start, false};
  idle = dockerIdle(alive, DockerProbeSettings{root_, std::chrono::seconds(3), 501});
  EXPECT_EQ(idle.err().Text(), "container-status-unverified") << "a guard that is not root";
  // Same id and user with a start time one off, which is how a new process under the owner's old
  // id would look.
  idle = dockerIdle(Peer{r.uid, r.pid, r.start + 1, false},
                    DockerProbeSettings{root_, std::chrono::seconds(3), 0});
  EXPECT_EQ(idle.err().Text(), "owner-unverified") << "a reused process id";
  EXPECT_FALSE(Ran());

  // The same peer passes with its true start time and a root guard, so the refusals above come
  // from the one changed value and not from a broken setup.
  idle = dockerIdle(alive, DockerProbeSettings{root_, std::chrono::seconds(3), 0});
  EXPECT_FALSE(idle.err()) << idle.err().Text();
  EXPECT_TRUE(idle.value());
  EXPECT_TRUE(Ran());
}

TEST_F(DockerProbeTest, AMissingClientIsUnverified) {
  // SetUp makes the client's directory but no script, so here the client cannot be started at all.
  Result<bool> idle = Probe();
  EXPECT_EQ(idle.err().Text(), "container-status-unverified");
  EXPECT_FALSE(idle.value());
}

TEST_F(DockerProbeTest, TheNativeHostProbesUnderItsRoot) {
  Client("echo");
  NativeHost host(root_);
  // This way in passes geteuid() instead of the 0 that Probe supplies, so the test succeeds only
  // when run as root.
  Result<bool> idle = host.DockerIdle(peer_);
  ASSERT_FALSE(idle.err()) << idle.err().Text();
  EXPECT_TRUE(idle.value());
  EXPECT_TRUE(Ran());
}

}  // namespace
}  // namespace quil::keepawake
