/*
 * Links a view's action to the culture event without letting the event own the view. The event's
 * handler holds a weak pointer to the shared state and checks the subscribed flag when the event
 * arrives, and once more when a posted call runs.
 */
#include "UI/Localization/LocalizationSubscription.h"

#include <atomic>
#include <stdexcept>

#include "Common/UIDispatcher.h"
#include "UI/Localization/LocalizationRuntime.h"

namespace tavrin {

namespace {
std::atomic<UIDispatcher*> g_dispatcher{nullptr};
}  // namespace

// Kept apart from the handle object because a posted call can outlive it; the weak pointer then
// locks to null and the call does nothing.
struct LocalizationSubscription::State {
  std::function<void()> update;
  std::atomic<bool> subscribed{false};
  int handle = 0;
};

void LocalizationSubscription::SetDispatcher(UIDispatcher* dispatcher) { g_dispatcher = dispatcher; }

LocalizationSubscription::LocalizationSubscription(std::function<void()> updateAction)
    : state_(std::make_shared<State>()) {
  if (!updateAction) throw std::invalid_argument("updateAction");
  state_->update = std::move(updateAction);
}

LocalizationSubscription::~LocalizationSubscription() { Unsubscribe(); }

void LocalizationSubscription::Subscribe() {
  // The exchange lets one caller through, so a second handler is never added and the stored handle
  // is not overwritten.
  if (state_->subscribed.exchange(true)) return;
  std::weak_ptr<State> weak = state_;
  state_->handle = LocalizationBindingSource::CultureChanged().Add([weak] {
    // The strong pointer keeps the action alive while it runs, even if it destroys its own
    // subscription.
    auto state = weak.lock();
    if (!state || !state->subscribed) return;
    UIDispatcher* dispatcher = g_dispatcher.load();
    if (!dispatcher || dispatcher->IsOnUIThread()) {
      state->update();
      return;
    }
    dispatcher->Post([weak] {
      if (auto later = weak.lock(); later && later->subscribed) later->update();
    });
  });
}

void LocalizationSubscription::Unsubscribe() {
  if (!state_->subscribed.exchange(false)) return;
  LocalizationBindingSource::CultureChanged().Remove(state_->handle);
}

bool LocalizationSubscription::IsSubscribed() const { return state_->subscribed.load(); }

}  // namespace tavrin
