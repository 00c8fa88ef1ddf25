#include "Workspace/disk/HelperThreads.h"

#include <algorithm>

namespace tavrin {

HelperThreads::HelperThreads(unsigned count) : count_(std::max(count, 1u)) {}

HelperThreads::~HelperThreads() { FinishStop(); }

void HelperThreads::BeginStop() {
  {
    MutexLock guard(lock_);
    stopping_ = true;
  }
  changed_.NotifyAll();
}

void HelperThreads::FinishStop() {
  BeginStop();  // when it was not begun yet
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  MutexLock guard(lock_);
  stopping_ = false;
}

void HelperThreads::Run(unsigned threads, const std::function<void()>& work) {
  const unsigned helpers = HelpersFor(threads);
  if (helpers == 0 || busy_.exchange(true)) {
    work();
    return;
  }
  try {
    StartHelpers(helpers);
  } catch (...) {
    busy_ = false;
    throw;
  }
  {
    MutexLock guard(lock_);
    work_ = &work;
    helpersWanted_ = helpers;
    running_ = helpers;
    ++generation_;
  }
  changed_.NotifyAll();
  // The helpers hold the work until each has returned from it, whatever the caller's run does.
  auto wait = [this] {
    UniqueMutexLock guard(lock_);
    while (running_ != 0) changed_.Wait(guard);
    work_ = nullptr;
  };
  try {
    work();
  } catch (...) {
    wait();
    busy_ = false;
    throw;
  }
  wait();
  busy_ = false;
}

void HelperThreads::Prepare(unsigned threads) {
  const unsigned helpers = HelpersFor(threads);
  if (helpers == 0 || busy_.exchange(true)) return;
  try {
    StartHelpers(helpers);
  } catch (...) {
    // The run starts what it lacks, or runs on its caller.
  }
  busy_ = false;
}

unsigned HelperThreads::HelpersFor(unsigned threads) const {
  // The caller is one of the threads.
  return std::min(threads, count_) - std::min(threads, 1u);
}

void HelperThreads::StartHelpers(unsigned helpers) {
  if (threads_.size() >= helpers) return;
  // Helpers started now take the runs after the last one (those of a stop's time included).
  std::uint64_t last = 0;
  {
    MutexLock guard(lock_);
    last = generation_;
  }
  while (threads_.size() < helpers) {
    const auto index = static_cast<unsigned>(threads_.size());
    threads_.emplace_back([this, index, last] { Serve(index, last); });
  }
}

void HelperThreads::Serve(unsigned index, std::uint64_t seen) {
  UniqueMutexLock guard(lock_);
  for (;;) {
    while (!stopping_ && (generation_ == seen || index >= helpersWanted_)) {
      if (generation_ != seen) seen = generation_;  // a run this thread takes no part in
      changed_.Wait(guard);
    }
    if (stopping_) return;
    seen = generation_;
    const std::function<void()>* work = work_;
    guard.Unlock();
    (*work)();
    guard.Lock();
    if (--running_ == 0) changed_.NotifyAll();
  }
}

}  // namespace tavrin
