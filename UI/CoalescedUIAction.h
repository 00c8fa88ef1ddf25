#pragma once
// CoalescedUIAction: an action of a window that other threads ask for, run once on the
// user-interface thread for a burst of requests. A request made while one is pending adds nothing;
// the action runs after the pending request was taken, so what it reads is at least as new as the
// last request. Nothing runs once the window is gone.
//
// Thread contract: Request on any thread; the constructor, the destructor and the action on the
// user-interface thread.
#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>

namespace tavrin {

class CoalescedUIAction {
 public:
  // The action runs only while the owner lives.
  CoalescedUIAction(QObject* owner, std::function<void()> action);
  ~CoalescedUIAction();
  CoalescedUIAction(const CoalescedUIAction&) = delete;
  CoalescedUIAction& operator=(const CoalescedUIAction&) = delete;

  void Request();
  // A handler for a controller event that asks for the action (it may outlive this object).
  std::function<void()> Requester() const;

 private:
  struct State {
    std::atomic<bool> pending{false};
    QPointer<QObject> owner;
    std::function<void()> action;
  };
  static void Request(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace tavrin
