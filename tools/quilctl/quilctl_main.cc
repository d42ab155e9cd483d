// quilctl: the desktop application's side of the keep-awake guard on the command line. Every
// subcommand is one request of the client bridge, which quilctl builds for itself as the
// application does; "run" holds a lease for as long as the user, a command or a process needs
// it, and takes extend and end from the user's other terminals through its control socket.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "backend/client/client.h"
#include "backend/contract/system/records.h"
#include "backend/linux/ipc/ipc.h"
#include "backend/simulated/simstate/simstate.h"
#include "quil/build_config.h"
#include "tools/quilctl/args.h"
#include "tools/quilctl/commands.h"

namespace {

using namespace quil::quilctl;

// Warnings and the sandbox root the options ask for, before anything is asked of the guard.
void Prepare(const Options& o) {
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
}

// While a lease is held its loop takes the signals, so that the lease is ended, never lost: a
// signalfd for "run", else -1.
int TakeSignals(const Options& o) {
  if (o.command != "run") return -1;
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&signals, sig);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signalfd(-1, &signals, SFD_CLOEXEC);
}

[[noreturn]] void Serve(const Options& o) {
  Prepare(o);
  const int sigfd = TakeSignals(o);
  // The bridge lives as long as the process, which ends without taking it down.
  auto* bridge = new quil::keepawake::ClientBridge(quil::keepawake::NativeClientDeps());
  const Caller call = [bridge](const quil::keepawake::JSONDictionary& request) {
    return bridge->Call(request);
  };
  std::atomic<int> status{0};
  std::thread worker([&] {
    status = Execute(o, call, sigfd);
    quil::dispatch::StopMainLoop();
  });
  // The main queue serves location prompts and their callbacks.
  quil::dispatch::RunMainLoop();
  worker.join();
  std::fflush(stdout);
  // Background queues may still hold work of the bridge; nothing of it matters any more.
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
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
  Serve(o);
}
