// The connection dialog against a hosted server, with the controller on its worker and the Qt
// views: the form pre-filled from the last saved connection, a pin that follows the server named, a
// connect through the dialog, a failed one that brings the form back as typed with its whole
// message, the trust-on-first-use question accepted (pin saved, no question next time) and refused.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "Common/crypto/LogInToken.h"
#include "Common/crypto/UtilsCertificates.h"
#include "TestSupport/Ports.h"
#include "TestSupport/Workspaces.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Localization/UIText.h"
#include "UI/QtControllerViews.h"
#include "UI/QtDispatcher.h"
#include "UI/Windows/ConnectToServer.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/tests/UITestSupport.h"

namespace tavrin::uitest {
namespace {

using workspacetest::kLiveAdmin;
using workspacetest::kLivePassword;

class ConnectionDialogTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    owner_ = std::make_unique<QWidget>();
    owner_->resize(900, 600);
    owner_->show();
    controller_ = std::make_unique<TavrinDC>(&QtDispatcher::Instance(), &views_);
    views_.SetController(controller_.get());
    controller_->Initialize(false);
  }
  void TearDown() override {
    controller_->Shutdown();
    controller_.reset();
    owner_.reset();
    UITest::TearDown();
  }
  ConnectToServer* Open() {
    auto* dialog = new ConnectToServer(controller_.get());
    dialog->OwnerWindow = owner_.get();
    dialog->ShowDialog();
    EXPECT_TRUE(WaitFor([&] { return dialog->isVisible(); }));
    return dialog;
  }
  template <class W>
  static W* Child(QWidget* dialog, const char* name) {
    return dialog->findChild<W*>(name);
  }
  static QString Text(QWidget* dialog, const char* name) { return Child<QLineEdit>(dialog, name)->text(); }
  // Fills in the server and the administrator's login and presses Enter.
  static void FillAndConnect(ConnectToServer* dialog, const std::string& endpoint, const QString& thumbprint) {
    Child<QLineEdit>(dialog, "Server")->setText(QString::fromStdString(endpoint));
    Child<QLineEdit>(dialog, "Username")->setText(kLiveAdmin);
    Child<QLineEdit>(dialog, "Password")->setText(kLivePassword);
    Child<QLineEdit>(dialog, "tbServerCertificateSha256Thumbprint")->setText(thumbprint);
    QTest::keyClick(Child<QLineEdit>(dialog, "Password"), Qt::Key_Return);
  }
  ConfirmAction* WaitForTrustQuestion() {
    ConfirmAction* question = nullptr;
    EXPECT_TRUE(WaitFor([&] { return (question = FindTopLevel<ConfirmAction>()) != nullptr; }, 30000));
    return question;
  }

  std::unique_ptr<QWidget> owner_;
  QtControllerViews views_;
  std::unique_ptr<TavrinDC> controller_;
};

