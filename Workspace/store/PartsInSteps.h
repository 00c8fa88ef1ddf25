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
#include <thread>

namespace tavrin {

using PartStep = std::function<void(std::size_t part)>;
// Starts a thread running the call; throws std::system_error when none can be had.
using StepThreadStarter = std::function<std::thread(std::function<void()>)>;

// `start` (when given) starts the steps' threads instead of std::thread.
void RunPartsInSteps(std::size_t partCount, std::initializer_list<PartStep> steps,
                     const StepThreadStarter& start = nullptr);

}  // namespace tavrin
