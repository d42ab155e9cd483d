// Serial queues, the main queue served by the main thread's run loop, timers and semaphores:
// the small part of a dispatch library the guard and its client rely on, built on Asio.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace asio {
class io_context;
}

namespace quil::dispatch {

using Task = std::function<void()>;

// Runs tasks one at a time, in the order they were queued.
class Queue {
 public:
  // A queue with a worker thread of its own.
  explicit Queue(std::string label);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& Label() const { return label_; }
  void Async(Task task);
  // Runs the task on the queue and waits for it; runs it at once when already on the queue.
  void Sync(const Task& task);
  // Runs the task on the queue after the delay.
  void After(std::chrono::nanoseconds delay, Task task);
  bool IsCurrent() const;
  // The event loop that runs the queue's tasks, for I/O whose completions belong on the queue.
  asio::io_context& Context();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend Queue& MainQueue();
  friend void RunMainLoop();
  struct MainTag {};
  Queue(std::string label, MainTag);

  std::string label_;
  std::unique_ptr<Impl> impl_;
  std::thread worker_;
};

// The queue served by RunMainLoop on the main thread.
Queue& MainQueue();
// Serves the main queue on the calling thread until StopMainLoop.
void RunMainLoop();
void StopMainLoop();

// A repeating timer whose handler runs on a queue. Leeway is how late a firing may come; this
// implementation fires as close to the schedule as the queue allows.
class Timer {
 public:
  Timer(Queue& queue, std::chrono::nanoseconds first, std::chrono::nanoseconds period,
        std::chrono::nanoseconds leeway, Task handler);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Start();
  // Called on the timer's queue, no firing follows; from elsewhere, at most one already due.
  void Cancel();
  std::chrono::nanoseconds Leeway() const { return leeway_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::chrono::nanoseconds leeway_;
};

// A counting semaphore whose wait can time out.
class Semaphore {
 public:
  explicit Semaphore(long count = 0) : count_(count) {}
  void Signal();
  // True when a signal was taken before the timeout.
  bool Wait(std::chrono::nanoseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_;
};

}  // namespace quil::dispatch
