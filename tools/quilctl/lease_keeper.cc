#include "tools/quilctl/lease_keeper.h"

#include <algorithm>

#include "tools/quilctl/args.h"
#include "tools/quilctl/summary.h"

namespace quil::quilctl {
namespace {

using keepawake::JSONDictionary;
using keepawake::ReplyView;

bool Holding(const ReplyView& v) {
  return v.phase == keepawake::kPhaseRunning || v.phase == keepawake::kPhaseStarting;
}

// The lease is gone because the guard went away, not because of anything of the lease's own:
// the connection to the guard broke, the guard undid it as it stopped, or a new guard found it.
bool GuardWentAway(const ReplyView& v) {
  return v.reason == "helper-disconnected" || v.reason == "helper-stopped" ||
         v.reason == "helper-restarted";
}

// The guard is not back yet, or still undoing the lease it found: asked again a second later.
bool NotYet(const ReplyView& v) {
  return Unreachable(v) || v.error == "lease-already-exists" || v.error == "operation-in-flight";
}

}  // namespace

LeaseKeeper::LeaseKeeper(JSONDictionary start_request, Caller call, Clock clock)
    : start_(std::move(start_request)), call_(std::move(call)), clock_(std::move(clock)) {}

keepawake::JSONDictionary LeaseKeeper::Start() {
  JSONDictionary reply = call_(start_);
  const ReplyView v = ReplyView::Of(reply);
  held_ = !v.Failed() && v.phase == keepawake::kPhaseRunning;
  if (held_) {
    session_ = v.sessionId;
    deadline_ = v.deadline;
  }
  return reply;
}

std::optional<keepawake::JSONDictionary> LeaseKeeper::End() {
  renewing_ = false;
  if (!held_) return std::nullopt;
  held_ = false;
  return call_(JSONDictionary{{"method", "end"}, {"sessionId", session_}});
}

void LeaseKeeper::Saw(const keepawake::JSONDictionary& reply) {
  const ReplyView v = ReplyView::Of(reply);
  if (held_ && v.sessionId == session_ && v.deadline > 0) deadline_ = v.deadline;
}

LeaseKeeper::Step LeaseKeeper::Check() {
  const JSONDictionary cached = call_(JSONDictionary{{"method", "cached-status"}});
  if (renewing_) return Renew(cached);
  if (!held_) return Step{cached, Change::kNone, ""};
  const ReplyView v = ReplyView::Of(cached);
  if (Holding(v)) {
    Saw(cached);
    return Step{cached, Change::kNone, ""};
  }
  held_ = false;
  if (!GuardWentAway(v)) return Step{cached, Change::kEnded, ""};
  renewing_ = true;
  give_up_at_ = clock_.steady() + kComeback;
  return Renew(cached);
}

LeaseKeeper::Step LeaseKeeper::Renew(keepawake::JSONDictionary shown) {
  const int64_t now = clock_.wall();
  if (deadline_ <= now) {
    renewing_ = false;
    return Step{std::move(shown), Change::kEnded, "its time ran out while the guard was away"};
  }
  // The same lease as before, for the time that was left (the guard's shortest at least).
  JSONDictionary request = start_;
  request["config"]["seconds"] = std::max(deadline_ - now, kMinLeaseSeconds);
  JSONDictionary reply = call_(request);
  ReplyView v = ReplyView::Of(reply);
  if (v.error == "operation-unverified" || v.error == "operation-in-flight") {
    // A start whose reply came late may have been made: the cache shows it once it is.
    JSONDictionary cached = call_(JSONDictionary{{"method", "cached-status"}});
    const ReplyView c = ReplyView::Of(cached);
    if (c.OwnedRunning() && !c.sessionId.empty() && c.sessionId != session_) {
      reply = std::move(cached);
      v = c;
    }
  }
  if (!v.Failed() && v.phase == keepawake::kPhaseRunning) {
    renewing_ = false;
    held_ = true;
    session_ = v.sessionId;
    deadline_ = v.deadline;
    return Step{std::move(reply), Change::kRenewed,
                "the guard restarted; a new lease holds sleep off until " +
                    ClockTime(v.deadline, clock_.wall())};
  }
  if (NotYet(v) && clock_.steady() < give_up_at_) return Step{std::move(shown), Change::kNone, ""};
  renewing_ = false;
  if (NotYet(v)) {
    return Step{std::move(reply), Change::kUnguarded,
                "the guard did not come back within " + std::to_string(kComeback.count()) + "s"};
  }
  return Step{
      std::move(reply), Change::kUnguarded,
      "the restarted guard refused a new lease (" + (v.Failed() ? v.error : PhaseInWords(v)) + ")"};
}

}  // namespace quil::quilctl
