#pragma once
// CertificateInfo: the main facts of one X.509 certificate (issuer's simple name, subject, issuer,
// validity in local time, private key, usages), or "Not set" without one. Read-only; the owner sets
// the certificate and calls UpdateUI. "Not set", "True", "False" and the dates follow a change of
// language while the panel is shown.
//
// Thread contract: user-interface thread.
#include <QWidget>

#include <memory>

#include "Common/crypto/X509Certificate.h"

namespace Ui {
class CertificateInfo;
}

namespace tavrin {

class LocalizationSubscription;

class CertificateInfo : public QWidget {
  Q_OBJECT

 public:
  explicit CertificateInfo(QWidget* parent = nullptr);
  ~CertificateInfo() override;

  const X509Certificate& Certificate() const { return certificate_; }
  void SetCertificate(X509Certificate certificate) { certificate_ = std::move(certificate); }
  void UpdateUI();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  std::unique_ptr<Ui::CertificateInfo> ui_;
  X509Certificate certificate_;
  std::unique_ptr<LocalizationSubscription> subscription_;
};

// A time in local time, as the culture in force writes a short date and a long time.
QString FormatLocalDateTime(std::chrono::system_clock::time_point time);

}  // namespace tavrin
