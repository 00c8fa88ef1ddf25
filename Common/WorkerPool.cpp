/*
 * Shares the indexed calls of a batch between pool threads and whoever waits for it. Start queues
 * the batch with the number of helpers it wants; a pool thread takes one of those places and
 * claims indices through RunOne until none is left. Waiters claim from the same counter, so a
 * batch can finish without any pool thread. The pool's lock_ guards the queue and the idle count,
 * each batch's own lock_ its progress, and work runs under neither.
 */
#include "Common/WorkerPool.h"

#include <algorithm>
#include <system_error>

namespace tavrin {

WorkerPool::Batch::Batch(std::size_t count, std::function<void(std::size_t)> work)
    : count_(count), work_(std::move(work)), done_(count, false) {}

bool WorkerPool::Batch::Ended(std::size_t i) const {
  std::lock_guard guard(lock_);
  return i < count_ && done_[i];
}

bool WorkerPool::Batch::RunOne() {
  std::size_t i = 0;
  {
    std::lock_guard guard(lock_);
    if (next_ >= count_) return false;
    i = next_++;
  }
  work_(i);
  {
    std::lock_guard guard(lock_);
    done_[i] = true;
    ++ended_;
  }
  changed_.notify_all();
  return true;
}

bool WorkerPool::Batch::RunSome() {
  bool ran = false;
  while (RunOne()) ran = true;
  return ran;
}

void WorkerPool::Batch::WaitFor(std::size_t i) {
  if (i >= count_) return;
  for (;;) {
    {
      std::unique_lock guard(lock_);
      if (done_[i]) return;
      // Every index is taken, so i is running on another thread and only its end can be waited
      // for.
      if (next_ >= count_) {
        changed_.wait(guard, [&] { return done_[i]; });
        return;
      }
    }
    // An index no thread has taken yet (the threads are busy, slow to wake or refused): run it
    // here rather than wait for it.
    RunOne();
  }
}

void WorkerPool::Batch::Wait() {
  RunSome();
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] { return ended_ == count_; });
}

WorkerPool::WorkerPool(unsigned mostThreads) : mostThreads_(std::max(mostThreads, 1u)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard guard(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

std::shared_ptr<WorkerPool::Batch> WorkerPool::Start(std::size_t count, unsigned threads,
                                                     std::function<void(std::size_t)> work) {
  // The constructor is private, open to WorkerPool as a friend but not to std::make_shared.
  std::shared_ptr<Batch> batch(new Batch(count, std::move(work)));
  const std::size_t helpers = std::min<std::size_t>(std::max(threads, 1u), count);
  if (helpers == 0) return batch;
  {
    std::lock_guard guard(lock_);
    batch->helpers_ = helpers;
    waiting_.push_back(batch);
    // A new thread counts as idle at once, because ThreadUpdate subtracts it when it takes a
    // batch; the lock held here keeps that from happening before the increment. With one idle
    // thread and three helpers wanted, two threads are started if mostThreads_ allows.
    while (idle_ < helpers && threads_.size() < mostThreads_) {
      try {
        threads_.emplace_back([this] { ThreadUpdate(); });
      } catch (const std::system_error&) {
        break;  // out of threads or memory for their stacks: the waiter runs what is left
      }
      ++idle_;
    }
  }
  for (std::size_t i = 0; i < helpers; ++i) wake_.notify_one();
  return batch;
}

void WorkerPool::Run(std::size_t count, unsigned threads, std::function<void(std::size_t)> work) {
  Start(count, threads, std::move(work))->Wait();
}

void WorkerPool::ThreadUpdate() {
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return stop_ || !waiting_.empty(); });
    if (stop_) return;
    std::shared_ptr<Batch> batch = waiting_.front();
    // The batch stays at the front until its last place is taken. A helper that comes late finds
    // no index left and returns to waiting.
    if (--batch->helpers_ == 0) waiting_.pop_front();
    --idle_;
    guard.unlock();
    batch->RunSome();
    // Dropped before the lock is retaken: the last reference destroys the work and its captures,
    // which should not happen under the pool's lock.
    batch.reset();
    guard.lock();
    ++idle_;
  }
}

}  // namespace tavrin
