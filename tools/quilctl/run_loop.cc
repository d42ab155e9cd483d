/*
 * Holds one lease on a single thread, from the start request to the final end. Run obtains the
 * lease through keeper_, opens the control socket, starts the command or the key reader, and then
 * stays in Loop, which polls the descriptors and looks at the lease once per tick. The handlers
 * mostly communicate through stop_, which leaves the loop, and end_ok_, which remembers how a
 * lease that is already over ended. Finish comes after the loop, so whichever way the loop is
 * left, the lease is ended in one place.
 */
#include "tools/quilctl/run_loop.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/quilctl/output.h"
#include "tools/quilctl/requests.h"
#include "tools/quilctl/summary.h"

extern char** environ;

namespace quil::quilctl {

using keepawake::JSONDictionary;
using keepawake::ReplyView;

// Single keys from the terminal ("+", "q") without waiting for a line; Ctrl-C still interrupts.
class KeyReader {
 public:
  explicit KeyReader(int fd) : fd_(fd) {
    // When the descriptor is no terminal the reader stays inactive: Loop does not poll it and the
    // destructor restores nothing.
    if (isatty(fd_) == 0 || tcgetattr(fd_, &old_) != 0) return;
    termios raw = old_;
    // ISIG is left set, which is what keeps Ctrl-C a signal; without ICANON a key arrives before
    // any Enter.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
  }
  ~KeyReader() {
    if (active_) tcsetattr(fd_, TCSANOW, &old_);
  }
  bool active() const { return active_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  termios old_{};
  bool active_ = false;
};

int Spawn(const std::vector<std::string>& words, pid_t* child) {
  std::vector<char*> argv;
  // The pointers borrow from words, which outlives the call; the cast only satisfies the
  // signature, as posix_spawnp does not change the strings.
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits blocked and ignored signals. The caller blocks these for its signalfd, and
  // without an empty mask the command would not react to Ctrl-C or a passed-on SIGTERM.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The error number is the return value here, not errno; a name without a slash is searched for
  // in PATH.
  const int err = posix_spawnp(child, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  return err;
}

// The later initialisers read o_ and env_, not the parameters, because env has been moved from;
// this needs both members declared before the rest. o_ is a reference, so the options must outlive
// the loop.
RunLoop::RunLoop(const Options& o, RunEnv env)
    : o_(o),
      env_(std::move(env)),
      out_(o_.wrapped.empty() ? env_.out : env_.err),
      live_(o_.wrapped.empty() && !o_.json && env_.terminal),
      keeper_(StartRequest(o), env_.call, env_.clock) {}

// Defined here because unique_ptr needs the complete KeyReader to delete it, and the header only
// declares that class.
RunLoop::~RunLoop() = default;

int RunLoop::Run() {
  // Checked before the lease is requested, so a missing process leaves nothing to end.
  if (o_.wait_pid && !OpenWaited()) return 1;
  JSONDictionary reply = keeper_.Start();
  const ReplyView started = ReplyView::Of(reply);
  const bool failed = !keeper_.held();
  // Beside a command, one line of quilctl's per change is enough.
  if (failed || o_.json || o_.wrapped.empty()) Show(reply, o_.json, "start", out_, Now());
  if (failed) {
    if (!o_.json) Explain(started);
    return 1;
  }
  OpenControl();
  if (!o_.wrapped.empty()) {
    if (!o_.json) Display(reply);
    if (const int err = Spawn(o_.wrapped, &child_); err != 0) {
      Complain(o_.wrapped[0] + ": " + std::strerror(err), env_.err);
      Finish();
      // These follow the shell's convention: 127 for a command not found, 126 for one that could
      // not be run.
      return err == ENOENT ? 127 : 126;
    }
  } else {
    keys_ = std::make_unique<KeyReader>(env_.keys);
  }
  Loop();
  // The live line has no newline yet; this closes it before the end is reported.
  if (dirty_) Print("", out_);
  const bool ended_ok = Finish();
  if (!o_.wrapped.empty()) return child_status_;
  return ended_ok ? 0 : 1;
}

bool RunLoop::OpenWaited() {
  // A pidfd becomes readable when its process exits, so Loop can poll it even though the process
  // is not a child of this one.
  pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, *o_.wait_pid, 0)));
  if (pidfd_.valid() || errno != ESRCH) return true;  // no descriptors: looked for each tick
  Complain("no process " + std::to_string(*o_.wait_pid), env_.err);
  return false;
}

bool RunLoop::WaitedGone() const {
  // Signal 0 only tests for existence. A process of another user fails with EPERM but is still
  // there, so only ESRCH counts as gone.
  return !pidfd_.valid() && o_.wait_pid && kill(*o_.wait_pid, 0) != 0 && errno == ESRCH;
}

