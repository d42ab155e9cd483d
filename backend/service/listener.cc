#include "backend/service/listener.h"

#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "backend/contract/system/records.h"
#include "backend/linux/dispatch/dispatch.h"
#include "backend/linux/peers/peers.h"
#include "backend/primitives/logline/logline.h"

namespace quil::keepawake {
namespace {

std::atomic<GuardService*> installed{nullptr};

bool PayloadAcceptable(const std::optional<std::string_view>& payload) {
  return payload && !payload->empty() && payload->size() <= kMaxRequestBytes &&
         payload->find('\0') == std::string_view::npos;
}

// Takes one or more decimal digits from the front of text.
bool TakeDigits(std::string_view& text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  text.remove_prefix(n);
  return n > 0;
}

bool TakeLiteral(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

}  // namespace

bool ServableVersion(std::string_view v) {
  // N.N.N, optionally followed by "-pre.N" or "-beta.N", and nothing else.
  if (!TakeDigits(v) || !TakeLiteral(v, ".") || !TakeDigits(v) || !TakeLiteral(v, ".") ||
      !TakeDigits(v)) {
    return false;
  }
  if (v.empty()) return true;
  return (TakeLiteral(v, "-pre.") || TakeLiteral(v, "-beta.")) && TakeDigits(v) && v.empty();
}

int setPeerRequirement(ipc::Connection& connection, const std::string& requirement) {
  return connection.SetPeerCodeSigningRequirement(requirement);
}

void recordSession(QuilGuardConnection& record, std::string_view method, const Snapshot& status,
                   const Error& err) {
  if (method != "start" || err || !status.Owned || status.Phase != kPhaseRunning) return;
  record.sessionID = status.SessionID;
}

const std::string& payloadRejection() {
  static const std::string* text = [] {
    JSONDictionary reply = fallbackReply(kPhaseError, "invalid-request", true);
    reply["error"] = "invalid-request";
    return new std::string(reply.dump());
  }();
  return *text;
}

ServiceSettings ServiceSettings::ForVersion(std::string version) {
  ServiceSettings s;
  s.prerelease = version.find("-pre.") != std::string::npos;
  s.version = std::move(version);
  return s;
}

// The tick timer and the newest status it follows. Statuses arrive from any thread; only a
// status that would switch the timer costs a hop to the main queue.
struct GuardService::TickControl : std::enable_shared_from_this<TickControl> {
  // Held while a tick runs, and by the service's destructor while it lets go of the service.
  std::mutex gate;
  GuardService* service = nullptr;
  // The newest revision seen and whether it shows a supervised lease: revision << 1 | active.
  std::atomic<uint64_t> latest{0};
  // Whether the timer runs, as last switched on the main queue.
  std::atomic<bool> running{false};
  // Main queue only.
  std::unique_ptr<dispatch::Timer> timer;

  static void Fire(const std::weak_ptr<TickControl>& weak) {
    std::shared_ptr<TickControl> self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->gate);
    if (self->service != nullptr) self->service->Tick();
  }

  // Main queue.
  void Switch(bool on) {
    using namespace std::chrono_literals;
    if (on && !timer) {
      std::weak_ptr<TickControl> weak = weak_from_this();
      timer = std::make_unique<dispatch::Timer>(dispatch::MainQueue(), 1s, 1s, 100ms,
                                                [weak] { Fire(weak); });
      timer->Start();
    } else if (!on && timer) {
      timer->Cancel();
      timer.reset();
    }
    running = on;
  }

