/*
 * Builds the add request for one ignore rule set and sees it through: the caller takes it from
 * MakeRequest, fills in a list and passes it to QueueAndClose, which queues it and shows its
 * progress.
 */
#include "UI/Windows/IgnoreRuleEntry.h"

#include <QDialog>

#include "UI/Windows/ProcessingRequest.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/disk/DiskRequests.h"
#include "Workspace/disk/WorkspaceIgnoreRules.h"

namespace tavrin {

std::shared_ptr<RequestAddRemoveIgnore> IgnoreRuleEntry::MakeRequest() const {
  auto request = std::make_shared<RequestAddRemoveIgnore>();
  request->LinkUID = Link ? Link->UID() : 0;
  request->RuleSetPath = RuleSet ? RuleSet->RepositoryPath() : std::string();
  request->Add = true;
  request->RemoveRuleSet = false;
  return request;
}

void IgnoreRuleEntry::QueueAndClose(QDialog* dialog, std::shared_ptr<RequestAddRemoveIgnore> request) const {
  if (!TargetWorkspace) {
    dialog->close();
    return;
  }
  // Passed as a copy of the pointer, since the progress dialog below needs the same request.
  TargetWorkspace->AddRequest(request);
  auto* progress = new ProcessingRequest();
  progress->Init(nullptr, std::move(request));
  progress->SetOwnerWindow(dialog);
  // The dialog may be destroyed while the progress is open; the QPointer then reads null.
  progress->ShowDialogAsync([guard = QPointer<QDialog>(dialog)] {
    if (guard) guard->accept();
  });
}

}  // namespace tavrin
