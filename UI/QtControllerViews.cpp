/*
 * Opens the controller's dialogs as Qt windows over the owner it is given. Both progress methods
 * build a new ProcessingRequest and keep one order: Init with the request, then the owner window,
 * then show.
 */
#include "UI/QtControllerViews.h"

#include <QWidget>

#include "UI/Windows/ConnectToServer.h"
#include "UI/Windows/ProcessingRequest.h"

namespace tavrin {

namespace {

// The cast is unchecked, so the handle must really be a QWidget pointer; null stays null.
QWidget* Window(OwnerWindow owner) { return static_cast<QWidget*>(owner); }

}  // namespace

void QtControllerViews::ShowRequestProgress(OwnerWindow owner, std::shared_ptr<Request> request) {
  auto* dialog = new ProcessingRequest();
  dialog->Init(nullptr, std::move(request));
  dialog->SetOwnerWindow(Window(owner));
  dialog->ShowDialog();
}

void QtControllerViews::ShowWorkspaceRequestProgress(OwnerWindow owner, std::shared_ptr<WorkspaceReader> workspace,
                                                     std::shared_ptr<Request> request, std::function<void()> closed) {
  auto* dialog = new ProcessingRequest();
  dialog->Init(std::move(workspace), std::move(request));
  dialog->SetOwnerWindow(Window(owner));
  // The closed callback is handed to the dialog instead of being called here.
  dialog->ShowDialogAsync(std::move(closed));
}

void QtControllerViews::OpenConnectionDialog(OwnerWindow owner) {
  auto* dialog = new ConnectToServer(controller_);
  dialog->OwnerWindow = Window(owner);
  dialog->ShowDialog();
}

void QtControllerViews::AskTrustOnFirstUse(OwnerWindow owner, std::shared_ptr<TrustQuestion> question) {
  ConnectToServer::AskTrustOnFirstUse(Window(owner), question);
}

}  // namespace tavrin
