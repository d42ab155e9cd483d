// What each status the application receives changes on its side: a process activity while its
// lease runs, and the hotspot target of a successful start with a configured network.
#include "backend/client/client.h"
#include "backend/simulated/activity/activity.h"

namespace quil::keepawake {
namespace {

// The hotspot target a successful start with a configured network names, if any.
struct StartTarget {
  std::string ssid, scope;
};

std::optional<StartTarget> TargetOf(const JSONDictionary& reply,
                                    const std::optional<JSONDictionary>& request) {
  if (!request || StringAt(*request, "method") != "start") return std::nullopt;
  auto err = reply.find("error");
  if (err != reply.end() && !(err->is_string() && err->get<std::string>().empty())) {
    return std::nullopt;
  }
  JSONDictionary ssid;
  if (auto config = request->find("config"); config != request->end() && config->is_object()) {
    if (auto it = config->find("ssid"); it != config->end()) ssid = *it;
  }
  JSONDictionary scope;
  if (auto it = request->find("scope"); it != request->end()) scope = *it;
  if (!validHotspotSSID(ssid) || !validHotspotScope(scope)) return std::nullopt;
  return StartTarget{ssid.get<std::string>(), scope.get<std::string>()};
}

}  // namespace

uint64_t ClientBridge::BeginProcessActivity(const std::string& reason) {
  return deps_.platform->BeginActivity(activity::kUserInitiatedAllowingIdleSystemSleep, reason);
}

void ClientBridge::EndProcessActivity(uint64_t token) { deps_.platform->EndActivity(token); }

void ClientBridge::Effects(const JSONDictionary& reply,
                           const std::optional<JSONDictionary>& request) {
  Effects(reply, ReplyView::Of(reply), request);
}

void ClientBridge::Effects(const JSONDictionary& reply, const ReplyView& view,
                           const std::optional<JSONDictionary>& request) {
  const bool running = view.OwnedRunning();
  {
    sync::MutexLock lock(activity_mu_);
    if (running && !activity_) {
      activity_ = BeginProcessActivity(kActivityReason);
    } else if (!running && activity_) {
      EndProcessActivity(*activity_);
      activity_.reset();
    }
  }
  const uint64_t generation = hotspot_->Generation();
  if (!running || view.network != "configured") {
    hotspot_->StopTarget();
    return;
  }
  std::optional<StartTarget> target = TargetOf(reply, request);
  if (!target) return;
  hotspot_->PostTarget(view.sessionId, target->ssid, target->scope, generation);
}

}  // namespace quil::keepawake
