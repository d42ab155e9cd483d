// Pushes lid changes as they happen, instead of waiting for the next power reading: every
// general-interest message of the root power domain causes a fresh reading of the lid, which is
// handed to the mailbox named by the watch's token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "backend/linux/power/power.h"
#include "backend/linux/power/notification.h"

namespace quil::keepawake {

class QuilLidObserver {
 public:
  uint64_t handle = 0;
  std::unique_ptr<power::NotificationPort> port;
  std::optional<power::Service> service;
  bool interest = false;
  bool stopped = false;
  std::string root;  // the system root the lid is read under
};

void lidInterestCallback(QuilLidObserver* observer);

// quilGuardWatchLid over another system root, for tests.
void* WatchLidAt(uintptr_t token, const std::string& root);

}  // namespace quil::keepawake
