// Parts through steps side by side: every part through every step once, in order, also when the
// system refuses the steps' threads; a step's error reaches the caller after every thread ended.
#include "Workspace/store/PartsInSteps.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

constexpr std::size_t kParts = 40;
constexpr std::size_t kSteps = 3;

// What the steps saw: per part, the steps that ran on it in order; per step, its parts in order and
// the threads it ran on.
struct Record {
  std::mutex lock;
  std::vector<std::vector<std::size_t>> stepsOfPart = std::vector<std::vector<std::size_t>>(kParts);
  std::vector<std::vector<std::size_t>> partsOfStep = std::vector<std::vector<std::size_t>>(kSteps);
  std::vector<std::vector<std::thread::id>> threadsOfStep = std::vector<std::vector<std::thread::id>>(kSteps);

  PartStep Step(std::size_t step, std::size_t failAtPart = kParts) {
    return [this, step, failAtPart](std::size_t part) {
      if (part == failAtPart) throw std::runtime_error("step " + std::to_string(step) + " failed");
      std::lock_guard guard(lock);
      stepsOfPart[part].push_back(step);
      partsOfStep[step].push_back(part);
      threadsOfStep[step].push_back(std::this_thread::get_id());
    };
  }
};

// Refuses threads from the `refuseFrom`-th one on (counting from 0), as a system out of threads does.
StepThreadStarter RefusingFrom(std::size_t refuseFrom) {
  auto started = std::make_shared<std::size_t>(0);
  return [started, refuseFrom](std::function<void()> body) {
    if ((*started)++ >= refuseFrom)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
}

TEST(PartsInSteps, EveryPartGoesThroughEveryStepInOrderWhateverThreadsTheSystemGives) {
  // No refusal, the second thread refused, the first refused: the caller then runs the steps it
  // could not hand on, after the ones the threads run.
  for (const std::size_t refuseFrom : {std::size_t{kSteps}, std::size_t{1}, std::size_t{0}}) {
    SCOPED_TRACE(refuseFrom);
    Record record;
    RunPartsInSteps(kParts, {record.Step(0), record.Step(1), record.Step(2)}, RefusingFrom(refuseFrom));
    const std::vector<std::size_t> allSteps{0, 1, 2};
    std::vector<std::size_t> allParts;
    for (std::size_t part = 0; part < kParts; ++part) allParts.push_back(part);
    for (std::size_t part = 0; part < kParts; ++part) EXPECT_EQ(record.stepsOfPart[part], allSteps) << part;
    for (std::size_t step = 0; step < kSteps; ++step) {
      EXPECT_EQ(record.partsOfStep[step], allParts) << step;
      const auto& threads = record.threadsOfStep[step];
      for (const auto& thread : threads) EXPECT_EQ(thread, threads.front()) << "step " << step << " on one thread";
      const bool onCaller = step == kSteps - 1 || step >= refuseFrom;
      EXPECT_EQ(threads.front() == std::this_thread::get_id(), onCaller) << step;
    }
  }
}

TEST(PartsInSteps, AStepsErrorReachesTheCallerOnceEveryThreadHasEnded) {
  // An error on a thread of its own and on the caller's, with threads and without.
  for (const std::size_t failingStep : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
    for (const std::size_t refuseFrom : {std::size_t{kSteps}, std::size_t{0}}) {
      SCOPED_TRACE(std::to_string(failingStep) + " " + std::to_string(refuseFrom));
      Record record;
      auto step = [&](std::size_t s) { return record.Step(s, s == failingStep ? 7 : kParts); };
      EXPECT_THROW(
          {
            try {
              RunPartsInSteps(kParts, {step(0), step(1), step(2)}, RefusingFrom(refuseFrom));
            } catch (const std::runtime_error& e) {
              EXPECT_EQ(std::string(e.what()), "step " + std::to_string(failingStep) + " failed");
              throw;
            }
          },
          std::runtime_error);
      // The steps after the failing one never saw its part, nor any after it.
      for (std::size_t s = failingStep; s < kSteps; ++s)
        for (const std::size_t part : record.partsOfStep[s]) EXPECT_LT(part, 7u) << "step " << s;
      for (std::size_t part = 0; part < 7; ++part)
        EXPECT_EQ(record.stepsOfPart[part].front(), 0u) << "each part began with the first step";
    }
  }
}

}  // namespace
}  // namespace tavrin
