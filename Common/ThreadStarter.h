#pragma once
// How a component starts its helper threads. By default a plain std::thread; a test hands a starter
// that refuses threads, as a system out of threads does, to see the component go on without them.
#include <functional>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

namespace tavrin {

// Starts a thread running the call; throws std::system_error when none can be had.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// Starts a thread running the call, through `start` when given, else std::thread; nothing when the
// system refuses one (out of threads, or of memory for its stack or its state), so that the caller
// goes on without it. The call is copied, not moved: a refused start leaves it whole for the caller.
inline std::optional<std::thread> TryStartThread(const ThreadStarter& start, const std::function<void()>& call) {
  try {
    return start ? start(call) : std::thread(call);
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace tavrin
