#pragma once
// AdministrationRequests: how the administration views and dialogs hand a change to the
// controller: the request is queued with it and its progress dialog shown over the owner window,
// which reports a failure itself; the caller goes on once that dialog has closed, whatever the
// outcome. Also the error window of an input problem, and the controller the views read.
//
// Thread contract: user-interface thread.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace tavrin {

class Request;
class TavrinDC;

class AdministrationRequests {
 public:
  // The given controller, else the process-wide one (null when there is none).
  static TavrinDC* ControllerOr(TavrinDC* controller);

  // Queues the request and shows its progress modally over the owner; `closed` runs once that
  // dialog has closed (not at all when the owner went first).
  static void Run(TavrinDC& controller, QWidget* owner, std::shared_ptr<Request> request,
                  std::function<void()> closed = {});
  // Runs the requests one after another, each once the previous one's progress dialog closed,
  // whatever its outcome; `done` after the last (at once for none).
  static void RunInTurn(TavrinDC& controller, QWidget* owner, std::vector<std::shared_ptr<Request>> requests,
                        std::function<void()> done = {});

  // The error window of an input problem ("Error"), modal over the owner; `closed` when it closed.
  static void ShowError(QWidget* owner, const QString& message, std::function<void()> closed = {});
};

}  // namespace tavrin
