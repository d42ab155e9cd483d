// quilctl: the desktop application's side of the keep-awake guard on the command line. Every
// subcommand is one request of the client bridge's call entry; "run" holds a lease for as long as
// the user, a command or a process needs it, and takes extend and end from the user's other
// terminals through its control socket.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/client/client.h"
#include "backend/contract/system/records.h"
#include "backend/linux/peers/peers.h"
#include "backend/simulated/simstate/simstate.h"
#include "backend/linux/ipc/ipc.h"
#include "quil/build_config.h"
#include "tools/quilctl/args.h"
#include "tools/quilctl/control.h"
#include "tools/quilctl/lease_keeper.h"
#include "tools/quilctl/summary.h"

extern char** environ;

namespace quil::quilctl {
namespace {

using keepawake::JSONDictionary;
using keepawake::ReplyView;

std::mutex out_mu;
void Print(const std::string& line, FILE* to = stdout) {
  std::lock_guard<std::mutex> lock(out_mu);
  std::fputs((line + "\n").c_str(), to);
  std::fflush(to);
}

void Complain(const std::string& message) { Print("quilctl: " + message, stderr); }

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string Dump(const JSONDictionary& j) {
  return j.dump(-1, ' ', false, JSONDictionary::error_handler_t::replace);
}

JSONDictionary Call(const JSONDictionary& request) {
  char* answer = quilGuardClientCall(Dump(request).c_str());
  if (answer == nullptr) return JSONDictionary{{"error", "reply-not-written"}};
  JSONDictionary reply = JSONDictionary::parse(answer, nullptr, false);
  std::free(answer);
  if (reply.is_discarded()) return JSONDictionary{{"error", "reply-not-written"}};
  return reply;
}

void Show(const JSONDictionary& raw, bool json, const std::string& method, FILE* to = stdout) {
  if (json) {
    Print(Dump(raw), to);
    return;
  }
  const ReplyView reply = ReplyView::Of(raw);
  if (method == "apps") {
    for (const auto& row : reply.apps) Print(row.Bundle + "\t" + row.Name, to);
    if (reply.Failed()) Print("error " + reply.error, to);
    return;
  }
  Print(LiveLine(reply, Now()), to);
  if (!reply.sessionId.empty() && reply.owned) Print("session " + reply.sessionId, to);
}

std::string DefaultScope() {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064llx", static_cast<unsigned long long>(geteuid()));
  return buf;
}

JSONDictionary StartRequest(const Options& o) {
  JSONDictionary config = {{"seconds", o.seconds.value_or(3600)},
                           {"lowPowerFloor", o.low_power_floor},
                           {"endFloor", o.end_floor},
                           {"apps", o.apps},
                           {"hotspot", o.hotspot},
                           {"ssid", o.ssid.value_or("")}};
  JSONDictionary request = {{"method", "start"}, {"config", config}};
  if (o.hotspot) request["scope"] = o.scope.value_or(DefaultScope());
  return request;
}

JSONDictionary ExtendRequest(const std::string& session, int64_t seconds) {
  return JSONDictionary{{"method", "extend"}, {"sessionId", session}, {"seconds", seconds}};
}

// The lease id for session-bound requests: given, or the one the guard shows this user.
std::string SessionFor(const Options& o, bool legacy) {
  if (o.session) return *o.session;
  const JSONDictionary reply =
      Call(JSONDictionary{{"method", legacy ? "legacy-status" : "status"}});
  return ReplyView::Of(reply).sessionId;
}

std::string ReadSecret() {
  termios old{};
  const bool tty = isatty(0) && tcgetattr(0, &old) == 0;
  if (tty) {
    std::cerr << "hotspot password: " << std::flush;
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(0, TCSANOW, &quiet);
  }
  std::string secret;
  std::getline(std::cin, secret);
  if (tty) {
    tcsetattr(0, TCSANOW, &old);
    std::cerr << "\n";
  }
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return secret;
}

int Batch() {
  std::vector<std::thread> background;
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string tag = line.substr(0, space);
    const std::string text = line.substr(space + 1);
    auto run = [](std::string t, std::string body) {
      char* answer = quilGuardClientCall(body.c_str());
      Print(t + " " + (answer != nullptr ? std::string(answer) : std::string("null")));
      std::free(answer);
    };
    if (!tag.empty() && tag[0] == '&') {
      background.emplace_back(run, tag.substr(1), text);
    } else {
      run(tag, text);
    }
  }
  for (auto& t : background) t.join();
  return 0;
}

// Whether something accepts connections on the Unix socket at path.
bool Listening(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Why the guard was not reached, told from what this process can see: no root, no guard, or a
// guard that will not talk to this copy of quilctl.
std::string WhyUnreachable(const Options& o, const ReplyView& reply) {
  if (!reply.error.empty() && reply.error != "helper-unavailable" &&
      reply.error != "operation-unverified") {
    return "";
  }
  // A mistyped root also shows as an unregistered guard: the root is named first.
  const std::string socket = ipc::ServicePath(std::string(keepawake::kServiceName) + ".pre");
  const std::string dir = socket.substr(0, socket.rfind('/'));
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    return "no guard has run under this root: " + dir + " does not exist" +
           (o.root.empty() ? "" : " (is --root " + o.root + " right?)");
  }
  if (reply.phase == keepawake::kPhaseNeedsRegistration ||
      reply.phase == keepawake::kPhaseNeedsApproval ||
      reply.phase == keepawake::kPhaseUnsupported) {
    return "";  // the summary's reason already says it
  }
  if (lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return "guard not running: nothing listens at " + socket;
  }
  if (!Listening(socket)) return "guard not running: " + socket + " refuses connections";
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string exe = n > 0 ? std::string(self, static_cast<size_t>(n)) : "quilctl";
  Result<peers::SignatureRecord> own = peers::OwnRecord();
  const Error judged =
      own.err() ? own.err()
                : peers::CheckExecutable(
                      "/proc/self/exe", {own.value().identifier, own.value().team, std::nullopt});
  if (judged) {
    return "this quilctl (" + exe + ") is not installed the way the guard requires (" +
           judged.Text() +
           "): the guard answers only a copy owned by root and writable by root alone";
  }
  return "the guard listens at " + socket + " but did not answer (" + reply.error + ")";
}

// Single keys from the terminal ("+", "q") without waiting for a line; Ctrl-C still interrupts.
class KeyReader {
 public:
  KeyReader() {
    if (isatty(0) == 0 || tcgetattr(0, &old_) != 0) return;
    termios raw = old_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(0, TCSANOW, &raw) == 0;
  }
  ~KeyReader() {
    if (active_) tcsetattr(0, TCSANOW, &old_);
  }
  bool active() const { return active_; }

