#pragma once
// Runs work(i) for every i below count on up to `threads` threads, the caller's among them: each
// thread takes the next index as it finishes one. When the system refuses a thread, the threads
// already running (at least the caller's) do the rest. Returns once every call has ended and every
// helper thread has been joined. work must not throw; it runs on several threads at once.
//
//   ParallelFor(files.size(), 8, [&](std::size_t i) { Sync(files[i]); });
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace tavrin {

template <typename Work>
void ParallelFor(std::size_t count, unsigned threads, Work&& work) {
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  const std::size_t helpers = std::min<std::size_t>(std::max(threads, 1u), count) - (count > 0 ? 1 : 0);
  std::vector<std::thread> started;
  started.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      started.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // out of threads or memory for their stacks
    } catch (const std::bad_alloc&) {
      break;  // out of memory for the thread's state
    }
  }
  run();
  for (auto& thread : started) thread.join();
}

}  // namespace tavrin
