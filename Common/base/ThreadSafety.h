#pragma once
// Lock annotations checked by Clang's thread-safety analysis (-Wthread-safety, an error in the
// clang builds), and the mutex, scoped locks and condition variable that carry them: libstdc++'s
// std::mutex carries none, so state guarded by one is invisible to the analysis.
//
//   class Queue {
//    public:
//     void Push(Item item) TAVRIN_EXCLUDES(lock_);
//    private:
//     void TakeLocked() TAVRIN_REQUIRES(lock_);
//     tavrin::Mutex lock_;
//     std::deque<Item> items_ TAVRIN_GUARDED_BY(lock_);
//   };
//
// Under GCC every macro is empty and the types are thin wrappers over the standard ones. Any
// thread may use them; a Mutex is not recursive and a lock is released on the thread that took it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#if defined(__clang__)
#define TAVRIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVRIN_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex") or a scoped holder of one.
#define TAVRIN_CAPABILITY(x) TAVRIN_THREAD_ANNOTATION(capability(x))
#define TAVRIN_SCOPED_CAPABILITY TAVRIN_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held; for a pointer, what it points to.
#define TAVRIN_GUARDED_BY(x) TAVRIN_THREAD_ANNOTATION(guarded_by(x))
#define TAVRIN_PT_GUARDED_BY(x) TAVRIN_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this lock is taken before / after the named ones.
#define TAVRIN_ACQUIRED_BEFORE(...) TAVRIN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TAVRIN_ACQUIRED_AFTER(...) TAVRIN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A function called with the lock held (exclusively or shared), and that keeps it held.
#define TAVRIN_REQUIRES(...) TAVRIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TAVRIN_REQUIRES_SHARED(...) TAVRIN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// A function that takes / releases the lock and returns with it held / released.
#define TAVRIN_ACQUIRE(...) TAVRIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TAVRIN_ACQUIRE_SHARED(...) TAVRIN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TAVRIN_RELEASE(...) TAVRIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TAVRIN_RELEASE_SHARED(...) TAVRIN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TAVRIN_RELEASE_GENERIC(...) TAVRIN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TAVRIN_TRY_ACQUIRE(...) TAVRIN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TAVRIN_TRY_ACQUIRE_SHARED(...) TAVRIN_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// A function that must be called without the lock (it takes the lock itself).
#define TAVRIN_EXCLUDES(...) TAVRIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A check that the lock is held, trusted by the analysis from there on.
#define TAVRIN_ASSERT_CAPABILITY(x) TAVRIN_THREAD_ANNOTATION(assert_capability(x))
#define TAVRIN_ASSERT_SHARED_CAPABILITY(x) TAVRIN_THREAD_ANNOTATION(assert_shared_capability(x))
// A function returning a reference to the named lock.
#define TAVRIN_RETURN_CAPABILITY(x) TAVRIN_THREAD_ANNOTATION(lock_returned(x))
// A function the analysis does not look into; say beside it why the locking is sound.
#define TAVRIN_NO_THREAD_SAFETY_ANALYSIS TAVRIN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tavrin {

class ConditionVariable;

// An exclusive, non-recursive lock.
class TAVRIN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() TAVRIN_ACQUIRE() { mutex_.lock(); }
  void Unlock() TAVRIN_RELEASE() { mutex_.unlock(); }
  bool TryLock() TAVRIN_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis that the caller holds the lock where it cannot see it taken (a callback
  // the lock's owner runs under it). Checks nothing at run time.
  void AssertHeld() const TAVRIN_ASSERT_CAPABILITY(this) {}

  // The standard names, so that std::scoped_lock and std::unique_lock take a Mutex too (the
  // analysis does not follow those: prefer MutexLock and UniqueMutexLock).
  void lock() TAVRIN_ACQUIRE() { mutex_.lock(); }
  void unlock() TAVRIN_RELEASE() { mutex_.unlock(); }
  bool try_lock() TAVRIN_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class ConditionVariable;
  std::mutex mutex_;
};

// A lock its holder may take again (each Lock matched by an Unlock). The analysis does not model
// the re-entry: a function that takes it while a caller may hold it says so in its comment, not
// in TAVRIN_EXCLUDES. Prefer Mutex where the callers are known.
class TAVRIN_CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() TAVRIN_ACQUIRE() { mutex_.lock(); }
  void Unlock() TAVRIN_RELEASE() { mutex_.unlock(); }
  bool TryLock() TAVRIN_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void AssertHeld() const TAVRIN_ASSERT_CAPABILITY(this) {}

  void lock() TAVRIN_ACQUIRE() { mutex_.lock(); }
  void unlock() TAVRIN_RELEASE() { mutex_.unlock(); }
  bool try_lock() TAVRIN_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

