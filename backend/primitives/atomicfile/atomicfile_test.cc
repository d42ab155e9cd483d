/*
 * Runs the atomic replacement against real files in a scratch directory and makes chosen steps
 * fail by swapping entries of the table that CurrentOps() returns. The failure tests look at the
 * error text, at what the target holds afterwards and at whether a .tmp. name is left beside it.
 * The table outlives a single test, so the fixture puts the real calls back after each one, and
 * tests that inject more than once also do so in between. The last test injects nothing: it forks
 * a writer, kills it and expects the target to be one whole record.
 */
#include "backend/primitives/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "backend/primitives/atomicfile/atomicfile_ops.h"
#include "backend/primitives/fsretry/fsretry.h"
#include "tests/scratch_dir.h"

namespace quil::atomicfile {
namespace {

using internal::CurrentOps;
using internal::SystemOps;
using namespace ::quil::testing;  // the scratch-file helpers

// Files and directories are flushed and closed through the same table entries, so the injected
// calls use this to pick which of the two to fail. A descriptor that fstat refuses counts as a
// file.
bool IsDirectory(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}

// Injected failures: each fails with EIO, for files or for directories only.
int FailFileFchmod(int, mode_t) { return errno = EIO, -1; }
// ENOSPC differs from the EIO of the other steps, so the errno in the result shows that the
// write's own cause came through.
ssize_t FailWrite(int, const void*, size_t) { return errno = ENOSPC, -1; }
// Reports no progress and leaves errno alone; a write loop that only looked for -1 would spin here
// forever.
ssize_t StuckWrite(int, const void*, size_t) { return 0; }
int FailFullFsync(int) { return errno = EIO, -1; }
int FailFileFsync(int fd) { return IsDirectory(fd) ? ::fsync(fd) : (errno = EIO, -1); }
int FailDirFsync(int fd) { return IsDirectory(fd) ? (errno = EIO, -1) : ::fsync(fd); }
// The descriptor is really closed before failure is reported, so the injection leaks nothing.
// errno is set last because the real close could change it.
int FailFileClose(int fd) {
  if (IsDirectory(fd)) return ::close(fd);
  ::close(fd);
  return errno = EIO, -1;
}
// The mirror case for directories, with EBADF so that its text can be told from a failed flush,
// which gives EIO.
int FailDirClose(int fd) {
  if (!IsDirectory(fd)) return ::close(fd);
  ::close(fd);
  return errno = EBADF, -1;
}
// Moves nothing, so the temporary file is still there and the code under test has to remove it.
Error FailRename(int, const std::string&, int, const std::string&) {
  return fsretry::ErrnoError(EXDEV);
}

class AtomicFileTest : public ::testing::Test {
 protected:
  // Runs even when a fatal assertion ends the test body early, so an injected failure cannot reach
  // the next test.
  void TearDown() override { CurrentOps() = SystemOps(); }

  // Only a path; no file exists there until a test writes one.
  std::string Target() const { return dir_.Join("state.json"); }

