/*
 * Init writes the change list's repository, branch and number into the form, and the click reads
 * them back from there, so the form is the only state between the two. Init has to come first, as
 * the click takes the repository and parent branch from the labels.
 */
#include "UI/Windows/Administration/CreateNewRepositoryBranch.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "TavrinSCM/repository/ChangeList.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/Administration/AdministrationRequests.h"
#include "UI/UITextBinder.h"
#include "ui_CreateNewRepositoryBranch.h"

namespace tavrin {

CreateNewRepositoryBranch::CreateNewRepositoryBranch(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::CreateNewRepositoryBranch>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  connect(ui_->btnOk, &QPushButton::clicked, this, &CreateNewRepositoryBranch::OnClickOk);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

CreateNewRepositoryBranch::~CreateNewRepositoryBranch() = default;

void CreateNewRepositoryBranch::Init(const ChangeList& changeList) {
  ui_->lblRepositoryName->setText(QString::fromStdString(changeList.R.value_or("")));
  ui_->lblBranchName->setText(QString::fromStdString(changeList.B.value_or("")));
  ui_->tbCLID->setText(QString::number(changeList.Id));
  ui_->tbNewBranchName->clear();
}

void CreateNewRepositoryBranch::OnClickOk() {
  // The same reading as a workspace change-list number: blanks around, an optional sign.
  std::uint64_t number = 0;
  // A text such as " 12 " gives 12 and goes on; "0" or "abc" returns with the dialog still open.
  if (!WorkspaceCL::TryParseId(ui_->tbCLID->text().toStdString(), number) || number == 0) return;
  auto request = std::make_shared<TavrinDC::RequestCreateRepositoryBranch>();
  request->Repository = ui_->lblRepositoryName->text().toStdString();
  request->ParentBranch = ui_->lblBranchName->text().toStdString();
  request->NewBranch = ui_->tbNewBranchName->text().toStdString();
  request->ChangeListId = number;
  // Taken before the dialog closes, since closing may delete it. The request already holds copies
  // of the texts, and the progress dialog hangs on the owner instead.
  QPointer<QWidget> owner = parentWidget();
  close();
  if (TavrinDC* controller = AdministrationRequests::ControllerOr(nullptr))
    AdministrationRequests::Run(*controller, owner, request);
}

}  // namespace tavrin
