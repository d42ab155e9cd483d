// The lease a "quilctl run" holds for its command, its awaited process or its user, kept across
// restarts of the guard. A restarted guard never continues the lease it finds, it only undoes it,
// so the run asks the guard that comes back for a lease of its own, for the time that was left.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "backend/contract/keepawake/reply.h"

namespace quil::quilctl {

class LeaseKeeper {
 public:
  using JSONDictionary = keepawake::JSONDictionary;
  // One request of the client bridge and its reply.
  using Caller = std::function<JSONDictionary(const JSONDictionary&)>;
  struct Clock {
    std::function<int64_t()> wall;  // Unix seconds, in which the guard tells deadlines
    std::function<std::chrono::steady_clock::time_point()> steady;
  };

  // How long a run waits for a guard that went away to come back before it gives up.
  static constexpr std::chrono::seconds kComeback{60};

  LeaseKeeper(JSONDictionary start_request, Caller call, Clock clock);

  // Asks for the lease; the guard's reply. Held when it runs.
  JSONDictionary Start();
  // Ends the lease when one is held; the guard's reply, or none when nothing was held.
  std::optional<JSONDictionary> End();
  // Takes in a reply that shows the lease (an extension, say): its deadline becomes the time the
  // run keeps sleep off for.
  void Saw(const JSONDictionary& reply);
  // Stops asking for a new lease (its user ended it meanwhile).
  void GiveUp() { renewing_ = false; }

  bool held() const { return held_; }
  bool renewing() const { return renewing_; }
  const std::string& session() const { return session_; }
  int64_t deadline() const { return deadline_; }

  enum class Change {
    kNone,       // as it was (held, or still waiting for the guard)
    kEnded,      // the guard ended the lease for a reason of the lease's own
    kRenewed,    // a new lease after the guard came back; the lease id changed
    kUnguarded,  // the guard did not come back, or refused a new lease
  };
  struct Step {
    JSONDictionary shown;  // what the lease looks like now
    Change change = Change::kNone;
    std::string note;  // for kRenewed and kUnguarded: what happened, in words
  };
  // One look at the lease, once a second while it is held or being renewed.
  Step Check();

 private:
  Step Renew(JSONDictionary shown);

  JSONDictionary start_;
  Caller call_;
  Clock clock_;
  bool held_ = false, renewing_ = false;
  std::string session_;
  int64_t deadline_ = 0;
  std::chrono::steady_clock::time_point give_up_at_;
};

}  // namespace quil::quilctl
