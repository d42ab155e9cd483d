/*
 * Drives RunLoop against a scripted bridge, mostly on a second thread, with a pipe in place of the
 * signalfd and memory streams in place of the terminal's output. Each test scripts the replies,
 * triggers an end through a signal, a key or a command, joins the thread, and then judges the exit
 * status, the requests sent and the text written. Waiting is done on request counts, because the
 * run makes its requests in a fixed order on its own thread.
 */
#include "tools/quilctl/run_loop.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "tests/scratch_dir.h"

namespace quil::quilctl {
namespace {

using keepawake::JSONDictionary;
using namespace std::chrono_literals;

// The fake wall clock starts here, and the deadlines in the scripts are counted from it.
constexpr int64_t kT0 = 1'800'000'000;
const std::string kFirst = "0123456789abcdef0123456789abcdef";
const std::string kSecond = "fedcba9876543210fedcba9876543210";

// Builds a bridge reply whose fields agree: a lease is owned exactly when it has an id, and kT0 +
// 600 leaves 600 seconds while a deadline of 0 leaves 0.
JSONDictionary Reply(const std::string& phase, const std::string& reason, const std::string& id,
                     int64_t deadline, const std::string& error = "") {
  return JSONDictionary{{"status",
                         {{"phase", phase},
                          {"reason", reason},
                          {"sessionId", id},
                          {"owned", !id.empty()},
                          {"deadline", deadline},
                          {"remaining", deadline > 0 ? deadline - kT0 : 0},
                          {"supported", true}}},
                        {"error", error}};
}

// The bridge as the run calls it, from the run's thread: the replies each method gets, in order
// (the last one repeats), and every request made.
class ScriptedBridge {
 public:
  void Script(const std::string& method, std::deque<JSONDictionary> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    // Replaces the replies of this method but keeps the recorded requests, so counts run on across
    // several scripts in one test.
    replies_[method] = std::move(replies);
  }
  JSONDictionary Call(const JSONDictionary& request) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
    std::deque<JSONDictionary>& q = replies_[request.value("method", "")];
    // A method without a script gets an error instead of a default success, so an unexpected call
    // shows up.
    if (q.empty()) return JSONDictionary{{"error", "unscripted"}};
    JSONDictionary r = q.front();
    // The last reply stays in the queue, since the number of status looks depends on timing.
    if (q.size() > 1) q.pop_front();
    return r;
  }
  std::vector<JSONDictionary> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy, so a test can walk through it while the run is still adding requests.
    return requests_;
  }
  size_t Count(const std::string& method) {
    size_t n = 0;
    // Goes through Requests for the lock; taking mu_ here as well would deadlock, as the mutex is
    // not recursive.
    for (const JSONDictionary& r : Requests()) n += r.value("method", "") == method;
    return n;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<JSONDictionary>> replies_;
  std::vector<JSONDictionary> requests_;
};

// Gives each test its own runtime directory, signal pipe, output buffers and bridge. The run's
// thread must be joined before TearDown, which closes the descriptors and streams it uses.
class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The control socket goes to a private directory of the test's own.
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // An unset variable is kept apart from an empty one, so TearDown can restore either.
    if (xdg != nullptr) saved_xdg_ = xdg;
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    ASSERT_EQ(pipe(signals_), 0);
    // The stream allocates and grows the buffer itself; pointer and size are valid only after a
    // flush or close.
    out_ = open_memstream(&out_text_, &out_size_);
    err_ = open_memstream(&err_text_, &err_size_);
  }
  void TearDown() override {
    if (saved_xdg_) {
      setenv("XDG_RUNTIME_DIR", saved_xdg_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    close(signals_[0]);
    close(signals_[1]);
    if (out_ != nullptr) std::fclose(out_);
    if (err_ != nullptr) std::fclose(err_);
    // The buffers belong to the test and are freed only after their streams have been closed.
    std::free(out_text_);
    std::free(err_text_);
  }

  // The wall clock is the test's own while the steady clock is real, so the 5 ms ticks actually
  // pass. With keys at -1 the key reader stays inactive.
  RunEnv Env(int keys = -1) {
    return RunEnv{[this](const JSONDictionary& r) { return bridge_.Call(r); },
                  LeaseKeeper::Clock{[this] { return wall_.load(); },
                                     [] { return std::chrono::steady_clock::now(); }},
                  out_,
                  err_,
                  false,
                  signals_[0],
                  keys,
                  5ms};
  }

  // Delivers a signal as the signalfd would.
  void Signal(int sig) {
    signalfd_siginfo info{};
    info.ssi_signo = static_cast<uint32_t>(sig);
    // A whole record is written at once because OnSignal drops a short read; a pipe write this
    // small is not split.
    ASSERT_EQ(write(signals_[1], &info, sizeof info), static_cast<ssize_t>(sizeof info));
  }

  // What the run wrote to its output and error streams.
  std::string Out() {
    // Flushing updates the text pointer and size, which would otherwise lag behind what was
    // printed.
    std::fflush(out_);
    return std::string(out_text_, out_size_);
  }
  std::string Err() {
    std::fflush(err_);
    return std::string(err_text_, err_size_);
  }

  bool WaitFor(const std::function<bool()>& done) {
    // Gives up after 5000 sleeps of at least 1 ms, about five seconds; the final check decides the
    // result.
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
  }

  ScriptedBridge bridge_;
  // Atomic because the run reads it from its own thread.
  std::atomic<int64_t> wall_{kT0};
  ::quil::testing::ScratchDir runtime_;
  std::optional<std::string> saved_xdg_;
  int signals_[2] = {-1, -1};
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
  char* out_text_ = nullptr;
  char* err_text_ = nullptr;
  size_t out_size_ = 0, err_size_ = 0;
};

Options RunOptions(std::vector<std::string> wrapped = {}) {
  Options o;
  o.command = "run";
  o.seconds = 600;
  o.wrapped = std::move(wrapped);
  return o;
}

TEST_F(RunLoopTest, HoldsTheLeaseLookingAtItUntilInterrupted) {
  bridge_.Script("start", {Reply("running", "", kFirst, kT0 + 600)});
  bridge_.Script("cached-status", {Reply("running", "", kFirst, kT0 + 600),
                                   Reply("running", "", kFirst, kT0 + 900)});
  bridge_.Script("end", {Reply("off", "", "", 0)});
  const Options o = RunOptions();
  int status = -1;
  std::thread run([&] { status = RunLoop(o, Env()).Run(); });
  // The second look brings the later deadline. Once a third is counted, the run's single thread
  // has already displayed the second.
  EXPECT_TRUE(WaitFor([&] { return bridge_.Count("cached-status") >= 3; }));
  Signal(SIGINT);
  run.join();
  EXPECT_EQ(status, 0);
  const std::vector<JSONDictionary> sent = bridge_.Requests();
  EXPECT_EQ(sent.front()["config"]["seconds"], 600);
  EXPECT_EQ(sent.back(), (JSONDictionary{{"method", "end"}, {"sessionId", kFirst}}));
  // A pipe gets the start, then a line only when the lease changed (its later deadline).
  const std::string out = Out();
  EXPECT_NE(out.find("session " + kFirst), std::string::npos) << out;
  // The five are the live line and the session line from the start, one change line for each of
  // the two deadlines, and the line for the end.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << out;
}

TEST_F(RunLoopTest, ARestartedGuardGivesANewLeaseForTheTimeLeftAndAKeyEndsIt) {
  bridge_.Script(
      "start", {Reply("running", "", kFirst, kT0 + 600), Reply("running", "", kSecond, kT0 + 600)});
  bridge_.Script("cached-status", {Reply("running", "", kFirst, kT0 + 600),
                                   Reply("recovery-needed", "helper-disconnected", kFirst,
                                         kT0 + 600, "helper-disconnected"),
                                   Reply("running", "", kSecond, kT0 + 600)});
  bridge_.Script("end", {Reply("off", "", "", 0)});
  // A pseudo-terminal is needed because KeyReader takes keys only from a terminal.
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  wall_ = kT0 + 100;
  const Options o = RunOptions();
  int status = -1;
  std::thread run([&] { status = RunLoop(o, Env(slave)).Run(); });
  // The restart note is printed before the loop looks at the keys again, so a q sent from here on
  // cannot overtake it.
  ASSERT_TRUE(WaitFor([&] { return bridge_.Count("start") == 2; }));
  ASSERT_EQ(write(master, "q", 1), 1);
  run.join();
  close(master);
  close(slave);
  EXPECT_EQ(status, 0);
  const std::vector<JSONDictionary> sent = bridge_.Requests();
  std::vector<JSONDictionary> starts;
  for (const JSONDictionary& r : sent) {
    if (r["method"] == "start") starts.push_back(r);
  }
  ASSERT_EQ(starts.size(), 2u);
  // The clock stands at kT0 + 100 and the first lease ran to kT0 + 600, so 500 seconds are asked
  // for instead of the original 600.
  EXPECT_EQ(starts[1]["config"]["seconds"], 500);
  EXPECT_EQ(sent.back(), (JSONDictionary{{"method", "end"}, {"sessionId", kSecond}}));
  EXPECT_NE(Out().find("quilctl: the guard restarted; a new lease holds sleep off until"),
            std::string::npos)
      << Out();
}

TEST_F(RunLoopTest, ACommandsExitStatusIsTheRunsAndItsEndEndsTheLease) {
  struct Case {
    std::vector<std::string> command;
    int status;
  };
  // The cases cover a failing command, a succeeding one, and one that cannot be spawned and so
  // never reaches the loop.
  for (const Case& c : {Case{{"sh", "-c", "exit 3"}, 3}, Case{{"true"}, 0},
                        Case{{"/nonexistent/quilctl-test-command"}, 127}}) {
    SCOPED_TRACE(c.command[0]);
    bridge_.Script("start", {Reply("running", "", kFirst, kT0 + 600)});
    bridge_.Script("cached-status", {Reply("running", "", kFirst, kT0 + 600)});
    bridge_.Script("end", {Reply("off", "", "", 0)});
    // Earlier cases have left their requests in the bridge, so only the increase counts.
    const size_t ends = bridge_.Count("end");
    const Options o = RunOptions(c.command);
    std::atomic<bool> done{false};
    int status = -1;
    std::thread run([&] {
      status = RunLoop(o, Env()).Run();
      done = true;
    });
    // The command's end reaches the run as SIGCHLD.
    while (!done) {
      // Sent repeatedly, since one that comes before the command has exited finds nothing to reap.
      // Records left in the pipe do the next case no harm for the same reason.
      Signal(SIGCHLD);
      std::this_thread::sleep_for(5ms);
    }
    run.join();
    EXPECT_EQ(status, c.status);
    // Exactly one end per case: the failed spawn must give its lease back too, and nothing may end
    // it twice.
    EXPECT_EQ(bridge_.Count("end"), ends + 1);
  }
  // Beside a command, the run writes to standard error only.
  EXPECT_EQ(Out(), "");
  EXPECT_NE(Err().find("quilctl: /nonexistent/quilctl-test-command: "), std::string::npos);
}

TEST_F(RunLoopTest, ARefusedStartEndsTheRunAtOnce) {
  bridge_.Script("start", {Reply("off", "", "", 0, "lease-already-exists")});
  const Options o = RunOptions({"true"});
  // Runs on the test's own thread, because a refused start returns before the loop.
  EXPECT_EQ(RunLoop(o, Env()).Run(), 1);
  // The start is the only request: with no lease obtained, no end may be sent.
  EXPECT_EQ(bridge_.Requests().size(), 1u);
  EXPECT_NE(Err().find("lease-already-exists"), std::string::npos) << Err();
}

}  // namespace
}  // namespace quil::quilctl
