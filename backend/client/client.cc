// The application's one call to the guard: routing, registration, the persistent connection to
// the pre-release channel, the cached reply, and the single slot for a state-changing request.
#include "backend/client/client.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "backend/contract/system/utf8.h"

namespace quil::keepawake {
namespace {

using Clock = std::chrono::steady_clock;

const std::string& PreService() {
  static const std::string* name = new std::string(std::string(kServiceName) + ".pre");
  return *name;
}

// The reply of each registration state, built once: every request asks for it.
const JSONDictionary& RegistrationReply(registration::Status status) {
  // The stand-in platform is always a supported system version.
  static const auto* replies = new std::map<registration::Status, JSONDictionary>{
      {registration::Status::kNotRegistered,
       fallbackReply(kPhaseNeedsRegistration, "helper-registration-required", true)},
      {registration::Status::kEnabled, fallbackReply(kPhaseOff, "", true)},
      {registration::Status::kRequiresApproval,
       fallbackReply(kPhaseNeedsApproval, "system-approval-required", true)},
      {registration::Status::kNotFound,
       fallbackReply(kPhaseUnsupported, "helper-not-packaged", false)},
  };
  auto it = replies->find(status);
  return it != replies->end() ? it->second : replies->at(registration::Status::kNotFound);
}

}  // namespace

JSONDictionary ReplyWith(const JSONDictionary& status, const std::string& error) {
  return JSONDictionary{{"status", status}, {"error", error}};
}

// The "response" of a reply event as a dictionary, or none.
std::optional<JSONDictionary> ResponseOf(const ipc::Event& ev) {
  if (ev.type != ipc::EventType::kDictionary) return std::nullopt;
  std::optional<std::string_view> data = ev.dictionary.GetData("response");
  if (!data || data->size() > kMaxJSONDictionaryBytes) return std::nullopt;
  return jsonDictionary(data);
}

std::optional<JSONDictionary> ParseRequest(std::string_view text) {
  if (text.size() > kMaxRequestBytes || !system::ValidUTF8(text)) return std::nullopt;
  return jsonDictionary(text);
}

JSONDictionary InvalidRequestReply() {
  return JSONDictionary{{"error", "invalid-request"},
                        {"status", {{"apps", JSONDictionary::array()}}}};
}

// The state-changing request a call holds the slot for, if any.
struct ClientBridge::Slot {
  bool changing = false;
  uint64_t token = 0;
};

// The connection a request goes over, and whether an earlier request made it.
struct ClientBridge::Link {
  std::shared_ptr<ipc::Connection> connection;
  uint64_t generation = 0;
  bool reused = false;
};

// One request's wait for its reply.
struct ClientBridge::Waiter {
  dispatch::Semaphore done;
  std::mutex mu;
  bool finished = false;   // the reply handler has run
  bool abandoned = false;  // the caller stopped waiting; a late handler frees the slot
  SharedReply result;
  bool undelivered = false;  // the message never left this process
};

ClientBridge::ClientBridge(ClientDeps deps)
    : deps_(std::move(deps)),
      hotspot_(ClientHotspot::New(deps_.platform, deps_.timers)),
      queue_(std::make_unique<dispatch::Queue>(kClientQueueLabel)) {}

ClientBridge::~ClientBridge() {
  std::shared_ptr<ipc::Connection> conn;
  std::shared_ptr<LegacyAttempt> legacy;
  {
    sync::MutexLock lock(mu_);
    conn = std::move(connection_);
    legacy = std::move(legacy_);
    ++generation_;
  }
  if (conn) {
    conn->SetEventHandler([](const ipc::Event&) {});
    conn->Cancel();
  }
  if (legacy) CompleteLegacy(legacy, std::nullopt);
  // A cancelled connection hands its last events to the socket queue, which hands the reply
  // handlers to this bridge's queue: both are run dry before the queue goes.
  for (int i = 0; i < 2; ++i) {
    ipc::IoQueue().Sync([] {});
    queue_->Sync([] {});
  }
  hotspot_->Shutdown();
  std::optional<uint64_t> activity;
  {
    sync::MutexLock lock(activity_mu_);
    activity = std::exchange(activity_, std::nullopt);
  }
  if (activity) deps_.platform->EndActivity(*activity);
}

JSONDictionary ClientBridge::Call(const JSONDictionary& request) {
  if (!request.is_object()) return InvalidRequestReply();
  std::string text;
  try {
    text = request.dump(-1, ' ', false, JSONDictionary::error_handler_t::replace);
  } catch (const std::exception&) {
    return InvalidRequestReply();
  }
  if (text.size() > kMaxRequestBytes) return InvalidRequestReply();
  return Route(request, text);
}

JSONDictionary ClientBridge::Route(const JSONDictionary& request, const std::string& text) {
  if (!deps_.team) return fallbackReply(kPhaseUnsupported, "signed-app-required", false);
  const registration::Status registered = deps_.platform->RegistrationStatus(kDaemonPlist);
  const JSONDictionary& registration = RegistrationReply(registered);
  const MethodInfo* info = FindMethod(StringAt(request, "method").value_or(""));
  const std::optional<Method> method = info ? std::optional<Method>(info->method) : std::nullopt;
  if (method == Method::kCachedStatus) return hotspot_->Decorate(CachedOrInFlight());
  if (info && info->route == Route::kReleaseChannel) return LegacyCall(request, registration);
  if (registered == registration::Status::kNotFound) return registration;  // not supported
  if (method == Method::kRegister) {
    if (Error err = deps_.platform->Register(kDaemonPlist)) {
      return ReplyWith(StatusOf(registration), "helper-registration-failed");
    }
    return RegistrationStatus();
  }
  if (method == Method::kApprovalSettings) {
    deps_.platform->OpenSystemSettingsLoginItems();
    return registration;
  }
  if (info && info->route == Route::kLocal) return LocalOperation(request);
  if (registered != registration::Status::kEnabled) return registration;  // phase not "off"
  return DaemonCall(request, text, registration);
}

JSONDictionary ClientBridge::RegistrationStatus() {
  return RegistrationReply(deps_.platform->RegistrationStatus(kDaemonPlist));
}

JSONDictionary ClientBridge::CachedReply() { return CachedOrInFlight(); }

JSONDictionary ClientBridge::CachedOrInFlight() {
  SharedReply cached;
  bool in_flight;
  {
    sync::MutexLock lock(mu_);
    cached = cached_;
    in_flight = inFlight_;
  }
  if (in_flight && (!cached || ReplyView::Of(*cached).phase == kPhaseOff)) {
    return fallbackReply(kPhaseStarting, "operation-in-flight", true);
  }
  if (cached) return *cached;
  return ReplyWith(StatusOf(fallbackReply(kPhaseRecoveryNeeded, "operation-unverified", true)),
                   "operation-unverified");
}

uint64_t ClientBridge::BeginOperation() {
  sync::MutexLock lock(mu_);
  if (inFlight_) return 0;
  inFlight_ = true;
  token_ = ++operations_;
  return token_;
}

void ClientBridge::EndOperation(uint64_t token) {
  sync::MutexLock lock(mu_);
  if (token != 0 && token == token_) inFlight_ = false;
}

void ClientBridge::MarkDisconnected() {
  JSONDictionary status =
      cached_ ? StatusOf(*cached_)
              : StatusOf(fallbackReply(kPhaseRecoveryNeeded, "helper-disconnected", true));
  status["phase"] = kPhaseRecoveryNeeded;
  status["reason"] = "helper-disconnected";
  cached_ = std::make_shared<const JSONDictionary>(ReplyWith(status, "helper-disconnected"));
  connection_.reset();
  ++generation_;
  lastRevision_ = 0;
  if (reached_) lostAt_ = Clock::now();
  reached_ = false;
}

// Drops the connection of this generation once, whoever learns of its loss first (its error
// event, or a request that met it already down). Returns the reply for the client effects when
// this caller was the first.
std::optional<JSONDictionary> ClientBridge::DropConnection(uint64_t generation) {
  sync::MutexLock lock(mu_);
  if (generation != generation_) return std::nullopt;
  MarkDisconnected();
  return *cached_;
}

void ClientBridge::ConnectionEvent(uint64_t generation, const ipc::Event& ev) {
  if (ev.type == ipc::EventType::kError) {
    if (std::optional<JSONDictionary> cached = DropConnection(generation)) {
      Effects(*cached, std::nullopt);
    }
    return;
  }
  if (ev.type != ipc::EventType::kDictionary) return;
  std::optional<std::string_view> data = ev.dictionary.GetData("status");
  if (!data || data->size() > kMaxJSONDictionaryBytes) return;
  if (std::optional<JSONDictionary> report = jsonDictionary(data)) {
    AcceptStatus(std::make_shared<const JSONDictionary>(std::move(*report)), std::nullopt,
                 generation);
  }
}

void ClientBridge::AcceptStatus(const SharedReply& reply,
                                const std::optional<JSONDictionary>& request, uint64_t generation) {
  if (!reply) return;
  bool fresh, confirmed = false;
  SharedReply cached;
  const ReplyView mine = ReplyView::Of(*reply);
  {
    sync::MutexLock lock(mu_);
    if (generation == generation_) reached_ = true;
    fresh = generation == generation_ && mine.revision >= lastRevision_;
    if (fresh) {
      lastRevision_ = mine.revision;
      cached_ = reply;
    }
    if (generation == generation_ && request && StringAt(*request, "method") == "start" &&
        cached_) {
      // A "sessionId" that is not a text matches nothing.
      const ReplyView held = ReplyView::Of(*cached_);
      confirmed =
          !mine.Failed() &&
          StringAt(StatusOf(*reply), "sessionId") == StringAt(StatusOf(*cached_), "sessionId") &&
          held.OwnedRunning();
    }
    if (confirmed) cached = cached_;
  }
  if (fresh) {
    Effects(*reply, mine, request);
  } else if (confirmed && cached) {
    Effects(*cached, request);
  }
}

// One call may take several connections: a connection kept from earlier requests may be down
// already (the guard restarted) while its error event still waits on the client queue, and a
// restarted guard may not listen yet. Only a message no guard can have read is sent again,
// besides a status question, which may be asked twice; a change that reached a guard which
// then went away is never repeated.
JSONDictionary ClientBridge::DaemonCall(const JSONDictionary& request, const std::string& text,
                                        const JSONDictionary& registration) {
  const std::string method = StringAt(request, "method").value_or("");
  const Slot slot{method != "status", 0};
  if (method == "start" && hotspot_->JoinInFlight()) return InFlight();
  Slot held = slot;
  if (slot.changing && (held.token = BeginOperation()) == 0) return InFlight();
  const Clock::time_point deadline = Clock::now() + deps_.timing().call_wait;
  SharedReply result;
  std::unique_ptr<ListenerWatch> watch;
  bool resent = false;
  for (;;) {
    std::optional<Link> link = Connect(held);
    if (!link) return ReplyWith(StatusOf(registration), "invalid-code-requirement");
    Exchange exchange = Await(Send(*link, request, text, held, deadline), deadline);
    if (!exchange.finished) return Unverified();
    if ((result = std::move(exchange.result))) break;
    LoseConnection(link->generation);
    if (!exchange.undelivered && held.changing) break;
    if (link->reused && !resent) {
      resent = true;
      continue;
    }
    // No guard listens here. One that answered this process a moment ago is most likely being
    // started again by the service manager: the request waits for it to listen, for a while.
    if (!exchange.undelivered || !AwaitRestart(deadline, watch)) break;
  }
  if (held.changing && !result) EndOperation(held.token);
  return Conclude(result);
}

JSONDictionary ClientBridge::InFlight() {
  return ReplyWith(StatusOf(CachedOrInFlight()), "operation-in-flight");
}

std::optional<ClientBridge::Link> ClientBridge::Connect(const Slot& slot) {
  sync::MutexLock lock(mu_);
  const bool reused = connection_ != nullptr;
  if (!connection_) {
    ++generation_;
    lastRevision_ = 0;
    reached_ = false;
    std::shared_ptr<ipc::Connection> conn = deps_.transport->Connect(PreService(), queue_.get());
    if (conn->SetPeerCodeSigningRequirement(peerRequirement(kServiceName, *deps_.team)) != 0) {
      conn->Cancel();
      if (slot.changing && slot.token == token_) inFlight_ = false;
      return std::nullopt;
    }
    const uint64_t bound = generation_;
    conn->SetEventHandler([this, bound](const ipc::Event& ev) { ConnectionEvent(bound, ev); });
    conn->Activate();
    connection_ = std::move(conn);
  }
  return Link{connection_, generation_, reused};
}

std::shared_ptr<ClientBridge::Waiter> ClientBridge::Send(const Link& link,
                                                         const JSONDictionary& request,
                                                         const std::string& text,
                                                         const Slot& slot,
                                                         Clock::time_point deadline) {
  auto waiter = std::make_shared<Waiter>();
  ipc::Dictionary message;
  message.SetData("request", text);
  // The reply is read and handled on this thread, in its turn on the client queue.
  link.connection->SendMessageWithReplyAndWait(
      message, queue_.get(),
      [this, waiter, request, generation = link.generation, slot](const ipc::Event& ev) {
        OnReply(*waiter, ev, request, generation, slot);
      },
      deadline);
  return waiter;
}

void ClientBridge::OnReply(Waiter& waiter, const ipc::Event& ev, const JSONDictionary& request,
                           uint64_t generation, const Slot& slot) {
  SharedReply answer;
  if (std::optional<JSONDictionary> parsed = ResponseOf(ev)) {
    answer = std::make_shared<const JSONDictionary>(std::move(*parsed));
    AcceptStatus(answer, request, generation);
  }
  bool release;
  {
    std::lock_guard<std::mutex> lock(waiter.mu);
    waiter.finished = true;
    waiter.undelivered = ev.type == ipc::EventType::kError && ev.undelivered;
    release = answer != nullptr || waiter.abandoned;
    waiter.result = std::move(answer);
  }
  // Without a reply the waiting caller decides whether the request is sent again.
  if (slot.changing && release) EndOperation(slot.token);
  waiter.done.Signal();
}

ClientBridge::Exchange ClientBridge::Await(const std::shared_ptr<Waiter>& waiter,
                                           Clock::time_point deadline) {
  waiter->done.Wait(std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero()));
  std::lock_guard<std::mutex> lock(waiter->mu);
  // A request not answered in time is left in flight until its reply handler runs.
  if (!waiter->finished) waiter->abandoned = true;
  // A finished waiter is read by nobody else.
  return Exchange{waiter->finished, waiter->undelivered,
                  waiter->finished ? std::move(waiter->result) : nullptr};
}

