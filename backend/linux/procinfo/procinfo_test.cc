/*
 * Checks the procfs readers in two ways: on hand-written text, where malformed or cut input must
 * be refused, and on live children, whose records are compared with facts gathered separately. The
 * child tests start a real sleep process, read it through a ProcFS view, then stop it, kill it or
 * move the boot time and read again, so later reads go through files the view kept open. The
 * pinned boot time belongs to the whole process and is shared by these tests, so the test that
 * moves it puts the kernel's value back.
 */
#include "backend/linux/procinfo/procinfo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "backend/linux/procinfo/test_children.h"
#include "tests/scratch_dir.h"

namespace quil::procinfo {
namespace {

using testing::Child;
using testing::Exec;
using testing::Nobody;

TEST(ProcInfoParseStatTest, NamesWithSpacesAndParenthesesAreCutAtTheLastParenthesis) {
  struct Case {
    std::string text;
    std::string name;
    char state;
    int32_t parent;
    uint64_t ticks;
  };
  // Seventeen zeros fill fields 5 to 21, which puts 4242 in field 22, the start time. The values
  // after it matter too: ParseStat refuses text that ends with the start time.
  const std::string tail = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 4242 1 2 3\n";
  for (const Case& c : {
           Case{"12 (sleep) S 7" + tail, "sleep", 'S', 7, 4242},
           Case{"12 (a) (b) c) T 1" + tail, "a) (b) c", 'T', 1, 4242},
           Case{"12 ( x ) t 0" + tail, " x ", 't', 0, 4242},
           Case{"12 () R 3" + tail, "", 'R', 3, 4242},
       }) {
    Record r;
    uint64_t ticks = 0;
    ASSERT_TRUE(ParseStat(c.text, &r, &ticks)) << c.text;
    EXPECT_EQ(r.pid, 12);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.stopped, c.state == 'T' || c.state == 't');
    EXPECT_EQ(r.parent, c.parent);
    EXPECT_EQ(ticks, c.ticks);
  }
  Record r;
  uint64_t ticks;
  // In order: two texts without parentheses, one without the closing one, one with too few fields
  // to reach the start time, and one whose process id is not a number.
  for (const char* bad : {"", "12 sleep S 1 2", "12 (sleep S 1", "12 (x) S 1 0 0", "x (y) S 1"}) {
    EXPECT_FALSE(ParseStat(bad, &r, &ticks)) << bad;
  }
}

TEST(ProcInfoParseStatusTest, TakesTheEffectiveIds) {
  uint32_t uid = 0, gid = 0;
  ASSERT_TRUE(ParseStatus("Name:\tx\nUid:\t1\t2\t3\t4\nGid:\t5\t6\t7\t8\n", &uid, &gid));
  EXPECT_EQ(uid, 2u);
  EXPECT_EQ(gid, 6u);
  // Each text lacks one thing: the Gid line, the effective column of the Uid line, and the newline
  // that shows the last number is whole.
  EXPECT_FALSE(ParseStatus("Name:\tx\nUid:\t1\t2\t3\t4\n", &uid, &gid));
  EXPECT_FALSE(ParseStatus("Uid:\t1\nGid:\t5\t6\n", &uid, &gid));
  EXPECT_FALSE(ParseStatus("Uid:\t1\t2\t3\t4\nGid:\t5\t6", &uid, &gid));
}

// Reads the wall-clock start of pid independently: boot time plus start ticks.
uint64_t StartOf(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat_file, line);
  // Skipping the last parenthesis and the space after it makes the state, field 3, the first word
  // of rest. Twenty extractions later, field holds number 22.
  std::string rest = line.substr(line.rfind(')') + 2);
  std::istringstream in(rest);
  std::string field;
  for (int i = 3; i <= 22; ++i) in >> field;
  uint64_t ticks = std::stoull(field);
  std::ifstream boot("/proc/stat");
  uint64_t btime = 0;
  while (std::getline(boot, line)) {
    if (line.rfind("btime ", 0) == 0) btime = std::stoull(line.substr(6));
  }
  uint64_t hz = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  // Equals StartFromTicks, which splits off whole seconds first: at 100 ticks a second, 4242 ticks
  // give 42420000 here and 42000000 + 420000 there.
  return btime * 1000000 + ticks * 1000000 / hz;
}

