/*
 * Asks for confirmation and queues a delete request for the change list given to Init. The dialog
 * works on its own clone, and OnClickConfirm gives the request another one, so neither depends on
 * the caller's object afterwards.
 */
#include "UI/Windows/DeleteWorkspaceCL.h"

#include <QPushButton>

#include "UI/UITextBinder.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/ops/FileOpRequests.h"
#include "ui_DeleteWorkspaceCL.h"

namespace tavrin {

DeleteWorkspaceCL::DeleteWorkspaceCL(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::DeleteWorkspaceCL>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  connect(ui_->btnConfirm, &QPushButton::clicked, this, &DeleteWorkspaceCL::OnClickConfirm);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

DeleteWorkspaceCL::~DeleteWorkspaceCL() = default;

void DeleteWorkspaceCL::Init(std::shared_ptr<WorkspaceReader> workspace, const WorkspaceCL& changeList,
                             bool revertOperations) {
  workspace_ = std::move(workspace);
  changeList_ = changeList.CloneMe();
  ui_->chkboxRevertOps->setCheckState(revertOperations ? Qt::Checked : Qt::Unchecked);
}

void DeleteWorkspaceCL::OnClickConfirm() {
  // Without a prior Init nothing is queued, yet the dialog closes as accepted with queued_ null.
  if (workspace_ && changeList_) {
    auto request = std::make_shared<RequestDeleteWorkspaceCL>();
    request->ChangeList = changeList_->CloneMe();
    // Read at confirm time, so the user's last choice counts and not the value passed to Init.
    request->RevertFiles = ui_->chkboxRevertOps->checkState() == Qt::Checked;
    queued_ = request;
    workspace_->AddRequest(request);
  }
  accept();
}

}  // namespace tavrin
