// The lid watch: the ACPI lids' directory and each lid's own directory watched with inotify;
// every batch of changes there is one message, delivered on a queue.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "backend/linux/dispatch/dispatch.h"
#include "backend/primitives/fd/fd.h"

namespace quil::power {

class LidWatch {
 public:
  // A watch whose messages run on queue; null when the system cannot provide one.
  static std::unique_ptr<LidWatch> Create(dispatch::Queue& queue);
  ~LidWatch();
  LidWatch(const LidWatch&) = delete;
  LidWatch& operator=(const LidWatch&) = delete;

  // Calls callback for every batch of changes under dir (Look::LidDirectory). False when dir
  // cannot be watched. One directory per watch.
  bool Start(const std::string& dir, std::function<void()> callback);
  // No message is delivered after this returns on the watch's queue.
  void Stop();

 private:
  LidWatch(dispatch::Queue& queue, Fd inotify, Fd wake);
  void Loop();
  void WatchChildren();

  // What queued messages still reach after the watch is gone.
  struct Interest {
    std::mutex mu;
    std::function<void()> callback;  // cleared by Stop
  };

  dispatch::Queue& queue_;
  const Fd inotify_;
  const Fd wake_;  // eventfd that ends the reader
  std::shared_ptr<Interest> interest_ = std::make_shared<Interest>();
  std::mutex mu_;
  std::string dir_;
  std::thread reader_;
};

}  // namespace quil::power
