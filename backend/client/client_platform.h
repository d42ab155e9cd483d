// What the client bridge needs of the desktop system, behind one interface: the daemon's
// registration, the workspace, location permission, the keychain, the Wi-Fi client, the
// network path monitor and process activities; and how its delayed steps are timed. A program
// builds the bridge over the platform stand-ins; tests build theirs over a scripted platform.
// The bridge's waits and delays are real, and scaled for tests through ClientTiming.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/error.h"
#include "backend/linux/dispatch/dispatch.h"
#include "backend/simulated/keychain/keychain.h"
#include "backend/simulated/registration/registration.h"
#include "backend/simulated/wifi/wifi.h"
#include "backend/simulated/workspace/workspace.h"

namespace quil::keepawake {

class ClientLocationManager {
 public:
  virtual ~ClientLocationManager() = default;
  virtual int AuthorizationStatus() = 0;
  virtual void RequestWhenInUseAuthorization() = 0;
  // changed runs on the main queue after every change of the status.
  virtual void SetDelegate(std::function<void()> changed) = 0;
};

class ClientWifiInterface {
 public:
  virtual ~ClientWifiInterface() = default;
  virtual std::optional<std::string> SSID() = 0;
  virtual Result<std::vector<wifi::Network>> ScanForNetworks(std::string_view ssid) = 0;
  virtual Error Associate(const wifi::Network& network, const std::string& password) = 0;
};

class ClientPathMonitor {
 public:
  virtual ~ClientPathMonitor() = default;
  virtual void Start() = 0;
  virtual void Cancel() = 0;
};

class ClientPlatform {
 public:
  virtual ~ClientPlatform() = default;
  virtual registration::Status RegistrationStatus(const std::string& plist) = 0;
  virtual Error Register(const std::string& plist) = 0;
  virtual void OpenSystemSettingsLoginItems() = 0;
  virtual std::vector<workspace::RunningApplication> RunningApplications() = 0;
  virtual void OpenURL(const std::string& url) = 0;
  virtual std::shared_ptr<ClientLocationManager> NewLocationManager() = 0;
  virtual int KeychainCopy(const keychain::Query& query, std::string* data) = 0;
  virtual int KeychainUpdate(const keychain::Query& query, std::string_view data) = 0;
  virtual int KeychainAdd(const keychain::Query& query, std::string_view data) = 0;
  // The default Wi-Fi interface, or null.
  virtual std::shared_ptr<ClientWifiInterface> WifiDefaultInterface() = 0;
  // A monitor of the default path; handler(satisfied) runs on queue.
  virtual std::unique_ptr<ClientPathMonitor> NewPathMonitor(
      dispatch::Queue& queue, std::function<void(bool satisfied)> handler) = 0;
  virtual uint64_t BeginActivity(uint64_t options, const std::string& reason) = 0;
  virtual void EndActivity(uint64_t token) = 0;
};

// The platform over the stand-ins of this system.
std::shared_ptr<ClientPlatform> NewNativeClientPlatform();

struct ClientTiming {
  // The length of one second of the hotspot machine's delays (5, 10, 20, 30 s).
  std::chrono::nanoseconds second = std::chrono::seconds(1);
  // How long a call waits for the guard's reply, and a password save for the keychain.
  std::chrono::nanoseconds call_wait = std::chrono::seconds(10);
  std::chrono::nanoseconds save_wait = std::chrono::seconds(10);
  // How long after losing a guard it had reached a request waits for the guard to listen again
  // (a restart: the service manager starts it anew), within the call's own wait. A guard that
  // stays away is reported unavailable at once after that.
  std::chrono::nanoseconds restart_wait = std::chrono::seconds(5);
};

// Where the bridge reads its waits from before each one: fixed in a program, changed between
// steps by a test that scales them.
using ClientTimingSource = std::function<ClientTiming()>;

// A delayed step of the hotspot machine.
class ClientTimer {
 public:
  virtual ~ClientTimer() = default;
  // No firing follows when called on the timer's queue.
  virtual void Cancel() = 0;
};

class ClientTimers {
 public:
  virtual ~ClientTimers() = default;
  // Runs fire once on queue after delay_seconds of the machine's seconds.
  virtual std::unique_ptr<ClientTimer> After(dispatch::Queue& queue, uint64_t delay_seconds,
                                             std::function<void()> fire) = 0;
};

// Timers of the dispatch queues, one machine second being timing().second.
std::shared_ptr<ClientTimers> NewNativeClientTimers(ClientTimingSource timing);

}  // namespace quil::keepawake
