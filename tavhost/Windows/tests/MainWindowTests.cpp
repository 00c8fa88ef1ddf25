// The server host's window on the offscreen platform, driven by clicks, against engines it hosts in
// this process: its fields from the settings, the hosted server started, failed and stopped, a port
// refused, the standalone file server connected to the hosted server with its endpoint bindings,
// the trust question, and the language and theme lists.
#include <QComboBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>

#include <fstream>
#include <regex>

#include "Common/crypto/CertificateStore.h"
#include "UI/Localization/UIText.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/SelectCertificate.h"
#include "UI/tests/UITestSupport.h"
#include "tavhost/Windows/EditFSEndpointBindings.h"
#include "tavhost/Windows/HostApplication.h"
#include "tavhost/Windows/HostWindowGallery.h"
#include "tavhost/Windows/MainWindow.h"
#include "tavhost/Windows/tests/MainWindowTestSupport.h"
#include "tavhost/tests/HostTestSupport.h"

namespace tavrin::uitest {
namespace {

using DeskServer::MainWindow;
using Status = TavrinServer::Status;
using testing::FreePort;
using testing::PortHolder;
using testing::ReadFile;

// Two tests below create this account on a server with CreateFileServerAccount and then type the
// same name and password into the window, so both sides have to use these constants for the login
// to succeed.
constexpr const char* kFileServer = "FS-STANDALONE";
constexpr const char* kFileServerPassword = "fs-password1";

TEST_F(MainWindowTest, OpensWithTheDefaultSettingsWrittenAndEveryControlInItsFirstState) {
  // The settings file was made with the values after construction, without certificates or language.
  const std::string settings = SettingsText();
  EXPECT_NE(settings.find("\"ServerName\": \"TAVRIN\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"ServerPort\": 8666"), std::string::npos);
  EXPECT_NE(settings.find("\"FileServerPort\": 8669"), std::string::npos);
  // The closing quote in the pattern makes it match every key that ends in Certificate, such as
  // "ServerCertificate", so one search covers the server's and the file server's certificate
  // entries.
  EXPECT_EQ(settings.find("Certificate\""), std::string::npos);
  EXPECT_EQ(settings.find("LocalizationCultureOverride"), std::string::npos);

  EXPECT_EQ(window_->windowTitle(), "Tavrin SCM - Desk Server");
  EXPECT_EQ(window_->minimumSize(), QSize(565, 575));
  EXPECT_EQ(Find<QTabWidget>("tabControl")->currentWidget(), Find("tabTavrinServer"));
  EXPECT_EQ(TextOf("tbServerName"), "TAVRIN");
  EXPECT_EQ(TextOf("tbServerPort"), "8666");
  EXPECT_EQ(TextOf("tbServerLocation").toStdString(), appDataText_ + "Servers");
  // The three default ports differ (8666 for the server, 8667 for its default file server, 8669
  // for the standalone one), so all three can listen on one machine at the same time.
  EXPECT_EQ(TextOf("tbDefaultFileServerPort"), "8667");
  EXPECT_EQ(TextOf("tbDefaultFileServerPath").toStdString(), appDataText_ + "FileServers");
  EXPECT_EQ(TextOf("tbFileServerPort"), "8669");
  EXPECT_EQ(TextOf("tbServerEndpoint"), "localhost:8666");
  EXPECT_EQ(TextOf("tbServerCertificateInfo"), "Not set");
  EXPECT_EQ(TextOf("tbFSClientCertificateInfo"), "Not set");
  EXPECT_EQ(TextOf("lblServerStatus"), "Status: Offline");
  EXPECT_EQ(TextOf("btnToggleServer"), "Start hosting");
  EXPECT_EQ(TextOf("lblFileServerStatus"), "Status: Disconnected");
  EXPECT_EQ(TextOf("lblFileServerSyncStatus"), "Sync status: up-to-date");
  EXPECT_EQ(TextOf("btnToggleFileServer"), "Start file server");
  // Find without a template argument looks for a plain QWidget, which lets one loop check line
  // edits and buttons alike; the streamed name tells which control failed.
  for (const char* disabled : {"tbServerCertificateInfo", "tbFSClientCertificateInfo", "btnDefaultFSEndpointBindings",
                               "btnAdminPanel", "btnOpenLogs", "btnFSEndpointBindings"})
    EXPECT_FALSE(Find(disabled)->isEnabled()) << disabled;
  auto* requirement = Find<QComboBox>("cbServerCertificateType");
  ASSERT_EQ(requirement->count(), 2);
  EXPECT_EQ(requirement->currentIndex(), 0);
  EXPECT_EQ(requirement->itemText(1), "Server must provide a trusted certificate");
  EXPECT_EQ(Find<QLineEdit>("pbFSPassword")->echoMode(), QLineEdit::Password);
}

// Follows one whole run by clicks: fields lock while the server runs and unlock when it is
// offline, and the settings file changes only as a result of a start that reached Running.
TEST_F(MainWindowTest, TheHostedServerRunsSavesItsFieldsAndStops) {
  const std::string before = SettingsText();
  StartHostedServer();
  EXPECT_EQ(TextOf("btnToggleServer"), "Stop server");
  EXPECT_TRUE(Find("btnToggleServer")->isEnabled());
  EXPECT_TRUE(Find("btnDefaultFSEndpointBindings")->isEnabled());
  EXPECT_TRUE(Find("btnOpenLogs")->isEnabled());
  EXPECT_FALSE(Find("tbServerPort")->isEnabled());
  EXPECT_FALSE(Find("btnSelectCertificate")->isEnabled());
  // The save is awaited because it need not be finished when the status turns to Running. Any
  // rewrite ends the wait, and the next line then checks that the new text holds the port that was
  // typed.
  ASSERT_TRUE(WaitFor([&] { return SettingsText() != before; }));
  EXPECT_NE(SettingsText().find("\"ServerPort\": " + std::to_string(serverPort_)), std::string::npos);

  // The default file server's bindings: FS-DEFAULT is the only file server, so no rows.
  Click("btnDefaultFSEndpointBindings");
  // The click is delivered synchronously and the dialog is a child of the window, so it can be
  // looked up at once without a wait.
  auto* bindings = window_->findChild<DeskServer::EditFSEndpointBindings*>();
  ASSERT_TRUE(bindings);
  EXPECT_TRUE(bindings->isVisible());
  EXPECT_EQ(bindings->windowTitle(), "Setup bindings to other file servers");
  EXPECT_EQ(bindings->Model().rowCount(), 0);
  bindings->close();

  Click("btnToggleServer");
  ASSERT_TRUE(ServerStatusIs("Status: Offline"));
  // A stopped server leaves "Start server" on the button, not the "Start hosting" of a window that
  // has not started one yet, so the two offline states can be told apart.
  EXPECT_EQ(TextOf("btnToggleServer"), "Start server");
  EXPECT_TRUE(Find("tbServerPort")->isEnabled());
  EXPECT_FALSE(Find("btnOpenLogs")->isEnabled());
}

// Logs hands the server's log to the desktop; where no program opens it the window says where it is.
TEST_F(MainWindowTest, LogsOpensTheServerLogOrSaysWhichFolderHoldsIt) {
  std::vector<std::string> opened;
  bool answer = true;
  MainWindow::Desktop desktop = MainWindow::SystemDesktop();
  // Only OpenFile is replaced; the rest of the system desktop stays. The replacement calls done
  // before it returns, so the window has its answer when the click ends. It holds references to
  // two locals while window_ lives on into TearDown, so it must not be called after the test body.
  desktop.OpenFile = [&](const std::string& path, std::function<void(bool)> done) {
    opened.push_back(path);
    done(answer);
  };
  window_->SetDesktop(desktop);
  // The log button is disabled until the server runs, so a click on it before this start would do
  // nothing.
  StartHostedServer();
  // The server's log as the program's logging leaves it (the tests' logging writes elsewhere).
  const std::string log = appDataText_ + "logs/TavrinServer.log";
  std::filesystem::create_directories(appDataText_ + "logs");
  // Append mode creates the log when it is missing and leaves the content of an existing one
  // alone; the temporary stream closes the file at the end of the statement.
  std::ofstream(log, std::ios::app) << "";
  Click("btnOpenLogs");
  EXPECT_EQ(opened, std::vector<std::string>{log});
  EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);

