/*
 * Collects the connection details, starts the login through the controller and stays alive,
 * hidden, until the login has ended. The constructor pre-fills the form from the last saved
 * connection and connects the signals afterwards, so that filling it does not set off the
 * handlers. OnClickConnect decides between a required trusted certificate, a pin and a trust
 * question, and OnLoginEnded then either closes the dialog or brings it back. The trust question
 * is a separate static window tied to its TrustQuestion, so it does not depend on an instance of
 * the dialog.
 */
#include "UI/Windows/ConnectToServer.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "Common/crypto/LogInToken.h"
#include "Common/text/WhiteSpace.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/Localization/UIText.h"
#include "UI/QtDispatcher.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/Windows/SelectCertificate.h"
#include "ui_ConnectToServer.h"

namespace tavrin {

ConnectToServer::ConnectToServer(TavrinDC* controller, QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::ConnectToServer>()),
      controller_(controller ? controller : TavrinDC::Instance()),
      clientCertificate_(CertificateReference{}) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  // Created here but subscribed further down, once the saved client certificate that its callback
  // describes has been restored.
  subscription_ = std::make_unique<LocalizationSubscription>([this] { UpdateClientCertificateUI(); });

  std::optional<ConnectionParams> last;
  if (controller_) last = controller_->Settings().GetLastConnectionParams();
  if (last) {
    // OnServerChanged is not connected yet; otherwise this text would trigger a lookup of the
    // server's pin while the form is still being filled.
    ui_->Server->setText(QString::fromStdString(last->Server.value_or("")));
    ui_->Username->setText(QString::fromStdString(last->Username.value_or("")));
    ui_->tbServerCertificateSha256Thumbprint->setText(
        QString::fromStdString(last->ServerCertificateSha256Thumbprint.value_or("")));
  }
  ui_->cbServerCertificateType->setCurrentIndex(last && last->ServerMustProvideTrustedCertificate ? 1 : 0);
  // A reference saved on another machine, or damaged, leaves the client certificate unset.
  if (last)
    if (auto reference = Utils::DecryptForThisMachine(last->ClientCertificate))
      clientCertificate_ = std::move(reference);

  // The index was set before its signal was connected, so the thumbprint box is brought in line by
  // hand. With a trusted certificate required this also empties the pin loaded above.
  UpdateServerCertificateSha256ThumbprintUI();
  subscription_->Subscribe();
  UpdateClientCertificateUI();

  connect(ui_->Server, &QLineEdit::textChanged, this, &ConnectToServer::OnServerChanged);
  // textEdited reports the user's typing but not setText, so the pins filled in by the code leave
  // pinTyped_ alone.
  connect(ui_->tbServerCertificateSha256Thumbprint, &QLineEdit::textEdited, this, [this] { pinTyped_ = true; });
  connect(ui_->cbServerCertificateType, &QComboBox::currentIndexChanged, this,
          [this] { UpdateServerCertificateSha256ThumbprintUI(); });
  connect(ui_->btnSelectCertificate, &QPushButton::clicked, this, &ConnectToServer::OnSelectCertificate);
  connect(ui_->btnConnect, &QPushButton::clicked, this, &ConnectToServer::OnClickConnect);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

ConnectToServer::~ConnectToServer() = default;

void ConnectToServer::ShowDialog() { ShowOverOwner(this, OwnerWindow); }

void ConnectToServer::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  ui_->Server->setFocus();
}

void ConnectToServer::UpdateServerCertificateSha256ThumbprintUI() {
  const bool requireTrusted = ui_->cbServerCertificateType->currentIndex() == 1;
  ui_->tbServerCertificateSha256Thumbprint->setEnabled(!requireTrusted);
  if (requireTrusted) ui_->tbServerCertificateSha256Thumbprint->clear();
}

// Runs on every change of the text, and the name must match exactly. With a pin saved for "alpha",
// typing "alph" leaves the box empty and the last "a" brings the pin in. The first matching entry
// wins.
void ConnectToServer::OnServerChanged(const QString& server) {
  if (pinTyped_ || !controller_ || ui_->cbServerCertificateType->currentIndex() == 1) return;
  QString pin;
  const std::optional<std::string> name = server.toStdString();
  for (const auto& entry : controller_->Settings().PreviousConnections()) {
    if (entry && entry->Server == name) {
      pin = QString::fromStdString(entry->ServerCertificateSha256Thumbprint.value_or(""));
      break;
    }
  }
  ui_->tbServerCertificateSha256Thumbprint->setText(pin);
}

