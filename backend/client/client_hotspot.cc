// Keeping the machine joined to the lease's personal hotspot: a path monitor per target, a
// join attempt five seconds after the machine goes offline, retries after 5, 10, 20 and then
// 30 seconds, and one status word that replaces the guard's "network" value. Every delayed step
// carries the generation it was made for and does nothing once the target has changed.
#include <thread>

#include "backend/client/client.h"
#include "backend/contract/system/utf8.h"

namespace quil::keepawake {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kRetryDelays[] = {5, 10, 20, 30};

std::mutex armed_mu;
std::vector<uint64_t>& Armed() {
  static auto* armed = new std::vector<uint64_t>();
  return *armed;
}

bool IsWhiteSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool IsControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

void cancelRetryTimer(ClientState& s) QUIL_REQUIRES(s.mu) {
  if (!s.retryTimer) return;
  s.retryTimer->Cancel();
  s.retryTimer.reset();
}

bool targetStillCurrent(const ClientState& s, uint64_t generation, const std::string& session)
    QUIL_REQUIRES(s.mu) {
  return generation == s.generation && s.session && *s.session == session && !s.online;
}

// The permission query is the one wait the machine makes under its lock.
bool locationAuthorizedLocked(ClientState& s) QUIL_REQUIRES(s.mu) {
  std::shared_ptr<ClientLocationManager> manager;
  if (s.location) manager = s.location->manager;
  if (!manager) manager = CurrentClientPlatform()->NewLocationManager();
  return manager && manager->AuthorizationStatus() == 3;
}

}  // namespace

ClientState& ensureClientState() {
  static ClientState* state = [] {
    auto* s = new ClientState();
    s->networkQueue = new dispatch::Queue(kNetworkQueueLabel);
    s->keychainQueue = new dispatch::Queue(kKeychainQueueLabel);
    return s;
  }();
  return *state;
}

bool validHotspotSSID(const JSONDictionary& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 32) return false;
  bool only_space = true;
  for (size_t i = 0; i < text.size();) {
    const system::Rune r = system::DecodeRune(text, i);
    if (!r.valid || IsControl(r.cp)) return false;
    if (!IsWhiteSpace(r.cp)) only_space = false;
    i += r.len;
  }
  return !only_space;
}