  answer = false;
  Click("btnOpenLogs");
  ErrorMessage* error = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (error = FindTopLevel<ErrorMessage>()) != nullptr; }));
  // The message is a top-level window and still has the main window as its parent, which is why
  // FindTopLevel finds it and this check can hold as well.
  EXPECT_EQ(error->parentWidget(), window_.get());
  EXPECT_EQ(error->windowTitle(), "Logs");
  EXPECT_EQ(error->findChild<QLabel*>("tbMessage")->text().toStdString(),
            "No program opened the server log. It is in the folder " + appDataText_ + "logs");
  error->close();
}

// Both certificate buttons open the certificate selection dialog over the window; its choice is
// described, taken by the next start and saved once that start runs; a dialog closed without a
// certificate clears the choice.
TEST_F(MainWindowTest, TheCertificateButtonsChooseThroughTheSelectionDialog) {
  transporttest::CertOptions options;
  options.commonName = "Studio Server";
  options.extendedUsages = {"serverAuth"};
  const X509Certificate serverCertificate = transporttest::MakeCertificate(options);
  // The import has to come before the dialog opens, since the dialog offers the store's subjects.
  // The client certificate below is deliberately left out of the store and reaches the dialog
  // through a PKCS#12 file instead.
  CertificateStore::Import(serverCertificate);
  options.commonName = "Standalone Client";
  options.extendedUsages = {"clientAuth"};
  const X509Certificate clientCertificate = transporttest::MakeCertificate(options);
  const std::string bundle = appDataText_ + "client.p12";
  const auto pkcs12 = clientCertificate.ExportPkcs12("Client.Pass-1");
  // The bundle is binary and may contain zero bytes, so the view is built with an explicit size; a
  // view made from the pointer alone would end at the first zero.
  ASSERT_TRUE(Utils::SaveOwnerOnlyFile(std::string_view(reinterpret_cast<const char*>(pkcs12.data()), pkcs12.size()),
                                       bundle, false));

  // Opens the dialog with the button; the dialog is modal over the window.
  auto open = [&](const char* button) {
    Click(button);
    SelectCertificate* dialog = nullptr;
    // A fatal assertion cannot be used in a lambda that returns a value, so a missing dialog is
    // recorded here and returned as a null pointer, and each caller asserts on it.
    EXPECT_TRUE(WaitFor([&] { return (dialog = FindTopLevel<SelectCertificate>()) != nullptr; }));
    if (dialog) {
      EXPECT_EQ(dialog->parentWidget(), window_.get());
      EXPECT_TRUE(dialog->isModal());
    }
    // QPointer turns null when the dialog is destroyed. The close helper and the last step of the
    // test rely on that to see that the dialog is gone and not merely hidden.
    return QPointer<SelectCertificate>(dialog);
  };
  // Waiting for the destruction keeps the next FindTopLevel from returning the previous dialog.
  // The pointer is taken by reference so that the caller's own copy is the one watched.
  auto close = [&](QPointer<SelectCertificate>& dialog, const char* button) {
    QTest::mouseClick(dialog->findChild<QPushButton*>(button), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }));
  };
  const auto description = [](const X509Certificate& certificate) {
    return QString::fromStdString(certificate.Subject() + ", Issuer=" + certificate.Issuer());
  };

  // The server certificate from the store.
  QPointer<SelectCertificate> dialog = open("btnSelectCertificate");
  ASSERT_TRUE(dialog);
  dialog->findChild<QComboBox*>("cbCertificateType")->setCurrentIndex(2);
  auto* subjects = dialog->findChild<QComboBox*>("cbStoreSubjectName");
  // findText gives -1 for a subject that is not listed, which leaves the list without a selection;
  // the assertion on SelectedCertificate guards the steps after it.
  subjects->setCurrentIndex(subjects->findText(QString::fromStdString(serverCertificate.Subject())));
  ASSERT_TRUE(dialog->SelectedCertificate);
  close(dialog, "btnSelect");
  EXPECT_EQ(TextOf("tbServerCertificateInfo"), description(serverCertificate));
  EXPECT_EQ(TextOf("tbFSClientCertificateInfo"), "Not set");

  // The client certificate from a file; Cancel keeps what was loaded meanwhile.
  dialog = open("btnSelectFSCertificate");
  ASSERT_TRUE(dialog);
  dialog->findChild<QComboBox*>("cbCertificateType")->setCurrentIndex(1);
  dialog->LoadCertificateFile(QString::fromStdString(bundle), "Client.Pass-1");
  close(dialog, "btnCancel");
  EXPECT_EQ(TextOf("tbFSClientCertificateInfo"), description(clientCertificate));

  // The next start presents the chosen certificate, and its reference is saved (encrypted) once running.
  EXPECT_EQ(SettingsText().find("\"ServerCertificate\""), std::string::npos);
  StartHostedServer();
  ASSERT_TRUE(window_->Server()->RunningServer());
  EXPECT_EQ(window_->Server()->RunningServer()->first, serverCertificate.Sha256Thumbprint());
  ASSERT_TRUE(WaitFor([&] { return SettingsText().find("\"ServerCertificate\"") != std::string::npos; }));
  EXPECT_FALSE(Find("btnSelectCertificate")->isEnabled());
  // The certificate button is disabled while the server runs, so the server has to be offline
  // before the dialog can be opened again.
  Click("btnToggleServer");
  ASSERT_TRUE(ServerStatusIs("Status: Offline"));

  // Closed without a certificate: "Not set", though one was chosen before.
  dialog = open("btnSelectCertificate");
  ASSERT_TRUE(dialog);
  close(dialog, "btnCancel");
  EXPECT_EQ(TextOf("tbServerCertificateInfo"), "Not set");
  EXPECT_EQ(TextOf("tbFSClientCertificateInfo"), description(clientCertificate));

  // The window goes while its dialog is open: the dialog goes with it, nothing is chosen.
  dialog = open("btnSelectFSCertificate");
  ASSERT_TRUE(dialog);
  // TearDown checks window_ for null before closing it, so a test may destroy the window itself.
  window_.reset();
  EXPECT_TRUE(dialog.isNull());
}

