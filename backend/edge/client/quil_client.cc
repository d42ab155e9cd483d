// The exported C entries of the client side: text in, malloc'd text out, over the one bridge of
// the process, made on first use over the platform stand-ins and kept until the process ends
// (its queues may still be serving when the process exits).
#include "backend/edge/client/quil_client.h"

#include <string_view>

#include "backend/client/client.h"
#include "backend/contract/system/native_text.h"
#include "backend/edge/client/process_activity.h"

namespace quil::keepawake {
namespace {

ClientBridge& InstalledBridge() {
  static ClientBridge* bridge = new ClientBridge(NativeClientDeps());
  return *bridge;
}

JSONDictionary CallText(std::string_view text) {
  std::optional<JSONDictionary> request = ParseRequest(text);
  if (!request) return InvalidRequestReply();
  return InstalledBridge().Call(*request);
}

struct ProcessActivity {
  uint64_t token = 0;
};

}  // namespace
}  // namespace quil::keepawake

extern "C" char* quilGuardClientCall(const char* request) {
  namespace ka = quil::keepawake;
  try {
    return quil::system::MallocJSON(
        ka::CallText(request != nullptr ? std::string_view(request) : ""));
  } catch (const std::exception&) {
    return nullptr;
  }
}

extern "C" void* quilBeginProcessActivity(const char* reason) {
  namespace ka = quil::keepawake;
  try {
    auto* activity = new ka::ProcessActivity();
    activity->token = ka::InstalledBridge().BeginProcessActivity(reason != nullptr ? reason : "");
    return activity;
  } catch (const std::exception&) {
    return nullptr;
  }
}

extern "C" void quilEndProcessActivity(void* token) {
  namespace ka = quil::keepawake;
  auto* activity = static_cast<ka::ProcessActivity*>(token);
  if (activity == nullptr) return;
  try {
    ka::InstalledBridge().EndProcessActivity(activity->token);
  } catch (const std::exception&) {
  }
  delete activity;
}
