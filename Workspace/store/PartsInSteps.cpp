// The steps' threads: one lock and one condition over the parts each step has finished.
#include "Workspace/store/PartsInSteps.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

namespace tavrin {

namespace {

StepThreadStarter& ProcessStarter() {
  static StepThreadStarter starter;
  return starter;
}

}  // namespace

void Testing::SetStepThreadStarter(StepThreadStarter start) { ProcessStarter() = std::move(start); }

std::optional<std::thread> TryStartStepThread(const std::function<void()>& call, const StepThreadStarter& start) {
  return TryStartThread(start ? start : ProcessStarter(), call);
}

CallBeside::CallBeside(const std::function<void()>& call, const StepThreadStarter& start)
    : thread_(TryStartStepThread(call, start)) {
  if (!thread_) call();
}

void CallBeside::Join() {
  if (!thread_) return;
  thread_->join();
  thread_.reset();
}

void RunPartsInSteps(std::size_t partCount, std::initializer_list<PartStep> stepList, const StepThreadStarter& start) {
  const std::vector<PartStep> steps(stepList);
  const std::size_t stepCount = steps.size();
  if (partCount == 0 || stepCount == 0) return;
  if (partCount == 1 || stepCount == 1) {
    for (std::size_t part = 0; part < partCount; ++part)
      for (const auto& step : steps) step(part);
    return;
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::size_t> finished(stepCount, 0);  // parts each step has done, under lock
  bool stop = false;                                // under lock
  std::exception_ptr failure;                       // under lock
  std::vector<std::thread> threads;
  // Whatever ends the run, the threads end first.
  struct Join {
    std::vector<std::thread>& threads;
    std::mutex& lock;
    std::condition_variable& changed;
    bool& stop;
    ~Join() {
      {
        std::lock_guard guard(lock);
        stop = true;
      }
      changed.notify_all();
      for (auto& thread : threads) thread.join();
    }
  } join{threads, lock, changed, stop};

  // Waits until the step before `step` has done `part`; false when the run ends first.
  auto ready = [&](std::size_t step, std::size_t part) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return finished[step - 1] > part || failure || stop; });
    return !failure && !stop;
  };
  auto runStep = [&](std::size_t step) {
    for (std::size_t part = 0; part < partCount; ++part) {
      if (step > 0 && !ready(step, part)) return;
      try {
        steps[step](part);
      } catch (...) {
        std::lock_guard guard(lock);
        if (!failure) failure = std::current_exception();
        changed.notify_all();
        return;
      }
      std::lock_guard guard(lock);
      finished[step] = part + 1;
      changed.notify_all();
      if (stop || failure) return;
    }
  };
  // The first step the caller runs itself: the last, or the first whose thread was refused.
  std::size_t firstHere = stepCount - 1;
  threads.reserve(stepCount - 1);
  for (std::size_t step = 0; step + 1 < stepCount; ++step) {
    auto thread = TryStartStepThread([&runStep, step] { runStep(step); }, start);
    if (!thread) {
      firstHere = step;
      break;
    }
    threads.push_back(std::move(*thread));
  }
  for (std::size_t part = 0; part < partCount; ++part) {
    if (firstHere > 0) {
      std::unique_lock guard(lock);
      changed.wait(guard, [&] { return finished[firstHere - 1] > part || failure; });
      if (failure) std::rethrow_exception(failure);
    }
    for (std::size_t step = firstHere; step < stepCount; ++step) steps[step](part);
  }
}

}  // namespace tavrin
