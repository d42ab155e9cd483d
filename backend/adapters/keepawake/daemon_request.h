// The seam between the listener and the engine: one request text and the caller's identity in,
// one engine operation and one reply text out, and the decision who hears of a change.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/adapters/keepawake/engine.h"

namespace quil::keepawake {

using system::Reply;
using system::Request;

// Receives a report: the owner it goes to, the operation's error (or none), the owner's snapshot.
using Notifier = std::function<void(const Peer& owner, const Error& err, const Snapshot& status)>;

inline constexpr size_t kMaxRequestBytes = 65536;

Result<Request> decodeDaemonRequest(std::string_view text);

Result<Snapshot> dispatchDaemonRequest(Engine* engine, const Peer& caller, const Notifier& notifier,
                                       const Request& request);

// Installs the engine and serves until the listener stops; returns "daemon-stopped" then, or
// "daemon-already-running" at once when an engine is installed already.
Error ServeDaemon(std::unique_ptr<Engine> engine);

// The daemon's notifier: encodes the reply and hands it to the broadcast.
void notifyDaemonStatus(const Peer& owner, const Error& err, const Snapshot& status);

// The reply text of a snapshot and an error, exactly as the listener sends it.
std::string EncodeDaemonReply(Snapshot status, const Error& err);

// The installed engine, or null.
Engine* InstalledEngine();

namespace testing_only {
void UninstallEngine();
// Replaces the listener and the broadcast that the dispatcher drives; null restores them.
void SetServiceHooks(void (*serve)(), void (*notify)(const char*, uint32_t, int32_t, uint64_t));
}  // namespace testing_only

}  // namespace quil::keepawake
