// The certificate details panel and the certificate selection dialog: what the panel shows of a
// certificate, the store list (only certificates for server or client authentication), a store
// choice, a PKCS#12 file through the picker and the password dialog, load failures, and the result
// the opener takes.
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "Common/crypto/CertificateStore.h"
#include "UI/Controls/CertificateInfo.h"
#include "UI/Localization/UIText.h"
#include "UI/Windows/EnterPassword.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/SelectCertificate.h"
#include "UI/tests/UITestSupport.h"

#include <set>

namespace tavrin::uitest {
namespace {

using transporttest::CertOptions;
using transporttest::MakeCertificate;

// Builds a certificate through the shared test factory. The usages go in as enhanced key usages,
// so an empty list gives a certificate without that extension. A null issuer gives a self-signed
// one. A non-null issuer is passed on as a bare pointer, so it has to stay alive during the call.
X509Certificate Make(const std::string& name, std::vector<std::string> usages,
                     const X509Certificate* issuer = nullptr) {
  CertOptions options;
  options.commonName = name;
  options.extendedUsages = std::move(usages);
  options.issuer = issuer;
  return MakeCertificate(options);
}

// The name must be the object name of a QLabel below the panel: findChild returns null for an
// unknown name, and the result is used without a check.
QString Value(QWidget* panel, const char* name) { return panel->findChild<QLabel*>(name)->text(); }

class CertificateDialogTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    owner_ = std::make_unique<QWidget>();
    owner_->show();
  }
  void TearDown() override {
    // Deleting the owner also deletes a dialog that a failed assertion left open, since Open makes
    // each one its child. This comes before the base class takes its own set-up down.
    owner_.reset();
    UITest::TearDown();
  }
  // A PKCS#12 file of a new client certificate under the password.
  fs::path WriteBundle(const std::string& fileName, const std::string& password, X509Certificate* made = nullptr) {
    // Each call makes a fresh certificate, so a test that wants to compare thumbprints has to take
    // it through the made parameter.
    const X509Certificate certificate = Make("Bundle Holder", {"clientAuth"});
    const auto bytes = certificate.ExportPkcs12(password);
    const fs::path path = appData_ / fileName;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete when the path is returned. Binary mode keeps the bytes unchanged.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (made) *made = certificate;
    return path;
  }
  SelectCertificate* Open() {
    auto* dialog = new SelectCertificate(owner_.get());
    // Closing the dialog deletes it. Callers therefore hold it in a QPointer and wait for that to
    // become null as the sign that it has closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Unlike exec, open returns at once, so the test can go on to drive the dialog.
    dialog->open();
    // EXPECT rather than ASSERT, because the fatal form can only be used in a function that
    // returns void.
    EXPECT_TRUE(WaitFor([&] { return dialog->isVisible(); }));
    return dialog;
  }
  std::unique_ptr<QWidget> owner_;
};