TEST_F(MainWindowTest, APortInUseEndsInErrorInitializingAndARefusedPortStartsNothing) {
  const std::string before = SettingsText();
  const int port = FreePort();
  // The port is found free first and then occupied, which makes the server's own bind fail. Bound
  // is asserted because another process could take the port between the two steps, and then the
  // holder would not be the one blocking it.
  PortHolder holder(port);
  ASSERT_TRUE(holder.Bound());
  Type("tbServerPort", std::to_string(port));
  Type("tbDefaultFileServerPort", std::to_string(FreePort()));
  Click("btnToggleServer");
  // Only the prefix is compared, as the text after the dash describes the error and may differ
  // between systems.
  ASSERT_TRUE(WaitFor([&] { return TextOf("lblServerStatus").startsWith("Status: ErrorInitializing - "); }, 60000))
      << TextOf("lblServerStatus").toStdString();
  // The button is waited for separately from the status text, so the test does not depend on both
  // changing in the same moment.
  ASSERT_TRUE(WaitFor([&] { return Find("btnToggleServer")->isEnabled(); }));
  EXPECT_EQ(TextOf("btnToggleServer"), "Start server");
  EXPECT_TRUE(Find("tbServerPort")->isEnabled());
  EXPECT_EQ(SettingsText(), before);

  // A port that is no port number is refused with a message; nothing starts.
  Type("tbServerPort", "80x");
  Click("btnToggleServer");
  auto* error = FindTopLevel<ErrorMessage>();
  if (!error) error = window_->findChild<ErrorMessage*>();
  ASSERT_TRUE(error);
  EXPECT_NE(error->findChild<QLabel*>("tbMessage")->text().indexOf("80x"), -1);
  error->close();
  EXPECT_TRUE(Find("btnToggleServer")->isEnabled());
  // The state is still the one left by the failed start above, which shows that the refusal came
  // before any new start was begun.
  EXPECT_EQ(window_->Server()->State(), Status::ErrorInitializing);
  EXPECT_EQ(SettingsText(), before);
}

