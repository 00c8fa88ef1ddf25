#pragma once
// The user-interface thread's dispatcher, as the program supplies it (the desktop programs a Qt
// one, tests their own): the controller, the language runtime and the views post their results to
// that thread through it.
//
// Thread contract: both members from any thread.
#include <functional>

namespace tavrin {

class UIDispatcher {
 public:
  virtual ~UIDispatcher() = default;
  virtual bool IsOnUIThread() const = 0;
  // Runs the action on the user-interface thread later; never waits for it.
  virtual void Post(std::function<void()> action) = 0;
};

}  // namespace tavrin
