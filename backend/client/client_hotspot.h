// Keeping the machine joined to the lease's personal hotspot: a path monitor per target, a join
// attempt five seconds after the machine goes offline, retries after 5, 10, 20 and then 30
// seconds, and one status word that replaces the guard's "network" value. Every delayed step
// carries the generation it was made for and does nothing once the target has changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "backend/client/client_platform.h"
#include "backend/contract/keepawake/wire.h"
#include "backend/linux/dispatch/dispatch.h"
#include "backend/primitives/sync/mutex.h"

namespace quil::keepawake {

inline constexpr char kNetworkQueueLabel[] = "com.mirdle.quil.keepawake.network";
inline constexpr char kKeychainQueueLabel[] = "com.mirdle.quil.keepawake.keychain";
inline constexpr char kHotspotKeychainService[] = "com.mirdle.quil.keepawake.hotspot";
inline constexpr char kLocationPrivacyURL[] =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_LocationServices";

bool validHotspotSSID(const JSONDictionary& value);
bool validHotspotScope(const JSONDictionary& value);
keychain::Query hotspotKeychainQuery(const std::string& scope, const std::string& ssid);

struct HotspotPassword {
  std::optional<std::string> password;
  std::optional<std::string> error;
};

class ClientHotspot : public std::enable_shared_from_this<ClientHotspot> {
 public:
  static std::shared_ptr<ClientHotspot> New(std::shared_ptr<ClientPlatform> platform,
                                            std::shared_ptr<ClientTimers> timers);
  ~ClientHotspot();
  ClientHotspot(const ClientHotspot&) = delete;
  ClientHotspot& operator=(const ClientHotspot&) = delete;

  // Cancels the monitor and the timer, waits for a join under way and runs the queues dry:
  // nothing of the machine runs afterwards.
  void Shutdown();

  // What the machine holds now: its word and target, and whether a join runs.
  struct State {
    std::string word;
    uint64_t generation = 0;
    uint64_t retries = 0;
    bool online = false, joinInFlight = false, associating = false;
    bool timer = false, monitor = false;
    std::optional<std::string> session, ssid, scope;
    bool queued = false;
  };
  State Snapshot();

  // The queue every step of the machine runs on, and the one the keychain is used on.
  dispatch::Queue& network() { return *network_; }
  dispatch::Queue& keychain() { return *keychain_; }

  // Steps that run on the network queue.
  void BeginTarget(const std::string& session, const std::string& ssid, const std::string& scope,
                   uint64_t generation);
  void PathUpdate(uint64_t generation, bool satisfied);
  void ScheduleJoinAttempt(uint64_t delay_seconds, uint64_t generation);
  void AttemptJoin();
  void LocationChanged(uint64_t generation);

  // From any thread.
  uint64_t Generation();
  // Queues BeginTarget for the generation read before the reply that names the target.
  void PostTarget(const std::string& session, const std::string& ssid, const std::string& scope,
                  uint64_t generation);
  void StopTarget();
  // The reply with the machine's word as its "network" where the word belongs there.
  JSONDictionary Decorate(JSONDictionary reply);
  bool JoinInFlight();
  // Asks for location permission, or opens its settings once it was refused; on the main queue.
  void RequestLocation();
  // A password save: the generation it began in, or none while another one runs.
  std::optional<uint64_t> BeginSave();
  // A saved password lets a target that stopped for want of one start again.
  void SaveFinished(uint64_t generation, int status, const std::string& scope,
                    const std::string& ssid);
  HotspotPassword ReadPassword(const std::string& scope, const std::string& ssid);

 private:
  ClientHotspot(std::shared_ptr<ClientPlatform> platform, std::shared_ptr<ClientTimers> timers);

  struct QueuedTarget {
    std::string session, ssid, scope;
    uint64_t generation = 0;
    uint64_t operation = 0;
  };
  struct Join {
    std::string scope, ssid, session;
    uint64_t generation = 0, operation = 0;
  };
  struct Location {
    std::shared_ptr<ClientLocationManager> manager;
  };

  bool SetTarget(const std::string& session, const std::string& ssid, const std::string& scope,
                 uint64_t generation, uint64_t* target_generation);
  void WatchPath(uint64_t target_generation);
  std::optional<Join> ClaimJoin();
  void RunJoin(const Join& join);
  bool ClaimAssociation(const Join& join);
  void DropIfMovedAway(const Join& join, const std::optional<std::string>& before,
                       const std::optional<std::string>& now);
  void FinishJoin(const Join& join, bool joined, std::optional<std::string> error);
  void JoinFinished(const Join& join, bool joined, const std::optional<std::string>& error);
  std::shared_ptr<Location> EnsureLocation();
  void CancelRetryTimer() QUIL_REQUIRES(mu_);
  bool TargetStillCurrent(uint64_t generation, const std::string& session) QUIL_REQUIRES(mu_);
  bool LocationAuthorizedLocked() QUIL_REQUIRES(mu_);

  const std::shared_ptr<ClientPlatform> platform_;
  const std::shared_ptr<ClientTimers> timers_;
  std::unique_ptr<dispatch::Queue> network_, keychain_;

  sync::Mutex mu_;
  bool closed_ QUIL_GUARDED_BY(mu_) = false;
  std::string word_ QUIL_GUARDED_BY(mu_) = "not-enabled";
  uint64_t generation_ QUIL_GUARDED_BY(mu_) = 0;
  uint64_t operations_ QUIL_GUARDED_BY(mu_) = 0;
  uint64_t retries_ QUIL_GUARDED_BY(mu_) = 0;
  std::optional<std::string> session_ QUIL_GUARDED_BY(mu_);
  std::optional<std::string> ssid_ QUIL_GUARDED_BY(mu_);
  std::optional<std::string> scope_ QUIL_GUARDED_BY(mu_);
  bool online_ QUIL_GUARDED_BY(mu_) = false;
  bool joinInFlight_ QUIL_GUARDED_BY(mu_) = false;
  bool associating_ QUIL_GUARDED_BY(mu_) = false;
  uint64_t joinOperation_ QUIL_GUARDED_BY(mu_) = 0;
  std::optional<QueuedTarget> queued_ QUIL_GUARDED_BY(mu_);
  // Targets posted to the network queue and not begun yet.
  uint64_t postedTargets_ QUIL_GUARDED_BY(mu_) = 0;
  std::unique_ptr<ClientPathMonitor> monitor_ QUIL_GUARDED_BY(mu_);
  std::unique_ptr<ClientTimer> retryTimer_ QUIL_GUARDED_BY(mu_);
  bool keychainSaveInFlight_ QUIL_GUARDED_BY(mu_) = false;
  std::shared_ptr<Location> location_ QUIL_GUARDED_BY(mu_);
  // The join under way, or the last one; scanning and associating block for seconds, so they
  // run off the network queue.
  std::thread joiner_ QUIL_GUARDED_BY(mu_);
};

}  // namespace quil::keepawake