TEST_F(CertificateDialogTest, PanelShowsTheCertificateOrNotSet) {
  CertificateInfo panel;
  panel.show();
  panel.UpdateUI();
  EXPECT_EQ(Value(&panel, "lblFriendlyName"), "Not set");
  EXPECT_EQ(Value(&panel, "lblSubjectName"), "");

  // Self-signed: the name is its own; issued by an authority: the authority's.
  const X509Certificate own = Make("Own Name", {"serverAuth"});
  panel.SetCertificate(own);
  panel.UpdateUI();
  EXPECT_EQ(Value(&panel, "lblFriendlyName"), "Own Name");
  EXPECT_EQ(Value(&panel, "lblHasPrivateKey"), "True");
  // Key usage comes first, then the enhanced usages by readable name. Make asks only for
  // serverAuth; DigitalSignature is what the factory's certificate carries anyway.
  EXPECT_EQ(Value(&panel, "lblUsages"), "DigitalSignature, Server Authentication");
  EXPECT_EQ(Value(&panel, "lblEffectiveDate"), FormatLocalDateTime(own.NotBefore()));

  CertOptions authorityOptions;
  authorityOptions.commonName = "Issuing Authority";
  authorityOptions.isAuthority = true;
  const X509Certificate authority = MakeCertificate(authorityOptions);
  const X509Certificate issued = Make("Holder", {}, &authority);
  panel.SetCertificate(X509Certificate::FromEncoded(issued.GetRawData()));  // without its key
  panel.UpdateUI();
  EXPECT_EQ(Value(&panel, "lblFriendlyName"), "Issuing Authority");
  EXPECT_EQ(Value(&panel, "lblSubjectName").toStdString(), issued.Subject());
  EXPECT_EQ(Value(&panel, "lblIssuer").toStdString(), authority.Subject());
  EXPECT_EQ(Value(&panel, "lblHasPrivateKey"), "False");
  EXPECT_EQ(Value(&panel, "lblUsages"), "DigitalSignature");  // key usage only, no enhanced key usage

  // "True" / "False", "Not set" and the dates follow the language.
  ApplyCulture("fr-FR");
  // UpdateUI is not called after the language change: the panel has to refresh its labels by
  // itself.
  EXPECT_EQ(Value(&panel, "lblHasPrivateKey").toStdString(), UIText::GetByKey("CertificateInfo_Value_False"));
  EXPECT_EQ(Value(&panel, "lblExpirationDate"), FormatLocalDateTime(issued.NotAfter()));
  // An empty certificate after a full one: each label must be cleared, so that nothing of the
  // previous certificate remains.
  panel.SetCertificate({});
  panel.UpdateUI();
  EXPECT_EQ(Value(&panel, "lblFriendlyName").toStdString(), UIText::GetByKey("CertificateInfo_Value_NotSet"));
  for (const char* name :
       {"lblSubjectName", "lblIssuer", "lblEffectiveDate", "lblExpirationDate", "lblHasPrivateKey", "lblUsages"})
    EXPECT_EQ(Value(&panel, name), "") << name;
}

TEST_F(CertificateDialogTest, StoreListsAuthenticationCertificatesAndEachItemSelectsItsOwn) {
  const X509Certificate clientOnly = Make("Client Only", {"clientAuth"});
  // The twins share a common name, so their rows can't be told apart by name. Only the thumbprint
  // shows which of them a row selected.
  const X509Certificate twinA = Make("Twin", {"serverAuth"});
  const X509Certificate twinB = Make("Twin", {"serverAuth", "clientAuth"});
  for (const X509Certificate& certificate :
       {clientOnly, twinA, twinB, Make("Code Signer", {"codeSigning"}), Make("No Usage", {})})
    CertificateStore::Import(certificate);

  QPointer<SelectCertificate> dialog(Open());
  auto* type = dialog->findChild<QComboBox*>("cbCertificateType");
  auto* subjects = dialog->findChild<QComboBox*>("cbStoreSubjectName");
  EXPECT_EQ(type->currentIndex(), 0);
  EXPECT_FALSE(subjects->isVisible());
  EXPECT_FALSE(dialog->findChild<QLineEdit*>("tbCertificateLocation")->isVisible());
  EXPECT_EQ(Value(dialog->findChild<CertificateInfo*>("ucCertificateInfo"), "lblFriendlyName"), "Not set");
  // The type indexes are 0 for none, 1 for a file and 2 for the store.
  type->setCurrentIndex(2);
  EXPECT_TRUE(subjects->isVisible());
  EXPECT_FALSE(dialog->findChild<QLineEdit*>("tbCertificateLocation")->isVisible());
  ASSERT_EQ(subjects->count(), 3);  // the code signer and the one without usages are not listed
  // With no row current, choosing row 0 in the loop below is a real change. A combo box sends no
  // change signal when the index stays the same.
  EXPECT_EQ(subjects->currentIndex(), -1);
  std::set<std::string> chosen;
  for (int i = 0; i < subjects->count(); ++i) {
    subjects->setCurrentIndex(i);
    ASSERT_TRUE(dialog->SelectedCertificate);
    EXPECT_EQ(subjects->itemText(i).toStdString(), dialog->SelectedCertificate.Subject());
    EXPECT_EQ(dialog->SelectedCertificateReference.CertificateSource, CertificateReference::Source::Store);
    EXPECT_EQ(dialog->SelectedCertificateReference.CertificateStoreThumbprint,
              dialog->SelectedCertificate.Sha1Thumbprint());
    chosen.insert(dialog->SelectedCertificate.Sha1Thumbprint());
  }
  // Three different thumbprints prove that each row leads to its own certificate. If both "Twin"
  // rows found the first match by name, the set would hold only two.
  EXPECT_EQ(chosen,
            (std::set<std::string>{clientOnly.Sha1Thumbprint(), twinA.Sha1Thumbprint(), twinB.Sha1Thumbprint()}));

  // A certificate removed from the store meanwhile selects nothing.
  const int last = subjects->count() - 1;
  subjects->setCurrentIndex(last);
  const std::string lastThumbprint = dialog->SelectedCertificate.Sha1Thumbprint();
  // Moves off the last row so that returning to it after the removal counts as a change and looks
  // the certificate up again. The list itself still has its three rows.
  subjects->setCurrentIndex(0);
  ASSERT_TRUE(CertificateStore::Remove(lastThumbprint));
  subjects->setCurrentIndex(last);
  EXPECT_FALSE(dialog->SelectedCertificate);
  // Select closes the dialog even with no certificate chosen.
  dialog->findChild<QPushButton*>("btnSelect")->click();
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }));
}

