/*
 * Posts a window's action through QtDispatcher; posted calls and Requester handlers share
 * ownership of the State, so it outlives this object while they need it.
 */
#include "UI/CoalescedUIAction.h"

#include "UI/QtDispatcher.h"

namespace tavrin {

CoalescedUIAction::CoalescedUIAction(QObject* owner, std::function<void()> action) : state_(std::make_shared<State>()) {
  state_->owner = owner;
  state_->action = std::move(action);
}

CoalescedUIAction::~CoalescedUIAction() {
  // A request still posted finds no action.
  state_->owner = nullptr;
  state_->action = nullptr;
}

void CoalescedUIAction::Request() { Request(state_); }

std::function<void()> CoalescedUIAction::Requester() const {
  return [state = state_] { Request(state); };
}

void CoalescedUIAction::Request(const std::shared_ptr<State>& state) {
  if (state->pending.exchange(true)) return;
  QtDispatcher::Instance().Post([state] {
    // Cleared before the action runs, so a request arriving during it posts another run.
    state->pending = false;
    if (state->owner && state->action) state->action();
  });
}

}  // namespace tavrin
