#pragma once
// Threads kept between uses, for work that runs side by side over and over in a long-lived
// program (a file server's syncs at every commit): Start hands out the calls work(i), i below
// count, to up to `threads` of them, started when first needed (at most `mostThreads` in all) and
// kept until the pool ends. Each thread of a batch takes the next index as it finishes one, so
// indices start in ascending order.
//
//   WorkerPool pool(16);
//   auto batch = pool.Start(files.size(), 8, [&](std::size_t i) { Sync(files[i]); });
//   batch->WaitFor(0);  // the first file is synced; the others may still be running
//   batch->Wait();      // every call has ended
//
// Thread contract: Start and a batch's members may be called from any thread. work must not
// throw, and what it reads must outlive the batch's calls: wait for the batch (Wait) before that
// goes. When the system refuses a thread, the batch still ends: a waiter runs the indices that no
// thread took. The destructor joins the threads; every batch must have been waited for by then.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin {

class WorkerPool {
 public:
  class Batch {
   public:
    // Index i has ended.
    bool Ended(std::size_t i) const;
    // Waits until index i has ended (running indices no thread has taken meanwhile).
    void WaitFor(std::size_t i);
    // Waits until every index has ended, running the indices no thread has taken.
    void Wait();

   private:
    friend class WorkerPool;
    Batch(std::size_t count, std::function<void(std::size_t)> work);
    // Runs indices until none is left to take; true when it ran one.
    bool RunSome();
    // Runs one untaken index, if any is left; true when it ran one.
    bool RunOne();

    const std::size_t count_;
    const std::function<void(std::size_t)> work_;
    std::size_t next_ = 0;     // under lock_
    std::size_t ended_ = 0;    // under lock_
    std::vector<bool> done_;   // under lock_
    std::size_t helpers_ = 0;  // pool threads still to join the batch, under the pool's lock
    mutable std::mutex lock_;
    std::condition_variable changed_;
  };

  explicit WorkerPool(unsigned mostThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts work(i) for every i below count on up to `threads` threads of the pool; returns at once.
  std::shared_ptr<Batch> Start(std::size_t count, unsigned threads, std::function<void(std::size_t)> work);
  // Start, then Wait with the caller's thread among those that run the work.
  void Run(std::size_t count, unsigned threads, std::function<void(std::size_t)> work);

 private:
  void ThreadUpdate();

  const unsigned mostThreads_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Batch>> waiting_;  // batches that still want helpers
  std::vector<std::thread> threads_;
  unsigned idle_ = 0;  // threads waiting for a batch
  bool stop_ = false;
};

}  // namespace tavrin
