// ParallelFor: every index once, on several threads, also when the system refuses threads.
#include "Common/ParallelFor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Common/tests/AddressSpaceLimit.h"
#include "TestSupport/Sanitizers.h"

namespace tavrin {
namespace {

TEST(ParallelFor, RunsEveryIndexOnceOnSeveralThreads) {
  std::vector<std::atomic<int>> runs(500);
  std::mutex lock;
  std::set<std::thread::id> threads;
  ParallelFor(runs.size(), 8, [&](std::size_t i) {
    ++runs[i];
    std::lock_guard guard(lock);
    threads.insert(std::this_thread::get_id());
  });
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  EXPECT_GE(threads.size(), 1u);
  EXPECT_LE(threads.size(), 8u);
  ParallelFor(0, 8, [&](std::size_t) { ADD_FAILURE() << "no index to run"; });
}

// In the child of the death test: 0 when every index ran once the limit was set.
[[noreturn]] void RunUnderAnAddressSpaceLimit() {
  testing_limits::HoldAddressSpaceNearCurrentUse();
  std::atomic<std::size_t> done{0};
  ParallelFor(64, 64, [&](std::size_t) { ++done; });
  ::_exit(done.load() == 64 ? 0 : 2);
}

// With the address space held to a little more than the process uses, new thread stacks cannot be
// mapped: the threads that did start, the caller's at least, run every index, and nothing ends the
// process.
TEST(ParallelFor, ThreadsTheSystemRefusesAreLeftToTheOthers) {
  if (testsupport::kSanitized) GTEST_SKIP() << "the sanitizers' own mappings do not work under an address-space limit";
  EXPECT_EXIT(RunUnderAnAddressSpaceLimit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrin
