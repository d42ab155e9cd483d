// A scripted desktop for the client bridge's tests: every answer of the platform is a field the
// test sets, and every blocking step can be held at a gate. Beside it, the timing, timers and
// transport a test builds its bridge with, which let it see the delays armed and the waits for a
// restarted guard.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "backend/client/client.h"
#include "quil/build_config.h"

namespace quil::keepawake::testing {

// A gate a platform step waits at until the test opens it.
class Gate {
 public:
  // Clears reached_ too, so a following WaitReached reports a step that arrives after this call,
  // not one that passed earlier. Close the gate before starting the step to be held.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
    reached_ = false;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Arrival is recorded even at an open gate. The wait checks open_ again on waking, so a gate
  // closed again before the waiter runs still holds it.
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Gives false after ten seconds, so a step that never arrives fails the test instead of hanging
  // it. An arrival before this call counts, because reached_ stays set until Close.
  bool WaitReached() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reached_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Starts open, so a gate the test leaves alone holds nothing up.
  bool open_ = true;
  bool reached_ = false;
};

// Must be owned by a shared_ptr: the location managers and Wi-Fi interfaces it hands out take
// shared_from_this and keep the platform alive.
class ScriptedPlatform : public ClientPlatform,
                         public std::enable_shared_from_this<ScriptedPlatform> {
 public:
  // Guards the fields that are not atomic. Steps pass their gate before taking it, so a held step
  // leaves the other calls and the test free to use those fields.
  std::mutex mu;
  registration::Status registration = registration::Status::kEnabled;
  std::vector<workspace::RunningApplication> running;
  std::vector<std::string> opened;
  std::atomic<int> location{3};
  std::atomic<int> prompts{0};
  // The key joins service and account with a bar: service "s" and account "a" give "s|a".
  std::map<std::string, std::string> keychain;  // account -> data
  std::atomic<int> keychain_status{0};          // a failure every keychain call reports
  // Attempts, not successes: both are raised before keychain_status or a missing item is looked
  // at.
  std::atomic<int> adds{0}, updates{0};
  bool interface = true;
  std::optional<std::string> current_ssid;
  std::vector<wifi::Network> in_range;
  // Runs within a scan, after scan_gate and without mu held, so it may lock mu itself. The scan
  // reads in_range afterwards and returns what this callback left there.
  std::function<void()> during_scan;
  Gate scan_gate, join_gate, keychain_gate, end_activity_gate;
  std::atomic<int> scans{0}, joins{0};
  bool join_fails = false;
  std::function<void(bool)> path_handler;
  // Borrowed from the latest NewPathMonitor call and null until then, so Path may be called only
  // after a monitor exists.
  dispatch::Queue* path_queue = nullptr;
  std::atomic<int> monitors{0};
  std::map<uint64_t, std::string> activities;
  uint64_t next_activity = 0;

  // Delivers a path update as the monitor would.
  void Path(bool satisfied) {
    std::function<void(bool)> h;
    {
      std::lock_guard<std::mutex> lock(mu);
      h = path_handler;
    }
    // The handler runs on the monitor's queue from a copy, without mu held, so it can call back
    // into the platform.
    if (h) path_queue->Async([h, satisfied] { h(satisfied); });
    // Waits behind the update just queued, so its effects can be checked once Path returns.
    path_queue->Sync([] {});
  }

  registration::Status RegistrationStatus(const std::string&) override {
    std::lock_guard<std::mutex> lock(mu);
    return registration;
  }
  Error Register(const std::string&) override { return Error(); }
  void OpenSystemSettingsLoginItems() override { OpenURL(registration::kLoginItemsURL); }
  std::vector<workspace::RunningApplication> RunningApplications() override {
    std::lock_guard<std::mutex> lock(mu);
    return running;
  }
  void OpenURL(const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu);
    opened.push_back(url);
  }
  // Managers read location at each call, so a changed answer shows in those already handed out.
  // The delegate is dropped: a change of location is not announced.
  std::shared_ptr<ClientLocationManager> NewLocationManager() override {
    struct Manager : ClientLocationManager {
      std::shared_ptr<ScriptedPlatform> p;
      int AuthorizationStatus() override { return p->location; }
      void RequestWhenInUseAuthorization() override { ++p->prompts; }
      void SetDelegate(std::function<void()>) override {}
    };
    auto m = std::make_shared<Manager>();
    m->p = shared_from_this();
    return m;
  }
  // A nonzero keychain_status wins over the lookup, and on any failure data is left untouched.
  int KeychainCopy(const keychain::Query& q, std::string* data) override {
    std::lock_guard<std::mutex> lock(mu);
    if (keychain_status != 0) return keychain_status;
    auto it = keychain.find(q.service + "|" + q.account);
    if (it == keychain.end()) return keychain::kErrItemNotFound;
    *data = it->second;
    return 0;
  }
  // Changes an existing item only; a missing one gives kErrItemNotFound and is not created. An
  // update held at the gate is not yet counted.
  int KeychainUpdate(const keychain::Query& q, std::string_view data) override {
    keychain_gate.Pass();
    std::lock_guard<std::mutex> lock(mu);
    ++updates;
    if (keychain_status != 0) return keychain_status;
    auto it = keychain.find(q.service + "|" + q.account);
    if (it == keychain.end()) return keychain::kErrItemNotFound;
    it->second = data;
    return 0;
  }
  // Replaces an item already stored under the key and reports success, so a duplicate is not an
  // error here.
  int KeychainAdd(const keychain::Query& q, std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu);
    ++adds;
    if (keychain_status != 0) return keychain_status;
    keychain[q.service + "|" + q.account] = data;
    return 0;
  }
  std::shared_ptr<ClientWifiInterface> WifiDefaultInterface() override {
    struct Iface : ClientWifiInterface {
      std::shared_ptr<ScriptedPlatform> p;
      std::optional<std::string> SSID() override {
        std::lock_guard<std::mutex> lock(p->mu);
        return p->current_ssid;
      }
      Result<std::vector<wifi::Network>> ScanForNetworks(std::string_view) override {
        // Counted before the gate, so a held scan already shows in scans.
        ++p->scans;
        p->scan_gate.Pass();
        std::function<void()> during;
        {
          std::lock_guard<std::mutex> lock(p->mu);
          during = p->during_scan;
        }
        if (during) during();
        std::lock_guard<std::mutex> lock(p->mu);
        return p->in_range;
      }
      // A failed join leaves current_ssid as it was. The second argument is ignored, so join_fails
      // alone decides the outcome.
      Error Associate(const wifi::Network& n, const std::string&) override {
        ++p->joins;
        p->join_gate.Pass();
        std::lock_guard<std::mutex> lock(p->mu);
        if (p->join_fails) return Error::New("authentication-failed");
        p->current_ssid = n.ssid;
        return Error();
      }
    };
    std::lock_guard<std::mutex> lock(mu);
    // Affects new requests only: an interface handed out earlier keeps answering after the field
    // turns false.
    if (!interface) return nullptr;
    auto i = std::make_shared<Iface>();
    i->p = shared_from_this();
    return i;
  }
  // Each new monitor replaces the handler and queue, so Path reaches the latest one. Start and
  // Cancel do nothing, which means Path delivers before Start and after Cancel as well.
  std::unique_ptr<ClientPathMonitor> NewPathMonitor(dispatch::Queue& queue,
                                                    std::function<void(bool)> handler) override {
    struct Monitor : ClientPathMonitor {
      void Start() override {}
      void Cancel() override {}
    };
    std::lock_guard<std::mutex> lock(mu);
    ++monitors;
    path_handler = std::move(handler);
    path_queue = &queue;
    return std::make_unique<Monitor>();
  }
  uint64_t BeginActivity(uint64_t, const std::string& reason) override {
    std::lock_guard<std::mutex> lock(mu);
    // Incremented before use, so the first token is 1 and 0 is never handed out.
    activities[++next_activity] = reason;
    return next_activity;
  }
  // While held at the gate the activity is still in the map and ActivityCount includes it. An
  // unknown token removes nothing.
  void EndActivity(uint64_t token) override {
    end_activity_gate.Pass();
    std::lock_guard<std::mutex> lock(mu);
    activities.erase(token);
  }
  size_t ActivityCount() {
    std::lock_guard<std::mutex> lock(mu);
    return activities.size();
  }
};

