#pragma once
// The user-interface thread's dispatcher for the code below the windows (the controller, the
// language subscriptions): posts to the Qt application's thread.
#include "UI/Controller/ControllerViews.h"

namespace tavrin {

class QtDispatcher : public UIDispatcher {
 public:
  // The one dispatcher of the process (needs the application object).
  static QtDispatcher& Instance();
  bool IsOnUIThread() const override;
  // Runs the action on the application's thread; dropped when the application is gone.
  void Post(std::function<void()> action) override;
};

// Runs the action on the user-interface thread: at once when called there, else posted without
// waiting.
void InvokeOnUIThread(std::function<void()> action);

}  // namespace tavrin
