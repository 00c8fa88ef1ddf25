#include "Common/ThreadWorker.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tavrin {

void SetCurrentThreadName(const std::string& name) {
  constexpr std::size_t kMax = 15;
  std::string cut = name;
  if (cut.size() > kMax) {
    std::size_t n = kMax;
    while (n > 0 && (static_cast<unsigned char>(cut[n]) & 0xC0) == 0x80) --n;
    cut.resize(n);
  }
  pthread_setname_np(pthread_self(), cut.c_str());
}

struct ThreadWorker::State {
  std::mutex queueLock;
  std::condition_variable wakeEvent;
  bool wakeSignalled = false;  // auto-reset event
  std::deque<Task> tasks;
  bool stopRequested = false;
  bool hasWork = false;

  void ThreadUpdate() {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(queueLock);
        if (stopRequested && !hasWork) return;
        if (tasks.empty()) {
          wakeEvent.wait(lock, [this] { return wakeSignalled; });
          wakeSignalled = false;
          continue;
        }
        task = std::move(tasks.front());
        tasks.pop_front();
        if (tasks.empty()) hasWork = false;
      }
      // Each task handles its own failures; the worker does not catch them.
      task();
    }
  }
};

ThreadWorker::ThreadWorker(std::string name) : name_(std::move(name)), state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, name = name_] {
    SetCurrentThreadName(name);
    state->ThreadUpdate();
  });
  threadId_ = thread_.get_id();
}

ThreadWorker::~ThreadWorker() {
  RequestStop();
  if (thread_.joinable()) {
    if (IsCurrentThread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

bool ThreadWorker::AddTask(Task task) {
  {
    std::lock_guard lock(state_->queueLock);
    if (state_->stopRequested) return false;
    state_->tasks.push_back(std::move(task));
    state_->hasWork = true;
    state_->wakeSignalled = true;
    // Signalled under the lock: once it is released the task may run and even end the worker.
    state_->wakeEvent.notify_one();
  }
  return true;
}

void ThreadWorker::RequestStop() {
  {
    std::lock_guard lock(state_->queueLock);
    state_->stopRequested = true;
    state_->wakeSignalled = true;
    state_->wakeEvent.notify_one();
  }
}

void ThreadWorker::Stop() {
  RequestStop();
  if (thread_.joinable() && !IsCurrentThread()) thread_.join();
}

bool ThreadWorker::StopRequested() const {
  std::lock_guard lock(state_->queueLock);
  return state_->stopRequested;
}

bool ThreadWorker::HasWork() const {
  std::lock_guard lock(state_->queueLock);
  return state_->hasWork;
}

}  // namespace tavrin