TEST_F(ConnectionDialogTest, TheFormStartsFromTheLastSavedConnection) {
  {
    QPointer<ConnectToServer> dialog(Open());
    EXPECT_EQ(dialog->windowTitle(), "Connect to server");
    for (const char* name : {"Server", "Username", "Password", "tbServerCertificateSha256Thumbprint"})
      EXPECT_EQ(Text(dialog, name), "") << name;
    EXPECT_EQ(Child<QComboBox>(dialog, "cbServerCertificateType")->currentIndex(), 0);
    EXPECT_TRUE(Child<QLineEdit>(dialog, "tbServerCertificateSha256Thumbprint")->isEnabled());
    EXPECT_EQ(Text(dialog, "tbClientCertificateInfo"), "Not set");
    EXPECT_EQ(Child<QLineEdit>(dialog, "Password")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog->focusWidget(), Child<QLineEdit>(dialog, "Server"));
    // The language changes the labels and "Not set".
    ApplyCulture("ja-JP");
    EXPECT_EQ(Text(dialog, "tbClientCertificateInfo").toStdString(),
              UIText::GetByKey("ConnectToServer_ClientCertificate_NotSet"));
    EXPECT_EQ(Child<QPushButton>(dialog, "btnConnect")->text().toStdString(),
              UIText::GetByKey("ConnectToServer_Content_Connect"));
    ApplyCulture("en-US");
    // Escape closes without connecting.
    QTest::keyClick(dialog, Qt::Key_Escape);
    ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }));
    EXPECT_FALSE(FindTopLevel<ProcessingRequest>());
  }
  // A saved connection that requires a trusted certificate: item 1, the thumbprint box empty and off.
  controller_->Settings().SaveSuccessfulConnection("host:8666", "alice", true, nullptr, std::string(64, 'A'));
  {
    QPointer<ConnectToServer> dialog(Open());
    EXPECT_EQ(Text(dialog, "Server"), "host:8666");
    EXPECT_EQ(Text(dialog, "Username"), "alice");
    EXPECT_EQ(Text(dialog, "Password"), "");
    EXPECT_EQ(Child<QComboBox>(dialog, "cbServerCertificateType")->currentIndex(), 1);
    EXPECT_FALSE(Child<QLineEdit>(dialog, "tbServerCertificateSha256Thumbprint")->isEnabled());
    EXPECT_EQ(Text(dialog, "tbServerCertificateSha256Thumbprint"), "");
    Child<QComboBox>(dialog, "cbServerCertificateType")->setCurrentIndex(0);
    EXPECT_TRUE(Child<QLineEdit>(dialog, "tbServerCertificateSha256Thumbprint")->isEnabled());
    EXPECT_EQ(Text(dialog, "tbServerCertificateSha256Thumbprint"), "");
    dialog->close();
  }
  // A pinned connection with a client certificate file; once the file is gone, "Failed to load".
  transporttest::CertOptions options;
  options.commonName = "Desk Client";
  const X509Certificate certificate = transporttest::MakeCertificate(options);
  const auto bytes = certificate.ExportPkcs12("Bundle.Pass-1");
  const fs::path bundle = appData_ / "client.pfx";
  std::ofstream(bundle, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  CertificateReference reference;
  reference.CertificateSource = CertificateReference::Source::File;
  reference.CertificateFileLocation = bundle.string();
  reference.CertificateFilePassword = "Bundle.Pass-1";
  controller_->Settings().SaveSuccessfulConnection("other:8666", "bob", false, &reference, std::string(64, 'B'));
  {
    QPointer<ConnectToServer> dialog(Open());
    EXPECT_EQ(Text(dialog, "tbServerCertificateSha256Thumbprint").toStdString(), std::string(64, 'B'));
    EXPECT_EQ(Text(dialog, "tbClientCertificateInfo").toStdString(),
              certificate.Subject() + ", Issuer=" + certificate.Issuer());
    ASSERT_TRUE(dialog->ClientCertificate());
    EXPECT_EQ(*dialog->ClientCertificate(), reference);
    dialog->close();
  }
  fs::remove(bundle);
  QPointer<ConnectToServer> dialog(Open());
  EXPECT_EQ(Text(dialog, "tbClientCertificateInfo"), "Failed to load");
  // The password is in the settings only inside the encrypted reference.
  EXPECT_EQ(transporttest::ReadFile(appData_ / "TavrinDC.json").find("Bundle.Pass-1"), std::string::npos);
  dialog->close();
}

TEST_F(ConnectionDialogTest, ConnectsWithATypedPinAndKeepsNoPassword) {
  workspacetest::LiveServer server;
  server.Start();
  QPointer<ConnectToServer> dialog(Open());
  // Blanks around a lower-case pin with separators: passed trimmed, matched after normalisation.
  QString pin;
  const std::string thumbprint = server.Thumbprint();
  for (std::size_t i = 0; i < thumbprint.size(); i += 2)
    pin += QString::fromStdString(thumbprint.substr(i, 2)).toLower() + ":";
  pin.chop(1);
  FillAndConnect(dialog, server.Endpoint(), "  " + pin + " ");
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }));
  // Connected, and the connection saved once the server's information has come.
  ASSERT_TRUE(WaitFor([&] { return controller_->Settings().GetLastConnectionParams().has_value(); }, 30000));
  EXPECT_TRUE(controller_->IsConnected());
  EXPECT_FALSE(FindTopLevel<ConfirmAction>());  // pinned: no question
  EXPECT_EQ(controller_->LoginName(), kLiveAdmin);
  const auto saved = controller_->Settings().GetLastConnectionParams();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Server, server.Endpoint());
  EXPECT_EQ(Utils::NormalizeThumbprint(saved->ServerCertificateSha256Thumbprint.value_or("")), thumbprint);
  EXPECT_EQ(transporttest::ReadFile(appData_ / "TavrinDC.json").find(kLivePassword), std::string::npos);
}

