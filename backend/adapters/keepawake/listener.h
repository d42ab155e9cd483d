// The guard's service: two listeners (release and pre-release channel) whose peers must meet a
// code requirement, the registry of client connections, the wire format of requests, replies
// and reports, and the one-second tick timer that runs only while a lease needs supervision.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "backend/platform/xpc/xpc.h"

namespace quil::keepawake {

inline constexpr char kServiceName[] = "com.mirdle.quil.keepawake";
inline constexpr char kApplicationIdentifier[] = "com.mirdle.quil";
inline constexpr char kServerQueueLabel[] = "com.mirdle.quil.keepawake.server";
inline constexpr size_t kMaxConnections = 32;
inline constexpr size_t kMaxJSONDictionaryBytes = 1048576;

// One accepted client connection and the identity of its peer.
struct QuilGuardConnection {
  std::shared_ptr<xpc::Connection> connection;
  uint32_t uid = 0;
  int32_t pid = 0;
  uint64_t start = 0;  // 0 until the peer is identified at its first accepted request
  bool dead = false;
  bool pre = false;
  std::optional<std::string> sessionID;
};

using JSONDictionary = nlohmann::json;

std::optional<std::string> signingTeamIdentifier(const std::string& expected);
// Whether a build version may serve: N.N.N with an optional "-pre.N" or "-beta.N".
bool ServableVersion(std::string_view version);
std::string peerRequirement(const std::string& application, const std::string& team);
int setPeerRequirement(xpc::Connection& connection, const std::string& requirement);
std::optional<JSONDictionary> jsonDictionary(std::optional<std::string_view> data);
// The text at key of a JSON object; absent when obj is no object or the value no string.
std::optional<std::string> StringAt(const JSONDictionary& obj, const char* key);
// The "status" object of a reply; an empty object when there is none.
const JSONDictionary& StatusOf(const JSONDictionary& reply);
JSONDictionary fallbackReply(const std::string& phase, const std::string& reason, bool supported);
bool isKnownPhase(const std::optional<std::string>& phase);
uint64_t processStartTime(int32_t pid);
void recordSession(QuilGuardConnection& record, const std::optional<JSONDictionary>& request,
                   const std::optional<JSONDictionary>& reply);
void applyStatusToTick(const JSONDictionary& reply);
void setTickTimer(bool on);

// The payload rejection reply's JSON.
std::string payloadRejection();

namespace testing_only {
// Whether the tick timer is running and the last applied revision, read on the main queue.
bool TickTimerOn();
uint64_t LastAppliedRevision();
// Connections in the registry, read on the server queue; 0 before the service started.
size_t RegistrySize();
// Returns once the server queue has run everything handed to it so far.
void DrainServerQueue();
// Queues on the main queue: stop the tick timer and forget the last applied revision.
void ResetTickState();
// Serves the next start as a pre-release build (for client tests in a release build).
void ForcePrerelease(bool on);
}  // namespace testing_only

}  // namespace quil::keepawake
