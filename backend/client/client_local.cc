// Requests the application answers on its own side: the running applications that could be
// paused, location permission, the hotspot password, and the network status word.
#include <algorithm>
#include <mutex>

#include "backend/client/client.h"

namespace quil::keepawake {
namespace {

// A missing key and a value of another type both give an empty string, so a malformed method
// matches none of the local operations.
std::string StringOr(const JSONDictionary& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Shared by the waiting caller and the keychain block, so it stays valid for the block when the
// caller has timed out. The status starts as an error and counts only after the signal.
struct SaveDone {
  dispatch::Semaphore done;
  std::mutex mu;
  int status = keychain::kErrNotAvailable;
};

// A missing ssid stays null, which the name rule refuses. The password must be 8 to 63 bytes long;
// its size is read only once it is known to be a string.
bool ValidCredential(const JSONDictionary& request) {
  JSONDictionary scope, ssid;
  if (auto it = request.find("scope"); it != request.end()) scope = *it;
  if (auto it = request.find("ssid"); it != request.end()) ssid = *it;
  auto password = request.find("password");
  const bool is_text = password != request.end() && password->is_string();
  const size_t length = is_text ? password->get_ref<const std::string&>().size() : 0;
  return validHotspotScope(scope) && validHotspotSSID(ssid) && is_text && length >= 8 &&
         length <= 63;
}

}  // namespace

// Each reply starts from the cached status with its error cleared, so any error in it comes from
// the local operation itself. An unrecognized method just gets that status.
JSONDictionary ClientBridge::LocalOperation(const JSONDictionary& request) {
  JSONDictionary reply = hotspot_->Decorate(CachedOrInFlight());
  reply["error"] = "";
  const std::string method = StringOr(request, "method");
  if (method == "apps") return Apps(std::move(reply));
  if (method == "request-location") {
    // The main queue may outlive the bridge.
    dispatch::MainQueue().Async([weak = std::weak_ptr<ClientHotspot>(hotspot_)] {
      // A successful lock also keeps the machine alive until the request has been made.
      if (std::shared_ptr<ClientHotspot> hotspot = weak.lock()) hotspot->RequestLocation();
    });
    return reply;
  }
  if (method == "save-secret") return SaveSecret(std::move(reply), request);
  return reply;
}

JSONDictionary ClientBridge::Apps(JSONDictionary reply) {
  JSONDictionary rows = JSONDictionary::array();
  for (const workspace::RunningApplication& app : deps_.platform->RunningApplications()) {
    // Skipped applications don't count towards the limit, because it is compared with the rows
    // already added.
    if (rows.size() >= kMaxAppRows) break;
    if (!app.regular || app.bundle.empty()) continue;
    rows.push_back({{"bundle", app.bundle},
                    {"name", app.name.empty() ? app.bundle : app.name},
                    {"reason", "eligible"},
                    {"paused", false}});
  }
  JSONDictionary status = reply["status"];
  // Adding a key to a value such as a string or number would throw, so anything but an object is
  // replaced.
  if (!status.is_object()) status = JSONDictionary::object();
  status["apps"] = std::move(rows);
  reply["status"] = std::move(status);
  return reply;
}

JSONDictionary ClientBridge::SaveSecret(JSONDictionary reply, const JSONDictionary& request) {
  if (!ValidCredential(request)) {
    reply["error"] = "invalid-hotspot-credential";
    return reply;
  }
  // Reading a const request by key requires the key to exist, which the check above has
  // established.
  const std::string scope = request["scope"].get<std::string>();
  const std::string ssid = request["ssid"].get<std::string>();
  // Claims the single save slot; SaveFinished ends the save. The generation lets the machine tell
  // whether its target has changed in the meantime.
  const std::optional<uint64_t> generation = hotspot_->BeginSave();
  if (!generation) {
    reply["error"] = "operation-in-flight";
    return reply;
  }
  auto save = std::make_shared<SaveDone>();
  hotspot_->keychain().Async([this, save, scope, ssid, generation = *generation,
                              secret = request["password"].get<std::string>()]() mutable {
    const keychain::Query query = hotspotKeychainQuery(scope, ssid);
    // Update comes first so that saving again replaces the old password; an item is added only
    // when none exists.
    int status = deps_.platform->KeychainUpdate(query, secret);
    if (status == keychain::kErrItemNotFound) status = deps_.platform->KeychainAdd(query, secret);
    // The password leaves memory we control as soon as the keychain has it.
    std::fill(secret.begin(), secret.end(), '\0');
    // Comes before the signal, so the machine has been told of the result by the time the caller
    // gets its reply.
    hotspot_->SaveFinished(generation, status, scope, ssid);
    {
      std::lock_guard<std::mutex> lock(save->mu);
      save->status = status;
    }
    save->done.Signal();
  });
  // A time-out does not cancel the save: the block may still store the password later, so the
  // outcome is reported as unverified, not failed.
  if (!save->done.Wait(deps_.timing().save_wait)) {
    reply["error"] = "keychain-operation-unverified";
    return reply;
  }
  std::lock_guard<std::mutex> lock(save->mu);
  if (save->status != keychain::kSuccess) reply["error"] = "keychain-save-failed";
  return reply;
}

}  // namespace quil::keepawake