bool validHotspotScope(const JSONDictionary& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

keychain::Query hotspotKeychainQuery(const std::string& scope, const std::string& ssid) {
  return keychain::Query{kHotspotKeychainService, scope + "/" + ssid};
}

void beginHotspotTarget(const std::string& session, const std::string& ssid,
                        const std::string& scope, uint64_t generation) {
  ClientState& s = ensureClientState();
  uint64_t target_generation = 0;
  {
    sync::MutexLock lock(s.mu);
    if (generation != s.generation) return;
    if (s.joinInFlight) {
      s.queued = QueuedTarget{session, ssid, scope, generation, ++s.operations};
      return;
    }
    if (s.session == session && s.ssid == ssid && s.scope == scope) return;
    target_generation = ++s.generation;
    s.session = session;
    s.ssid = ssid;
    s.scope = scope;
    s.retries = 0;
    s.online = false;
    s.word = "checking-network";
  }
  // The monitor and the timer live on the network queue, where this runs.
  std::unique_ptr<ClientPathMonitor> old;
  {
    sync::MutexLock lock(s.mu);
    old = std::move(s.monitor);
    cancelRetryTimer(s);
  }
  if (old) old->Cancel();
  old.reset();
  std::unique_ptr<ClientPathMonitor> monitor = CurrentClientPlatform()->NewPathMonitor(
      *s.networkQueue,
      [target_generation](bool satisfied) { handlePathUpdate(target_generation, satisfied); });
  if (!monitor) return;
  ClientPathMonitor* started = monitor.get();
  {
    sync::MutexLock lock(s.mu);
    s.monitor = std::move(monitor);
  }
  started->Start();
}

void handlePathUpdate(uint64_t generation, bool satisfied) {
  ClientState& s = ensureClientState();
  bool was_online;
  bool has_timer;
  {
    sync::MutexLock lock(s.mu);
    if (generation != s.generation) return;
    was_online = s.online;
    s.online = satisfied;
    s.word = satisfied ? "online" : "offline";
    if (satisfied) {
      cancelRetryTimer(s);
      return;
    }
    has_timer = s.retryTimer != nullptr;
  }
  // Repeated offline reports do not push an armed timer back.
  if (was_online || !has_timer) scheduleJoinAttempt(5, generation);
}

void scheduleJoinAttempt(uint64_t delay_seconds, uint64_t generation) {
  ClientState& s = ensureClientState();
  sync::MutexLock lock(s.mu);
  if (generation != s.generation || !s.session || s.online) return;
  cancelRetryTimer(s);
  const ClientTiming timing = CurrentClientTiming();
  auto timer = std::make_unique<dispatch::Timer>(*s.networkQueue, timing.second * delay_seconds,
                                                 std::chrono::nanoseconds(0), 100ms, [] {
                                                   ClientState& st = ensureClientState();
                                                   {
                                                     sync::MutexLock l(st.mu);
                                                     cancelRetryTimer(st);
                                                   }
                                                   attemptJoin();
                                                 });
  timer->Start();
  s.retryTimer = std::move(timer);
  std::lock_guard<std::mutex> armed(armed_mu);
  Armed().push_back(delay_seconds);
}

void attemptJoin() {
  ClientState& s = ensureClientState();
  uint64_t generation, operation;
  std::string session, ssid, scope;
  {
    sync::MutexLock lock(s.mu);
    if (!s.session || s.online || s.joinInFlight) return;
    generation = s.generation;
    operation = ++s.operations;
    session = *s.session;
    ssid = s.ssid.value_or("");
    scope = s.scope.value_or("");
    if (!locationAuthorizedLocked(s)) {
      // No timer: an offline report without one, or a permission change, tries again.
      s.word = "location-required";
      return;
    }
    s.joinInFlight = true;
    s.associating = false;
    s.joinOperation = operation;
    s.word = "joining-hotspot";
  }
  // Scanning and associating block for seconds, so they run off the network queue.
  std::thread([scope, ssid, generation, session, operation] {
    runJoin(scope, ssid, generation, session, operation);
  }).detach();
}

void runJoin(const std::string& scope, const std::string& ssid, uint64_t generation,
             const std::string& session, uint64_t operation) {
  ClientState& s = ensureClientState();
  HotspotPassword secret;
  s.keychainQueue->Sync([&] { secret = readHotspotPassword(scope, ssid); });
  std::optional<std::string> error = secret.error;
  bool current;
  {
    sync::MutexLock lock(s.mu);
    current = targetStillCurrent(s, generation, session);
  }
  if (!current) {
    finishJoin(generation, session, operation, false, std::string("cancelled"));
    return;
  }
  std::shared_ptr<ClientPlatform> platform = CurrentClientPlatform();
  std::shared_ptr<ClientWifiInterface> iface = platform->WifiDefaultInterface();
  const std::optional<std::string> before = iface ? iface->SSID() : std::nullopt;
  std::vector<wifi::Network> found;
  if (secret.password && iface) {
    // Scan errors count as finding nothing.
    Result<std::vector<wifi::Network>> scan = iface->ScanForNetworks(ssid);
    if (!scan.err()) found = std::move(scan.value());
  }
  if (!error && !iface) error = "wifi-unavailable";
  if (!error && found.empty()) error = "hotspot-not-found";
  const std::optional<std::string> now = iface ? iface->SSID() : std::nullopt;
  {
    sync::MutexLock lock(s.mu);
    if (targetStillCurrent(s, generation, session) && now && !now->empty() && *now != ssid &&
        now != before) {
      // The user has moved to another network: the target is theirs to give up.
      ++s.generation;
      s.session.reset();
      s.ssid.reset();
      s.scope.reset();
      s.word = "network-changed";
    }
  }
  bool joined = false;
  if (!error && claimAssociation(generation, session, operation)) {
    joined = !iface->Associate(found.front(), *secret.password);
    if (!joined) error = "hotspot-join-failed";
  }
  finishJoin(generation, session, operation, joined, error);
}

bool claimAssociation(uint64_t generation, const std::string& session, uint64_t operation) {
  ClientState& s = ensureClientState();
  sync::MutexLock lock(s.mu);
  if (!s.joinInFlight || s.joinOperation != operation || s.associating ||
      !targetStillCurrent(s, generation, session)) {
    return false;
  }
  s.associating = true;
  return true;
}

void finishJoin(uint64_t generation, const std::string& session, uint64_t operation, bool joined,
                std::optional<std::string> error) {
  ClientState& s = ensureClientState();
  s.networkQueue->Async([generation, session, operation, joined, error] {
    ClientState& st = ensureClientState();
    std::optional<QueuedTarget> queued;
    uint64_t delay = 0;
    bool retry = false;
    {
      sync::MutexLock lock(st.mu);
      if (!st.joinInFlight || st.joinOperation != operation) return;  // stale completion
      st.joinInFlight = false;
      st.associating = false;
      st.joinOperation = 0;
      queued = std::move(st.queued);
      st.queued.reset();
      if (!queued) {
        if (targetStillCurrent(st, generation, session)) {
          st.word = joined ? std::string("hotspot-associated")
                           : error.value_or(std::string("network-changed"));
          ++st.retries;
          const size_t n = sizeof kRetryDelays / sizeof kRetryDelays[0];
          delay = kRetryDelays[std::min<uint64_t>(st.retries - 1, n - 1)];
          retry = error != "hotspot-password-missing" && error != "hotspot-password-unreadable";
        } else if (!st.session && st.word != "network-changed") {
          st.word = "not-enabled";
        }
      }
    }
    if (queued) {
      beginHotspotTarget(queued->session, queued->ssid, queued->scope, queued->generation);
      return;
    }
    if (retry) scheduleJoinAttempt(delay, generation);
  });
}

HotspotPassword readHotspotPassword(const std::string& scope, const std::string& ssid) {
  HotspotPassword out;
  std::string data;
  const int status =
      CurrentClientPlatform()->KeychainCopy(hotspotKeychainQuery(scope, ssid), &data);
  if (status != keychain::kSuccess) {
    out.error = status == keychain::kErrItemNotFound ? "hotspot-password-missing"
                                                     : "hotspot-password-unreadable";
    return out;
  }
  bool valid = true;
  for (size_t i = 0; i < data.size();) {
    const system::Rune r = system::DecodeRune(data, i);
    if (!r.valid) {
      valid = false;
      break;
    }
    i += r.len;
  }
  if (!valid) {
    out.error = "hotspot-password-unreadable";
    return out;
  }
  if (data.empty()) out.error = "hotspot-password-unreadable";
  out.password = std::move(data);
  return out;
}

void stopHotspotTarget() {
  ClientState& s = ensureClientState();
  uint64_t generation;
  {
    sync::MutexLock lock(s.mu);
    generation = ++s.generation;
    s.session.reset();
    s.ssid.reset();
    s.scope.reset();
    s.queued.reset();
    s.online = false;
    if (s.joinInFlight) {
      s.word = s.associating ? "association-finishing" : "scan-finishing";
    } else {
      s.word = "not-enabled";
    }
  }
  s.networkQueue->Async([generation] {
    ClientState& st = ensureClientState();
    std::unique_ptr<ClientPathMonitor> monitor;
    {
      sync::MutexLock lock(st.mu);
      if (generation != st.generation) return;
      monitor = std::move(st.monitor);
      cancelRetryTimer(st);
    }
    if (monitor) monitor->Cancel();
  });
}

bool locationAuthorized() {
  ClientState& s = ensureClientState();
  sync::MutexLock lock(s.mu);
  return locationAuthorizedLocked(s);
}

void locationChanged(uint64_t generation) {
  ClientState& s = ensureClientState();
  bool due;
  {
    sync::MutexLock lock(s.mu);
    due = generation == s.generation && s.session && !s.online && locationAuthorizedLocked(s);
  }
  if (due) scheduleJoinAttempt(5, generation);
}

JSONDictionary quilGuardDecorateReply(const JSONDictionary& reply) {
  ClientState& s = ensureClientState();
  JSONDictionary copy = reply.is_object() ? reply : JSONDictionary::object();
  JSONDictionary status = StatusOf(copy);
  {
    sync::MutexLock lock(s.mu);
    const ReplyView view = ReplyView::Of(copy);
    const bool configured = view.owned && view.network == "configured";
    if (configured || s.joinInFlight) status["network"] = s.word;
  }
  copy["status"] = std::move(status);
  return copy;
}

int32_t quilGuardEffectsInFlight() {
  ClientState& s = ensureClientState();
  sync::MutexLock lock(s.mu);
  return s.joinInFlight ? 1 : 0;
}

namespace testing_only {

std::vector<uint64_t> ArmedDelays() {
  std::lock_guard<std::mutex> lock(armed_mu);
  return Armed();
}

void ClearArmedDelays() {
  std::lock_guard<std::mutex> lock(armed_mu);
  Armed().clear();
}

void DrainNetworkQueue() {
  ensureClientState().networkQueue->Sync([] {});
}

HotspotView Hotspot() {
  ClientState& s = ensureClientState();
  sync::MutexLock lock(s.mu);
  HotspotView v;
  v.word = s.word;
  v.generation = s.generation;
  v.retries = s.retries;
  v.online = s.online;
  v.joinInFlight = s.joinInFlight;
  v.associating = s.associating;
  v.timer = s.retryTimer != nullptr;
  v.monitor = s.monitor != nullptr;
  v.session = s.session;
  v.ssid = s.ssid;
  v.scope = s.scope;
  v.queued = s.queued.has_value();
  v.activity = s.activity != nullptr;
  return v;
}

}  // namespace testing_only

}  // namespace quil::keepawake
