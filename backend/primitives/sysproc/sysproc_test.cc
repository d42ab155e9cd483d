/*
 * Runs real system programs through Cmd and judges the runs by what comes back: captured output,
 * error text, error identity and what the child itself reports about its surroundings. A test
 * builds a command with CommandContext or Shell, sets the fields it is about, then calls Run,
 * Output or Capture. The deadline and cancellation tests depend on real time, so their sleeps and
 * timeouts are chosen in relation to each other. Tests that switch identity or replace the account
 * database skip themselves when they lack the privilege.
 */
#include "backend/primitives/sysproc/sysproc.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/must.h"
#include "tests/own_accounts.h"
#include "tests/scratch_dir.h"

namespace quil::sysproc {
namespace {

using std::chrono::milliseconds;

// The script travels as one argument after -c, so the child sees three arguments: /bin/sh, -c and
// the script.
Cmd Shell(Context ctx, const std::string& script) {
  // The shell is the program under test here, not a way of starting one.
  return CommandContext(std::move(ctx), "/bin/sh", {"-c", script});
}

TEST(SysprocRun, CapturesOutputAndPassesArgumentsVerbatim) {
  // A shell would split, expand or strip each of these; echo joins them with single spaces, so the
  // output shows them unchanged.
  Cmd cmd = CommandContext(Context(), "/bin/echo", {"a b", "$HOME", ";", "'x'"});
  Result<std::string> out = cmd.Output();
  ASSERT_FALSE(out.err()) << out.err().Text();
  EXPECT_EQ(out.value(), "a b $HOME ; 'x'\n");
}

TEST(SysprocRun, ReportsStartFailuresAndExitStatus) {
  // The failure happens in the child, which sends the stage and errno through the status pipe;
  // that is where "exec" and the reason in the text come from.
  Cmd missing = CommandContext(Context(), "/nonexistent/pmset", {"-g"});
  Error err = missing.Run();
  EXPECT_EQ(err.Text(), "start /nonexistent/pmset: exec: No such file or directory");

  Cmd relative = CommandContext(Context(), "echo", {});
  EXPECT_TRUE(relative.Run()) << "a bare name is not searched for in PATH";

  Cmd exits = Shell(Context(), "echo partial; exit 3");
  // Capture rather than Output, which would drop the partial text once the run has failed.
  Captured out = exits.Capture();
  ASSERT_NE(As<ExitError>(out.err), nullptr);
  EXPECT_EQ(out.output, "partial\n");
  EXPECT_EQ(As<ExitError>(out.err)->exit_status, 3);
  EXPECT_EQ(out.err.Text(), "run /bin/sh: exit status 3");

  // The shell signals itself, so the run ends with signal 15 and an exit status of -1.
  Cmd killed = Shell(Context(), "kill -TERM $$");
  err = killed.Run();
  ASSERT_NE(As<ExitError>(err), nullptr);
  EXPECT_EQ(As<ExitError>(err)->signal, SIGTERM);
}

TEST(SysprocRun, DeadlineKillsTheWholeProcessGroup) {
  ::quil::testing::ScratchDir dir;
  const std::string pidfile = dir.Join("grandchild");
  // The grandchild keeps the output pipe open, so only killing the group ends the run.
  Cmd cmd =
      Shell(Context::WithTimeout(milliseconds(300)), "sleep 30 & echo $! > " + pidfile + "; wait");
  Result<std::string> out = cmd.Output();
  EXPECT_TRUE(Is(out.err(), ErrDeadlineExceeded())) << out.err().Text();
  // The prefix is "run", not "start", because the program was already running when the deadline
  // passed.
  EXPECT_EQ(out.err().Text(), "run /bin/sh: deadline-exceeded");

  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  // The kill is asynchronous; give the kernel a moment to finish it.
  bool gone = false;
  // Waits up to 200 times 10 ms, about two seconds, and stops as soon as the process is gone.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    // A failed read means the process entry has vanished. State Z counts as gone too: the process
    // is dead and only waits to be reaped by whoever adopted it.
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(SysprocRun, EndedContextStartsNothing) {
  // The deadline equals the moment of creation, and Err treats a deadline that has been reached as
  // passed, so Run returns before it opens any descriptor.
  Context ctx = Context::WithTimeout(milliseconds(0));
  Cmd cmd = CommandContext(ctx, "/bin/true", {});
  EXPECT_TRUE(Is(cmd.Run(), ErrDeadlineExceeded()));

  Context released;
  released.Cancel();
  // The command holds a copy of the context, which shares the cancelled state.
  Cmd second = CommandContext(released, "/bin/true", {});
  Error err = second.Run();
  EXPECT_TRUE(Is(err, ErrCanceled()));
  EXPECT_EQ(err.Text(), "start /bin/true: canceled");
}

TEST(SysprocRun, CancelFromAnotherThreadEndsTheRun) {
  Context ctx = Context::WithTimeout(std::chrono::seconds(60));
  Cmd cmd = CommandContext(ctx, "/bin/sleep", {"60"});
  // The thread cancels its own copy of ctx. Run notices at its next wake-up, as a single poll
  // lasts at most 100 ms, long before the 60 second sleep or deadline is over.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(milliseconds(100));
    ctx.Cancel();
  });
  Error err = cmd.Run();
  canceller.join();
  EXPECT_TRUE(Is(err, ErrCanceled())) << err.Text();
}

TEST(SysprocRun, OneDeadlineCoversSeveralRuns) {
  // The first run uses about 250 of the 400 ms, leaving some 150 ms for a second run that needs
  // 250.
  Context ctx = Context::WithTimeout(milliseconds(400));
  Cmd first = CommandContext(ctx, "/bin/sleep", {"0.25"});
  EXPECT_FALSE(first.Run());
  Cmd second = CommandContext(ctx, "/bin/sleep", {"0.25"});
  EXPECT_TRUE(Is(second.Run(), ErrDeadlineExceeded()));
}

TEST(SysprocRun, EnvironmentDirectoryAndStreamsAreExactlyAsAsked) {
  Cmd env = CommandContext(Context(), "/usr/bin/env", {});
  // These three entries are the child's whole environment; the last shows that an entry without an
  // equals sign is passed on as it is.
  env.env = std::vector<std::string>{"A=1", "B=two words", "NOEQUALS"};
  Result<std::string> out = env.Output();
  ASSERT_FALSE(out.err()) << out.err().Text();
  EXPECT_EQ(out.value(), "A=1\nB=two words\nNOEQUALS\n");

  Cmd pwd = CommandContext(Context(), "/bin/pwd", {});
  pwd.dir = "/proc";
  EXPECT_EQ(Must(pwd.Output()), "/proc\n");

  Cmd baddir = CommandContext(Context(), "/bin/pwd", {});
  // The directory change comes before exec in the child, so a bad directory counts as a start
  // failure with the stage chdir.
  baddir.dir = "/nonexistent";
  EXPECT_EQ(baddir.Run().Text(), "start /bin/pwd: chdir: No such file or directory");

  // A descriptor opened without close-on-exec must still not reach the child.
  int leaked = open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 exist in the child anyway, so the check for a leak means something only from 3
  // upwards.
  ASSERT_GE(leaked, 3);
  Cmd fds = Shell(Context(), "readlink /proc/self/fd/0 /proc/self/fd/2; [ -e /proc/self/fd/" +
                                 std::to_string(leaked) + " ] && echo leaked; true");
  out = fds.Output();
  close(leaked);
  ASSERT_FALSE(out.err()) << out.err().Text();
  EXPECT_EQ(out.value(), "/dev/null\n/dev/null\n");

  // Without a writer standard output is the null device as well.
  Cmd quiet = Shell(Context(), "readlink /proc/self/fd/1 > /proc/self/fd/2; true");
  EXPECT_FALSE(quiet.Run());
}

TEST(SysprocRun, SwitchesCredentials) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Cmd id = CommandContext(Context(), "/bin/sh", {"-c", "id -u; id -g; id -G"});
  id.credential = Credential{65534, 65534, {65534}};
  // The child changes directory after it has switched user, and the root directory does not depend
  // on what that user may enter.
  id.dir = "/";
  Result<std::string> out = id.Output();
  ASSERT_FALSE(out.err()) << out.err().Text();
  EXPECT_EQ(out.value(), "65534\n65534\n65534\n");

