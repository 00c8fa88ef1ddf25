// ThreadWorker: a named thread running queued actions one at a time, in order.
#include "Common/ThreadWorker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Gives the name of the calling thread, so it has to run on the thread being examined.
std::string KernelThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(ThreadWorker, RunsTasksInOrderOnOneNamedThread) {
  ThreadWorker worker("Tavrin::A repository with a long name");
  EXPECT_EQ(worker.Name(), "Tavrin::A repository with a long name");
  std::mutex lock;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::string kernelName;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(worker.AddTask([&, i] {
      std::lock_guard guard(lock);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      if (i == 0) kernelName = KernelThreadName();
    }));
  }
  // Stop returns only after the queued actions have run, so the vectors can be read below without
  // the lock.
  worker.Stop();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  // The kernel keeps 15 bytes of the name; the worker keeps all of it.
  EXPECT_EQ(kernelName, "Tavrin::A repos");
}

TEST(ThreadWorker, StopRunsWhatWasQueuedAndRefusesMore) {
  ThreadWorker worker("worker");
  std::atomic<int> ran{0};
  std::atomic<bool> release{false};
  // Holds the worker inside its first action, so the five queued next are still waiting when the
  // stop is requested.
  ASSERT_TRUE(worker.AddTask([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    ++ran;
  }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(worker.AddTask([&] { ++ran; }));
  EXPECT_TRUE(worker.HasWork());
  worker.RequestStop();
  EXPECT_TRUE(worker.StopRequested());
  // Would add 100 if it ran, so the final count of 6, one plus five, also shows that it was
  // dropped.
  EXPECT_FALSE(worker.AddTask([&] { ran += 100; }));
  // Must come before Stop, which waits for the held action and would otherwise never return.
  release = true;
  worker.Stop();
  EXPECT_EQ(ran, 6);
  EXPECT_FALSE(worker.HasWork());
}

TEST(ThreadWorker, IdleWorkerWakesForNewTasks) {
  ThreadWorker worker("idle");
  // Gives the worker time to find its queue empty and go to sleep.
  std::this_thread::sleep_for(20ms);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(worker.AddTask([&] { ran = true; }));
  // The deadline turns a missed wake-up into a failed check instead of a hang.
  auto end = std::chrono::steady_clock::now() + 2s;
  while (!ran && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran);
}

TEST(ThreadWorker, MayBeReleasedByItsOwnTask) {
  auto worker = std::make_shared<ThreadWorker>("self");
  std::atomic<bool> after{false};
  std::weak_ptr<ThreadWorker> weak = worker;
  // Taken before the move below, which leaves worker empty.
  ThreadWorker* raw = worker.get();
  // The last owner goes away on the worker's own thread; the queue still drains.
  raw->AddTask([holder = std::move(worker)]() mutable { holder.reset(); });
  raw = nullptr;
  auto end = std::chrono::steady_clock::now() + 2s;
  while (!weak.expired() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(weak.expired());
  (void)after;
}

TEST(SetCurrentThreadName, CutsAtACharacterBoundary) {
  std::string seen;
  // Uses a thread of its own so that the test runner's thread keeps its name.
  std::thread t([&] {
    // Fourteen letters and a two-byte character make 16 bytes, one over the limit, so the whole
    // character goes and 14 bytes remain.
    SetCurrentThreadName("abcdefghijklmn\xC3\xA9xyz");  // "é" would straddle byte 15
    seen = KernelThreadName();
  });
  t.join();
  EXPECT_EQ(seen, "abcdefghijklmn");
}

}  // namespace
}  // namespace tavrin
