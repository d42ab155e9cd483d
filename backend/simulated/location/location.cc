/*
 * Answers location permission from a per-user state file and tells a delegate when the status
 * changes. A change is noticed in two ways, by a request for authorization and by a timer that
 * polls the file, and both end in Tell on the main queue. Tell compares with the last status told,
 * so a change seen by both is reported once.
 */
#include "backend/simulated/location/location.h"

#include <unistd.h>

#include <mutex>

#include "backend/simulated/simstate/simstate.h"

namespace quil::location {

int StoredStatus() {
  const nlohmann::json state =
      simstate::ReadJSON(geteuid(), kStateFile).value_or(nlohmann::json::object());
  auto it = state.find("status");
  if (it == state.end() || !it->is_number_integer()) return kNotDetermined;
  const int64_t v = it->get<int64_t>();
  // A number outside 0 to 4 counts as undecided: 7 gives kNotDetermined.
  return v >= kNotDetermined && v <= kAuthorizedWhenInUse ? static_cast<int>(v) : kNotDetermined;
}

struct Manager::State {
  std::mutex mu;
  std::function<void()> delegate;
  int last = -1;  // the status last told to the delegate
};

namespace {
void Tell(const std::shared_ptr<Manager::State>& s, int status);
}

Manager::Manager() : state_(std::make_shared<State>()) {}

Manager::~Manager() {
  if (watch_) watch_->Cancel();
}

int Manager::AuthorizationStatus() const { return StoredStatus(); }

void Manager::RequestWhenInUseAuthorization() {
  int after = kNotDetermined;
  (void)simstate::Update(geteuid(), kStateFile, [&](nlohmann::json& state) -> Error {
    int status = simstate::Get(state, "status", kNotDetermined);
    // Once a decision is stored, further requests neither count a prompt nor change it. The answer
    // "none" stores 0 again, so the next request prompts once more.
    if (status == kNotDetermined) {
      state["prompts"] = simstate::Get(state, "prompts", 0) + 1;
      const std::string answer = simstate::Get(state, "answer", std::string("none"));
      if (answer == "grant") status = kAuthorized;
      if (answer == "deny") status = kDenied;
      state["status"] = status;
    }
    after = status;
    return Error();
  });
  auto s = state_;
  dispatch::MainQueue().Async([s, after] { Tell(s, after); });
}

void Manager::SetDelegate(std::function<void()> changed) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->delegate = std::move(changed);
    // Starts from the status that holds now, so the delegate hears only of later changes and not
    // of the present state.
    state_->last = StoredStatus();
  }
  if (watch_) return;
  auto s = state_;
  // The callback holds the shared State and not the Manager, so a tick already queued when the
  // manager is destroyed still finds valid memory. A second SetDelegate reuses the running timer.
  watch_ = std::make_unique<dispatch::Timer>(
      dispatch::MainQueue(), std::chrono::milliseconds(500), std::chrono::milliseconds(500),
      std::chrono::milliseconds(100), [s] { Tell(s, StoredStatus()); });
  watch_->Start();
}

namespace {
void Tell(const std::shared_ptr<Manager::State>& s, int status) {
  std::function<void()> delegate;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (status == s->last) return;
    s->last = status;
    delegate = s->delegate;
  }
  // Called after the mutex is released, because a delegate that calls SetDelegate would otherwise
  // lock the same mutex twice.
  if (delegate) delegate();
}
}  // namespace

}  // namespace quil::location
