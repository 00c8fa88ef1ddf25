#pragma once
// Cooperative cancellation: a CancellationSource signals, the CancellationTokens it hands out
// observe. A default token is never cancelled. Code that waits through std::stop_token takes the
// token's StopToken(): its callbacks run on the thread that signals.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>

namespace tavrin {

// Raised when an operation ends because its cancellation was signalled.
class OperationCanceledError : public std::runtime_error {
 public:
  OperationCanceledError() : std::runtime_error("The operation was canceled.") {}
};

class CancellationToken {
 public:
  CancellationToken() = default;  // never cancelled

  bool IsCancellationRequested() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
  }

  // Waits until the cancellation is signalled or the time has passed; true when cancelled.
  bool WaitFor(std::chrono::steady_clock::duration timeout) const {
    if (!state_) {
      std::this_thread::sleep_for(timeout);
      return false;
    }
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled; });
  }

  void ThrowIfCancellationRequested() const {
    if (IsCancellationRequested()) throw OperationCanceledError();
  }

  // A stop token that is stopped once the cancellation is signalled (at once when it already is);
  // the callbacks registered on it run on the thread that signals, with no lock of the source held.
  // A default token answers one that is never stopped.
  std::stop_token StopToken() const {
    if (!state_) return {};
    std::stop_source stop(std::nostopstate);
    bool cancelled = false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->stop.stop_possible()) state_->stop = std::stop_source();
      stop = state_->stop;
      cancelled = state_->cancelled;
    }
    if (cancelled) stop.request_stop();
    return stop.get_token();
  }

 private:
  friend class CancellationSource;
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;
    std::stop_source stop{std::nostopstate};  // made by the first StopToken()
  };
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class CancellationSource {
 public:
  CancellationSource() : state_(std::make_shared<CancellationToken::State>()) {}

  CancellationToken Token() const { return CancellationToken(state_); }

  // Signals every token of this source; later calls do nothing.
  void Cancel() {
    std::stop_source stop(std::nostopstate);
    {
      std::lock_guard lock(state_->mutex);
      state_->cancelled = true;
      stop = state_->stop;
    }
    state_->cv.notify_all();
    if (stop.stop_possible()) stop.request_stop();
  }

 private:
  std::shared_ptr<CancellationToken::State> state_;
};

}  // namespace tavrin
