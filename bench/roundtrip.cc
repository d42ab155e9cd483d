// The guard's status round trip against its floor, in one run: the real service object serving
// on its real socket, asked by signed client processes of an unprivileged user, and a bare
// Unix-socket echo (one thread, poll) that answers requests of the same size with replies of the
// same size. Prints both and their ratio, for one client and for 32 at once.
//   roundtrip_bench [rounds]
// Runs as root (the service serves only as root; its clients may not be root).
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "backend/linux/dispatch/dispatch.h"
#include "backend/service/listener.h"
#include "quil/build_config.h"
#include "tests/child_process.h"

namespace {

namespace ka = quil::keepawake;
using quil::Error;
using quil::Result;
using quil::testing::ChildProcess;
using quil::testing::kNobody;

// A machine that is never asked anything while only the status is served.
class IdleHost : public ka::Host {
 public:
  Result<std::string> BootID() override { return std::string("boot"); }
  bool PeerAlive(const ka::Peer&) override { return true; }
  Result<quil::system::Power> Power() override { return {}; }
  Result<std::vector<ka::Process>> Processes() override { return {}; }
  Error SetLowPower(bool) override { return {}; }
  Error SetSleep(bool) override { return {}; }
  Error Signal(const ka::Process&, bool) override { return {}; }
  Result<std::string> NewLeaseID() override { return std::string(32, '0'); }
};

class EmptyJournal : public ka::Journal {
 public:
  Result<std::optional<ka::Lease>> Load() override { return {}; }
  Error Save(const std::optional<ka::Lease>&) override { return {}; }
};

// The floor: reads one length-prefixed frame at a time from each client and writes back a frame
// of the guard's reply size.
class Echo {
 public:
  Echo(const std::string& path, size_t reply_frame) : path_(path) {
    reply_.assign(reply_frame, 'r');
    const uint32_t body = static_cast<uint32_t>(reply_frame - 4);
    reply_[0] = static_cast<char>(body >> 24);
    reply_[1] = static_cast<char>(body >> 16);
    reply_[2] = static_cast<char>(body >> 8);
    reply_[3] = static_cast<char>(body);
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    unlink(path.c_str());
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 64) != 0) {
      std::perror("echo listen");
      std::exit(1);
    }
    chmod(path.c_str(), 0666);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Echo() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
    for (int fd : clients_) close(fd);
  }

 private:
  void Serve() {
    std::vector<char> buf(1 << 16);
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 200) <= 0) continue;
      if (fds[0].revents != 0) {
        const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) clients_.push_back(c);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        unsigned char header[4];
        if (read(fds[i].fd, header, 4) != 4) {
          close(fds[i].fd);
          clients_.erase(std::find(clients_.begin(), clients_.end(), fds[i].fd));
          continue;
        }
        size_t len = size_t{header[0]} << 24 | size_t{header[1]} << 16 | size_t{header[2]} << 8 |
                     size_t{header[3]};
        while (len > 0) {
          const ssize_t r = read(fds[i].fd, buf.data(), std::min(len, buf.size()));
          if (r <= 0) break;
          len -= static_cast<size_t>(r);
        }
        (void)!write(fds[i].fd, reply_.data(), reply_.size());
      }
    }
  }

  std::string path_;
  std::string reply_;
  int listen_ = -1;
  std::vector<int> clients_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Outcome {
  double median_us = 0;       // one client: the median round trip
  double per_request_us = 0;  // all clients: wall time per request served
  size_t reply = 0;
};

