// WorkerPool: every index of every batch once, on threads kept from one batch to the next, an
// index waited for on its own, and batches that end when the system refuses threads.
#include "Common/WorkerPool.h"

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

TEST(WorkerPool, RunsEveryIndexOnceOnThreadsKeptBetweenBatches) {
  WorkerPool pool(8);
  std::mutex lock;
  std::set<std::thread::id> threads;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::atomic<int>> runs(300);
    pool.Run(runs.size(), 8, [&](std::size_t i) {
      ++runs[i];
      std::lock_guard guard(lock);
      threads.insert(std::this_thread::get_id());
    });
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "round " << round << ", " << i;
  }
  // The pool's eight and the caller's: the rounds after the first start none.
  EXPECT_LE(threads.size(), 9u);
  pool.Run(0, 8, [&](std::size_t) { ADD_FAILURE() << "no index to run"; });
}

TEST(WorkerPool, AnIndexIsWaitedForOnItsOwnWhileOthersRun) {
  WorkerPool pool(4);
  std::atomic<bool> started{false}, release{false};
  std::vector<std::atomic<int>> runs(4);
  // Index 3, taken by a thread of the pool, holds on until the caller has seen index 0 end:
  // WaitFor(0) must not wait for the whole batch.
  auto batch = pool.Start(runs.size(), 4, [&](std::size_t i) {
    if (i == 3) {
      started = true;
      while (!release.load()) std::this_thread::yield();
    }
    ++runs[i];
  });
  while (!started.load()) std::this_thread::yield();
  batch->WaitFor(0);
  EXPECT_TRUE(batch->Ended(0));
  EXPECT_EQ(runs[0].load(), 1);
  EXPECT_FALSE(batch->Ended(3));
  release = true;
  batch->Wait();
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  EXPECT_TRUE(batch->Ended(3));

  // Batches started from several threads at once share the pool.
  std::atomic<int> total{0};
  std::vector<std::thread> starters;
  for (int t = 0; t < 4; ++t) starters.emplace_back([&] { pool.Run(100, 4, [&](std::size_t) { ++total; }); });
  for (auto& starter : starters) starter.join();
  EXPECT_EQ(total.load(), 400);
}

// In the child of the death test: 0 when every index ran once the limit was set.
[[noreturn]] void RunUnderAnAddressSpaceLimit() {
  testing_limits::HoldAddressSpaceNearCurrentUse();
  std::atomic<std::size_t> done{0};
  {
    WorkerPool pool(64);
    auto batch = pool.Start(64, 64, [&](std::size_t) { ++done; });
    batch->WaitFor(63);
    batch->Wait();
  }
  ::_exit(done.load() == 64 ? 0 : 2);
}

// With the address space held to a little more than the process uses, new thread stacks cannot be
// mapped: the threads that did start, or the waiter, run every index, and nothing ends the process.
TEST(WorkerPool, ThreadsTheSystemRefusesAreLeftToTheWaiter) {
  if (testsupport::kSanitized) GTEST_SKIP() << "the sanitizers' own mappings do not work under an address-space limit";
  EXPECT_EXIT(RunUnderAnAddressSpaceLimit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrin
