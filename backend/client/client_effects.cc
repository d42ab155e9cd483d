// What each status the application receives changes on its side: a process activity while its
// lease runs, and the hotspot target of a successful start with a configured network.
#include "backend/client/client.h"
#include "backend/simulated/activity/activity.h"

namespace quil::keepawake {
namespace {

struct ProcessActivity {
  uint64_t token = 0;
};

}  // namespace

void quilGuardClientEffects(const JSONDictionary& reply,
                            const std::optional<JSONDictionary>& request) {
  ClientState& s = ensureClientState();
  const ReplyView view = ReplyView::Of(reply);
  const bool running = view.OwnedRunning();
  uint64_t generation;
  {
    sync::MutexLock lock(s.mu);
    if (running && s.activity == nullptr) {
      s.activity = quilBeginProcessActivity(kActivityReason);
    } else if (!running && s.activity != nullptr) {
      quilEndProcessActivity(s.activity);
      s.activity = nullptr;
    }
    generation = s.generation;
  }
  if (!running || view.network != "configured") {
    stopHotspotTarget();
    return;
  }
  if (!request || StringAt(*request, "method") != "start") return;
  auto err = reply.find("error");
  if (err != reply.end() && !(err->is_string() && err->get<std::string>().empty())) return;
  JSONDictionary ssid;
  if (auto config = request->find("config"); config != request->end() && config->is_object()) {
    if (auto it = config->find("ssid"); it != config->end()) ssid = *it;
  }
  JSONDictionary scope;
  if (auto it = request->find("scope"); it != request->end()) scope = *it;
  if (!validHotspotSSID(ssid) || !validHotspotScope(scope)) return;
  const std::string session = view.sessionId;
  s.networkQueue->Async([session, ssid = ssid.get<std::string>(), scope = scope.get<std::string>(),
                         generation] { beginHotspotTarget(session, ssid, scope, generation); });
}

}  // namespace quil::keepawake

extern "C" void* quilBeginProcessActivity(const char* reason) {
  try {
    auto* activity = new quil::keepawake::ProcessActivity();
    activity->token = quil::keepawake::CurrentClientPlatform()->BeginActivity(
        quil::activity::kUserInitiatedAllowingIdleSystemSleep, reason != nullptr ? reason : "");
    return activity;
  } catch (const std::exception&) {
    return nullptr;
  }
}

extern "C" void quilEndProcessActivity(void* token) {
  auto* activity = static_cast<quil::keepawake::ProcessActivity*>(token);
  if (activity == nullptr) return;
  try {
    quil::keepawake::CurrentClientPlatform()->EndActivity(activity->token);
  } catch (const std::exception&) {
  }
  delete activity;
}
