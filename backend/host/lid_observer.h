// Pushes lid changes as they happen, instead of waiting for the next power reading: every change
// the lid watch sees causes a fresh reading of the lid, which is handed to the mailbox named by
// the observer's token.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backend/linux/power/lid_watch.h"

namespace quil::keepawake {

class QuilLidObserver {
 public:
  // Watches the lid under root and delivers the current reading at once, then every change, to
  // the mailbox that mailbox names (LidMailbox::Handle); null when the lid cannot be watched.
  // The observer is created, used and released on the main thread.
  static std::unique_ptr<QuilLidObserver> Watch(uintptr_t mailbox, const std::string& root);
  // No reading is delivered once this returns.
  ~QuilLidObserver();
  QuilLidObserver(const QuilLidObserver&) = delete;
  QuilLidObserver& operator=(const QuilLidObserver&) = delete;

 private:
  QuilLidObserver(uintptr_t mailbox, std::string root);
  void deliver();

  const uintptr_t mailbox_;
  const std::string root_;  // the system root the lid is read under
  std::unique_ptr<power::LidWatch> watch_;
  bool stopped_ = false;
};

}  // namespace quil::keepawake
