/*
 * Runs queued tasks one after another on a dedicated thread. AddTask and RequestStop change the
 * shared State under queueLock and set wakeSignalled; ThreadUpdate takes one task per pass and
 * runs it with the lock released, so a task may itself queue more. The loop ends only when a stop
 * is requested and hasWork is false, so tasks accepted before the stop still run.
 */
#include "Common/ThreadWorker.h"

#include <pthread.h>

#include <deque>

#include "Common/base/ThreadSafety.h"

namespace tavrin {

void SetCurrentThreadName(const std::string& name) {
  constexpr std::size_t kMax = 15;
  std::string cut = name;
  if (cut.size() > kMax) {
    // cut[n] is the first byte to be dropped; while it is a UTF-8 continuation byte, the cut moves
    // back to that character's lead byte. With 14 ASCII bytes and then a two-byte character, n
    // goes from 15 to 14 and the whole character is dropped.
    std::size_t n = kMax;
    while (n > 0 && (static_cast<unsigned char>(cut[n]) & 0xC0) == 0x80) --n;
    cut.resize(n);
  }
  pthread_setname_np(pthread_self(), cut.c_str());
}

struct ThreadWorker::State {
  Mutex queueLock;
  ConditionVariable wakeEvent;
  bool wakeSignalled TAVRIN_GUARDED_BY(queueLock) = false;  // auto-reset event
  std::deque<Task> tasks TAVRIN_GUARDED_BY(queueLock);
  bool stopRequested TAVRIN_GUARDED_BY(queueLock) = false;
  bool hasWork TAVRIN_GUARDED_BY(queueLock) = false;

  void ThreadUpdate() TAVRIN_EXCLUDES(queueLock) {
    for (;;) {
      Task task;
      {
        UniqueMutexLock lock(queueLock);
        if (stopRequested && !hasWork) return;
        if (tasks.empty()) {
          while (!wakeSignalled) wakeEvent.Wait(lock);
          // The flag may be left over from a task already taken; the next pass then finds the
          // queue empty and waits again.
          wakeSignalled = false;
          continue;
        }
        task = std::move(tasks.front());
        tasks.pop_front();
        // Cleared before the last task runs, so HasWork() can be false while that task is still in
        // progress.
        if (tasks.empty()) hasWork = false;
      }
      // Each task handles its own failures; the worker does not catch them.
      task();
    }
  }
};

ThreadWorker::ThreadWorker(std::string name) : name_(std::move(name)), state_(std::make_shared<State>()) {
  // Captures copies and not this: after the detach in the destructor the thread goes on using them
  // without the object.
  thread_ = std::thread([state = state_, name = name_] {
    SetCurrentThreadName(name);
    state->ThreadUpdate();
  });
  threadId_ = thread_.get_id();
}

ThreadWorker::~ThreadWorker() {
  RequestStop();
  if (thread_.joinable()) {
    // A thread cannot join itself, and destroying a joinable std::thread would terminate the
    // process.
    if (IsCurrentThread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

bool ThreadWorker::AddTask(Task task) {
  {
    MutexLock lock(state_->queueLock);
    if (state_->stopRequested) return false;
    state_->tasks.push_back(std::move(task));
    state_->hasWork = true;
    state_->wakeSignalled = true;
    // Signalled under the lock: once it is released the task may run and even end the worker.
    state_->wakeEvent.NotifyOne();
  }
  return true;
}

void ThreadWorker::RequestStop() {
  {
    MutexLock lock(state_->queueLock);
    state_->stopRequested = true;
    state_->wakeSignalled = true;
    state_->wakeEvent.NotifyOne();
  }
}

void ThreadWorker::Stop() {
  RequestStop();
  if (thread_.joinable() && !IsCurrentThread()) thread_.join();
}

bool ThreadWorker::StopRequested() const {
  MutexLock lock(state_->queueLock);
  return state_->stopRequested;
}

bool ThreadWorker::HasWork() const {
  MutexLock lock(state_->queueLock);
  return state_->hasWork;
}

}  // namespace tavrin