// The bridge's waits, which a test changes between steps.
class TestTiming {
 public:
  explicit TestTiming(ClientTiming timing) : timing_(timing) {}
  void Set(ClientTiming timing) {
    std::lock_guard<std::mutex> lock(mu_);
    timing_ = timing;
  }
  // Returns a copy taken under the lock, so a reader gets one whole setting, never a mix of two.
  ClientTiming Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return timing_;
  }

 private:
  std::mutex mu_;
  ClientTiming timing_;
};

// The dispatch queues' timers, remembering every delay they were armed with, oldest first.
class RecordingTimers : public ClientTimers {
 public:
  explicit RecordingTimers(ClientTimingSource timing)
      : real_(NewNativeClientTimers(std::move(timing))) {}
  // Records the delay as requested, before the real timer is armed, and releases mu_ first so that
  // arming runs outside the lock.
  std::unique_ptr<ClientTimer> After(dispatch::Queue& queue, uint64_t delay_seconds,
                                     std::function<void()> fire) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      delays_.push_back(delay_seconds);
    }
    return real_->After(queue, delay_seconds, std::move(fire));
  }
  std::vector<uint64_t> Delays() {
    std::lock_guard<std::mutex> lock(mu_);
    return delays_;
  }

 private:
  std::shared_ptr<ClientTimers> real_;
  std::mutex mu_;
  std::vector<uint64_t> delays_;
};

