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
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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
        if (special_ && special_(raw, e.dictionary)) return;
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
  // Answers a request its own way when it returns true (on the server queue).
  std::function<bool(Connection*, const Dictionary&)> special_;
};

// A message of the server's own, not a reply.
Dictionary Report(const std::string& text) {
  Dictionary d;
  d.SetData("report", text);
  return d;
}

// What the caller of SendMessageWithReplyAndWait reads arrives in order with what the watch
// reads: reports before the reply are handled before it, reports after it after it; an idle
// client queue runs the reply's handler on the caller's thread; several callers at once each get
// their own reply.
TEST_F(XpcTest, ACallerReadsItsOwnReplyInItsTurn) {
  special_ = [](Connection* raw, const Dictionary& d) {
    const std::string request(*d.GetData("request"));
    if (request != "around") return false;
    std::optional<Dictionary> reply = CreateReply(d);
    reply->SetData("response", "middle");
    raw->SendMessage(Report("before"));
    raw->SendMessage(*reply);
    raw->SendMessage(Report("after"));
    return true;
  };
  Serve();
  std::mutex mu;
  std::vector<std::string> seen;
  dispatch::Semaphore after;
  auto c = Connection::CreateMachService("svc", &client_q_, 0);
  c->SetEventHandler([&](const Event& ev) {
    if (ev.type != EventType::kDictionary) return;
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(*ev.dictionary.GetData("report"));
    if (seen.back() == "after") after.Signal();
  });
  c->Activate();
  clients_.push_back(c);
  const auto deadline = [] { return std::chrono::steady_clock::now() + 10s; };
  auto ask = [&](const std::string& text, std::thread::id* ran_on = nullptr) {
    Dictionary d;
    d.SetData("request", text);
    std::string got;
    EXPECT_TRUE(c->SendMessageWithReplyAndWait(
        d, &client_q_,
        [&](const Event& ev) {
          got = ev.type == EventType::kDictionary ? std::string(*ev.dictionary.GetData("response"))
                                                  : "error:" + ev.error;
          if (ran_on) *ran_on = std::this_thread::get_id();
          std::lock_guard<std::mutex> lock(mu);
          seen.push_back("reply " + got);
        },
        deadline()));
    return got;
  };

  std::thread::id ran_on;
  EXPECT_EQ(ask("plain", &ran_on), "echo: plain");
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  EXPECT_EQ(ask("around"), "middle");
  ASSERT_TRUE(after.Wait(10s));
  client_q_.Sync([] {});
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"reply echo: plain", "before", "reply middle",
                                              "after"}));
  }

  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        const std::string text = std::to_string(t) + "." + std::to_string(i);
        if (ask(text) == "echo: " + text) ++right;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(right, 90);
}

// A reply that comes after the caller stopped waiting still reaches its handler, once, read by
// the watch; a connection that ends under a waiting caller gives it the error, as sent.
TEST_F(XpcTest, AWaitThatEndsEarlyLeavesTheReplyToItsHandler) {
  dispatch::Semaphore release;
  std::thread answerer;
  special_ = [&](Connection* raw, const Dictionary& d) {
    const std::string request(*d.GetData("request"));
    if (request == "drop") {
      raw->Cancel();
      return true;
    }
    if (request != "slow") return false;
    std::optional<Dictionary> reply = CreateReply(d);
    reply->SetData("response", "late");
    // Answered from another thread once released, so the server queue stays free.
    answerer = std::thread([raw, reply = *reply, &release] {
      release.Wait(10s);
      raw->SendMessage(reply);
    });
    return true;
  };
  Serve();
  auto c = Client();
  Dictionary d;
  d.SetData("request", "slow");
  std::atomic<int> calls{0};
  dispatch::Semaphore handled;
  std::string got;
  EXPECT_FALSE(c->SendMessageWithReplyAndWait(
      d, &client_q_,
      [&](const Event& ev) {
        ++calls;
        got = std::string(ev.dictionary.GetData("response").value_or("error:" + ev.error));
        handled.Signal();
      },
      std::chrono::steady_clock::now() + 100ms));
  EXPECT_EQ(calls, 0);
  release.Signal();
  const bool answered = handled.Wait(10s);
  server_q_.Sync([] {});  // the answering thread has been made
  if (answerer.joinable()) answerer.join();
  ASSERT_TRUE(answered);
  client_q_.Sync([] {});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, "late");

  d.SetData("request", "drop");
  Event seen;
  EXPECT_TRUE(c->SendMessageWithReplyAndWait(
      d, &client_q_, [&](const Event& ev) { seen = ev; },
      std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(seen.type, EventType::kError);
  EXPECT_EQ(seen.error, kErrorConnectionInterrupted);
  EXPECT_FALSE(seen.undelivered);
}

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
