/*
 * Lets the user pick a certificate from a file or from the certificate store, and keeps the
 * certificate and the reference that can load it again side by side. The file path runs through a
 * chain of non-blocking dialogs into LoadCertificateFile, the store path through
 * OnStoreSubjectChanged. Both fill the reference first and set SelectedCertificate last, and
 * ApplyTo relies on that member to tell whether the reference counts.
 */
#include "UI/Windows/SelectCertificate.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QPushButton>
#include <QSysInfo>

#include "Common/base/LogManager.h"
#include "Common/crypto/CertificateStore.h"
#include "Common/crypto/UtilsCertificates.h"
#include "UI/Localization/UIText.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/EnterPassword.h"
#include "UI/Windows/ErrorMessage.h"
#include "ui_SelectCertificate.h"

namespace tavrin {

SelectCertificate::SelectCertificate(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::SelectCertificate>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  ui_->cbCertificateType->setCurrentIndex(0);
  // The signals are connected further down, so the first update is called by hand and filling the
  // list does not trigger OnStoreSubjectChanged.
  UpdateElementsVisibility();
  UpdateCertificatesFromStore();
  // A combo box selects its first item when it is filled; clearing that makes the user choose, so
  // no certificate is taken unasked.
  ui_->cbStoreSubjectName->setCurrentIndex(-1);
  ui_->ucCertificateInfo->SetCertificate({});
  ui_->ucCertificateInfo->UpdateUI();
  connect(ui_->cbCertificateType, &QComboBox::currentIndexChanged, this, [this] { UpdateElementsVisibility(); });
  connect(ui_->cbStoreSubjectName, &QComboBox::currentIndexChanged, this, &SelectCertificate::OnStoreSubjectChanged);
  connect(ui_->btnSelectCertificateLocation, &QPushButton::clicked, this,
          &SelectCertificate::OnSelectCertificateLocation);
  connect(ui_->btnSelect, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

SelectCertificate::~SelectCertificate() = default;

void SelectCertificate::ApplyTo(std::optional<CertificateReference>& reference) const {
  if (SelectedCertificate) {
    reference = SelectedCertificateReference;
    return;
  }
  if (!reference) reference.emplace();
  // Only the source is reset; the other fields of an existing reference keep their values.
  reference->CertificateSource = CertificateReference::Source::None;
}

QString SelectCertificate::Describe(const std::optional<CertificateReference>& reference) {
  if (!reference || reference->CertificateSource == CertificateReference::Source::None)
    return UIString("ConnectToServer_ClientCertificate_NotSet");
  // Loads through a copy, so the opener's reference stays untouched.
  CertificateReference loading = *reference;
  const X509Certificate certificate = loading.LoadX509Certificate();
  if (!certificate) return UIString("ConnectToServer_ClientCertificate_FailedToLoad");
  return QString::fromStdString(certificate.Subject() + ", Issuer=" + certificate.Issuer());
}

QString SelectCertificate::GetCertificateStoreErrorMessage(const std::exception& error) {
  const QString platform = QSysInfo::prettyProductName() + " (" + QSysInfo::currentCpuArchitecture() + ")";
  const std::string message = UIText::GetByKey("SelectCertificate_Error_FailedToReadCertificateStore_Message_Format",
                                               platform.toStdString(), std::string(error.what()));
  // The log line also carries the exception's own text after the message the user sees.
  LogManager::GetLogger("[certificate]").Error(message + " " + LogManager::ExceptionText(error));
  return QString::fromStdString(message);
}

// Fills the list and thumbprints_ in step, so a row's index is also the index of its thumbprint.
// If the second of three certificates suits neither use, the list has two rows and row 1 belongs
// to the third certificate. An exception keeps the rows added so far.
void SelectCertificate::UpdateCertificatesFromStore() {
  ui_->cbStoreSubjectName->clear();
  thumbprints_.clear();
  try {
    for (const X509Certificate& certificate : CertificateStore::List()) {
      if (!Utils::CanCertificateBeUsedForServerAuth(certificate) &&
          !Utils::CanCertificateBeUsedForClientAuth(certificate))
        continue;
      ui_->cbStoreSubjectName->addItem(QString::fromStdString(certificate.Subject()));
      thumbprints_.push_back(certificate.Sha1Thumbprint());
    }
  } catch (const std::exception& e) {
    // The constructor calls this before the window is visible, so the message is kept for
    // showEvent.
    pendingStoreError_ = GetCertificateStoreErrorMessage(e);
  }
}

void SelectCertificate::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (pendingStoreError_.isEmpty()) return;
  // Taking the text out empties the member, so showing the window again does not repeat the error.
  const QString message = std::exchange(pendingStoreError_, QString());
  ErrorMessage::ShowAsync(this, UIString("ErrorMessage_Title_Error"), message);
}

void SelectCertificate::UpdateElementsVisibility() {
  // Index 1 shows the file fields and index 2 the store list; with any other index, such as the
  // initial 0, both groups are hidden.
  const int type = ui_->cbCertificateType->currentIndex();
  for (QWidget* widget :
       {static_cast<QWidget*>(ui_->lblCertificateLocation), static_cast<QWidget*>(ui_->tbCertificateLocation),
        static_cast<QWidget*>(ui_->btnSelectCertificateLocation),
        static_cast<QWidget*>(ui_->lblCertificateFilePassword), static_cast<QWidget*>(ui_->tbCertificateFilePassword)})
    widget->setVisible(type == 1);
  ui_->lblCertificateSubjectName->setVisible(type == 2);
  ui_->cbStoreSubjectName->setVisible(type == 2);
}

// Each dialog opens without blocking and the next step runs from its signal: picker, then
// password, then loading. Both dialogs delete themselves on closing, and using this window as the
// context drops the connections if it goes first.
void SelectCertificate::OnSelectCertificateLocation() {
  auto* picker = new QFileDialog(this, UIString("SelectCertificate_Title_Select_certificate"));
  picker->setAttribute(Qt::WA_DeleteOnClose);
  picker->setFileMode(QFileDialog::ExistingFile);
  picker->setOption(QFileDialog::DontUseNativeDialog);
  // The filter's text is shown whole as its name.
  picker->setNameFilter(UIString("SelectCertificate_FileDialog_Filter_PfxFiles") + " (*.pfx *.p12)");
  connect(picker, &QFileDialog::fileSelected, this, [this](const QString& file) {
    if (file.isEmpty() || !QFileInfo(file).isFile()) return;
    auto* askPassword = new EnterPassword(this);
    askPassword->setAttribute(Qt::WA_DeleteOnClose);
    // The result code is ignored; a missing or empty password ends the chain and leaves the
    // selection as it was. The password is read here while the dialog still exists, as its
    // deletion is deferred.
    connect(askPassword, &QDialog::finished, this, [this, askPassword, file](int) {
      const auto& password = askPassword->EnteredPassword();
      if (!password || password->isEmpty()) return;
      LoadCertificateFile(file, *password);
    });
    askPassword->open();
  });
  picker->open();
}

void SelectCertificate::LoadCertificateFile(const QString& path, const QString& password) {
  // Reading and decoding go into a local, and the members change only after both have succeeded,
  // so a wrong password leaves the earlier choice complete.
  X509Certificate certificate;
  try {
    certificate =
        X509Certificate::FromPkcs12(X509Certificate::ReadCertificateFile(path.toStdString()), password.toStdString());
  } catch (const std::exception& e) {
    ErrorMessage::ShowAsync(
        this, UIString("ErrorMessage_Title_Error"),
        QString::fromStdString(
            UIText::GetByKey("SelectCertificate_Error_FailedToLoadCertificate_Message_Format", std::string(e.what()))));
    return;
  }
  SelectedCertificateReference.CertificateSource = CertificateReference::Source::File;
  SelectedCertificateReference.CertificateFileLocation = path.toStdString();
  SelectedCertificateReference.CertificateFilePassword = password.toStdString();
  ui_->tbCertificateLocation->setText(path);
  ui_->tbCertificateFilePassword->setText(password);
  ui_->ucCertificateInfo->SetCertificate(certificate);
  ui_->ucCertificateInfo->UpdateUI();
  SelectedCertificate = certificate;
}

void SelectCertificate::OnStoreSubjectChanged(int index) {
  // Cleared first, unlike in LoadCertificateFile: if the lookup below fails or finds nothing, no
  // certificate is selected. The reference may still hold old values then, but ApplyTo ignores it.
  SelectedCertificate = {};
  // The index is -1 when no row is selected, so the sign is tested before the cast to an unsigned
  // type.
  if (index < 0 || static_cast<std::size_t>(index) >= thumbprints_.size()) return;
  X509Certificate found;
  try {
    // The list keeps only thumbprints, so the certificate is fetched anew; it may have left the
    // store since the list was filled, which gives an empty result.
    found = CertificateStore::FindByThumbprint(thumbprints_[static_cast<std::size_t>(index)]);
  } catch (const std::exception& e) {
    ErrorMessage::ShowAsync(this, UIString("ErrorMessage_Title_Error"), GetCertificateStoreErrorMessage(e));
    return;
  }
  if (!found) return;
  SelectedCertificateReference.CertificateSource = CertificateReference::Source::Store;
  SelectedCertificateReference.CertificateStoreThumbprint = found.Sha1Thumbprint();
  ui_->ucCertificateInfo->SetCertificate(found);
  ui_->ucCertificateInfo->UpdateUI();
  SelectedCertificate = found;
}

}  // namespace tavrin