  Cmd nogroups = CommandContext(Context(), "/bin/sh", {"-c", "cat /proc/self/status"});
  // An empty list must clear the supplementary groups, not leave those of root in place.
  nogroups.credential = Credential{65534, 65534, {}};
  out = nogroups.Output();
  ASSERT_FALSE(out.err()) << out.err().Text();
  size_t at = out.value().find("Groups:");
  ASSERT_NE(at, std::string::npos);
  // Skips the seven characters of "Groups:" and takes the rest of that line, which may hold
  // nothing but blanks.
  std::string line = out.value().substr(at + 7, out.value().find('\n', at) - at - 7);
  EXPECT_EQ(line.find_first_not_of(" \t"), std::string::npos) << line;
}

// Made-up accounts, seen only by a death test's child: a user in two groups besides its own,
// one without any, and a group whose list merely starts with the user's name.
constexpr char kPasswd[] =
    "quilgrp:x:23456:23456::/nonexistent:/usr/sbin/nologin\n"
    "quilnone:x:23457:23457::/nonexistent:/usr/sbin/nologin\n";
// The names quilgrpx and quilnone2 start with the account names, so matching by prefix would
// wrongly add 4244 for quilgrp, and 4242 and 4244 for quilnone.
constexpr char kGroup[] =
    "quilgrp:x:23456:\n"
    "quilengine:x:4242:quilnone2,quilgrp\n"
    "quilvideo:x:4243:quilgrp\n"
    "quilother:x:4244:quilgrpx,quilnone2\n";

