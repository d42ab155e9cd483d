// A client process for end-to-end tests of the guard's service. It reads commands from standard
// input, one a line, and writes what comes back to standard output, one a line:
//   ask <json>        send {"request": json} with a reply; prints "reply <json>" or "error <word>"
//   empty             send an empty "request"; prints the reply as above
//   oversized         send a request of 65,537 bytes; prints the reply as above
//   noreply <json>    send the request as a plain message
//   quit              close the connection and end
// Status reports print as "status <json>" whenever they arrive.
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <string>

#include "backend/platform/xpc/xpc.h"

namespace {
std::mutex out_mu;
void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mu);
  std::cout << line << std::endl;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace quil;
  if (argc != 3) {
    std::cerr << "usage: quil_test_peer <socket-dir> <service>\n";
    return 2;
  }
  xpc::testing_only::SetSocketDirectory(argv[1]);
  dispatch::Queue queue("com.mirdle.quil.test-peer");
  auto conn = xpc::Connection::CreateMachService(argv[2], &queue, 0);
  conn->SetEventHandler([](const xpc::Event& ev) {
    if (ev.type == xpc::EventType::kError) {
      Say("closed " + ev.error);
    } else if (ev.type == xpc::EventType::kDictionary) {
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
    xpc::Dictionary d;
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
    conn->SendMessageWithReply(d, &queue, [](const xpc::Event& ev) {
      if (ev.type == xpc::EventType::kDictionary) {
        auto r = ev.dictionary.GetData("response");
        Say("reply " + (r ? std::string(*r) : std::string()));
      } else {
        Say("error " + ev.error);
      }
    });
  }
  conn->Cancel();
  xpc::testing_only::DrainIo();
  queue.Sync([] {});
  return 0;
}
