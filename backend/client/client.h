// The client bridge: the application side of the guard's service. One call entry
// (quilGuardClientCall) routes each request to the guard, to the daemon registration or to a
// local operation; the bridge keeps the last trusted status, lets one state-changing request
// through at a time, keeps a process activity open while a lease runs, and keeps the machine
// joined to the lease's personal hotspot while it is offline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/client/client_platform.h"
#include "backend/client/quil_client.h"
#include "backend/contract/keepawake/wire.h"
#include "backend/linux/peers/peers.h"
#include "backend/linux/dispatch/dispatch.h"
#include "backend/linux/ipc/ipc.h"
#include "backend/primitives/sync/mutex.h"

extern "C" {
// Begins a process activity of user-initiated work that allows idle system sleep; the caller
// owns the token and hands it to quilEndProcessActivity.
void* quilBeginProcessActivity(const char* reason);
void quilEndProcessActivity(void* token);
}

namespace quil::keepawake {

inline constexpr char kClientQueueLabel[] = "com.mirdle.quil.keepawake.client";
inline constexpr char kNetworkQueueLabel[] = "com.mirdle.quil.keepawake.network";
inline constexpr char kKeychainQueueLabel[] = "com.mirdle.quil.keepawake.keychain";
inline constexpr char kDaemonPlist[] = "com.mirdle.quil.keepawake.plist";
inline constexpr char kHotspotKeychainService[] = "com.mirdle.quil.keepawake.hotspot";
inline constexpr char kActivityReason[] = "Quil timed task guard";
inline constexpr char kLocationPrivacyURL[] =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_LocationServices";
using peers::signingTeamIdentifier;
using system::kMaxAppRows;
using system::kMaxRequestBytes;

// ---- Call path ----

// One legacy call over its own connection to the release channel.
class QuilLegacyAttempt {
 public:
  std::shared_ptr<ipc::Connection> connection;
  uint64_t operation = 0;
  bool finished = false;
};

JSONDictionary ClientCall(std::string_view request);
JSONDictionary quilGuardCachedReply();
JSONDictionary registrationStatus();
JSONDictionary daemonCall(const JSONDictionary& request, std::string_view text,
                          const std::string& team, const JSONDictionary& registration);
JSONDictionary legacyCall(const JSONDictionary& request, const std::string& team,
                          const JSONDictionary& registration);
void acceptStatus(const std::optional<JSONDictionary>& reply,
                  const std::optional<JSONDictionary>& request, uint64_t generation);
void acceptLegacyResult(const std::optional<JSONDictionary>& result, const JSONDictionary& request,
                        uint64_t generation);

// ---- Local operations ----

class QuilGuardLocation {
 public:
  std::shared_ptr<ClientLocationManager> manager;
};

JSONDictionary quilGuardLocalOperation(const JSONDictionary& request);

// ---- Effects ----

void quilGuardClientEffects(const JSONDictionary& reply,
                            const std::optional<JSONDictionary>& request);

// ---- Hotspot ----

bool validHotspotSSID(const JSONDictionary& value);
bool validHotspotScope(const JSONDictionary& value);
keychain::Query hotspotKeychainQuery(const std::string& scope, const std::string& ssid);

struct QueuedTarget {
  std::string session, ssid, scope;
  uint64_t generation = 0;
  uint64_t operation = 0;
};

struct ClientState {
  sync::Mutex mu;
  // The queues are made before the state is shared and never change.
  dispatch::Queue* networkQueue = nullptr;
  dispatch::Queue* keychainQueue = nullptr;
  std::string word QUIL_GUARDED_BY(mu) = "not-enabled";
  uint64_t generation QUIL_GUARDED_BY(mu) = 0;
  uint64_t operations QUIL_GUARDED_BY(mu) = 0;
  uint64_t retries QUIL_GUARDED_BY(mu) = 0;
  std::optional<std::string> session QUIL_GUARDED_BY(mu);
  std::optional<std::string> ssid QUIL_GUARDED_BY(mu);
  std::optional<std::string> scope QUIL_GUARDED_BY(mu);
  bool online QUIL_GUARDED_BY(mu) = false;
  bool joinInFlight QUIL_GUARDED_BY(mu) = false;
  bool associating QUIL_GUARDED_BY(mu) = false;
  uint64_t joinOperation QUIL_GUARDED_BY(mu) = 0;
  std::optional<QueuedTarget> queued QUIL_GUARDED_BY(mu);
  std::unique_ptr<ClientPathMonitor> monitor QUIL_GUARDED_BY(mu);
  std::unique_ptr<dispatch::Timer> retryTimer QUIL_GUARDED_BY(mu);
  bool keychainSaveInFlight QUIL_GUARDED_BY(mu) = false;
  std::shared_ptr<QuilGuardLocation> location QUIL_GUARDED_BY(mu);
  void* activity QUIL_GUARDED_BY(mu) = nullptr;
};

ClientState& ensureClientState();

void beginHotspotTarget(const std::string& session, const std::string& ssid,
                        const std::string& scope, uint64_t generation);
void handlePathUpdate(uint64_t generation, bool satisfied);
void scheduleJoinAttempt(uint64_t delay_seconds, uint64_t generation);
void attemptJoin();
void runJoin(const std::string& scope, const std::string& ssid, uint64_t generation,
             const std::string& session, uint64_t operation);
bool claimAssociation(uint64_t generation, const std::string& session, uint64_t operation);
void finishJoin(uint64_t generation, const std::string& session, uint64_t operation, bool joined,
                std::optional<std::string> error);
struct HotspotPassword {
  std::optional<std::string> password;
  std::optional<std::string> error;
};
HotspotPassword readHotspotPassword(const std::string& scope, const std::string& ssid);
void stopHotspotTarget();
bool locationAuthorized();
void locationChanged(uint64_t generation);
JSONDictionary quilGuardDecorateReply(const JSONDictionary& reply);
int32_t quilGuardEffectsInFlight();

namespace testing_only {
// Forgets every cached reply, connection, target and counter, as in a fresh process. Only for
// tests that have let the bridge's queues run dry.
void ResetClient();
// How many times a guard request has begun to wait for a guard to listen again.
uint64_t GuardWaits();
// The delays (in seconds) scheduleJoinAttempt armed a timer with, oldest first.
std::vector<uint64_t> ArmedDelays();
void ClearArmedDelays();
// Runs nothing, but returns once the network queue has handled everything queued so far.
void DrainNetworkQueue();
struct HotspotView {
  std::string word;
  uint64_t generation = 0;
  uint64_t retries = 0;
  bool online = false, joinInFlight = false, associating = false;
  bool timer = false, monitor = false;
  std::optional<std::string> session, ssid, scope;
  bool queued = false;
  bool activity = false;
};
HotspotView Hotspot();
}  // namespace testing_only

}  // namespace quil::keepawake
