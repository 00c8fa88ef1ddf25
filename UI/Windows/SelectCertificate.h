#pragma once
// SelectCertificate: picks one X.509 certificate: none, a PKCS#12 file (".pfx" or ".p12") opened
// with its password, or a certificate of the current user's store ("CertStore/My/") that may serve
// for server or client authentication. The choice is left in SelectedCertificate and
// SelectedCertificateReference, which the opener reads once the window has closed: with a
// SelectedCertificate it takes the reference, else it clears its own (ApplyTo does that). Accept,
// Cancel, Escape and the close box only close the window; Cancel does not undo a certificate loaded
// meanwhile. Nothing is sent or written. The desktop client and the server host share it.
//
// Thread contract: user-interface thread; the file picker, the password dialog and the error
// windows are shown without blocking.
#include <QDialog>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/crypto/CertificateReference.h"
#include "Common/crypto/X509Certificate.h"

namespace Ui {
class SelectCertificate;
}

namespace tavrin {

class SelectCertificate : public QDialog {
  Q_OBJECT

 public:
  explicit SelectCertificate(QWidget* parent = nullptr);
  ~SelectCertificate() override;

  X509Certificate SelectedCertificate;
  CertificateReference SelectedCertificateReference;

  // The opener's side of the result: the selected reference when a certificate was chosen, else
  // the opener's reference (made when absent) with its source set to none.
  void ApplyTo(std::optional<CertificateReference>& reference) const;
  // How an opener shows its reference: the subject and ", Issuer=" and the issuer of the
  // certificate it loads, "Failed to load" when it loads none, "Not set" without a source.
  static QString Describe(const std::optional<CertificateReference>& reference);

  // Loads the PKCS#12 file with the password (what the file picker and the password dialog lead
  // to); shows the loader's error over this window on failure, when the selection stays.
  void LoadCertificateFile(const QString& path, const QString& password);

  // The text of a failed store access, logged at level error to "[certificate]".
  static QString GetCertificateStoreErrorMessage(const std::exception& error);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void UpdateCertificatesFromStore();
  void UpdateElementsVisibility();
  void OnSelectCertificateLocation();
  void OnStoreSubjectChanged(int index);

  std::unique_ptr<Ui::SelectCertificate> ui_;
  std::vector<std::string> thumbprints_;
  QString pendingStoreError_;
};

}  // namespace tavrin