TEST_F(CertificateDialogTest, AFileIsLoadedThroughThePickerAndThePasswordAndStaysTheResult) {
  X509Certificate made;
  const fs::path bundle = WriteBundle("client.p12", "Bundle.Pass-1", &made);
  QPointer<SelectCertificate> dialog(Open());
  dialog->findChild<QComboBox*>("cbCertificateType")->setCurrentIndex(1);
  EXPECT_TRUE(dialog->findChild<QLineEdit*>("tbCertificateLocation")->isVisible());
  EXPECT_EQ(dialog->findChild<QLineEdit*>("tbCertificateFilePassword")->echoMode(), QLineEdit::Password);

  dialog->findChild<QPushButton*>("btnSelectCertificateLocation")->click();
  QFileDialog* picker = nullptr;
  // The picker opens without blocking the click, so it is looked for among the top-level windows
  // until it appears. The password dialog and the error window below are found the same way.
  ASSERT_TRUE(WaitFor([&] { return (picker = FindTopLevel<QFileDialog>()) != nullptr; }));
  EXPECT_EQ(picker->windowTitle(), "Select certificate");
  // Qt takes the patterns from the last pair of parentheses, so client.p12 matches although the
  // label in front mentions only *.pfx.
  EXPECT_EQ(picker->nameFilters().join("").toStdString(), "PFX files (*.pfx)|*.pfx (*.pfx *.p12)");
  picker->selectFile(QString::fromStdString(bundle.string()));
  static_cast<QDialog*>(picker)->accept();  // QFileDialog::accept, through the public base
  EnterPassword* password = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (password = FindTopLevel<EnterPassword>()) != nullptr; }));
  password->findChild<QLineEdit*>("tbPassword")->setText("Bundle.Pass-1");
  password->findChild<QPushButton*>("btnOk")->click();
  // The certificate is set some time after the click on OK, so the checks below must wait for it.
  ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(dialog->SelectedCertificate); }));
  EXPECT_EQ(dialog->SelectedCertificate.Sha1Thumbprint(), made.Sha1Thumbprint());
  EXPECT_EQ(dialog->SelectedCertificateReference.CertificateSource, CertificateReference::Source::File);
  EXPECT_EQ(dialog->SelectedCertificateReference.CertificateFileLocation, bundle.string());
  EXPECT_EQ(dialog->SelectedCertificateReference.CertificateFilePassword, "Bundle.Pass-1");
  EXPECT_EQ(dialog->findChild<QLineEdit*>("tbCertificateLocation")->text().toStdString(), bundle.string());
  EXPECT_EQ(Value(dialog->findChild<CertificateInfo*>("ucCertificateInfo"), "lblFriendlyName"), "Bundle Holder");

  // A wrong password: the loader's error, the selection stays.
  dialog->LoadCertificateFile(QString::fromStdString(bundle.string()), "wrong");
  ErrorMessage* error = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (error = FindTopLevel<ErrorMessage>()) != nullptr; }));
  EXPECT_EQ(error->windowTitle(), "Error");
  // Only the fixed start is compared, as the rest of the text comes from the loader.
  EXPECT_TRUE(error->findChild<QLabel*>("tbMessage")->text().startsWith("Failed to load certificate. "));
  error->close();
  EXPECT_EQ(dialog->SelectedCertificate.Sha1Thumbprint(), made.Sha1Thumbprint());

  // "None" then Accept: the file's certificate is still the result, and the opener takes it.
  dialog->findChild<QComboBox*>("cbCertificateType")->setCurrentIndex(0);
  std::optional<CertificateReference> opener;
  // ApplyTo has to run before the click on Select, because closing deletes the dialog. It also
  // fills an optional that was empty.
  dialog->ApplyTo(opener);
  ASSERT_TRUE(opener);
  EXPECT_EQ(opener->CertificateSource, CertificateReference::Source::File);
  dialog->findChild<QPushButton*>("btnSelect")->click();
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }));

  // Cancel at once: nothing selected, and the opener's reference loses its source.
  QPointer<SelectCertificate> second(Open());
  EXPECT_FALSE(second->SelectedCertificate);
  // The opener still holds the file reference from the first dialog. Applying an empty selection
  // resets the source but leaves the optional set.
  second->ApplyTo(opener);
  EXPECT_EQ(opener->CertificateSource, CertificateReference::Source::None);
  std::optional<CertificateReference> none;
  // An empty optional does not stay empty either: it receives a reference whose source is None.
  second->ApplyTo(none);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->CertificateSource, CertificateReference::Source::None);
  second->findChild<QPushButton*>("btnCancel")->click();
  ASSERT_TRUE(WaitFor([&] { return second.isNull(); }));
}

