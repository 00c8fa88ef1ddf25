#pragma once
// What the desktop journeys share: the controller and the connected main window of the program as
// a user sees it, with the waits on its dialogs; and the journeys of alice's workspace, created
// through the controller, beside bobby's workspace in this process on the same hosted server.
#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <functional>
#include <memory>
#include <string>

#include "UI/Controller/TavrinDC.h"
#include "UI/QtControllerViews.h"
#include "UI/QtDispatcher.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/FileOpErrorReport.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/tests/LiveWorkspaceWindowTestSupport.h"
#include "UI/tests/UITestSupport.h"
#include "UI/tests/WorkspaceViewTestSupport.h"
#include "Workspace/ops/FileOpRequests.h"
#include "tavdesk/MainWindow.h"

namespace tavrin::uitest {

// The reconcile tab's pages, in the order of its views.
enum ReconcilePage { kAll, kModified, kExtra, kMissing, kNotLatest };

// The controller and the main window (1300 by 900, shown), made by OpenMainWindow and ended by
// CloseMainWindow, which first closes every other window still open.
class MainWindowJourney {
 protected:
  // `configure` runs on the controller before the window is made.
  void OpenMainWindow(const std::function<void(TavrinDC&)>& configure = nullptr) {
    controller_ = std::make_unique<TavrinDC>(&QtDispatcher::Instance(), &views_);
    views_.SetController(controller_.get());
    controller_->Initialize(false);
    TavrinDC::SetInstance(controller_.get());
    if (configure) configure(*controller_);
    window_ = std::make_unique<MainWindow>(controller_.get());
    window_->resize(1300, 900);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }
  void CloseMainWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (widget->isVisible() && widget != window_.get()) widget->close();
    EXPECT_TRUE(RunPostedCalls());  // the closed windows' posted work and deletions
    while (FileOpErrorReport::TryShowPendingAsync(nullptr)) {
    }
    window_.reset();
    TavrinDC::SetInstance(nullptr);
    if (controller_) controller_->Shutdown();
    controller_.reset();
  }

  template <class W>
  static W* WaitForTopLevel(int milliseconds = 60000) {
    W* window = nullptr;
    EXPECT_TRUE(WaitFor([&] { return (window = FindTopLevel<W>()) != nullptr; }, milliseconds));
    return window;
  }
  template <class W>
  static void WaitForClosed(int milliseconds = 60000) {
    ASSERT_TRUE(WaitFor([] { return FindTopLevel<W>() == nullptr; }, milliseconds));
  }
  // Waits until no progress dialog is open, and checks that no failure was shown.
  static void WaitForProgressToEnd() {
    ASSERT_TRUE(WaitFor([] { return FindTopLevel<ProcessingRequest>() == nullptr; }, 120000));
    const ErrorMessage* failure = FindTopLevel<ErrorMessage>();
    ASSERT_EQ(failure, nullptr) << failure->findChild<QLabel*>("tbMessage")->text().toStdString();
  }
  // Confirms (or declines) the question, which must have the title.
  static void Answer(const QString& title, bool confirm) {
    ConfirmAction* question = WaitForTopLevel<ConfirmAction>();
    ASSERT_TRUE(question) << title.toStdString();
    EXPECT_EQ(question->windowTitle(), title);
    auto* button = question->findChild<QPushButton*>(confirm ? "btnConfirm" : "btnCancel");
    ASSERT_TRUE(button);
    button->click();
    WaitForClosed<ConfirmAction>();
  }

  QtControllerViews views_;
  std::unique_ptr<TavrinDC> controller_;
  std::unique_ptr<MainWindow> window_;
};

// Alice connected in the main window of a server hosted in this process (with alice, bobby and
// the repository "Game"), bobby's workspace logged in beside it. CreateAliceWorkspace creates
// alice's workspace of "Game"'s branch "main" through the controller, pointed at the hosted file
// server, and waits until the window selects it.
class AliceJourneyTest : public workspacetest::SubmitTest, protected MainWindowJourney {
 protected:
  explicit AliceJourneyTest(std::string workspaceName) : workspaceName_(std::move(workspaceName)) {}

  void SetUp() override {
    appData_ = MakeTempDir("desk-appdata");
    std::string error;
    ASSERT_TRUE(Utils::SetApplicationDataPathPathOverride(appData_.string(), error)) << error;
    ApplyCulture("en-US");
    workspacetest::SubmitTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    OpenMainWindow([this](TavrinDC& controller) { ConfigureController(controller); });
    ASSERT_FALSE(HasFatalFailure());
    controller_->Connect(server_.Endpoint(), "alice", workspacetest::kAlicePass, false, std::nullopt,
                         server_.Thumbprint(), std::nullopt, false, nullptr, nullptr);
    ASSERT_TRUE(WaitFor([&] { return controller_->IsConnected(); }, 60000));
    bobby_ = std::make_unique<workspacetest::LiveWorkspace>(server_, "bobby", workspacetest::kBobbyPass);
    ASSERT_TRUE(bobby_->Ready());
    UseDefaultFileServer(*bobby_);
    folder_ = MakeTempDir("desk-alice");
  }
  void TearDown() override {
    CloseMainWindow();
    alice_.reset();
    bobby_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
    fs::remove_all(appData_, ec);
  }
  // Settings of the controller a journey needs before the window is made.
  virtual void ConfigureController(TavrinDC&) {}

  void CreateAliceWorkspace() {
    RepositoryMap map("Game-main");
    map.Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
    WorkspaceDesc::PreferredEndpoint primary;
    primary.FSName = "FS-DEFAULT";
    primary.Endpoint = "127.0.0.1:" + std::to_string(server_.FileServer()->ListeningPort());
    bool done = false;
    controller_->CreateWorkspace(workspaceName_, (folder_ / workspaceName_).string(), map, primary, std::nullopt,
                                 window_.get(), [&] { done = true; });
    ASSERT_TRUE(WaitFor([&] { return done; }, 60000));
    alice_ = controller_->GetWorkspace(workspaceName_);
    ASSERT_TRUE(alice_);
    ASSERT_TRUE(WaitFor([&] { return window_->SelectedWorkspace() == workspaceName_; }));
  }
  // Runs a request on alice's workspace outside the window (setting the scene).
  void RunOnAlice(const std::shared_ptr<Request>& request) {
    const auto result = workspacetest::RunForResult(*alice_, request);
    ASSERT_EQ(result->Code, ResultCode::Ok) << result->ToString();
  }
  fs::path AliceFile(const std::string& path) const { return folder_ / workspaceName_ / path.substr(1); }
  std::shared_ptr<WorkspaceFile> AliceNode(const std::string& path) const {
    return alice_->GetWorkspaceFileByWUID(Utils::GenerateUID(path));
  }

  const std::string workspaceName_;
  fs::path appData_, folder_;
  std::unique_ptr<workspacetest::LiveWorkspace> bobby_;
  std::shared_ptr<WorkspaceReader> alice_;
};

}  // namespace tavrin::uitest
