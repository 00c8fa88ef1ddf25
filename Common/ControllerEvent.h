#pragma once
// ControllerEvent: one event of the controller. Handlers are added and removed from any thread;
// Raise calls those present when it starts, synchronously, on the raising thread, outside the
// event's lock (so a handler may add, remove or raise).
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace tavrin {

template <class... Args>
class ControllerEvent {
 public:
  using Handler = std::function<void(Args...)>;

  // A handle for Remove.
  int Add(Handler handler) {
    std::lock_guard guard(lock_);
    handlers_.emplace_back(++lastHandle_, std::move(handler));
    return lastHandle_;
  }
  void Remove(int handle) {
    std::lock_guard guard(lock_);
    std::erase_if(handlers_, [&](const auto& entry) { return entry.first == handle; });
  }
  void Raise(Args... args) const {
    std::vector<Handler> toCall;
    {
      std::lock_guard guard(lock_);
      for (const auto& entry : handlers_) toCall.push_back(entry.second);
    }
    for (const auto& handler : toCall) handler(args...);
  }

 private:
  mutable std::mutex lock_;
  int lastHandle_ = 0;
  std::vector<std::pair<int, Handler>> handlers_;
};

}  // namespace tavrin
