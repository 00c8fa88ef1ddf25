#pragma once
// The threads that run the set-up of a listener's links (the TLS handshake, the first record, the
// log-in's frames), kept for the next link once a link's set-up is over: a one-shot client that
// connects, logs in and goes then costs no thread's start and end (its stack mapped, guarded and
// unmapped, OpenSSL's random generators of the thread seeded anew), only a hand-over to a
// waiting thread. A run still has a thread of its own for as long as it lasts, as before: a run
// never waits for another one's thread, and the listener's limits bound the runs at once. A
// thread that has waited kIdleLife for another run ends (so a burst leaves no threads behind).
//
// Thread contract: every member may be called from any thread. Stop must not be called from a
// run; the runs must have ended, or be ending, by then (their links closed).
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/base/ThreadSafety.h"

namespace tavrin {

class TcpSetupThreads {
 public:
  static constexpr std::chrono::milliseconds kIdleLife{30000};

  // One run handed to a thread, whose end can be waited for.
  class Run {
   public:
    // Waits until the run has returned; at once on the run's own thread (a run that ends its own
    // link cannot wait for itself).
    void Wait() TAVRIN_EXCLUDES(lock_);
    bool Ended() const TAVRIN_EXCLUDES(lock_);

   private:
    friend class TcpSetupThreads;
    std::function<void()> work_;  // set before the run is queued; the running thread's then
    mutable Mutex lock_;
    ConditionVariable ended_;
    bool done_ TAVRIN_GUARDED_BY(lock_) = false;
    std::thread::id thread_ TAVRIN_GUARDED_BY(lock_);  // while it runs
  };

  // name: of the threads; idleLife: how long a thread waits for the next run before it ends.
  explicit TcpSetupThreads(std::string name, std::chrono::milliseconds idleLife = kIdleLife);
  ~TcpSetupThreads();

  TcpSetupThreads(const TcpSetupThreads&) = delete;
  TcpSetupThreads& operator=(const TcpSetupThreads&) = delete;

  // Hands the work to a waiting thread, or to a new one; throws std::system_error when no thread
  // can be had, and std::logic_error once stopped (nothing runs then).
  std::shared_ptr<Run> Start(std::function<void()> work) TAVRIN_EXCLUDES(lock_);
  // Ends the waiting threads and joins every thread (each ends once its run returns).
  void Stop() TAVRIN_EXCLUDES(lock_);

  // Threads now, and those of them waiting for a run.
  std::size_t Threads() const TAVRIN_EXCLUDES(lock_);
  std::size_t Idle() const TAVRIN_EXCLUDES(lock_);

 private:
  struct Slot {
    std::thread Thread;
    bool Ended = false;  // its loop has returned: it is to be joined (under lock_)
  };

  void ThreadLoop(Slot* slot) TAVRIN_EXCLUDES(lock_);
  // Takes out the threads that ended by themselves, for the caller to join.
  std::vector<std::thread> TakeEndedLocked() TAVRIN_REQUIRES(lock_);

  const std::string name_;
  const std::chrono::milliseconds idleLife_;
  mutable Mutex lock_;
  ConditionVariable wake_;
  std::deque<std::shared_ptr<Run>> queued_ TAVRIN_GUARDED_BY(lock_);  // runs no thread has taken yet
  std::list<Slot> slots_ TAVRIN_GUARDED_BY(lock_);
  std::size_t idle_ TAVRIN_GUARDED_BY(lock_) = 0;  // threads waiting for a run
  bool stopping_ TAVRIN_GUARDED_BY(lock_) = false;
};

}  // namespace tavrin
