#pragma once
// QtControllerViews: the controller's dialogs as Qt windows: the progress dialog of a request, the
// connection dialog and the trust-on-first-use question. An owner window given to the controller
// is a QWidget* (null: no owner). The desktop client and the server host give one to their
// controller.
//
// Thread contract: the controller calls it on the user-interface thread.
#include "UI/Controller/ControllerViews.h"

namespace tavrin {

class TavrinDC;

class QtControllerViews : public ControllerViews {
 public:
  // The controller the connection dialog connects with (null: TavrinDC::Instance()).
  void SetController(TavrinDC* controller) { controller_ = controller; }

  void ShowRequestProgress(OwnerWindow owner, std::shared_ptr<Request> request) override;
  void ShowWorkspaceRequestProgress(OwnerWindow owner, std::shared_ptr<WorkspaceReader> workspace,
                                    std::shared_ptr<Request> request, std::function<void()> closed) override;
  void OpenConnectionDialog(OwnerWindow owner) override;
  void AskTrustOnFirstUse(OwnerWindow owner, std::shared_ptr<TrustQuestion> question) override;

 private:
  TavrinDC* controller_ = nullptr;
};

}  // namespace tavrin
