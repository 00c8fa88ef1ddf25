// Administration of the hosted server through a temporary administrator: the window opened by the
// Administration button signed in as an account that exists only while it is open (never saved),
// a new account for each opening, the requires-admin flag handed over once, and the failures of
// the opening shown and cleaned up.
#include <QTabWidget>

#include <regex>

#include "Client/TavrinClient.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Windows/Administration/Administration.h"
#include "tavhost/Windows/TemporaryAdministration.h"
#include "tavhost/Windows/tests/MainWindowTestSupport.h"

namespace tavrin::uitest {
namespace {

using DeskServer::TemporaryAdministration;

class TemporaryAdministrationTest : public MainWindowTest {
 protected:
  std::shared_ptr<TavrinServer> Engine() { return window_->Server()->Engines().Current(); }
  std::string Thumbprint() { return Engine()->ServerCertificate().Sha256Thumbprint(); }

  // Whether the account can log in to the hosted server now.
  ResultCode LogIn(const TemporaryAdministrator& account) {
    TavrinClient client;
    client.Initialize("temp-admin-test", "localhost:" + std::to_string(serverPort_));
    const TavrinResult result = client.Login(account.Name, Crypto::GenerateTavrinKey(account.Password), false, {},
                                             nullptr, {}, 300000, Thumbprint(), nullptr);
    client.Release();
    return result.Code;
  }
  std::string UserDatabaseFile() { return testing::ReadFile(Engine()->RootPath() + "UserDatabase.json"); }

  // Clicks the button and waits for the administration window; its opening.
  Administration* OpenThroughTheButton() {
    Click("btnAdminPanel");
    Administration* window = nullptr;
    EXPECT_TRUE(WaitFor([&] { return (window = FindTopLevel<Administration>()) != nullptr; }, 30000));
    return window;
  }
  void CloseAndWaitForTheCleanUp(Administration* window) {
    QPointer<Administration> guard(window);
    window->close();
    ASSERT_TRUE(WaitFor([&] { return guard.isNull() && !window_->AdministrationOperation(); }, 30000));
  }
  // The error window of an opening: its message; closed with its button.
  QString TakeOpeningError() {
    QDialog* error = nullptr;
    EXPECT_TRUE(WaitFor(
        [&] {
          for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == "AdministrationError" && widget->isVisible())
              error = qobject_cast<QDialog*>(widget);
          return error != nullptr;
        },
        30000));
    if (!error) return {};
    EXPECT_EQ(error->windowTitle(), "Error");
    EXPECT_EQ(error->parentWidget(), window_.get());
    const QString message = error->findChild<QLabel*>("tbMessage")->text();
    QTest::mouseClick(error->findChild<QPushButton*>("btnOk"), Qt::LeftButton);
    return message;
  }
};

TEST(TemporaryAdministratorTest, EachAccountIsANewAdministratorHeldOnlyInTheEnginesMemory) {
  const TemporaryAdministrator first = TemporaryAdministrator::Make();
  const TemporaryAdministrator second = TemporaryAdministrator::Make();
  EXPECT_TRUE(std::regex_match(first.Name, std::regex("temp-admin-[0-9a-f]{32}"))) << first.Name;
  EXPECT_EQ(first.Password.size(), 24u);
  ASSERT_TRUE(Base64Decode(first.Password));
  EXPECT_EQ(Base64Decode(first.Password)->size(), 16u);
  EXPECT_NE(first.Name, second.Name);
  EXPECT_NE(first.Password, second.Password);

  const auto create = first.CreateRequest();
  EXPECT_EQ(create->UserName, first.Name);
  EXPECT_EQ(create->LoginName, first.Name);
  EXPECT_EQ(create->AuthMethod, "Password");
  EXPECT_EQ(create->Password, first.Password);
  EXPECT_FALSE(create->RequiresCertificate);
  EXPECT_FALSE(create->CertificateThumbprint);
  EXPECT_EQ(create->UserGroupName, "Admin");
  EXPECT_EQ(create->Groups, NullableStringList{std::string("Admin")});
  EXPECT_TRUE(create->TempUser);
  EXPECT_EQ(first.DeleteRequest()->UserName, first.Name);
}

TEST_F(TemporaryAdministrationTest, TheButtonOpensTheWindowAsATemporaryAdministratorThatIsGoneAfterwards) {
  EXPECT_FALSE(Find("btnAdminPanel")->isEnabled());
  StartHostedServer();
  ASSERT_TRUE(Find("btnAdminPanel")->isEnabled());
  ASSERT_TRUE(window_->Server()->RequiresAdmin());

  // A server without an administrator: the first window shows its groups.
  Administration* admin = OpenThroughTheButton();
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->parentWidget(), window_.get());
  EXPECT_TRUE(admin->isModal());
  EXPECT_EQ(admin->Tabs()->currentIndex(), Administration::Groups);
  TemporaryAdministration* opening = window_->AdministrationOperation();
  ASSERT_TRUE(opening);
  const TemporaryAdministrator first = opening->Account();
  EXPECT_TRUE(std::regex_match(first.Name, std::regex("temp-admin-[0-9a-f]{32}"))) << first.Name;

