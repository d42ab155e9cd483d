// The monitor of the default network path as the client relies on it: it reports the path's
// status once when started and again on every change, on the queue it was given. The stand-in
// reads the user's state file "network.json" ({"path": "satisfied" | "unsatisfied"}; a missing
// file is a satisfied path) on a timer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "backend/contract/errors/error.h"
#include "backend/linux/dispatch/dispatch.h"

namespace quil::netpath {

enum class Status { kSatisfied, kUnsatisfied };

inline constexpr char kStateFile[] = "network.json";

Status Current();
Error SetCurrent(Status status);

class Monitor {
 public:
  using Handler = std::function<void(Status)>;
  Monitor(dispatch::Queue& queue, Handler handler,
          std::chrono::milliseconds poll = std::chrono::milliseconds(250));
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void Start();
  // No update is delivered after Cancel returns on the monitor's queue.
  void Cancel();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<dispatch::Timer> timer_;
};

}  // namespace quil::netpath
