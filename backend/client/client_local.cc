// Requests the application answers on its own side: the running applications that could be
// paused, location permission, the hotspot password, and the network status word.
#include "backend/client/client.h"

namespace quil::keepawake {
namespace {

std::string StringOr(const JSONDictionary& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void requestLocation() {
  ClientState& s = ensureClientState();
  std::shared_ptr<QuilGuardLocation> holder;
  {
    sync::MutexLock lock(s.mu);
    holder = s.location;
  }
  if (!holder) {
    holder = std::make_shared<QuilGuardLocation>();
    holder->manager = CurrentClientPlatform()->NewLocationManager();
    if (!holder->manager) return;
    holder->manager->SetDelegate([] {
      // The permission changed: a target waiting for it may try again.
      ClientState& st = ensureClientState();
      uint64_t generation;
      {
        sync::MutexLock lock(st.mu);
        generation = st.generation;
      }
      st.networkQueue->Async([generation] { locationChanged(generation); });
    });
    sync::MutexLock lock(s.mu);
    s.location = holder;
  }
  const int status = holder->manager->AuthorizationStatus();
  if (status == 2 || status == 1) {
    CurrentClientPlatform()->OpenURL(kLocationPrivacyURL);
  } else {
    holder->manager->RequestWhenInUseAuthorization();
  }
}

JSONDictionary Apps(JSONDictionary reply) {
  JSONDictionary rows = JSONDictionary::array();
  for (const workspace::RunningApplication& app : CurrentClientPlatform()->RunningApplications()) {
    if (rows.size() >= kMaxAppRows) break;
    if (!app.regular || app.bundle.empty()) continue;
    rows.push_back({{"bundle", app.bundle},
                    {"name", app.name.empty() ? app.bundle : app.name},
                    {"reason", "eligible"},
                    {"paused", false}});
  }
  JSONDictionary status = reply["status"];
  if (!status.is_object()) status = JSONDictionary::object();
  status["apps"] = std::move(rows);
  reply["status"] = std::move(status);
  return reply;
}

struct SaveDone {
  dispatch::Semaphore done;
  std::mutex mu;
  int status = keychain::kErrNotAvailable;
};

JSONDictionary SaveSecret(JSONDictionary reply, const JSONDictionary& request) {
  ClientState& s = ensureClientState();
  JSONDictionary scope_value, ssid_value;
  if (auto it = request.find("scope"); it != request.end()) scope_value = *it;
  if (auto it = request.find("ssid"); it != request.end()) ssid_value = *it;
  auto password = request.find("password");
  const bool is_text = password != request.end() && password->is_string();
  const size_t length = is_text ? password->get_ref<const std::string&>().size() : 0;
  if (!validHotspotScope(scope_value) || !validHotspotSSID(ssid_value) || !is_text || length < 8 ||
      length > 63) {
    reply["error"] = "invalid-hotspot-credential";
    return reply;
  }
  const std::string scope = scope_value.get<std::string>();
  const std::string ssid = ssid_value.get<std::string>();
  uint64_t generation;
  {
    sync::MutexLock lock(s.mu);
    if (s.keychainSaveInFlight) {
      reply["error"] = "operation-in-flight";
      return reply;
    }
    s.keychainSaveInFlight = true;
    generation = s.generation;
  }
  auto save = std::make_shared<SaveDone>();
  s.keychainQueue->Async(
      [save, scope, ssid, generation, secret = password->get<std::string>()]() mutable {
        ClientState& st = ensureClientState();
        const keychain::Query query = hotspotKeychainQuery(scope, ssid);
        std::shared_ptr<ClientPlatform> platform = CurrentClientPlatform();
        int status = platform->KeychainUpdate(query, secret);
        if (status == keychain::kErrItemNotFound) status = platform->KeychainAdd(query, secret);
        // The password leaves memory we control as soon as the keychain has it.
        std::fill(secret.begin(), secret.end(), '\0');
        bool retry;
        {
          sync::MutexLock lock(st.mu);
          st.keychainSaveInFlight = false;
          retry = generation == st.generation && status == keychain::kSuccess && st.session &&
                  !st.online && st.ssid == ssid && st.scope == scope;
        }
        // A target that stopped for a missing password starts again.
        if (retry) st.networkQueue->Async([generation] { scheduleJoinAttempt(5, generation); });
        {
          std::lock_guard<std::mutex> lock(save->mu);
          save->status = status;
        }
        save->done.Signal();
      });
  if (!save->done.Wait(CurrentClientTiming().save_wait)) {
    reply["error"] = "keychain-operation-unverified";
    return reply;
  }
  std::lock_guard<std::mutex> lock(save->mu);
  if (save->status != keychain::kSuccess) reply["error"] = "keychain-save-failed";
  return reply;
}

}  // namespace

JSONDictionary quilGuardLocalOperation(const JSONDictionary& request) {
  ensureClientState();
  JSONDictionary reply = quilGuardDecorateReply(quilGuardCachedReply());
  reply["error"] = "";
  const std::string method = StringOr(request, "method");
  if (method == "apps") return Apps(std::move(reply));
  if (method == "request-location") {
    dispatch::MainQueue().Async(requestLocation);
    return reply;
  }
  if (method == "save-secret") return SaveSecret(std::move(reply), request);
  return reply;
}

}  // namespace quil::keepawake
