// pmset for Linux and quilsim as the sandbox uses them, run for real inside fresh scratch roots:
// sleep is the sleep units' runtime masks, which systemd's own systemctl must read the same way,
// and low-power mode is the platform profile.
#include "tools/pmset/pmset.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/contract/system/pmset.h"
#include "backend/primitives/sysproc/sysproc.h"
#include "gtest/gtest.h"
#include "tests/must.h"
#include "tests/scratch_dir.h"

namespace quil {
namespace {

namespace fs = std::filesystem;
using pmset::kSleepUnits;
using pmset::LinkId;
using ::quil::testing::ReadAll;
using ::quil::testing::WriteAll;

// The identity of the link at path; none when no link stands there.
std::optional<LinkId> LinkAt(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself; stat would follow a mask to /dev/null and give the same
  // identity for each of them.
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  // An inode number can be used again once its link is gone, so the modification time, down to the
  // nanosecond, is part of the identity.
  return LinkId{st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// What stands at path, with its inode: equal before and after only when nobody touched it.
std::string Describe(const std::string& path) {
  struct stat st {};
  // A failure of lstat for another reason also reads as "nothing".
  if (lstat(path.c_str(), &st) != 0) return "nothing";
  const std::string ino = " (inode " + std::to_string(st.st_ino) + ")";
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string() + ino;
  return "file " + ReadAll(path) + ino;
}

// Fixture for tests that run pmset both ways: as the installed command, through Pmset, and in this
// process, through pmset::Machine on the same root. Both work on the files under root_, so a
// change made one way can be checked the other way. The helpers read the results independently of
// pmset's own code: LinkAt and Describe look at the links, Recorded parses the record, and
// IsEnabled asks systemctl.
class PmsetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ + "/root";
    fs::create_directories(root_);
    // The installed binary is the one that derives its root from its own path, so it has to be run
    // from inside the root: <dir>/root/usr/bin/pmset works on <dir>/root.
    ASSERT_FALSE(Run(QUIL_QUILSIM, {"init", root_, "--pmset", QUIL_PMSET_AT_ROOT}).err());
  }

  // The time limit turns a command that hangs into an error, so the test fails instead of stalling
  // the whole run.
  Result<std::string> Run(const std::string& program, std::vector<std::string> args,
                          bool unprivileged = false) {
    sysproc::Cmd cmd = sysproc::CommandContext(
        sysproc::Context::WithTimeout(std::chrono::seconds(20)), program, std::move(args));
    // The supplementary groups are replaced too, so the child does not keep root's group through
    // them. Changing user needs a test process that is root itself.
    if (unprivileged) cmd.credential = sysproc::Credential{65534, 65534, {65534}};
    return cmd.Output();
  }
  Result<std::string> Pmset(std::vector<std::string> args, bool unprivileged = false) {
    return Run(root_ + "/usr/bin/pmset", std::move(args), unprivileged);
  }
  std::string LiveText() { return Must(Pmset({"-g", "live"})); }
  // Reads the setting through the backend's own parser, so a change of pmset's layout that the
  // parser cannot follow fails here as well.
  bool Live() {
    const std::string out = LiveText();
    Result<bool> v = system::ParseSleepDisabled(out);
    EXPECT_FALSE(v.err()) << v.err().Text() << "\n" << out;
    return v.value();
  }
  std::string Profile() {
    std::ifstream in(root_ + pmset::kProfile);
    // Extraction stops at white space, so "balanced\n" gives "balanced"; a missing file gives an
    // empty string.
    std::string s;
    in >> s;
    return s;
  }
  // The administrator's place of a unit, and the runtime one where pmset's masks go.
  std::string AdminPath(std::string_view unit) {
    return root_ + pmset::kUnitDirectory + "/" + std::string(unit);
  }
  std::string MaskPath(std::string_view unit) {
    return root_ + pmset::kRuntimeUnitDirectory + "/" + std::string(unit);
  }
  std::string RecordPath() { return root_ + pmset::kStateDirectory + "/" + pmset::kMaskRecord; }

  // The links pmset's record names, read the way anyone could read it.
  std::vector<std::pair<std::string, LinkId>> Recorded() {
    std::vector<std::pair<std::string, LinkId>> out;
    // ReadAll answers "<missing>" for a file that is not there; that has to count as an empty
    // record and not as a word of one.
    std::stringstream lines(ReadAll(RecordPath()) == "<missing>" ? "" : ReadAll(RecordPath()));
    // A record line is four words: unit, device, inode and modification time. Reading ends at the
    // first line that lacks one of them.
    for (std::string unit, dev, ino, mtime; lines >> unit >> dev >> ino >> mtime;) {
      // The part after the dot is a count of nanoseconds, not a decimal fraction: "12.000000034"
      // gives 12 seconds and 34 nanoseconds.
      const size_t dot = mtime.find('.');
      out.push_back(
          {unit, LinkId{std::stoull(dev), std::stoull(ino), std::stoll(mtime.substr(0, dot)),
                        std::stoll(mtime.substr(dot + 1))}});
    }
    return out;
  }

  // The administrator masks a unit at place as `systemctl mask --runtime` does: a new link moved
  // over the place, so it is another inode than anything that stood there. later_clock gives it
  // the modification time of a mask made some time later, without the test waiting for the clock.
  void AdminMask(const std::string& place, bool later_clock = true) {
    const std::string temp = place + ".admin";
    ASSERT_EQ(symlink("/dev/null", temp.c_str()), 0) << strerror(errno);
    if (later_clock) {
      // A fixed time, which differs from that of a link made while the test runs. Even if the file
      // system hands out the inode number of a removed mask again, the identities still differ.
      struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
      // Without AT_SYMLINK_NOFOLLOW the call would set the times of /dev/null itself.
      ASSERT_EQ(utimensat(AT_FDCWD, temp.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // rename replaces whatever link stands at the place in one step; symlink alone would fail
    // there with EEXIST.
    ASSERT_EQ(rename(temp.c_str(), place.c_str()), 0) << strerror(errno);
  }

  // What systemd's own tool says about a unit in the root.
  std::string IsEnabled(std::string_view unit) {
    // With --root systemctl works out the state from the unit files below that directory and does
    // not ask the running manager, so the machine's own units have no part in the answer.
    sysproc::Cmd cmd = sysproc::CommandContext(
        sysproc::Context::WithTimeout(std::chrono::seconds(20)), "/usr/bin/systemctl",
        {"--root", root_, "is-enabled", std::string(unit)});
    // Capture hands back the output together with the error, which is needed here because a masked
    // unit makes systemctl exit with a failure.
    sysproc::Captured out = cmd.Capture();
    // systemctl exits 1 for anything but enabled; its answer is the output all the same.
    EXPECT_TRUE(!out.err || As<sysproc::ExitError>(out.err) != nullptr) << out.err.Text();
    while (!out.output.empty() && out.output.back() == '\n') out.output.pop_back();
    return out.output;
  }
  // pmset -g live and systemctl agree on every sleep unit.
  void ExpectAgreement(bool disabled) {
    EXPECT_EQ(Live(), disabled);
    for (std::string_view unit : kSleepUnits) {
      // "masked-runtime" is systemctl's word for a mask below /run, "static" its word for a unit
      // file without an [Install] section.
      EXPECT_EQ(IsEnabled(unit), disabled ? "masked-runtime" : "static") << unit;
    }
  }

  ::quil::testing::ScratchDir scratch_;
  // Relies on scratch_ being declared before it, as members are initialised in that order.
  std::string dir_ = scratch_.path();
  std::string root_;
};

// Takes sleep through off and on again and has systemctl confirm each state, then checks the
// links, the record and the file modes left behind, and last the arguments that are refused.
TEST_F(PmsetTest, SleepIsTheSleepUnitsRuntimeMasksAsSystemctlReadsThem) {
  if (geteuid() != 0) GTEST_SKIP() << "changes need root";
  ExpectAgreement(false);
  EXPECT_EQ(Must(Pmset({"-g"})), Must(Pmset({"-g", "live"})));
  EXPECT_TRUE(Pmset({"-a", "disablesleep", "1"}, /*unprivileged=*/true).err());
  // Handing the masks over is a change like the others, so it too is refused to an ordinary user.
  EXPECT_TRUE(Pmset({"-a", "disablesleep", "keep"}, /*unprivileged=*/true).err());
  ExpectAgreement(false);

  // The second round starts from what the first one's undo left, so leftovers that blocked a new
  // change would show here.
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(Pmset({"-a", "disablesleep", "1"}).err());
    ExpectAgreement(true);
    ASSERT_FALSE(Pmset({"-a", "disablesleep", "1"}).err()) << "a repeated change is no error";
    ExpectAgreement(true);
    ASSERT_FALSE(Pmset({"-a", "disablesleep", "0"}).err());
    ExpectAgreement(false);
  }
  // The masks are exactly what systemctl mask --runtime makes, each recorded by its identity, and
  // the administrator's directory is left alone.
  ASSERT_FALSE(Pmset({"-a", "disablesleep", "1"}).err());
  std::vector<std::pair<std::string, LinkId>> expected;
  for (std::string_view unit : kSleepUnits) {
    EXPECT_EQ(fs::read_symlink(MaskPath(unit)), "/dev/null");
    // A missing link becomes a zero identity, which cannot equal a recorded one; the comparison
    // below then fails with both lists printed.
    expected.push_back({std::string(unit), LinkAt(MaskPath(unit)).value_or(LinkId{})});
  }
  // Vectors compare in order, so the record has to list the units in the order of kSleepUnits,
  // each exactly once.
  EXPECT_EQ(Recorded(), expected);
  EXPECT_TRUE(fs::is_empty(root_ + pmset::kUnitDirectory));
  // pmset's record is private to root.
  EXPECT_EQ(::quil::testing::ModeOf(root_ + pmset::kStateDirectory), 0700);
  EXPECT_EQ(::quil::testing::ModeOf(RecordPath()), 0600);

  // The last entry shows that "keep" belongs to disablesleep; for lowpowermode it is refused.
  for (std::vector<std::string> bad :
       std::vector<std::vector<std::string>>{{},
                                             {"-g", "everything"},
                                             {"-a", "disablesleep", "yes"},
                                             {"-a", "sleep", "0"},
                                             {"-b", "lowpowermode", "keep"}}) {
    EXPECT_TRUE(Pmset(bad).err());
  }
  std::string out, err;
  // Called in this process to see the exact exit status and the usage text, which Run in the
  // fixture does not hand back separately.
  EXPECT_EQ(pmset::Run(root_, {"-a", "disablesleep"}, &out, &err), 1);
  EXPECT_NE(err.find("pmset -a disablesleep 0|1|keep\n"), std::string::npos) << err;
}

// Disabling sleep is all or nothing: one entry that pmset did not make, in either directory, stops
// the change before a single mask is in place. The second half puts such entries there after the
// change and then undoes it.
TEST_F(PmsetTest, AnythingOfOthersAtAUnitsPlaceIsNeverTouched) {
  if (geteuid() != 0) GTEST_SKIP() << "changes need root";
  // An ASSERT returns from the lambda it stands in and not from the test, so after a failure here
  // the checks that follow still run.
  auto mask = [](const std::string& p) { ASSERT_EQ(symlink("/dev/null", p.c_str()), 0); };
  auto unit_file = [](const std::string& p) {
    ASSERT_TRUE(WriteAll(p, "[Unit]\nDescription=Mine\n", 0644));
  };
  const std::string elsewhere = root_ + "/usr/lib/systemd/system/sleep.target";
  struct Case {
    const char* what;
    std::string place;
    std::function<void(const std::string&)> make;
    std::string detail;
  };
  const Case cases[] = {
      {"the administrator's mask", AdminPath("hibernate.target"), mask, "a mask"},
      {"the administrator's unit file", AdminPath("suspend.target"), unit_file, "a unit file"},
      {"a link elsewhere", AdminPath("sleep.target"),
       [&](const std::string& p) { ASSERT_EQ(symlink(elsewhere.c_str(), p.c_str()), 0); },
       "a link to " + elsewhere},
      {"someone else's runtime mask", MaskPath("hybrid-sleep.target"), mask, "a mask"},
      {"a runtime unit file", MaskPath("suspend-then-hibernate.target"), unit_file, "a unit file"},
  };
  // The cases that put something at a runtime place need this directory before pmset has had a
  // reason to make it.
  fs::create_directories(root_ + pmset::kRuntimeUnitDirectory);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(c.place);
    const std::string before = Describe(c.place);
    std::string notes;
    // The message gives the path and the kind of thing found there, so the administrator can tell
    // which entry is in the way.
    EXPECT_EQ(pmset::Machine(root_).SetSleepDisabled(true, &notes).Text(),
              "cannot disable sleep: these were not made by pmset and are left as they are:\n  " +
                  c.place + " (" + c.detail + ")");
    EXPECT_EQ(Describe(c.place), before);
    // The other runtime places must still be empty, which shows that the refusal came before the
    // first mask and not halfway through.
    for (std::string_view unit : kSleepUnits) {
      if (MaskPath(unit) != c.place) {
        EXPECT_EQ(Describe(MaskPath(unit)), "nothing") << unit;
      }
    }
    EXPECT_TRUE(Recorded().empty());
    // Undoing with an empty record is a success and must not take the foreign entry for a mask to
    // remove.
    EXPECT_FALSE(Pmset({"-a", "disablesleep", "0"}).err()) << "nothing of ours to remove";
    EXPECT_EQ(Describe(c.place), before);
    fs::remove(c.place);
  }

  // What the administrator puts in their directory later hides pmset's masks: sleep is no longer
  // disabled, and undoing removes pmset's masks but never their entries.
  ASSERT_FALSE(Pmset({"-a", "disablesleep", "1"}).err());
  ExpectAgreement(true);
  mask(AdminPath("hibernate.target"));
  unit_file(AdminPath("sleep.target"));
  // The administrator's unit file for sleep.target hides the runtime mask below it, so four of the
  // five units count as masked. Sleep is disabled only when all five are, hence the 0 beside a
  // list of four names.
  EXPECT_NE(LiveText().find(" SleepDisabled\t\t0\n SleepUnitsMasked\tsuspend.target "
                            "hibernate.target hybrid-sleep.target suspend-then-hibernate.target\n"),
            std::string::npos)
      << LiveText();
  // A file in the administrator's directory takes precedence over one of the same name below /run.
  EXPECT_EQ(IsEnabled("sleep.target"), "static");
  std::string notes;
  // An Error counts as true when something failed, so this expects success: the masks that remain
  // are reported in notes and are no failure.
  EXPECT_FALSE(pmset::Machine(root_).SetSleepDisabled(false, &notes));
  // sleep.target is not mentioned, because the unit file there masks nothing.
  EXPECT_EQ(notes, "sleep stays disabled by " + AdminPath("hibernate.target") +
                       ", which pmset did not make (systemctl unmask hibernate.target)\n");
  for (std::string_view unit : kSleepUnits) {
    EXPECT_EQ(Describe(MaskPath(unit)), "nothing") << unit;
  }
  // Plain "masked", without "-runtime", shows that the mask still in force is the one in the
  // administrator's directory.
  EXPECT_EQ(IsEnabled("hibernate.target"), "masked");
  EXPECT_EQ(ReadAll(AdminPath("sleep.target")), "[Unit]\nDescription=Mine\n");
  EXPECT_TRUE(Recorded().empty());
}

// The same target, /dev/null, at the same place does not make a link pmset's. The record's
// identity decides: the new link has another inode than the recorded one, so undoing leaves it
// alone.
TEST_F(PmsetTest, AMaskMadeLaterAtPmsetsPlaceIsTheAdministrators) {
  if (geteuid() != 0) GTEST_SKIP() << "changes need root";
  ASSERT_FALSE(Pmset({"-a", "disablesleep", "1"}).err());
  // The administrator masks suspend anew over pmset's link (another inode, at once) and removes
  // pmset's hibernate mask.
  AdminMask(MaskPath("suspend.target"), /*later_clock=*/false);
  fs::remove(MaskPath("hibernate.target"));
  // suspend.target still counts as masked whoever made the link; hibernate.target is missing from
  // the list, so one unit is free and the setting reads 0.
  EXPECT_NE(LiveText().find(" SleepDisabled\t\t0\n SleepUnitsMasked\tsleep.target suspend.target "
                            "hybrid-sleep.target suspend-then-hibernate.target\n"),
            std::string::npos)
      << LiveText();
  const std::string theirs = Describe(MaskPath("suspend.target"));

  std::string notes;
  // One recorded mask is already gone and another has been replaced; neither makes the undo fail.
  EXPECT_FALSE(pmset::Machine(root_).SetSleepDisabled(false, &notes));
  // The hint has --runtime because the link stands below /run; for the administrator's directory
  // the command is given without it.
  EXPECT_EQ(notes, "sleep stays disabled by " + MaskPath("suspend.target") +
                       ", which pmset did not make (systemctl unmask --runtime suspend.target)\n");
  EXPECT_EQ(Describe(MaskPath("suspend.target")), theirs);
  for (std::string_view unit : kSleepUnits) {
    EXPECT_EQ(IsEnabled(unit), unit == "suspend.target" ? "masked-runtime" : "static") << unit;
  }
  EXPECT_TRUE(Recorded().empty());
  // It stays theirs: pmset neither masks over it nor takes it for its own.
  EXPECT_TRUE(Pmset({"-a", "disablesleep", "1"}).err());
  // The refused change above must leave no claim on the foreign mask, or this undo would remove
  // it.
  EXPECT_FALSE(Pmset({"-a", "disablesleep", "0"}).err());
  EXPECT_EQ(Describe(MaskPath("suspend.target")), theirs);
}

// Runs a change in a child that is killed at its step'th change on disk; true when the change
// finished before reaching that step.
bool RunKilledAt(const std::string& root, int step,
                 const std::function<Error(pmset::Machine&)>& fn) {
  // The change runs in a child so that the kill ends that process alone, while the parent looks at
  // the disk afterwards.
  pid_t pid = fork();
  if (pid == 0) {
    int seen = 0;
    pmset::Machine m(root, [&](std::string_view) {
      // The count starts at 0: step 2 dies at the third call. SIGKILL cannot be caught, so no
      // destructor or clean-up code gets to tidy the disk.
      if (seen++ == step) kill(getpid(), SIGKILL);
    });
    // _exit leaves out the exit handlers and buffered output that the child inherited from the
    // test program.
    _exit(fn(m) ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A killed child has not exited in the sense of WIFEXITED, so this fails only for a change that
  // ran to its end and reported an error.
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "step " << step;
  return WIFEXITED(status);
}

// Raises the step by one each round until the changes run to their end, so that each point at
// which pmset can be interrupted is tried. After each cut the following full change has to succeed
// from whatever the cut left.
TEST_F(PmsetTest, ChangesCutShortAtEveryStepClaimOnlyWhatPmsetMade) {
  if (geteuid() != 0) GTEST_SKIP() << "changes need root";
  // A profile other than the "balanced" that switching off gives when nothing was remembered, so
  // the final check can tell the two apart.
  ASSERT_FALSE(Run(QUIL_QUILSIM, {"profile", root_, "performance"}).err());
  std::string notes;
  auto mask = [&](pmset::Machine& m) { return m.SetSleepDisabled(true, &notes); };
  auto unmask = [&](pmset::Machine& m) { return m.SetSleepDisabled(false, &notes); };
  auto low_on = [](pmset::Machine& m) { return m.SetLowPower(true); };
  auto low_off = [](pmset::Machine& m) { return m.SetLowPower(false); };
  // Has no step callback, so its changes run in full; it is used to finish or undo what the killed
  // children began.
  pmset::Machine machine(root_);
  // After a cut the administrator masks every place left empty. Undoing then takes away every
  // mask of pmset's and none of theirs, so the record claimed nothing pmset did not make and left
  // nothing it made unclaimed.
  auto administrator_then_undo = [&] {
    std::map<std::string, std::string> theirs;
    for (std::string_view unit : kSleepUnits) {
      // Whatever already stands here was put in place by the cut change, so the undo below has to
      // recognise and remove it.
      if (Describe(MaskPath(unit)) != "nothing") continue;
      AdminMask(MaskPath(unit));
      // Described after the mask is made, so the inode kept for the comparison is that of the
      // administrator's link.
      theirs[std::string(unit)] = Describe(MaskPath(unit));
    }
    EXPECT_FALSE(machine.SetSleepDisabled(false, &notes));
    for (std::string_view unit : kSleepUnits) {
      auto it = theirs.find(std::string(unit));
      EXPECT_EQ(Describe(MaskPath(unit)), it == theirs.end() ? "nothing" : it->second) << unit;
      // Frees the places again, so that the next change does not meet foreign masks and refuse.
      if (it != theirs.end()) fs::remove(MaskPath(unit));
    }
    EXPECT_TRUE(Recorded().empty());
    // Links and records that were prepared but not yet moved into place carry ".new" in their
    // names; the undo has to sweep those away too.
    EXPECT_EQ(::quil::testing::CountNamesWith(root_ + pmset::kStateDirectory, ".new"), 0);
  };
  int cuts = 0;
  // Has no end condition of its own: it stops at the first step that none of the four changes
  // reaches, and the limit at the bottom catches a change that goes on without end.
  for (int step = 0;; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    const bool finished_on = RunKilledAt(root_, step, mask);
    administrator_then_undo();
    // Cut twice, the second time while the first one's leftovers are swept; then run in full.
    RunKilledAt(root_, step, mask);
    RunKilledAt(root_, step, mask);
    EXPECT_FALSE(machine.SetSleepDisabled(true, &notes));
    ExpectAgreement(true);
    // Starts from all units masked, so a cut here leaves some masks removed and others still to be
    // claimed.
    const bool finished_off = RunKilledAt(root_, step, unmask);
    administrator_then_undo();
    ExpectAgreement(false);

    const bool finished_low = RunKilledAt(root_, step, low_on);
    // The cut may have come after the switch to low power. Running it again must not take
    // low-power for the user's profile, or "performance" would be lost below.
    EXPECT_FALSE(machine.SetLowPower(true));
    EXPECT_EQ(Profile(), "low-power");
    const bool finished_back = RunKilledAt(root_, step, low_off);
    EXPECT_FALSE(machine.SetLowPower(false));
    EXPECT_EQ(Profile(), "performance") << "the user's own profile is back";
    // The changes have different numbers of steps, so the shorter ones simply finish in the later
    // rounds.
    if (finished_on && finished_off && finished_low && finished_back) break;
    // Counts the rounds in which disabling sleep was cut, which is its number of steps.
    cuts += finished_on ? 0 : 1;
    ASSERT_LT(step, 30);
  }
  // 5 + 1 + 5 = 11: the change is killed at steps 0 to 10 and finishes at step 11.
  EXPECT_EQ(cuts, 11) << "five new links, the record, five moves into place";
}

// Runs fn in a child process of its own and returns what it reports.
std::string InChild(const std::function<std::string()>& fn) {
  // The child can enter another mount namespace without changing what the test process sees; the
  // pipe carries its report back as text.
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string report = fn();
    ssize_t ignored = write(fds[1], report.data(), report.size());
    (void)ignored;
    // Ends the child here; a return would carry on with the rest of the test in a second process.
    _exit(0);
  }
  // While the parent held this end open, read would not see the end of the report and the loop
  // below would wait for ever.
  close(fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  close(fds[0]);
  int status = 0;
  // Waits after the pipe is drained: a child blocked on a full pipe could not exit. The status is
  // not looked at, because a child that died early leaves a report other than "ok".
  waitpid(pid, &status, 0);
  return report;
}

// rename cannot cross file systems, so here the links cannot be prepared elsewhere and moved. The
// record must still end up with one entry for each link that is really in place.
TEST_F(PmsetTest, MasksOnAnotherFileSystemAreRecordedOnceInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "changes need root";
  const std::string units = root_ + pmset::kRuntimeUnitDirectory;
  fs::create_directories(units);
  // A failed EXPECT in the child would not reach the parent's results, so each problem is returned
  // as a string.
  const std::string report = InChild([&]() -> std::string {
    // A file system of its own for the runtime unit directory, in a mount namespace that ends
    // with the child: pmset's links cannot be moved there.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", units.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      return std::string("skip: no mount here: ") + strerror(errno);
    }
    pmset::Machine m(root_);
    std::string notes;
    if (Error err = m.SetSleepDisabled(true, &notes)) return "disable: " + err.Text();
    if (!m.SleepDisabled()) return "not every unit masked";
    std::vector<std::pair<std::string, LinkId>> expected;
    for (std::string_view unit : kSleepUnits) {
      expected.push_back({std::string(unit), LinkAt(MaskPath(unit)).value_or(LinkId{})});
    }
    // An entry left over from an attempt to move a link would make the record longer than the
    // expected list and fail here.
    if (Recorded() != expected) return "the record names other links than those in place";
    if (Error err = m.SetSleepDisabled(false, &notes)) return "enable: " + err.Text();
    for (std::string_view unit : kSleepUnits) {
      if (Describe(MaskPath(unit)) != "nothing") return "left " + std::string(unit);
    }
    return "ok";
  });
  // A container may forbid mounts even to root; that skips the test instead of failing it.
  if (report.rfind("skip", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, "ok");
}

// The earlier record holds names without identities, so undoing can go only by name and by what
// now stands at the place. A recorded name is removed if a mask is there, and nothing else is
// touched.
TEST_F(PmsetTest, MasksOfAnEarlierBuildAreUndone) {
  if (geteuid() != 0) GTEST_SKIP() << "changes need root";
  // An earlier build masked in the administrator's directory and recorded unit names only.
  const std::string old_dir = root_ + pmset::kProfileDirectory;
  const std::string old_record = old_dir + "/" + pmset::kOldMaskRecord;
  fs::create_directories(old_dir);
  fs::permissions(old_dir, fs::perms::owner_all);
  // hibernate.target is listed although a unit file will stand at its place, and
  // hybrid-sleep.target is left out although it will be masked: the two ways in which record and
  // directory can disagree.
  ASSERT_TRUE(WriteAll(old_record, "sleep.target\nsuspend.target\nhibernate.target\n"));
  for (const char* unit : {"sleep.target", "suspend.target"}) {
    ASSERT_EQ(symlink("/dev/null", AdminPath(unit).c_str()), 0);
  }
  // Since then the administrator put a unit file of their own at one place and masked another.
  ASSERT_TRUE(WriteAll(AdminPath("hibernate.target"), "[Unit]\n", 0644));
  ASSERT_EQ(symlink("/dev/null", AdminPath("hybrid-sleep.target").c_str()), 0);

  // Only undoing reads the earlier record.
  EXPECT_TRUE(Pmset({"-a", "disablesleep", "1"}).err());
  EXPECT_FALSE(Pmset({"-a", "disablesleep", "keep"}).err());
  EXPECT_TRUE(fs::exists(old_record));
  std::string notes;
  EXPECT_FALSE(pmset::Machine(root_).SetSleepDisabled(false, &notes));
  EXPECT_EQ(Describe(AdminPath("sleep.target")), "nothing");
  EXPECT_EQ(Describe(AdminPath("suspend.target")), "nothing");
  // Being named in the record is not enough: this is no mask, so it stays with its content
  // unchanged.
  EXPECT_EQ(ReadAll(AdminPath("hibernate.target")), "[Unit]\n");
  EXPECT_EQ(IsEnabled("hybrid-sleep.target"), "masked");
  EXPECT_EQ(notes, "sleep stays disabled by " + AdminPath("hybrid-sleep.target") +
                       ", which pmset did not make (systemctl unmask hybrid-sleep.target)\n");
  // Its claims are settled once the undo has run; left in place, it could claim a mask that the
  // administrator makes later under the same name.
  EXPECT_FALSE(fs::exists(old_record));
}

// "keep" empties the record and leaves the links. From then on pmset treats them as someone
// else's, so a later undo succeeds, reports them and removes none.
TEST_F(PmsetTest, KeepHandsTheMasksOverForGood) {
  if (geteuid() != 0) GTEST_SKIP() << "changes need root";
  EXPECT_FALSE(Pmset({"-a", "disablesleep", "keep"}).err()) << "nothing recorded is no error";
  ASSERT_FALSE(Pmset({"-a", "disablesleep", "1"}).err());
  std::vector<std::string> made;
  for (std::string_view unit : kSleepUnits) made.push_back(Describe(MaskPath(unit)));

  ASSERT_FALSE(Pmset({"-a", "disablesleep", "keep"}).err());
  // Empty but present: for a file that is gone ReadAll would give "<missing>".
  EXPECT_EQ(ReadAll(RecordPath()), "");
  std::string notes;
  EXPECT_FALSE(pmset::Machine(root_).SetSleepDisabled(false, &notes));
  ExpectAgreement(true);
  std::vector<std::string> after;
  for (std::string_view unit : kSleepUnits) after.push_back(Describe(MaskPath(unit)));
  // The descriptions contain the inodes, so masks that had been removed and made again would not
  // pass as the same.
  EXPECT_EQ(after, made);
  EXPECT_NE(notes.find("(systemctl unmask --runtime sleep.target)\n"), std::string::npos) << notes;
}

// Puts a pipe, a link and two oversized files in turn at the place of each file pmset reads, and
// expects a refusal that names the path and the reason. Opening a pipe that has no writer would
// otherwise wait without end.
TEST_F(PmsetTest, RecordsAndProfilesThatAreNotSmallFilesAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "changes need root";
  // Makes pmset set up its state directory, without which nothing could be placed at the record's
  // path.
  ASSERT_FALSE(Pmset({"-a", "disablesleep", "0"}).err());
  const std::string profile_dir = root_ + pmset::kProfileDirectory;
  fs::create_directories(profile_dir);
  fs::permissions(profile_dir, fs::perms::owner_all);
  ASSERT_TRUE(WriteAll(root_ + pmset::kProfile, "low-power\n", 0644));
  pmset::Machine machine(root_);
  std::string notes;
  struct File {
    std::string path;
    std::function<Error()> use;
  };
  // Each file is paired with a change that has to read it; the earlier record, for one, is read
  // when undoing and not when disabling.
  const File files[] = {
      {RecordPath(), [&] { return machine.SetSleepDisabled(true, &notes); }},
      {profile_dir + "/" + pmset::kOldMaskRecord,
       [&] { return machine.SetSleepDisabled(false, &notes); }},
      {profile_dir + "/" + pmset::kProfileRecord, [&] { return machine.SetLowPower(false); }},
      {root_ + pmset::kProfile, [&] { return machine.SetLowPower(true); }},
      {root_ + pmset::kProfileChoices, [&] { return machine.SetLowPower(true); }},
  };
  const std::string small = dir_ + "/small";
  // The link's target is a small regular file with a plausible profile in it, so the refusal can
  // come only from the link itself.
  ASSERT_TRUE(WriteAll(small, "balanced\n"));
  struct Kind {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* refusal;
  };
  const Kind kinds[] = {
      {"a pipe", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       ": not a regular file"},
      {"a link", [&](const std::string& p) { ASSERT_EQ(symlink(small.c_str(), p.c_str()), 0); },
       ": a symbolic link, not a regular file"},
      {"too large",
       [](const std::string& p) {
         // One byte over the limit: the cap is 4096, so this file has 4097.
         ASSERT_TRUE(WriteAll(p, std::string(pmset::kReadCap + 1, 'x')));
       },
       ": larger than 4096 bytes"},
      {"huge",
       [](const std::string& p) {
         ASSERT_TRUE(WriteAll(p, ""));
         // truncate extends the file to 64 MiB without writing data, so the case costs next to no
         // disk space.
         ASSERT_EQ(truncate(p.c_str(), 64 << 20), 0);
       },
       ": larger than 4096 bytes"},
  };
  for (const File& f : files) {
    const std::string saved = dir_ + "/saved";
    // symlink_status does not follow a link at the path, so a dangling one would count as existing
    // too.
    const bool existed = fs::exists(fs::symlink_status(f.path));
    // Moved out of the way because mkfifo and symlink fail when something already stands at the
    // path.
    if (existed) fs::rename(f.path, saved);
    for (const Kind& k : kinds) {
      SCOPED_TRACE(f.path + " " + k.what);
      k.make(f.path);
      const std::string text = f.use().Text();
      EXPECT_NE(text.find(f.path + k.refusal), std::string::npos) << text;
      fs::remove(f.path);
    }
    // The later files use the same root and machine, so they need the original back.
    if (existed) fs::rename(saved, f.path);
  }
  // The command itself answers at once, with the file and the reason, and a reading shows no
  // low-power setting rather than waiting on a pipe in the profile's place or its choices'.
  for (const char* attribute : {pmset::kProfileChoices, pmset::kProfile}) {
    SCOPED_TRACE(attribute);
    const std::string p = root_ + attribute;
    fs::rename(p, dir_ + "/saved");
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    // Holds up to 65,536 bytes of output, far more than the single line expected.
    sysproc::TruncatingWriter said(1 << 16);
    sysproc::Cmd set =
        sysproc::CommandContext(sysproc::Context::WithTimeout(std::chrono::seconds(20)),
                                root_ + "/usr/bin/pmset", {"-b", "lowpowermode", "1"});
    set.output = &said;
    // The refusal is written to standard error; joining the two streams lets one comparison cover
    // all that the command says.
    set.errors_to_output = true;
    const Error refused = set.Run();
    EXPECT_NE(As<sysproc::ExitError>(refused), nullptr) << refused.Text();
    // The exact text shows that the command itself answered: one stopped by the 20-second limit
    // while waiting on the pipe would have said nothing.
    EXPECT_EQ(said.data(), "pmset: read " + p + ": not a regular file\n");
    EXPECT_EQ(LiveText().find("lowpowermode"), std::string::npos);
    EXPECT_EQ(Must(Pmset({"-g", "custom"})).find("lowpowermode"), std::string::npos);
    fs::remove(p);
    fs::rename(dir_ + "/saved", p);
  }
}

// If others could write to these directories they could swap a link or a record between pmset's
// check and its use, so pmset refuses to start. Each case has its own wording, with the mode that
// was found.
TEST_F(PmsetTest, DirectoriesOthersCouldChangeAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "changes need root";
  const std::string state = root_ + pmset::kStateDirectory;
  const std::string units = root_ + pmset::kRuntimeUnitDirectory;
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string refusal;
  };
  const Case cases[] = {
      {"pmset's directory open to others",
       [&] {
         fs::create_directories(state);
         // Owner all, plus read and execute for group and others, makes 0755: others cannot write
         // here, but the state directory has to be closed to reading as well.
         fs::permissions(state, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
       },
       "refusing " + state + ": it must be private to user 0 (owner 0, mode 0755)"},
      {"pmset's directory a link",
       [&] {
         fs::create_directories(dir_ + "/elsewhere");
         // The target is a real directory, so it is the link that is refused and not a missing
         // place.
         fs::create_directory_symlink(dir_ + "/elsewhere", state);
       },
       "open " + state + ": not a directory (a link or a file stands there)"},
      {"the runtime unit directory writable by all",
       [&] {
         fs::create_directories(units);
         fs::permissions(units, fs::perms::all);
       },
       "refusing " + units + ": it must be writable only by user 0 (owner 0, mode 0777)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    std::string notes;
    EXPECT_EQ(pmset::Machine(root_).SetSleepDisabled(true, &notes).Text(), c.refusal);
    // The refusal has to come before the first mask; nothing may be left half done.
    for (std::string_view unit : kSleepUnits) {
      EXPECT_EQ(Describe(MaskPath(unit)), "nothing") << unit;
    }
    // remove_all deletes a link without entering its target, and clearing both directories gives
    // the next case a fresh start.
    fs::remove_all(state);
    fs::remove_all(units);
  }
}

// Two signs are needed together: the runtime unit directory exists and PID 1's name file says
// systemd. The table tries each without the other, both missing, and the wrong name.
TEST_F(PmsetTest, OnlyTheMachineBootedWithSystemdIsAskedToReload) {
  const std::string units = root_ + pmset::kRuntimeUnitDirectory;
  const std::string comm = root_ + pmset::kInitName;
  fs::create_directories(fs::path(comm).parent_path());
  struct Case {
    bool units;        // the runtime unit directory exists
    const char* comm;  // PID 1's name, if any
    bool booted;
  };
  const Case cases[] = {
      {false, nullptr, false}, {true, nullptr, false},    {false, "systemd\n", false},
      {true, "init\n", false}, {true, "systemd\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.units ? "units, " : "") + (c.comm ? c.comm : "no comm"));
    // Takes away the unit directory of the case before, so that each row begins without either
    // sign.
    fs::remove_all(root_ + "/run/systemd");
    fs::remove(comm);
    if (c.units) fs::create_directories(units);
    if (c.comm) {
      ASSERT_TRUE(WriteAll(comm, c.comm, 0444));
    }
    EXPECT_EQ(pmset::BootedWithSystemd(root_), c.booted);
    // A sandbox's manager is never signalled, whatever the sandbox says: it is this machine's.
    EXPECT_FALSE(pmset::ReloadsManager(root_));
  }
}

// Low power is a switch of the platform profile, with the user's own profile remembered for the
// way back. The table covers which profile is chosen; the parts after it cover a profile that is
// already low, none on offer, and a link in the way.
TEST_F(PmsetTest, LowPowerIsThePlatformProfile) {
  if (geteuid() != 0) GTEST_SKIP() << "changes need root";
  // With a battery the custom listing has two sections, which is why two lines are expected below.
  ASSERT_FALSE(Run(QUIL_QUILSIM, {"battery", root_, "present"}).err());
  auto lowpower_lines = [&](const std::string& value) {
    std::string custom = Must(Pmset({"-g", "custom"}));
    size_t n = 0;
    // Each search restarts one character after the last hit, so the lines of both sections are
    // counted.
    for (size_t at = custom.find(" lowpowermode         " + value + "\n"); at != std::string::npos;
         at = custom.find(" lowpowermode         " + value + "\n", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(lowpower_lines("0"), 2u) << "battery and AC both show the machine's profile";
  EXPECT_TRUE(Pmset({"-b", "lowpowermode", "1"}, /*unprivileged=*/true).err());
  ASSERT_FALSE(Pmset({"-b", "lowpowermode", "1"}).err());
  EXPECT_EQ(Profile(), "low-power");
  EXPECT_EQ(lowpower_lines("1"), 2u);
  EXPECT_NE(Must(Pmset({"-g", "live"})).find(" lowpowermode         1\n"), std::string::npos);
  ASSERT_FALSE(Pmset({"-b", "lowpowermode", "0"}).err());
  EXPECT_EQ(Profile(), "balanced");

  struct Case {
    const char* choices;
    const char* before;  // the user's profile
    const char* low;     // what low-power mode switches to
    const char* after;   // what switching back gives
  };
  // "low-power" is taken if offered, otherwise "quiet"; "cool" is passed over for "quiet" in the
  // last row. In the third row "quiet" is the user's ordinary profile, because "low-power" is
  // there to switch to.
  const Case cases[] = {
      {"low-power balanced performance", "performance", "low-power", "performance"},
      {"quiet balanced performance", "balanced", "quiet", "balanced"},
      {"low-power quiet balanced", "quiet", "low-power", "quiet"},
      {"cool quiet balanced-performance performance", "performance", "quiet", "performance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choices);
    // The temporary stream is closed at the end of the statement, so the choices are on disk
    // before the next command reads them.
    std::ofstream(root_ + pmset::kProfileChoices) << c.choices << "\n";
    ASSERT_FALSE(Run(QUIL_QUILSIM, {"profile", root_, c.before}).err());
    // In the third row the profile is "quiet" and still shows 0, since the machine offers a lower
    // one.
    EXPECT_EQ(lowpower_lines("0"), 2u);
    ASSERT_FALSE(Pmset({"-b", "lowpowermode", "1"}).err());
    EXPECT_EQ(Profile(), c.low);
    EXPECT_EQ(lowpower_lines("1"), 2u);
    // Asking twice must not store the low profile as the one to go back to; otherwise the last row
    // would end at "quiet" instead of "performance".
    ASSERT_FALSE(Pmset({"-b", "lowpowermode", "1"}).err());
    ASSERT_FALSE(Pmset({"-b", "lowpowermode", "0"}).err());
    EXPECT_EQ(Profile(), c.after);
  }
  // Already low when asked: nothing to remember, and switching off gives balanced.
  std::ofstream(root_ + pmset::kProfileChoices) << "low-power balanced performance\n";
  ASSERT_FALSE(Run(QUIL_QUILSIM, {"profile", root_, "low-power"}).err());
  ASSERT_FALSE(Pmset({"-b", "lowpowermode", "1"}).err());
  ASSERT_FALSE(Pmset({"-b", "lowpowermode", "0"}).err());
  EXPECT_EQ(Profile(), "balanced");

  // No low profile offered, or no profile at all: a clear failure and no lowpowermode line.
  std::ofstream(root_ + pmset::kProfileChoices) << "balanced performance\n";
  // The offered profiles are part of the message, which shows that the choices were read and none
  // of them fits.
  EXPECT_EQ(pmset::Machine(root_).SetLowPower(true).Text(),
            "low power mode is not supported on this machine (profiles offered: balanced "
            "performance)");
  // Takes the profile away altogether, so the reason below is an unreadable file and not a lack of
  // choices.
  ASSERT_FALSE(Run(QUIL_QUILSIM, {"profile", root_, "absent"}).err());
  EXPECT_EQ(Must(Pmset({"-g", "custom"})).find("lowpowermode"), std::string::npos);
  EXPECT_EQ(Must(Pmset({"-g", "live"})).find("lowpowermode"), std::string::npos);
  EXPECT_EQ(pmset::Machine(root_).SetLowPower(true).Text(),
            "low power mode is not supported on this machine (no readable " + root_ +
                pmset::kProfile + ")");
  EXPECT_TRUE(Pmset({"-b", "lowpowermode", "1"}).err());

  // A link in place of the attributes' directory is never followed.
  std::ofstream(root_ + pmset::kProfileChoices) << "low-power balanced performance\n";
  ASSERT_FALSE(Run(QUIL_QUILSIM, {"profile", root_, "balanced"}).err());
  const std::string acpi = fs::path(root_ + pmset::kProfile).parent_path();
  // The directory moves within the scratch directory and a link takes its place, so the attributes
  // stay reachable by path and only the check of the directory itself can refuse.
  fs::rename(acpi, dir_ + "/acpi");
  fs::create_directory_symlink(dir_ + "/acpi", acpi);
  EXPECT_EQ(pmset::Machine(root_).SetLowPower(true).Text(),
            "open " + acpi + ": not a directory (a link or a file stands there)");
  // Read at the new place: the refused change did not write through the link.
  EXPECT_EQ(ReadAll(dir_ + "/acpi/platform_profile"), "balanced\n");
}

// Covers bad words and values, roots that init did not make, and the machine's own root. The
// refusals have to leave things as they were, so files are checked as well as errors.
TEST_F(PmsetTest, QuilsimRefusesBadArgumentsAndTheMachineItself) {
  EXPECT_TRUE(Run(QUIL_QUILSIM, {}).err());
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"nonsense", root_}).err());
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"battery", root_, "present", "101"}).err());
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"battery", root_, "percent", "5"}).err()) << "no battery yet";
  // Gives the lid a valid state first, so the refused "ajar" has something it could damage.
  ASSERT_FALSE(Run(QUIL_QUILSIM, {"lid", root_, "closed"}).err());
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"lid", root_, "ajar"}).err());
  EXPECT_TRUE(std::filesystem::exists(root_ + "/proc/acpi/button/lid/LID0/state"))
      << "a refused state took the old one away";
  // A root that init did not make is refused, and nothing is made there.
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"lid", dir_ + "/typo", "open"}).err());
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"registration", dir_, "nobody", "enabled"}).err());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/typo"));
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"thermal", root_, "4"}).err());
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"pmset", root_, "fail", "everything"}).err());
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"profile", root_, "turbo"}).err()) << "not offered";
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"init", "relative/root"}).err());
  // This build's own pmset serves this build's root only.
  EXPECT_TRUE(Run(QUIL_QUILSIM, {"init", dir_ + "/other"}).err());
  // Three spellings of the same directory: comparing the argument with "/" as text would let the
  // other two through.
  for (const char* machine : {"/", "//", "/."}) {
    EXPECT_TRUE(Run(QUIL_QUILSIM, {"profile", machine, "low-power"}).err()) << machine;
    EXPECT_TRUE(Run(QUIL_QUILSIM, {"pmset", machine, "ignore", "on"}).err()) << machine;
  }
  Result<std::string> help = Run(QUIL_QUILSIM, {"help"});
  EXPECT_FALSE(help.err());
  EXPECT_NE(help.value().find("  profile <root>"), std::string::npos);
}

}  // namespace
}  // namespace quil