TEST_F(ConnectionDialogTest, TrustOnFirstUseAcceptedIsPinnedAndNotAskedAgain) {
  workspacetest::LiveServer server;
  server.Start();
  FillAndConnect(Open(), server.Endpoint(), "");
  ConfirmAction* question = WaitForTrustQuestion();
  ASSERT_TRUE(question);
  EXPECT_EQ(question->windowTitle(), "Trust this server certificate?");
  EXPECT_EQ(question->parentWidget(), owner_.get());
  const QString message = question->findChild<QLabel*>("tbMessage")->text();
  EXPECT_TRUE(message.contains(QString::fromStdString(server.Endpoint()))) << message.toStdString();
  EXPECT_TRUE(message.contains(QString::fromStdString(server.Thumbprint()))) << message.toStdString();
  EXPECT_GE(question->width(), 600);
  auto* trust = question->findChild<QPushButton*>("btnConfirm");
  EXPECT_EQ(trust->text(), "Trust and save");
  EXPECT_FALSE(trust->isDefault());
  trust->click();
  ASSERT_TRUE(WaitFor([&] { return controller_->Settings().GetLastConnectionParams().has_value(); }, 30000));
  EXPECT_EQ(controller_->Settings().GetLastConnectionParams()->ServerCertificateSha256Thumbprint, server.Thumbprint());

  // The next dialog shows the pin and connects without a question.
  controller_->AddRequest(std::make_shared<TavrinDC::RequestDisconnect>());
  ASSERT_TRUE(WaitFor([&] { return !controller_->IsConnected(); }, 30000));
  ASSERT_TRUE(WaitFor([&] { return !FindTopLevel<ProcessingRequest>(); }, 30000));
  QPointer<ConnectToServer> again(Open());
  EXPECT_EQ(Text(again, "tbServerCertificateSha256Thumbprint").toStdString(), server.Thumbprint());
  Child<QLineEdit>(again, "Password")->setText(kLivePassword);
  Child<QPushButton>(again, "btnConnect")->click();
  ASSERT_TRUE(WaitFor([&] { return controller_->IsConnected(); }, 30000));
  EXPECT_FALSE(FindTopLevel<ConfirmAction>());
}

TEST_F(ConnectionDialogTest, TrustOnFirstUseRefusedFailsTheLoginAndSavesNothing) {
  workspacetest::LiveServer server;
  server.Start();
  FillAndConnect(Open(), server.Endpoint(), "");
  ConfirmAction* question = WaitForTrustQuestion();
  ASSERT_TRUE(question);
  question->findChild<QPushButton*>("btnCancel")->click();
  // The progress dialog reports the refused certificate.
  ErrorMessage* error = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (error = FindTopLevel<ErrorMessage>()) != nullptr; }, 30000));
  EXPECT_FALSE(controller_->IsConnected());
  EXPECT_FALSE(controller_->Settings().GetLastConnectionParams());
  error->close();
}

