#pragma once
// How a component starts its helper threads. By default a plain std::thread; a test hands a starter
// that refuses threads, as a system out of threads does, to see the component go on without them.
#include <functional>
#include <thread>
#include <utility>

namespace tavrin {

// Starts a thread running the call; throws std::system_error when none can be had.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

inline std::thread StartThread(const ThreadStarter& start, std::function<void()> body) {
  return start ? start(std::move(body)) : std::thread(std::move(body));
}

}  // namespace tavrin
