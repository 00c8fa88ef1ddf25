#pragma once
// The parts of a long piece of work passed through a few steps, the steps side by side: part i's
// step s runs after its step s - 1 and after part i - 1's step s, so each step takes the parts in
// order. Every step but the last runs on a thread of its own, the last on the caller's. When the
// system refuses a thread, the caller runs that step and the ones after it itself, while the
// threads already started go on with theirs. A step's error ends the run: the threads stop before
// their next part, every thread is joined, and the first error is thrown again on the caller.
//
//   RunPartsInSteps(parts.size(), {make, link, enter});
//
// Thread contract: a step is called on one thread only, part after part, and never after the call
// returns; a part is handed from one step to the next under one lock, so what a step leaves in it
// is what the next one sees.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <thread>

#include "Common/ThreadStarter.h"

namespace tavrin {

using PartStep = std::function<void(std::size_t part)>;
// Starts a thread running the call; throws std::system_error when none can be had.
using StepThreadStarter = ThreadStarter;

// `start` (when given) starts the steps' threads instead of std::thread.
void RunPartsInSteps(std::size_t partCount, std::initializer_list<PartStep> steps,
                     const StepThreadStarter& start = nullptr);

// Starts a thread running the call, through `start` when given (else the process's starter below,
// else std::thread); nothing when the system refuses one, so that the caller does the work itself.
std::optional<std::thread> TryStartStepThread(const std::function<void()>& call,
                                              const StepThreadStarter& start = nullptr);

// One call run beside the caller's own work: on a thread of its own, or at once on the caller,
// before the constructor returns, when the system refuses one. Joined by Join() or, whatever ends
// the caller's work, by the destructor. The call keeps its errors for the caller to throw.
//
//   CallBeside reader([&] { ReadTables(); });
//   LoadLinks();
//   reader.Join();
class CallBeside {
 public:
  explicit CallBeside(const std::function<void()>& call, const StepThreadStarter& start = nullptr);
  CallBeside(const CallBeside&) = delete;
  CallBeside& operator=(const CallBeside&) = delete;
  ~CallBeside() { Join(); }
  void Join();

 private:
  std::optional<std::thread> thread_;
};

namespace Testing {
// The starter the threads above take where their caller names none (a test's, to refuse threads as
// a system out of them does); empty, std::thread. Set only while no workspace is running.
void SetStepThreadStarter(StepThreadStarter start);
}  // namespace Testing

}  // namespace tavrin