void RunLoop::OpenControl() {
  // The path depends on the session, so a renewed lease needs its control socket opened again.
  // Failure costs only the control from other terminals; the run goes on.
  Result<std::string> path = ControlPath(keeper_.session());
  Error err = path.err();
  if (!err) {
    auto server = ControlServer::Listen(path.value());
    if (!server.err()) {
      control_ = std::move(server).value();
      return;
    }
    err = server.err();
  }
  Complain("extend and end from other terminals are not available: " + err.Text(), env_.err);
}

void RunLoop::Explain(const ReplyView& v) {
  if (Unreachable(v)) {
    if (const std::string why = WhyUnreachable(o_, v); !why.empty()) Complain(why, env_.err);
  }
}

// Ends the lease unless it has ended already; whether it ended cleanly.
bool RunLoop::Finish() {
  const std::optional<JSONDictionary> reply = keeper_.End();
  // Without a reply there was no lease left to end, and the verdict is the one stored by
  // EndOnRequest, Ended or Unguarded.
  if (!reply) return end_ok_;
  end_ok_ = !ReplyView::Of(*reply).Failed();
  if (o_.json || !end_ok_ || o_.wrapped.empty()) Show(*reply, o_.json, "end", out_, Now());
  return end_ok_;
}

void RunLoop::Display(const JSONDictionary& raw) {
  const ReplyView v = ReplyView::Of(raw);
  if (o_.json) {
    const std::string line = Dump(raw);
    if (line != last_) Print(line, out_);
    last_ = line;
    return;
  }
  if (live_) {
    std::string line = LiveLine(v, Now());
    if (keys_ && keys_->active() && keeper_.held()) line += "   [+] extend  [q] end";
    // Returns to the start of the line and erases it, so each redraw replaces the last; dirty_
    // records that the cursor still stands on that line.
    Write("\r\033[K" + line, out_);
    dirty_ = true;
    return;
  }
  // A pipe or a log gets a line when the lease changes, not when a second passes.
  const std::string line = ChangeLine(v, Now());
  // The prefix tells the line from the command's own output on standard error. last_ is kept
  // without it, so comparisons hold either way.
  if (line != last_) Print(o_.wrapped.empty() ? line : "quilctl: " + line, out_);
  last_ = line;
}

// A message of its own line, below the live line.
void RunLoop::Note(const std::string& text) {
  if (dirty_) Print("", out_);
  dirty_ = false;
  // With --json the words go to standard error, so that out_ carries nothing but JSON.
  Print(text, o_.json ? env_.err : out_);
}

void RunLoop::Extend(int64_t seconds, JSONDictionary* answer) {
  *answer = env_.call(ExtendRequest(keeper_.session(), seconds));
  // The keeper sees the answer before Display asks it whether the lease is held.
  keeper_.Saw(*answer);
  const ReplyView v = ReplyView::Of(*answer);
  if (v.Failed()) {
    Note("quilctl: extend: " + v.error);
  } else if (!o_.json) {
    Note("extended: the lease now ends at " + ClockTime(v.deadline, Now()));
  }
  Display(*answer);
}

void RunLoop::EndOnRequest(JSONDictionary* answer) {
  // A run still waiting for its guard to come back just stops waiting.
  std::optional<JSONDictionary> reply = keeper_.End();
  if (!reply) {
    // With no lease to end, the requester still gets a current status and an empty error, which
    // counts as success.
    reply = JSONDictionary{
        {"status", keepawake::StatusOf(env_.call(JSONDictionary{{"method", "cached-status"}}))},
        {"error", ""}};
  }
  *answer = std::move(*reply);
  end_ok_ = !ReplyView::Of(*answer).Failed();
  if (!o_.wrapped.empty()) {
    // The loop must go on here, since the command's exit status is still to be collected and
    // returned.
    Complain("the lease ended on request; waiting for " + o_.wrapped[0] + " to finish", env_.err);
  } else {
    stop_ = true;
  }
  Display(*answer);
}

void RunLoop::ServeControl() {
  ControlServer::Peer peer = control_->Accept();
  if (peer.fd < 0) return;
  // This answer stands for unknown words and for durations that do not parse.
  JSONDictionary answer = {{"error", "invalid-request"}};
  // Tested before held(), so that a run that is renewing can be ended instead of being answered
  // with "stale-owner".
  if (peer.line == "end" && keeper_.renewing()) {
    EndOnRequest(&answer);
  } else if (!keeper_.held()) {
    answer = {{"error", "stale-owner"}};
  } else if (peer.line == "end") {
    EndOnRequest(&answer);
  } else if (peer.line.rfind("extend ", 0) == 0) {
    // "extend " is 7 characters long, so "extend 600" hands "600" to the parser.
    const std::optional<int64_t> seconds = ParseDuration(peer.line.substr(7));
    if (seconds) Extend(*seconds, &answer);
  }
  ControlServer::Answer(peer, Dump(answer));
}