TEST_F(MainWindowTest, TheStandaloneFileServerConnectsToTheHostedServerAndItsBindingsApply) {
  StartHostedServer();
  // The account is made on the running engine, so the server must have reached Running first. The
  // wrapper is needed because a fatal failure inside a helper ends only the helper, not the test.
  ASSERT_NO_FATAL_FAILURE(testing::CreateFileServerAccount(*window_->Server()->Engines().Current(), serverPort_,
                                                           kFileServer, kFileServerPassword));
  const int fileServerPort = FreePort();
  Type("tbServerEndpoint", "localhost:" + std::to_string(serverPort_));
  Type("tbFSName", kFileServer);
  Type("pbFSPassword", kFileServerPassword);
  Type("tbFileServerPort", std::to_string(fileServerPort));
  Type("tbFileServerPath", appDataText_ + "Standalone");
  Click("btnToggleFileServer");
  EXPECT_EQ(TextOf("btnToggleFileServer"), "Stop file server");
  EXPECT_FALSE(Find("tbFSName")->isEnabled());
  // Pinned to the hosted server's certificate: no question.
  ASSERT_TRUE(WaitFor([&] { return TextOf("lblFileServerStatus") == "Status: Connected"; }, 60000))
      << TextOf("lblFileServerStatus").toStdString();
  EXPECT_EQ(window_->OpenTrustQuestion(), nullptr);
  ASSERT_TRUE(WaitFor([&] { return Find("btnFSEndpointBindings")->isEnabled(); }));
  ASSERT_TRUE(WaitFor([&] {
    return SettingsText().find("\"FileServerPort\": " + std::to_string(fileServerPort)) != std::string::npos;
  }));

  // Bindings: one row, FS-DEFAULT, at its registered endpoint; an edit applied, then read back.
  auto fileServer = window_->FileServer()->FileServer();
  // The server sends its list of file servers after the connection is made; opening the dialog
  // before it arrives could show no rows.
  ASSERT_TRUE(WaitFor([&] { return fileServer->ReceivedFileServerDatabase().has_value(); }));
  Click("btnFSEndpointBindings");
  auto* dialog = window_->findChild<DeskServer::EditFSEndpointBindings*>();
  ASSERT_TRUE(dialog);
  // The server knows two file servers by now, FS-DEFAULT and the one connected here. A count of 1
  // shows that a file server gets no row for itself.
  ASSERT_EQ(dialog->Model().rowCount(), 1);
  EXPECT_EQ(dialog->Model().index(0, 0).data().toString(), "FS-DEFAULT");
  auto* editor = dialog->findChild<QComboBox*>("cbEndpoint0");
  ASSERT_TRUE(editor);
  EXPECT_TRUE(editor->isEditable());
  editor->setCurrentText("10.0.0.5:8667");
  QTest::mouseClick(dialog->findChild<QPushButton*>("btnApply"), Qt::LeftButton);
  // The dialog is awaited until it is no longer a child of the window; otherwise the lookup after
  // the next click could find the old one.
  ASSERT_TRUE(WaitFor([&] { return !window_->findChild<DeskServer::EditFSEndpointBindings*>(); }));
  const auto bindings = fileServer->GetCurrentFSBindings();
  ASSERT_NE(bindings.Find("FS-DEFAULT"), nullptr);
  EXPECT_EQ(*bindings.Find("FS-DEFAULT"), "10.0.0.5:8667");
  // Reopened: the binding is shown; Close discards an edit.
  Click("btnFSEndpointBindings");
  dialog = window_->findChild<DeskServer::EditFSEndpointBindings*>();
  ASSERT_TRUE(dialog);
  editor = dialog->findChild<QComboBox*>("cbEndpoint0");
  EXPECT_EQ(editor->currentText(), "10.0.0.5:8667");
  // The discarded text differs from the binding in force, so an edit applied by mistake would show
  // in the comparison after the dialog closes.
  editor->setCurrentText("elsewhere:1");
  QTest::mouseClick(dialog->findChild<QPushButton*>("btnClose"), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !window_->findChild<DeskServer::EditFSEndpointBindings*>(); }));
  EXPECT_EQ(*fileServer->GetCurrentFSBindings().Find("FS-DEFAULT"), "10.0.0.5:8667");

  Click("btnToggleFileServer");
  // No wait is used: the file server's stop has to be complete, as far as the window shows it,
  // when the click returns.
  EXPECT_EQ(TextOf("lblFileServerStatus"), "Status: Disconnected");
  EXPECT_EQ(TextOf("btnToggleFileServer"), "Start file server");
  EXPECT_TRUE(Find("tbFSName")->isEnabled());
  EXPECT_FALSE(Find("btnFSEndpointBindings")->isEnabled());
  // Lets go of the first run's file server; the one of the next start is fetched again below.
  fileServer.reset();

  // Started again, the file server reloads its binding; the placeholder applied is no binding.
  Click("btnToggleFileServer");
  ASSERT_TRUE(WaitFor([&] { return Find("btnFSEndpointBindings")->isEnabled(); }, 60000))
      << TextOf("lblFileServerStatus").toStdString();
  fileServer = window_->FileServer()->FileServer();
  ASSERT_TRUE(WaitFor([&] { return fileServer->ReceivedFileServerDatabase().has_value(); }));
  Click("btnFSEndpointBindings");
  dialog = window_->findChild<DeskServer::EditFSEndpointBindings*>();
  ASSERT_TRUE(dialog);
  editor = dialog->findChild<QComboBox*>("cbEndpoint0");
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->currentText(), "10.0.0.5:8667");
  editor->setCurrentText("none");
  QTest::mouseClick(dialog->findChild<QPushButton*>("btnApply"), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !window_->findChild<DeskServer::EditFSEndpointBindings*>(); }));
  EXPECT_TRUE(fileServer->GetCurrentFSBindings().empty());
}

