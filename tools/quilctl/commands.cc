#include "tools/quilctl/commands.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <ctime>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "backend/client/client.h"
#include "backend/linux/dispatch/dispatch.h"
#include "tools/quilctl/control.h"
#include "tools/quilctl/run_loop.h"
#include "tools/quilctl/summary.h"

namespace quil::quilctl {

using keepawake::JSONDictionary;
using keepawake::ReplyView;

namespace {

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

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
