/*
 * Exercises locking, release and path handling on real files in a scratch directory. Competition
 * for the lock comes from two sides: Holder forks a child process that takes it and reports over a
 * pipe, and threads of the test process take it through separate opens. The fixture's context ends
 * after 10 seconds, so a lock that never comes free fails a test instead of hanging it.
 */
#include "backend/primitives/filelock/filelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "backend/primitives/datafile/datafile.h"
#include "tests/must.h"
#include "tests/scratch_dir.h"

namespace quil::filelock {
namespace {

using ::quil::testing::ModeOf;
using ::quil::testing::ScopedUmask;
using ::quil::testing::ScratchDir;
using ::quil::testing::WriteAll;

// A child process that holds the lock at path until told to let go.
class Holder {
 public:
  // Two pipes join parent and child: ready carries the child's 'y' or 'n' after its Acquire, and
  // release carries the byte that lets it go. The constructor waits for the first answer, so
  // held() is settled when it returns.
  explicit Holder(const std::string& path) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      auto ctx = Context::WithTimeout(std::chrono::seconds(10));
      Result<std::unique_ptr<Lock>> lock = Acquire(ctx.get(), path);
      char c = lock.err() ? 'n' : 'y';
      // The child leaves through _exit, which skips the destructors and exit handlers it inherited
      // from the test process. The exit codes tell the failed steps apart.
      if (::write(ready[1], &c, 1) != 1) ::_exit(3);
      // The child blocks here with the lock held. If the parent ends without writing, the read
      // meets end of file and the child stops with code 4.
      if (::read(release[0], &c, 1) != 1) ::_exit(4);
      ::_exit(lock.err() || lock.value()->Close() ? 1 : 0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    // The parent's copy of the write end is closed by now, so a child that dies before reporting
    // gives end of file and held_ stays false.
    held_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
  }
  ~Holder() {
    if (pid_ > 0) {
      Release();
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool held() const { return held_; }
  // Tells the child to close the lock and waits for it to end.
  int Release() {
    // A second call, or one on a holder whose pipes were never made, has no child to wait for.
    if (release_ < 0) return -1;
    char c = 'x';
    (void)!::write(release_, &c, 1);
    ::close(release_);
    release_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // 0 means that the child took the lock and closed it without error; -1 also covers a child
    // ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  // Write end of the release pipe, or -1 once Release has closed it.
  int release_ = -1;
  bool held_ = false;
};

class FileLockTest : public ::testing::Test {
 protected:
  std::string LockPath() const { return dir_.Join("owner.lock"); }

  ScratchDir dir_;
  // The 10 seconds start when the fixture is built and are shared by all acquisitions a test makes
  // with this context.
  std::shared_ptr<Context> ctx_ = Context::WithTimeout(std::chrono::seconds(10));
};

TEST_F(FileLockTest, FreeLockIsTakenWithPrivateFileWhateverTheMask) {
  // For a requested mode of 0600, mask 0277 leaves 0400, while 0 and 077 leave 0600. The fchmod
  // after opening has to bring all three to 0600.
  for (mode_t mask : {mode_t{0277}, mode_t{0}, mode_t{077}}) {
    // A mask that takes the owner's write bit leaves a file only root can open read-write.
    if ((mask & 0200) != 0 && ::geteuid() != 0) continue;
    // The file is removed in each round because a mask acts only when a file is created.
    ScopedUmask scoped(mask);
    ::unlink(LockPath().c_str());
    Result<std::unique_ptr<Lock>> lock = Acquire(ctx_.get(), LockPath());
    ASSERT_FALSE(lock.err()) << lock.err().Text();
    EXPECT_EQ(ModeOf(LockPath()), 0600) << "mask " << mask;
    EXPECT_EQ(lock.value()->Directory(), dir_.path());
    EXPECT_FALSE(lock.value()->Close());
  }
}

TEST_F(FileLockTest, ExistingLockFileIsReusedAndMadePrivate) {
  // The group and other read bits of 0644 send the open through the branch that hardens an
  // existing file.
  ASSERT_TRUE(WriteAll(LockPath(), "", 0644));
  Result<std::unique_ptr<Lock>> lock = Acquire(ctx_.get(), LockPath());
  ASSERT_FALSE(lock.err()) << lock.err().Text();
  EXPECT_EQ(ModeOf(LockPath()), 0600);
}

TEST_F(FileLockTest, PathAndContextErrors) {
  EXPECT_EQ(Acquire(nullptr, LockPath()).err().Text(), "filelock acquire context is nil");
  auto cancelled = Context::Background();
  cancelled->Cancel();
  // The result is the context's own error, unwrapped, because Acquire looks at the context before
  // the path.
  EXPECT_TRUE(Acquire(cancelled.get(), LockPath()).err() == ErrCanceled());
  // A negative timeout puts the deadline one second in the past, so this context has ended from
  // the start.
  auto expired = Context::WithTimeout(std::chrono::seconds(-1));
  EXPECT_TRUE(Acquire(expired.get(), LockPath()).err() == ErrDeadlineExceeded());

  EXPECT_EQ(Acquire(ctx_.get(), "owner.lock").err().Text(), "filelock path must be absolute");
  EXPECT_EQ(Acquire(ctx_.get(), "").err().Text(), "filelock path must be absolute");
  EXPECT_EQ(Acquire(ctx_.get(), "/").err().Text(), "filelock path must name a file");
  EXPECT_EQ(Acquire(ctx_.get(), "//.//").err().Text(), "filelock path must name a file");
  EXPECT_EQ(Acquire(ctx_.get(), dir_.Join("missing/owner.lock")).err().Text(),
            "canonicalize filelock parent: resolve " + dir_.Join("missing") +
                ": no such file or directory");
  ASSERT_TRUE(WriteAll(dir_.Join("file"), ""));
  // Here the parent resolves without error but is a regular file, so the directory check refuses
  // it rather than realpath.
  EXPECT_EQ(
      Acquire(ctx_.get(), dir_.Join("file/owner.lock")).err().Text(),
      "canonicalize filelock parent: canonical path is not a directory: " + dir_.Join("file"));
  // None of the refused calls may leave a lock file behind.
  EXPECT_EQ(::quil::testing::CountNamesWith(dir_.path(), "owner.lock"), 0);
}

TEST_F(FileLockTest, CanonicalDirectory) {
  ASSERT_EQ(::mkdir(dir_.Join("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir_.Join("real").c_str(), dir_.Join("link").c_str()), 0);
  ASSERT_TRUE(WriteAll(dir_.Join("file"), ""));
  EXPECT_EQ(Must(CanonicalDirectory(dir_.path() + "//link/./")), dir_.Join("real"));
  // "real/.." is removed as text first, which leaves "link"; resolving that leads back to "real".
  EXPECT_EQ(Must(CanonicalDirectory(dir_.Join("real/../link"))), dir_.Join("real"));
  EXPECT_EQ(CanonicalDirectory("relative").err().Text(),
            "canonical directory path must be absolute");
  EXPECT_EQ(CanonicalDirectory(dir_.Join("file")).err().Text(),
            "canonical path is not a directory: " + dir_.Join("file"));
  // The empty and "." parts vanish, and ".." takes away "c".
  EXPECT_EQ(CleanPath("/a//b/./c/.."), "/a/b");
  EXPECT_EQ(CleanPath("/../x"), "/x");

  // The lock follows the link to its directory.
  Result<std::unique_ptr<Lock>> lock = Acquire(ctx_.get(), dir_.Join("link/owner.lock"));
  ASSERT_FALSE(lock.err()) << lock.err().Text();
  EXPECT_EQ(lock.value()->Directory(), dir_.Join("real"));
  EXPECT_EQ(ModeOf(dir_.Join("real/owner.lock")), 0600);
}

TEST_F(FileLockTest, HeldElsewhereFailsAtTheDeadlineThenSucceedsAfterRelease) {
  Holder holder(LockPath());
  ASSERT_TRUE(holder.held());

  auto short_ctx = Context::WithTimeout(std::chrono::milliseconds(300));
  // The child keeps the lock for longer than 300 ms, so Acquire sleeps at most about 60 times for
  // 5 ms and then reports the deadline.
  Result<std::unique_ptr<Lock>> lock = Acquire(short_ctx.get(), LockPath());
  EXPECT_EQ(lock.err().Text(), "acquire filelock " + LockPath() + ": context deadline exceeded");
  // The deadline error must still be found beneath the text that names the path.
  EXPECT_TRUE(Is(lock.err(), ErrDeadlineExceeded()));

  EXPECT_EQ(holder.Release(), 0);
  lock = Acquire(ctx_.get(), LockPath());
  ASSERT_FALSE(lock.err()) << lock.err().Text();
}

TEST_F(FileLockTest, WaiterSeesReleaseAndCancellation) {
  Result<std::unique_ptr<Lock>> first = Acquire(ctx_.get(), LockPath());
  ASSERT_FALSE(first.err());

  // Another open file of the same process is excluded too, and waits until the release.
  Result<std::unique_ptr<Lock>> second;
  std::thread waiter([&] { second = Acquire(ctx_.get(), LockPath()); });
  // Gives the waiter time to meet the held lock and start polling. Should it start later, it finds
  // the lock free and the test still passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(first.value()->Close());
  // The join must come before second is read, since the thread writes it.
  waiter.join();
  ASSERT_FALSE(second.err()) << second.err().Text();

  // second still holds the lock and this context has no deadline, so only Cancel can end the third
  // attempt.
  auto cancellable = Context::Background();
  Result<std::unique_ptr<Lock>> third;
  std::thread canceller([&] { third = Acquire(cancellable.get(), LockPath()); });
  // The expected text has the path prefix, which Acquire adds only after its first context check,
  // so the thread must get past that before Cancel runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  cancellable->Cancel();
  canceller.join();
  EXPECT_EQ(third.err().Text(), "acquire filelock " + LockPath() + ": context canceled");
}

TEST_F(FileLockTest, SecondCloseDoesNothing) {
  Result<std::unique_ptr<Lock>> lock = Acquire(ctx_.get(), LockPath());
  ASSERT_FALSE(lock.err());
  EXPECT_FALSE(lock.value()->Close());
  // The freed descriptor number is likely reused here; a second release must not touch it.
  int other = ::open(dir_.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_FALSE(lock.value()->Close());
  // F_GETFD fails on a closed number, so success shows that the second Close left this descriptor
  // alone.
  EXPECT_NE(::fcntl(other, F_GETFD), -1);
  ::close(other);
  // Released: another taker gets it at once.
  EXPECT_FALSE(Acquire(ctx_.get(), LockPath()).err());
}

TEST_F(FileLockTest, LockFileThatIsNoDataFileFailsAtOnce) {
  // Failing at once shows in the error: a retry would end only with the context.
  ASSERT_EQ(::mkdir(LockPath().c_str(), 0700), 0);
  // The exclusive create fails with EEXIST, EnsurePrivate passes over anything but a regular file,
  // and the open that follows reports the directory.
  EXPECT_EQ(Acquire(ctx_.get(), LockPath()).err().Text(),
            "acquire filelock " + LockPath() + ": open " + LockPath() + ": is a directory");
  ASSERT_EQ(::rmdir(LockPath().c_str()), 0);

  ASSERT_EQ(::mkfifo(LockPath().c_str(), 0600), 0);
  Error err = Acquire(ctx_.get(), LockPath()).err();
  EXPECT_EQ(err.Text(), "acquire filelock " + LockPath() + ": " + LockPath() +
                            ": not a file of data (p---------)");
  EXPECT_TRUE(Is(err, datafile::ErrNotDataFile()));
}

}  // namespace
}  // namespace quil::filelock
