/*
 * Moves the OpenID Connect settings between a form and the server and keeps a status that can be
 * drawn again in another language. Showing the widget sends a read request, the button an update
 * request; both answers pass through PostToConfiguration, which brings them to the user-interface
 * thread and calls the matching completion method. Status changes go through the SetStatus
 * overloads, which replace status_ as a whole and let UpdateStatusLocalization draw it.
 */
#include "UI/Controls/Administration/OpenIdConnectConfiguration.h"

#include <QCheckBox>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>

#include "Common/net/UtilsEndpoints.h"
#include "TavrinSCM/admin/ServerQueries.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/Localization/UIText.h"
#include "UI/QtDispatcher.h"
#include "UI/QtText.h"
#include "UI/UITextBinder.h"
#include "ui_OpenIdConnectConfigurationUC.h"

namespace tavrin {

namespace {

// Removes white space at both ends only; line breaks inside the multi-line scopes text stay.
std::string Trimmed(const QString& text) { return text.trimmed().toStdString(); }

// Posts the request's outcome to the view, when the view still exists.
template <class Member>
Request::RequestCompleted PostToConfiguration(OpenIdConnectConfiguration* view, Member member) {
  // The result is taken out as a shared pointer, so it does not depend on the request still
  // existing when the posted call runs. The guard is tested inside that call, on the thread that
  // destroys widgets, so the view cannot vanish between the test and the use.
  return [guard = QPointer<OpenIdConnectConfiguration>(view), member](Request& request) {
    std::shared_ptr<const TavrinResult> result = request.Result();
    InvokeOnUIThread([guard, member, result] {
      if (guard) (guard.data()->*member)(result);
    });
  };
}

}  // namespace

OpenIdConnectConfiguration::OpenIdConnectConfiguration(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::OpenIdConnectConfigurationUC>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  // Only redraws the stored status; no settings are read again. The subscription is switched on in
  // showEvent.
  subscription_ = std::make_unique<LocalizationSubscription>([this] { UpdateStatusLocalization(); });
  connect(ui_->btnUpdateConfiguration, &QPushButton::clicked, this,
          &OpenIdConnectConfiguration::OnClickUpdateConfiguration);
}

OpenIdConnectConfiguration::~OpenIdConnectConfiguration() = default;

void OpenIdConnectConfiguration::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window brought back from the task bar shows nothing new; a tab selected again does.
  if (event->spontaneous()) return;
  subscription_->Subscribe();
  OnLoaded();
}

void OpenIdConnectConfiguration::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Minimising the window is a spontaneous hide and keeps the subscription, matching showEvent,
  // which ignores the spontaneous show that follows.
  if (!event->spontaneous()) subscription_->Unsubscribe();
}

// Without a controller nothing is requested and the form stays as it is.
void OpenIdConnectConfiguration::OnLoaded() {
  TavrinDC* controller = TavrinDC::Instance();
  if (!controller) return;
  auto request = std::make_shared<TavrinDC::RequestGetOpenIdConnectConfiguration>();
  request->AddCompletedHandler(PostToConfiguration(this, &OpenIdConnectConfiguration::OnLoadCompleted));
  controller->AddRequest(request);
}

void OpenIdConnectConfiguration::OnLoadCompleted(const std::shared_ptr<const TavrinResult>& result) {
  // The cast gives null both for a missing result and for one of another type; either way the
  // failure is reported without a code.
  const auto* loaded = dynamic_cast<const GetOpenIdConnectConfigurationResult*>(result.get());
  if (loaded && loaded->Code == ResultCode::Ok) {
    Initialize(loaded->Configuration);
    return;
  }
  // Must come before SetStatus, because Initialize empties the status line and would wipe the
  // message.
  Initialize(std::nullopt);
  if (!loaded)
    SetStatus("OpenIdConnectConfiguration_Status_FailedLoad");
  else
    SetStatus("OpenIdConnectConfiguration_Status_FailedLoad_Format", ResultCodeName(loaded->Code));
}

void OpenIdConnectConfiguration::Initialize(const std::optional<OIDCConfiguration>& configuration) {
  const OIDCConfiguration shown = configuration.value_or(OIDCConfiguration());
  ui_->tbAuthority->setText(Q(shown.Authority));
  ui_->tbClientId->setText(Q(shown.ClientId));
  ui_->tbAudience->setText(Q(shown.Audience));
  ui_->tbScopes->setPlainText(Q(shown.Scopes));
  ui_->tbAuthorizeEndpoint->setText(Q(shown.AuthorizeEndpoint));
  ui_->tbTokenEndpoint->setText(Q(shown.TokenEndpoint));
  ui_->tbRedirectUri->setText(Q(shown.RedirectUri));
  ui_->chkRequirePkce->setChecked(shown.RequirePkce);
  ui_->tbUserNameClaim->setText(Q(shown.UserNameClaim));
  ui_->tbIssuer->setText(Q(shown.Issuer));
  ui_->tbClockSkewSeconds->setText(QString::number(shown.ClockSkewSeconds));
  SetStatus(QString());
}

