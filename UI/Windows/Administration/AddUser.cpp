/*
 * Gathers the data of a new user, checks it locally and sends one creation request through the
 * controller. The form's setup, certificate controls and authentication choice are delegated to
 * UserDialogForm. The chosen groups live in groups_, not in the text box, which merely displays
 * them; the picker replaces that list and Create copies it into the request.
 */
#include "UI/Windows/Administration/AddUser.h"

#include <QPointer>

#include "Common/base/TavrinRequest.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/Administration/AdministrationRequests.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/Administration/UserDialogForm.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/MultiItemPicker.h"
#include "ui_AddUser.h"

namespace tavrin {

namespace {

using Validation = TavrinRequest::Validation;

// The group the server requires to exist for a new user; naming it makes no membership.
constexpr const char* kRequiredGroup = "Admin";

}  // namespace

AddUser::AddUser(TavrinDC* controller, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::AddUser>()), controller_(controller) {
  ui_->setupUi(this);
  AdministrationRequests::SetUpDialog(
      this, ui_->btnCreate, ui_->btnCancel, [this] { OnClickCreate(); }, ui_->tbUserName);
  UserDialogForm::SetUp(*ui_);
  connect(ui_->chkThumbprint, &QCheckBox::toggled, this, [this] { UpdateCertificateControls(); });
  connect(ui_->btnSelectGroup, &QPushButton::clicked, this, &AddUser::OnClickSelectGroups);
}

AddUser::~AddUser() = default;

void AddUser::ShowDialog(QWidget* owner) { ShowOverOwner(this, owner); }

void AddUser::UpdateCertificateControls() { UserDialogForm::UpdateCertificateControls(*ui_); }

std::string AddUser::GetSelectedAuthMethod() const { return UserDialogForm::SelectedAuthMethod(*ui_); }

void AddUser::OnClickSelectGroups() {
  // Looked up at each click, so a null controller_ resolves to the instance that exists at that
  // moment.
  TavrinDC* controller = AdministrationRequests::ControllerOr(controller_);
  std::shared_ptr<const UserDatabase> database = controller ? controller->GetUserDatabase() : nullptr;
  if (!database) return;
  QStringList all;
  for (const auto& group : *database->UserGroups)
    if (group && group->Name) all << QString::fromStdString(*group->Name);
  // The picker answers later, when this dialog may already be deleted; the guarded pointer is then
  // null and the answer is dropped.
  QPointer<AddUser> self(this);
  MultiItemPicker::ShowAsync(this, all, groups_, [self](const std::optional<QStringList>& chosen) {
    // No value means the picker gave no choice and the groups stay as they were. An empty list is
    // a choice and clears them.
    if (!self || !chosen) return;
    self->groups_ = *chosen;
    self->UpdateGroupsTextboxes();
  });
}

void AddUser::UpdateGroupsTextboxes() { ui_->tbGroup->setText(groups_.join(QStringLiteral(", "))); }

void AddUser::OnClickCreate() {
  // The dialog stays open while the progress is shown, so Create could be pressed again. The flag
  // is never reset: one dialog sends at most one request.
  if (requestSent_) return;
  TavrinDC* controller = AdministrationRequests::ControllerOr(controller_);
  const std::string userName = ui_->tbUserName->text().toStdString();
  const std::string loginName = ui_->tbLoginName->text().toStdString();
  const std::string method = GetSelectedAuthMethod();
  const bool password = method == "Password";
  const std::string typedPassword = ui_->tbPassword->text().toStdString();
  // Without a fetched user database the name checks are left to the server, which refuses a
  // name or login name in use.
  std::shared_ptr<const UserDatabase> database = controller ? controller->GetUserDatabase() : nullptr;

  const char* problem = nullptr;
  // Filled by the thumbprint check, the last in the chain, which runs after the others have passed
  // and just when its box is ticked. The request thus carries the normalized form, not the typed
  // one.
  std::optional<std::string> thumbprint;
  if (userName.empty())
    problem = "AddUser_Error_InvalidUserName";
  else if (!Validation::IsValidLoginName(loginName))
    problem = "AddUser_Error_InvalidLoginName";
  else if (database && database->FindUserByName(userName))
    problem = "AddUser_Error_UserNameAlreadyTaken";
  else if (database && database->FindUserByLoginName(loginName))
    problem = "AddUser_Error_LoginNameAlreadyTaken";
  else if (password && !Validation::IsValidPassword(typedPassword))
    problem = "AddUser_Error_InvalidPassword";
  else if (ui_->chkThumbprint->isChecked() &&
           !Validation::TryNormalizeSha256Thumbprint(ui_->tbCertificateThumbprint->text().toStdString(), thumbprint))
    problem = "CertificateSha256Thumbprint_Error_InvalidFormat";
  if (problem) {
    AdministrationRequests::ShowError(this, UIString(problem));
    return;
  }
  // Tested after the input checks, so wrong input is reported even without a controller.
  if (!controller) return;

  auto request = std::make_shared<TavrinDC::RequestCreateUser>();
  request->UserName = userName;
  request->LoginName = loginName;
  request->AuthenticationMethod = method;
  // A password typed before switching to the other method is not sent; the request then carries an
  // empty one.
  request->Password = password ? typedPassword : std::string();
  // An unticked box sends no thumbprint, even if text remains in the field.
  request->CertificateThumbprint = ui_->chkThumbprint->isChecked() ? thumbprint : std::nullopt;
  // This is separate from the user's choice: the groups to join are those copied from groups_ on
  // the next line.
  request->PrimaryGroup = kRequiredGroup;
  for (const QString& group : groups_) request->Groups.push_back(group.toStdString());
  request->MustProvideTrustedCertificate = ui_->chkTrustedCertificate->isChecked();
  request->CreatePrimaryGroupFirst = false;
  // Set before the request is handed over, so the guard already holds while the progress is open.
  requestSent_ = true;
  AdministrationRequests::RunAndClose(controller, this, request);
}

}  // namespace tavrin
