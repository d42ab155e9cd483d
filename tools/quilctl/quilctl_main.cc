// quilctl: the desktop application's side of the keep-awake guard on the command line. Every
// subcommand is one request of the client bridge's call entry; "run" holds a lease open and
// shows it live until it ends or the user interrupts it.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/client/client.h"
#include "backend/platform/simstate/simstate.h"
#include "backend/platform/xpc/xpc.h"

namespace {

using quil::keepawake::JSONDictionary;

constexpr char kUsage[] = R"(usage: quilctl [--json] [--root DIR] <command> [options]

The desktop application's side of the keep-awake guard. Each command is one request of the
client bridge; the reply is summarised, or printed as it came with --json.

Guard requests:
  status                       the guard's status for this process
  start [lease options]        start a lease (it ends when this process ends; see run)
  extend --seconds N [--session ID]
  end [--session ID]
  recover [--session ID]
  handoff --enabled true|false [--session ID]
  handoff-prepare [--session ID]
  handoff-abort [--session ID]
  legacy-status                status over the release channel
  legacy-recover [--session ID]
  run [lease options]          start a lease and show phase, time left, paused applications and
                               the network as reports arrive; Ctrl-C ends the lease
Application side:
  cached-status                the last status this process trusted
  register                     register the guard with the system
  approval-settings            open the login-items pane to approve the guard
  apps                         running applications that could be paused
  request-location             ask for location permission (needed to join a hotspot)
  save-secret --ssid NAME [--scope HEX64]
                               store the hotspot password, read from standard input
  network-status               the network status word
  batch                        one "<tag> <request JSON>" per input line; a tag starting with "&"
                               runs in the background; prints "<tag> <reply JSON>" per request

Lease options:
  --seconds N                  length of the lease (default 3600; 60 to 604800)
  --low-power-floor N          battery percentage for low-power mode (default 30)
  --end-floor N                battery percentage that ends the lease (default 10)
  --app BUNDLE                 an application to pause while the lid is closed (repeatable)
  --hotspot --ssid NAME        keep the machine joined to this personal hotspot while offline
  --scope HEX64                the 64 hex digits that key the hotspot password (default: the
                               user id as 64 hex digits)

Options:
  --json                       print the raw reply
  --root DIR                   the system root of the guard's socket and the stand-ins' state
                               (default: the build's)
  --session ID                 the lease id (default: the one the guard reports for this user)
)";

std::mutex out_mu;
void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mu);
  std::cout << line << std::endl;
}

int Usage(const std::string& message) {
  std::cerr << "quilctl: " << message << "\n\n" << kUsage;
  return 2;
}

JSONDictionary Call(const JSONDictionary& request) {
  const std::string text = request.dump(-1, ' ', false, JSONDictionary::error_handler_t::replace);
  char* answer = quilGuardClientCall(text.c_str());
  if (answer == nullptr) return JSONDictionary{{"error", "reply-not-written"}};
  JSONDictionary reply = JSONDictionary::parse(answer, nullptr, false);
  std::free(answer);
  if (reply.is_discarded()) return JSONDictionary{{"error", "reply-not-written"}};
  return reply;
}

using quil::keepawake::ReplyView;

std::string Duration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char buf[32];
  if (seconds >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return buf;
}

// One readable line of a status; remaining counts down from the deadline when there is one.
std::string Summary(const ReplyView& reply) {
  std::string line = reply.phase.empty() ? "-" : reply.phase;
  if (!reply.reason.empty()) line += " (" + reply.reason + ")";
  if (reply.deadline > 0) {
    line += "  remaining " + Duration(reply.deadline - static_cast<int64_t>(std::time(nullptr)));
  } else if (reply.remaining > 0) {
    line += "  remaining " + Duration(reply.remaining);
  }
  if (!reply.network.empty()) line += "  network " + reply.network;
  std::string paused;
  for (const std::string& bundle : reply.PausedBundles()) {
    paused += (paused.empty() ? "" : ", ") + bundle;
  }
  if (!paused.empty()) line += "  paused " + paused;
  if (reply.Failed()) line += "  error " + reply.error;
  return line;
}

void Show(const JSONDictionary& raw, bool json, const std::string& method) {
  if (json) {
    Print(raw.dump(-1, ' ', false, JSONDictionary::error_handler_t::replace));
    return;
  }
  const ReplyView reply = ReplyView::Of(raw);
  if (method == "apps") {
    for (const auto& row : reply.apps) Print(row.Bundle + "\t" + row.Name);
    if (reply.Failed()) Print("error " + reply.error);
    return;
  }
  Print(Summary(reply));
  if (!reply.sessionId.empty() && reply.owned) Print("session " + reply.sessionId);
}

struct Options {
  bool json = false;
  std::string root;
  std::string command;
  std::optional<std::string> session;
  std::optional<int64_t> seconds;
  int64_t low_power_floor = 30;
  int64_t end_floor = 10;
  std::vector<std::string> apps;
  bool hotspot = false;
  std::optional<std::string> ssid;
  std::optional<std::string> scope;
  std::optional<bool> enabled;
};

bool ParseInt(const std::string& text, int64_t* out) {
  if (text.empty() || text.size() > 18) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size() || text.find_first_not_of("0123456789", i) != std::string::npos) {
    return false;
  }
  *out = std::stoll(text);
  return true;
}

