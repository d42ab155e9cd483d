// A mutex whose locking rules the compiler checks: clang's thread-safety analysis reads these
// attributes (build with -Wthread-safety), other compilers ignore them. A member written
// QUIL_GUARDED_BY(mu) may be touched only with mu held, and a step written QUIL_REQUIRES(mu) may
// be called only by a caller that holds it.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QUIL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUIL_THREAD_ANNOTATION(x)
#endif

#define QUIL_CAPABILITY(x) QUIL_THREAD_ANNOTATION(capability(x))
#define QUIL_SCOPED_CAPABILITY QUIL_THREAD_ANNOTATION(scoped_lockable)
#define QUIL_GUARDED_BY(x) QUIL_THREAD_ANNOTATION(guarded_by(x))
#define QUIL_PT_GUARDED_BY(x) QUIL_THREAD_ANNOTATION(pt_guarded_by(x))
#define QUIL_REQUIRES(...) QUIL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QUIL_EXCLUDES(...) QUIL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QUIL_ACQUIRE(...) QUIL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QUIL_RELEASE(...) QUIL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QUIL_TRY_ACQUIRE(...) QUIL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QUIL_ASSERT_HELD(x) QUIL_THREAD_ANNOTATION(assert_capability(x))
#define QUIL_NO_THREAD_SAFETY_ANALYSIS QUIL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quil::sync {

class QUIL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() QUIL_ACQUIRE() { mu_.lock(); }
  void Unlock() QUIL_RELEASE() { mu_.unlock(); }
  // Takes the lock only when nobody holds it.
  bool TryLock() QUIL_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the lock where it cannot see it taken (a callback
  // the lock's holder runs synchronously).
  void AssertHeld() const QUIL_ASSERT_HELD(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds the mutex for its scope.
class QUIL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QUIL_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() QUIL_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

}  // namespace quil::sync