  ScratchDir dir_;
};

TEST_F(AtomicFileTest, CreatesAndReplacesWithExactModeWhateverTheMask) {
  // This mask takes away owner write and all group and other bits: a file opened with 0640 would
  // come out as 0400. The exact mode can only come from a separate step after creation.
  ScopedUmask mask(0277);
  ASSERT_FALSE(AtomicWrite(Target(), "first", 0640));
  EXPECT_EQ(ReadAll(Target()), "first");
  EXPECT_EQ(ModeOf(Target()), 0640);

  // The second mode wins over the 0640 of the file being replaced.
  ASSERT_FALSE(AtomicWrite(Target(), "second, longer", 0600));
  EXPECT_EQ(ReadAll(Target()), "second, longer");
  EXPECT_EQ(ModeOf(Target()), 0600);
  EXPECT_EQ(CountNamesWith(dir_.path(), ".tmp."), 0);
}

TEST_F(AtomicFileTest, WriteFuncSeesTheTemporaryFileBesideTheTarget) {
  std::string seen;
  Error err = AtomicWriteFunc(
      Target(),
      [&](Sink& sink) {
        seen = sink.Path();
        QUIL_TRY(sink.Write("a"));
        return sink.Write("bc");
      },
      0600);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadAll(Target()), "abc");
  const std::string prefix = Target() + ".tmp.";
  ASSERT_EQ(seen.compare(0, prefix.size(), prefix), 0) << seen;
  const std::string digits = seen.substr(prefix.size());
  // The suffix comes from a uint32_t in decimal, at most 4294967295, hence no more than ten
  // digits.
  EXPECT_TRUE(!digits.empty() && digits.size() <= 10 &&
              digits.find_first_not_of("0123456789") == std::string::npos)
      << seen;
}

TEST_F(AtomicFileTest, FailedCallbackLeavesTargetAndNoTemporaryFile) {
  ASSERT_TRUE(WriteAll(Target(), "old", 0644));
  const Error boom = Error::New("boom");
  std::string tmp;
  Error err = AtomicWriteFunc(
      Target(),
      [&](Sink& sink) {
        // The random suffix is known only inside the callback, and the expected error text needs
        // it.
        tmp = sink.Path();
        (void)sink.Write("partial new content");
        return boom;
      },
      0600);
  EXPECT_EQ(err.Text(), "write temp " + tmp + ": boom");
  // Wrapping has to keep the cause itself, not just its text, for Is to find it.
  EXPECT_TRUE(Is(err, boom));
  EXPECT_FALSE(IsPublished(err));
  EXPECT_EQ(ReadAll(Target()), "old");
  // Still 0644 although 0600 was asked for, so the mode of the old file was not touched either.
  EXPECT_EQ(ModeOf(Target()), 0644);
  EXPECT_EQ(CountNamesWith(dir_.path(), ".tmp."), 0);
}

// Every step before the rename: the target keeps its old content and the temporary file goes.
TEST_F(AtomicFileTest, FailureBeforeRenameLeavesTargetUnchanged) {
  struct Case {
    const char* name;
    void (*inject)(internal::Ops&);
    const char* prefix;
    // 0 stands for an error that carries no errno, as with the short write.
    int errnum;
  };
  const Case cases[] = {
      {"chmod", [](internal::Ops& o) { o.fchmod = FailFileFchmod; }, "chmod temp ", EIO},
      {"write", [](internal::Ops& o) { o.write = FailWrite; }, "write temp ", ENOSPC},
      {"short write", [](internal::Ops& o) { o.write = StuckWrite; }, "write temp ", 0},
      {"full flush", [](internal::Ops& o) { o.fullfsync = FailFullFsync; }, "sync temp ", EIO},
      {"fsync", [](internal::Ops& o) { o.fsync = FailFileFsync; }, "sync temp ", EIO},
      {"close", [](internal::Ops& o) { o.close = FailFileClose; }, "close temp ", EIO},
      {"rename", [](internal::Ops& o) { o.renameat = FailRename; }, "rename temp ", EXDEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteAll(Target(), "old", 0600));
    // Starts each case from the real calls, so that exactly one entry is replaced at a time.
    CurrentOps() = SystemOps();
    c.inject(CurrentOps());
    Error err = AtomicWrite(Target(), "new", 0600);
    CurrentOps() = SystemOps();
    ASSERT_TRUE(err);
    // rfind with position 0 can match only at the start, which makes this a prefix test; the
    // random digits that follow are not compared.
    EXPECT_EQ(err.Text().rfind(c.prefix + Target() + ".tmp.", 0), 0u) << err.Text();
    EXPECT_EQ(fsretry::ErrnoOf(err), c.errnum) << err.Text();
    EXPECT_FALSE(IsPublished(err));
    EXPECT_EQ(ReadAll(Target()), "old");
    EXPECT_EQ(CountNamesWith(dir_.path(), ".tmp."), 0);
  }
}

TEST_F(AtomicFileTest, ShortWriteAndRenameTexts) {
  CurrentOps().write = StuckWrite;
  // A fixed draw makes the temporary name predictable, so the whole text can be compared.
  CurrentOps().random = [] { return 42u; };
  EXPECT_EQ(AtomicWrite(Target(), "x", 0600).Text(),
            "write temp " + Target() + ".tmp.42: short write");
  CurrentOps() = SystemOps();

  // A directory at the target: the rename step fails and the temporary file is removed.
  ASSERT_EQ(::mkdir(Target().c_str(), 0700), 0);
  CurrentOps().random = [] { return 7u; };
  Error err = AtomicWrite(Target(), "x", 0600);
  const std::string tmp = Target() + ".tmp.7";
  // The outer part gives full paths, the inner one the bare entry names handed to the rename
  // relative to the open directory.
  EXPECT_EQ(err.Text(), "rename temp " + tmp + " to " + Target() + ": rename state.json.tmp.7 " +
                            "state.json: is a directory");
  EXPECT_EQ(CountNamesWith(dir_.path(), ".tmp."), 0);
}

TEST_F(AtomicFileTest, TakenTemporaryNameIsSkipped) {
  // The first two draws hit the taken name .tmp.5 and the third finds .tmp.6 free, so three draws
  // mean one for each attempt.
  static uint32_t draws[] = {5, 5, 6};
  static int next;
  // Statics survive a repeated run in the same process; without the reset the sequence could start
  // in the middle.
  next = 0;
  CurrentOps().random = [] { return draws[next++ % 3]; };
  ASSERT_TRUE(WriteAll(Target() + ".tmp.5", "stray from a crash"));
  ASSERT_FALSE(AtomicWrite(Target(), "new", 0600));
  EXPECT_EQ(ReadAll(Target()), "new");
  EXPECT_EQ(ReadAll(Target() + ".tmp.5"), "stray from a crash");
  EXPECT_EQ(next, 3);
}

TEST_F(AtomicFileTest, SymbolicLinkAtTargetIsReplacedNotFollowed) {
  const std::string elsewhere = dir_.Join("elsewhere");
  ASSERT_TRUE(WriteAll(elsewhere, "untouched", 0644));
  ASSERT_EQ(::symlink(elsewhere.c_str(), Target().c_str()), 0);
  ASSERT_FALSE(AtomicWrite(Target(), "new", 0600));
  struct stat info;
  // lstat looks at the entry itself. stat would follow a surviving link to a regular file and the
  // check below would pass wrongly.
  ASSERT_EQ(::lstat(Target().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(ReadAll(elsewhere), "untouched");
  EXPECT_EQ(ModeOf(elsewhere), 0644);
}

TEST_F(AtomicFileTest, DirectoryFlushFailureIsPublishedWithNewContent) {
  ASSERT_TRUE(WriteAll(Target(), "old"));
  // The temporary file still flushes normally, so the rename takes place and only the later
  // directory flush fails.
  CurrentOps().fsync = FailDirFsync;
  Error err = AtomicWrite(Target(), "new", 0600);
  EXPECT_EQ(err.Text(), "file published, durability unconfirmed for " + Target() +
                            ": sync parent directory: sync " + dir_.path() +
                            ": input/output error");
  EXPECT_TRUE(IsPublished(err));
  EXPECT_TRUE(IsPublished(Error::Wrap("save lease", Error::Wrap("outer", err))));
  EXPECT_TRUE(IsPublished(Error::Join({Error::New("other"), err})));
  EXPECT_EQ(fsretry::ErrnoOf(err), EIO);
  const PublishedError* published = As<PublishedError>(err);
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(published->Path, Target());
  EXPECT_EQ(ReadAll(Target()), "new");
  EXPECT_EQ(CountNamesWith(dir_.path(), ".tmp."), 0);

  // Flush and close both failing: the two causes joined by a line feed.
  CurrentOps().close = FailDirClose;
  err = AtomicWrite(Target(), "newer", 0600);
  EXPECT_EQ(err.Text(), "file published, durability unconfirmed for " + Target() +
                            ": sync parent directory: sync " + dir_.path() +
                            ": input/output error\nclose parent directory: close " + dir_.path() +
                            ": bad file descriptor");
  EXPECT_TRUE(IsPublished(err));
  EXPECT_EQ(ReadAll(Target()), "newer");
}

TEST_F(AtomicFileTest, SyncPublishedAloneReportsOpenFailure) {
  // Succeeds although the target does not exist, because only its directory is opened and flushed.
  EXPECT_FALSE(SyncPublished(Target()));
  Error err = SyncPublished(dir_.Join("missing/state.json"));
  EXPECT_TRUE(IsPublished(err));
  EXPECT_EQ(err.Text(), "file published, durability unconfirmed for " +
                            dir_.Join("missing/state.json") + ": open " + dir_.Join("missing") +
                            ": no such file or directory");
}

// One record of the kill test: its sequence number and a body whose length follows from it, so
// a record cut short or mixed with another cannot pass as whole.
std::string Record(int n) {
  // Record 7 has a body of 55433 characters and record 8 one of 63352 - 60000 = 3352, so
  // neighbours differ widely in length.
  nlohmann::json j = {{"n", n}, {"body", std::string(static_cast<size_t>(n) * 7919 % 60000, 'x')}};
  return j.dump();
}

// Broken JSON yields a discarded value, which is not an object, so it ends in false without an
// exception. n is meaningful only when the result is true.
bool WholeRecord(const std::string& text, int* n) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || !j.contains("n") || !j["n"].is_number_integer() || !j.contains("body") ||
      !j["body"].is_string()) {
    return false;
  }
  *n = j["n"].get<int>();
  return j["body"].get_ref<const std::string&>().size() == static_cast<size_t>(*n) * 7919 % 60000;
}

// A child replaces the same file in a loop and is killed at random moments; whatever is read
// then, and while it writes, is one whole record.
TEST_F(AtomicFileTest, KilledWriterNeverLeavesATornFile) {
  constexpr int kRounds = 60;
  constexpr int kWritesPerChild = 400;
  ASSERT_FALSE(AtomicWrite(Target(), Record(0), 0600));
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 15000);
  int kills = 0, torn = 0, reads = 0, last = 0;
  for (int round = 0; round < kRounds; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 1; i <= kWritesPerChild; ++i) {
        // Round 2 writes records 801 to 1200, so numbers keep rising from one child to the next.
        // _exit keeps the forked copy from running the parent's exit handlers and flushing its
        // buffered output a second time.
        if (AtomicWrite(Target(), Record(round * kWritesPerChild + i), 0600)) ::_exit(2);
      }
      ::_exit(0);
    }
    // Read while it writes, then kill it at a random moment and read again.
    const int wait = delay_us(rng);
    // A wait of 1200 gives reads at 0, 500 and 1000 microseconds; a wait of 0 gives none before
    // the kill.
    for (int slept = 0; slept < wait; slept += 500) {
      int n = 0;
      ++reads;
      if (!WholeRecord(ReadAll(Target()), &n)) ++torn;
      ::usleep(500);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped nothing writes any more, so the read below sees a settled file.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++kills;
    // A child that finished its 400 writes before the signal exits with 0, which is also fine; 2
    // would mean that a replacement failed.
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    int n = 0;
    ++reads;
    if (!WholeRecord(ReadAll(Target()), &n)) {
      ++torn;
    } else {
      // Equality is allowed because a child killed before its first rename leaves the earlier
      // record in place.
      EXPECT_GE(n, last);  // never an older record than one already seen
      last = n;
    }
  }
  std::printf("[ kill test ] rounds=%d kills=%d reads=%d torn=%d\n", kRounds, kills, reads, torn);
  RecordProperty("kills", kills);
  RecordProperty("torn_reads", torn);
  EXPECT_EQ(torn, 0);
  // Without at least one real kill, a torn count of zero would prove nothing about interrupted
  // writers. Leftover temporary files are not counted, since a killed process cannot remove its
  // own.
  EXPECT_GT(kills, 0);
}

}  // namespace
}  // namespace quil::atomicfile
