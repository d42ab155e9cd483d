#include "backend/linux/ipc/ipc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "quil/build_config.h"
#include "tests/proc_status.h"
#include "tests/scratch_dir.h"

namespace quil::ipc {
namespace {

using namespace std::chrono_literals;

const std::string kOwnRequirement =
    std::string(R"(identifier "com.mirdle.quil.keepawake" and anchor apple generic and )") +
    R"(certificate leaf[subject.OU] = ")" + QUIL_TEAM_ID + "\"";

// A server on its own queue that answers every request with "echo: <request>".
class XpcTest : public ::testing::Test {
 protected:
  void SetUp() override { SetSocketDirectory(dir_); }
  void TearDown() override {
    // Every connection ends and delivers its last event before the queues and handlers go.
    if (listener_) listener_->Cancel();
    for (auto& c : clients_) c->Cancel();
    server_q_.Sync([&] {
      for (auto& c : conns_) c->Cancel();
    });
    IoQueue().Sync([] {});
    server_q_.Sync([] {});
    client_q_.Sync([] {});
    SetSocketDirectory("");
  }

  void Serve(const std::string& requirement = "") {
    listener_ = Connection::CreateMachService("svc", &server_q_, kListenerFlag);
    if (!requirement.empty()) {
      ASSERT_EQ(listener_->SetPeerCodeSigningRequirement(requirement), 0);
    }
    listener_->SetEventHandler([this](const Event& ev) {
      if (ev.type != EventType::kConnection) return;
      auto conn = ev.connection;
      conns_.push_back(conn);
      conn->SetEventHandler([this, raw = conn.get()](const Event& e) {
        if (e.type == EventType::kError) {
          errors_.push_back(e.error);
          errored_.Signal();
          return;
        }
        std::optional<Dictionary> reply = CreateReply(e.dictionary);
        if (!reply) return;
        reply->SetData("response", "echo: " + std::string(*e.dictionary.GetData("request")));
        peer_uid_ = raw->GetEUID();
        raw->SendMessage(*reply);
      });
      conn->Activate();
    });
    listener_->Activate();
    IoQueue().Sync([] {});  // listening from here on
  }

  // Sends one request and waits for what comes back: the response text, or "error:<word>".
  std::string Ask(const std::shared_ptr<Connection>& c, const std::string& text) {
    Dictionary d;
    d.SetData("request", text);
    std::string got;
    dispatch::Semaphore done;
    int calls = 0;
    c->SendMessageWithReply(d, &client_q_, [&](const Event& ev) {
      ++calls;
      got = ev.type == EventType::kDictionary ? std::string(*ev.dictionary.GetData("response"))
                                              : "error:" + ev.error;
      done.Signal();
    });
    EXPECT_TRUE(done.Wait(10s));
    client_q_.Sync([] {});
    EXPECT_EQ(calls, 1);
    return got;
  }

  std::shared_ptr<Connection> Client() {
    auto c = Connection::CreateMachService("svc", &client_q_, 0);
    c->SetEventHandler([](const Event&) {});
    c->Activate();
    clients_.push_back(c);
    return c;
  }