TEST_F(MainWindowTest, AServerWithAnUnknownCertificateIsTrustedThroughTheQuestion) {
  // A server this window does not host, at its own loopback port.
  HostedServer other;
  // A folder of its own gives this server its own certificate and data, apart from those of the
  // window's application folder, so the window has no reason to know it.
  TavrinServer::InitParams params = Hosting::ServerStartParams(appDataText_ + "other/");
  params.ServerPort = FreePort();
  params.DefaultFileServerPort = FreePort();
  // Atomic because the status callback may run on another thread than the one that waits here.
  std::atomic<bool> running{false};
  other.Start(params, [&](Status status, const std::optional<std::string>&) {
    if (status == Status::Running) running = true;
  });
  ASSERT_TRUE(WaitFor([&] { return running.load(); }, 60000));
  auto engine = other.Current();
  const std::string thumbprint = engine->ServerCertificate().Sha256Thumbprint();
  ASSERT_NO_FATAL_FAILURE(
      testing::CreateFileServerAccount(*engine, params.ServerPort, kFileServer, kFileServerPassword));
  Type("tbServerEndpoint", "127.0.0.1:" + std::to_string(params.ServerPort));
  Type("tbFSName", kFileServer);
  Type("pbFSPassword", kFileServerPassword);
  Type("tbFileServerPort", std::to_string(FreePort()));
  Type("tbFileServerPath", appDataText_ + "Standalone");
  Click("btnToggleFileServer");
  ASSERT_TRUE(WaitFor([&] { return window_->OpenTrustQuestion() != nullptr; }, 60000));
  ConfirmAction* question = window_->OpenTrustQuestion();
  EXPECT_NE(question->findChild<QLabel*>("tbMessage")->text().indexOf(QString::fromStdString(thumbprint)), -1);
  QTest::mouseClick(question->findChild<QPushButton*>("btnConfirm"), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return TextOf("lblFileServerStatus") == "Status: Connected"; }, 60000));
  // The accepted thumbprint goes into the settings, where it is found by its plain text; the save
  // is awaited as it may follow the connection.
  ASSERT_TRUE(WaitFor([&] { return SettingsText().find(thumbprint) != std::string::npos; }));
  // The window closes first, so its file server is gone before the server it was connected to
  // stops.
  window_->close();
  other.StopAndWait(true);
}

