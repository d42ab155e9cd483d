/*
 * Reads the lid and posts the result to a mailbox. Watch sets up the lid watch on the main queue
 * and delivers a first reading before it returns; later callbacks from the watch go through
 * deliver. Teardown runs on the same queue and sets stopped_ before it stops the watch.
 */
#include "backend/host/lid_observer.h"

#include "backend/host/lid_mailbox.h"
#include "backend/host/power_probe.h"
#include "backend/linux/dispatch/dispatch.h"
#include "backend/linux/power/power.h"

namespace quil::keepawake {
namespace {

void OnMain(const dispatch::Task& task) {
  dispatch::Queue& main = dispatch::MainQueue();
  if (main.IsCurrent()) {
    task();
  } else {
    main.Sync(task);
  }
}

}  // namespace

QuilLidObserver::QuilLidObserver(uintptr_t mailbox, std::string root)
    : mailbox_(mailbox), root_(std::move(root)) {}

void QuilLidObserver::deliver() {
  if (stopped_) return;
  LidMailbox::Post(mailbox_, readLid(root_));
}

std::unique_ptr<QuilLidObserver> QuilLidObserver::Watch(uintptr_t mailbox,
                                                        const std::string& root) {
  std::unique_ptr<QuilLidObserver> kept;
  // The task fills kept by reference, so Watch relies on OnMain finishing it before returning.
  OnMain([&] {
    std::unique_ptr<QuilLidObserver> observer(new QuilLidObserver(mailbox, root));
    observer->watch_ = power::LidWatch::Create(dispatch::MainQueue());
    if (!observer->watch_) return;
    QuilLidObserver* raw = observer.get();
    if (!observer->watch_->Start(power::Look(root).LidDirectory(), [raw] { raw->deliver(); })) {
      return;  // the watch goes with the observer
    }
    // The current state is delivered at once.
    raw->deliver();
    // Moving the unique_ptr leaves the observer where it is, so the callback's raw pointer stays
    // valid.
    kept = std::move(observer);
  });
  return kept;
}

QuilLidObserver::~QuilLidObserver() {
  OnMain([&] {
    stopped_ = true;
    if (watch_) watch_->Stop();
    watch_.reset();
  });
}

}  // namespace quil::keepawake
