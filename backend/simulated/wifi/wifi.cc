/*
 * Simulates a Wi-Fi radio from the JSON state file of the effective user. Lookups and scans work
 * on a snapshot of that state, while a join changes it through simstate::Update and then, for a
 * network with internet, sets the network path to satisfied. The interface name plays no part in
 * this, so Interface objects of one user share the same current network.
 */
#include "backend/simulated/wifi/wifi.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "backend/simulated/netpath/netpath.h"
#include "backend/simulated/simstate/simstate.h"

namespace quil::wifi {
namespace {

// A state file that cannot be read counts as an empty object, so a scan then finds nothing instead
// of failing.
nlohmann::json State() {
  return simstate::ReadJSON(geteuid(), kStateFile).value_or(nlohmann::json::object());
}

// Scanning and joining take time on a real radio; the stand-in can be told to take it too.
void Delay(const nlohmann::json& state, const char* key) {
  auto it = state.find(key);
  // A negative or fractional number is not unsigned, so it causes no wait, like a missing key.
  if (it == state.end() || !it->is_number_unsigned()) return;
  // Caps the wait at one minute: 90000 in the file sleeps 60000 ms.
  const uint64_t ms = std::min<uint64_t>(it->get<uint64_t>(), 60000);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

std::optional<std::string> Interface::SSID() const {
  const nlohmann::json state = State();
  auto it = state.find("current");
  if (it == state.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

Result<std::vector<Network>> Interface::ScanForNetworks(std::string_view ssid) const {
  std::vector<Network> found;
  const nlohmann::json state = State();
  Delay(state, "scanDelayMs");
  auto networks = state.find("networks");
  if (networks == state.end() || !networks->is_array()) return found;
  for (const auto& n : *networks) {
    if (!n.is_object() || simstate::Get(n, "ssid", std::string()) != ssid) continue;
    found.push_back(
        Network{simstate::Get(n, "ssid", std::string()), simstate::Get(n, "bssid", std::string())});
  }
  return found;
}

Error Interface::Associate(const Network& network, const std::string& password) const {
  // Waits before Update, so the user's lock is not held during the sleep.
  Delay(State(), "joinDelayMs");
  bool internet = false;
  Error err = simstate::Update(geteuid(), kStateFile, [&](nlohmann::json& state) -> Error {
    // Only successful joins are counted, because an error returned further down discards the whole
    // change, this increment included.
    state["joins"] = simstate::Get(state, "joins", 0) + 1;
    auto networks = state.find("networks");
    if (networks == state.end() || !networks->is_array()) return Error::New("network-not-found");
    for (const auto& n : *networks) {
      if (!n.is_object() || simstate::Get(n, "ssid", std::string()) != network.ssid ||
          simstate::Get(n, "bssid", std::string()) != network.bssid) {
        continue;
      }
      // The first entry matching both ssid and bssid decides. A missing password reads as empty,
      // so such a network is joined with an empty one.
      if (simstate::Get(n, "password", std::string()) != password)
        return Error::New("authentication-failed");
      state["current"] = network.ssid;
      internet = simstate::Get(n, "internet", true);
      return Error();
    }
    return Error::New("network-not-found");
  });
  if (err) return err;
  // The join itself succeeded; a path monitor that misses the news reads the path again.
  if (internet) IgnoreError(netpath::SetCurrent(netpath::Status::kSatisfied));
  return Error();
}

std::shared_ptr<Interface> DefaultInterface() {
  const nlohmann::json state = State();
  auto it = state.find("interface");
  // A machine whose state says nothing has its usual interface.
  if (it == state.end()) return std::make_shared<Interface>("en0");
  // An explicit null, another non-string or an empty name means there is no interface.
  if (!it->is_string() || it->get<std::string>().empty()) return nullptr;
  return std::make_shared<Interface>(it->get<std::string>());
}

}  // namespace quil::wifi