JSONDictionary ClientBridge::Unverified() {
  JSONDictionary status = StatusOf(CachedOrInFlight());
  status["phase"] = "error";
  status["reason"] = "operation-unverified";
  return ReplyWith(status, "operation-unverified");
}

// The effects of a loss run where its error event would have run them, before the reply of a
// new connection.
void ClientBridge::LoseConnection(uint64_t generation) {
  if (std::optional<JSONDictionary> cached = DropConnection(generation)) {
    queue_->Async([this, cached = std::move(*cached)] { Effects(cached, std::nullopt); });
  }
}

bool ClientBridge::AwaitRestart(Clock::time_point deadline, std::unique_ptr<ListenerWatch>& watch) {
  Clock::time_point until;
  {
    sync::MutexLock lock(mu_);
    until = lostAt_ ? std::min(deadline, *lostAt_ + deps_.timing().restart_wait) : Clock::now();
  }
  if (Clock::now() >= until) return false;
  if (!watch) watch = deps_.transport->WatchListener(PreService());
  watch->Wait(until);
  return Clock::now() < deadline;
}

JSONDictionary ClientBridge::Conclude(const SharedReply& result) {
  JSONDictionary copy = CachedOrInFlight();
  if (result) {
    if (std::string error = StringAt(*result, "error").value_or(""); !error.empty()) {
      copy["error"] = std::move(error);
    }
  } else {
    copy["error"] = "helper-unavailable";
  }
  return hotspot_->Decorate(std::move(copy));
}

}  // namespace quil::keepawake
