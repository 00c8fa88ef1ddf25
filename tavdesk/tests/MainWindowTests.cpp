// The main window against a hosted server, with the controller on its worker and the Qt views:
// the title and the Administration items before, during and after a connection made through the
// connection dialog, the title following the language, and closing twice shutting down once.
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include "UI/Controller/TavrinDC.h"
#include "UI/QtControllerViews.h"
#include "UI/QtDispatcher.h"
#include "UI/Localization/UIText.h"
#include "UI/Windows/About.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ConnectToServer.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/Windows/WindowGallery.h"
#include "UI/tests/UITestSupport.h"
#include "Workspace/tests/WorkspaceLiveServer.h"
#include "tavdesk/MainWindow.h"

namespace tavrin::uitest {
namespace {

using workspacetest::kLiveAdmin;
using workspacetest::kLivePassword;

constexpr const char* kAdministrationItems[] = {"miAdministrationRepositories", "miAdministrationGroups",
                                                "miAdministrationUsers", "miAdministrationOIDC",
                                                "miAdministrationFileServers"};

class MainWindowTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    controller_ = std::make_unique<TavrinDC>(&QtDispatcher::Instance(), &views_);
    views_.SetController(controller_.get());
    controller_->Initialize(false);
    window_ = std::make_unique<MainWindow>(controller_.get());
    window_->show();
    ASSERT_TRUE(WaitFor([&] { return window_->isVisible(); }));
  }
  void TearDown() override {
    window_.reset();
    controller_->Shutdown();
    controller_.reset();
    UITest::TearDown();
  }
  bool AdministrationEnabled(bool expected) const {
    for (const char* name : kAdministrationItems)
      if (window_->findChild<QAction*>(name)->isEnabled() != expected) return false;
    return true;
  }
  void ConnectThroughTheDialog(workspacetest::LiveServer& server) {
    window_->findChild<QAction*>("miConnect")->trigger();
    ConnectToServer* dialog = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (dialog = FindTopLevel<ConnectToServer>()) != nullptr; }));
    EXPECT_EQ(dialog->parentWidget(), window_.get());
    dialog->findChild<QLineEdit*>("Server")->setText(QString::fromStdString(server.Endpoint()));
    dialog->findChild<QLineEdit*>("Username")->setText(kLiveAdmin);
    dialog->findChild<QLineEdit*>("Password")->setText(kLivePassword);
    dialog->findChild<QLineEdit*>("tbServerCertificateSha256Thumbprint")
        ->setText(QString::fromStdString(server.Thumbprint()));
    dialog->findChild<QPushButton*>("btnConnect")->click();
  }

  QtControllerViews views_;
  std::unique_ptr<TavrinDC> controller_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowTest, TitleAndAdministrationFollowTheConnection) {
  EXPECT_EQ(window_->windowTitle(), "Tavrin SCM - Not connected");
  EXPECT_EQ(window_->findChild<QLabel*>("tbWorkspaceStatus")->text(), "Workspace status:");
  EXPECT_TRUE(AdministrationEnabled(false));
  EXPECT_TRUE(window_->findChild<QMenu*>("miAdministration")->isEnabled());
  EXPECT_EQ(window_->findChild<QComboBox*>("cbWorkspaceNames")->count(), 0);
  EXPECT_GE(window_->minimumWidth(), 1000);
  // The seven tabs in their order.
  auto* tabs = window_->findChild<QTabWidget*>("theTabControl");
  ASSERT_EQ(tabs->count(), 7);
  EXPECT_EQ(tabs->tabText(0), "Workspace changes");
  EXPECT_EQ(tabs->tabText(6), "Settings");
  for (const char* culture : {"en-US", "es-ES", "fr-FR", "ja-JP"}) {
    ApplyCulture(culture);
    for (const QString& text : VisibleTexts(window_.get()))
      EXPECT_FALSE(UIText::IsKey(text.toStdString())) << culture << ": " << text.toStdString();
  }
  ApplyCulture("en-US");
  QTest::qWait(300);  // a status tick without a workspace changes nothing
  EXPECT_EQ(window_->findChild<QLabel*>("tbWorkspaceStatus")->text(), "Workspace status:");

  workspacetest::LiveServer server;
  server.Start();
  ConnectThroughTheDialog(server);
  const QString connected = QString("Tavrin SCM - Connected as '%1' on '%2'.").arg(kLiveAdmin, server.Endpoint().c_str());
  ASSERT_TRUE(WaitFor([&] { return window_->windowTitle() == connected; }, 30000)) << window_->windowTitle().toStdString();
  EXPECT_TRUE(AdministrationEnabled(true));

  // The language changes the title with the same login and endpoint, and the menus.
  ApplyCulture("fr-FR");
  const std::string french = UIText::GetByKey(
      "MainWindow_Title_Format",
      UIText::GetByKey("MainWindow_Status_Connected_Format", kLiveAdmin, server.Endpoint()));
  ASSERT_TRUE(WaitFor([&] { return window_->windowTitle().toStdString() == french; }))
      << window_->windowTitle().toStdString();
  EXPECT_EQ(window_->findChild<QAction*>("miConnect")->text().toStdString(), UIText::GetByKey("MainWindow_Menu_Connect"));
  ApplyCulture("en-US");
  ASSERT_TRUE(WaitFor([&] { return window_->windowTitle() == connected; }));

  window_->findChild<QAction*>("miDisconnect")->trigger();
  ASSERT_TRUE(WaitFor([&] { return window_->windowTitle() == "Tavrin SCM - Not connected"; }, 30000));
  EXPECT_TRUE(AdministrationEnabled(false));
  EXPECT_EQ(window_->findChild<QComboBox*>("cbWorkspaceNames")->count(), 0);
  EXPECT_EQ(window_->findChild<QLabel*>("tbWorkspaceStatus")->text(), "Workspace status:");
}