 private:
  termios old_{};
  bool active_ = false;
};

// Starts the wrapped command with the signal state of a fresh process; the error number on
// failure.
int Spawn(const std::vector<std::string>& words, pid_t* child) {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int err = posix_spawnp(child, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  return err;
}

// One lease held by this process: shown while it lasts, changed through the keys and the
// control socket, taken anew when the guard restarts, and ended when the user, the command or
// the awaited process says so.
class Holder {
 public:
  Holder(const Options& o, int signals)
      : o_(o),
        signals_(signals),
        keeper_(StartRequest(o), Call,
                LeaseKeeper::Clock{Now, [] { return std::chrono::steady_clock::now(); }}) {}

  int Run() {
    if (o_.wait_pid && !OpenWaited()) return 1;
    JSONDictionary reply = keeper_.Start();
    const ReplyView started = ReplyView::Of(reply);
    const bool failed = !keeper_.held();
    // Beside a command, one line of quilctl's per change is enough.
    if (failed || o_.json || o_.wrapped.empty()) Show(reply, o_.json, "start", out_);
    if (failed) {
      if (!o_.json) Explain(started);
      return 1;
    }
    OpenControl();
    if (!o_.wrapped.empty()) {
      if (!o_.json) Display(reply);
      if (const int err = Spawn(o_.wrapped, &child_); err != 0) {
        Complain(o_.wrapped[0] + ": " + std::strerror(err));
        Finish();
        return err == ENOENT ? 127 : 126;
      }
    } else {
      keys_ = std::make_unique<KeyReader>();
    }
    Loop();
    if (dirty_) Print("", out_);
    const bool ended_ok = Finish();
    if (!o_.wrapped.empty()) return child_status_;
    return ended_ok ? 0 : 1;
  }

 private:
  bool OpenWaited() {
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, *o_.wait_pid, 0));
    if (pidfd_ >= 0 || errno != ESRCH) return true;  // no descriptors: looked for each second
    Complain("no process " + std::to_string(*o_.wait_pid));
    return false;
  }

