/*
 * Checks the process entries against real child processes and, where the machine cannot show a
 * case, against a hand-made procfs tree. The signalling tests record a child's identity with
 * IdentityOf, change the child or one field of the record, and expect quilGuardSignal to act only
 * when everything still agrees. Several need the superuser, since they start children as another
 * user and expect their own to have uid 0. Pipes, process states and pending-signal masks put the
 * steps in order, so that a test does not signal a child before it is ready. The remaining tests
 * cover peers, the process list, the boot id and the ACL entry.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "backend/edge/guard/guard_entries.h"
#include "backend/edge/guard/quil_guard.h"
#include "backend/host/process_probe.h"
#include "backend/linux/apps/apps.h"
#include "backend/linux/procinfo/test_children.h"
#include "tests/scratch_dir.h"

namespace quil::keepawake {
namespace {

namespace fs = std::filesystem;
using procinfo::ProcFS;
using procinfo::Record;
using procinfo::testing::Child;
using procinfo::testing::Exec;
using procinfo::testing::Fork;
using procinfo::testing::Nobody;

// What the guard would have recorded of a process when it listed it.
struct Identity {
  int32_t pid = 0;
  // Part of the identity because a process gets a new parent when its own ends.
  int32_t parent = 0;
  uint32_t uid = 0;
  // In microseconds since the epoch; together with the id it tells a process from a later one that
  // was given the same number.
  uint64_t start = 0;
  std::string exe;
};

Identity IdentityOf(pid_t pid) {
  ProcFS proc;
  Record r;
  char exe[procinfo::kPathBuffer];
  int len = -1;
  Identity id;
  // A process that cannot be read gives the all-default identity, with id 0 and an empty path.
  if (!proc.Read(pid, &r, exe, &len)) return id;
  // The path is taken by length, and a missing one becomes an empty text.
  id = {r.pid, r.parent, r.uid, r.start, len > 0 ? std::string(exe, len) : ""};
  return id;
}

// The codes seen in these tests are 0 for done or nothing to do, 1 for refused, 2 for already
// stopped, 4 for ended while the stop was being confirmed, and 5 for a stop that was sent but
// never observed.
int Signal(const Identity& id, bool stop) {
  return quilGuardSignal(id.pid, id.parent, id.uid, id.start, id.exe.c_str(), stop ? 1 : 0);
}

char StateOf(pid_t pid) {
  ProcFS proc;
  Record r;
  // The question mark is no kernel state, so an unreadable process compares unequal to every state
  // tested here.
  return proc.Read(pid, &r) ? r.state : '?';
}

bool Stopped(pid_t pid) {
  char s = StateOf(pid);
  // The kernel shows T for a process stopped by a signal and t for one stopped by a tracer.
  return s == 'T' || s == 't';
}

TEST(ProcessSignalTest, StopsAndContinuesAVerifiedProcess) {
  // The child notes every SIGCONT it receives on a pipe, so a continue that sends nothing can
  // be told from one that does.
  int conts[2], ready[2];
  // Non-blocking, so that the read below can show that no SIGCONT came instead of waiting for one.
  ASSERT_EQ(pipe2(conts, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  // The handler is a plain function pointer and can capture nothing, so it reaches the descriptor
  // through static storage.
  static int cont_fd;
  cont_fd = conts[1];
  Child child = Fork(Nobody(), [&] {
    struct sigaction sa = {};
    // Only write is called, which is allowed inside a signal handler.
    sa.sa_handler = [](int) { (void)!write(cont_fd, "c", 1); };
    sigaction(SIGCONT, &sa, nullptr);
    (void)!write(ready[1], "r", 1);
    for (;;) pause();
  });
  // With the parent's copy closed, a dead child ends the later blocking read instead of hanging
  // it.
  close(conts[1]);
  close(ready[1]);
  char byte;
  // The child writes this byte after installing its handler, so no signal can arrive too early.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  Identity id = IdentityOf(child.pid());
  ASSERT_EQ(id.uid, Nobody().uid);

  EXPECT_EQ(Signal(id, false), 0);  // already running: nothing is sent
  EXPECT_EQ(read(conts[0], &byte, 1), -1);
  EXPECT_FALSE(Stopped(child.pid()));

  EXPECT_EQ(Signal(id, true), 0);
  EXPECT_TRUE(Stopped(child.pid()));
  // The second stop reports 2, so the guard can tell a stop it made from one that was there
  // before.
  EXPECT_EQ(Signal(id, true), 2);  // a stop is never taken over
  EXPECT_TRUE(Stopped(child.pid()));

  EXPECT_EQ(Signal(id, false), 0);
  EXPECT_FALSE(Stopped(child.pid()));
  // The process can leave the stopped state slightly before its handler has written, so this read
  // has to wait for the byte.
  int fl = fcntl(conts[0], F_GETFL);
  fcntl(conts[0], F_SETFL, fl & ~O_NONBLOCK);
  EXPECT_EQ(read(conts[0], &byte, 1), 1);
  close(conts[0]);
}

TEST(ProcessSignalTest, RefusesEveryMismatchedIdentityWithoutSignalling) {
  Child child = Exec(Nobody(), {"/bin/sleep", "100"});
  ASSERT_TRUE(child);
  const Identity id = IdentityOf(child.pid());
  // An empty path would make the path cases below meaningless.
  ASSERT_FALSE(id.exe.empty());
  struct Case {
    const char* what;
    Identity id;
    const char* exe;  // overrides id.exe when not null
  };
  // Works on a copy, so each case differs from the true identity in one field only.
  auto with = [&](auto change) {
    Identity copy = id;
    change(copy);
    return copy;
  };
  // These texts are named variables because the cases keep bare pointers into them.
  std::string longer = id.exe + "x";
  std::string shorter = id.exe.substr(0, id.exe.size() - 1);
  // The doubled slash still leads to the same file, so a refusal shows that paths are compared as
  // text.
  std::string slash = "/" + id.exe;
  for (const Case& c : {
           Case{"start later", with([](Identity& i) { i.start += 1; }), nullptr},
           Case{"start earlier", with([](Identity& i) { i.start -= 1000000; }), nullptr},
           Case{"no start", with([](Identity& i) { i.start = 0; }), nullptr},
           Case{"other user", with([](Identity& i) { i.uid += 1; }), nullptr},
           Case{"user 0", with([](Identity& i) { i.uid = 0; }), nullptr},
           Case{"other parent", with([](Identity& i) { i.parent += 1; }), nullptr},
           Case{"parent 0", with([](Identity& i) { i.parent = 0; }), nullptr},
           Case{"pid 1", with([](Identity& i) { i.pid = 1; }), nullptr},
           Case{"pid 0", with([](Identity& i) { i.pid = 0; }), nullptr},
           Case{"negative pid", with([](Identity& i) { i.pid = -i.pid; }), nullptr},
           Case{"empty path", id, ""},
           Case{"longer path", id, longer.c_str()},
           Case{"shorter path", id, shorter.c_str()},
           Case{"same file, other spelling", id, slash.c_str()},
           Case{"other program", id, "/bin/sh"},
       }) {
    // The path cases override the recorded path; the others pass it unchanged.
    const char* exe = c.exe != nullptr ? c.exe : c.id.exe.c_str();
    EXPECT_EQ(quilGuardSignal(c.id.pid, c.id.parent, c.id.uid, c.id.start, exe, 1), 1) << c.what;
    EXPECT_FALSE(Stopped(child.pid())) << c.what;
  }
  // Null is refused before any process is looked at.
  EXPECT_EQ(quilGuardSignal(id.pid, id.parent, id.uid, id.start, nullptr, 1), 1);
  // A negative parent leaves the parent out of the identity.
  EXPECT_EQ(quilGuardSignal(id.pid, -1, id.uid, id.start, id.exe.c_str(), 1), 0);
  EXPECT_TRUE(Stopped(child.pid()));
  EXPECT_EQ(quilGuardSignal(id.pid, -1, id.uid, id.start, id.exe.c_str(), 0), 0);
  EXPECT_FALSE(Stopped(child.pid()));
}

TEST(ProcessSignalTest, NeverSignalsTheSuperuser) {
  // Without a user to switch to, the child keeps this program's own, which the assertion below
  // requires to be the superuser.
  Child child = Exec(std::nullopt, {"/bin/sleep", "100"});
  ASSERT_TRUE(child);
  Identity id = IdentityOf(child.pid());
  ASSERT_EQ(id.uid, 0u);
  EXPECT_EQ(Signal(id, true), 1);
  EXPECT_FALSE(Stopped(child.pid()));
  ASSERT_EQ(kill(child.pid(), SIGSTOP), 0);
  siginfo_t info;
  // Returns once the child has really stopped, and WNOWAIT leaves that status to be collected
  // later.
  waitid(P_PID, static_cast<id_t>(child.pid()), &info, WSTOPPED | WNOWAIT);
  // Continuing is refused just like stopping, so the process stays as the direct signal left it.
  EXPECT_EQ(Signal(id, false), 1);
  EXPECT_TRUE(Stopped(child.pid()));
}

TEST(ProcessSignalTest, RefusesAProcessThatRunsAnotherProgramNow) {
  // The first pipe holds the child back until its identity has been read; the second tells when it
  // has changed programs.
  int go[2], execd[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(execd, O_CLOEXEC), 0);
  Child child = Fork(Nobody(), [&] {
    close(go[1]);
    char byte;
    (void)!read(go[0], &byte, 1);
    execl("/bin/sleep", "sleep", "100", static_cast<char*>(nullptr));
    _exit(127);
  });
  close(go[0]);
  // An open copy here would keep the read below from ever seeing the end of the pipe.
  close(execd[1]);
  Identity before = IdentityOf(child.pid());
  // Until its exec the child still runs this test program.
  ASSERT_EQ(before.exe, fs::read_symlink("/proc/self/exe").string());
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  char byte;
  // The child's copy of the write end closes at its exec.
  ASSERT_EQ(read(execd[0], &byte, 1), 0);
  close(execd[0]);
  Identity after = IdentityOf(child.pid());
  ASSERT_NE(after.exe, before.exe);
  // An exec keeps both process id and start time, so the path is all that separates the two
  // identities.
  EXPECT_EQ(after.start, before.start);
  EXPECT_EQ(Signal(before, true), 1);
  EXPECT_FALSE(Stopped(child.pid()));
  EXPECT_EQ(Signal(after, true), 0);
  EXPECT_TRUE(Stopped(child.pid()));
}

TEST(ProcessSignalTest, RefusesAProcessWhoseProgramWasReplacedOnDisk) {
  ::quil::testing::ScratchDir dir;
  std::string program = dir.Join("tool");
  fs::copy_file("/bin/sleep", program);
  // The child runs as another user, who needs permission to execute the copy.
  chmod(program.c_str(), 0755);
  Child child = Exec(Nobody(), {program, "100"});
  ASSERT_TRUE(child);
  Identity id = IdentityOf(child.pid());
  ASSERT_EQ(id.exe, program);
  // An update puts a new file in the old one's place; the running process keeps the old one.
  fs::copy_file("/bin/sleep", program + ".new");
  // The path names a different file from here on, and the kernel marks the running program's link
  // as deleted, so it no longer equals the recorded path.
  fs::rename(program + ".new", program);
  EXPECT_EQ(Signal(id, true), 1);
  EXPECT_FALSE(Stopped(child.pid()));
  child.Kill();
}

TEST(ProcessSignalTest, RefusesAProcessWhoseParentChanged) {
  // This process adopts the orphaned grandchild, as the system's reaper would.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2], release[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  Child middle = Fork(std::nullopt, [&] {
    close(report[0]);
    close(release[1]);
    Child grandchild = Exec(Nobody(), {"/bin/sleep", "100"});
    pid_t pid = grandchild.pid();
    (void)!write(report[1], &pid, sizeof pid);
    // The middle process stays alive until the test closes its end of the pipe, so the original
    // parent can be recorded first.
    char byte;
    (void)!read(release[0], &byte, 1);
    _exit(0);  // leaves the grandchild running
  });
  close(report[1]);
  close(release[0]);
  pid_t pid = 0;
  ASSERT_EQ(read(report[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  close(report[0]);
  // Gives this test a handle on a process that it did not start itself.
  Child grandchild(pid);
  Identity id = IdentityOf(pid);
  ASSERT_EQ(id.parent, middle.pid());
  EXPECT_EQ(Signal(id, true), 0);
  // Both directions work while the parent is right, and the process is left running for the second
  // half.
  EXPECT_EQ(Signal(id, false), 0);

  close(release[1]);
  // Once the middle process has been collected, its child already has the new parent.
  middle.Wait();
  Identity adopted = IdentityOf(pid);
  EXPECT_EQ(adopted.parent, getpid());
  // Everything but the parent is unchanged, so the refusal below can only come from it.
  EXPECT_EQ(adopted.start, id.start);
  EXPECT_EQ(Signal(id, true), 1);
  EXPECT_FALSE(Stopped(pid));
  EXPECT_EQ(Signal(adopted, true), 0);
  EXPECT_TRUE(Stopped(pid));
  grandchild.Kill();
  // The setting belongs to the whole process and would carry over into later tests.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

void KillGroup(Child& child) {
  // A negative id addresses a process group, so the child must lead its own group, as Unstoppable
  // arranges.
  if (child.pid() > 0) kill(-child.pid(), SIGKILL);  // never 0 or -1: those reach far wider
  child.Kill();
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// A process that cannot act on a stop: after vfork it waits, unable to take signals other than
// a kill, until its child ends, and this child never does. Both share a new process group, so
// the test can end them together.
Child Unstoppable() {
  // The vfork child writes to this pipe to show that the parent has entered the call.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return Child();
  Child parent = Fork(Nobody(), [&] {
    // Done before vfork, so that the child is born into the new group and KillGroup reaches both.
    setpgid(0, 0);
    close(ready[0]);
    if (vfork() == 0) {
      (void)!write(ready[1], "r", 1);
      // It neither ends nor runs another program, which are the two things that would release the
      // parent.
      for (;;) pause();
    }
    _exit(0);
  });
  close(ready[1]);
  char byte;
  bool ok = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  // The vfork child may write before its parent has settled into the wait.
  for (int i = 0; ok && i < 10000 && StateOf(parent.pid()) != 'D'; ++i) {
    // Up to 10000 rounds of 100 microseconds, so at least a second is allowed for reaching state
    // D, the uninterruptible wait.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (!ok || StateOf(parent.pid()) != 'D') {
    // The waiting child would otherwise outlive the test and hold its output open.
    KillGroup(parent);
    // An empty Child makes the caller's assertion fail with its own message.
    return Child();
  }
  return parent;
}

// Whether a stop is pending for pid, read from its status.
bool StopPending(pid_t pid) {
  // The shared mask holds signals sent to the process, the other one those sent to the thread;
  // both are checked.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
      // Both labels are seven characters long and the mask after them is hexadecimal. Signal n is
      // bit n - 1, so where SIGSTOP is 19 the bit is 0x40000.
      if (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGSTOP - 1))) return true;
    }
  }
  return false;
}

TEST(ProcessSignalTest, AStopThatIsNeverObservedIsReportedAsSuch) {
  if (kThreadSanitizer) GTEST_SKIP() << "vfork is a plain fork under the thread sanitizer";
  Child child = Unstoppable();
  ASSERT_TRUE(child) << "no process in an uninterruptible wait";
  Identity id = IdentityOf(child.pid());
  EXPECT_EQ(Signal(id, true), 5);
  // Shows that the signal was really sent and is waiting, so 5 does not mean that nothing was
  // done.
  EXPECT_TRUE(StopPending(child.pid()));
  EXPECT_FALSE(Stopped(child.pid()));
  // The stop is still pending, and only a kill gets through to this process.
  KillGroup(child);
}

TEST(ProcessSignalTest, AProcessThatEndsWhileTheStopIsConfirmedIsReportedAsSuch) {
  if (kThreadSanitizer) GTEST_SKIP() << "vfork is a plain fork under the thread sanitizer";
  Child child = Unstoppable();
  ASSERT_TRUE(child) << "no process in an uninterruptible wait";
  Identity id = IdentityOf(child.pid());
  pid_t pid = child.pid();
  // Ends the process as soon as the stop has been sent, while it is being confirmed.
  std::thread killer([pid] {
    // Waits at most about a second (5000 times 200 microseconds) and then kills anyway, so the
    // test cannot hang.
    for (int i = 0; i < 5000 && !StopPending(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(-pid, SIGKILL);
  });
  // Blocks while the stop is confirmed, which is why the kill has to come from another thread.
  int code = Signal(id, true);
  killer.join();
  EXPECT_EQ(code, 4);
  child.Wait();
}

TEST(ProcessPeerTest, AnExitedProcessIsNeitherAliveNorSignalledNorGivenAGroup) {
  Child child = Exec(Nobody(), {"/bin/sleep", "100"});
  ASSERT_TRUE(child);
  Identity id = IdentityOf(child.pid());
  EXPECT_EQ(quilGuardPeerAlive(id.pid, id.uid, id.start), 1);
  EXPECT_EQ(quilGuardPeerGID(id.pid, id.uid, id.start), static_cast<int64_t>(Nobody().gid));
  // One microsecond off is enough to be a different process.
  EXPECT_EQ(quilGuardPeerAlive(id.pid, id.uid, id.start + 1), 0);
  EXPECT_EQ(quilGuardPeerGID(id.pid, id.uid + 1, id.start), -1);
  // A start time of 0 is refused and does not mean "any".
  EXPECT_EQ(quilGuardPeerGID(id.pid, id.uid, 0), -1);

  kill(child.pid(), SIGKILL);
  // The process has ended but not been collected, so its procfs entry still exists; it must count
  // as gone already.
  child.WaitExitedUncollected();
  EXPECT_EQ(quilGuardPeerAlive(id.pid, id.uid, id.start), 0);
  EXPECT_EQ(quilGuardPeerGID(id.pid, id.uid, id.start), -1);
  EXPECT_EQ(Signal(id, true), 1);
  child.Wait();
  EXPECT_EQ(quilGuardPeerAlive(id.pid, id.uid, id.start), 0);
  EXPECT_EQ(Signal(id, false), 1);

  // Process 1 is refused even when its own true identity is given.
  Identity init = IdentityOf(1);
  EXPECT_EQ(quilGuardPeerAlive(1, init.uid, init.start), 0);
  EXPECT_EQ(quilGuardPeerGID(1, init.uid, init.start), -1);
}

// Hands the next process id to a new child, so that a reused id can be shown for real; false
// when the system does not let this process choose.
bool NextPID(pid_t pid) {
  int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel continues from the number written here, so the one before the wanted id is stored.
  std::string text = std::to_string(pid - 1);
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

TEST(ProcessPeerTest, AReusedProcessIdNamesNobodyItWasGivenBefore) {
  Child first = Exec(Nobody(), {"/bin/sleep", "100"});
  ASSERT_TRUE(first);
  Identity old = IdentityOf(first.pid());
  first.Kill();
  // Start times count in clock ticks; let one pass so the new process cannot share the old
  // one's start.
  uint64_t hz = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  // At 100 ticks a second this sleeps 20000 microseconds, which is two ticks.
  std::this_thread::sleep_for(std::chrono::microseconds(2 * 1000000 / hz));
  Child second;
  // Another process may take the id between the write and the fork, hence several attempts.
  for (int attempt = 0; attempt < 5 && !(second && second.pid() == old.pid); ++attempt) {
    second.Kill();
    if (!NextPID(old.pid)) break;
    second = Exec(Nobody(), {"/bin/sleep", "100"});
  }
  if (!second || second.pid() != old.pid) GTEST_SKIP() << "process ids cannot be chosen here";
  Identity now = IdentityOf(second.pid());
  // User and program are the same as before, so the start time is the only thing that gives the
  // new process away.
  ASSERT_EQ(now.uid, old.uid);
  ASSERT_EQ(now.exe, old.exe);
  ASSERT_NE(now.start, old.start);
  EXPECT_EQ(quilGuardPeerAlive(old.pid, old.uid, old.start), 0);
  EXPECT_EQ(quilGuardPeerGID(old.pid, old.uid, old.start), -1);
  EXPECT_EQ(Signal(old, true), 1);
  EXPECT_FALSE(Stopped(second.pid()));
  EXPECT_EQ(quilGuardPeerAlive(now.pid, now.uid, now.start), 1);
}

// A root directory of its own for installed applications, with runnable programs that are copies
// of sleep under other names.
class SandboxRoot {
 public:
  const std::string& path() const { return root_; }
  std::string Program(const std::string& name) {
    std::string path = root_ + "/" + name;
    fs::copy_file("/bin/sleep", path);
    chmod(path.c_str(), 0755);
    return path;
  }

 private:
  ::quil::testing::ScratchDir scratch_;
  // Built from scratch_, so the order of these two members matters.
  std::string root_ = scratch_.path();
};

// Takes over the text and frees it. A null text fails the test and yields an empty list, so the
// caller's lookups find nothing rather than crash.
nlohmann::json Parse(char* text) {
  EXPECT_NE(text, nullptr);
  if (text == nullptr) return nlohmann::json::array();
  nlohmann::json j = nlohmann::json::parse(text);
  std::free(text);
  return j;
}

const nlohmann::json* Find(const nlohmann::json& list, pid_t pid) {
  for (const nlohmann::json& p : list) {
    // The pointer leads into the caller's list and holds only as long as that list is neither
    // changed nor destroyed.
    if (p["pid"] == pid) return &p;
  }
  return nullptr;
}

TEST(ProcessListTest, DescribesEveryProcessWithTheNineKeys) {
  SandboxRoot root;
  std::string browser = root.Program("Browser");
  std::string tool = root.Program("tool");
  ASSERT_FALSE(apps::InstallApplication(
      root.path(), {"Org.Example.Browser", "Bröwser", browser, {"https"}, true}));
  ASSERT_FALSE(apps::InstallApplication(root.path(), {"org.example.Tool", "", tool, {}, false}));
  Child web = Exec(Nobody(), {browser, "100"});
  // Runs as the test's own user, which shows that the superuser's processes are listed although
  // they are never signalled.
  Child helper = Exec(std::nullopt, {tool, "100"});
  Child plain = Exec(Nobody(), {"/bin/sleep", "100"});
  ASSERT_TRUE(web && helper && plain);
  ASSERT_EQ(kill(plain.pid(), SIGSTOP), 0);
  siginfo_t info;
  // Without this wait the listing could run before the stop has taken effect.
  waitid(P_PID, static_cast<id_t>(plain.pid()), &info, WSTOPPED | WNOWAIT);

  ProcFS proc;
  nlohmann::json list = Parse(edge::ProcessesJSONAt(proc, root.path()));
  ASSERT_TRUE(list.is_array());
  // The three children and this test program itself make at least four.
  ASSERT_GT(list.size(), 3u);
  for (const nlohmann::json& p : list) {
    // The loops below name 4 + 3 + 2 = 9 keys, so an exact size rules out any extra one.
    ASSERT_EQ(p.size(), 9u) << p.dump();
    for (const char* key : {"pid", "parent", "uid", "start"}) {
      ASSERT_TRUE(p[key].is_number_integer()) << key << p.dump();
    }
    for (const char* key : {"bundle", "name", "executable"}) {
      ASSERT_TRUE(p[key].is_string()) << key << p.dump();
    }
    for (const char* key : {"protected", "stopped"}) {
      ASSERT_TRUE(p[key].is_boolean()) << key << p.dump();
    }
    EXPECT_GE(p["pid"].get<int64_t>(), 2);
  }

  const nlohmann::json* w = Find(list, web.pid());
  ASSERT_NE(w, nullptr);
  Identity wid = IdentityOf(web.pid());
  EXPECT_EQ((*w)["parent"], getpid());
  EXPECT_EQ((*w)["uid"], Nobody().uid);
  EXPECT_EQ((*w)["start"], wid.start);
  // The capital letters survive; lower-casing is used only for comparison.
  EXPECT_EQ((*w)["bundle"], "Org.Example.Browser");
  EXPECT_EQ((*w)["name"], "Bröwser");
  EXPECT_EQ((*w)["executable"], browser);
  // This bundle name matches none of ProtectedBundle's tables, so the mark has to come from
  // elsewhere.
  EXPECT_EQ((*w)["protected"], true);
  EXPECT_EQ((*w)["stopped"], false);

  const nlohmann::json* h = Find(list, helper.pid());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ((*h)["uid"], 0);
  EXPECT_EQ((*h)["bundle"], "org.example.Tool");
  EXPECT_EQ((*h)["name"], "tool");  // no localised name: the kernel's name
  EXPECT_EQ((*h)["protected"], false);

  const nlohmann::json* s = Find(list, plain.pid());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ((*s)["bundle"], "");
  EXPECT_EQ((*s)["name"], "sleep");
  // The kernel reports the resolved path, and /bin/sleep may be reached through a link.
  EXPECT_EQ((*s)["executable"], fs::canonical("/bin/sleep").string());
  EXPECT_EQ((*s)["stopped"], true);
  EXPECT_EQ((*s)["protected"], false);

  ASSERT_NE(Find(list, getpid()), nullptr);

  // The exported entry reads the machine's own root; the test's processes are there too.
  nlohmann::json real = Parse(quilGuardProcessesJSON());
  EXPECT_NE(Find(real, plain.pid()), nullptr);
  // Process 1 exists on the machine but is never offered in the list.
  EXPECT_EQ(Find(real, 1), nullptr);
}

// A procfs tree made by hand, for what the machine cannot be made to show.
class FakeProc {
 public:
  // The btime line, in seconds, is the base to which every start time is added.
  FakeProc() { std::ofstream(root_ + "/stat") << "cpu 1 2 3\nbtime 1700000000\nprocesses 9\n"; }
  const std::string& path() const { return root_; }

  void Add(int pid, const std::string& comm, char state, const std::string& exe) {
    std::string dir = root_ + "/" + std::to_string(pid);
    fs::create_directories(dir);
    std::ofstream stat(dir + "/stat");
    // Fields one to four: id, name in parentheses, state and parent, which is always 1 here.
    stat << pid << " (" << comm << ") " << state << " 1";
    for (int field = 5; field < 22; ++field) stat << " 0";  // up to the start time, field 22
    stat << " 250 0 0\n";
    // The four user numbers are real, effective, saved and file system. Only the effective one is
    // 501, so reading another column would show.
    std::ofstream(dir + "/status") << "Name:\tx\nUid:\t7\t501\t7\t7\nGid:\t8\t20\t8\t8\n";
    // The link may point to nothing, since only its text is read; without one the process looks
    // like a kernel thread.
    if (!exe.empty()) fs::create_symlink(exe, dir + "/exe");
  }
  // Counts as a process by its name, but has nothing in it to read.
  void AddEmpty(int pid) { fs::create_directories(root_ + "/" + std::to_string(pid)); }

 private:
  ::quil::testing::ScratchDir scratch_;
  std::string root_ = scratch_.path();
};

TEST(ProcessListTest, MoreProcessesThanTheBoundFailTheProbe) {
  FakeProc proc;
  // Ids from 2 up to kMaxProcesses + 1, which is exactly the permitted number.
  for (int pid = 2; pid < 2 + kMaxProcesses; ++pid) proc.AddEmpty(pid);
  ProcFS view(proc.path());
  char* text = edge::ProcessesJSONAt(view, "/nonexistent");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "[]");  // unreadable processes are left out
  std::free(text);
  ProcFS no_boot_time(proc.path() + "/2");  // a directory without a stat file
  // Without a boot time no start time can be computed, so the whole listing fails.
  EXPECT_EQ(edge::ProcessesJSONAt(no_boot_time, "/nonexistent"), nullptr);
  EXPECT_EQ(listProcesses(no_boot_time, "/nonexistent").err().Text(), "native-unavailable");
  // One entry over the bound. The entries are unreadable, so it is directories that are counted,
  // not finished records.
  proc.AddEmpty(2 + kMaxProcesses);
  ProcFS longer(proc.path());
  EXPECT_EQ(edge::ProcessesJSONAt(longer, "/nonexistent"), nullptr);
  EXPECT_EQ(listProcesses(longer, "/nonexistent").err().Text(), "native-unavailable");
}

TEST(ProcessListTest, NamesAndPathsThatAreNoUTF8BecomeEmpty) {
  FakeProc proc;
  proc.Add(0, "swapper", 'S', "");
  proc.Add(1, "init", 'S', "/sbin/init");
  // The name contains parentheses itself, so it ends at the last closing one on the line and not
  // at the first.
  proc.Add(40, "a) (b", 'S', "/opt/\xff/bin");
  proc.Add(41, "bad\xc3", 'T', "/opt/ok");
  proc.Add(42, "zombie", 'Z', "/opt/z");
  proc.Add(43, "kthread", 'I', "");
  ProcFS view(proc.path());
  nlohmann::json list = Parse(edge::ProcessesJSONAt(view, "/nonexistent"));
  // Ids 0 and 1 and the zombie are left out, which leaves 40, 41 and 43.
  ASSERT_EQ(list.size(), 3u) << list.dump();
  // A hand-made tree lists in the file system's order, not by number.
  std::sort(list.begin(), list.end(),
            [](const nlohmann::json& a, const nlohmann::json& b) { return a["pid"] < b["pid"]; });
  EXPECT_EQ(list[0]["pid"], 40);
  EXPECT_EQ(list[0]["name"], "a) (b");
  EXPECT_EQ(list[0]["executable"], "");
  EXPECT_EQ(list[0]["uid"], 501);
  EXPECT_EQ(list[0]["parent"], 1);
  // At 100 ticks a second, 250 ticks are 2500000 microseconds, giving 1700000002500000.
  EXPECT_EQ(list[0]["start"], 1700000000ull * 1000000 + 250 * 1000000 / sysconf(_SC_CLK_TCK));
  // A process name with a broken sequence is dropped whole, yet the process stays in the list with
  // its path and state.
  EXPECT_EQ(list[1]["name"], "");
  EXPECT_EQ(list[1]["executable"], "/opt/ok");
  EXPECT_EQ(list[1]["stopped"], true);
  EXPECT_EQ(list[2]["pid"], 43);
  // A kernel thread has no program, which is no reason to leave it out.
  EXPECT_EQ(list[2]["executable"], "");
}

// The records the guard works with hold what their JSON shows: a stray byte in an application's
// bundle or name is U+FFFD in both, so a paused application is matched by the same text.
TEST(ProcessListTest, ApplicationTextsThatAreNoUTF8ReadAsInTheirJSON) {
  SandboxRoot root;
  ASSERT_FALSE(
      apps::InstallApplication(root.path(), {"org.ex\xffmple", "N\xc3me", "/opt/app", {}, true}));
  FakeProc proc;
  proc.Add(50, "app", 'S', "/opt/app");
  ProcFS view(proc.path());
  Result<std::vector<system::Process>> list = listProcesses(view, root.path());
  ASSERT_FALSE(list.err());
  ASSERT_EQ(list.value().size(), 1u);
  // The single byte 0xFF becomes the three bytes of U+FFFD, unlike a process's own name, which
  // would become empty.
  EXPECT_EQ(list.value()[0].Bundle, "org.ex\xEF\xBF\xBDmple");
  EXPECT_EQ(list.value()[0].Name, "N\xEF\xBF\xBDme");
  char* text = edge::ProcessesJSONAt(view, root.path());
  ASSERT_NE(text, nullptr);
  // The entry's text equals an encoding of the records made separately, byte for byte.
  EXPECT_EQ(std::string(text), system::EncodeJSON(list.value()));
  std::free(text);
}

TEST(BootIDTest, ReadsTheBootIdentifierWithoutItsLineEnd) {
  char* id = quilGuardBootID();
  ASSERT_NE(id, nullptr);
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string expected;
  std::getline(file, expected);
  EXPECT_EQ(std::string(id), expected);
  // 32 hexadecimal digits and 4 hyphens, so a line end left in place would make it 37.
  EXPECT_EQ(std::string(id).size(), 36u);
  std::free(id);

  ::quil::testing::ScratchDir dir;
  std::string path = dir.Join("boot_id");
  for (const char* empty : {"", "\n", std::string_view("\0abc", 4).data()}) {
    std::ofstream(path) << empty;
    // A file with nothing before its line end gives no identifier rather than an empty one, which
    // could match another empty one.
    EXPECT_EQ(readBootID(path.c_str()), std::nullopt) << empty;
  }
  // A missing file is reported in the same way and not as an exception.
  EXPECT_EQ(readBootID((path + "-missing").c_str()), std::nullopt);
}

TEST(PrivateACLEntryTest, AnswersOneForAPlainFileAndZeroForNoFile) {
  ::quil::testing::ScratchDir dir;
  const std::string path = dir.Join("plain");
  std::ofstream(path) << "x";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(quilGuardPrivateACL(fd), 1);
  close(fd);
  // An invalid descriptor counts as not private, so a caller that failed to open its file is not
  // told yes.
  EXPECT_EQ(quilGuardPrivateACL(-1), 0);
}

}  // namespace
}  // namespace quil::keepawake
