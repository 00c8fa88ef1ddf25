#pragma once
// A named thread that runs queued actions one at a time, in the order they were queued.
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tavrin {

class ThreadWorker {
 public:
  using Task = std::function<void()>;

  // Starts the thread at once. The kernel sees at most the first 15 bytes of the name; Name()
  // keeps the full text for logs.
  explicit ThreadWorker(std::string name);
  // Requests a stop (queued tasks still run) and waits for the thread, except on the worker's
  // own thread, where the thread is left to finish its queue by itself.
  ~ThreadWorker();

  ThreadWorker(const ThreadWorker&) = delete;
  ThreadWorker& operator=(const ThreadWorker&) = delete;

  // Queues a task; false, and nothing queued, once a stop has been requested. Any thread.
  bool AddTask(Task task);

  // Asks the worker to end: no new tasks are taken, the queued ones still run.
  void RequestStop();
  // RequestStop, then waits for the thread to end. Must not be called from the worker's thread
  // (there it only requests the stop).
  void Stop();

  bool StopRequested() const;
  bool HasWork() const;
  const std::string& Name() const { return name_; }
  std::thread::id ThreadId() const { return threadId_; }
  bool IsCurrentThread() const { return std::this_thread::get_id() == threadId_; }

 private:
  struct State;

  std::string name_;
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive this object
  std::thread thread_;
  std::thread::id threadId_;
};

// Names the calling thread for the kernel (debuggers, ps, top); names longer than the kernel
// allows (15 bytes) are cut at a character boundary.
void SetCurrentThreadName(const std::string& name);

}  // namespace tavrin