TEST_F(MainWindowTest, TheLanguageListAppliesAndSavesAndTheThemeListSwitches) {
  auto* languages = Find<QComboBox>("cbSupportedLanguage");
  ASSERT_EQ(languages->count(), 5);
  EXPECT_EQ(languages->itemText(0), "Use system default");
  EXPECT_EQ(languages->itemText(1), "English");
  EXPECT_EQ(languages->itemText(2), "Français - French");
  EXPECT_EQ(languages->itemText(3), "日本語 - Japanese");
  EXPECT_EQ(languages->itemText(4), "Español - Spanish");
  EXPECT_EQ(TextOf("lblLanguage"), "Language:");
  // The test runs under an override of en-US: the English entry is selected.
  EXPECT_EQ(languages->currentIndex(), 1);

  auto* themes = Find<QComboBox>("cbTheme");
  ASSERT_EQ(themes->count(), 3);
  EXPECT_EQ(themes->itemText(0), "Default");
  EXPECT_EQ(themes->itemText(1), "Dark");
  EXPECT_EQ(themes->itemText(2), "Light");
  // The theme belongs to the whole process, not to the window, which is why the fixture's TearDown
  // sets Default again.
  themes->setCurrentIndex(1);
  EXPECT_EQ(Themes::CurrentTheme(), "Dark");

  StartHostedServer();
  // The language changes while the server runs, so the texts of the running state have to be
  // translated again too: the button must say stop and the status Running, not their first texts.
  languages->setCurrentIndex(2);
  EXPECT_EQ(LocalizationRuntime::CurrentCultureOverride(), "fr-FR");
  EXPECT_EQ(languages->currentIndex(), 2);
  // Expected texts are looked up after the switch and therefore come out in French, without the
  // test spelling out the translations.
  EXPECT_EQ(languages->itemText(0).toStdString(), UIText::GetByKey("LocalizationPreferences_Button_UseSystemDefault"));
  EXPECT_EQ(Find<QTabWidget>("tabControl")->tabText(0).toStdString(),
            UIText::GetByKey("DeskServer_MainWindow_Tab_TavrinServer"));
  EXPECT_EQ(TextOf("btnToggleServer").toStdString(), UIText::GetByKey("DeskServer_MainWindow_Button_StopServer"));
  EXPECT_EQ(TextOf("lblServerStatus").toStdString(),
            UIText::GetByKey("DeskServer_MainWindow_Status_Format",
                             UIText::GetByKey("DeskServer_MainWindow_ServerStatus_Running")));
  EXPECT_TRUE(TextOf("lblLanguage").endsWith(":"));
  // French typography puts a space before a colon, so a translation could easily bring one along.
  EXPECT_FALSE(TextOf("lblLanguage").endsWith(" :"));
  // The theme list in French, Dark still selected and in force.
  EXPECT_EQ(themes->currentIndex(), 1);
  EXPECT_EQ(Themes::CurrentTheme(), "Dark");
  EXPECT_NE(SettingsText().find("\"LocalizationCultureOverride\": \"fr-FR\""), std::string::npos);

  // The label ends in one ASCII colon in every language.
  for (int entry : {3, 4, 1}) {
    languages->setCurrentIndex(entry);
    const QString label = TextOf("lblLanguage");
    EXPECT_TRUE(label.endsWith(":") && !label.endsWith("::") && !label.endsWith(" :")) << label.toStdString();
  }
  languages->setCurrentIndex(0);
  EXPECT_EQ(LocalizationRuntime::CurrentCultureOverride(), std::nullopt);
  // The system default is stored by leaving the key out, not by writing an empty value.
  EXPECT_EQ(SettingsText().find("LocalizationCultureOverride"), std::string::npos);
}

