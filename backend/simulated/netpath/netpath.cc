/*
 * Reads and writes the network status in a per-user state file and lets a Monitor poll it on a
 * queue chosen by the caller. Each tick reads the file and calls the handler only when the status
 * differs from the last one reported. The timer callback shares ownership of the State, so it does
 * not depend on the Monitor still existing.
 */
#include "backend/simulated/netpath/netpath.h"

#include <unistd.h>

#include <atomic>
#include <optional>

#include "backend/simulated/simstate/simstate.h"

namespace quil::netpath {

Status Current() {
  const nlohmann::json state =
      simstate::ReadJSON(geteuid(), kStateFile).value_or(nlohmann::json::object());
  // Only the exact word "unsatisfied" means offline; a missing key or another word counts as
  // online.
  return simstate::Get(state, "path", std::string("satisfied")) == "unsatisfied"
             ? Status::kUnsatisfied
             : Status::kSatisfied;
}

Error SetCurrent(Status status) {
  return simstate::Update(geteuid(), kStateFile, [&](nlohmann::json& state) -> Error {
    state["path"] = status == Status::kSatisfied ? "satisfied" : "unsatisfied";
    return Error();
  });
}

struct Monitor::State {
  Handler handler;
  std::atomic<bool> cancelled{false};
  std::optional<Status> last;  // touched only on the monitor's queue
};

Monitor::Monitor(dispatch::Queue& queue, Handler handler, std::chrono::milliseconds poll)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  auto s = state_;
  timer_ = std::make_unique<dispatch::Timer>(queue, std::chrono::nanoseconds(0), poll,
                                             std::chrono::milliseconds(50), [s] {
                                               // Cancelling the timer may leave a tick waiting on
                                               // the queue; this flag makes such a tick end before
                                               // it reaches the handler.
                                               if (s->cancelled) return;
                                               const Status now = Current();
                                               // last is empty at first and an empty optional
                                               // equals no status, so the first tick reports
                                               // whatever it finds.
                                               if (s->last == now) return;
                                               s->last = now;
                                               s->handler(now);
                                             });
}

Monitor::~Monitor() { Cancel(); }

void Monitor::Start() { timer_->Start(); }

void Monitor::Cancel() {
  state_->cancelled = true;
  timer_->Cancel();
}

}  // namespace quil::netpath
