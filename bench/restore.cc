// The time from starting the guard over a journaled lease to the lease undone, beside the time
// to listening, on the sandbox machine of a sandbox build. Each round starts a lease through a
// signed client of an unprivileged user, kills the guard mid-lease, starts it again and watches
// its socket and its journal.
//   restore_bench [rounds]
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "backend/journal/journal.h"
#include "backend/primitives/sysroot/sysroot.h"
#include "backend/service/listener.h"
#include "tests/child_process.h"
#include "tests/e2e/sandbox_root.h"

namespace {

using namespace std::chrono_literals;
using quil::testing::ChildProcess;
using quil::testing::kNobody;
using Clock = std::chrono::steady_clock;

const std::string kRoot(quil::sysroot::Root());
const std::string kSocket =
    kRoot + "/var/run/quil-keepawake/" + quil::keepawake::kServiceName + std::string(".pre");
const std::string kJournal =
    quil::sysroot::Path(quil::keepawake::kJournalDirectory) + "/lease.json";

void Run(const std::vector<std::string>& args) {
  ChildProcess p(args, static_cast<uid_t>(-1), static_cast<gid_t>(-1), true);
  while (p.ReadLine(30s)) {
  }
  if (p.Wait() != 0) {
    std::cerr << "failed: " << args[0] << " " << args[1] << "\n";
    std::exit(1);
  }
}

bool Connectable() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  kSocket.copy(addr.sun_path, sizeof addr.sun_path - 1);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// When the service socket was made, 0 when there is none. A guard that listens has replaced the
// socket of the one before; watching the file, unlike connecting, does not make the guard handle
// a connection (whose end it would supervise at once).
int64_t SocketMade() {
  struct stat st {};
  if (lstat(kSocket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  return int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
}

bool LeaseJournaled() {
  std::ifstream in(kJournal);
  std::stringstream text;
  text << in.rdbuf();
  return text.str().find("\"lease\":null") == std::string::npos && !text.str().empty();
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0 || kRoot.empty() || kRoot == "/") {
    std::cerr << "restore_bench: runs as root in a sandbox build\n";
    return 2;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (quil::Error err = quil::e2e::PrepareRoot(kRoot); err) {
    std::cerr << "restore_bench: " << err.Text() << "\n";
    return 2;
  }
  std::filesystem::create_directories(kRoot + "/usr/libexec");
  for (const std::string& d : {kRoot + "/usr", kRoot + "/usr/libexec"}) {
    chmod(d.c_str(), 0755);
  }
  Run({QUIL_QUILSIM_BIN, "init", kRoot});
  Run({QUIL_QUILSIM_BIN, "battery", kRoot, "present", "80"});
  Run({QUIL_QUILSIM_BIN, "charger", kRoot, "on"});
  Run({QUIL_QUILSIM_BIN, "lid", kRoot, "open"});
  const std::string peer = kRoot + "/usr/libexec/quil_test_peer";
  std::filesystem::copy_file(QUIL_TEST_PEER_BIN, peer);
  chmod(peer.c_str(), 0755);

  std::vector<double> listening, restored;
  for (int r = 0; r < rounds; ++r) {
    auto guard = std::make_unique<ChildProcess>(std::vector<std::string>{QUIL_GUARD_BIN});
    while (!Connectable()) std::this_thread::sleep_for(5ms);
    ChildProcess client({peer, kRoot + "/var/run/quil-keepawake",
                         quil::keepawake::kServiceName + std::string(".pre")},
                        kNobody, kNobody);
    client.ReadUntil("ready ");
    client.Send(
        R"(ask {"method":"start","config":{"seconds":600,"lowPowerFloor":30,"endFloor":10}})");
    std::optional<std::string> reply = client.ReadUntil("reply ");
    if (!reply || reply->find("\"phase\":\"running\"") == std::string::npos) {
      std::cerr << "the lease did not start: " << reply.value_or("(nothing)") << "\n";
      return 1;
    }
    guard->Kill();  // mid-lease, as a crash would
    if (!LeaseJournaled()) {
      std::cerr << "no lease in the journal\n";
      return 1;
    }
    const int64_t stale = SocketMade();
    const auto t0 = Clock::now();
    guard = std::make_unique<ChildProcess>(std::vector<std::string>{QUIL_GUARD_BIN});
    std::optional<Clock::time_point> up, done;
    while (!done && Clock::now() - t0 < 20s) {
      if (!up) {
        const int64_t made = SocketMade();
        if (made != 0 && made != stale) up = Clock::now();
      }
      if (!LeaseJournaled()) done = Clock::now();
      std::this_thread::sleep_for(1ms);
    }
    if (!up || !done) {
      std::cerr << "the guard did not restore the machine\n";
      return 1;
    }
    listening.push_back(Millis(*up - t0));
    restored.push_back(Millis(*done - t0));
    guard->Kill();
  }
  std::sort(listening.begin(), listening.end());
  std::sort(restored.begin(), restored.end());
  std::printf(
      "guard start to listening: %.1f ms   to journaled lease restored: %.1f ms"
      "   (median of %d; target 300 ms)\n",
      listening[listening.size() / 2], restored[restored.size() / 2], rounds);
  return 0;
}