// Runs n clients against the socket at once, each making count timed round trips.
Outcome Run(const std::string& client, const std::string& socket, int n, int count) {
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{client, socket, "200", std::to_string(count)}, kNobody, kNobody));
  }
  for (auto& c : clients) {
    std::optional<std::string> line = c->ReadLine(std::chrono::seconds(30));
    if (!line || *line != "ready") {
      std::cerr << "client not ready: " << line.value_or("(nothing)") << "\n";
      std::exit(1);
    }
  }
  for (auto& c : clients) c->Send("go");
  Outcome o;
  int64_t slowest = 0;
  std::vector<int64_t> medians;
  for (auto& c : clients) {
    std::optional<std::string> line = c->ReadLine(std::chrono::seconds(120));
    long long elapsed = 0, median = 0;
    unsigned long long reply = 0;
    if (!line ||
        std::sscanf(line->c_str(), "done %lld %lld %llu", &elapsed, &median, &reply) != 3) {
      std::cerr << "client failed: " << line.value_or("(nothing)") << "\n";
      std::exit(1);
    }
    slowest = std::max<int64_t>(slowest, elapsed);
    medians.push_back(median);
    o.reply = reply;
    c->Wait();
  }
  std::sort(medians.begin(), medians.end());
  o.median_us = medians[medians.size() / 2] / 1000.0;
  o.per_request_us = slowest / 1000.0 / (double(n) * count);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::cerr << "roundtrip_bench: run as root (the service serves only as root)\n";
    return 2;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  char tmpl[] = "/tmp/quil-roundtrip-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  chmod(dir.c_str(), 0755);
  const std::string client = dir + "/roundtrip_client";
  std::filesystem::copy_file(QUIL_ROUNDTRIP_CLIENT, client);
  chmod(client.c_str(), 0755);
  std::filesystem::create_directories(dir + "/run");
  chmod((dir + "/run").c_str(), 0755);
  quil::ipc::SetSocketDirectory(dir + "/run");

  auto engine = ka::NewEngine(std::make_shared<IdleHost>(), std::make_shared<EmptyJournal>());
  if (engine.err()) return 1;
  ka::GuardService service(std::move(engine.value()),
                           ka::ServiceSettings::ForVersion(QUIL_VERSION));
  std::thread serving([&] { (void)ka::ServeDaemon(service); });
  const std::string guard_socket = dir + "/run/" + ka::kServiceName;
  for (int i = 0; i < 500 && !std::filesystem::exists(guard_socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The echo answers with a frame of the size the guard's status reply has.
  Outcome probe = Run(client, guard_socket, 1, 10);
  Echo echo(dir + "/run/echo", probe.reply);
  std::printf("status reply frame: %zu bytes\n", probe.reply);

  for (int n : {1, 32}) {
    const int count = n == 1 ? 2000 : 200;
    Outcome best_guard, best_echo;
    best_guard.median_us = best_guard.per_request_us = 1e18;
    best_echo = best_guard;
    // Alternating rounds, best of each: the machine is shared and noisy.
    for (int r = 0; r < rounds; ++r) {
      // The clients of the last round have gone from the guard's places before the next.
      for (int i = 0; i < 500 && service.RegistrySize() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      Outcome g = Run(client, guard_socket, n, count);
      Outcome e = Run(client, dir + "/run/echo", n, count);
      best_guard.median_us = std::min(best_guard.median_us, g.median_us);
      best_guard.per_request_us = std::min(best_guard.per_request_us, g.per_request_us);
      best_echo.median_us = std::min(best_echo.median_us, e.median_us);
      best_echo.per_request_us = std::min(best_echo.per_request_us, e.per_request_us);
    }
    if (n == 1) {
      std::printf("1 client:   status %.1f us  echo %.1f us  (median round trip)  ratio %.2f\n",
                  best_guard.median_us, best_echo.median_us,
                  best_guard.median_us / best_echo.median_us);
    } else {
      std::printf("%d clients: status %.1f us  echo %.1f us  (wall time per request)  ratio %.2f\n",
                  n, best_guard.per_request_us, best_echo.per_request_us,
                  best_guard.per_request_us / best_echo.per_request_us);
    }
  }
  quil::dispatch::StopMainLoop();
  serving.join();
  std::filesystem::remove_all(dir);
  return 0;
}