  // The views read a controller signed in as that account, a member of "Admin".
  TavrinDC* controller = TavrinDC::Instance();
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller, window_->AdministrationController().Controller.get());
  EXPECT_TRUE(controller->IsConnected());
  EXPECT_EQ(controller->LoginName(), first.Name);
  EXPECT_TRUE(controller->IsAdmin());
  EXPECT_TRUE(controller->IsTemporaryAdmin());
  EXPECT_EQ(LogIn(first), ResultCode::Ok);
  ASSERT_NE(UserDatabaseFile().find("\"Users\""), std::string::npos);
  EXPECT_EQ(UserDatabaseFile().find("temp-admin"), std::string::npos);
  // The window lists what the server holds.
  ASSERT_TRUE(WaitFor([&] { return admin->FileServerRows().Find("FS-DEFAULT") >= 0; }));

  // A second click while it is open starts nothing.
  window_->OnButtonAdministration();
  ASSERT_TRUE(RunPostedCalls());
  EXPECT_EQ(window_->AdministrationOperation(), opening);

  // Closed: the controller has left, the account is gone and was never written down.
  CloseAndWaitForTheCleanUp(admin);
  EXPECT_FALSE(controller->IsConnected());
  EXPECT_NE(LogIn(first), ResultCode::Ok);
  EXPECT_EQ(UserDatabaseFile().find("temp-admin"), std::string::npos);
  EXPECT_FALSE(window_->Server()->RequiresAdmin());

  // The next opening: another account, the window at its first tab, a new controller in the slot.
  admin = OpenThroughTheButton();
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->Tabs()->currentIndex(), Administration::Repositories);
  const TemporaryAdministrator second = window_->AdministrationOperation()->Account();
  EXPECT_NE(second.Name, first.Name);
  EXPECT_NE(second.Password, first.Password);
  EXPECT_NE(TavrinDC::Instance(), nullptr);
  EXPECT_EQ(TavrinDC::Instance()->LoginName(), second.Name);
  CloseAndWaitForTheCleanUp(admin);
  EXPECT_NE(LogIn(second), ResultCode::Ok);

  // Not running: the button does nothing.
  Click("btnToggleServer");
  ASSERT_TRUE(ServerStatusIs("Status: Offline"));
  window_->OnButtonAdministration();
  EXPECT_FALSE(window_->AdministrationOperation());
}

TEST_F(TemporaryAdministrationTest, AFailedStepIsShownAndTheAccountIsStillDeleted) {
  StartHostedServer();
  auto open = [&](TemporaryAdministration::Target target) {
    auto* opening =
        new TemporaryAdministration(window_.get(), std::move(target), false, window_->AdministrationController(),
                                    [this](const QString& message, std::function<void()> closed) {
                                      window_->ShowAdministrationError(message, std::move(closed));
                                    });
    opening->Start();
    return std::unique_ptr<TemporaryAdministration>(opening);
  };

  // A server that presents another certificate than the one the host runs: no connection.
  const std::string thumbprint = Thumbprint();
  auto opening = open({Engine(), serverPort_, std::string(64, 'A')});
  EXPECT_EQ(TakeOpeningError(), "Failed to connect to the local server as the temporary admin user.");
  ASSERT_TRUE(WaitFor([&] { return opening->IsFinished(); }, 30000));
  EXPECT_TRUE(opening->AccountCreated());
  EXPECT_EQ(FindTopLevel<Administration>(), nullptr);
  EXPECT_FALSE(TavrinDC::Instance()->IsConnected());
  EXPECT_TRUE(WaitFor([&] { return LogIn(opening->Account()) != ResultCode::Ok; }, 10000));

  // An engine that never answers: after five seconds the code is unknown. The account is deleted
  // all the same, should the answer come late.
  auto silent = std::make_shared<TavrinServer>();
  const auto started = std::chrono::steady_clock::now();
  opening = open({silent, serverPort_, thumbprint});
  EXPECT_EQ(TakeOpeningError(), "Failed to create temporary admin user. Result: <unknown>");
  EXPECT_GE(std::chrono::steady_clock::now() - started, TemporaryAdministration::kStepTimeout);
  ASSERT_TRUE(WaitFor([&] { return opening->IsFinished(); }, 30000));
  EXPECT_FALSE(opening->AccountCreated());

  // An engine that has stopped refuses the account: nothing to connect to, nothing to delete.
  const std::shared_ptr<TavrinServer> stopped = Engine();
  Click("btnToggleServer");
  ASSERT_TRUE(ServerStatusIs("Status: Offline"));
  opening = open({stopped, serverPort_, thumbprint});
  EXPECT_EQ(TakeOpeningError(), "Failed to create temporary admin user. Result: Failed");
  ASSERT_TRUE(WaitFor([&] { return opening->IsFinished(); }, 30000));
  EXPECT_FALSE(opening->AccountCreated());
}

TEST_F(TemporaryAdministrationTest, ClosingTheHostWindowEndsAnOpenAdministration) {
  StartHostedServer();
  QPointer<Administration> admin = OpenThroughTheButton();
  ASSERT_TRUE(admin);
  const TemporaryAdministrator account = window_->AdministrationOperation()->Account();
  ASSERT_EQ(LogIn(account), ResultCode::Ok);
  // The administration window and its controller go first, then the engine stops.
  window_->close();
  EXPECT_TRUE(admin.isNull());
  EXPECT_EQ(window_->Server()->State(), TavrinServer::Status::Offline);
  window_.reset();
  EXPECT_EQ(TavrinDC::Instance(), nullptr);
}

}  // namespace
}  // namespace tavrin::uitest
