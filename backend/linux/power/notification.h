// Interest notifications of the root power domain. The lid's state directory is watched with
// inotify; every change there counts as one general-interest message, delivered on a queue.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "backend/linux/dispatch/dispatch.h"
#include "backend/linux/power/power.h"

namespace quil::power {

class NotificationPort {
 public:
  // A port whose messages run on queue; null when the system cannot provide one.
  static std::unique_ptr<NotificationPort> Create(dispatch::Queue& queue);
  ~NotificationPort();
  NotificationPort(const NotificationPort&) = delete;
  NotificationPort& operator=(const NotificationPort&) = delete;

  // Registers callback for every general-interest message of service (the root domain). False
  // when the service cannot be watched. One interest per port.
  bool AddInterestNotification(const Service& service, std::function<void()> callback);
  // No message is delivered after this returns on the port's queue.
  void RemoveInterest();

 private:
  NotificationPort(dispatch::Queue& queue, int inotify, int wake);
  void Loop();
  void WatchChildren();

  // What queued messages still reach after the port is gone.
  struct Interest {
    std::mutex mu;
    std::function<void()> callback;  // cleared by RemoveInterest
  };

  dispatch::Queue& queue_;
  const int inotify_;
  const int wake_;  // eventfd that ends the reader
  std::shared_ptr<Interest> interest_ = std::make_shared<Interest>();
  std::mutex mu_;
  std::string dir_;
  std::thread reader_;
};

}  // namespace quil::power
