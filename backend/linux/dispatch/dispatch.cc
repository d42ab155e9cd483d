#include "backend/linux/dispatch/dispatch.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <future>

namespace quil::dispatch {

struct Queue::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::atomic<std::thread::id> runner{};
  // One task at a time, whichever thread runs it: the worker, or a caller of Sync that found the
  // queue idle and ran its task itself.
  std::mutex exec;
  // Tasks handed to the worker and not yet begun: a task may run on its caller only when none is
  // ahead of it.
  std::atomic<long> queued{0};
  // Whether a caller may run its Sync task itself. Not on the main queue, whose tasks belong to
  // the main thread, nor once the queue's event loop carries I/O, whose completions do not pass
  // through exec.
  std::atomic<bool> lendable{true};
  std::atomic<std::thread::id> borrower{};
};

namespace {

// Runs one task; a task must not take its queue down with it.
void RunTask(const Task& task) {
  try {
    task();
  } catch (...) {
  }
}

// The worker's side of a task: it waits for a caller running one on the queue to finish.
void Exec(Queue::Impl& impl, const Task& task) {
  std::lock_guard<std::mutex> lock(impl.exec);
  RunTask(task);
}

// A task handed to the worker, counted until it begins.
void Post(Queue::Impl& impl, Task task) {
  ++impl.queued;
  asio::post(impl.io, [&impl, t = std::move(task)] {
    std::lock_guard<std::mutex> lock(impl.exec);
    --impl.queued;
    RunTask(t);
  });
}

void Serve(Queue::Impl& impl) {
  impl.runner = std::this_thread::get_id();
  for (;;) {
    try {
      impl.io.run();
      break;
    } catch (...) {
    }
  }
  impl.runner = std::thread::id();
}

}  // namespace

Queue::Queue(std::string label) : label_(std::move(label)), impl_(std::make_unique<Impl>()) {
  worker_ = std::thread([this] { Serve(*impl_); });
}

Queue::Queue(std::string label, MainTag)
    : label_(std::move(label)), impl_(std::make_unique<Impl>()) {
  impl_->lendable = false;
}

Queue::~Queue() {
  impl_->work.reset();
  impl_->io.stop();
  if (worker_.joinable()) worker_.join();
}

void Queue::Async(Task task) { Post(*impl_, std::move(task)); }

void Queue::Sync(const Task& task) {
  if (IsCurrent()) {
    RunTask(task);
    return;
  }
  // An idle queue lends itself to the caller: the task runs here, in its turn, without waking
  // the worker and waiting for it. A task queued later waits on exec, as behind any other.
  if (impl_->lendable) {
    std::unique_lock<std::mutex> lock(impl_->exec, std::try_to_lock);
    if (lock.owns_lock() && impl_->queued == 0) {
      impl_->borrower = std::this_thread::get_id();
      RunTask(task);
      impl_->borrower = std::thread::id();
      return;
    }
  }
  std::promise<void> done;
  Post(*impl_, [&] {
    RunTask(task);
    done.set_value();
  });
  done.get_future().wait();
}

void Queue::After(std::chrono::nanoseconds delay, Task task) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  timer->async_wait([timer, impl = impl_.get(), t = std::move(task)](const std::error_code& ec) {
    if (!ec) Exec(*impl, t);
  });
}

asio::io_context& Queue::Context() {
  impl_->lendable = false;
  return impl_->io;
}

bool Queue::IsCurrent() const {
  const std::thread::id me = std::this_thread::get_id();
  return impl_->runner.load() == me || impl_->borrower.load() == me;
}

Queue& MainQueue() {
  static Queue* main = new Queue("main", Queue::MainTag{});
  return *main;
}

void RunMainLoop() {
  Queue& main = MainQueue();
  main.impl().io.restart();
  Serve(main.impl());
}

void StopMainLoop() {
  // Queued rather than immediate, so a stop asked for before the loop runs still ends it.
  Queue::Impl& impl = MainQueue().impl();
  asio::post(impl.io, [&impl] { impl.io.stop(); });
}

struct Timer::State {
  Queue& queue;
  asio::steady_timer timer;
  std::chrono::nanoseconds first, period;
  Task handler;
  std::atomic<bool> cancelled{false};
  std::chrono::steady_clock::time_point next;

  State(Queue& q, std::chrono::nanoseconds f, std::chrono::nanoseconds p, Task h)
      : queue(q), timer(q.impl().io), first(f), period(p), handler(std::move(h)) {}

  static void Arm(const std::shared_ptr<State>& s) {
    s->timer.expires_at(s->next);
    s->timer.async_wait([s](const std::error_code& ec) {
      if (ec) return;
      {
        // Judged under exec: a Cancel from a task that ran on a caller comes before this.
        std::lock_guard<std::mutex> lock(s->queue.impl().exec);
        if (s->cancelled) return;
        RunTask(s->handler);
      }
      if (s->cancelled || s->period.count() <= 0) return;
      // Schedule from the planned time, not from now, so firings do not drift.
      s->next += s->period;
      const auto now = std::chrono::steady_clock::now();
      while (s->next < now) s->next += s->period;
      Arm(s);
    });
  }
};

Timer::Timer(Queue& queue, std::chrono::nanoseconds first, std::chrono::nanoseconds period,
             std::chrono::nanoseconds leeway, Task handler)
    : state_(std::make_shared<State>(queue, first, period, std::move(handler))), leeway_(leeway) {}

Timer::~Timer() { Cancel(); }

void Timer::Start() {
  auto s = state_;
  s->queue.Async([s] {
    if (s->cancelled) return;
    s->next = std::chrono::steady_clock::now() + s->first;
    State::Arm(s);
  });
}

void Timer::Cancel() {
  auto s = state_;
  if (s->cancelled.exchange(true)) return;
  s->queue.Async([s] { s->timer.cancel(); });
}

void Semaphore::Signal() {
  // Notified under the lock: a waiter that returns may destroy the semaphore at once.
  std::lock_guard<std::mutex> lock(mu_);
  ++count_;
  cv_.notify_one();
}

bool Semaphore::Wait(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return count_ > 0; })) return false;
  --count_;
  return true;
}

}  // namespace quil::dispatch
