/*
 * Hands requests to the controller and ties what follows to the closing of their progress dialogs.
 * Run is the base: RunInTurn calls it again from each closing callback until its list is empty,
 * and RunAndClose uses it to close a record dialog. The callbacks run after the calls that made
 * them have returned, so the widgets they touch are held through QPointer and checked first.
 */
#include "UI/Controls/Administration/AdministrationRequests.h"

#include <QDialog>
#include <QEvent>
#include <QPushButton>
#include <QTimer>

#include "UI/Controller/TavrinDC.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ProcessingRequest.h"

namespace tavrin {

namespace {

// Puts the focus in its widget each time the dialog it watches is shown: at once, and again once the
// dialog has settled (a window manager may hand the focus elsewhere first).
class FocusOnShow : public QObject {
 public:
  FocusOnShow(QDialog* dialog, QWidget* focus) : QObject(dialog), focus_(focus) { dialog->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && focus_) {
      focus_->setFocus();
      // The zero timer fires once control is back in the event loop. With focus_ as its context,
      // the call is dropped if that widget is destroyed first.
      QTimer::singleShot(0, focus_, [focus = focus_] {
        if (focus) focus->setFocus();
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QPointer<QWidget> focus_;
};

}  // namespace

TavrinDC* AdministrationRequests::ControllerOr(TavrinDC* controller) {
  return controller ? controller : TavrinDC::Instance();
}

void AdministrationRequests::Run(TavrinDC& controller, QWidget* owner, std::shared_ptr<Request> request,
                                 std::function<void()> closed) {
  // The controller takes its share of the request here, before the dialog is given the pointer by
  // move.
  controller.AddRequest(request);
  auto* dialog = new ProcessingRequest();
  dialog->Init(nullptr, std::move(request));
  dialog->SetOwnerWindow(owner);
  dialog->ShowDialogAsync(std::move(closed));
}

void AdministrationRequests::RunInTurn(TavrinDC& controller, QWidget* owner,
                                       std::vector<std::shared_ptr<Request>> requests, std::function<void()> done) {
  if (requests.empty()) {
    if (done) done();
    return;
  }
  std::shared_ptr<Request> first = requests.front();
  requests.erase(requests.begin());
  QPointer<QWidget> guard(owner);
  // The lambda owns the remaining requests: three requests leave lists of 2, 1 and 0, and the
  // empty one calls done. The controller is captured by reference and must outlive the chain; once
  // the owner is gone the chain stops without calling done.
  Run(controller, owner, std::move(first),
      [&controller, guard, rest = std::move(requests), done = std::move(done)]() mutable {
        if (!guard) return;
        RunInTurn(controller, guard, std::move(rest), std::move(done));
      });
}

void AdministrationRequests::ShowError(QWidget* owner, const QString& message, std::function<void()> closed) {
  ErrorMessage::ShowAsync(owner, UIString("ErrorMessage_Title_Error"), message, {}, std::move(closed));
}

void AdministrationRequests::SetUpDialog(QDialog* dialog, QPushButton* accept, QPushButton* cancel,
                                         std::function<void()> onAccept, QWidget* focus, int width) {
  // Bound before sizeHint is asked, because the texts affect the height fixed below.
  UITextBinder::Bind(dialog);
  accept->setAutoDefault(true);
  if (width > 0)
    dialog->setFixedSize(width, dialog->sizeHint().height());
  else
    dialog->setFixedHeight(dialog->sizeHint().height());
  QObject::connect(accept, &QPushButton::clicked, dialog, std::move(onAccept));
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  if (focus) new FocusOnShow(dialog, focus);
}

void AdministrationRequests::RunAndClose(TavrinDC* controller, QDialog* dialog, std::shared_ptr<Request> request) {
  if (!controller) {
    dialog->close();
    return;
  }
  QPointer<QDialog> self(dialog);
  Run(*controller, dialog, std::move(request), [self] {
    if (self) self->close();
  });
}

}  // namespace tavrin