  ::quil::testing::ScratchDir scratch_;
  std::string dir_ = scratch_.path();
  dispatch::Queue server_q_{"test.server"};
  dispatch::Queue client_q_{"test.client"};
  std::shared_ptr<Connection> listener_;
  std::vector<std::shared_ptr<Connection>> conns_;  // touched on server_q_ only
  std::vector<std::shared_ptr<Connection>> clients_;
  std::vector<std::string> errors_;
  dispatch::Semaphore errored_;
  uid_t peer_uid_ = 12345;
};

TEST_F(XpcTest, RequestReplyRoundTripWithPeerCredentials) {
  Serve();
  auto c = Client();
  EXPECT_EQ(Ask(c, "one"), "echo: one");
  // The longest request a client sends, in a frame larger than the kept buffer.
  EXPECT_EQ(Ask(c, std::string(system::kMaxRequestBytes, 'x')).size(),
            system::kMaxRequestBytes + 6);
  EXPECT_EQ(peer_uid_, geteuid());
  EXPECT_EQ(c->GetPID(), getpid());  // the listener is in this process too
  c->Cancel();
  ASSERT_TRUE(errored_.Wait(10s));  // the server sees the client go
}

TEST_F(XpcTest, ReplyHandlerRunsOnceWithErrorWhenTheConnectionBreaks) {
  // A server that never answers, then goes away.
  listener_ = Connection::CreateMachService("svc", &server_q_, kListenerFlag);
  listener_->SetEventHandler([this](const Event& ev) {
    if (ev.type != EventType::kConnection) return;
    conns_.push_back(ev.connection);
    ev.connection->SetEventHandler([raw = ev.connection.get()](const Event& e) {
      if (e.type == EventType::kDictionary) raw->Cancel();
    });
    ev.connection->Activate();
  });
  listener_->Activate();
  server_q_.Sync([] {});
  auto c = Client();
  EXPECT_EQ(Ask(c, "hello"), "error:connection-interrupted");
  // Once broken, a new request fails at once, exactly once.
  EXPECT_EQ(Ask(c, "again").rfind("error:", 0), 0u);
}

TEST_F(XpcTest, NoServiceGivesAnErrorReply) {
  auto c = Client();
  EXPECT_EQ(Ask(c, "x"), "error:connection-invalid");
}

TEST_F(XpcTest, MalformedOrStalledFramesEndOnlyTheirConnection) {
  Serve();
  auto raw_connect = [&] {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = ServicePath("svc");
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  int stalled = raw_connect();
  ASSERT_EQ(write(stalled, "\x00\x00\x01", 3), 3);  // half a length, then nothing
  // What a service reads from a client is a request: a larger frame ends it as it is announced.
  int oversized = raw_connect();
  const uint32_t too_long = kMaxRequestFrameBytes + 1;
  const char big[] = {static_cast<char>(too_long >> 24), static_cast<char>(too_long >> 16),
                      static_cast<char>(too_long >> 8), static_cast<char>(too_long)};
  ASSERT_EQ(write(oversized, big, 4), 4);
  int garbage = raw_connect();
  const char junk[] = {0, 0, 0, 3, 9, 9, 9};
  ASSERT_EQ(write(garbage, junk, 7), 7);
  ASSERT_TRUE(errored_.Wait(10s));
  ASSERT_TRUE(errored_.Wait(10s));
  auto c = Client();
  EXPECT_EQ(Ask(c, "still served"), "echo: still served");
  server_q_.Sync([&] { EXPECT_EQ(errors_.size(), 2u); });
  // A connection that never finishes a frame is ended once its deadline has passed.
  ASSERT_TRUE(errored_.Wait(kFrameDeadline + 10s));
  server_q_.Sync([&] { EXPECT_EQ(errors_.size(), 3u); });
  EXPECT_EQ(Ask(c, "served on"), "echo: served on");
  char byte;
  EXPECT_EQ(read(stalled, &byte, 1), 0);  // closed by the server
  close(stalled);
  close(oversized);
  close(garbage);
}

// Resident memory of this process in KiB.
long ResidentKiB() { return testing::StatusKiB(getpid(), "VmRSS"); }

TEST_F(XpcTest, UnfinishedLargeFramesGiveTheirMemoryBackHoweverTheyEnd) {
  Serve();
  constexpr int kFrames = 32;
  const std::string almost(kMaxRequestFrameBytes - 1, 'x');
  std::vector<int> fds;
  const long before = ResidentKiB();
  for (int i = 0; i < kFrames; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small send buffer makes each send below return only once the server has read the frame.
    const int sndbuf = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, ServicePath("svc").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fds.push_back(fd);
    const uint32_t len = kMaxRequestFrameBytes;
    const char header[4] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                            static_cast<char>(len >> 8), static_cast<char>(len)};
    ASSERT_EQ(write(fd, header, 4), 4);
    // Returns once the server has read all but what the socket holds: the frame is in memory.
    ASSERT_EQ(send(fd, almost.data(), almost.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(almost.size()));
  }
  const long during = ResidentKiB();
  constexpr long kFrameKiB = kMaxRequestFrameBytes >> 10;
  ASSERT_GT(during - before, kFrames * kFrameKiB / 2) << "the frames were not read";
  // Half are ended by the server (a refusal), half by their deadline; every connection object is
  // still held by the server when the memory is counted.
  server_q_.Sync([&] {
    ASSERT_EQ(conns_.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames / 2; ++i) conns_[i]->Cancel();
  });
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(errored_.Wait(kFrameDeadline + 10s)) << i;
  IoQueue().Sync([] {});
  const long after = ResidentKiB();
  std::cout << "[ resident ] " << before << " KiB before, " << during << " KiB with " << kFrames
            << " unfinished frames of " << kFrameKiB << " KiB, " << after
            << " KiB after they ended\n";
  // Most of what the frames took is back; what stays is the connections' own bookkeeping (more of
  // it under a sanitizer), not their frames.
  EXPECT_LT(after - before, (during - before) / 2);
  for (int fd : fds) close(fd);
}

TEST_F(XpcTest, PeerRequirementAdmitsOurSignatureAndRefusesOthers) {
  Serve(kOwnRequirement);
  auto c = Client();
  EXPECT_EQ(Ask(c, "signed"), "echo: signed");
  listener_->Cancel();
  IoQueue().Sync([] {});
  listener_.reset();

  std::filesystem::remove(ServicePath("svc"));
  Serve(
      R"(identifier "com.mirdle.quil" and anchor apple generic and certificate leaf[subject.OU] = "OTHERTEAM1")");
  size_t accepted = 0;
  server_q_.Sync([&] { accepted = conns_.size(); });
  auto refused = Client();
  EXPECT_EQ(Ask(refused, "unsigned").rfind("error:", 0), 0u);
  // Refused as it connected: the server never hears of it.
  IoQueue().Sync([] {});
  server_q_.Sync([&] {
    EXPECT_EQ(conns_.size(), accepted);
    EXPECT_TRUE(errors_.empty());
  });
  EXPECT_NE(Connection::CreateMachService("x", &server_q_, 0)
                ->SetPeerCodeSigningRequirement("anchor apple"),
            0);
}

TEST_F(XpcTest, ProgramReplacedOnAnInheritedConnectionIsRefused) {
  Serve(kOwnRequirement);
  auto c = Client();
  EXPECT_EQ(Ask(c, "before"), "echo: before");
  // A child of ours inherits a fresh connection, proves itself, then becomes /bin/sh and writes
  // one more request on it.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = ServicePath("svc");
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  Dictionary d;
  d.SetData("request", "after exec");
  // The frame of a plain message; a reply is not needed to see the refusal.
  std::string frame;
  {
    std::string body;
    body += '\x01';
    body += '\x00';
    body += std::string(16, '\0');
    auto u32 = [](std::string& out, uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
    };
    u32(body, 1);
    u32(body, 7);
    body += "request";
    u32(body, 10);
    body += "after exec";
    u32(frame, static_cast<uint32_t>(body.size()));
    frame += body;
  }
  std::string printf_arg;
  for (unsigned char ch : frame) {
    char buf[8];
    snprintf(buf, sizeof buf, "\\%03o", ch);
    printf_arg += buf;
  }
  // The child becomes another program only once the server has admitted its connection.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  size_t accepted = 0;
  server_q_.Sync([&] { accepted = conns_.size(); });
  pid_t child = fork();
  if (child == 0) {
    close(go[1]);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
    char b;
    if (read(go[0], &b, 1) != 1) _exit(4);
    dup2(fd, 3);
    execl("/bin/sh", "sh", "-c", "printf \"$0\" >&3; sleep 2", printf_arg.c_str(), nullptr);
    _exit(3);
  }
  close(fd);
  close(go[0]);
  bool admitted = false;
  for (int i = 0; i < 1000 && !admitted; ++i) {
    server_q_.Sync([&] { admitted = conns_.size() > accepted; });
    if (!admitted) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(admitted);
  ASSERT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);
  ASSERT_TRUE(errored_.Wait(10s));
  server_q_.Sync([&] { EXPECT_EQ(errors_.back(), kErrorPeerRefused); });
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace quil::ipc
