#pragma once
// LocalizationSubscription: a view's handle on language changes. While subscribed, a change of
// language runs the view's update action on the user-interface thread: at once when the change is
// made there, else posted through the dispatcher, and then only if the handle is still subscribed
// when the posted call runs. Views create one in their constructor, subscribe it while shown and
// unsubscribe it when released; it unsubscribes itself when destroyed.
//
// Thread contract: Subscribe, Unsubscribe and the destructor on the user-interface thread.
#include <functional>
#include <memory>

namespace tavrin {

class UIDispatcher;

class LocalizationSubscription {
 public:
  // The dispatcher of the user-interface thread, set once by the program (null: actions run on
  // the thread that changed the language).
  static void SetDispatcher(UIDispatcher* dispatcher);

  // Throws std::invalid_argument ("updateAction") without an action.
  explicit LocalizationSubscription(std::function<void()> updateAction);
  ~LocalizationSubscription();
  LocalizationSubscription(const LocalizationSubscription&) = delete;
  LocalizationSubscription& operator=(const LocalizationSubscription&) = delete;

  void Subscribe();  // a second call does nothing
  void Unsubscribe();
  void Dispose() { Unsubscribe(); }
  bool IsSubscribed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrin
