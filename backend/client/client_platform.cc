/*
 * Adapts the client's abstract platform and timer interfaces to the simulated system modules and
 * the dispatch queues. The two factory functions at the end are the way in, since the adapter
 * classes sit in an unnamed namespace and callers see just the interfaces. Calls are forwarded
 * with their results unchanged, apart from a few narrowed to what the interface can express. The
 * platform object keeps no state; what must live on is held by the location, Wi-Fi, path monitor
 * and timer objects it or the timer factory hands out.
 */
#include "backend/client/client_platform.h"

#include "backend/simulated/activity/activity.h"
#include "backend/simulated/location/location.h"
#include "backend/simulated/netpath/netpath.h"

namespace quil::keepawake {
namespace {

class NativeLocationManager : public ClientLocationManager {
 public:
  int AuthorizationStatus() override { return manager_.AuthorizationStatus(); }
  void RequestWhenInUseAuthorization() override { manager_.RequestWhenInUseAuthorization(); }
  void SetDelegate(std::function<void()> changed) override {
    manager_.SetDelegate(std::move(changed));
  }

 private:
  location::Manager manager_;
};

class NativeWifiInterface : public ClientWifiInterface {
 public:
  // iface must not be null, as the methods dereference it unchecked; WifiDefaultInterface returns
  // before wrapping a null one.
  explicit NativeWifiInterface(std::shared_ptr<wifi::Interface> iface) : iface_(std::move(iface)) {}
  std::optional<std::string> SSID() override { return iface_->SSID(); }
  Result<std::vector<wifi::Network>> ScanForNetworks(std::string_view ssid) override {
    return iface_->ScanForNetworks(ssid);
  }
  Error Associate(const wifi::Network& network, const std::string& password) override {
    return iface_->Associate(network, password);
  }

 private:
  std::shared_ptr<wifi::Interface> iface_;
};

class NativePathMonitor : public ClientPathMonitor {
 public:
  NativePathMonitor(dispatch::Queue& queue, std::function<void(bool)> handler)
      : monitor_(queue, [h = std::move(handler)](netpath::Status s) {
          // Reduces the status to one bool: kSatisfied gives true and every other value gives
          // false, so the handler can't tell the other states apart.
          h(s == netpath::Status::kSatisfied);
        }) {}
  void Start() override { monitor_.Start(); }
  void Cancel() override { monitor_.Cancel(); }

 private:
  netpath::Monitor monitor_;
};

class NativeClientPlatform : public ClientPlatform {
 public:
  registration::Status RegistrationStatus(const std::string& plist) override {
    return registration::DaemonService::ForPlist(plist).status();
  }
  Error Register(const std::string& plist) override {
    return registration::DaemonService::ForPlist(plist).Register();
  }
  void OpenSystemSettingsLoginItems() override { registration::OpenSystemSettingsLoginItems(); }
  std::vector<workspace::RunningApplication> RunningApplications() override {
    return workspace::RunningApplications();
  }
  // The interface returns void, so a failed open is dropped here and the caller doesn't learn of
  // it.
  void OpenURL(const std::string& url) override { (void)workspace::OpenURL(url); }
  std::shared_ptr<ClientLocationManager> NewLocationManager() override {
    return std::make_shared<NativeLocationManager>();
  }
  int KeychainCopy(const keychain::Query& query, std::string* data) override {
    return keychain::CopyData(query, data);
  }
  // Update doesn't fall back to KeychainAdd; the caller has to read the returned status and choose
  // the next call.
  int KeychainUpdate(const keychain::Query& query, std::string_view data) override {
    return keychain::Update(query, data);
  }
  int KeychainAdd(const keychain::Query& query, std::string_view data) override {
    return keychain::Add(query, data);
  }
  std::shared_ptr<ClientWifiInterface> WifiDefaultInterface() override {
    std::shared_ptr<wifi::Interface> iface = wifi::DefaultInterface();
    if (!iface) return nullptr;
    return std::make_shared<NativeWifiInterface>(std::move(iface));
  }
  std::unique_ptr<ClientPathMonitor> NewPathMonitor(dispatch::Queue& queue,
                                                    std::function<void(bool)> handler) override {
    return std::make_unique<NativePathMonitor>(queue, std::move(handler));
  }
  // The token isn't recorded here, so the caller must keep it for EndActivity; destroying the
  // platform ends no activity.
  uint64_t BeginActivity(uint64_t options, const std::string& reason) override {
    return activity::Begin(options, reason);
  }
  void EndActivity(uint64_t token) override { activity::End(token); }
};

class NativeTimer : public ClientTimer {
 public:
  NativeTimer(dispatch::Queue& queue, std::chrono::nanoseconds delay, std::function<void()> fire)
      : timer_(queue, delay, std::chrono::nanoseconds(0), std::chrono::milliseconds(100),
               std::move(fire)) {
    // ClientTimer has no start method, so the timer is armed on construction.
    timer_.Start();
  }
  void Cancel() override { timer_.Cancel(); }

 private:
  dispatch::Timer timer_;
};

class NativeTimers : public ClientTimers {
 public:
  explicit NativeTimers(ClientTimingSource timing) : timing_(std::move(timing)) {}
  std::unique_ptr<ClientTimer> After(dispatch::Queue& queue, uint64_t delay_seconds,
                                     std::function<void()> fire) override {
    // The source is called for each timer, so a changed scale affects later timers but not those
    // already armed. With second at 10 ms, a delay of 5 becomes 50 ms. An empty source would throw
    // here, not at construction.
    return std::make_unique<NativeTimer>(queue, timing_().second * delay_seconds, std::move(fire));
  }

 private:
  ClientTimingSource timing_;
};

}  // namespace

std::shared_ptr<ClientPlatform> NewNativeClientPlatform() {
  return std::make_shared<NativeClientPlatform>();
}

std::shared_ptr<ClientTimers> NewNativeClientTimers(ClientTimingSource timing) {
  return std::make_shared<NativeTimers>(std::move(timing));
}

}  // namespace quil::keepawake
