#pragma once
// AdministrationRequests: how the administration views and dialogs hand a change to the
// controller: the request is queued with it and its progress dialog shown over the owner window,
// which reports a failure itself; the caller goes on once that dialog has closed, whatever the
// outcome. Also the error window of an input problem, the controller the views read, and how a
// record dialog of the administration pages is set up and closed after its request.
//
// Thread contract: user-interface thread.
#include <QPointer>
#include <QString>
#include <QWidget>

class QDialog;
class QPushButton;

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

  // Sets up a record dialog once its form is: its texts bound, its height (and its width, when
  // one is given) fixed, `accept` its default button running `onAccept`, `cancel` rejecting it, and
  // the focus in `focus` whenever it is shown.
  static void SetUpDialog(QDialog* dialog, QPushButton* accept, QPushButton* cancel, std::function<void()> onAccept,
                          QWidget* focus, int width = 0);
  // Queues the request with its progress over the dialog and closes the dialog once that progress
  // dialog has closed, whatever the outcome; without a controller it closes the dialog at once.
  static void RunAndClose(TavrinDC* controller, QDialog* dialog, std::shared_ptr<Request> request);
};

}  // namespace tavrin
