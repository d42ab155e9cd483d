// The application's one call entry to the guard: routing, registration, the persistent
// connection to the pre-release channel, legacy calls over the release channel, the cached
// reply, and the single slot for a state-changing request.
#include "backend/client/client.h"

#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "backend/contract/system/native_text.h"
#include "backend/contract/system/utf8.h"
#include "backend/primitives/fd/fd.h"

namespace quil::keepawake {
namespace {

struct GuardCallState {
  sync::Mutex mu;
  // Made before the state is shared and never changed.
  dispatch::Queue* queue = nullptr;
  std::optional<JSONDictionary> cached QUIL_GUARDED_BY(mu);
  uint64_t lastRevision QUIL_GUARDED_BY(mu) = 0;
  bool inFlight QUIL_GUARDED_BY(mu) = false;
  uint64_t operations QUIL_GUARDED_BY(mu) = 0;
  uint64_t token QUIL_GUARDED_BY(mu) = 0;
  std::shared_ptr<ipc::Connection> connection QUIL_GUARDED_BY(mu);
  uint64_t generation QUIL_GUARDED_BY(mu) = 0;
  std::shared_ptr<QuilLegacyAttempt> legacy QUIL_GUARDED_BY(mu);
  // The guard has spoken over the current connection.
  bool reached QUIL_GUARDED_BY(mu) = false;
  // When a connection over which the guard had spoken was lost: until the restart wait has
  // passed from then, a guard that does not listen is taken to be restarting.
  std::optional<std::chrono::steady_clock::time_point> lostAt QUIL_GUARDED_BY(mu);
};

GuardCallState& ensureGuardCallState() {
  static GuardCallState* state = [] {
    auto* s = new GuardCallState();
    s->queue = new dispatch::Queue(kClientQueueLabel);
    return s;
  }();
  return *state;
}

JSONDictionary Answer(const JSONDictionary& status, const std::string& error) {
  return JSONDictionary{{"status", status}, {"error", error}};
}

bool ValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const system::Rune r = system::DecodeRune(text, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

std::optional<JSONDictionary> requestDictionary(std::string_view text) {
  if (text.size() > kMaxRequestBytes || !ValidUTF8(text)) return std::nullopt;
  return jsonDictionary(text);
}

// The "response" of a reply event as a dictionary, or none.
std::optional<JSONDictionary> ResponseOf(const ipc::Event& ev) {
  if (ev.type != ipc::EventType::kDictionary) return std::nullopt;
  std::optional<std::string_view> data = ev.dictionary.GetData("response");
  if (!data || data->size() > kMaxJSONDictionaryBytes) return std::nullopt;
  return jsonDictionary(data);
}

uint64_t beginOperation() {
  GuardCallState& g = ensureGuardCallState();
  sync::MutexLock lock(g.mu);
  if (g.inFlight) return 0;
  g.inFlight = true;
  g.token = ++g.operations;
  return g.token;
}

void endOperation(uint64_t token) {
  GuardCallState& g = ensureGuardCallState();
  sync::MutexLock lock(g.mu);
  if (token != 0 && token == g.token) g.inFlight = false;
}

void markDisconnected(GuardCallState& g) QUIL_REQUIRES(g.mu) {
  JSONDictionary status =
      g.cached ? StatusOf(*g.cached)
               : StatusOf(fallbackReply(kPhaseRecoveryNeeded, "helper-disconnected", true));
  status["phase"] = kPhaseRecoveryNeeded;
  status["reason"] = "helper-disconnected";
  g.cached = Answer(status, "helper-disconnected");
  g.connection.reset();
  ++g.generation;
  g.lastRevision = 0;
  if (g.reached) g.lostAt = std::chrono::steady_clock::now();
  g.reached = false;
}

// Drops the connection of this generation once, whoever learns of its loss first (its error
// event, or a request that met it already down). Returns the reply for the client effects when
// this caller was the first.
std::optional<JSONDictionary> dropConnection(uint64_t generation) {
  GuardCallState& g = ensureGuardCallState();
  sync::MutexLock lock(g.mu);
  if (generation != g.generation) return std::nullopt;
  markDisconnected(g);
  return g.cached;
}

// Wakes a request that waits for a restarted guard: the guard binds its socket anew, which
// changes the socket's directory. Binding precedes listening by a moment, so a change is
// followed by quick looks; without one, a look now and then covers a watch that cannot be set.
class SocketWatch {
 public:
  explicit SocketWatch(const std::string& socket) : name_(socket.substr(socket.rfind('/') + 1)) {
    fd_.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    const std::string dir = socket.substr(0, socket.rfind('/'));
    if (fd_ && inotify_add_watch(fd_.get(), dir.empty() ? "/" : dir.c_str(),
                                 IN_CREATE | IN_ATTRIB | IN_MOVED_TO) < 0) {
      fd_.reset();
    }
  }

  // Returns when the socket changed, after a short look-again interval, or at until.
  void Wait(std::chrono::steady_clock::time_point until) {
    using namespace std::chrono;
    const milliseconds pace = changed_ ? milliseconds(20) : milliseconds(250);
    const auto left = duration_cast<milliseconds>(until - steady_clock::now()) + milliseconds(1);
    const int timeout = static_cast<int>(std::clamp(left, milliseconds(0), pace).count());
    changed_ = false;
    if (!fd_) {
      std::this_thread::sleep_for(milliseconds(timeout));
      return;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, timeout) <= 0) return;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(fd_.get(), buf, sizeof buf)) > 0) {
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len > 0 && name_ == ev->name) changed_ = true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

