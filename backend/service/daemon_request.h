// The seam between the listener and the engine: one request text and the caller's identity in,
// one engine operation and one reply text out, and the decision who hears of a change.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/contract/system/limits.h"
#include "backend/engine/engine.h"

namespace quil::keepawake {

using system::Reply;
using system::Request;

// Receives a report: the owner it goes to, the operation's error (or none), the owner's snapshot.
using Notifier = std::function<void(const Peer& owner, const Error& err, const Snapshot& status)>;

using system::kMaxRequestBytes;

Result<Request> decodeDaemonRequest(std::string_view text);

Answer dispatchDaemonRequest(Engine* engine, const Peer& caller, const Notifier& notifier,
                             const Request& request);

// The reply text of a snapshot and an error, exactly as the listener sends it.
std::string EncodeDaemonReply(Snapshot status, const Error& err);

// The dispatcher's whole answer to one request: what it did, in records and as the reply text.
struct DaemonAnswer {
  Snapshot status;
  Error err;
  std::string method;  // the request's method; empty when it could not be decoded
  std::string text;    // the reply as it is sent
};

// Decodes the request, dispatches it with the engine (none: answered as unavailable) and writes
// the reply.
DaemonAnswer DispatchText(Engine* engine, const Peer& caller, const Notifier& notifier,
                          std::string_view request);

}  // namespace quil::keepawake