void ConnectToServer::UpdateClientCertificateUI() {
  ui_->tbClientCertificateInfo->setText(SelectCertificate::Describe(clientCertificate_));
}

void ConnectToServer::OnSelectCertificate() {
  auto* selection = new SelectCertificate(this);
  selection->setAttribute(Qt::WA_DeleteOnClose);
  // finished is emitted on accept and on cancel alike, and ApplyTo decides what becomes of the
  // reference. Deletion on close is deferred by Qt, so the selection can still be read here.
  connect(selection, &QDialog::finished, this, [this, selection](int) {
    selection->ApplyTo(clientCertificate_);
    UpdateClientCertificateUI();
  });
  selection->open();
}

void ConnectToServer::OnClickConnect() {
  const bool requireTrusted = ui_->cbServerCertificateType->currentIndex() == 1;
  const std::string server = ui_->Server->text().toStdString();
  std::optional<std::string> thumbprint;
  if (!requireTrusted) {
    const std::string typed = ui_->tbServerCertificateSha256Thumbprint->text().trimmed().toStdString();
    // A blank box counts as no pin, which below leads to the trust question instead of a
    // comparison with an empty thumbprint.
    if (!IsBlank(typed)) thumbprint = typed;
  }
  if (!controller_) {
    close();
    return;
  }
  // The type needs its namespace because the member OwnerWindow hides the type of the same name
  // inside this class.
  const tavrin::OwnerWindow owner = OwnerWindow.data();
  TavrinDC::TrustOnFirstUseCallback trust;
  // The question is prepared only for item 0 with an empty thumbprint box. With a pin or a
  // required trusted certificate the callback passed on is empty.
  if (!requireTrusted && !thumbprint) trust = controller_->MakeTrustOnFirstUseCallback(owner, server);
  std::shared_ptr<Request> request = controller_->Connect(
      server, ui_->Username->text().toStdString(), ui_->Password->text().toStdString(), requireTrusted,
      clientCertificate_, thumbprint, std::nullopt, false, owner, std::move(trust));
  // The controller's own progress dialog, followed here to know how the login ended.
  auto* progress = new ProcessingRequest();
  progress->Init(nullptr, request);
  progress->SetOwnerWindow(OwnerWindow.data());
  // Connected before the progress is shown, so its closing cannot be missed. The lambda holds the
  // request, whose result is read after the progress has gone, and the connection ends with this
  // dialog.
  connect(progress, &RequestProgressDialog::DialogClosed, this, [this, request] { OnLoginEnded(request); });
  // Hidden rather than closed: closing would delete the dialog together with what was typed, which
  // a failed login needs again.
  hide();
  progress->ShowDialog();
}

void ConnectToServer::OnLoginEnded(const std::shared_ptr<Request>& request) {
  const std::shared_ptr<const TavrinResult> result = request->Result();
  // A completed request without a result counts as connected; a cancelled one does not, even if it
  // completed.
  const bool connected = request->Completed() && !request->Cancel && (!result || result->Code == ResultCode::Ok);
  if (connected) {
    ui_->Password->clear();
    close();
    return;
  }
  // Everything as it was typed, to mend and try again.
  show();
  raise();
  activateWindow();
}

void ConnectToServer::AskTrustOnFirstUse(QWidget* owner, const std::shared_ptr<TrustQuestion>& question) {
  const QString title = UIString("ConnectToServer_TrustServerCertificate_Title");
  const QString message = QString::fromStdString(
      UIText::GetByKey("ConnectToServer_TrustServerCertificate_Message", question->Endpoint(), question->Thumbprint()));
  // Answer 1 is the confirm button; any other value refuses. The callback shares ownership of the
  // question, so it is still there when the user answers.
  ConfirmAction* window = ConfirmAction::ShowAsync(
      owner, title, message, UIString("ConnectToServer_TrustServerCertificate_Confirm"),
      UIString("ConfirmAction_Content_Cancel"), false, 600, [question](int answer) { question->Answer(answer == 1); });
  if (!window) return;
  // A question withdrawn by the controller (the connect cancelled, the program ending) closes.
  question->SetWithdrawnHandler([guard = QPointer<ConfirmAction>(window)] {
    // The withdrawal may come from another thread, so the window is closed on the user-interface
    // thread. The guard is tested there because the user may have closed the window in the
    // meantime.
    InvokeOnUIThread([guard] {
      if (guard) guard->close();
    });
  });
}

}  // namespace tavrin