 private:
  std::string name_;
  Fd fd_;
  bool changed_ = false;
};

std::atomic<uint64_t> guard_waits{0};

void ConnectionEvent(uint64_t generation, const ipc::Event& ev) {
  if (ev.type == ipc::EventType::kError) {
    if (std::optional<JSONDictionary> cached = dropConnection(generation)) {
      quilGuardClientEffects(*cached, std::nullopt);
    }
    return;
  }
  if (ev.type != ipc::EventType::kDictionary) return;
  std::optional<std::string_view> data = ev.dictionary.GetData("status");
  if (!data || data->size() > kMaxJSONDictionaryBytes) return;
  acceptStatus(jsonDictionary(data), std::nullopt, generation);
}

}  // namespace

JSONDictionary registrationStatus() {
  // The stand-in platform is always a supported system version.
  switch (CurrentClientPlatform()->RegistrationStatus(kDaemonPlist)) {
    case registration::Status::kNotRegistered:
      return fallbackReply(kPhaseNeedsRegistration, "helper-registration-required", true);
    case registration::Status::kEnabled:
      return fallbackReply(kPhaseOff, "", true);
    case registration::Status::kRequiresApproval:
      return fallbackReply(kPhaseNeedsApproval, "system-approval-required", true);
    case registration::Status::kNotFound:
      break;
  }
  return fallbackReply(kPhaseUnsupported, "helper-not-packaged", false);
}

JSONDictionary quilGuardCachedReply() {
  GuardCallState& g = ensureGuardCallState();
  std::optional<JSONDictionary> cached;
  bool in_flight;
  {
    sync::MutexLock lock(g.mu);
    cached = g.cached;
    in_flight = g.inFlight;
  }
  if (in_flight && (!cached || ReplyView::Of(*cached).phase == kPhaseOff)) {
    return fallbackReply(kPhaseStarting, "operation-in-flight", true);
  }
  if (cached) return *cached;
  return Answer(StatusOf(fallbackReply(kPhaseRecoveryNeeded, "operation-unverified", true)),
                "operation-unverified");
}

void acceptStatus(const std::optional<JSONDictionary>& reply,
                  const std::optional<JSONDictionary>& request, uint64_t generation) {
  if (!reply) return;
  GuardCallState& g = ensureGuardCallState();
  bool fresh, confirmed = false;
  std::optional<JSONDictionary> cached;
  {
    sync::MutexLock lock(g.mu);
    const ReplyView mine = ReplyView::Of(*reply);
    if (generation == g.generation) g.reached = true;
    fresh = generation == g.generation && mine.revision >= g.lastRevision;
    if (fresh) {
      g.lastRevision = mine.revision;
      g.cached = *reply;
    }
    if (generation == g.generation && request && StringAt(*request, "method") == "start" &&
        g.cached) {
      // A "sessionId" that is not a text matches nothing.
      const ReplyView held = ReplyView::Of(*g.cached);
      confirmed =
          !mine.Failed() &&
          StringAt(StatusOf(*reply), "sessionId") == StringAt(StatusOf(*g.cached), "sessionId") &&
          held.OwnedRunning();
    }
    cached = g.cached;
  }
  if (fresh) {
    quilGuardClientEffects(*reply, request);
  } else if (confirmed && cached) {
    quilGuardClientEffects(*cached, request);
  }
}