  bool WaitedGone() const {
    return pidfd_ < 0 && o_.wait_pid && kill(*o_.wait_pid, 0) != 0 && errno == ESRCH;
  }

  void OpenControl() {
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
    Complain("extend and end from other terminals are not available: " + err.Text());
  }

  void Explain(const ReplyView& v) {
    if (Unreachable(v)) {
      if (const std::string why = WhyUnreachable(o_, v); !why.empty()) Complain(why);
    }
  }

  // Ends the lease unless it has ended already; whether it ended cleanly.
  bool Finish() {
    const std::optional<JSONDictionary> reply = keeper_.End();
    if (!reply) return end_ok_;
    end_ok_ = !ReplyView::Of(*reply).Failed();
    if (o_.json || !end_ok_ || o_.wrapped.empty()) Show(*reply, o_.json, "end", out_);
    return end_ok_;
  }

  void Display(const JSONDictionary& raw) {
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
      std::lock_guard<std::mutex> lock(out_mu);
      std::fputs(("\r\033[K" + line).c_str(), out_);
      std::fflush(out_);
      dirty_ = true;
      return;
    }
    // A pipe or a log gets a line when the lease changes, not when a second passes.
    const std::string line = ChangeLine(v, Now());
    if (line != last_) Print(o_.wrapped.empty() ? line : "quilctl: " + line, out_);
    last_ = line;
  }

  // A message of its own line, below the live line.
  void Note(const std::string& text) {
    if (dirty_) Print("", out_);
    dirty_ = false;
    Print(text, o_.json ? stderr : out_);
  }

  void Extend(int64_t seconds, JSONDictionary* answer) {
    *answer = Call(ExtendRequest(keeper_.session(), seconds));
    keeper_.Saw(*answer);
    const ReplyView v = ReplyView::Of(*answer);
    if (v.Failed()) {
      Note("quilctl: extend: " + v.error);
    } else if (!o_.json) {
      Note("extended: the lease now ends at " + ClockTime(v.deadline, Now()));
    }
    Display(*answer);
  }

  void EndOnRequest(JSONDictionary* answer) {
    // A run still waiting for its guard to come back just stops waiting.
    std::optional<JSONDictionary> reply = keeper_.End();
    if (!reply) {
      reply = JSONDictionary{
          {"status", keepawake::StatusOf(Call(JSONDictionary{{"method", "cached-status"}}))},
          {"error", ""}};
    }
    *answer = std::move(*reply);
    end_ok_ = !ReplyView::Of(*answer).Failed();
    if (!o_.wrapped.empty()) {
      Complain("the lease ended on request; waiting for " + o_.wrapped[0] + " to finish");
    } else {
      stop_ = true;
    }
    Display(*answer);
  }

  void ServeControl() {
    ControlServer::Peer peer = control_->Accept();
    if (peer.fd < 0) return;
    JSONDictionary answer = {{"error", "invalid-request"}};
    if (peer.line == "end" && keeper_.renewing()) {
      EndOnRequest(&answer);
    } else if (!keeper_.held()) {
      answer = {{"error", "stale-owner"}};
    } else if (peer.line == "end") {
      EndOnRequest(&answer);
    } else if (peer.line.rfind("extend ", 0) == 0) {
      const std::optional<int64_t> seconds = ParseDuration(peer.line.substr(7));
      if (seconds) Extend(*seconds, &answer);
    }
    ControlServer::Answer(peer, Dump(answer));
  }

  void OnKey() {
    char key = 0;
    if (read(0, &key, 1) != 1) return;
    JSONDictionary answer;
    if (key == '+' && keeper_.held()) Extend(o_.seconds.value_or(3600), &answer);
    if (key == 'q' || key == 'Q') stop_ = true;
  }

  void OnSignal() {
    signalfd_siginfo info{};
    if (read(signals_, &info, sizeof info) != sizeof info) return;
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGCHLD) {
      int status = 0;
      if (child_ > 0 && waitpid(child_, &status, WNOHANG) == child_) {
        child_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

  void Refresh() {
    const LeaseKeeper::Step step = keeper_.Check();
    const ReplyView v = ReplyView::Of(step.shown);
    switch (step.change) {
      case LeaseKeeper::Change::kNone:
        // While the guard is away a pipe gets no line: the outcome is told when it is known.
        if (keeper_.held() || live_ || o_.json) Display(step.shown);
        return;
      case LeaseKeeper::Change::kRenewed:
        control_.reset();
        OpenControl();
        Note("quilctl: " + step.note);
        // The note says it all; a pipe gets no second line about the same lease.
        if (!live_ && !o_.json) last_ = ChangeLine(v, Now());
        Display(step.shown);
        return;
      case LeaseKeeper::Change::kEnded: {
        // The guard ended the lease (its time ran out, the battery, ...).
        Display(step.shown);
        end_ok_ = v.phase == keepawake::kPhaseOff;
        const std::string why = step.note.empty() ? PhaseInWords(v) : step.note;
        if (child_ > 0) {
          Note("quilctl: the lease ended (" + why + "); " + o_.wrapped[0] + " keeps running");
        } else {
          stop_ = true;
        }
        return;
      }
      case LeaseKeeper::Change::kUnguarded:
        end_ok_ = false;
        if (child_ > 0) {
          Note("quilctl: " + step.note + "; " + o_.wrapped[0] + " runs unguarded");
        } else {
          Note("quilctl: " + step.note + "; sleep is no longer held off");
          stop_ = true;
        }
        return;
    }
  }

  void Loop() {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + std::chrono::seconds(1);
    while (!stop_) {
      std::vector<pollfd> fds = {{signals_, POLLIN, 0}};
      if (control_) fds.push_back({control_->fd(), POLLIN, 0});
      if (keys_ && keys_->active()) fds.push_back({0, POLLIN, 0});
      if (pidfd_ >= 0) fds.push_back({pidfd_, POLLIN, 0});
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      const int n = poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
      if (n < 0 && errno != EINTR) break;
      for (const pollfd& p : fds) {
        if (p.revents == 0 || stop_) continue;
        if (p.fd == signals_) OnSignal();
        if (control_ && p.fd == control_->fd()) ServeControl();
        if (p.fd == 0) OnKey();
        if (p.fd == pidfd_) stop_ = true;  // the awaited process is gone
      }
      if (stop_ || Clock::now() < next) continue;
      next = Clock::now() + std::chrono::seconds(1);
      if (WaitedGone()) break;
      if (keeper_.held() || keeper_.renewing()) Refresh();
    }
  }

  const Options& o_;
  const int signals_;
  FILE* const out_ = o_.wrapped.empty() ? stdout : stderr;
  const bool live_ = o_.wrapped.empty() && !o_.json && isatty(1) != 0;
  LeaseKeeper keeper_;
  bool end_ok_ = false, stop_ = false, dirty_ = false;
  std::string last_;
  std::unique_ptr<ControlServer> control_;
  std::unique_ptr<KeyReader> keys_;
  int pidfd_ = -1;
  pid_t child_ = -1;
  int child_status_ = 0;
};

int Status(const Options& o) {
  const JSONDictionary raw = Call(JSONDictionary{{"method", "status"}});
  const ReplyView v = ReplyView::Of(raw);
  if (o.json) {
    Print(Dump(raw));
  } else {
    std::lock_guard<std::mutex> lock(out_mu);
    std::fputs(StatusReport(v, Now()).c_str(), stdout);
    std::fflush(stdout);
  }
  if (Unreachable(v)) {
    if (const std::string why = WhyUnreachable(o, v); !why.empty()) Complain(why);
  }
  if (const std::string advice = RecoveryAdvice(v); !advice.empty()) Print(advice, stderr);
  return StatusExit(v);
}

// extend and end of a lease that a "quilctl run" of this user holds go through that process;
// with none, the request goes to the guard, which lets only the lease's owner change it.
std::optional<int> ThroughOwner(const Options& o, const std::string& session) {
  if (session.empty()) return std::nullopt;
  if (!ValidSession(session)) {
    Complain("invalid lease id \"" + session + "\"");
    return 2;
  }
  // A control directory that is refused (another user may have made it first) hides the run
  // process: asking the guard instead would only hear that the lease is not ours.
  Result<std::string> path = ControlPath(session);
  if (path.err()) {
    Complain("cannot reach your quilctl run: " + path.err().Text());
    return 1;
  }
  const std::string line =
      o.command == "end" ? "end" : "extend " + std::to_string(o.seconds.value_or(0));
  Result<std::string> answer = ControlAsk(path.value(), line);
  if (answer.err() && answer.err().Text() == "no-control") return std::nullopt;
  if (answer.err()) {
    Complain(answer.err().Text());
    return 1;
  }
  const JSONDictionary reply = JSONDictionary::parse(answer.value(), nullptr, false);
  Show(reply, o.json, o.command);
  return ReplyView::Of(reply).Failed() ? 1 : 0;
}

int Execute(const Options& o, int signals) {
  const std::string& c = o.command;
  if (c == "batch") return Batch();
  if (c == "run") return Holder(o, signals).Run();
  if (c == "status") return Status(o);
  using keepawake::Method;
  const keepawake::MethodInfo* info = keepawake::FindMethod(c);
  JSONDictionary request = {{"method", c}};
  if (info->method == Method::kStart) {
    request = StartRequest(o);
  } else if (info->takes_session) {
    const std::string session = SessionFor(o, info->route == keepawake::Route::kReleaseChannel);
    if (info->method == Method::kExtend || info->method == Method::kEnd) {
      if (std::optional<int> done = ThroughOwner(o, session)) return *done;
    }
    if (!session.empty()) request["sessionId"] = session;
    if (info->method == Method::kExtend) request["seconds"] = *o.seconds;
    if (info->method == Method::kHandoff) request["enabled"] = *o.enabled;
  } else if (info->method == Method::kSaveSecret) {
    request["ssid"] = *o.ssid;
    request["scope"] = o.scope.value_or(DefaultScope());
    request["password"] = ReadSecret();
  }
  const JSONDictionary reply = Call(request);
  request.clear();  // the password, if any, is not kept longer than the call
  Show(reply, o.json, c);
  const ReplyView view = ReplyView::Of(reply);
  if (!o.json) {
    if (c == "start" && !view.Failed()) {
      Complain("the lease belongs to this process and ends with it; \"quilctl run\" holds it");
    }
    if (view.error == "stale-owner") {
      Complain(
          "no \"quilctl run\" of yours holds this lease; only the process that started it "
          "can change it");
    }
    if (Unreachable(view)) {
      if (const std::string why = WhyUnreachable(o, view); !why.empty()) Complain(why);
    }
  }
  if (c == "request-location") {
    // The prompt is asked for on the main queue; let it be asked before the process ends.
    dispatch::MainQueue().Sync([] {});
  }
  return view.Failed() ? 1 : 0;
}

}  // namespace
}  // namespace quil::quilctl