// Each server's saved pin comes with its name; a server never saved starts with none (trust on
// first use); a thumbprint the user typed stays whatever server is named.
TEST_F(ConnectionDialogTest, APinBelongsToItsServer) {
  const std::string first(64, 'A'), second(64, 'B');
  controller_->Settings().SaveSuccessfulConnection("first:8666", "alice", false, nullptr, first);
  controller_->Settings().SaveSuccessfulConnection("second:8666", "alice", false, nullptr, second);
  QPointer<ConnectToServer> dialog(Open());
  auto* server = Child<QLineEdit>(dialog, "Server");
  EXPECT_EQ(server->text(), "second:8666");
  const struct {
    const char* server;
    std::string pin;
  } cases[] = {{"first:8666", first}, {"new:8666", ""}, {"second:8666", second}, {"second:866", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    server->selectAll();
    QTest::keyClicks(server, c.server);
    EXPECT_EQ(Text(dialog, "tbServerCertificateSha256Thumbprint").toStdString(), c.pin);
  }
  auto* pin = Child<QLineEdit>(dialog, "tbServerCertificateSha256Thumbprint");
  QTest::keyClicks(pin, "C0FFEE");
  server->selectAll();
  QTest::keyClicks(server, "first:8666");
  EXPECT_EQ(pin->text(), "C0FFEE");
  dialog->close();
}

// A failed login (a stale pin, then a server that is down) shows its whole message and brings the
// form back with what was typed; the login that works then closes it.
TEST_F(ConnectionDialogTest, AFailedLoginBringsTheFormBackAsTypedWithTheWholeMessage) {
  workspacetest::LiveServer server;
  server.Start();
  QPointer<ConnectToServer> dialog(Open());
  const std::string stale(64, 'D');
  FillAndConnect(dialog, server.Endpoint(), QString::fromStdString(stale));
  ASSERT_TRUE(WaitFor([&] { return !dialog->isVisible(); }));
  auto closeError = [&] {
    ErrorMessage* error = nullptr;
    EXPECT_TRUE(WaitFor([&] { return (error = FindTopLevel<ErrorMessage>()) != nullptr; }, 30000));
    if (!error) return QString();
    auto* label = error->findChild<QLabel*>("tbMessage");
    const QString message = label->text();
    EXPECT_TRUE(label->wordWrap());
    EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
    // Every word fits its line: none is cut at the window's edge.
    EXPECT_TRUE(WaitFor([&] { return error->isVisible(); }));
    for (const QString& word : message.split(' ', Qt::SkipEmptyParts))
      EXPECT_LE(label->fontMetrics().horizontalAdvance(word), label->contentsRect().width()) << word.toStdString();
    error->findChild<QPushButton*>("btnOk")->click();
    return message;
  };
  const QString mismatch = closeError();
  EXPECT_TRUE(mismatch.contains(QString::fromStdString(stale))) << mismatch.toStdString();
  EXPECT_TRUE(mismatch.contains(QString::fromStdString(server.Thumbprint()))) << mismatch.toStdString();
  ASSERT_TRUE(WaitFor([&] { return dialog && dialog->isVisible(); }, 30000));
  EXPECT_EQ(Text(dialog, "Server").toStdString(), server.Endpoint());
  EXPECT_EQ(Text(dialog, "Username"), kLiveAdmin);
  EXPECT_EQ(Text(dialog, "Password"), kLivePassword);
  EXPECT_EQ(Text(dialog, "tbServerCertificateSha256Thumbprint").toStdString(), stale);
  EXPECT_FALSE(controller_->IsConnected());

  // Nothing listens there: the address and the reason, as the command line says it.
  const std::string down = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  Child<QLineEdit>(dialog, "Server")->setText(QString::fromStdString(down));
  Child<QPushButton>(dialog, "btnConnect")->click();
  const QString unreached = closeError();
  EXPECT_TRUE(unreached.startsWith(QString::fromStdString("Cannot reach the server " + down + " (")))
      << unreached.toStdString();
  EXPECT_TRUE(unreached.endsWith("Check that the server runs and that the address is right."))
      << unreached.toStdString();
  ASSERT_TRUE(WaitFor([&] { return dialog && dialog->isVisible(); }, 30000));
  EXPECT_EQ(Text(dialog, "Server").toStdString(), down);

  Child<QLineEdit>(dialog, "Server")->setText(QString::fromStdString(server.Endpoint()));
  Child<QLineEdit>(dialog, "tbServerCertificateSha256Thumbprint")->setText(QString::fromStdString(server.Thumbprint()));
  Child<QPushButton>(dialog, "btnConnect")->click();
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }, 30000));
  EXPECT_TRUE(controller_->IsConnected());
}

}  // namespace
}  // namespace tavrin::uitest
