#include "tools/quilctl/commands.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "backend/client/client.h"
#include "backend/linux/dispatch/dispatch.h"
#include "backend/linux/ipc/ipc.h"
#include "backend/linux/peers/peers.h"
#include "backend/primitives/fd/fd.h"
#include "tools/quilctl/control.h"
#include "tools/quilctl/run_loop.h"
#include "tools/quilctl/summary.h"

namespace quil::quilctl {

using keepawake::JSONDictionary;
using keepawake::ReplyView;

namespace {

std::mutex out_mu;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string DefaultScope() {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064llx", static_cast<unsigned long long>(geteuid()));
  return buf;
}

// The lease id for session-bound requests: given, or the one the guard shows this user.
std::string SessionFor(const Options& o, const Caller& call, bool legacy) {
  if (o.session) return *o.session;
  const JSONDictionary reply =
      call(JSONDictionary{{"method", legacy ? "legacy-status" : "status"}});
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

// The lines of standard input, read a buffer at a time.
class LineReader {
 public:
  // The next line, without its newline; before it waits for more input, idle runs. False at the
  // end of input (a last line without a newline still counts).
  bool Next(std::string& line, const std::function<void()>& idle) {
    for (;;) {
      if (const size_t nl = buf_.find('\n', pos_); nl != std::string::npos) {
        line.assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        return true;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      if (ended_) {
        if (buf_.empty()) return false;
        line.swap(buf_);
        buf_.clear();
        return true;
      }
      idle();
      char chunk[16 << 10];
      const ssize_t n = read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
      } else {
        buf_.append(chunk, static_cast<size_t>(n));
      }
    }
  }

 private:
  std::string buf_;
  size_t pos_ = 0;
  bool ended_ = false;
};

// "<tag> <request>" lines in, "<tag> <reply>" lines out; a tag that begins with "&" runs beside
// the lines that follow it. A reply in line goes out once no further request is waiting to be
// read, so that requests sent together are answered together; one that runs beside goes out at
// once.
int Batch(const Caller& call) {
  std::vector<std::thread> background;
  LineReader in;
  std::string line;
  while (in.Next(line, [] { Flush(stdout); })) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string tag = line.substr(0, space);
    const std::string text = line.substr(space + 1);
    auto answer = [&call](const std::string& t, const std::string& body) {
      const std::optional<JSONDictionary> request = keepawake::ParseRequest(body);
      return t + " " + Dump(request ? call(*request) : keepawake::InvalidRequestReply()) + "\n";
    };
    if (!tag.empty() && tag[0] == '&') {
      background.emplace_back(
          [answer](std::string t, std::string body) { Write(answer(t, body), stdout); },
          tag.substr(1), text);
    } else {
      Write(answer(tag, text), stdout, false);
    }
  }
  Flush(stdout);
  for (auto& t : background) t.join();
  return 0;
}

// Whether something accepts connections on the Unix socket at path.
bool Listening(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  return connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Whether this very program meets the guard's requirement; why not when it does not.
std::string InstalledWrongly() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string exe = n > 0 ? std::string(self, static_cast<size_t>(n)) : "quilctl";
  Result<peers::SignatureRecord> own = peers::OwnRecord();
  const Error judged =
      own.err() ? own.err()
                : peers::CheckExecutable("/proc/self/exe",
                                         {own.value().identifier, own.value().team, std::nullopt});
  if (!judged) return "";
  return "this quilctl (" + exe + ") is not installed the way the guard requires (" +
         judged.Text() +
         "): the guard answers only a copy owned by root and writable by root alone";
}

int Status(const Options& o, const Caller& call) {
  const JSONDictionary raw = call(JSONDictionary{{"method", "status"}});
  const ReplyView v = ReplyView::Of(raw);
  if (o.json) {
    Print(Dump(raw));
  } else {
    Write(StatusReport(v, Now()), stdout);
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
  Show(reply, o.json, o.command, stdout, Now());
  return ReplyView::Of(reply).Failed() ? 1 : 0;
}

// The request of a one-shot command, or the exit status when it ends before asking.
std::optional<int> BuildRequest(const Options& o, const Caller& call, JSONDictionary* request) {
  using keepawake::Method;
  const keepawake::MethodInfo* info = keepawake::FindMethod(o.command);
  *request = {{"method", o.command}};
  if (info->method == Method::kStart) {
    *request = StartRequest(o);
  } else if (info->takes_session) {
    const std::string session =
        SessionFor(o, call, info->route == keepawake::Route::kReleaseChannel);
    if (info->method == Method::kExtend || info->method == Method::kEnd) {
      if (std::optional<int> done = ThroughOwner(o, session)) return done;
    }
    if (!session.empty()) (*request)["sessionId"] = session;
    if (info->method == Method::kExtend) (*request)["seconds"] = *o.seconds;
    if (info->method == Method::kHandoff) (*request)["enabled"] = *o.enabled;
  } else if (info->method == Method::kSaveSecret) {
    (*request)["ssid"] = *o.ssid;
    (*request)["scope"] = o.scope.value_or(DefaultScope());
    (*request)["password"] = ReadSecret();
  }
  return std::nullopt;
}

void Advise(const Options& o, const ReplyView& view) {
  if (o.command == "start" && !view.Failed()) {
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

int OneShot(const Options& o, const Caller& call) {
  JSONDictionary request;
  if (std::optional<int> done = BuildRequest(o, call, &request)) return *done;
  const JSONDictionary reply = call(request);
  request.clear();  // the password, if any, is not kept longer than the call
  Show(reply, o.json, o.command, stdout, Now());
  const ReplyView view = ReplyView::Of(reply);
  if (!o.json) Advise(o, view);
  if (o.command == "request-location") {
    // The prompt is asked for on the main queue; let it be asked before the process ends.
    dispatch::MainQueue().Sync([] {});
  }
  return view.Failed() ? 1 : 0;
}

}  // namespace

void Print(const std::string& line, FILE* to) { Write(line + "\n", to); }

void Write(const std::string& text, FILE* to, bool flush) {
  std::lock_guard<std::mutex> lock(out_mu);
  std::fputs(text.c_str(), to);
  if (flush) std::fflush(to);
}

void Flush(FILE* to) {
  std::lock_guard<std::mutex> lock(out_mu);
  std::fflush(to);
}

void Complain(const std::string& message, FILE* to) { Print("quilctl: " + message, to); }

std::string Dump(const JSONDictionary& j) {
  return j.dump(-1, ' ', false, JSONDictionary::error_handler_t::replace);
}

void Show(const JSONDictionary& raw, bool json, const std::string& method, FILE* to, int64_t now) {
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
  Print(LiveLine(reply, now), to);
  if (!reply.sessionId.empty() && reply.owned) Print("session " + reply.sessionId, to);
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

// No root, no guard, or a guard that will not talk to this copy of quilctl.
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
  if (std::string wrong = InstalledWrongly(); !wrong.empty()) return wrong;
  return "the guard listens at " + socket + " but did not answer (" + reply.error + ")";
}

int Execute(const Options& o, const Caller& call, int signals) {
  if (o.command == "batch") return Batch(call);
  if (o.command == "status") return Status(o, call);
  if (o.command == "run") {
    RunEnv env{
        call,           LeaseKeeper::Clock{Now, [] { return std::chrono::steady_clock::now(); }},
        stdout,         stderr,
        isatty(1) != 0, signals};
    return RunLoop(o, std::move(env)).Run();
  }
  return OneShot(o, call);
}

}  // namespace quil::quilctl
