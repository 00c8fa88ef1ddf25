#pragma once
// A few threads kept for the work a reconcile shares out (listing a tree, checking its folders),
// started on first use and kept until the owner ends. Starting and ending threads is not free: a
// thread's end hands its stack back to the system, which on a busy machine costs about as much as
// the listing of a folder. One set of threads for every run spares that.
//
// Thread contract: Run from any thread; one run at a time (a run asked for while another goes on
// runs on its caller alone). No work runs after Run returns; the destructor joins the threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "Common/base/ThreadSafety.h"

namespace tavrin {

class HelperThreads {
 public:
  // At most count threads take part in a run (its caller included).
  explicit HelperThreads(unsigned count);
  ~HelperThreads();
  HelperThreads(const HelperThreads&) = delete;
  HelperThreads& operator=(const HelperThreads&) = delete;

  // Runs work on the caller and on up to threads - 1 of the helpers at once, and returns once
  // every one of them has returned from it. work shares out its items itself (an atomic index).
  void Run(unsigned threads, const std::function<void()>& work);
  // Starts the helpers a run on threads would take part with, ahead of it, so that the run does
  // not wait for their start; nothing when a run goes on.
  void Prepare(unsigned threads);

  // Ends the helpers, for an owner that stops (and may outlive its stop: a program that leaves
  // its memory to the system still ends its threads): BeginStop tells them to end, and
  // FinishStop (told or not) joins them, so that other work of the stop goes on while they end.
  // No run may be under way or begin between the two; a run after FinishStop starts them again.
  void BeginStop();
  void FinishStop();

 private:
  // A helper's loop; it takes part in the runs after the one numbered seen.
  void Serve(unsigned index, std::uint64_t seen);
  // The helpers a run on threads takes part with.
  unsigned HelpersFor(unsigned threads) const;
  // Starts helpers until there are `helpers`; by the run under way (busy_).
  void StartHelpers(unsigned helpers);

  const unsigned count_;
  std::atomic<bool> busy_{false};  // set for a run
  Mutex lock_;
  ConditionVariable changed_;
  const std::function<void()>* work_ TAVRIN_GUARDED_BY(lock_) = nullptr;
  std::uint64_t generation_ TAVRIN_GUARDED_BY(lock_) = 0;
  unsigned helpersWanted_ TAVRIN_GUARDED_BY(lock_) = 0;  // helpers 0 .. wanted-1 take part
  unsigned running_ TAVRIN_GUARDED_BY(lock_) = 0;
  bool stopping_ TAVRIN_GUARDED_BY(lock_) = false;
  std::vector<std::thread> threads_;  // by the run under way (busy_), grown on demand
};

}  // namespace tavrin
