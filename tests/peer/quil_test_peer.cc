// A client process for end-to-end tests of the guard's service. It reads commands from standard
// input, one a line, and writes what comes back to standard output, one a line:
//   ask <json>        send {"request": json} with a reply; prints "reply <json>" or "error <word>"
//   empty             send an empty "request"; prints the reply as above
//   oversized         send a request of 65,537 bytes; prints the reply as above
//   noreply <json>    send the request as a plain message
//   announce <n> <b>  open n more raw connections, each announcing a frame of b bytes and sending
//                     only its first 64 KiB; prints "announced <connections that stayed open>"
//   exec-ask <json>   a child connects, waits for the guard to admit it, becomes /bin/sh and
//                     sends the request from there; prints "exec-read <bytes that came back>"
//   quit              close the connection and end
// Status reports print as "status <json>" whenever they arrive.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/linux/ipc/ipc.h"

namespace {
std::mutex out_mu;
void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mu);
  std::cout << line << std::endl;
}
// A connected stream socket to the service, bypassing the transport's own framing.
int RawConnect(const std::string& dir, const std::string& service) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir + "/" + service;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

std::vector<int> announced;

void Announce(const std::string& dir, const std::string& service, int n, uint32_t bytes) {
  const std::string part(64 << 10, 'x');
  for (int i = 0; i < n; ++i) {
    int fd = RawConnect(dir, service);
    if (fd < 0) continue;
    const char header[4] = {static_cast<char>(bytes >> 24), static_cast<char>(bytes >> 16),
                            static_cast<char>(bytes >> 8), static_cast<char>(bytes)};
    (void)!send(fd, header, sizeof header, MSG_NOSIGNAL);
    (void)!send(fd, part.data(), part.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    announced.push_back(fd);
  }
  // Give the guard the time to refuse them; count those it left open.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int open = 0;
  for (int fd : announced) {
    char b;
    const ssize_t r = recv(fd, &b, 1, MSG_DONTWAIT);
    if (r < 0 && errno == EAGAIN) ++open;
  }
  Say("announced " + std::to_string(open));
}

void ExecAsk(const std::string& dir, const std::string& service, const std::string& request) {
  std::string octal;
  quil::ipc::Dictionary message;
  message.SetData("request", request);
  for (unsigned char ch : quil::ipc::RequestFrame(message, 1)) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\%03o", ch);
    octal += buf;
  }
  std::cout.flush();
  if (fork() != 0) return;
  // A process of this program connects, is admitted as such, and only then runs another one,
  // which sends the request on the same connection.
  const int fd = RawConnect(dir, service);
  if (fd < 0) _exit(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  dup2(fd, 3);
  execl("/bin/sh", "sh", "-c", "printf \"$0\" >&3; echo \"exec-read $(head -c 4 <&3 | wc -c)\"",
        octal.c_str(), nullptr);
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quil;
  if (argc != 3) {
    std::cerr << "usage: quil_test_peer <socket-dir> <service>\n";
    return 2;
  }
  ipc::SetSocketDirectory(argv[1]);
  dispatch::Queue queue("com.mirdle.quil.test-peer");
  auto conn = ipc::Connection::CreateMachService(argv[2], &queue, 0);
  conn->SetEventHandler([](const ipc::Event& ev) {
    if (ev.type == ipc::EventType::kError) {
      Say("closed " + ev.error);
    } else if (ev.type == ipc::EventType::kDictionary) {
      if (auto s = ev.dictionary.GetData("status")) Say("status " + std::string(*s));
    }
  });
  conn->Activate();
  Say("ready " + std::to_string(getpid()));
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string cmd = line.substr(0, line.find(' '));
    std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
    if (cmd == "quit") break;
    if (cmd == "announce") {
      const size_t space = arg.find(' ');
      Announce(argv[1], argv[2], std::stoi(arg.substr(0, space)),
               static_cast<uint32_t>(std::stoul(arg.substr(space + 1))));
      continue;
    }
    if (cmd == "exec-ask") {
      ExecAsk(argv[1], argv[2], arg);
      continue;
    }
    ipc::Dictionary d;
    if (cmd == "ask" || cmd == "noreply") {
      d.SetData("request", arg);
    } else if (cmd == "empty") {
      d.SetData("request", "");
    } else if (cmd == "oversized") {
      d.SetData("request", std::string(65537, ' '));
    } else {
      Say("unknown " + cmd);
      continue;
    }
    if (cmd == "noreply") {
      conn->SendMessage(d);
      Say("sent");
      continue;
    }
    conn->SendMessageWithReply(d, &queue, [](const ipc::Event& ev) {
      if (ev.type == ipc::EventType::kDictionary) {
        auto r = ev.dictionary.GetData("response");
        Say("reply " + (r ? std::string(*r) : std::string()));
      } else {
        Say("error " + ev.error);
      }
    });
  }
  conn->Cancel();
  ipc::IoQueue().Sync([] {});
  queue.Sync([] {});
  return 0;
}