TEST(ProcInfoTest, ReadsALiveUnprivilegedChild) {
  Child child = Exec(Nobody(), {"/bin/sleep", "100"});
  ASSERT_TRUE(child);
  ProcFS proc;
  ASSERT_TRUE(proc.ok());
  Record r;
  char exe[kPathBuffer];
  // Neither a length nor the -1 of an unreadable link, so the checks below show that Read stored a
  // value.
  int len = -2;
  ASSERT_TRUE(proc.Read(child.pid(), &r, exe, &len));
  EXPECT_EQ(r.pid, child.pid());
  EXPECT_EQ(r.parent, getpid());
  EXPECT_EQ(r.uid, Nobody().uid);
  EXPECT_EQ(r.gid, Nobody().gid);
  EXPECT_EQ(r.name, "sleep");
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.start, StartOf(child.pid()));
  // The exe link names the real file, so symbolic links on the way to sleep must be resolved
  // before comparing.
  std::string expected = std::filesystem::canonical("/bin/sleep");
  ASSERT_GT(len, 0);
  EXPECT_EQ(std::string(exe, static_cast<size_t>(len)), expected);
  char again[kPathBuffer];
  EXPECT_EQ(proc.ExecutablePath(child.pid(), again), len);
  EXPECT_STREQ(again, expected.c_str());

  ASSERT_EQ(kill(child.pid(), SIGSTOP), 0);
  siginfo_t info;
  // kill can return before the child has stopped, so the test waits for the stop to be reported.
  // WNOWAIT leaves that report in place for a later wait.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.pid()), &info, WSTOPPED | WNOWAIT), 0);
  ASSERT_TRUE(proc.Read(child.pid(), &r));
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.state, 'T');
}

TEST(ProcInfoTest, ExitedProcessesHaveNoRecord) {
  Child child = Exec(Nobody(), {"/bin/sleep", "100"});
  ASSERT_TRUE(child);
  pid_t pid = child.pid();
  ProcFS proc;
  Record r;
  // Makes the view keep this process's files open, so the reads after the kill start from those
  // handles and not from a fresh lookup.
  ASSERT_TRUE(proc.Read(pid, &r));
  kill(pid, SIGKILL);
  child.WaitExitedUncollected();  // a zombie still has a stat file
  EXPECT_FALSE(proc.Read(pid, &r));
  child.Wait();
  EXPECT_FALSE(proc.Read(pid, &r));
  char exe[kPathBuffer];
  EXPECT_EQ(proc.ExecutablePath(pid, exe), -1);
  EXPECT_FALSE(proc.Read(0, &r));
  EXPECT_FALSE(proc.Read(-1, &r));
}

TEST(ProcInfoTest, ListsLiveProcessesAndStopsAtCapacity) {
  Child child = Exec(std::nullopt, {"/bin/sleep", "100"});
  ASSERT_TRUE(child);
  ProcFS proc;
  std::vector<int32_t> ids(1 << 16);
  int n = proc.ListPIDs(ids.data(), static_cast<int>(ids.size()));
  // More than two processes must exist for the capacity check at the end to fill its array.
  ASSERT_GT(n, 2);
  ids.resize(static_cast<size_t>(n));
  EXPECT_NE(std::find(ids.begin(), ids.end(), getpid()), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), child.pid()), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), 1), ids.end());
  std::vector<int32_t> two(2);
  EXPECT_EQ(proc.ListPIDs(two.data(), 2), 2);
}