TEST_F(MainWindowTest, AFailedLoginLeavesTheWindowNotConnected) {
  workspacetest::LiveServer server;
  server.Start();
  window_->findChild<QAction*>("miConnect")->trigger();
  ConnectToServer* dialog = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (dialog = FindTopLevel<ConnectToServer>()) != nullptr; }));
  dialog->findChild<QLineEdit*>("Server")->setText(QString::fromStdString(server.Endpoint()));
  dialog->findChild<QLineEdit*>("Username")->setText(kLiveAdmin);
  dialog->findChild<QLineEdit*>("Password")->setText("wrong password");
  dialog->findChild<QLineEdit*>("tbServerCertificateSha256Thumbprint")->setText(QString::fromStdString(server.Thumbprint()));
  dialog->findChild<QPushButton*>("btnConnect")->click();
  ErrorMessage* error = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (error = FindTopLevel<ErrorMessage>()) != nullptr; }, 30000));
  EXPECT_EQ(window_->windowTitle(), "Tavrin SCM - Not connected");
  EXPECT_TRUE(AdministrationEnabled(false));
  error->close();
}

TEST_F(MainWindowTest, AboutOpensOverTheWindowAndClosingTwiceShutsDownOnce) {
  window_->findChild<QAction*>("miAboutTavrin")->trigger();
  About* about = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (about = FindTopLevel<About>()) != nullptr; }));
  EXPECT_EQ(about->parentWidget(), window_.get());
  EXPECT_TRUE(about->isModal() || about->windowModality() != Qt::NonModal);
  about->close();

  EXPECT_FALSE(window_->ShutdownStarted());
  window_->close();
  EXPECT_TRUE(window_->ShutdownStarted());
  // A second close finds the controller stopped and does nothing more.
  window_->show();
  window_->close();
  EXPECT_TRUE(window_->ShutdownStarted());
}

}  // namespace
}  // namespace tavrin::uitest
