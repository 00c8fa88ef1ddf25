/*
 * Lets the user rewrite a change list's description and queues the new text as an edit request.
 * Init clones the change list and fills the text box; OnClickUpdate pairs a further clone with the
 * text as it then stands, so the old description travels in ChangeList and the new one separately.
 */
#include "UI/Windows/EditWorkspaceCL.h"

#include <QPlainTextEdit>
#include <QPushButton>

#include "UI/UITextBinder.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/ops/FileOpRequests.h"
#include "ui_EditWorkspaceCL.h"

namespace tavrin {

EditWorkspaceCL::EditWorkspaceCL(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::EditWorkspaceCL>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  connect(ui_->btnUpdate, &QPushButton::clicked, this, &EditWorkspaceCL::OnClickUpdate);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

EditWorkspaceCL::~EditWorkspaceCL() = default;

QPlainTextEdit* EditWorkspaceCL::Description() const {
  // The description editor's own text box.
  return ui_->ucChangeListDescription->DescriptionBox();
}

void EditWorkspaceCL::Init(std::shared_ptr<WorkspaceReader> workspace, const WorkspaceCL& changeList) {
  workspace_ = std::move(workspace);
  changeList_ = changeList.CloneMe();
  // A change list without a description shows as an empty box.
  Description()->setPlainText(QString::fromStdString(changeList.Description.value_or("")));
}

void EditWorkspaceCL::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!firstShow_) return;
  firstShow_ = false;
  Description()->setFocus();
}

void EditWorkspaceCL::OnClickUpdate() {
  // Update before Init queues nothing but still closes the dialog as accepted.
  if (workspace_ && changeList_) {
    auto request = std::make_shared<RequestEditWorkspaceCL>();
    request->ChangeList = changeList_->CloneMe();
    request->Description = Description()->toPlainText().toStdString();
    // Kept here as well, so QueuedRequest still returns it after the dialog closes.
    queued_ = request;
    workspace_->AddRequest(request);
  }
  accept();
}

}  // namespace tavrin
