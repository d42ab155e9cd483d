// Location permission as the client relies on it: the application's authorization status,
// asking for authorization while in use (the system prompts only when nothing is decided yet),
// and a delegate told of every change of the status. The stand-in is the user's state file
// "location.json": {"status": 0..4, "answer": "grant" | "deny" | "none", "prompts": n}. A prompt
// is answered at once with the configured answer ("none" leaves it open); changes made from
// outside (quilsim) are noticed by a manager that has a delegate, within half a second.
#pragma once

#include <functional>
#include <memory>

#include "backend/linux/dispatch/dispatch.h"

namespace quil::location {

inline constexpr int kNotDetermined = 0;
inline constexpr int kRestricted = 1;
inline constexpr int kDenied = 2;
inline constexpr int kAuthorized = 3;
inline constexpr int kAuthorizedWhenInUse = 4;

inline constexpr char kStateFile[] = "location.json";

int StoredStatus();

class Manager {
 public:
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  int AuthorizationStatus() const;
  void RequestWhenInUseAuthorization();
  // The delegate runs on the main queue whenever the status changes.
  void SetDelegate(std::function<void()> changed);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<dispatch::Timer> watch_;
};

}  // namespace quil::location
