#pragma once
// What the controller needs of the windows, as small interfaces that the program supplies (the
// desktop client its Qt windows, tests their own answers): the dispatcher of the user-interface
// thread (Common/UIDispatcher.h), and the dialogs that the controller opens or whose answer it needs.
// The controller itself never includes a window header.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Common/UIDispatcher.h"

namespace tavrin {

class Request;
class WorkspaceReader;

// A window of the program, opaque to the controller: the owner of the dialogs it opens (null: no
// owner). The program knows what it points at.
using OwnerWindow = void*;

// One trust-on-first-use question: does the user trust the server certificate with this SHA-256
// thumbprint? The controller's worker waits for the answer; the window answers once, from any
// thread. The controller may withdraw the question (the connect was cancelled, the program shuts
// down): it then counts as refused, later answers are ignored, and the withdrawn handler (set by
// the window, run on the withdrawing thread, which may be any thread) lets the window close its
// question.
class TrustQuestion {
 public:
  TrustQuestion(std::string endpoint, std::string thumbprint)
      : endpoint_(std::move(endpoint)), thumbprint_(std::move(thumbprint)) {}

  const std::string& Endpoint() const { return endpoint_; }
  const std::string& Thumbprint() const { return thumbprint_; }

  // The user's answer; the first answer counts.
  void Answer(bool trusted) {
    {
      std::lock_guard guard(lock_);
      if (answer_) return;
      answer_ = trusted;
    }
    changed_.notify_all();
  }
  // Refuses on the user's behalf and tells the window.
  void Withdraw() {
    std::function<void()> handler;
    {
      std::lock_guard guard(lock_);
      if (answer_) return;
      answer_ = false;
      withdrawn_ = true;
      handler = std::move(onWithdrawn_);
    }
    changed_.notify_all();
    if (handler) handler();
  }
  // Set before the question is shown; run at most once.
  void SetWithdrawnHandler(std::function<void()> handler) {
    std::lock_guard guard(lock_);
    if (!withdrawn_) onWithdrawn_ = std::move(handler);
  }
  bool IsWithdrawn() const {
    std::lock_guard guard(lock_);
    return withdrawn_;
  }
  // Waits at most the given time; the answer once there is one.
  template <class Duration>
  std::optional<bool> WaitFor(Duration duration) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, duration, [&] { return answer_.has_value(); });
    return answer_;
  }

 private:
  const std::string endpoint_;
  const std::string thumbprint_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::optional<bool> answer_;
  bool withdrawn_ = false;
  std::function<void()> onWithdrawn_;
};

// The dialogs of the controller. Every call comes on the user-interface thread (the controller
// posts through the dispatcher what its worker needs) and returns without waiting for the user.
class ControllerViews {
 public:
  virtual ~ControllerViews() = default;

  // Shows the progress of a controller request (modal to the owner when there is one). Closing it
  // before the request completed sets the request's cancel flag.
  virtual void ShowRequestProgress(OwnerWindow owner, std::shared_ptr<Request> request) = 0;
  // Shows the progress of a workspace's request; `closed` runs on the user-interface thread when
  // the dialog has closed (at once when there is no owner).
  virtual void ShowWorkspaceRequestProgress(OwnerWindow owner, std::shared_ptr<WorkspaceReader> workspace,
                                            std::shared_ptr<Request> request, std::function<void()> closed) = 0;
  // Opens the connection dialog (modal to the owner when there is one).
  virtual void OpenConnectionDialog(OwnerWindow owner) = 0;
  // Shows the question; the answer goes to the question. The controller's worker waits for it
  // meanwhile (and withdraws it when the connect is cancelled or the program shuts down).
  virtual void AskTrustOnFirstUse(OwnerWindow owner, std::shared_ptr<TrustQuestion> question) = 0;
};

}  // namespace tavrin