// A lock that many readers may hold at once, or one writer.
class TAVRIN_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() TAVRIN_ACQUIRE() { mutex_.lock(); }
  void Unlock() TAVRIN_RELEASE() { mutex_.unlock(); }
  void LockShared() TAVRIN_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void UnlockShared() TAVRIN_RELEASE_SHARED() { mutex_.unlock_shared(); }
  void AssertHeld() const TAVRIN_ASSERT_CAPABILITY(this) {}
  void AssertSharedHeld() const TAVRIN_ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mutex_;
};

// Holds a Mutex from construction to the end of its scope.
class TAVRIN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TAVRIN_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() TAVRIN_RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Holds a RecursiveMutex from construction to the end of its scope.
class TAVRIN_SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mutex) TAVRIN_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~RecursiveMutexLock() TAVRIN_RELEASE() { mutex_.Unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mutex_;
};

// Holds a Mutex from construction, may release and take it again in its scope (around a wait
// or a call that must run without it), and releases it at the end of the scope if held. A
// condition variable waits with one of these.
class TAVRIN_SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mutex) TAVRIN_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~UniqueMutexLock() TAVRIN_RELEASE() {
    if (held_) mutex_.Unlock();
  }
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

  void Unlock() TAVRIN_RELEASE() {
    held_ = false;
    mutex_.Unlock();
  }
  void Lock() TAVRIN_ACQUIRE() {
    mutex_.Lock();
    held_ = true;
  }

 private:
  friend class ConditionVariable;
  Mutex& mutex_;
  bool held_ = true;
};

// Holds a SharedMutex exclusively / shared from construction to the end of its scope.
class TAVRIN_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mutex) TAVRIN_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~WriterMutexLock() TAVRIN_RELEASE() { mutex_.Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mutex_;
};

class TAVRIN_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mutex) TAVRIN_ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.LockShared(); }
  ~ReaderMutexLock() TAVRIN_RELEASE() { mutex_.UnlockShared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// A condition variable over a Mutex held by a UniqueMutexLock. Waits return with the lock held
// again. Write the condition as a loop in the caller, where the analysis sees the guarded state
// read under the lock:
//
//   UniqueMutexLock lock(lock_);
//   while (items_.empty() && !stopping_) wake_.Wait(lock);
//
// Spurious wake-ups happen, so a bare Wait is always inside such a loop.
class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  // The lock is held on entry and on return; it is released while waiting, which the analysis
  // need not see: to the caller it is held throughout.
  void Wait(UniqueMutexLock& lock) TAVRIN_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> native(lock.mutex_.mutex_, std::adopt_lock);
    cv_.wait(native);
    native.release();
  }
  // False when the time ran out (the caller still tests its condition).
  template <class Clock, class Duration>
  bool WaitUntil(UniqueMutexLock& lock,
                 const std::chrono::time_point<Clock, Duration>& deadline) TAVRIN_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> native(lock.mutex_.mutex_, std::adopt_lock);
    const bool signalled = cv_.wait_until(native, deadline) == std::cv_status::no_timeout;
    native.release();
    return signalled;
  }
  template <class Rep, class Period>
  bool WaitFor(UniqueMutexLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    return WaitUntil(lock, std::chrono::steady_clock::now() + timeout);
  }

  // Waits until `done()` is true; `done` runs with the lock held, so a lambda reading guarded
  // state says so: [&]() TAVRIN_REQUIRES(lock_) { return !items_.empty(); }.
  template <class Predicate>
  void Wait(UniqueMutexLock& lock, Predicate done) TAVRIN_NO_THREAD_SAFETY_ANALYSIS {
    while (!done()) Wait(lock);
  }
  // Waits until `done()` is true or the deadline passes; returns `done()`.
  template <class Clock, class Duration, class Predicate>
  bool WaitUntil(UniqueMutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate done) TAVRIN_NO_THREAD_SAFETY_ANALYSIS {
    while (!done()) {
      if (!WaitUntil(lock, deadline)) return done();
    }
    return true;
  }
  template <class Rep, class Period, class Predicate>
  bool WaitFor(UniqueMutexLock& lock, const std::chrono::duration<Rep, Period>& timeout, Predicate done) {
    return WaitUntil(lock, std::chrono::steady_clock::now() + timeout, std::move(done));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace tavrin