TEST_F(UITest, AStoredLanguageIsAppliedAtStartAndItsTextKeptUntilTheUserChooses) {
  const std::string appData = Utils::GetApplicationDataPath();
  struct Case {
    const char* stored;
    int selected;  // the entry of the language list
    std::optional<std::string> culture;
  };
  // "fr-fr" differs from a supported culture only in case and becomes "fr-FR", entry 2 of the
  // list. The second text names no culture, so it gives no override and entry 0.
  for (const Case& c : {Case{"fr-fr", 2, "fr-FR"}, Case{"xx-not-a-culture-1", 0, std::nullopt}}) {
    SCOPED_TRACE(c.stored);
    const std::string text = std::string("{\n  \"LocalizationCultureOverride\": \"") + c.stored + "\"\n}";
    ASSERT_TRUE(Utils::SaveSettingsFile(*Utils::DeserializeFromJsonString<DeskServer::Configuration>(text),
                                        appData + "DeskServer.json"));
    // The baseline is read back after the save, so it has the program's own formatting, and a
    // later difference can only come from the window writing the file. For the first case it keeps
    // "fr-fr" although the settings in memory hold "fr-FR".
    const std::string before = ReadFile(appData + "DeskServer.json");
    auto settings = HostSettings::Read(appData);
    ASSERT_TRUE(settings);
    HostLanguage::ApplyFromConfiguration(settings.get());
    EXPECT_EQ(settings->LocalizationCultureOverride, c.culture);
    MainWindow window;
    window.Initialize();
    EXPECT_EQ(window.findChild<QComboBox*>("cbSupportedLanguage")->currentIndex(), c.selected);
    EXPECT_EQ(ReadFile(appData + "DeskServer.json"), before);
    window.close();
    // The culture is process-wide, and the first case leaves French behind; the next case has to
    // begin from English.
    ApplyCulture("en-US");
  }
}