// Parses argv; an error message or empty.
std::string Parse(int argc, char** argv, Options* o) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* out) -> bool {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--json") {
      o->json = true;
    } else if (a == "--hotspot") {
      o->hotspot = true;
    } else if (a == "--root") {
      if (!value(&o->root)) return "--root needs a directory";
    } else if (a == "--session") {
      if (!value(&v)) return "--session needs a lease id";
      o->session = v;
    } else if (a == "--ssid") {
      if (!value(&v)) return "--ssid needs a network name";
      o->ssid = v;
    } else if (a == "--scope") {
      if (!value(&v)) return "--scope needs 64 hex digits";
      o->scope = v;
    } else if (a == "--app") {
      if (!value(&v)) return "--app needs a bundle identifier";
      o->apps.push_back(v);
    } else if (a == "--enabled") {
      if (!value(&v) || (v != "true" && v != "false")) return "--enabled needs true or false";
      o->enabled = v == "true";
    } else if (a == "--seconds" || a == "--low-power-floor" || a == "--end-floor") {
      int64_t n = 0;
      if (!value(&v) || !ParseInt(v, &n)) return a + " needs a whole number";
      if (a == "--seconds") o->seconds = n;
      if (a == "--low-power-floor") o->low_power_floor = n;
      if (a == "--end-floor") o->end_floor = n;
    } else if (a == "-h" || a == "--help" || a == "help") {
      o->command = "help";
    } else if (!a.empty() && a[0] == '-') {
      return "unknown option " + a;
    } else if (o->command.empty()) {
      o->command = a;
    } else {
      return "unexpected argument " + a;
    }
  }
  return "";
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

int Run(const Options& o, const sigset_t& signals) {
  JSONDictionary reply = Call(StartRequest(o));
  Show(reply, o.json, "start");
  const ReplyView started = ReplyView::Of(reply);
  if (started.Failed() || started.phase != quil::keepawake::kPhaseRunning) return 1;
  const std::string session = started.sessionId;
  const bool tty = isatty(1) != 0;
  std::string last;
  for (;;) {
    timespec wait{1, 0};
    const int sig = sigtimedwait(&signals, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) break;
    reply = Call(JSONDictionary{{"method", "cached-status"}});
    const ReplyView view = ReplyView::Of(reply);
    const std::string line = o.json ? reply.dump() : Summary(view);
    if (line != last) {
      std::lock_guard<std::mutex> lock(out_mu);
      if (tty && !o.json) {
        std::cout << "\r\033[K" << line << std::flush;
      } else {
        std::cout << line << std::endl;
      }
      last = line;
    }
    if (view.phase != quil::keepawake::kPhaseRunning &&
        view.phase != quil::keepawake::kPhaseStarting) {
      if (tty) std::cout << std::endl;
      return view.phase == quil::keepawake::kPhaseOff ? 0 : 1;
    }
  }
  if (tty) std::cout << std::endl;
  reply = Call(JSONDictionary{{"method", "end"}, {"sessionId", session}});
  Show(reply, o.json, "end");
  return ReplyView::Of(reply).Failed() ? 1 : 0;
}

int Execute(const Options& o, const sigset_t& signals) {
  const std::string& c = o.command;
  if (c == "batch") return Batch();
  if (c == "run") return Run(o, signals);
  using quil::keepawake::Method;
  const quil::keepawake::MethodInfo* info = quil::keepawake::FindMethod(c);
  if (info == nullptr) return Usage("unknown command " + c);
  JSONDictionary request = {{"method", c}};
  if (info->method == Method::kStart) {
    request = StartRequest(o);
  } else if (info->takes_session) {
    const std::string session =
        SessionFor(o, info->route == quil::keepawake::Route::kReleaseChannel);
    if (!session.empty()) request["sessionId"] = session;
    if (info->method == Method::kExtend) {
      if (!o.seconds) return Usage("extend needs --seconds");
      request["seconds"] = *o.seconds;
    }
    if (info->method == Method::kHandoff) {
      if (!o.enabled) return Usage("handoff needs --enabled true|false");
      request["enabled"] = *o.enabled;
    }
  } else if (info->method == Method::kSaveSecret) {
    if (!o.ssid) return Usage("save-secret needs --ssid");
    request["ssid"] = *o.ssid;
    request["scope"] = o.scope.value_or(DefaultScope());
    request["password"] = ReadSecret();
  }
  const JSONDictionary reply = Call(request);
  request.clear();  // the password, if any, is not kept longer than the call
  Show(reply, o.json, c);
  if (c == "start" && !o.json && !ReplyView::Of(reply).Failed()) {
    std::cerr << "quilctl: the lease belongs to this process and ends with it; "
                 "\"quilctl run\" holds it open\n";
  }
  if (c == "request-location") {
    // The prompt is asked for on the main queue; let it be asked before the process ends.
    quil::dispatch::MainQueue().Sync([] {});
  }
  return ReplyView::Of(reply).Failed() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (std::string err = Parse(argc, argv, &o); !err.empty()) return Usage(err);
  if (o.command.empty()) return Usage("no command given");
  if (o.command == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (geteuid() == 0) {
    std::cerr << "quilctl: refusing to run as root: the guard does not answer root clients; "
                 "run quilctl as your own user\n";
    return 1;
  }
  if (!o.root.empty()) {
    quil::simstate::SetRoot(o.root);
    std::string run = o.root;
    while (!run.empty() && run.back() == '/') run.pop_back();
    quil::xpc::SetSocketDirectory(run + "/var/run");
  }
  // While a lease is held, interrupts are taken by the lease loop, which ends the lease.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (o.command == "run") pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::atomic<int> status{0};
  std::thread worker([&] {
    status = Execute(o, signals);
    quil::dispatch::StopMainLoop();
  });
  // The main queue serves location prompts and their callbacks.
  quil::dispatch::RunMainLoop();
  worker.join();
  std::cout.flush();
  // Background queues may still hold work of the bridge; nothing of it matters any more.
  std::_Exit(status);
}
