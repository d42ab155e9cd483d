// What the guard and its clients say to each other, named once: the phase words of a status, the
// table of request methods, and a typed view of a reply that the listener, the client bridge and
// quilctl read replies through.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/system/records.h"

namespace quil::keepawake {

using JSONDictionary = nlohmann::json;

// Phase words. The engine's own, then the ones the dispatcher and the client bridge add.
inline constexpr char kPhaseOff[] = "off";
inline constexpr char kPhaseStarting[] = "starting";
inline constexpr char kPhaseRunning[] = "running";
inline constexpr char kPhaseEnding[] = "ending";
inline constexpr char kPhaseRecoveryNeeded[] = "recovery-needed";
inline constexpr char kPhaseError[] = "error";
inline constexpr char kPhaseUnsupported[] = "unsupported";
inline constexpr char kPhaseNeedsRegistration[] = "needs-registration";
inline constexpr char kPhaseNeedsApproval[] = "needs-approval";

// The reason that holds a lease in recovery until the user acts.
inline constexpr char kReasonManualRecovery[] = "manual-recovery-required";

// One of the engine's phases (an absent phase counts as the empty text).
bool isKnownPhase(const std::optional<std::string>& phase);
// A lease in progress or in automatic recovery: the guard supervises it every second.
bool IsSupervisedPhase(std::string_view phase, std::string_view reason);

// Request methods. The guard serves the first eight; the client bridge answers the others
// itself or sends them over the release channel.
enum class Method {
  kStatus,
  kStart,
  kExtend,
  kEnd,
  kRecover,
  kHandoff,
  kHandoffPrepare,
  kHandoffAbort,
  kCachedStatus,
  kRegister,
  kApprovalSettings,
  kLegacyStatus,
  kLegacyRecover,
  kApps,
  kSaveSecret,
  kRequestLocation,
  kNetworkStatus,
};

// Where the client bridge sends a method.
enum class Route { kGuard, kReleaseChannel, kRegistration, kLocal };

struct MethodInfo {
  Method method;
  std::string_view name;
  Route route;
  bool changes_state;  // the guard reports the change to the lease's owner
  bool takes_session;  // the request names the lease by "sessionId"
};

inline constexpr MethodInfo kMethods[] = {
    {Method::kStatus, "status", Route::kGuard, false, false},
    {Method::kStart, "start", Route::kGuard, true, false},
    {Method::kExtend, "extend", Route::kGuard, true, true},
    {Method::kEnd, "end", Route::kGuard, true, true},
    {Method::kRecover, "recover", Route::kGuard, true, true},
    {Method::kHandoff, "handoff", Route::kReleaseChannel, true, true},
    {Method::kHandoffPrepare, "handoff-prepare", Route::kReleaseChannel, true, true},
    {Method::kHandoffAbort, "handoff-abort", Route::kReleaseChannel, true, true},
    {Method::kCachedStatus, "cached-status", Route::kRegistration, false, false},
    {Method::kRegister, "register", Route::kRegistration, false, false},
    {Method::kApprovalSettings, "approval-settings", Route::kRegistration, false, false},
    {Method::kLegacyStatus, "legacy-status", Route::kReleaseChannel, false, false},
    {Method::kLegacyRecover, "legacy-recover", Route::kReleaseChannel, true, true},
    {Method::kApps, "apps", Route::kLocal, false, false},
    {Method::kSaveSecret, "save-secret", Route::kLocal, false, false},
    {Method::kRequestLocation, "request-location", Route::kLocal, false, false},
    {Method::kNetworkStatus, "network-status", Route::kLocal, false, false},
};

// The method a name stands for, compared byte for byte; none for any other text.
const MethodInfo* FindMethod(std::string_view name);
// Whether the guard itself serves the method (the first eight of the table).
bool GuardServes(Method m);

// A reply ({"status": {...}, "error": "..."}) read leniently: a member that is missing or of
// another type reads as empty, zero or false, as the application treats it.
struct ReplyView {
  std::string phase;
  std::string reason;
  std::string error;
  std::string sessionId;
  std::string network;
  bool supported = false;
  bool owned = false;
  uint64_t revision = 0;
  int64_t deadline = 0;
  int64_t remaining = 0;
  bool sleepManaged = false;
  std::optional<system::Power> power;  // none when the status carries no power object
  std::vector<system::AppRow> apps;

  // The view of a parsed reply; any JSON value is accepted.
  static ReplyView Of(const JSONDictionary& reply);

  bool Failed() const { return !error.empty(); }
  // A lease of this process that runs.
  bool OwnedRunning() const { return owned && phase == kPhaseRunning; }
  // Names of the applications shown paused, in order.
  std::vector<std::string> PausedBundles() const;
};

// The text at key of a JSON object; absent when obj is no object or the value no string.
std::optional<std::string> StringAt(const JSONDictionary& obj, const char* key);
// The "status" object of a reply; an empty object when there is none.
const JSONDictionary& StatusOf(const JSONDictionary& reply);

}  // namespace quil::keepawake
