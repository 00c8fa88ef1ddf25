/*
 * Turns the text of one box into a single create-group request. A click first checks the name
 * against the controller's current user database, so a refused name can be corrected and tried
 * again. Once a request goes out, requestSent_ blocks further clicks and the request helper's
 * callback closes the dialog.
 */
#include "UI/Windows/Administration/AddUserGroup.h"

#include <QTimer>

#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/Administration/AdministrationRequests.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "ui_AddUserGroup.h"

namespace tavrin {

AddUserGroup::AddUserGroup(TavrinDC* controller, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::AddUserGroup>()), controller_(controller) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  ui_->tbGroupName->clear();
  ui_->btnCreate->setAutoDefault(true);
  setFixedSize(340, std::max(150, sizeHint().height()));
  connect(ui_->btnCreate, &QPushButton::clicked, this, &AddUserGroup::OnClickCreate);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

AddUserGroup::~AddUserGroup() = default;

void AddUserGroup::ShowDialog(QWidget* owner) { ShowOverOwner(this, owner); }

void AddUserGroup::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Focus waits for the next turn of the event loop, after the show has been handled. The box is
  // the timer's context, so the call is dropped if the box is destroyed first.
  QTimer::singleShot(0, ui_->tbGroupName, [box = ui_->tbGroupName] { box->setFocus(); });
}

void AddUserGroup::OnClickCreate() {
  if (requestSent_) return;
  const std::string name = ui_->tbGroupName->text().toStdString();
  TavrinDC* controller = AdministrationRequests::ControllerOr(controller_);
  std::shared_ptr<const UserDatabase> database = controller ? controller->GetUserDatabase() : nullptr;
  if (name.empty()) {
    AdministrationRequests::ShowError(this, UIString("AddUserGroup_Error_InvalidGroupName"));
    return;
  }
  if (database && database->FindUserGroupByName(name)) {
    AdministrationRequests::ShowError(this, UIString("AddUserGroup_Error_GroupNameAlreadyExists"));
    return;
  }
  if (!controller) return;
  auto request = std::make_shared<TavrinDC::RequestCreateUserGroup>();
  request->GroupName = name;
  requestSent_ = true;
  // Becomes null when the dialog is destroyed, so a late callback does nothing.
  QPointer<AddUserGroup> self(this);
  AdministrationRequests::Run(*controller, this, request, [self] {
    if (self) self->close();
  });
}

}  // namespace tavrin