JSONDictionary daemonCall(const JSONDictionary& request, std::string_view text,
                          const std::string& team, const JSONDictionary& registration) {
  using Clock = std::chrono::steady_clock;
  GuardCallState& g = ensureGuardCallState();
  const std::string method = StringAt(request, "method").value_or("");
  const bool changing = method != "status";
  if (method == "start" && quilGuardEffectsInFlight() == 1) {
    return Answer(StatusOf(quilGuardCachedReply()), "operation-in-flight");
  }
  uint64_t token = 0;
  if (changing) {
    token = beginOperation();
    if (token == 0) return Answer(StatusOf(quilGuardCachedReply()), "operation-in-flight");
  }
  const ClientTiming timing = CurrentClientTiming();
  const Clock::time_point deadline = Clock::now() + timing.call_wait;
  struct Waiter {
    dispatch::Semaphore done;
    std::mutex mu;
    bool finished = false;   // the reply handler has run
    bool abandoned = false;  // the caller stopped waiting; a late handler frees the slot
    std::optional<JSONDictionary> result;
    bool undelivered = false;  // the message never left this process
  };
  std::optional<JSONDictionary> result;
  std::unique_ptr<SocketWatch> watch;
  bool resent = false;
  // One call may take several connections: a connection kept from earlier requests may be down
  // already (the guard restarted) while its error event still waits on the client queue, and a
  // restarted guard may not listen yet. Only a message no guard can have read is sent again,
  // besides a status question, which may be asked twice; a change that reached a guard which
  // then went away is never repeated.
  for (;;) {
    std::shared_ptr<ipc::Connection> connection;
    uint64_t generation;
    bool reused;
    {
      sync::MutexLock lock(g.mu);
      reused = g.connection != nullptr;
      if (!g.connection) {
        ++g.generation;
        g.lastRevision = 0;
        g.reached = false;
        auto conn =
            ipc::Connection::CreateMachService(std::string(kServiceName) + ".pre", g.queue, 0);
        if (conn->SetPeerCodeSigningRequirement(peerRequirement(kServiceName, team)) != 0) {
          conn->Cancel();
          if (changing && token == g.token) g.inFlight = false;
          return Answer(StatusOf(registration), "invalid-code-requirement");
        }
        const uint64_t bound = g.generation;
        conn->SetEventHandler([bound](const ipc::Event& ev) { ConnectionEvent(bound, ev); });
        conn->Activate();
        g.connection = conn;
      }
      connection = g.connection;
      generation = g.generation;
    }
    auto waiter = std::make_shared<Waiter>();
    auto on_reply = [waiter, request, generation, changing, token](const ipc::Event& ev) {
      std::optional<JSONDictionary> answer = ResponseOf(ev);
      if (answer) acceptStatus(answer, request, generation);
      bool release;
      {
        std::lock_guard<std::mutex> lock(waiter->mu);
        waiter->finished = true;
        waiter->undelivered = ev.type == ipc::EventType::kError && ev.undelivered;
        release = answer.has_value() || waiter->abandoned;
        waiter->result = std::move(answer);
      }
      // Without a reply the waiting caller decides whether the request is sent again.
      if (changing && release) endOperation(token);
      waiter->done.Signal();
    };
    ipc::Dictionary message;
    message.SetData("request", text);
    connection->SendMessageWithReply(message, g.queue, on_reply);
    waiter->done.Wait(std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero()));
    bool finished, undelivered;
    {
      std::lock_guard<std::mutex> lock(waiter->mu);
      finished = waiter->finished;
      if (!finished) waiter->abandoned = true;
      result = waiter->result;
      undelivered = waiter->undelivered;
    }
    if (!finished) {
      // Left in flight until its reply handler runs, however late.
      JSONDictionary status = StatusOf(quilGuardCachedReply());
      status["phase"] = "error";
      status["reason"] = "operation-unverified";
      return Answer(status, "operation-unverified");
    }
    if (result) break;
    // The connection is down. The effects of the loss run where its error event would have run
    // them, before the reply of a new connection.
    if (std::optional<JSONDictionary> cached = dropConnection(generation)) {
      g.queue->Async(
          [cached = std::move(*cached)] { quilGuardClientEffects(cached, std::nullopt); });
    }
    if (!undelivered && changing) break;
    if (reused && !resent) {
      resent = true;
      continue;
    }
    if (!undelivered) break;
    // No guard listens here. One that answered this process a moment ago is most likely being
    // started again by the service manager: the request waits for it to listen, for a while.
    Clock::time_point until;
    {
      sync::MutexLock lock(g.mu);
      until = g.lostAt ? std::min(deadline, *g.lostAt + timing.restart_wait) : Clock::now();
    }
    if (Clock::now() >= until) break;
    if (!watch) {
      watch = std::make_unique<SocketWatch>(ipc::ServicePath(std::string(kServiceName) + ".pre"));
      guard_waits.fetch_add(1);
    }
    watch->Wait(until);
    if (Clock::now() >= deadline) break;
  }
  if (changing && !result) endOperation(token);
  JSONDictionary copy = quilGuardCachedReply();
  if (result) {
    const ReplyView answer = ReplyView::Of(*result);
    if (answer.Failed()) copy["error"] = answer.error;
  } else {
    copy["error"] = "helper-unavailable";
  }
  return quilGuardDecorateReply(copy);
}

