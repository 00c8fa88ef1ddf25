/*
 * Start queues a run under the pool's lock and either wakes a waiting thread or adds a slot with a
 * new one; ThreadLoop takes runs from the front, calls their work with no lock held and then tells
 * their end. The pool's lock covers the queue, the slots and the counters, while a run's own lock
 * covers its end and its thread id. Where both are held, the pool's is taken first. A thread
 * cannot join itself, so one that ends only marks its slot, and a later Start or Stop joins it.
 */
#include "Common/net/TcpSetupThreads.h"

#include <stdexcept>
#include <vector>

#include "Common/ThreadWorker.h"

namespace tavrin {

void TcpSetupThreads::Run::Wait() {
  UniqueMutexLock lock(lock_);
  if (thread_ == std::this_thread::get_id()) return;
  while (!done_) ended_.Wait(lock);
}

bool TcpSetupThreads::Run::Ended() const {
  MutexLock lock(lock_);
  return done_;
}

TcpSetupThreads::TcpSetupThreads(std::string name, std::chrono::milliseconds idleLife)
    : name_(std::move(name)), idleLife_(idleLife) {}

TcpSetupThreads::~TcpSetupThreads() { Stop(); }

std::shared_ptr<TcpSetupThreads::Run> TcpSetupThreads::Start(std::function<void()> work) {
  auto run = std::make_shared<Run>();
  run->work_ = std::move(work);
  // Threads that ended by themselves are joined first (they need the lock no more).
  std::vector<std::thread> ended;
  {
    MutexLock lock(lock_);
    ended = TakeEndedLocked();
  }
  for (auto& thread : ended) thread.join();
  MutexLock lock(lock_);
  if (stopping_) throw std::logic_error("The set-up threads have stopped.");
  queued_.push_back(run);
  // A waiting thread for every run queued: one of them takes it.
  if (idle_ >= queued_.size()) {
    wake_.NotifyOne();
    return run;
  }
  // No spare waiter: with idle_ at 1 and one run still untaken, a second run makes the queue 2
  // long and gets a new thread.
  Slot& slot = slots_.emplace_back();
  try {
    // The thread keeps a raw pointer to its slot; a list element stays at its address while others
    // come and go, and through a swap.
    slot.Thread = std::thread([this, raw = &slot] { ThreadLoop(raw); });
  } catch (...) {
    // The lock has been held since the push, so the last entries are still this call's own.
    slots_.pop_back();
    queued_.pop_back();
    throw;
  }
  return run;
}

void TcpSetupThreads::ThreadLoop(Slot* slot) {
  SetCurrentThreadName(name_);
  UniqueMutexLock lock(lock_);
  for (;;) {
    if (queued_.empty()) {
      // Looked at only with an empty queue, so runs queued before Stop are still carried out.
      if (stopping_) break;
      ++idle_;
      // Set once per wait, so that a wake-up without a run does not lengthen the thread's life.
      const auto until = std::chrono::steady_clock::now() + idleLife_;
      bool timedOut = false;
      while (!stopping_ && queued_.empty() && !timedOut) timedOut = !wake_.WaitUntil(lock, until);
      --idle_;
      if (!stopping_ && queued_.empty()) break;  // waited its life for a run: it ends
      continue;
    }
    std::shared_ptr<Run> run = std::move(queued_.front());
    queued_.pop_front();
    {
      MutexLock runLock(run->lock_);
      run->thread_ = std::this_thread::get_id();
    }
    lock.Unlock();
    run->work_();
    run->work_ = nullptr;  // what the work held goes before its end is told
    {
      MutexLock runLock(run->lock_);
      run->done_ = true;
      run->thread_ = {};
      run->ended_.NotifyAll();
    }
    run.reset();
    lock.Lock();
  }
  slot->Ended = true;
}

std::vector<std::thread> TcpSetupThreads::TakeEndedLocked() {
  std::vector<std::thread> ended;
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->Ended) {
      ended.push_back(std::move(it->Thread));
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

void TcpSetupThreads::Stop() {
  std::list<Slot> slots;
  {
    MutexLock lock(lock_);
    stopping_ = true;
    // Taken out so that the joins below need no lock: the loops must take it again to end.
    slots.swap(slots_);
    wake_.NotifyAll();
  }
  for (auto& slot : slots) {
    if (slot.Thread.joinable()) slot.Thread.join();
  }
}

std::size_t TcpSetupThreads::Threads() const {
  MutexLock lock(lock_);
  std::size_t live = 0;
  for (const auto& slot : slots_) live += slot.Ended ? 0 : 1;
  return live;
}

std::size_t TcpSetupThreads::Idle() const {
  MutexLock lock(lock_);
  return idle_;
}

}  // namespace tavrin
