/*
 * Serves the daemon's XPC clients and drives the engine's periodic tick. quilGuardServe opens two
 * services; accepted connections are recorded in a registry, and their messages go through
 * quilGuardDispatch and back as replies. Connection work runs on the server queue, while the timer
 * and the last applied revision belong to the main queue. Status in replies and in
 * quilGuardNotify's reports decides whether the timer runs, and those reports go to the
 * connections of the process they name.
 */
#include "backend/adapters/keepawake/listener.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "backend/adapters/keepawake/quil_guard.h"
#include "backend/contract/system/records.h"
#include "backend/platform/codesign/codesign.h"
#include "backend/platform/dispatch/dispatch.h"
#include "backend/platform/procinfo/procinfo.h"

namespace quil::keepawake {
namespace {

// The same limit as kMaxRequestBytes in the request decoder: 65536 bytes pass, 65537 do not.
constexpr size_t kMaxRequestPayload = 65536;

// Service state. The queue and the registry are touched only on the server queue; the timer and
// the last applied revision only on the main queue; the pre-release flag is set before listening.
std::atomic<dispatch::Queue*> server_queue{nullptr};
// Allocated once and never freed, so no static destructor can take the registry away from the
// server queue while the process exits.
std::vector<std::shared_ptr<QuilGuardConnection>>& Registry() {
  static auto* registry = new std::vector<std::shared_ptr<QuilGuardConnection>>();
  return *registry;
}
bool prerelease_build = false;
std::atomic<bool> force_prerelease{false};
// Null means the tick is off; setTickTimer is what creates and deletes it.
dispatch::Timer* tick_timer = nullptr;
uint64_t last_applied_revision = 0;

// Listeners live as long as the process.
std::vector<std::shared_ptr<xpc::Connection>>& Listeners() {
  static auto* listeners = new std::vector<std::shared_ptr<xpc::Connection>>();
  return *listeners;
}

// Matches by address and does nothing when the record is already gone. Callers keep their own
// reference, so the record outlives its removal.
void RemoveFromRegistry(const QuilGuardConnection* record) {
  auto& reg = Registry();
  reg.erase(
      std::remove_if(reg.begin(), reg.end(), [&](const auto& r) { return r.get() == record; }),
      reg.end());
}

bool PayloadAcceptable(const std::optional<std::string_view>& payload) {
  return payload && !payload->empty() && payload->size() <= kMaxRequestPayload &&
         payload->find('\0') == std::string_view::npos;
}

void HandleMessage(const std::shared_ptr<QuilGuardConnection>& record,
                   const xpc::Dictionary& message) {
  // A message for which no reply can be made is dropped before it reaches the engine.
  std::optional<xpc::Dictionary> reply = xpc::CreateReply(message);
  if (!reply) return;
  std::shared_ptr<xpc::Connection> conn = record->connection;
  if (!conn) return;
  std::optional<std::string_view> payload = message.GetData("request");
  if (!PayloadAcceptable(payload)) {
    reply->SetData("response", payloadRejection());
    conn->SendMessage(*reply);
    return;
  }
  // The identity is read at the first acceptable message and then kept for the connection,
  // including for its disconnect report. The start time tells apart two processes that were given
  // the same pid. While it is 0 the lookup is tried again at the next message.
  if (record->start == 0) {
    record->uid = conn->GetEUID();
    record->pid = conn->GetPID();
    record->start = processStartTime(record->pid);
  }
  // Root processes and peers that cannot be identified are not served, not even answered.
  if (record->uid == 0 || record->pid < 2 || record->start == 0) return;
  const std::optional<JSONDictionary> request = jsonDictionary(payload);
  const std::string text(*payload);  // NUL-terminated copy
  // The answer is allocated with malloc and belongs to this function, hence the copy and the free.
  // It is null when that allocation failed, and then no reply is sent.
  char* answer =
      quilGuardDispatch(text.c_str(), record->uid, record->pid, record->start, record->pre ? 1 : 0);
  if (answer == nullptr) return;
  std::string data(answer);
  std::free(answer);
  const std::optional<JSONDictionary> parsed = jsonDictionary(data);
  if (parsed) applyStatusToTick(*parsed);
  // Remembers the session of a successful start, so that the error event can name it when the
  // connection ends.
  recordSession(*record, request, parsed);
  reply->SetData("response", data);
  conn->SendMessage(*reply);
}

void HandleConnectionEvent(const std::shared_ptr<QuilGuardConnection>& record,
                           const xpc::Event& ev) {
  if (ev.type == xpc::EventType::kError) {
    // Further error events are ignored, so the engine hears of each disconnect once.
    if (record->dead) return;
    record->dead = true;
    RemoveFromRegistry(record.get());
    const std::string session = record->sessionID.value_or("");
    quilGuardDisconnect(record->uid, record->pid, record->start, record->pre ? 1 : 0,
                        session.c_str());
    if (record->connection) record->connection->SetEventHandler([](const xpc::Event&) {});
    record->connection.reset();
    return;
  }
  if (record->dead) return;
  if (ev.type == xpc::EventType::kDictionary) HandleMessage(record, ev.dictionary);
}

// Runs on the server queue, which the listeners were created with, so the registry can be changed
// without a lock.
void Accept(bool pre_channel, const std::string& requirement, const xpc::Event& ev) {
  if (ev.type != xpc::EventType::kConnection || !ev.connection) return;
  auto& reg = Registry();
  // At the limit the new connection is cancelled and leaves no record behind.
  if (reg.size() >= kMaxConnections) {
    ev.connection->Cancel();
    return;
  }
  auto record = std::make_shared<QuilGuardConnection>();
  record->connection = ev.connection;
  // Set only when the connection came through the ".pre" service and this build counts as a
  // pre-release.
  record->pre = pre_channel && prerelease_build;
  reg.push_back(record);
  if (setPeerRequirement(*ev.connection, requirement) != 0) {
    RemoveFromRegistry(record.get());
    ev.connection->Cancel();
    record->connection.reset();
    return;
  }
  // Queue and handler are in place before Activate, so the first event already runs on the server
  // queue with its record.
  ev.connection->SetTargetQueue(server_queue.load());
  // The handler and the record refer to each other until the connection's error event, which
  // clears both.
  ev.connection->SetEventHandler(
      [record](const xpc::Event& e) { HandleConnectionEvent(record, e); });
  ev.connection->Activate();
}

void TimerFired() { quilGuardTick(); }

// Takes one or more decimal digits from the front of text.
bool TakeDigits(std::string_view& text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  text.remove_prefix(n);
  return n > 0;
}

bool TakeLiteral(std::string_view& text, std::string_view literal) {
  // A mismatch leaves the text untouched, which lets ServableVersion try "-beta." after "-pre."
  // has failed.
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
  // For "1.2.3-beta.4" the literal and the 4 are taken and nothing is left, so it passes.
  // "1.2.3-beta.4x" leaves "x" and "1.2.3-beta." has no digit, so both are refused.
  return (TakeLiteral(v, "-pre.") || TakeLiteral(v, "-beta.")) && TakeDigits(v) && v.empty();
}

// Gives the team only when the process's own signature carries the expected identifier. The team
// must be ten characters from A-Z and 0-9, so it cannot contain a quote that would end the quoted
// text in peerRequirement early.
std::optional<std::string> signingTeamIdentifier(const std::string& expected) {
  Result<codesign::SignatureRecord> own = codesign::OwnRecord();
  if (own.err || own.value.identifier != expected) return std::nullopt;
  const std::string& team = own.value.team;
  if (team.size() != 10) return std::nullopt;
  for (char c : team) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  return own.value.team;
}

// Both arguments are inserted without escaping, so neither may contain a double quote.
std::string peerRequirement(const std::string& application, const std::string& team) {
  return "identifier \"" + application +
         "\" and anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"";
}

int setPeerRequirement(xpc::Connection& connection, const std::string& requirement) {
  return connection.SetPeerCodeSigningRequirement(requirement);
}

// A missing key, a value that is no string and a parent that is no object all give the same empty
// result.
std::optional<std::string> StringAt(const JSONDictionary& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Returns a reference into the reply, which must outlive its use. Without a status object it
// refers to a shared empty object, so callers can search it without a null check.
const JSONDictionary& StatusOf(const JSONDictionary& reply) {
  static const JSONDictionary* empty = new JSONDictionary(JSONDictionary::object());
  if (!reply.is_object()) return *empty;
  auto it = reply.find("status");
  return it != reply.end() && it->is_object() ? *it : *empty;
}

std::optional<JSONDictionary> jsonDictionary(std::optional<std::string_view> data) {
  if (!data || data->size() > kMaxJSONDictionaryBytes) return std::nullopt;
  // Nesting is checked on the raw text, so text that fails the check never reaches the parser.
  if (system::CheckJSONNesting(*data)) return std::nullopt;
  // With exceptions switched off, malformed text gives a discarded value, tested on the next line.
  JSONDictionary j = JSONDictionary::parse(data->begin(), data->end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Revision 0 marks the status as carrying no engine revision; applyStatusToTick does not act on
// such a status.
JSONDictionary fallbackReply(const std::string& phase, const std::string& reason, bool supported) {
  JSONDictionary status = {{"supported", supported},
                           {"phase", phase},
                           {"reason", reason},
                           {"owned", false},
                           {"apps", JSONDictionary::array()},
                           {"network", "not-enabled"},
                           {"revision", 0}};
  return JSONDictionary{{"status", status}, {"error", ""}};
}

// Other phases, such as "error" or "unsupported", say nothing about whether supervision is needed,
// so applyStatusToTick leaves the timer alone for them.
bool isKnownPhase(const std::optional<std::string>& phase) {
  const std::string p = phase.value_or("");
  return p == "off" || p == "running" || p == "starting" || p == "ending" || p == "recovery-needed";
}

uint64_t processStartTime(int32_t pid) { return pid > 0 ? procinfo::StartMicros(pid) : 0; }

// Stores a session only for a "start" request whose reply has no error, is owned by the caller and
// is running. Otherwise the record keeps the session it had.
void recordSession(QuilGuardConnection& record, const std::optional<JSONDictionary>& request,
                   const std::optional<JSONDictionary>& reply) {
  if (!request || StringAt(*request, "method") != "start" || !reply) return;
  auto err = reply->find("error");
  // An absent error counts as success, as does an empty string; an error of another type counts as
  // failure.
  if (err != reply->end() && !(err->is_string() && err->get<std::string>().empty())) return;
  const JSONDictionary& status = StatusOf(*reply);
  auto owned = status.find("owned");
  if (owned == status.end() || !owned->is_boolean() || !owned->get<bool>()) return;
  if (StringAt(status, "phase") != "running") return;
  if (std::optional<std::string> id = StringAt(status, "sessionId")) record.sessionID = *id;
}

void applyStatusToTick(const JSONDictionary& reply) {
  const JSONDictionary& status = StatusOf(reply);
  const std::optional<std::string> phase = StringAt(status, "phase");
  if (!isKnownPhase(phase)) return;
  // A known phase other than "off" needs the tick, unless the reason says recovery must be manual,
  // where the timer is stopped.
  const bool active = (*phase == "running" || *phase == "starting" || *phase == "ending" ||
                       *phase == "recovery-needed") &&
                      StringAt(status, "reason") != "manual-recovery-required";
  uint64_t revision = 0;
  auto rev = status.find("revision");
  // Anything but an unsigned number leaves the revision at 0, and the status is then not applied.
  if (rev != status.end() && rev->is_number_unsigned()) revision = rev->get<uint64_t>();
  // Replies and reports can reach the main queue out of order. If revision 7 with "off" was
  // applied, a late revision 6 with "running" is ignored and cannot start the timer again. Queuing
  // also keeps a report made during a tick from deleting the timer inside its own callback.
  dispatch::MainQueue().Async([revision, active] {
    if (revision != 0 && revision > last_applied_revision) {
      last_applied_revision = revision;
      setTickTimer(active);
    }
  });
}

// Call this on the main queue only. Repeating the current state changes nothing, so a running
// timer keeps its rhythm.
void setTickTimer(bool on) {
  using namespace std::chrono_literals;
  if (on) {
    if (tick_timer != nullptr) return;
    tick_timer = new dispatch::Timer(dispatch::MainQueue(), 1s, 1s, 100ms, TimerFired);
    tick_timer->Start();
  } else if (tick_timer != nullptr) {
    tick_timer->Cancel();
    delete tick_timer;
    tick_timer = nullptr;
  }
}

std::string payloadRejection() {
  JSONDictionary reply = fallbackReply("error", "invalid-request", true);
  reply["error"] = "invalid-request";
  return reply.dump();
}

namespace testing_only {
// Reads through the main queue, so it sees the updates queued before it; it must not be called
// from that queue, which would wait for itself.
bool TickTimerOn() {
  bool on = false;
  dispatch::MainQueue().Sync([&] { on = tick_timer != nullptr; });
  return on;
}
uint64_t LastAppliedRevision() {
  uint64_t rev = 0;
  dispatch::MainQueue().Sync([&] { rev = last_applied_revision; });
  return rev;
}
void ResetTickState() {
  dispatch::MainQueue().Async([] {
    setTickTimer(false);
    last_applied_revision = 0;
  });
}
// Takes effect only when set before quilGuardServe, which reads it once at start-up.
void ForcePrerelease(bool on) { force_prerelease = on; }
// Returns 0 before the service has created its queue; afterwards it must be called from outside
// the server queue.
size_t RegistrySize() {
  dispatch::Queue* q = server_queue.load();
  if (q == nullptr) return 0;
  size_t n = 0;
  q->Sync([&] { n = Registry().size(); });
  return n;
}
void DrainServerQueue() {
  // The empty task waits behind work already queued, so connection events queued earlier have
  // finished when this returns.
  if (dispatch::Queue* q = server_queue.load()) q->Sync([] {});
}
}  // namespace testing_only

}  // namespace quil::keepawake

using quil::keepawake::Registry;

extern "C" int quilGuardDaemonEligible(void) {
  namespace ka = quil::keepawake;
  // The stand-in platform always counts as the supported system version.
  return geteuid() == 0 && ka::signingTeamIdentifier(ka::kServiceName).has_value() ? 1 : 0;
}

// Blocks in the main loop once start-up succeeds. An early return or a caught exception simply
// goes back to ServeDaemon, which reports "daemon-stopped" in each case.
extern "C" void quilGuardServe(void) {
  namespace ka = quil::keepawake;
  namespace xpc = quil::xpc;
  namespace dispatch = quil::dispatch;
  try {
    const std::optional<std::string> team = ka::signingTeamIdentifier(ka::kServiceName);
    if (!team || geteuid() != 0) return;
    char* v = quilGuardAppVersion();
    if (v == nullptr) return;
    const std::string version(v);
    std::free(v);
    if (!ka::ServableVersion(version)) return;
    ka::prerelease_build =
        version.find("-pre.") != std::string::npos || ka::force_prerelease.load();
    const std::string base = ka::peerRequirement(ka::kApplicationIdentifier, *team);

    auto* queue = new dispatch::Queue(ka::kServerQueueLabel);
    // Stored before a listener is activated, because Accept loads it to place each new connection
    // on the queue.
    ka::server_queue.store(queue);
    for (bool pre : {false, true}) {
      // The ".pre" service also demands the daemon's own version: a daemon at "1.2.3-pre.4"
      // accepts there only clients whose CFBundleVersion is exactly that.
      const std::string requirement =
          pre ? base + " and info[CFBundleVersion] = \"" + version + "\"" : base;
      const std::string name = pre ? std::string(ka::kServiceName) + ".pre" : ka::kServiceName;
      auto listener = xpc::Connection::CreateMachService(name, queue, xpc::kListenerFlag);
      // The list holds a reference that keeps the listener alive after this loop pass.
      ka::Listeners().push_back(listener);
      if (ka::setPeerRequirement(*listener, requirement) != 0) return;
      listener->SetEventHandler(
          [pre, requirement](const xpc::Event& ev) { ka::Accept(pre, requirement, ev); });
      listener->Activate();
      if (!listener->ListenError().empty()) return;
    }
    // The tick starts switched on, so a lease adopted from the journal is supervised before any
    // client connects. The first applied status that needs no tick stops it.
    dispatch::MainQueue().Async([] { ka::setTickTimer(true); });
    dispatch::RunMainLoop();
  } catch (const std::exception&) {
    // Start-up failed; the program ends.
  }
}

// Callable from any queue: the timer decision moves to the main queue and the sending to the
// server queue.
extern "C" void quilGuardNotify(const char* reply, uint32_t uid, int32_t pid, uint64_t start) {
  namespace ka = quil::keepawake;
  if (reply == nullptr) return;
  try {
    std::string data(reply);
    const std::optional<ka::JSONDictionary> dict = ka::jsonDictionary(data);
    if (!dict) return;
    ka::applyStatusToTick(*dict);
    quil::dispatch::Queue* queue = ka::server_queue.load();
    if (queue == nullptr) return;
    // The text is moved into the task because the caller's pointer need not outlive this call.
    // When the report comes from a request being handled on the server queue, queuing it lets that
    // request's reply go out first.
    queue->Async([data = std::move(data), uid, pid, start] {
      for (const auto& record : Registry()) {
        if (record->dead || !record->connection) continue;
        // User, pid and start time must all match, so a later process with the same pid gets
        // nothing. The loop goes on after a match, since one process may hold several connections.
        if (record->uid != uid || record->pid != pid || record->start != start) continue;
        quil::xpc::Dictionary message;
        message.SetData("status", data);
        record->connection->SendMessage(message);
      }
    });
  } catch (const std::exception&) {
    // A report that cannot be queued is dropped; the next tick reports again.
  }
}