int main(int argc, char** argv) {
  using namespace quil::quilctl;
  const Parsed parsed = ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "quilctl: %s (see quilctl --help)\n", parsed.error.c_str());
    return 2;
  }
  const Options& o = parsed.options;
  if (o.help) {
    std::fputs(UsageText(), stdout);
    return 0;
  }
  if (o.version) {
    std::printf("quilctl %s\n", QUIL_VERSION);
    return 0;
  }
  if (geteuid() == 0) {
    std::fprintf(stderr,
                 "quilctl: refusing to run as root: the guard does not answer root clients; "
                 "run quilctl as your own user\n");
    return 1;
  }
  for (const std::string& app : o.apps) {
    if (quil::system::ProtectedBundle(app)) {
      std::fprintf(stderr, "quilctl: warning: %s is protected and will never be paused\n",
                   app.c_str());
    }
  }
  if (!o.root.empty()) {
    quil::simstate::SetRoot(o.root);
    std::string run = o.root;
    while (!run.empty() && run.back() == '/') run.pop_back();
    quil::ipc::SetSocketDirectory(run + quil::ipc::kSocketDirectory);
  }
  // While a lease is held its loop takes the signals, so that the lease is ended, never lost.
  sigset_t signals;
  sigemptyset(&signals);
  int sigfd = -1;
  if (o.command == "run") {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&signals, sig);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    sigfd = signalfd(-1, &signals, SFD_CLOEXEC);
  }
  std::atomic<int> status{0};
  std::thread worker([&] {
    status = Execute(o, sigfd);
    quil::dispatch::StopMainLoop();
  });
  // The main queue serves location prompts and their callbacks.
  quil::dispatch::RunMainLoop();
  worker.join();
  std::fflush(stdout);
  // Background queues may still hold work of the bridge; nothing of it matters any more.
  std::_Exit(status);
}
