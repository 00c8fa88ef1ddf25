/*
 * Fills the edit-user form from the controller's user database and turns the differences the user
 * makes into one edit request. Init stores what it loaded in the current... fields, normalized to
 * the same shape as the form's values, and OnClickAcceptChanges later compares against those
 * fields, so Init has to run before a click means anything. The shared form helpers keep the
 * password and thumbprint boxes in step with the authentication box and the check box. Once a
 * request is on its way, requestSent_ blocks a second one.
 */
#include "UI/Windows/Administration/EditUser.h"

#include "Common/base/TavrinRequest.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/Administration/AdministrationRequests.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/Administration/UserDialogForm.h"
#include "UI/Windows/ErrorMessage.h"
#include "ui_EditUser.h"

namespace tavrin {

namespace {

using Validation = TavrinRequest::Validation;

// Texts compared ordinally ignoring case; none equals only none.
bool Same(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return NameComparison::EqualsIgnoreCase(*a, *b);
}

}  // namespace

EditUser::EditUser(TavrinDC* controller, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::EditUser>()), controller_(controller) {
  // The widgets have to exist before anything below touches them. The two updates are called by
  // hand because the signals are connected last, so the initial values set here reach no handler.
  ui_->setupUi(this);
  AdministrationRequests::SetUpDialog(
      this, ui_->btnAcceptChanges, ui_->btnCancel, [this] { OnClickAcceptChanges(); }, ui_->tbPassword);
  UserDialogForm::SetUp(*ui_);
  UpdateCertificateControls();
  UpdatePasswordControls();
  connect(ui_->chkThumbprint, &QCheckBox::toggled, this, [this] { UpdateCertificateControls(); });
  connect(ui_->cbAuthMode, &QComboBox::currentIndexChanged, this, [this] { UpdatePasswordControls(); });
}

EditUser::~EditUser() = default;

void EditUser::ShowDialog(QWidget* owner) { ShowOverOwner(this, owner); }

void EditUser::UpdateCertificateControls() { UserDialogForm::UpdateCertificateControls(*ui_); }

// Disabling the box does not empty it, which is why OnClickAcceptChanges looks at the method as
// well before it takes the password.
void EditUser::UpdatePasswordControls() { ui_->tbPassword->setEnabled(GetSelectedAuthMethod() == "Password"); }

std::string EditUser::GetSelectedAuthMethod() const { return UserDialogForm::SelectedAuthMethod(*ui_); }

void EditUser::Init(const std::string& userName) {
  ui_->tbUsername->setText(QString::fromStdString(userName));
  TavrinDC* controller = AdministrationRequests::ControllerOr(controller_);
  // The local shared pointer keeps the database alive while the raw User pointer into it is read.
  std::shared_ptr<const UserDatabase> database = controller ? controller->GetUserDatabase() : nullptr;
  const User* user = database ? database->FindUserByName(userName) : nullptr;
  // Without a user the baseline keeps its defaults: empty login name, "Password", no certificate
  // requirement and no pin.
  if (!user) return;
  const std::string login = user->LoginName.value_or("");
  // A user without a login name is shown with the plain name. The baseline takes the same text, so
  // an untouched box does not count as a change.
  currentLoginName_ = IsBlank(login) ? user->Name.value_or("") : login;
  ui_->tbLoginName->setText(QString::fromStdString(currentLoginName_));
  // A missing or unknown method counts as "Password". The spelling "Sso" matches what
  // SelectedAuthMethod returns.
  currentAuthMethod_ = NameComparison::EqualsIgnoreCase(user->AuthMethod.value_or(""), "SSO") ? "Sso" : "Password";
  ui_->cbAuthMode->setCurrentIndex(currentAuthMethod_ == "Sso" ? 0 : 1);
  currentRequirement_ = user->MustProvideValidCertificate;
  ui_->chkTrustedCertificate->setChecked(currentRequirement_);
  const std::string thumbprint = user->CertificateThumbprint.value_or("");
  // A blank stored thumbprint becomes none, the same value an unchecked box gives on accept, so
  // the two compare equal.
  currentThumbprint_ = IsBlank(thumbprint) ? std::nullopt : std::optional<std::string>(thumbprint);
  ui_->chkThumbprint->setChecked(currentThumbprint_.has_value());
  ui_->tbCertificateThumbprint->setText(QString::fromStdString(currentThumbprint_.value_or("")));
  // The setters above emit a signal only when a value really changes, so both states are refreshed
  // explicitly.
  UpdateCertificateControls();
  UpdatePasswordControls();
}

void EditUser::OnClickAcceptChanges() {
  if (requestSent_) return;
  const std::string loginName(TrimBlank(ui_->tbLoginName->text().toStdString()));
  const std::string method = GetSelectedAuthMethod();
  const bool requirement = ui_->chkTrustedCertificate->isChecked();
  const bool pinned = ui_->chkThumbprint->isChecked();
  std::optional<std::string> thumbprint;
  // With the box unchecked the thumbprint stays none even if text is left in the edit box; for a
  // user who had a pin, that is a change to no pin.
  if (pinned) thumbprint = std::string(TrimBlank(ui_->tbCertificateThumbprint->text().toStdString()));
  const std::string password = ui_->tbPassword->text().toStdString();

  const bool loginChanged = !NameComparison::EqualsIgnoreCase(loginName, currentLoginName_);
  const bool methodChanged = !NameComparison::EqualsIgnoreCase(method, currentAuthMethod_);
  // A password typed before switching to SSO is ignored. The text is tested for blankness but sent
  // untrimmed.
  const bool passwordGiven = method == "Password" && !IsBlank(password);
  const bool requirementChanged = requirement != currentRequirement_;
  bool thumbprintChanged = !Same(thumbprint, currentThumbprint_);
  // A pin equal to the loaded one skips the format check. A different one is normalized and
  // compared again, so another spelling of the same thumbprint ends up as no change.
  if (pinned && thumbprintChanged) {
    std::optional<std::string> normalized;
    if (!Validation::TryNormalizeSha256Thumbprint(*thumbprint, normalized)) {
      AdministrationRequests::ShowError(this, UIString("CertificateSha256Thumbprint_Error_InvalidFormat"));
      return;
    }
    thumbprint = normalized;
    thumbprintChanged = !Same(thumbprint, currentThumbprint_);
  }
  // Changing only letter case, such as "Alice" to "alice", counts as nothing changed and closes
  // the dialog.
  if (!loginChanged && !methodChanged && !passwordGiven && !requirementChanged && !thumbprintChanged) {
    close();
    return;
  }
  const char* problem = nullptr;
  if (loginChanged && !Validation::IsValidLoginName(loginName))
    problem = "AddUser_Error_InvalidLoginName";
  else if (methodChanged && method == "Password" && !passwordGiven && currentAuthMethod_ != "Password")
    problem = "AddUser_Error_PasswordRequiredForAuthenticationChange";
  else if (passwordGiven && !Validation::IsValidPassword(password))
    problem = "AddUser_Error_InvalidPassword";
  if (problem) {
    AdministrationRequests::ShowError(this, UIString(problem));
    return;
  }
  TavrinDC* controller = AdministrationRequests::ControllerOr(controller_);
  // The dialog stays open and requestSent_ is still false, so the click can be repeated.
  if (!controller) return;

  auto request = std::make_shared<TavrinDC::RequestEditUser>();
  request->UserName = ui_->tbUsername->text().toStdString();
  // The Change flags mark which values differ from the loaded ones. Login name, method and
  // requirement are filled in regardless, while password and thumbprint are set only with their
  // flag; a set ChangeThumbprint with no thumbprint stands for a removed pin.
  request->ChangeLoginName = loginChanged;
  request->LoginName = loginName;
  request->ChangeAuthenticationMethod = methodChanged;
  request->AuthenticationMethod = method;
  request->ChangePassword = passwordGiven;
  if (passwordGiven) request->Password = password;
  request->ChangeCertificateRequirement = requirementChanged;
  request->ChangeThumbprint = thumbprintChanged;
  request->MustProvideTrustedCertificate = requirement;
  if (thumbprintChanged) request->CertificateThumbprint = thumbprint;
  // Set before the request is run, so that another click while its progress is shown sends
  // nothing.
  requestSent_ = true;
  AdministrationRequests::RunAndClose(controller, this, request);
}

}  // namespace tavrin
