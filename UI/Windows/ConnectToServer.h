#pragma once
// ConnectToServer: the user names a server, a user name and password, how the server's
// certificate is checked (accepted, optionally pinned by SHA-256 thumbprint, or required to be
// trusted) and an optional client certificate, and Connect hands it all to the controller
// (TavrinDC::Connect, with its progress dialog over the owner). Nothing is validated here: the
// progress dialog reports the login's outcome. The dialog steps aside while the login runs and
// closes once it succeeded; after a failure it comes back with everything as it was typed. The
// last saved connection pre-fills the form; the password never is. A pin belongs to its server:
// naming another server puts that server's saved pin in the thumbprint box, or none (trust on
// first use), unless the user typed a thumbprint. With no pin and no trusted-certificate
// requirement the controller
// asks, during the login, whether to trust the certificate the server presented
// (AskTrustOnFirstUse). The desktop client and the server host share the dialog and the question.
//
// Thread contract: user-interface thread.
#include <QDialog>
#include <QPointer>

#include <memory>
#include <optional>

#include "Common/crypto/CertificateReference.h"

namespace Ui {
class ConnectToServer;
}

namespace tavrin {

class LocalizationSubscription;
class Request;
class TavrinDC;
class TrustQuestion;

class ConnectToServer : public QDialog {
  Q_OBJECT

 public:
  // The controller connected to; TavrinDC::Instance() when null.
  explicit ConnectToServer(TavrinDC* controller = nullptr, QWidget* parent = nullptr);
  ~ConnectToServer() override;

  // The window over which the dialog, its progress and the trust question are shown.
  QPointer<QWidget> OwnerWindow;

  // Shows the dialog modally over OwnerWindow (an ordinary window without one) and returns at
  // once; it deletes itself when closed.
  void ShowDialog();

  // Shows the trust question over the owner and gives the answer to the question ("Trust and save"
  // trusts; Cancel, closing the window or no owner refuse). A withdrawn question closes the window.
  static void AskTrustOnFirstUse(QWidget* owner, const std::shared_ptr<TrustQuestion>& question);

  const std::optional<CertificateReference>& ClientCertificate() const { return clientCertificate_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void OnClickConnect();
  // The server's name changed: its own saved pin, or none, unless the user typed one.
  void OnServerChanged(const QString& server);
  // After the login's progress closed: gone when connected, back as it was otherwise.
  void OnLoginEnded(const std::shared_ptr<Request>& request);
  void OnSelectCertificate();
  void UpdateServerCertificateSha256ThumbprintUI();
  void UpdateClientCertificateUI();

  std::unique_ptr<Ui::ConnectToServer> ui_;
  TavrinDC* controller_;
  std::optional<CertificateReference> clientCertificate_;
  std::unique_ptr<LocalizationSubscription> subscription_;
  bool pinTyped_ = false;  // the thumbprint box holds what the user typed
};

}  // namespace tavrin