// The service sockets of the test's socket directory, counting how many times a request began
// to wait for a guard to listen again.
class CountingTransport : public GuardTransport {
 public:
  std::shared_ptr<ipc::Connection> Connect(const std::string& service,
                                           dispatch::Queue* queue) override {
    return real_->Connect(service, queue);
  }
  // Counts watches created, not the individual waits made on each one.
  std::unique_ptr<ListenerWatch> WatchListener(const std::string& service) override {
    ++watches;
    return real_->WatchListener(service);
  }
  std::atomic<uint64_t> watches{0};

 private:
  std::shared_ptr<GuardTransport> real_ = NewNativeGuardTransport();
};

// A bridge over a platform, signed for the build's team, with the fakes above; Reset builds a
// fresh one, as a new process would have.
class TestBridge {
 public:
  explicit TestBridge(std::shared_ptr<ClientPlatform> platform,
                      ClientTiming timing = ClientTiming{std::chrono::hours(1),
                                                         std::chrono::seconds(10),
                                                         std::chrono::seconds(10)})
      : timing(std::make_shared<TestTiming>(timing)), platform_(std::move(platform)) {
    Reset();
  }
  ~TestBridge() { bridge_.reset(); }

  // Keeps the platform and the timing, so a stored keychain item survives as it would a restart.
  // The timers and transport are replaced, so their records start empty and pointers taken earlier
  // show the old bridge's.
  void Reset() {
    // The old bridge is gone before its successor is built, so two never share the platform.
    bridge_.reset();
    // The source captures this shared_ptr rather than the TestBridge, so whoever still holds the
    // source can call it after the TestBridge is destroyed.
    std::shared_ptr<TestTiming> t = timing;
    ClientTimingSource source = [t] { return t->Get(); };
    timers = std::make_shared<RecordingTimers>(source);
    transport = std::make_shared<CountingTransport>();
    bridge_ = std::make_unique<ClientBridge>(
        ClientDeps{platform_, source, timers, transport, std::string(QUIL_TEAM_ID)});
  }
  ClientBridge& operator*() { return *bridge_; }
  ClientBridge* operator->() { return bridge_.get(); }

  std::shared_ptr<TestTiming> timing;
  std::shared_ptr<RecordingTimers> timers;
  std::shared_ptr<CountingTransport> transport;

 private:
  std::shared_ptr<ClientPlatform> platform_;
  std::unique_ptr<ClientBridge> bridge_;
};

}  // namespace quil::keepawake::testing