// The checks, run in a death test's child that sees the made-up accounts: the exit status is
// the number of wrong answers (3 when the accounts could not be put in place).
int CheckLoginGroups(const std::string& dir) {
  if (!::quil::testing::UseOwnAccounts(dir, kPasswd, kGroup)) return 3;
  struct Case {
    uint32_t uid, gid;
    std::vector<uint32_t> groups;
  };
  int wrong = 0;
  for (const Case& c : {
           Case{23456, 23456, {23456, 4242, 4243}},
           Case{23456, 777, {777, 4242, 4243}},  // a process's own group comes first
           Case{23457, 23457, {23457}}, Case{54321, 555, {555}},  // no account: its group alone
       }) {
    Result<std::vector<uint32_t>> got = LoginGroups(c.uid, c.gid);
    // A failed lookup becomes an empty list, which matches no case and so counts as wrong.
    std::vector<uint32_t> sorted = got.value_or({});
    // Only the tail is sorted: the given gid must come first, while the order of the others is
    // left open.
    if (!sorted.empty()) std::sort(sorted.begin() + 1, sorted.end());
    if (sorted != c.groups) {
      std::fprintf(stderr, "wrong groups for %u/%u\n", c.uid, c.gid);
      ++wrong;
    }
  }
  // The child takes them on: what a program run as the user sees.
  Cmd id = CommandContext(Context(), "/usr/bin/id", {"-G"});
  id.credential = Credential{23456, 23456, LoginGroups(23456, 23456).value_or({})};
  Result<std::string> out = id.Output();
  if (out.err() || out.value() != "23456 4242 4243\n") {
    std::fprintf(stderr, "id -G: %s %s\n", out.value().c_str(), out.err().Text().c_str());
    ++wrong;
  }
  return wrong;
}

TEST(LoginGroupsTest, ChildrenRunWithTheGroupsTheUserHoldsAtLogin) {
  if (!::quil::testing::CanUseOwnAccounts()) GTEST_SKIP() << "needs root and a mount namespace";
  ::quil::testing::ScratchDir dir;
  // The statement runs in a separate process, so the replaced accounts do not reach the other
  // tests; its exit status carries the number of wrong answers.
  EXPECT_EXIT(_exit(CheckLoginGroups(dir.path())), ::testing::ExitedWithCode(0), "");
}

class ChunkWriter final : public Writer {
 public:
  explicit ChunkWriter(bool short_writes) : short_(short_writes) {}
  Result<size_t> Write(std::string_view chunk) override {
    total += chunk.size();
    // Reporting half of a chunk is a short count, which Watch turns into an error before it closes
    // the pipe.
    return short_ ? chunk.size() / 2 : chunk.size();
  }
  size_t total = 0;

 private:
  bool short_;
};

TEST(SysprocRun, WriterDrainsOrStopsTheChild) {
  ChunkWriter drain(false);
  Cmd big = Shell(Context(), "head -c 300000 /dev/zero");
  big.output = &drain;
  EXPECT_FALSE(big.Run());
  // 300000 bytes exceed the 64 KiB read buffer, so the total adds up over several writes.
  EXPECT_EQ(drain.total, 300000u);

  ChunkWriter shorted(true);
  Cmd stopped = Shell(Context::WithTimeout(std::chrono::seconds(20)), "head -c 300000 /dev/zero");
  stopped.output = &shorted;
  Error err = stopped.Run();
  EXPECT_TRUE(err) << "a short write fails the run";
  // The error may be the child's own end on the closed pipe or the short write, since Finish ranks
  // the exit status first; only the deadline is ruled out.
  EXPECT_FALSE(Is(err, ErrDeadlineExceeded())) << err.Text();

  // With 1000 bytes already kept, 24 are left: a second part of 24 fits exactly, 25 loses one
  // byte, and 299000 overflows by far.
  for (const auto& [bytes, truncated] :
       {std::pair{1024, false}, std::pair{1025, true}, std::pair{300000, true}}) {
    TruncatingWriter reply(1024);
    // Several writes, so the limit is crossed between chunks as well as within one.
    Cmd cmd = Shell(Context(), "head -c 1000 /dev/zero; sleep 0.05; head -c " +
                                   std::to_string(bytes - 1000) + " /dev/zero");
    cmd.output = &reply;
    // The run succeeds even when truncated, because the writer reports each chunk as taken in
    // full.
    EXPECT_FALSE(cmd.Run()) << bytes;
    EXPECT_EQ(reply.data().size(), 1024u) << bytes;
    EXPECT_EQ(reply.truncated(), truncated) << bytes;
  }
  TruncatingWriter direct(4);
  (void)direct.Write("ab");
  // After "ab" there is room for two bytes, so "cd" is kept and "e" dropped, yet all three are
  // reported as written.
  EXPECT_EQ(Must(direct.Write("cde")), 3u);
  EXPECT_EQ(direct.data(), "abcd");
  EXPECT_TRUE(direct.truncated());

  Cmd capped = Shell(Context(), "head -c 5000 /dev/zero");
  Result<std::string> out = capped.Output(4096);
  EXPECT_NE(out.err().Text().find("output-too-large"), std::string::npos) << out.err().Text();
}

}  // namespace
}  // namespace quil::sysproc
