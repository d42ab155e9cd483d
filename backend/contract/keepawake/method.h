// The request methods, named once: which of them the guard serves, where the client bridge sends
// each, and what a method does to the lease. Plain text, without the reply's JSON.
#pragma once

#include <string_view>

namespace quil::keepawake {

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

}  // namespace quil::keepawake
