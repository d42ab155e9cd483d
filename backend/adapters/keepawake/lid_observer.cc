/*
 * Watches the root power domain and passes each fresh lid reading to quilGuardLidEvent with the
 * mailbox handle given at the start. Setup, notifications and teardown all use the main queue, so
 * the observer needs no lock. The pointer returned by a successful watch must go back to
 * quilGuardUnwatchLid, which frees it.
 */
#include "backend/adapters/keepawake/lid_observer.h"

#include "backend/adapters/keepawake/power_probe.h"
#include "backend/adapters/keepawake/quil_guard.h"
#include "backend/linux/dispatch/dispatch.h"
#include "backend/primitives/sysroot/sysroot.h"

namespace quil::keepawake {
namespace {

// The observer is created, used and released on the main thread only.
void OnMain(const dispatch::Task& task) {
  dispatch::Queue& main = dispatch::MainQueue();
  // A synchronous call to the main queue from the main queue itself would wait for itself, so the
  // task runs directly there.
  if (main.IsCurrent()) {
    task();
  } else {
    main.Sync(task);
  }
}

}  // namespace

void lidInterestCallback(QuilLidObserver* observer) {
  if (observer->stopped) return;
  const std::optional<bool> closed = readClamshellState(observer->root);
  // quilGuardLidEvent reads 1 as closed, 0 as open and a negative code as no reading.
  const int32_t code = !closed ? -1 : (*closed ? 1 : 0);
  quilGuardLidEvent(static_cast<uintptr_t>(observer->handle), code);
}

void* WatchLidAt(uintptr_t token, const std::string& root) {
  QuilLidObserver* kept = nullptr;
  OnMain([&] {
    // Until the release below, an early return frees the observer and leaves the result null.
    auto observer = std::make_unique<QuilLidObserver>();
    observer->handle = token;
    observer->root = root;
    observer->service = power::Platform(root).MatchingService(power::kRootDomainClass);
    if (!observer->service) return;
    observer->port = power::NotificationPort::Create(dispatch::MainQueue());
    if (!observer->port) return;
    QuilLidObserver* raw = observer.get();
    observer->interest = observer->port->AddInterestNotification(
        *observer->service, [raw] { lidInterestCallback(raw); });
    if (!observer->interest) return;  // port and service go with the observer
    // The current state is delivered at once.
    lidInterestCallback(raw);
    kept = observer.release();
  });
  return kept;
}

}  // namespace quil::keepawake

extern "C" void* quilGuardWatchLid(uintptr_t mailbox) {
  return quil::keepawake::WatchLidAt(mailbox, std::string(quil::sysroot::Root()));
}

extern "C" void quilGuardUnwatchLid(void* ref) {
  if (ref == nullptr) return;
  std::unique_ptr<quil::keepawake::QuilLidObserver> observer(
      static_cast<quil::keepawake::QuilLidObserver*>(ref));
  // The task runs to its end before OnMain returns, so capturing the local pointer by reference is
  // sound, and the observer is destroyed on the main queue.
  quil::keepawake::OnMain([&] {
    observer->stopped = true;
    if (observer->port) observer->port->RemoveInterest();
    observer->port.reset();
    observer->service.reset();
    observer.reset();
  });
}
