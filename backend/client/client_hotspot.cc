/*
 * Keeps the machine joined to the hotspot of the current target while the network path is down. A
 * target posted from outside is installed on the network queue, where a path monitor reports
 * whether the machine is online; an offline report arms a timer, and the timer starts a join on a
 * thread of its own. The join reads the password, scans and associates, then queues its finish
 * back on the network queue, which arms the next attempt or takes up a target parked meanwhile.
 * State shared between these threads is guarded by mu_, and generation_ changes with each new or
 * dropped target so that late callbacks recognise themselves as stale.
 */
#include "backend/client/client_hotspot.h"

#include <algorithm>

#include "backend/contract/system/utf8.h"

namespace quil::keepawake {
namespace {

// Seconds to wait after each finished join, the last value repeating: 5 after the first, 10, 20,
// then 30 from the fourth on.
constexpr uint64_t kRetryDelays[] = {5, 10, 20, 30};

// Takes in the Unicode spaces beyond ASCII, so that a name made only of, say, U+00A0 counts as
// blank too.
bool IsWhiteSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Covers the C0 range, DEL and the C1 range. Tab, newline and U+0085 also count as white space,
// but validHotspotSSID tests for controls first and refuses them anywhere in a name.
bool IsControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

// The limit of 32 counts bytes, not characters: eleven three-byte characters make 33 and are
// refused. Null, which TargetOf passes when the request has no ssid, fails the string test.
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

// Exactly 64 lowercase hex digits; an uppercase digit is refused rather than folded, since the
// text becomes part of the keychain account as it stands.
bool validHotspotScope(const JSONDictionary& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A valid scope holds no slash, so the first slash ends it and two different pairs cannot give the
// same account, even when the ssid itself contains slashes.
keychain::Query hotspotKeychainQuery(const std::string& scope, const std::string& ssid) {
  return keychain::Query{kHotspotKeychainService, scope + "/" + ssid};
}

// The object must be owned by a shared_ptr, because EnsureLocation hands weak_from_this to the
// location delegate.
std::shared_ptr<ClientHotspot> ClientHotspot::New(std::shared_ptr<ClientPlatform> platform,
                                                  std::shared_ptr<ClientTimers> timers) {
  return std::shared_ptr<ClientHotspot>(new ClientHotspot(std::move(platform), std::move(timers)));
}

ClientHotspot::ClientHotspot(std::shared_ptr<ClientPlatform> platform,
                             std::shared_ptr<ClientTimers> timers)
    : platform_(std::move(platform)),
      timers_(std::move(timers)),
      network_(std::make_unique<dispatch::Queue>(kNetworkQueueLabel)),
      keychain_(std::make_unique<dispatch::Queue>(kKeychainQueueLabel)) {}

ClientHotspot::~ClientHotspot() { Shutdown(); }

// The order matters: closed_ first makes SetTarget, ScheduleJoinAttempt and ClaimJoin refuse new
// work, then the running steps, the join and the monitor are brought to an end in turn. A second
// run finds nothing left to stop.
void ClientHotspot::Shutdown() {
  {
    sync::MutexLock lock(mu_);
    closed_ = true;
  }
  // A step already running may still start a join; none starts after it.
  network_->Sync([] {});
  // Taken out under the lock but joined without it, as RunJoin needs mu_ to come to its end.
  std::thread joiner;
  {
    sync::MutexLock lock(mu_);
    joiner = std::move(joiner_);
  }
  // The join's own finish is queued on the network queue, which still runs.
  if (joiner.joinable()) joiner.join();
  keychain_->Sync([] {});
  std::unique_ptr<ClientPathMonitor> monitor;
  network_->Sync([&] {
    sync::MutexLock lock(mu_);
    monitor = std::move(monitor_);
    CancelRetryTimer();
  });
  if (monitor) monitor->Cancel();
  // The monitor's callback holds a bare this, so an update already queued has to run before the
  // members go.
  network_->Sync([] {});
}

ClientHotspot::State ClientHotspot::Snapshot() {
  sync::MutexLock lock(mu_);
  State v;
  v.word = word_;
  v.generation = generation_;
  v.retries = retries_;
  v.online = online_;
  v.joinInFlight = joinInFlight_;
  v.associating = associating_;
  v.timer = retryTimer_ != nullptr;
  v.monitor = monitor_ != nullptr;
  v.session = session_;
  v.ssid = ssid_;
  v.scope = scope_;
  v.queued = queued_.has_value();
  return v;
}

// Callers hold mu_. Resetting matters as much as cancelling: PathUpdate and StopTarget read a
// non-null retryTimer_ as an attempt still to come.
void ClientHotspot::CancelRetryTimer() {
  if (!retryTimer_) return;
  retryTimer_->Cancel();
  retryTimer_.reset();
}

// Callers hold mu_. Being online also ends a join's claim: if the path came back by other means
// during a scan, there is nothing left to join for.
bool ClientHotspot::TargetStillCurrent(uint64_t generation, const std::string& session) {
  return generation == generation_ && session_ && *session_ == session && !online_;
}

// The permission query is the one wait the machine makes under its lock.
bool ClientHotspot::LocationAuthorizedLocked() {
  // Uses the manager EnsureLocation keeps; without one a temporary manager answers and is dropped,
  // so asking never installs a delegate.
  std::shared_ptr<ClientLocationManager> manager;
  if (location_) manager = location_->manager;
  if (!manager) manager = platform_->NewLocationManager();
  return manager && manager->AuthorizationStatus() == 3;
}

// Read this before deciding on a target and hand it to PostTarget: a StopTarget in between raises
// the number, and SetTarget then refuses the outdated target.
uint64_t ClientHotspot::Generation() {
  sync::MutexLock lock(mu_);
  return generation_;
}

// Returns true, with target_generation written, only when a new target was installed. For example,
// a target posted with generation 7 is accepted while generation_ is 7 and makes it 8; if a stop
// has already made it 8, the target is refused.
bool ClientHotspot::SetTarget(const std::string& session, const std::string& ssid,
                              const std::string& scope, uint64_t generation,
                              uint64_t* target_generation) {
  sync::MutexLock lock(mu_);
  if (closed_ || generation != generation_) return false;
  if (joinInFlight_) {
    // The running join cannot be recalled, so the target is parked for JoinFinished. A later one
    // replaces it, and StopTarget discards it.
    queued_ = QueuedTarget{session, ssid, scope, generation, ++operations_};
    return false;
  }
  // Repeating the same target keeps its monitor, its timer and its retry count.
  if (session_ == session && ssid_ == ssid && scope_ == scope) return false;
  *target_generation = ++generation_;
  session_ = session;
  ssid_ = ssid;
  scope_ = scope;
  retries_ = 0;
  online_ = false;
  word_ = "checking-network";
  return true;
}

// Runs on the network queue, with mu_ released, since SetTarget and WatchPath each take it.
void ClientHotspot::BeginTarget(const std::string& session, const std::string& ssid,
                                const std::string& scope, uint64_t generation) {
  uint64_t target_generation = 0;
  if (SetTarget(session, ssid, scope, generation, &target_generation)) {
    WatchPath(target_generation);
  }
}

// The monitor and the timer live on the network queue, where this runs.
void ClientHotspot::WatchPath(uint64_t target_generation) {
  std::unique_ptr<ClientPathMonitor> old;
  {
    sync::MutexLock lock(mu_);
    old = std::move(monitor_);
    CancelRetryTimer();
  }
  if (old) old->Cancel();
  old.reset();
  // The captured generation lets PathUpdate ignore reports from a monitor that has since been
  // replaced.
  std::unique_ptr<ClientPathMonitor> monitor = platform_->NewPathMonitor(
      *network_,
      [this, target_generation](bool satisfied) { PathUpdate(target_generation, satisfied); });
  if (!monitor) return;
  // The monitor is stored before it starts, so that a stop finds it. The bare pointer stays good
  // because monitor_ is moved out only on the network queue, which this step occupies.
  ClientPathMonitor* started = monitor.get();
  {
    sync::MutexLock lock(mu_);
    monitor_ = std::move(monitor);
  }
  started->Start();
}

void ClientHotspot::PathUpdate(uint64_t generation, bool satisfied) {
  bool was_online;
  bool has_timer;
  {
    sync::MutexLock lock(mu_);
    if (generation != generation_) return;
    was_online = online_;
    online_ = satisfied;
    word_ = satisfied ? "online" : "offline";
    if (satisfied) {
      CancelRetryTimer();
      return;
    }
    has_timer = retryTimer_ != nullptr;
  }
  // Repeated offline reports do not push an armed timer back.
  if (was_online || !has_timer) ScheduleJoinAttempt(5, generation);
}

// Conditions are checked again here because callers have released mu_ since they looked. An armed
// timer is replaced, so at most one attempt is pending.
void ClientHotspot::ScheduleJoinAttempt(uint64_t delay_seconds, uint64_t generation) {
  sync::MutexLock lock(mu_);
  if (closed_ || generation != generation_ || !session_ || online_) return;
  CancelRetryTimer();
  retryTimer_ = timers_->After(*network_, delay_seconds, [this] {
    {
      sync::MutexLock l(mu_);
      // Clears the timer that has just fired; left in place, it would make PathUpdate believe an
      // attempt was still due.
      CancelRetryTimer();
    }
    AttemptJoin();
  });
}

// Admits one join at a time and copies the target into the Join, so that the thread works on fixed
// values while the members may change. The operation number tells this join's finish from any
// other's.
std::optional<ClientHotspot::Join> ClientHotspot::ClaimJoin() {
  sync::MutexLock lock(mu_);
  if (closed_ || !session_ || online_ || joinInFlight_) return std::nullopt;
  Join join{scope_.value_or(""), ssid_.value_or(""), *session_, generation_, ++operations_};
  if (!LocationAuthorizedLocked()) {
    // No timer: an offline report without one, or a permission change, tries again.
    word_ = "location-required";
    return std::nullopt;
  }
  joinInFlight_ = true;
  associating_ = false;
  joinOperation_ = join.operation;
  word_ = "joining-hotspot";
  return join;
}

void ClientHotspot::AttemptJoin() {
  std::optional<Join> join = ClaimJoin();
  if (!join) return;
  std::thread previous;
  {
    sync::MutexLock lock(mu_);
    previous = std::move(joiner_);
  }
  // The previous join has queued its finish, which ran before this claim: it is ending.
  if (previous.joinable()) previous.join();
  // Assigning to a std::thread that is still joinable terminates the process, hence the join just
  // above.
  sync::MutexLock lock(mu_);
  joiner_ = std::thread([this, join = *join] { RunJoin(join); });
}

// Runs on the joiner thread, which leaves the network queue free for path reports during the scan.
// Every way out must go through FinishJoin: otherwise joinInFlight_ would stay set and ClaimJoin
// would refuse all later joins.
void ClientHotspot::RunJoin(const Join& join) {
  HotspotPassword secret;
  keychain_->Sync([&] { secret = ReadPassword(join.scope, join.ssid); });
  std::optional<std::string> error = secret.error;
  bool current;
  {
    sync::MutexLock lock(mu_);
    current = TargetStillCurrent(join.generation, join.session);
  }
  if (!current) {
    FinishJoin(join, false, std::string("cancelled"));
    return;
  }
  std::shared_ptr<ClientWifiInterface> iface = platform_->WifiDefaultInterface();
  // Noted before the scan so that DropIfMovedAway can tell a network chosen meanwhile from one the
  // interface was already on.
  const std::optional<std::string> before = iface ? iface->SSID() : std::nullopt;
  std::vector<wifi::Network> found;
  if (secret.password && iface) {
    // Scan errors count as finding nothing.
    Result<std::vector<wifi::Network>> scan = iface->ScanForNetworks(join.ssid);
    if (!scan.err()) found = std::move(scan.value());
  }
  // The first error is kept: a password error outranks a missing interface, which outranks an
  // empty scan.
  if (!error && !iface) error = "wifi-unavailable";
  if (!error && found.empty()) error = "hotspot-not-found";
  DropIfMovedAway(join, before, iface ? iface->SSID() : std::nullopt);
  bool joined = false;
  // No error here means that the password, the interface and at least one network exist, which the
  // dereferences below rely on. The claim is the last point at which a stop or a return online can
  // prevent the association.
  if (!error && ClaimAssociation(join)) {
    joined = !iface->Associate(found.front(), *secret.password);
    if (!joined) error = "hotspot-join-failed";
  }
  FinishJoin(join, joined, error);
}

// Gives the target up only for a named network that is neither the target nor the one seen before
// the scan. From none to "Cafe" drops it; "Cafe" both times, or none to the target's own ssid,
// keeps it. The raised generation also silences the monitor and fails ClaimAssociation.
void ClientHotspot::DropIfMovedAway(const Join& join, const std::optional<std::string>& before,
                                    const std::optional<std::string>& now) {
  sync::MutexLock lock(mu_);
  if (TargetStillCurrent(join.generation, join.session) && now && !now->empty() &&
      *now != join.ssid && now != before) {
    // The user has moved to another network: the target is theirs to give up.
    ++generation_;
    session_.reset();
    ssid_.reset();
    scope_.reset();
    word_ = "network-changed";
  }
}

bool ClientHotspot::ClaimAssociation(const Join& join) {
  sync::MutexLock lock(mu_);
  if (!joinInFlight_ || joinOperation_ != join.operation || associating_ ||
      !TargetStillCurrent(join.generation, join.session)) {
    return false;
  }
  associating_ = true;
  return true;
}

// The finish is queued because the retry timer and the monitor belong to the network queue.
void ClientHotspot::FinishJoin(const Join& join, bool joined, std::optional<std::string> error) {
  network_->Async([this, join, joined, error] { JoinFinished(join, joined, error); });
}

void ClientHotspot::JoinFinished(const Join& join, bool joined,
                                 const std::optional<std::string>& error) {
  std::optional<QueuedTarget> queued;
  uint64_t delay = 0;
  bool retry = false;
  {
    sync::MutexLock lock(mu_);
    if (!joinInFlight_ || joinOperation_ != join.operation) return;  // stale completion
    joinInFlight_ = false;
    associating_ = false;
    joinOperation_ = 0;
    queued = std::move(queued_);
    queued_.reset();
    if (!queued) {
      if (TargetStillCurrent(join.generation, join.session)) {
        // If the path report already said online, TargetStillCurrent is false and this is skipped,
        // leaving the word "online".
        word_ = joined ? std::string("hotspot-associated")
                       : error.value_or(std::string("network-changed"));
        ++retries_;
        const size_t n = sizeof kRetryDelays / sizeof kRetryDelays[0];
        // With retries_ at 1 the index is 0, giving 5 seconds; at 5 it is min(4, 3) = 3, giving
        // 30.
        delay = kRetryDelays[std::min<uint64_t>(retries_ - 1, n - 1)];
        // A successful join is also followed by a timer, since associated does not yet mean
        // online; a satisfied path report cancels it. Password errors arm none: SaveFinished, a
        // permission change or another offline report starts the next attempt.
        retry = error != "hotspot-password-missing" && error != "hotspot-password-unreadable";
      } else if (!session_ && word_ != "network-changed") {
        // Replaces the "finishing" word StopTarget left while the join ran; "network-changed" is
        // kept as the reason the target ended.
        word_ = "not-enabled";
      }
    }
  }
  if (queued) {
    BeginTarget(queued->session, queued->ssid, queued->scope, queued->generation);
    return;
  }
  if (retry) ScheduleJoinAttempt(delay, join.generation);
}

// RunJoin calls this through the keychain queue, so reads take their turn there. A result without
// a password always carries an error.
HotspotPassword ClientHotspot::ReadPassword(const std::string& scope, const std::string& ssid) {
  HotspotPassword out;
  std::string data;
  const int status = platform_->KeychainCopy(hotspotKeychainQuery(scope, ssid), &data);
  if (status != keychain::kSuccess) {
    out.error = status == keychain::kErrItemNotFound ? "hotspot-password-missing"
                                                     : "hotspot-password-unreadable";
    return out;
  }
  if (!system::ValidUTF8(data)) {
    out.error = "hotspot-password-unreadable";
    return out;
  }
  // An empty password is returned together with its error; RunJoin may still scan with it but does
  // not associate.
  if (data.empty()) out.error = "hotspot-password-unreadable";
  out.password = std::move(data);
  return out;
}

void ClientHotspot::PostTarget(const std::string& session, const std::string& ssid,
                               const std::string& scope, uint64_t generation) {
  {
    sync::MutexLock lock(mu_);
    // Counts targets queued but not yet begun, so that StopTarget does not take an idle-looking
    // machine for one with nothing on its way.
    ++postedTargets_;
  }
  network_->Async([this, session, ssid, scope, generation] {
    {
      sync::MutexLock lock(mu_);
      --postedTargets_;
    }
    BeginTarget(session, ssid, scope, generation);
  });
}

// The target is gone as soon as this returns, while the monitor and timer are taken down later on
// the network queue. A running join is not interrupted; the word tells how far it had got.
void ClientHotspot::StopTarget() {
  uint64_t generation;
  bool held;
  {
    sync::MutexLock lock(mu_);
    // Every status without a running lease stops the target: with none held or on its way,
    // the network queue has nothing to cancel.
    held = session_ || monitor_ || retryTimer_ || postedTargets_ > 0;
    generation = ++generation_;
    session_.reset();
    ssid_.reset();
    scope_.reset();
    queued_.reset();
    online_ = false;
    if (joinInFlight_) {
      word_ = associating_ ? "association-finishing" : "scan-finishing";
    } else {
      word_ = "not-enabled";
    }
  }
  if (!held) return;
  network_->Async([this, generation] {
    std::unique_ptr<ClientPathMonitor> monitor;
    {
      sync::MutexLock lock(mu_);
      // A newer target may have begun before this step runs, and the monitor and timer would then
      // be its own.
      if (generation != generation_) return;
      monitor = std::move(monitor_);
      CancelRetryTimer();
    }
    if (monitor) monitor->Cancel();
  });
}

void ClientHotspot::LocationChanged(uint64_t generation) {
  bool due;
  {
    sync::MutexLock lock(mu_);
    due = generation == generation_ && session_ && !online_ && LocationAuthorizedLocked();
  }
  if (due) ScheduleJoinAttempt(5, generation);
}

// Returns null when the platform gives no manager; nothing is stored then, so the next call tries
// again.
std::shared_ptr<ClientHotspot::Location> ClientHotspot::EnsureLocation() {
  {
    sync::MutexLock lock(mu_);
    if (location_) return location_;
  }
  auto holder = std::make_shared<Location>();
  holder->manager = platform_->NewLocationManager();
  if (!holder->manager) return nullptr;
  holder->manager->SetDelegate([weak = weak_from_this()] {
    // The permission changed: a target waiting for it may try again. The delegate runs on the
    // main queue, which may outlive the machine.
    std::shared_ptr<ClientHotspot> self = weak.lock();
    if (!self) return;
    sync::MutexLock lock(self->mu_);
    if (self->closed_) return;
    const uint64_t generation = self->generation_;
    // Queued under mu_ while closed_ is still false, so Shutdown, which sets closed_ under the
    // same lock, drains this step before the object goes. The bare pointer depends on that.
    self->network_->Async([raw = self.get(), generation] { raw->LocationChanged(generation); });
  });
  sync::MutexLock lock(mu_);
  location_ = holder;
  return holder;
}

// Asks through the manager that carries the delegate, so that a reported change reaches
// LocationChanged and a target held at "location-required" is tried again.
void ClientHotspot::RequestLocation() {
  std::shared_ptr<Location> holder = EnsureLocation();
  if (!holder) return;
  const int status = holder->manager->AuthorizationStatus();
  if (status == 2 || status == 1) {
    platform_->OpenURL(kLocationPrivacyURL);
  } else {
    holder->manager->RequestWhenInUseAuthorization();
  }
}

// None means another save is under way. A caller given a generation must pass it to SaveFinished,
// whatever the outcome, or every later save is refused.
std::optional<uint64_t> ClientHotspot::BeginSave() {
  sync::MutexLock lock(mu_);
  if (keychainSaveInFlight_) return std::nullopt;
  keychainSaveInFlight_ = true;
  return generation_;
}

void ClientHotspot::SaveFinished(uint64_t generation, int status, const std::string& scope,
                                 const std::string& ssid) {
  bool retry;
  {
    sync::MutexLock lock(mu_);
    // Cleared on failure too. The retry below needs the saved pair to be the current target's: a
    // password for another ssid starts nothing.
    keychainSaveInFlight_ = false;
    retry = !closed_ && generation == generation_ && status == keychain::kSuccess && session_ &&
            !online_ && ssid_ == ssid && scope_ == scope;
  }
  // A target that stopped for a missing password starts again.
  if (retry) network_->Async([this, generation] { ScheduleJoinAttempt(5, generation); });
}

// A reply that is not an object becomes one with a status. The guard's network word is replaced
// for an owned, configured lease, and also while a join is ending after a stop, so that
// "scan-finishing" is still shown.
JSONDictionary ClientHotspot::Decorate(JSONDictionary reply) {
  if (!reply.is_object()) reply = JSONDictionary::object();
  if (auto it = reply.find("status"); it == reply.end() || !it->is_object()) {
    reply["status"] = JSONDictionary::object();
  }
  JSONDictionary& status = reply["status"];
  // Read where it stands rather than through a whole view: every reply passes here.
  const bool configured = BoolAt(status, "owned") && StringAt(status, "network") == "configured";
  sync::MutexLock lock(mu_);
  if (configured || joinInFlight_) status["network"] = word_;
  return reply;
}

// Stays true after StopTarget until JoinFinished has run.
bool ClientHotspot::JoinInFlight() {
  sync::MutexLock lock(mu_);
  return joinInFlight_;
}

}  // namespace quil::keepawake
