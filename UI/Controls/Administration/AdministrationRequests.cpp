#include "UI/Controls/Administration/AdministrationRequests.h"

#include "UI/Controller/TavrinDC.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ProcessingRequest.h"

namespace tavrin {

TavrinDC* AdministrationRequests::ControllerOr(TavrinDC* controller) {
  return controller ? controller : TavrinDC::Instance();
}

void AdministrationRequests::Run(TavrinDC& controller, QWidget* owner, std::shared_ptr<Request> request,
                                 std::function<void()> closed) {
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
  Run(controller, owner, std::move(first),
      [&controller, guard, rest = std::move(requests), done = std::move(done)]() mutable {
        if (!guard) return;
        RunInTurn(controller, guard, std::move(rest), std::move(done));
      });
}

void AdministrationRequests::ShowError(QWidget* owner, const QString& message, std::function<void()> closed) {
  ErrorMessage::ShowAsync(owner, UIString("ErrorMessage_Title_Error"), message, {}, std::move(closed));
}

}  // namespace tavrin
