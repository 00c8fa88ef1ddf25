/*
 * Passes a confirmed removal, with the state of the files box, to the controller and closes the
 * dialog.
 */
#include "UI/Windows/RemoveWorkspace.h"

#include <QPushButton>

#include "UI/Controller/TavrinDC.h"
#include "UI/UITextBinder.h"
#include "ui_RemoveWorkspace.h"

namespace tavrin {

RemoveWorkspace::RemoveWorkspace(TavrinDC* controller, QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::RemoveWorkspace>()),
      controller_(controller ? controller : TavrinDC::Instance()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  connect(ui_->btnConfirm, &QPushButton::clicked, this, &RemoveWorkspace::OnClickConfirm);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

RemoveWorkspace::~RemoveWorkspace() = default;

void RemoveWorkspace::OnClickConfirm() {
  // Only a full check mark deletes the files; any other state keeps them.
  const bool deleteFiles = ui_->bDeleteWorkspaceFiles->checkState() == Qt::Checked;
  // controller_ stays null if Instance() returned null as well; the dialog then closes without
  // removing anything.
  if (controller_) controller_->RemoveWorkspaceByName(WorkspaceName, deleteFiles);
  accept();
}

}  // namespace tavrin