void acceptLegacyResult(const std::optional<JSONDictionary>& result, const JSONDictionary& request,
                        uint64_t generation) {
  const std::string method = StringAt(request, "method").value_or("");
  if (method == "legacy-status" || method == "handoff-prepare" || !result) return;
  if (isKnownPhase(ReplyView::Of(*result).phase)) {
    acceptStatus(result, request, generation);
  }
}

JSONDictionary legacyCall(const JSONDictionary& request, const std::string& team,
                          const JSONDictionary& registration) {
  GuardCallState& g = ensureGuardCallState();
  const std::string method = StringAt(request, "method").value_or("");
  const bool changing = method != "legacy-status";
  uint64_t token = 0;
  if (changing) {
    token = beginOperation();
    if (token == 0) return Answer(StatusOf(quilGuardCachedReply()), "operation-in-flight");
  }
  auto attempt = std::make_shared<QuilLegacyAttempt>();
  attempt->operation = token;
  attempt->connection = ipc::Connection::CreateMachService(kServiceName, g.queue, 0);
  std::shared_ptr<ipc::Connection> connection = attempt->connection;
  if (connection->SetPeerCodeSigningRequirement(peerRequirement(kServiceName, team)) != 0) {
    endOperation(token);
    connection->Cancel();
    attempt->connection.reset();
    return Answer(StatusOf(registration), "invalid-code-requirement");
  }
  uint64_t generation;
  {
    sync::MutexLock lock(g.mu);
    if (changing) g.legacy = attempt;
    generation = g.generation;
  }
  struct Waiter {
    dispatch::Semaphore done;
    std::optional<JSONDictionary> result;  // written once, under the call lock
  };
  auto waiter = std::make_shared<Waiter>();
  // Runs at most once per attempt, whichever of reply, error or time-out comes first.
  auto complete = [attempt, waiter, request, generation, changing,
                   token](std::optional<JSONDictionary> result) {
    GuardCallState& st = ensureGuardCallState();
    {
      sync::MutexLock lock(st.mu);
      if (attempt->finished) return;
      attempt->finished = true;
      waiter->result = result;
      if (st.legacy == attempt) st.legacy.reset();
    }
    if (changing) acceptLegacyResult(result, request, generation);
    endOperation(token);
    std::shared_ptr<ipc::Connection> conn;
    {
      sync::MutexLock lock(st.mu);
      conn = std::move(attempt->connection);
    }
    if (conn) {
      conn->SetEventHandler([](const ipc::Event&) {});
      conn->Cancel();
    }
    waiter->done.Signal();
  };
  // The attempt, its connection and this handler hold each other until the first completion,
  // which drops the connection and replaces the handler.
  connection->SetEventHandler([complete](const ipc::Event& ev) {
    if (ev.type == ipc::EventType::kError) complete(std::nullopt);
  });
  connection->Activate();
  JSONDictionary copy = request;
  if (method == "legacy-status") copy["method"] = "status";
  if (method == "legacy-recover") copy["method"] = "recover";
  std::string text;
  try {
    text = copy.dump(-1, ' ', false, JSONDictionary::error_handler_t::replace);
  } catch (const std::exception&) {
    complete(std::nullopt);
  }
  if (!text.empty()) {
    ipc::Dictionary message;
    message.SetData("request", text);
    connection->SendMessageWithReply(
        message, g.queue, [complete](const ipc::Event& ev) { complete(ResponseOf(ev)); });
  }
  const bool done = waiter->done.Wait(CurrentClientTiming().call_wait);
  if (!done && !changing) connection->Cancel();  // its error event completes the attempt
  std::optional<JSONDictionary> result;
  if (done) {
    sync::MutexLock lock(g.mu);
    result = waiter->result;
  }
  if (!result) return Answer(StatusOf(registration), "operation-unverified");
  return *result;
}