// A start time names a process across the guard's runs. The kernel's boot time moves when the
// wall clock is stepped; a pinned one does not, and every view follows it, one made earlier too.
TEST(ProcInfoTest, APinnedBootTimeNamesEveryStartTimeOfTheProcess) {
  Child child = Exec(Nobody(), {"/bin/sleep", "100"});
  ASSERT_TRUE(child);
  const uint64_t kernel = SystemBootMicros();
  ASSERT_NE(kernel, 0u);
  ProcFS earlier;
  Record r;
  ASSERT_TRUE(earlier.Read(child.pid(), &r));
  const uint64_t start = r.start;
  EXPECT_EQ(StartMicros(child.pid()), start);

  // Three seconds earlier. The child's ticks since boot do not change, so its start time must drop
  // by exactly the same 3000000 microseconds.
  const uint64_t stepped = kernel - 3'000'000;
  PinSystemBoot(stepped);
  EXPECT_EQ(SystemBootMicros(), stepped);
  ASSERT_TRUE(earlier.Read(child.pid(), &r));
  EXPECT_EQ(r.start, start - 3'000'000);
  EXPECT_EQ(StartMicros(child.pid()), start - 3'000'000);
  PinSystemBoot(0);  // no boot time: ignored
  EXPECT_EQ(SystemBootMicros(), stepped);

  // StartOf works from the kernel's btime, so a pin left behind would make its comparison fail in
  // a test that runs later in this process.
  PinSystemBoot(kernel);
  EXPECT_EQ(StartMicros(child.pid()), start);
}

TEST(ProcInfoTest, AProcFSWithoutBootTimeReadsNothing) {
  ::quil::testing::ScratchDir dir;
  // Here the root itself cannot be opened, so the listing fails as well. The empty directory below
  // does open but has no stat file, which leaves its boot time at 0.
  ProcFS missing(dir.Join("none"));
  EXPECT_FALSE(missing.ok());
  int32_t ids[4];
  EXPECT_EQ(missing.ListPIDs(ids, 4), -1);
  ProcFS empty(dir.path());
  EXPECT_FALSE(empty.ok());
  Record r;
  EXPECT_FALSE(empty.Read(getpid(), &r));
}

}  // namespace
}  // namespace quil::procinfo

namespace quil::procinfo {
namespace {

// procfs text is the kernel's, but a name inside it is the process's own choice: no input may
// make the readers read out of bounds (the sanitizer build watches) or accept a cut record.
TEST(ProcInfoParseStatTest, ArbitraryInputNeverCrashesTheReaders) {
  const std::string valid =
      "123 (we ird) name) S 1 123 123 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 4242 1 2 3\n";
  const std::string status = "Name:\tx\nUid:\t1\t2\t3\t4\nGid:\t5\t6\t7\t8\n";
  // A fixed seed gives the same sequence of inputs on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const std::string& base = i % 2 ? valid : status;
    // The length runs from 0 to the whole text inclusive; up to three bytes are then overwritten
    // with random values.
    std::string text = base.substr(0, rng() % (base.size() + 1));
    for (int k = rng() % 4; k > 0 && !text.empty(); --k) {
      text[rng() % text.size()] = static_cast<char>(rng());
    }
    Record r;
    uint64_t ticks;
    uint32_t uid, gid;
    // The shortest unaltered prefix that parses ends in the space after 4242 and is 6 bytes
    // shorter than the whole.
    if (ParseStat(text, &r, &ticks) && text.size() < valid.size() - 6) {
      // A record cut before its start time is never accepted.
      ADD_FAILURE() << "accepted a cut record: " << text;
    }
    // Unaltered, only the whole text parses, because the Gid line needs its newline. The margin
    // allows for an overwritten byte that ends that line early, just after the effective id.
    if (ParseStatus(text, &uid, &gid) && text.size() < status.size() - 7) {
      ADD_FAILURE() << "accepted a cut status: " << text;
    }
  }
}

}  // namespace
}  // namespace quil::procinfo
