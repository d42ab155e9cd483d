/*
 * Carries a request from text to the engine and back to reply text. DispatchText decodes, hands
 * the request to dispatchDaemonRequest and encodes the status and error that come back. The
 * dispatcher compares snapshots taken before and after the operation to decide whether the
 * notifier hears of it, and for which peer. Nothing is kept here between calls; the lease lives in
 * the engine.
 */
#include "backend/service/daemon_request.h"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "backend/contract/keepawake/method.h"

namespace quil::keepawake {
namespace {

constexpr char kInvalidReply[] = R"({"error":"invalid-reply","status":{"apps":[]}})";

// With a lease held by process 4242 of user 501, a request from process 4343 of user 501 resolves
// to 4242, while one from user 502 resolves to its own sender.
Peer OwnerOf(Engine* engine, const Peer& caller) {
  std::optional<Peer> owner = engine->LeaseOwner();
  if (owner && owner->UID == caller.UID) return *owner;
  return caller;
}

// Takes copies, so zeroing the revisions leaves the caller's snapshots intact; a mere revision
// bump does not count as a change.
bool SameApartFromRevision(Snapshot a, Snapshot b) {
  a.Revision = 0;
  b.Revision = 0;
  return a == b;
}

}  // namespace

Result<Request> decodeDaemonRequest(std::string_view text) {
  if (text.empty() || text.size() > kMaxRequestBytes || text.find('\0') != std::string_view::npos) {
    return Error::New("invalid-request");
  }
  Result<Request> decoded = system::DecodeRequest(text, system::UnknownKeys::kRefuse);
  if (decoded.err()) return Error::New("invalid-request");
  return decoded;
}

Answer dispatchDaemonRequest(Engine* engine, const Peer& caller, const Notifier& notifier,
                             const Request& req) {
  if (engine == nullptr) {
    Snapshot unsupported;
    unsupported.Phase = kPhaseUnsupported;
    unsupported.Reason = "daemon-unavailable";
    return {std::move(unsupported), Error::New("daemon-unavailable")};
  }
  Answer res;
  // Settled before the operation, because ending or recovering a lease can leave no owner to ask
  // afterwards.
  Peer owner = OwnerOf(engine, caller);
  const Snapshot before = engine->Snapshot(owner);

  const MethodInfo* info = FindMethod(req.Method);
  if (info != nullptr && !GuardServes(info->method)) info = nullptr;
  // A method that is unknown or not served by the guard becomes kCachedStatus, which has no case
  // below and so lands in the default refusal.
  switch (info != nullptr ? info->method : Method::kCachedStatus) {
    case Method::kStatus:
      res = {engine->Snapshot(caller), Error()};
      break;
    case Method::kStart:
      res = engine->Start(caller, req.Config);
      break;
    case Method::kExtend:
      res = engine->Extend(caller, req.SessionID, req.Seconds);
      break;
    case Method::kEnd:
      res = engine->End(caller, req.SessionID);
      break;
    case Method::kRecover:
      res = engine->Recover(caller, req.SessionID);
      break;
    case Method::kHandoff:
      res = engine->Handoff(caller, req.SessionID, req.Enabled);
      break;
    case Method::kHandoffPrepare:
      res = engine->PrepareHandoff(caller, req.SessionID);
      break;
    case Method::kHandoffAbort:
      res = engine->AbortHandoff(caller, req.SessionID);
      break;
    default:
      res = {engine->Snapshot(caller), Error::New("unsupported-operation")};
      break;
  }

  Snapshot after = engine->Snapshot(owner);
  const bool changed = !SameApartFromRevision(before, after);
  const bool starts = info != nullptr && info->method == Method::kStart;
  if (starts && after.SessionID != before.SessionID) {
    // A new lease belongs to whoever started it, even when another process of the same user
    // owned the one before.
    owner = caller;
    after = engine->Snapshot(caller);
  }
  // Success is reported even if nothing changed. A failure is reported when it answers
  // recovery-needed and the owner's snapshot moved, so repeated refusals during recovery stay
  // quiet.
  if (info != nullptr && info->changes_state && notifier) {
    if (!res.err) {
      notifier(owner, Error(), after);
    } else if (res.status.Phase == kPhaseRecoveryNeeded && changed) {
      notifier(owner, res.err, after);
    }
  }
  return res;
}

std::string EncodeDaemonReply(Snapshot status, const Error& err) {
  Reply reply;
  reply.Status = std::move(status);
  reply.Error = err.Text();
  return system::EncodeJSON(reply);
}

DaemonAnswer DispatchText(Engine* engine, const Peer& caller, const Notifier& notifier,
                          std::string_view request) {
  DaemonAnswer a;
  try {
    Result<Request> req = decodeDaemonRequest(request);
    Answer res{Snapshot(), req.err()};
    if (!req.err()) {
      a.method = req.value().Method;
      res = dispatchDaemonRequest(engine, caller, notifier, req.value());
    }
    a.err = res.err;
    a.status = std::move(res.status);
    // A request that failed to decode never reached the engine and has no phase yet; the caller
    // still gets its current snapshot beside the error.
    if (engine != nullptr && a.status.Phase.empty()) a.status = engine->Snapshot(caller);
    a.text = EncodeDaemonReply(a.status, a.err);
  } catch (const std::exception&) {
    // A constant, so answering needs no further encoding; the other fields keep what was set
    // before the throw.
    a.text = kInvalidReply;
  }
  return a;
}

}  // namespace quil::keepawake