JSONDictionary ClientCall(std::string_view text) {
  ensureGuardCallState();
  std::optional<JSONDictionary> request = requestDictionary(text);
  if (!request) {
    return JSONDictionary{{"error", "invalid-request"},
                          {"status", {{"apps", JSONDictionary::array()}}}};
  }
  const std::optional<std::string> team = signingTeamIdentifier(kApplicationIdentifier);
  if (!team) return fallbackReply(kPhaseUnsupported, "signed-app-required", false);
  const JSONDictionary registration = registrationStatus();
  const MethodInfo* info = FindMethod(StringAt(*request, "method").value_or(""));
  const std::optional<Method> method = info ? std::optional<Method>(info->method) : std::nullopt;
  if (method == Method::kCachedStatus) return quilGuardDecorateReply(quilGuardCachedReply());
  if (info && info->route == Route::kReleaseChannel) {
    return legacyCall(*request, *team, registration);
  }
  const ReplyView registered = ReplyView::Of(registration);
  if (!registered.supported) return registration;
  if (method == Method::kRegister) {
    if (Error err = CurrentClientPlatform()->Register(kDaemonPlist)) {
      return Answer(StatusOf(registration), "helper-registration-failed");
    }
    return registrationStatus();
  }
  if (method == Method::kApprovalSettings) {
    CurrentClientPlatform()->OpenSystemSettingsLoginItems();
    return registration;
  }
  if (info && info->route == Route::kLocal) return quilGuardLocalOperation(*request);
  if (registered.phase != kPhaseOff) return registration;
  return daemonCall(*request, text, *team, registration);
}

namespace testing_only {
uint64_t GuardWaits() { return guard_waits.load(); }

void ResetClient() {
  GuardCallState& g = ensureGuardCallState();
  std::shared_ptr<ipc::Connection> conn;
  {
    sync::MutexLock lock(g.mu);
    conn = std::move(g.connection);
    g.cached.reset();
    g.lastRevision = 0;
    g.inFlight = false;
    g.token = 0;
    ++g.generation;
    g.legacy.reset();
    g.reached = false;
    g.lostAt.reset();
  }
  if (conn) {
    conn->SetEventHandler([](const ipc::Event&) {});
    conn->Cancel();
  }
  g.queue->Sync([] {});
  ClientState& s = ensureClientState();
  s.networkQueue->Sync([] {});
  s.keychainQueue->Sync([] {});
  std::unique_ptr<ClientPathMonitor> monitor;
  std::unique_ptr<dispatch::Timer> timer;
  void* activity = nullptr;
  {
    sync::MutexLock lock(s.mu);
    monitor = std::move(s.monitor);
    timer = std::move(s.retryTimer);
    activity = s.activity;
    s.activity = nullptr;
    s.word = "not-enabled";
    ++s.generation;
    s.retries = 0;
    s.session.reset();
    s.ssid.reset();
    s.scope.reset();
    s.online = s.joinInFlight = s.associating = false;
    s.joinOperation = 0;
    s.queued.reset();
    s.keychainSaveInFlight = false;
    s.location.reset();
  }
  if (monitor) monitor->Cancel();
  if (timer) timer->Cancel();
  if (activity) quilEndProcessActivity(activity);
  s.networkQueue->Sync([] {});
  ClearArmedDelays();
}
}  // namespace testing_only

}  // namespace quil::keepawake

extern "C" char* quilGuardClientCall(const char* request) {
  namespace ka = quil::keepawake;
  try {
    return quil::system::MallocJSON(
        ka::ClientCall(request != nullptr ? std::string_view(request) : ""));
  } catch (const std::exception&) {
    return nullptr;
  }
}