// What an opener shows of its reference.
TEST_F(CertificateDialogTest, AnOpenerDescribesItsReference) {
  const X509Certificate stored = Make("Described", {"clientAuth"});
  CertificateStore::Import(stored);
  CertificateReference fromStore;
  fromStore.CertificateSource = CertificateReference::Source::Store;
  fromStore.CertificateStoreThumbprint = stored.Sha1Thumbprint();
  CertificateReference missingFile;
  missingFile.CertificateSource = CertificateReference::Source::File;
  // No file is written under this name, so describing the reference has to report the failed load
  // as text.
  missingFile.CertificateFileLocation = (appData_ / "gone.pfx").string();
  missingFile.CertificateFilePassword = "secret";
  // The copy keeps the thumbprint of a stored certificate, which shows that the source alone
  // decides: with None, the thumbprint is ignored and the text is "Not set".
  CertificateReference none = fromStore;
  none.CertificateSource = CertificateReference::Source::None;
  EXPECT_EQ(SelectCertificate::Describe(std::nullopt), "Not set");
  EXPECT_EQ(SelectCertificate::Describe(none), "Not set");
  EXPECT_EQ(SelectCertificate::Describe(missingFile), "Failed to load");
  EXPECT_EQ(SelectCertificate::Describe(fromStore).toStdString(), stored.Subject() + ", Issuer=" + stored.Issuer());
}

}  // namespace
}  // namespace tavrin::uitest
