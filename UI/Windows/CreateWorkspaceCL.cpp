/*
 * Takes a description from the user and turns it into a create request for the workspace given to
 * Init. OnClickCreate checks the text, keeps the request in queued_, hands it to the workspace and
 * accepts the dialog. Init has to come before Create, because without a workspace the dialog still
 * closes as accepted but queued_ stays null.
 */
#include "UI/Windows/CreateWorkspaceCL.h"

#include <QPlainTextEdit>
#include <QPushButton>

#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/ops/FileOpRequests.h"
#include "ui_CreateWorkspaceCL.h"

namespace tavrin {

CreateWorkspaceCL::CreateWorkspaceCL(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::CreateWorkspaceCL>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  connect(ui_->btnCreate, &QPushButton::clicked, this, &CreateWorkspaceCL::OnClickCreate);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

CreateWorkspaceCL::~CreateWorkspaceCL() = default;

QPlainTextEdit* CreateWorkspaceCL::Description() const {
  // The description editor's own text box.
  return ui_->ucChangeListDescription->DescriptionBox();
}

void CreateWorkspaceCL::Init(std::shared_ptr<WorkspaceReader> workspace) { workspace_ = std::move(workspace); }

void CreateWorkspaceCL::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Only the first show moves the focus; showing the same dialog again leaves it where it was.
  if (!firstShow_) return;
  firstShow_ = false;
  Description()->setFocus();
}

void CreateWorkspaceCL::OnClickCreate() {
  const QString description = Description()->toPlainText();
  if (description.isEmpty()) {
    ErrorMessage::ShowAsync(this, UIString("CreateWorkspaceCL_Error_InvalidChangeList_Title"),
                            UIString("CreateWorkspaceCL_Error_DescriptionRequired_Message"));
    return;
  }
  if (workspace_) {
    auto request = std::make_shared<RequestCreateWorkspaceCL>();
    request->Description = description.toStdString();
    // Shared with the workspace, so the caller can still reach the request after the dialog has
    // closed.
    queued_ = request;
    workspace_->AddRequest(request);
  }
  accept();
}

}  // namespace tavrin