TEST_F(UITest, TheFrameHidesTheMinimizedWindowOnlyWithATrayAndBringsItBack) {
  DeskServer::HostApplication host;
  MainWindow* window = host.Window();
  // The program's icon is its window's and its tray's.
  const QIcon icon = QApplication::windowIcon();
  ASSERT_FALSE(icon.isNull());
  const QImage drawn = icon.pixmap(32, 32).toImage();
  ASSERT_FALSE(drawn.isNull());
  EXPECT_NE(drawn.pixelColor(16, 16), drawn.pixelColor(0, 0));  // drawn, not an empty square
  window->show();
  ASSERT_TRUE(WaitFor([&] { return window->isVisible(); }));
  // The offscreen platform has no tray: a minimized window stays a plain window.
  ASSERT_EQ(host.TrayIcon(), nullptr);
  window->setWindowState(Qt::WindowMinimized);
  // Lets calls that the state change may have posted run first; without this the window could
  // still be visible only because its hiding had not happened yet.
  ASSERT_TRUE(RunPostedCalls());
  EXPECT_TRUE(window->isVisible());
  // With a tray it hides, and the tray's Show brings it back in its normal state.
  window->SetHideWhenMinimized(true);
  // The window is still minimized from the first half. Setting the same state again would be no
  // change, so it goes back to normal before it is minimized with hiding turned on.
  window->setWindowState(Qt::WindowNoState);
  window->setWindowState(Qt::WindowMinimized);
  ASSERT_TRUE(WaitFor([&] { return !window->isVisible(); }));
  host.OnTrayShow();
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->windowState() & Qt::WindowMinimized);
  window->close();
}

TEST_F(UITest, EveryHostWindowRendersWithoutARawTextKeyAndWithItsTextsWholeInEachLanguage) {
  // Finds texts shaped like a key that UIText does not know, which IsKey alone would miss.
  // "DeskServer_MainWindow_Tab_TavrinServer" matches, while a sentence does not, since regex_match
  // needs the whole text to fit and spaces are not allowed.
  const std::regex keyLike(R"([A-Z][A-Za-z0-9]*_[A-Za-z0-9_]+)");
  for (const char* culture : {"en-US", "es-ES", "fr-FR", "ja-JP"}) {
    ApplyCulture(std::string(culture));
    for (const auto& entry : DeskServer::HostWindowGallery()) {
      SCOPED_TRACE(std::string(culture) + " " + entry.Name);
      // Make hands over a raw pointer that the test owns. The window is made after the culture is
      // applied, so its texts are built in that language from the start.
      std::unique_ptr<QWidget> window(entry.Make());
      window->show();
      for (const QString& text : VisibleTexts(window.get())) {
        const std::string shown = text.toStdString();
        EXPECT_FALSE(UIText::IsKey(shown)) << shown;
        EXPECT_FALSE(std::regex_match(shown, keyLike)) << shown;
      }
      // Pending layout work has to be done before the texts are measured, or they would be
      // compared with sizes that are not final.
      QApplication::processEvents();
      // Comparing with an empty list, and not just testing for emptiness, makes a failure print
      // the texts that were cut.
      EXPECT_EQ(CutTexts(window.get()), std::vector<std::string>{});
      EXPECT_FALSE(window->grab().toImage().isNull());
      window->close();
    }
  }
}

}  // namespace
}  // namespace tavrin::uitest
