// The Wi-Fi client as the client bridge relies on it: the default interface, its current
// network name, a scan for networks of one name, and joining one of them with a password. The
// stand-in is the user's state file "wifi.json":
//   {"interface": "en0" | null, "current": "<ssid>" | "",
//    "networks": [{"ssid": s, "bssid": b, "password": p, "internet": bool}],
//    "scanDelayMs": n, "joinDelayMs": n, "joins": n}
// A join succeeds when the network is in range and the password is its own; the interface then
// shows the network, and a network with "internet" makes the network path satisfied.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/error.h"

namespace quil::wifi {

inline constexpr char kStateFile[] = "wifi.json";

struct Network {
  std::string ssid;
  std::string bssid;
};

class Interface {
 public:
  explicit Interface(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  // The name of the network the interface is on, or none.
  std::optional<std::string> SSID() const;
  // The networks in range whose name is ssid (its bytes compared exactly).
  Result<std::vector<Network>> ScanForNetworks(std::string_view ssid) const;
  Error Associate(const Network& network, const std::string& password) const;

 private:
  std::string name_;
};

// The default interface, or null when the machine has none.
std::shared_ptr<Interface> DefaultInterface();

}  // namespace quil::wifi