void RunLoop::OnKey() {
  char key = 0;
  if (read(keys_->fd(), &key, 1) != 1) return;
  JSONDictionary answer;
  // Each press asks for the run's original duration again, or an hour when none was given.
  if (key == '+' && keeper_.held()) Extend(o_.seconds.value_or(3600), &answer);
  if (key == 'q' || key == 'Q') stop_ = true;
}

void RunLoop::OnSignal() {
  signalfd_siginfo info{};
  if (read(env_.signals, &info, sizeof info) != sizeof info) return;
  const int sig = static_cast<int>(info.ssi_signo);
  if (sig == SIGCHLD) {
    int status = 0;
    // SIGCHLD also arrives when a child merely stops, so only a child actually reaped here ends
    // the run.
    if (child_ > 0 && waitpid(child_, &status, WNOHANG) == child_) {
      // A command killed by a signal reports as in a shell: SIGTERM, 15, gives 143.
      child_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The reaped pid may be reused, so it must not receive later signals.
      child_ = -1;
      stop_ = true;
    }
    return;
  }
  if (child_ > 0) {
    // The terminal's Ctrl-C reached the command too; other signals are passed on, and the
    // command's end ends the lease.
    if (sig != SIGINT) kill(child_, sig);
    return;
  }
  stop_ = true;
}

void RunLoop::Refresh() {
  const LeaseKeeper::Step step = keeper_.Check();
  switch (step.change) {
    case LeaseKeeper::Change::kNone:
      // While the guard is away a pipe gets no line: the outcome is told when it is known.
      if (keeper_.held() || live_ || o_.json) Display(step.shown);
      return;
    case LeaseKeeper::Change::kRenewed:
      // The old socket is closed before the new session's is opened, so the two are never held
      // together.
      control_.reset();
      OpenControl();
      Note("quilctl: " + step.note);
      // The note says it all; a pipe gets no second line about the same lease.
      if (!live_ && !o_.json) last_ = ChangeLine(ReplyView::Of(step.shown), Now());
      Display(step.shown);
      return;
    case LeaseKeeper::Change::kEnded:
      Ended(step);
      return;
    case LeaseKeeper::Change::kUnguarded:
      Unguarded(step);
      return;
  }
}

// The guard ended the lease (its time ran out, the battery, ...).
void RunLoop::Ended(const LeaseKeeper::Step& step) {
  const ReplyView v = ReplyView::Of(step.shown);
  Display(step.shown);
  // Only the off phase counts as a clean end; without a command, any other makes the run return 1.
  end_ok_ = v.phase == keepawake::kPhaseOff;
  const std::string why = step.note.empty() ? PhaseInWords(v) : step.note;
  if (child_ > 0) {
    Note("quilctl: the lease ended (" + why + "); " + o_.wrapped[0] + " keeps running");
  } else {
    stop_ = true;
  }
}

void RunLoop::Unguarded(const LeaseKeeper::Step& step) {
  end_ok_ = false;
  if (child_ > 0) {
    Note("quilctl: " + step.note + "; " + o_.wrapped[0] + " runs unguarded");
  } else {
    Note("quilctl: " + step.note + "; sleep is no longer held off");
    stop_ = true;
  }
}

void RunLoop::Loop() {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + env_.tick;
  const bool keys = keys_ && keys_->active();
  while (!stop_) {
    // Rebuilt on each pass because a renewal may replace or drop the control socket.
    std::vector<pollfd> fds = {{env_.signals, POLLIN, 0}};
    if (control_) fds.push_back({control_->fd(), POLLIN, 0});
    if (keys) fds.push_back({keys_->fd(), POLLIN, 0});
    if (pidfd_.valid()) fds.push_back({pidfd_.get(), POLLIN, 0});
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    // A negative timeout would make poll wait without limit, so an overdue tick is clamped to 0.
    const int n = poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
    if (n < 0 && errno != EINTR) break;
    for (const pollfd& p : fds) {
      // Once a handler has set stop_, the remaining ready descriptors are skipped.
      if (p.revents == 0 || stop_) continue;
      if (p.fd == env_.signals) OnSignal();
      if (control_ && p.fd == control_->fd()) ServeControl();
      if (keys && p.fd == keys_->fd()) OnKey();
      if (p.fd == pidfd_.get()) stop_ = true;  // the awaited process is gone
    }
    // Events do not bring the next look forward; it happens only when the tick is due.
    if (stop_ || Clock::now() < next) continue;
    next = Clock::now() + env_.tick;
    if (WaitedGone()) break;
    // After an end on request beside a command neither holds, and the loop merely waits for the
    // command.
    if (keeper_.held() || keeper_.renewing()) Refresh();
  }
}

}  // namespace quil::quilctl
