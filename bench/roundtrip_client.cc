// One client of the round-trip benchmark: connects to a socket, sends one framed status request
// at a time and reads the framed reply, and prints how long the timed round trips took.
//   roundtrip_client <socket> <warm-up> <count>
// Starts timing when a line arrives on standard input; prints
//   "done <elapsed ns> <median ns> <reply bytes>".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "backend/linux/ipc/ipc.h"

namespace {

bool ReadFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One request out, one framed reply back; the reply's size, or 0 when the connection failed.
size_t RoundTrip(int fd, const std::string& frame, std::string& body) {
  if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return 0;
  unsigned char header[4];
  if (!ReadFull(fd, reinterpret_cast<char*>(header), 4)) return 0;
  const size_t len = size_t{header[0]} << 24 | size_t{header[1]} << 16 | size_t{header[2]} << 8 |
                     size_t{header[3]};
  body.resize(len);
  return ReadFull(fd, body.data(), len) ? len + 4 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: roundtrip_client <socket> <warm-up> <count>\n";
    return 2;
  }
  const int warmup = std::stoi(argv[2]);
  const int count = std::stoi(argv[3]);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::cout << "failed connect" << std::endl;
    return 1;
  }
  quil::ipc::Dictionary message;
  message.SetData("request", R"({"method":"status"})");
  std::string body;
  size_t reply = 0;
  for (int i = 0; i < warmup; ++i) {
    reply = RoundTrip(fd, quil::ipc::RequestFrame(message, i + 1), body);
    if (reply == 0) {
      std::cout << "failed warm-up" << std::endl;
      return 1;
    }
  }
  std::cout << "ready" << std::endl;
  std::string go;
  std::getline(std::cin, go);
  std::vector<int64_t> each;
  each.reserve(count);
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string frame = quil::ipc::RequestFrame(message, warmup + i + 1);
    const auto t0 = std::chrono::steady_clock::now();
    if (RoundTrip(fd, frame, body) == 0) {
      std::cout << "failed round trip" << std::endl;
      return 1;
    }
    each.push_back((std::chrono::steady_clock::now() - t0).count());
  }
  const int64_t elapsed = (std::chrono::steady_clock::now() - begin).count();
  std::nth_element(each.begin(), each.begin() + each.size() / 2, each.end());
  std::cout << "done " << elapsed << " " << each[each.size() / 2] << " " << reply << std::endl;
  close(fd);
  return 0;
}
