/*
 * Queues a request on the controller and opens a dialog that follows it to its end.
 */
#include "UI/Windows/ControllerRequestProgress.h"

#include "UI/Controller/TavrinDC.h"
#include "UI/Windows/ProcessingRequest.h"

namespace tavrin {

bool QueueWithProgress(QWidget* owner, std::shared_ptr<Request> request, std::function<void()> closed) {
  TavrinDC* controller = TavrinDC::Instance();
  if (!controller || !request) return false;
  // Queued before the dialog is set up, because Init takes over this function's pointer to the
  // request.
  controller->AddRequest(request);
  auto* dialog = new ProcessingRequest();
  dialog->Init(nullptr, std::move(request));
  dialog->SetOwnerWindow(owner);
  if (closed)
    dialog->ShowDialogAsync(std::move(closed));
  else
    dialog->ShowDialog();
  return true;
}

}  // namespace tavrin
