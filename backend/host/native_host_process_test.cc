/*
 * Runs NativeHost against real child processes and the procfs of the machine the tests run on. The
 * fixture has quilsim prepare a scratch root, and the programs put there are copies of /bin/sleep,
 * so that a running child's executable path leads back to the application installed for it. The
 * tests compare listed records with what was installed, then hand Signal and PeerAlive records
 * altered in one field, and finally check a default-constructed host against /proc itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "backend/host/native_host.h"
#include "backend/linux/procinfo/procinfo.h"
#include "backend/linux/procinfo/test_children.h"
#include "backend/primitives/sysproc/sysproc.h"
#include "tests/scratch_dir.h"

namespace quil::keepawake {
namespace {

namespace fs = std::filesystem;
using procinfo::testing::Child;
using procinfo::testing::Exec;
using procinfo::testing::Nobody;

// Reads procfs directly, so the state is checked apart from what Signal reports. A process that
// cannot be read also gives false.
bool Stopped(pid_t pid) {
  procinfo::ProcFS proc;
  procinfo::Record r;
  return proc.Read(pid, &r) && r.stopped;
}

// A sandbox root whose applications are installed with quilsim.
class NativeHostProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Sim({"init", root_, "--pmset", QUIL_PMSET_AT_ROOT})); }

  // Applications are looked up by executable path, so each needs a file of its own. copy_file
  // throws when the target exists, so a name can be used once per test.
  std::string Program(const std::string& name) {
    std::string path = root_ + "/" + name;
    fs::copy_file("/bin/sleep", path);
    chmod(path.c_str(), 0755);
    return path;
  }

  Error Sim(std::vector<std::string> args) {
    sysproc::Cmd cmd = sysproc::CommandContext(sysproc::Context(), QUIL_QUILSIM, std::move(args));
    return cmd.Run();
  }

  ::quil::testing::ScratchDir scratch_;
  // Initialised from scratch_, so it must stay declared after it.
  std::string root_ = scratch_.path();
};

TEST_F(NativeHostProcess, QuilsimInstallsApplicationsTheHostRecognises) {
  std::string web = Program("web");
  std::string agent = Program("agent");
  ASSERT_FALSE(Sim({"app", root_, "Com.Example.Web", "Web Browser", web, "--browser"}));
  ASSERT_FALSE(Sim({"app", root_, "com.example.agent", "Agent", agent, "--nodisplay"}));
  for (const std::vector<std::string>& bad : {
           std::vector<std::string>{"app", root_, "x", "X"},
           std::vector<std::string>{"app", root_, "x", "X", "relative/path"},
           std::vector<std::string>{"app", root_, "x", "X", root_ + "/missing"},
           std::vector<std::string>{"app", root_, "x", "X", web, "--fast"},
           std::vector<std::string>{"app", root_, "a/b", "X", web},
       }) {
    EXPECT_TRUE(Sim(bad)) << bad[3] << " " << (bad.size() > 4 ? bad[4] : "");
  }

  Child browser = Exec(Nobody(), {web, "100"});
  Child helper = Exec(Nobody(), {agent, "100"});
  ASSERT_TRUE(browser && helper);
  NativeHost host(root_);
  Result<std::vector<Process>> list = host.Processes();
  ASSERT_FALSE(list.err()) << list.err().Text();
  // A pid that is not listed gives an empty Process, so the expectations below fail on its values
  // instead of reading past the end.
  auto find = [&](pid_t pid) {
    auto it = std::find_if(list.value().begin(), list.value().end(),
                           [&](const Process& p) { return p.PID == pid; });
    return it == list.value().end() ? Process{} : *it;
  };
  Process b = find(browser.pid());
  // The bundle keeps its capitals, although protection is decided on lower-cased copies.
  EXPECT_EQ(b.Bundle, "Com.Example.Web");
  EXPECT_EQ(b.Name, "Web Browser");
  EXPECT_EQ(b.Executable, web);
  EXPECT_EQ(b.UID, Nobody().uid);
  EXPECT_EQ(b.Parent, getpid());
  EXPECT_TRUE(b.Protected);
  EXPECT_FALSE(b.Stopped);
  EXPECT_TRUE(b.PauseApps.empty());
  Process a = find(helper.pid());
  EXPECT_EQ(a.Bundle, "com.example.agent");
  EXPECT_FALSE(a.Protected);
}

TEST_F(NativeHostProcess, SignalsOnlyWhatItCanVerify) {
  Child child = Exec(Nobody(), {"/bin/sleep", "100"});
  ASSERT_TRUE(child);
  NativeHost host(root_);
  Result<std::vector<Process>> list = host.Processes();
  ASSERT_FALSE(list.err());
  Process p;
  for (const Process& q : list.value()) {
    if (q.PID == child.pid()) p = q;
  }
  ASSERT_EQ(p.PID, child.pid());

  // signalProcess returns 0 for a sent signal only once procfs shows the new state, looking up to
  // 20 times with 5 ms pauses, so no wait is needed before the next line.
  EXPECT_FALSE(host.Signal(p, true));
  EXPECT_TRUE(Stopped(child.pid()));
  EXPECT_EQ(host.Signal(p, true).Text(), "process-signal-unverified");  // already stopped
  EXPECT_FALSE(host.Signal(p, false));
  EXPECT_FALSE(Stopped(child.pid()));
  // Unlike a second stop, continuing a process that already runs counts as done.
  EXPECT_FALSE(host.Signal(p, false));  // running already

  Process root_owned = p;
  root_owned.UID = 0;
  EXPECT_EQ(host.Signal(root_owned, true).Text(), "process-signal-unverified");
  Process wide = p;
  wide.PID += int64_t{1} << 32;  // the same id once cut to 32 bits
  EXPECT_EQ(host.Signal(wide, true).Text(), "process-signal-unverified");
  Process wide_parent = p;
  wide_parent.Parent += int64_t{1} << 32;
  EXPECT_EQ(host.Signal(wide_parent, true).Text(), "process-signal-unverified");
  Process cut = p;
  // The explicit length 7 keeps the leading NUL. Read as a C string the path would look unchanged,
  // so this shows that the whole length is compared.
  cut.Executable += std::string("\0-other", 7);
  EXPECT_EQ(host.Signal(cut, true).Text(), "process-signal-unverified");
  // None of the refused stops above may have reached the child.
  EXPECT_FALSE(Stopped(child.pid()));

  Peer peer{p.UID, p.PID, p.Start, true};
  EXPECT_TRUE(host.PeerAlive(peer));
  EXPECT_FALSE(host.PeerAlive(Peer{p.UID, p.PID + (int64_t{1} << 32), p.Start, true}));
  // The start time tells a process from a later one that reuses its id.
  EXPECT_FALSE(host.PeerAlive(Peer{p.UID, p.PID, p.Start + 1, true}));
  child.Kill();
  EXPECT_FALSE(host.PeerAlive(peer));
  // Continuing is refused here because identity is checked before the stopped state.
  EXPECT_EQ(host.Signal(p, false).Text(), "process-signal-unverified");
}

TEST(NativeHostProcessTest, ReadsTheMachineByDefault) {
  NativeHost host;
  Result<std::string> boot = host.BootID();
  ASSERT_FALSE(boot.err());
  // getline drops the line feed, which readBootID strips as well.
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string expected;
  std::getline(file, expected);
  EXPECT_EQ(boot.value(), expected);

  Result<std::vector<Process>> list = host.Processes();
  ASSERT_FALSE(list.err()) << list.err().Text();
  auto self = std::find_if(list.value().begin(), list.value().end(),
                           [](const Process& p) { return p.PID == getpid(); });
  ASSERT_NE(self, list.value().end());
  EXPECT_EQ(self->Executable, fs::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(host.PeerAlive(Peer{self->UID, self->PID, self->Start, false}));
}

}  // namespace
}  // namespace quil::keepawake