  // Main queue: brings the timer in line with the newest status, which may move on meanwhile.
  void Follow() {
    for (;;) {
      const bool want = (latest.load() & 1) != 0;
      Switch(want);
      if (((latest.load() & 1) != 0) == want) return;
    }
  }
};

GuardService::GuardService(std::unique_ptr<Engine> engine, ServiceSettings settings)
    : settings_(std::move(settings)),
      engine_(std::move(engine)),
      registry_(std::make_shared<Registry>()),
      tick_(std::make_shared<TickControl>()) {
  tick_->service = this;
  notifier_ = [this](const Peer& owner, const Error& err, const Snapshot& status) {
    notifyDaemonStatus(owner, err, status);
  };
}

GuardService::~GuardService() {
  GuardService* self = this;
  installed.compare_exchange_strong(self, nullptr);
  {
    std::lock_guard<std::mutex> lock(tick_->gate);
    tick_->service = nullptr;
  }
  dispatch::MainQueue().Async([tick = tick_] { tick->Switch(false); });
  // After this, no event of a listener or a connection reaches the service.
  ipc::IoQueue().Sync([this] {
    for (auto& listener : listeners_) {
      listener->SetEventHandler([](const ipc::Event&) {});
      listener->Cancel();
    }
    for (auto& record : *registry_) {
      record->dead = true;
      if (!record->connection) continue;
      record->connection->SetEventHandler([](const ipc::Event&) {});
      record->connection->Cancel();
      record->connection.reset();
    }
    registry_->clear();
  });
}

GuardService* GuardService::Installed() { return installed.load(std::memory_order_acquire); }

Error GuardService::Install() {
  GuardService* expected = nullptr;
  if (!installed.compare_exchange_strong(expected, this, std::memory_order_acq_rel) &&
      expected != this) {
    return Error::New("daemon-already-running");
  }
  return {};
}

DaemonAnswer GuardService::Dispatch(std::string_view request, const Peer& caller) {
  return DispatchText(engine_.get(), caller, notifier_, request);
}

void GuardService::Tick() {
  try {
    const Peer owner = engine_->LeaseOwner().value_or(Peer{});
    Error err = engine_->Tick();
    const Snapshot status = engine_->Snapshot(owner);
    logFailure("tick", status, err);
    notifyDaemonStatus(owner, err, status);
  } catch (const std::exception&) {
    // Out of memory mid-tick: the next tick supervises again.
  }
}

void GuardService::Disconnect(const Peer& peer, const std::string& session) {
  try {
    if (Error err = engine_->Disconnected(peer, {session})) {
      logFailure("disconnect", engine_->Snapshot(peer), err);
    }
  } catch (const std::exception&) {
    // The tick below still supervises the owner's liveness.
  }
  Tick();
}

void GuardService::notifyDaemonStatus(const Peer& owner, const Error& err, const Snapshot& status) {
  std::string text;
  try {
    text = EncodeDaemonReply(status, err);
  } catch (const std::exception&) {
    return;  // nothing is sent when the report cannot be written
  }
  applyStatusToTick(status.Phase, status.Reason, status.Revision);
  if (settings_.report) {
    settings_.report(text, owner);
    return;
  }
  Broadcast(std::move(text), owner.UID, static_cast<int32_t>(owner.PID), owner.Start);
}

void GuardService::Broadcast(std::string reply, uint32_t uid, int32_t pid, uint64_t start) {
  // A status without an owner (the tick after a lease is gone) names no process, and every
  // connection names one: it goes to nobody.
  if (pid < 2 || start == 0) return;
  try {
    ipc::IoQueue().Async([registry = registry_, data = std::move(reply), uid, pid, start] {
      for (const auto& record : *registry) {
        if (record->dead || !record->connection) continue;
        if (record->uid != uid || record->pid != pid || record->start != start) continue;
        ipc::Dictionary message;
        message.SetData("status", data);
        record->connection->SendMessage(message);
      }
    });
  } catch (const std::exception&) {
    // A report that cannot be queued is dropped; the next tick reports again.
  }
}

void GuardService::applyStatusToTick(std::string_view phase, std::string_view reason,
                                     uint64_t revision) {
  if (!isKnownPhase(std::string(phase)) || revision == 0) return;
  const bool active = IsSupervisedPhase(phase, reason);
  const uint64_t packed = revision << 1 | (active ? 1 : 0);
  uint64_t seen = tick_->latest.load();
  do {
    if (revision <= seen >> 1) return;  // an older or equal revision changes nothing
  } while (!tick_->latest.compare_exchange_weak(seen, packed));
  if (tick_->running.load() == active) return;
  dispatch::MainQueue().Async([tick = tick_] { tick->Follow(); });
}

bool GuardService::TickTimerOn() const {
  bool on = false;
  dispatch::MainQueue().Sync([&] { on = tick_->timer != nullptr; });
  return on;
}

uint64_t GuardService::LastAppliedRevision() const { return tick_->latest.load() >> 1; }

size_t GuardService::RegistrySize() const {
  size_t n = 0;
  ipc::IoQueue().Sync([&] { n = registry_->size(); });
  return n;
}

void GuardService::RemoveFromRegistry(const QuilGuardConnection* record) {
  auto& reg = *registry_;
  reg.erase(
      std::remove_if(reg.begin(), reg.end(), [&](const auto& r) { return r.get() == record; }),
      reg.end());
}

void GuardService::HandleMessage(const std::shared_ptr<QuilGuardConnection>& record,
                                 const ipc::Dictionary& message) {
  // A stopping guard answers nothing more; the client sees the connection close.
  if (stopping_) return;
  std::optional<ipc::Dictionary> reply = ipc::CreateReply(message);
  if (!reply) return;
  std::shared_ptr<ipc::Connection> conn = record->connection;
  if (!conn) return;
  std::optional<std::string_view> payload = message.GetData("request");
  if (!PayloadAcceptable(payload)) {
    reply->SetData("response", payloadRejection());
    conn->SendMessage(*reply);
    return;
  }
  DaemonAnswer answer =
      Dispatch(*payload, Peer{record->uid, record->pid, record->start, record->pre});
  logFailure(answer.method, answer.status, answer.err);
  applyStatusToTick(answer.status.Phase, answer.status.Reason, answer.status.Revision);
  recordSession(*record, answer.method, answer.status, answer.err);
  reply->TakeData("response", std::move(answer.text));
  conn->SendMessage(*reply);
}

void GuardService::HandleConnectionEvent(const std::shared_ptr<QuilGuardConnection>& record,
                                         const ipc::Event& ev) {
  if (ev.type == ipc::EventType::kError) {
    if (record->dead) return;
    record->dead = true;
    RemoveFromRegistry(record.get());
    Disconnect(Peer{record->uid, record->pid, record->start, record->pre},
               record->sessionID.value_or(""));
    if (record->connection) record->connection->SetEventHandler([](const ipc::Event&) {});
    record->connection.reset();
    return;
  }
  if (record->dead) return;
  if (ev.type == ipc::EventType::kDictionary) HandleMessage(record, ev.dictionary);
}

void GuardService::Accept(bool pre_channel, const std::string& requirement, const ipc::Event& ev) {
  if (ev.type != ipc::EventType::kConnection || !ev.connection) return;
  if (stopping_) {
    ev.connection->Cancel();
    return;
  }
  // The transport admitted only peers that meet the channel's requirement, and named the process
  // as it did so. Root processes and processes that cannot be named are refused here, before
  // they take a place; every other connection is that process's from now on, for its replies
  // and its statuses alike.
  const uint32_t uid = ev.connection->GetEUID();
  const int32_t pid = ev.connection->GetPID();
  const uint64_t start = ev.connection->GetPeerStart();
  if (uid == 0 || pid < 2 || start == 0) {
    ev.connection->Cancel();
    return;
  }
  // A connection over the limit, or over its user's share of it, is refused as it comes, so that
  // no user can keep the others out.
  auto& reg = *registry_;
  const auto held =
      std::count_if(reg.begin(), reg.end(), [&](const auto& r) { return r->uid == uid; });
  if (reg.size() >= kMaxConnections || static_cast<size_t>(held) >= kMaxConnectionsPerUser) {
    ev.connection->Cancel();
    return;
  }
  auto record = std::make_shared<QuilGuardConnection>();
  record->connection = ev.connection;
  record->uid = uid;
  record->pid = pid;
  record->start = start;
  record->pre = pre_channel && settings_.prerelease;
  reg.push_back(record);
  if (setPeerRequirement(*ev.connection, requirement) != 0) {
    RemoveFromRegistry(record.get());
    ev.connection->Cancel();
    record->connection.reset();
    return;
  }
  ev.connection->SetTargetQueue(&ipc::IoQueue());
  // The handler and the record refer to each other until the connection's error event, which
  // clears both.
  ev.connection->SetEventHandler(
      [this, record](const ipc::Event& e) { HandleConnectionEvent(record, e); });
  ev.connection->Activate();
}

bool GuardService::Listen() {
  try {
    const std::optional<std::string> team = signingTeamIdentifier(kServiceName);
    if (!team || geteuid() != 0) return false;
    if (!ServableVersion(settings_.version)) return false;
    const std::string base = peerRequirement(kApplicationIdentifier, *team);
    // The transport's own queue is the server queue: a request is read, served and answered on
    // one thread.
    dispatch::Queue* queue = &ipc::IoQueue();
    for (bool pre : {false, true}) {
      const std::string requirement =
          pre ? base + " and info[CFBundleVersion] = \"" + settings_.version + "\"" : base;
      const std::string name = pre ? std::string(kServiceName) + ".pre" : kServiceName;
      auto listener = ipc::Connection::CreateMachService(name, queue, ipc::kListenerFlag);
      listeners_.push_back(listener);
      if (setPeerRequirement(*listener, requirement) != 0) return false;
      listener->SetEventHandler(
          [this, pre, requirement](const ipc::Event& ev) { Accept(pre, requirement, ev); });
      listener->Activate();
      if (!listener->ListenError().empty()) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Error GuardService::Stop() {
  Error err;
  Peer owner;
  bool held = false;
  // On the server queue, requests are served one at a time: none runs beside the teardown, and
  // none is served after it. The listeners close first (their cancellation is queued behind this
  // task), so no client connects while the teardown runs only to find its request unanswered.
  ipc::IoQueue().Sync([&] {
    stopping_ = true;
    for (auto& listener : listeners_) listener->Cancel();
  });
  ipc::IoQueue().Sync([&] {
    try {
      if (std::optional<Peer> current = engine_->LeaseOwner()) {
        owner = *current;
        held = true;
        err = engine_->Stop("helper-stopped");
        const Snapshot status = engine_->Snapshot(owner);
        logFailure("stop", status, err);
        notifyDaemonStatus(owner, err, status);
      }
    } catch (const std::exception& e) {
      err = Error::New(e.what());
    }
  });
  // The last status was queued behind the task above; this lets it reach the socket before the
  // connections close.
  ipc::IoQueue().Sync([] {});
  if (held && !err) logline::Write("INFO", "lease_undone", {{"reason", "helper-stopped"}});
  return err;
}

void GuardService::logFailure(std::string_view what, const Snapshot& status, const Error& err) {
  if (!err) return;
  // A refusal is one word and changed nothing; a failure leaves the lease to recovery, or
  // carries the cause the machine gave (pmset's own words among them).
  const std::string& text = err.Text();
  const bool caused = text.find_first_of(": \n") != std::string::npos;
  if (status.Phase != kPhaseRecoveryNeeded && !caused) return;
  const std::string line = logline::Format(
      "ERROR", "lease_failed",
      {{"request", what}, {"phase", status.Phase}, {"reason", status.Reason}, {"error", text}});
  std::lock_guard<std::mutex> lock(log_mu_);
  // A retry that fails the same way every ten seconds is told once; the date is not compared.
  const std::string key = line.substr(line.find(" ERROR "));
  if (key == last_logged_) return;
  last_logged_ = key;
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
}

void GuardService::Run() {
  // SIGTERM (the service manager's stop, restart or an upgrade) and SIGINT stop the guard only
  // once the lease is undone. Caught before the first client can connect; one that arrives
  // before the run loop turns is served as soon as it does.
  asio::signal_set signals(dispatch::MainQueue().Context(), SIGTERM, SIGINT);
  signals.async_wait([this](const std::error_code& ec, int) {
    if (ec) return;
    stopped_ = Stop();
    dispatch::StopMainLoop();
  });
  if (!Listen()) return;
  dispatch::MainQueue().Async([tick = tick_] { tick->Switch(true); });
  // A lease left by an earlier run is undone at once rather than at the first timer firing.
  if (engine_->LeaseOwner()) {
    dispatch::MainQueue().Async(
        [weak = std::weak_ptr<TickControl>(tick_)] { TickControl::Fire(weak); });
  }
  dispatch::RunMainLoop();
}

Error ServeDaemon(GuardService& service) {
  QUIL_TRY(service.Install());
  service.Run();
  if (std::optional<Error> stopped = service.StoppedBySignal()) return *stopped;
  return Error::New("daemon-stopped");
}

void GuardService::Notify(std::string reply, uint32_t uid, int32_t pid, uint64_t start) {
  try {
    const std::optional<JSONDictionary> dict = jsonDictionary(reply);
    if (!dict) return;
    const ReplyView view = ReplyView::Of(*dict);
    applyStatusToTick(view.phase, view.reason, view.revision);
    Broadcast(std::move(reply), uid, pid, start);
  } catch (const std::exception&) {
    // A report that cannot be queued is dropped; the next tick reports again.
  }
}

bool DaemonEligible() {
  // The platform always counts as the supported system version.
  return geteuid() == 0 && signingTeamIdentifier(kServiceName).has_value();
}

}  // namespace quil::keepawake