// The configuration is filled in even when there is an error, so callers must look at the error
// first. The text "abc" gives skew 0 and the integer error, "-5" gives skew -5 and the
// non-negative error, and " 30 " gives 30 and no error.
std::pair<OIDCConfiguration, QString> OpenIdConnectConfiguration::GetConfigurationFromUI() const {
  QString error;
  int skew = 0;
  if (!Utils::TryParseInt32(Trimmed(ui_->tbClockSkewSeconds->text()), skew)) {
    skew = 0;
    error = UIString("OpenIdConnectConfiguration_Validation_ClockSkewIntegerSeconds");
  } else if (skew < 0) {
    error = UIString("OpenIdConnectConfiguration_Validation_ClockSkewNonNegative");
  }
  OIDCConfiguration configuration;
  configuration.Authority = Trimmed(ui_->tbAuthority->text());
  configuration.ClientId = Trimmed(ui_->tbClientId->text());
  configuration.Audience = Trimmed(ui_->tbAudience->text());
  configuration.Scopes = Trimmed(ui_->tbScopes->toPlainText());
  configuration.AuthorizeEndpoint = Trimmed(ui_->tbAuthorizeEndpoint->text());
  configuration.TokenEndpoint = Trimmed(ui_->tbTokenEndpoint->text());
  configuration.RedirectUri = Trimmed(ui_->tbRedirectUri->text());
  // A partially checked box counts as checked.
  configuration.RequirePkce = ui_->chkRequirePkce->checkState() != Qt::Unchecked;
  configuration.UserNameClaim = Trimmed(ui_->tbUserNameClaim->text());
  configuration.Issuer = Trimmed(ui_->tbIssuer->text());
  configuration.ClockSkewSeconds = skew;
  return {std::move(configuration), error};
}

void OpenIdConnectConfiguration::OnClickUpdateConfiguration() {
  auto [configuration, error] = GetConfigurationFromUI();
  // A form error ends the action before a request is made.
  if (!error.isEmpty()) {
    SetStatus(error);
    return;
  }
  TavrinDC* controller = TavrinDC::Instance();
  if (!controller) return;
  auto request = std::make_shared<TavrinDC::RequestUpdateOpenIdConnectConfiguration>();
  request->Configuration = std::move(configuration);
  request->AddCompletedHandler(PostToConfiguration(this, &OpenIdConnectConfiguration::OnUpdateCompleted));
  controller->AddRequest(request);
}

// The form is not filled again on either outcome, so after a failed save the entered text is still
// there to correct and send.
void OpenIdConnectConfiguration::OnUpdateCompleted(const std::shared_ptr<const TavrinResult>& result) {
  if (result && result->Code != ResultCode::Ok)
    SetStatus("OpenIdConnectConfiguration_Status_FailedSave_Format", ResultCodeName(result->Code));
  else if (!result)
    SetStatus("OpenIdConnectConfiguration_Status_FailedSave");
  else
    SetStatus("OpenIdConnectConfiguration_Status_ConfigurationSaved");
}

// Leaves the key empty, which is how UpdateStatusLocalization recognises a fixed text.
void OpenIdConnectConfiguration::SetStatus(const QString& text) {
  status_ = Status{text, {}, std::nullopt};
  UpdateStatusLocalization();
}

// A string literal selects this overload, not the QString one, so literals are treated as text
// keys. To show fixed text, pass a QString.
void OpenIdConnectConfiguration::SetStatus(const char* key) {
  status_ = Status{{}, key, std::nullopt};
  UpdateStatusLocalization();
}

void OpenIdConnectConfiguration::SetStatus(const char* key, const std::string& argument) {
  status_ = Status{{}, key, argument};
  UpdateStatusLocalization();
}

QString OpenIdConnectConfiguration::StatusText() const { return ui_->tbStatus->text(); }

// An empty key means fixed text; otherwise the presence of an argument, even an empty one, selects
// the formatted lookup. The lookup is repeated on every call, so the same status_ gives the text
// in the current language.
void OpenIdConnectConfiguration::UpdateStatusLocalization() {
  if (status_.Key.empty())
    ui_->tbStatus->setText(status_.Text);
  else if (status_.Argument)
    ui_->tbStatus->setText(QString::fromStdString(UIText::GetByKey(status_.Key, *status_.Argument)));
  else
    ui_->tbStatus->setText(UIString(status_.Key.c_str()));
}

}  // namespace tavrin
