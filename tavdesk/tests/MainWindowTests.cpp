// The main window against a hosted server, with the controller on its worker and the Qt views:
// the title and the Administration items before, during and after a connection made through the
// connection dialog, the title following the language, the workspace selector with its views and
// tabs, the views' requests reaching the tabs and the tree, the server's databases reaching the
// tabs, and closing twice shutting down once.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>

#include <ctime>
#include <thread>

#include "Common/crypto/LogInToken.h"
#include "Common/files/UtilsPaths.h"
#include "Common/files/UtilsWorkspaces.h"
#include "Common/tests/TransportTestSupport.h"
#include "TestSupport/Process.h"
#include "TestSupport/Workspaces.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/ActiveFileOperationsUC.h"
#include "UI/Controls/InDepthWorkspaceView.h"
#include "UI/Controls/MainWindowTabs/UCTabHistory.h"
#include "UI/Controls/MainWindowTabs/UCTabIgnoreRules.h"
#include "UI/Controls/MainWindowTabs/UCTabRepositoryLinks.h"
#include "UI/Controls/MainWindowTabs/UCTabSettings.h"
#include "UI/Controls/RepositoryLinksUC.h"
#include "UI/Controls/WorkspaceTabs.h"
#include "UI/Controls/WorkspaceViews.h"
#include "UI/Localization/UIText.h"
#include "UI/QtControllerViews.h"
#include "UI/QtDispatcher.h"
#include "UI/Windows/About.h"
#include "UI/Windows/Administration/Administration.h"
#include "UI/Windows/ConnectToServer.h"
#include "UI/Windows/CreateWorkspace.h"
#include "UI/Windows/EditRepositoryMapEntry.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/Windows/RemoveWorkspace.h"
#include "UI/Windows/WindowGallery.h"
#include "UI/tests/DialogTestSupport.h"
#include "Workspace/disk/DiskRequests.h"
#include "tavdesk/MainWindow.h"

namespace tavrin::uitest {
namespace {

using workspacetest::kLiveAdmin;
using workspacetest::kLivePassword;
using workspacetest::UniqueName;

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

  QComboBox* Selector() const { return window_->findChild<QComboBox*>("cbWorkspaceNames"); }
  QStringList SelectorItems() const {
    QStringList items;
    for (int i = 0; i < Selector()->count(); ++i) items << Selector()->itemText(i);
    return items;
  }
  template <class W>
  W* Tab(const char* name) const {
    return window_->findChild<W*>(name);
  }
  // Creates a workspace of the repository "Game" through the controller, as the create dialog does.
  void CreateWorkspace(const std::string& name, const fs::path& folder) {
    RepositoryMap map("Game-main");
    map.Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
    bool done = false;
    controller_->CreateWorkspace(name, (folder / name).string(), map, std::nullopt, std::nullopt, window_.get(),
                                 [&] { done = true; });
    ASSERT_TRUE(WaitFor([&] { return done; }, 60000)) << name;
    ASSERT_TRUE(controller_->GetWorkspace(name)) << name;
  }

  QtControllerViews views_;
  std::unique_ptr<TavrinDC> controller_;
  std::unique_ptr<MainWindow> window_;
};

// Connected to a hosted server through the dialog, with a folder for the workspaces.
class ConnectedMainWindowTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    server_.Start();
    folders_ = MakeTempDir("desk-workspaces");
    ConnectThroughTheDialog(server_);
    ASSERT_TRUE(WaitFor([&] { return controller_->IsConnected(); }, 30000));
  }
  void TearDown() override {
    MainWindowTest::TearDown();
    std::error_code ec;
    fs::remove_all(folders_, ec);
  }
  workspacetest::LiveServer server_;
  fs::path folders_;
};

// Counts the refreshes a workspace ran (each ends with a change-list update). Take waits until
// every request queued on the workspace so far has run and returns the count since the last Take.
class RefreshCounter {
 public:
  explicit RefreshCounter(std::shared_ptr<WorkspaceReader> workspace) : workspace_(std::move(workspace)) {
    handle_ = workspace_->AddChangeListsUpdatedHandler([this] { ++count_; });
  }
  ~RefreshCounter() { workspace_->RemoveHandler(handle_); }
  int Take() {
    auto barrier =
        std::make_shared<RequestInvoke>([](Workspace&) -> std::shared_ptr<const TavrinResult> { return nullptr; });
    workspace_->AddRequest(barrier);
    EXPECT_TRUE(WaitFor([&] { return barrier->Completed(); }, 60000));
    return count_.exchange(0);
  }

 private:
  std::shared_ptr<WorkspaceReader> workspace_;
  std::atomic<int> count_{0};
  int handle_ = 0;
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
  window_->OnUpdateCurrentWorkspaceStatusUI();  // a status tick without a workspace changes nothing
  EXPECT_EQ(window_->findChild<QLabel*>("tbWorkspaceStatus")->text(), "Workspace status:");

  workspacetest::LiveServer server;
  server.Start();
  ConnectThroughTheDialog(server);
  const QString connected =
      QString("Tavrin SCM - Connected as '%1' on '%2'.").arg(kLiveAdmin, server.Endpoint().c_str());
  ASSERT_TRUE(WaitFor([&] { return window_->windowTitle() == connected; }, 30000))
      << window_->windowTitle().toStdString();
  EXPECT_TRUE(AdministrationEnabled(true));

  // The language changes the title with the same login and endpoint, and the menus.
  ApplyCulture("fr-FR");
  const std::string french = UIText::GetByKey(
      "MainWindow_Title_Format", UIText::GetByKey("MainWindow_Status_Connected_Format", kLiveAdmin, server.Endpoint()));
  ASSERT_TRUE(WaitFor([&] { return window_->windowTitle().toStdString() == french; }))
      << window_->windowTitle().toStdString();
  EXPECT_EQ(window_->findChild<QAction*>("miConnect")->text().toStdString(),
            UIText::GetByKey("MainWindow_Menu_Connect"));
  ApplyCulture("en-US");
  ASSERT_TRUE(WaitFor([&] { return window_->windowTitle() == connected; }));

  window_->findChild<QAction*>("miDisconnect")->trigger();
  ASSERT_TRUE(WaitFor([&] { return window_->windowTitle() == "Tavrin SCM - Not connected"; }, 30000));
  EXPECT_TRUE(AdministrationEnabled(false));
  EXPECT_EQ(window_->findChild<QComboBox*>("cbWorkspaceNames")->count(), 0);
  EXPECT_EQ(window_->findChild<QLabel*>("tbWorkspaceStatus")->text(), "Workspace status:");
}

TEST_F(ConnectedMainWindowTest, TheSelectorShowsEachWorkspaceWithOneRefreshPerSelection) {
  // Added, a workspace is selected; the selector lists the names in the language's order.
  CreateWorkspace("beta", folders_);
  CreateWorkspace("Alpha", folders_);
  ASSERT_TRUE(WaitFor([&] { return Selector()->count() == 2; }));
  EXPECT_EQ(SelectorItems(), (QStringList{"Alpha", "beta"}));
  EXPECT_EQ(Selector()->currentText(), "Alpha");
  EXPECT_EQ(window_->SelectedWorkspace(), "Alpha");
  const auto alpha = controller_->GetWorkspace("Alpha");
  const auto beta = controller_->GetWorkspace("beta");
  RefreshCounter alphaRefreshes(alpha), betaRefreshes(beta);
  alphaRefreshes.Take();
  betaRefreshes.Take();

  // A selection: one refresh of that workspace, its views in the hosts, the tabs pointed at it.
  Selector()->setCurrentIndex(1);
  EXPECT_EQ(window_->SelectedWorkspace(), "beta");
  EXPECT_EQ(betaRefreshes.Take(), 1);
  EXPECT_EQ(alphaRefreshes.Take(), 0);
  EXPECT_EQ(Tab<ViewHost>("gridInDepthView")->Shown(), window_->InDepthView("beta"));
  EXPECT_EQ(Tab<ViewHost>("gridStashes")->Shown(), window_->StashView("beta"));
  auto* changes = Tab<UCTabWorkspaceChanges>("ucWorkspaceChanges");
  EXPECT_EQ(changes->ChangeListView(), window_->ChangeListView("beta"));
  for (ReconcileWorkspaceView* view : changes->ReconcileViewsShown()) {
    ASSERT_TRUE(view);
    EXPECT_EQ(view->GetWorkspace(), beta);
  }
  EXPECT_EQ(Tab<ActiveFileOperationsUC>("activeOps")->ShownWorkspace(), beta);
  EXPECT_EQ(Tab<UCTabRepositoryLinks>("ucTabRepositoryLinks")->ShownWorkspace(), "beta");
  EXPECT_EQ(Tab<UCTabIgnoreRules>("ucTabIgnoreRules")->ShownWorkspace(), "beta");
  EXPECT_EQ(Tab<UCTabHistory>("ucHistoryTab")->Filters().WorkspaceName, "beta");
  EXPECT_EQ(Tab<UCTabSettings>("ucTabSettings")->ShownWorkspace(), beta);
  // The status line names the state of the selected workspace.
  auto* status = window_->findChild<QLabel*>("tbWorkspaceStatus");
  const QString online = QString::fromStdString(UIText::GetByKey("MainWindow_WorkspaceStatus_Label_Format", "Online"));
  EXPECT_TRUE(WaitFor([&] { return status->text() == online; }, 30000)) << status->text().toStdString();
  {
    // While a request runs: its status, and its additional information on one line.
    std::atomic<bool> release{false};
    std::shared_ptr<RequestInvoke> busy;
    busy = std::make_shared<RequestInvoke>([&](Workspace&) -> std::shared_ptr<const TavrinResult> {
      busy->OverrideStatusMessage(true, "Busy", "one\r\ntwo\nthree");
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return nullptr;
    });
    beta->AddRequest(busy);
    EXPECT_TRUE(WaitFor([&] { return status->text() == "Workspace status: Busy, one two three"; }))
        << status->text().toStdString();
    release = true;
    ASSERT_TRUE(WaitFor([&] { return busy->Completed(); }));
    EXPECT_TRUE(WaitFor([&] { return status->text() == online; })) << status->text().toStdString();
  }
  // Every selection queues one, the same workspace again too; a workspace the controller does
  // not know changes nothing.
  Selector()->setCurrentIndex(0);
  Selector()->setCurrentIndex(1);
  window_->UI_OnWorkspaceSelected("beta");
  window_->UI_OnWorkspaceSelected("gone");
  EXPECT_EQ(window_->SelectedWorkspace(), "beta");
  EXPECT_EQ(betaRefreshes.Take(), 2);
  EXPECT_EQ(alphaRefreshes.Take(), 1);

  // Removing a workspace that is not selected keeps the selection, which the selector shows again
  // (one more refresh); its views go.
  controller_->RemoveWorkspaceByName("Alpha", false);
  ASSERT_TRUE(WaitFor([&] { return Selector()->count() == 1; }));
  EXPECT_EQ(window_->SelectedWorkspace(), "beta");
  EXPECT_EQ(window_->InDepthView("Alpha"), nullptr);
  EXPECT_EQ(window_->ChangeListView("Alpha"), nullptr);
  EXPECT_EQ(betaRefreshes.Take(), 1);

  // A disconnection empties the selector, the hosts and the tabs.
  window_->findChild<QAction*>("miDisconnect")->trigger();
  ASSERT_TRUE(WaitFor([&] { return window_->windowTitle() == "Tavrin SCM - Not connected"; }, 30000));
  EXPECT_EQ(Selector()->count(), 0);
  EXPECT_FALSE(window_->SelectedWorkspace());
  EXPECT_TRUE(window_->WorkspaceNames().empty());
  EXPECT_EQ(window_->InDepthView("beta"), nullptr);
  EXPECT_EQ(Tab<ViewHost>("gridInDepthView")->Shown(), nullptr);
  EXPECT_EQ(Tab<ViewHost>("gridStashes")->Shown(), nullptr);
  EXPECT_EQ(changes->ChangeListView(), nullptr);
  for (ReconcileWorkspaceView* view : changes->ReconcileViewsShown()) EXPECT_FALSE(view);
  EXPECT_EQ(Tab<ActiveFileOperationsUC>("activeOps")->ShownWorkspace(), nullptr);
  EXPECT_FALSE(Tab<UCTabRepositoryLinks>("ucTabRepositoryLinks")->ShownWorkspace());
  EXPECT_FALSE(Tab<UCTabIgnoreRules>("ucTabIgnoreRules")->ShownWorkspace());
  EXPECT_EQ(status->text(), "Workspace status:");
}

// Measures how long the user-interface thread's event loop goes without turning: a timer that
// fires as often as it can records the longest gap between two of its ticks, in the thread's own
// CPU time (the work the thread did without coming back to its loop; time it spent waiting for a
// core on a busy machine is not the window's doing) and on the wall clock (for the message).
class EventLoopLatency : public QObject {
 public:
  EventLoopLatency() {
    last_ = std::chrono::steady_clock::now();
    lastCpu_ = ThreadCpuTime();
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    connect(&timer_, &QTimer::timeout, this, [this] {
      const auto now = std::chrono::steady_clock::now();
      const auto cpu = ThreadCpuTime();
      longest_ = std::max(longest_, now - last_);
      longestCpu_ = std::max(longestCpu_, cpu - lastCpu_);
      last_ = now;
      lastCpu_ = cpu;
      ++ticks_;
    });
    timer_.start();
  }
  // The longest gap in the user-interface thread's CPU time.
  std::chrono::milliseconds Longest() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(longestCpu_);
  }
  std::chrono::milliseconds LongestWall() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
  }
  int Ticks() const { return ticks_; }

 private:
  static std::chrono::nanoseconds ThreadCpuTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }

  QTimer timer_;
  std::chrono::steady_clock::time_point last_;
  std::chrono::nanoseconds lastCpu_{};
  std::chrono::steady_clock::duration longest_{};
  std::chrono::nanoseconds longestCpu_{};
  int ticks_ = 0;
};

// Thousands of pending operations arriving in the shown workspace (as a command-line add of a
// whole folder brings them: marked, then listed by the server) never keep the window's event loop
// from turning for long: its longest pause is well under the time the workspace itself takes to
// take them in, and afterwards the tree shows every file marked and the side tab lists each
// operation.
TEST_F(ConnectedMainWindowTest, TheWindowStaysResponsiveWhileThousandsOfOperationsArrive) {
  constexpr int kFiles = 5000;
  const std::string name = UniqueName("many");
  CreateWorkspace(name, folders_);
  ASSERT_TRUE(WaitFor([&] { return window_->SelectedWorkspace() == name; }));
  const std::shared_ptr<WorkspaceReader> workspace = controller_->GetWorkspace(name);
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back("/bulk/file" + std::to_string(i) + ".txt");
    workspacetest::WriteFile(folders_ / name / paths.back().substr(1), "bulk " + std::to_string(i));
  }
  auto reconcile = std::make_shared<RequestReconcileDirectory>(workspace->WorkspacePath(), true, false);
  workspace->AddRequest(reconcile);
  ASSERT_TRUE(WaitFor([&] { return reconcile->Completed(); }, 120000));
  InDepthWorkspaceView* tree = window_->InDepthView(name);
  ASSERT_TRUE(tree);
  // The folder open, so that every file has a row.
  ASSERT_TRUE(WaitFor([&] { return tree->VisibleItems().size() >= 2; }));
  for (WorkspaceView::WorkspaceListViewItem* row : tree->VisibleItems())
    if (auto* folder = row->AsDirectory(); folder && folder->Parent) folder->ToggleButton_Click();
  ASSERT_TRUE(WaitFor([&] { return tree->VisibleItems().size() >= kFiles + 2; }, 60000));
  auto* activeOps = Tab<ActiveFileOperationsUC>("activeOps");
  ASSERT_EQ(activeOps->Rows().rowCount(), 0);

  EventLoopLatency latency;
  const auto started = std::chrono::steady_clock::now();
  auto mark = std::make_shared<RequestMarkForAdd>();
  for (const std::string& path : paths) mark->FileWUIDs.push_back(Utils::GenerateUID(path));
  workspace->AddRequest(mark);
  auto refresh = std::make_shared<RequestRefreshWorkspace>();
  workspace->AddRequest(refresh);
  ASSERT_TRUE(WaitFor([&] { return refresh->Completed(); }, 300000));
  const auto takenIn = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(mark->Result() == nullptr || mark->Result()->Code == ResultCode::Ok) << mark->Result()->ToString();
  auto markedRows = [&] {
    int marked = 0;
    for (WorkspaceView::WorkspaceListViewItem* row : tree->VisibleItems())
      if (auto* file = row->AsFile();
          file && (file->File->Flags() & 0x40) && file->LastChangeCount == file->File->ChangeCounter())
        ++marked;
    return marked;
  };
  EXPECT_TRUE(WaitFor([&] { return markedRows() == kFiles; }, 60000)) << markedRows();
  EXPECT_TRUE(WaitFor([&] { return activeOps->Rows().rowCount() == kFiles; }, 60000)) << activeOps->Rows().rowCount();
  const auto workspaceTime = std::chrono::duration_cast<std::chrono::milliseconds>(takenIn);
  EXPECT_GT(latency.Ticks(), 2);
  EXPECT_LT(latency.Longest() * 2, workspaceTime)
      << "the event loop paused for " << latency.Longest().count() << " ms of work (" << latency.LongestWall().count()
      << " ms on the clock) while the workspace took " << workspaceTime.count() << " ms to take the operations in";
}

// The same arrival from another process, as a user meets it: `tavcli add` of a whole folder run
// on the workspace the window shows, the folder's files already in the tree. The window learns of
// the operations from what that process saved and from the server; its event loop never pauses as
// long as the command took, and the tree and the side tab end up showing every operation (the side
// tab once listed only those that had entered when it looked, for good).
class OperationsFromAnotherProcessTest : public ConnectedMainWindowTest, public ::testing::WithParamInterface<int> {};

TEST_P(OperationsFromAnotherProcessTest, TheWindowStaysResponsiveWhileTavcliAddsAFolder) {
  const int files = GetParam();
  const std::string name = UniqueName("bulk");
  CreateWorkspace(name, folders_);
  ASSERT_TRUE(WaitFor([&] { return window_->SelectedWorkspace() == name; }));
  const std::shared_ptr<WorkspaceReader> workspace = controller_->GetWorkspace(name);
  const fs::path folder = folders_ / name / "bulk";
  for (int i = 0; i < files; ++i)
    workspacetest::WriteFile(folder / ("file" + std::to_string(i) + ".txt"), "bulk " + std::to_string(i));
  auto reconcile = std::make_shared<RequestReconcileDirectory>(workspace->WorkspacePath(), true, false);
  workspace->AddRequest(reconcile);
  ASSERT_TRUE(WaitFor([&] { return reconcile->Completed(); }, 120000));
  InDepthWorkspaceView* tree = window_->InDepthView(name);
  ASSERT_TRUE(tree);
  ASSERT_TRUE(WaitFor([&] { return tree->VisibleItems().size() >= 2; }));
  for (WorkspaceView::WorkspaceListViewItem* row : tree->VisibleItems())
    if (auto* directory = row->AsDirectory(); directory && directory->Parent) directory->ToggleButton_Click();
  ASSERT_TRUE(WaitFor([&] { return tree->VisibleItems().size() >= static_cast<std::size_t>(files) + 2; }, 60000));
  auto* activeOps = Tab<ActiveFileOperationsUC>("activeOps");
  ASSERT_EQ(activeOps->Rows().rowCount(), 0);

  // The command-line client signs in with a saved login of its own, in the same application-data
  // folder, so that it finds the workspace.
  auto tavcli = [&](std::vector<std::string> arguments) {
    testsupport::ProcessStart start;
    arguments.insert(arguments.begin(), TAVCLI_PROGRAM);
    start.Arguments = std::move(arguments);
    start.Environment =
        testsupport::EnvironmentWith({"TAVRIN_SCM_APPDATA=" + appData_.string()}, {"TAVRIN_SCM_APPDATA"});
    start.Output = testsupport::Redirect::Null();
    return start;
  };
  const testsupport::ProcessResult login = testsupport::RunToEnd(
      tavcli({"login", "--server:" + server_.Endpoint(), std::string("--user:") + kLiveAdmin,
              std::string("--pass:") + kLivePassword, "--servercertthumbprint:" + server_.Thumbprint()}));
  ASSERT_EQ(login.exitCode, 0) << login.err;

  EventLoopLatency latency;
  const auto started = std::chrono::steady_clock::now();
  testsupport::Process add(tavcli({"add", "--workspace:" + name, "--directory:" + folder.string()}));
  ASSERT_TRUE(add.Started()) << add.Error();
  ASSERT_TRUE(WaitFor([&] { return add.Ended(); }, 300000));
  const auto commandTime =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(add.Wait(), 0);
  auto markedRows = [&] {
    int marked = 0;
    for (WorkspaceView::WorkspaceListViewItem* row : tree->VisibleItems())
      if (auto* file = row->AsFile();
          file && (file->File->Flags() & 0x40) && file->LastChangeCount == file->File->ChangeCounter())
        ++marked;
    return marked;
  };
  EXPECT_TRUE(WaitFor([&] { return markedRows() == files; }, 120000)) << markedRows();
  EXPECT_TRUE(WaitFor([&] { return activeOps->Rows().rowCount() == files; }, 120000)) << activeOps->Rows().rowCount();
  RecordProperty("LongestPauseMs", static_cast<int>(latency.Longest().count()));
  RecordProperty("LongestPauseWallMs", static_cast<int>(latency.LongestWall().count()));
  RecordProperty("CommandMs", static_cast<int>(commandTime.count()));
  EXPECT_GT(latency.Ticks(), 2);
  EXPECT_LT(latency.Longest(), commandTime)
      << "the event loop paused for " << latency.Longest().count() << " ms of work (" << latency.LongestWall().count()
      << " ms on the clock) while the command took " << commandTime.count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(Files, OperationsFromAnotherProcessTest, ::testing::Values(2000, 5000));

TEST_F(ConnectedMainWindowTest, TheServersDatabasesReachTheTabs) {
  auto* activeOps = Tab<ActiveFileOperationsUC>("activeOps");
  auto* settings = Tab<UCTabSettings>("ucTabSettings");
  // The users the connection read are the active operations' users.
  ASSERT_TRUE(WaitFor([&] { return activeOps->Users() && activeOps->Users() == controller_->GetUserDatabase(); }));
  CreateWorkspace("shown", folders_);
  ASSERT_TRUE(WaitFor([&] { return window_->SelectedWorkspace() == "shown"; }));

  // A new user database: the tab takes it and refreshes the selected workspace's operations.
  const auto users = controller_->GetUserDatabase();
  controller_->AddRequest(std::make_shared<TavrinDC::RequestGetUserDatabase>());
  ASSERT_TRUE(WaitFor([&] { return controller_->GetUserDatabase() != users; }, 30000));
  EXPECT_TRUE(WaitFor([&] { return activeOps->Users() == controller_->GetUserDatabase(); }));
  EXPECT_EQ(activeOps->ShownWorkspace(), controller_->GetWorkspace("shown"));

  // A new file-server database: the settings tab shows the selected workspace with it.
  const auto fileServers = controller_->GetFSDatabase();
  controller_->AddRequest(std::make_shared<TavrinDC::RequestGetFSDatabase>());
  ASSERT_TRUE(WaitFor([&] { return controller_->GetFSDatabase() != fileServers; }, 30000));
  EXPECT_TRUE(WaitFor([&] { return settings->ShownFileServers() == controller_->GetFSDatabase(); }));
  EXPECT_EQ(settings->ShownWorkspace(), controller_->GetWorkspace("shown"));
}

TEST_F(ConnectedMainWindowTest, EachAdministrationItemOpensTheAdministrationWindowAtItsTab) {
  TavrinDC::SetInstance(controller_.get());
  ASSERT_TRUE(WaitFor([&] { return AdministrationEnabled(true); }));
  for (int tab = 0; tab < 5; ++tab) {
    SCOPED_TRACE(kAdministrationItems[tab]);
    window_->findChild<QAction*>(kAdministrationItems[tab])->trigger();
    QPointer<Administration> admin;
    ASSERT_TRUE(WaitFor([&] { return (admin = FindTopLevel<Administration>()) != nullptr; }));
    EXPECT_EQ(admin->Tabs()->currentIndex(), tab);
    EXPECT_EQ(admin->parentWidget(), window_.get());
    EXPECT_TRUE(admin->isModal());
    // It shows the connected server: its default file server.
    EXPECT_TRUE(WaitFor([&] { return admin->FileServerRows().Find("FS-DEFAULT") >= 0; }));
    admin->close();
    ASSERT_TRUE(WaitFor([&] { return admin.isNull(); }));
  }
  TavrinDC::SetInstance(nullptr);
}

TEST_F(ConnectedMainWindowTest, TheViewsRequestsReachTheTabsAndTheTree) {
  CreateWorkspace("nav", folders_);
  ASSERT_TRUE(WaitFor([&] { return window_->SelectedWorkspace() == "nav"; }));
  const auto workspace = controller_->GetWorkspace("nav");
  std::ofstream(folders_ / "nav" / "a.txt") << "a";
  auto reconcile = std::make_shared<RequestReconcileDirectory>(workspace->WorkspacePath(), true, false);
  workspace->AddRequest(reconcile);
  ASSERT_TRUE(WaitFor([&] { return reconcile->Completed(); }, 30000));
  const auto file = workspace->GetWorkspaceFileByWUID(Utils::GenerateUID("/a.txt"));
  ASSERT_TRUE(file);

  // Each request of a view selects its tab.
  auto* tabs = Tab<QTabWidget>("theTabControl");
  InDepthWorkspaceView* tree = window_->InDepthView("nav");
  ChangeListsView_UC* changeLists = window_->ChangeListView("nav");
  const std::pair<std::function<void()>, const char*> requests[] = {
      {[&] { Q_EMIT tree->ShowHistoryRequested(); }, "TabHistory"},
      {[&] { Q_EMIT tree->ShowStashRequested(); }, "tabStashes"},
      {[&] { Q_EMIT tree->ShowWorkspaceChangesRequested(); }, "TabChangeLists"},
      {[&] { Q_EMIT tree->ShowActiveOperationsRequested("Game", "/a.txt", "root"); }, "TabFileOps"},
      {[&] { Q_EMIT changeLists->ShowHistoryRequested(); }, "TabHistory"},
  };
  for (const auto& [request, tab] : requests) {
    tabs->setCurrentIndex(5);
    request();
    EXPECT_EQ(tabs->currentWidget()->objectName(), tab);
  }

  // A file chosen in a view is the history's and the ignore rules' file.
  Q_EMIT tree->WorkspaceFileSelected(workspace, file);
  EXPECT_EQ(Tab<UCTabHistory>("ucHistoryTab")->SelectedWUID(), file->WUID());
  EXPECT_EQ(Tab<UCTabHistory>("ucHistoryTab")->Filters().TargetUID, file->WUID());
  EXPECT_TRUE(Tab<UCTabIgnoreRules>("ucTabIgnoreRules")->ShownLink());
  // So is the file whose row is selected in the tree.
  Tab<UCTabHistory>("ucHistoryTab")->OnWorkspaceDirectorySelected(workspace, 0);
  tree->UpdateUI();
  const auto& rows = tree->VisibleItems();
  auto row = std::find_if(rows.begin(), rows.end(), [&](auto* r) { return r->AsFile() && r->AsFile()->File == file; });
  ASSERT_NE(row, rows.end());
  tree->SelectRow(*row);
  EXPECT_EQ(Tab<UCTabHistory>("ucHistoryTab")->SelectedWUID(), file->WUID());
  EXPECT_FALSE(Tab<UCTabHistory>("ucHistoryTab")->SelectedIsDirectory());

  // A change-list view's request to show a file: the first tab, the file selected in the tree.
  tabs->setCurrentIndex(3);
  Q_EMIT changeLists->WorkspaceFileNavigationRequested(workspace, file);
  EXPECT_EQ(tabs->currentIndex(), 0);
  EXPECT_EQ(Tab<ViewHost>("gridInDepthView")->Shown(), tree);
  EXPECT_EQ(tree->SelectedFile(), file);
  EXPECT_FALSE(window_->RequestGotoWorkspaceFile(workspace, nullptr));
  EXPECT_FALSE(window_->RequestGotoWorkspaceFile(nullptr, file));
}

// ---- Creating and removing workspaces through the Workspaces menu ----

class WorkspaceMenuTest : public ConnectedMainWindowTest {
 protected:
  void SetUp() override {
    ConnectedMainWindowTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    // The entry dialog offers the repositories the controller read after the connection.
    ASSERT_TRUE(WaitFor(
        [&] {
          const auto table = controller_->RepositoryBranches();
          return !table.empty() && table.front().first == "Game" && !table.front().second.empty();
        },
        30000));
    // The dialog proposes its primary file server from the file-server database, which the
    // controller fetches in a request of its own queued after the connection: it may still be
    // missing when the repositories are there.
    ASSERT_TRUE(WaitFor(
        [&] {
          const auto fileServers = controller_->GetFSDatabase();
          return fileServers && fileServers->GetFileServerInfo("FS-DEFAULT");
        },
        30000));
  }
  void Run(const std::shared_ptr<Request>& request) {
    controller_->AddRequest(request);
    ASSERT_TRUE(WaitFor([&] { return request->Completed(); }, 30000));
    if (request->Result()) {
      ASSERT_EQ(request->Result()->Code, ResultCode::Ok) << request->Result()->ToString();
    }
  }
  void UploadMap(const std::string& name, const std::vector<RepositoryMap::Entry>& entries) {
    auto upload = std::make_shared<TavrinDC::RequestUploadRepositoryMap>();
    upload->Map.Name = name;
    for (const auto& entry : entries) upload->Map.Entries->push_back(entry);
    Run(upload);
    ASSERT_TRUE(WaitFor([&] {
      const auto info = controller_->ServerInfo();
      return info && info->RepositoryMaps && info->RepositoryMaps->Find(name);
    }));
  }
  tavrin::CreateWorkspace* OpenCreate() {
    window_->findChild<QAction*>("miCreateWorkspace")->trigger();
    tavrin::CreateWorkspace* dialog = WaitForWindow<tavrin::CreateWorkspace>();
    EXPECT_TRUE(dialog);
    if (dialog) {
      EXPECT_EQ(dialog->parentWidget(), window_.get());
    }
    return dialog;
  }
  template <class W>
  static W* Child(QWidget* dialog, const char* name) {
    return dialog->findChild<W*>(name);
  }
  static QString Text(QWidget* dialog, const char* name) { return Child<QLineEdit>(dialog, name)->text(); }
  static QStringList Items(QWidget* dialog, const char* name) {
    QStringList items;
    auto* box = Child<QComboBox>(dialog, name);
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
    return items;
  }
  // Presses Create and waits until the workspace is loaded and its first refresh is over.
  void Create(tavrin::CreateWorkspace* dialog, const std::string& name) {
    Child<QPushButton>(dialog, "btnCreate")->click();
    ASSERT_TRUE(WaitFor([] { return FindTopLevel<tavrin::CreateWorkspace>() == nullptr; }));
    ASSERT_TRUE(WaitFor([&] { return controller_->GetWorkspace(name) != nullptr; }, 30000));
    ASSERT_TRUE(WaitFor([] { return FindTopLevel<ProcessingRequest>() == nullptr; }, 60000));
    EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);
  }
  static std::optional<WorkspaceDesc> Saved(const std::string& name) {
    auto desc = Utils::GetWorkspaceDescription<WorkspaceDesc>(name);
    return desc ? std::optional<WorkspaceDesc>(*desc) : std::nullopt;
  }
  // Selects the workspace, opens the remove dialog over the window and answers it.
  void Remove(const std::string& name, bool deleteFiles, bool confirm) {
    ASSERT_TRUE(WaitFor([&] { return Selector()->findText(QString::fromStdString(name)) >= 0; }));
    Selector()->setCurrentIndex(Selector()->findText(QString::fromStdString(name)));
    ASSERT_EQ(window_->SelectedWorkspace(), name);
    window_->findChild<QAction*>("miRemoveSelectedWorkspace")->trigger();
    RemoveWorkspace* dialog = WaitForWindow<RemoveWorkspace>();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->parentWidget(), window_.get());
    EXPECT_EQ(dialog->WorkspaceName, name);
    auto* box = Child<QCheckBox>(dialog, "bDeleteWorkspaceFiles");
    EXPECT_FALSE(box->isChecked());
    box->setChecked(deleteFiles);
    if (confirm)
      QTest::keyClick(dialog, Qt::Key_Return);
    else
      QTest::keyClick(dialog, Qt::Key_Escape);
    ASSERT_TRUE(WaitFor([] { return FindTopLevel<RemoveWorkspace>() == nullptr; }));
  }
};

TEST_F(WorkspaceMenuTest, CreateProposesNamesFoldersMapsAndFileServers) {
  UploadMap("Game", {{"/", "Game", "main"}});
  UploadMap("Art", {{"/", "Game", "main"}, {"/art", "Game", "main"}});
  // FS-DEFAULT known by a name the client did not use, and a second file server.
  std::shared_ptr<const FileServerDatabase> fileServers;
  ASSERT_TRUE(WaitFor(
      [&] {
        fileServers = controller_->GetFSDatabase();
        return fileServers && fileServers->GetFileServerInfo("FS-DEFAULT");
      },
      30000));
  auto update = std::make_shared<TavrinDC::RequestUpdateFSInfo>();
  update->Info = *fileServers->GetFileServerInfo("FS-DEFAULT");
  update->Info->Endpoints = NullableStringList{std::string("localhost:8667")};
  Run(update);
  auto second = std::make_shared<TavrinDC::RequestCreateFSInfo>();
  second->Info = FileServerInfo();
  second->Info->Name = "FS-SECOND";
  second->Info->Endpoints = NullableStringList{std::string("fs2.example:9000"), std::string("fs2.example:9001")};
  second->Password = "Second.Pass-1";
  Run(second);
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto database = controller_->GetFSDatabase();
        return database && database->GetFileServerInfo("FS-SECOND") &&
               database->GetFileServerInfo("FS-DEFAULT")->Endpoints->front() == "localhost:8667";
      },
      30000));

  tavrin::CreateWorkspace* dialog = OpenCreate();
  ASSERT_TRUE(dialog);
  const QString machine = QString::fromStdString(Utils::GetMachineName());
  const QString proposed = machine + "-workspace";
  const QString workspaces =
      QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/TavrinSCM/Workspaces";
  EXPECT_EQ(Text(dialog, "WorkspaceName"), proposed);
  EXPECT_EQ(Text(dialog, "WorkspaceLocation"), workspaces + "/" + proposed);
  ASSERT_TRUE(WaitFor([&] { return Child<QLineEdit>(dialog, "WorkspaceName")->hasFocus(); }));
  // The server's maps, with the prompt and no choice.
  // (The server made a map for its repository too.)
  QStringList serverMaps;
  for (const auto& [mapName, map] : *controller_->ServerInfo()->RepositoryMaps)
    serverMaps << QString::fromStdString(mapName);
  EXPECT_EQ(Items(dialog, "cbRepositoryMaps"), serverMaps);
  EXPECT_EQ(serverMaps.mid(serverMaps.size() - 2), (QStringList{"Game", "Art"}));
  auto* maps = Child<QComboBox>(dialog, "cbRepositoryMaps");
  EXPECT_EQ(Child<QComboBox>(dialog, "cbRepositoryMaps")->currentIndex(), -1);
  EXPECT_EQ(Child<QComboBox>(dialog, "cbRepositoryMaps")->currentText(), "Select a repository map");
  // The primary: FS-DEFAULT at the host the client used first, then its own endpoint.
  const QString serverHost = QString::fromStdString(server_.Endpoint()).section(':', 0, 0);
  EXPECT_EQ(Text(dialog, "tbPrimaryFSName"), "FS-DEFAULT");
  EXPECT_FALSE(Child<QLineEdit>(dialog, "tbPrimaryFSName")->isEnabled());
  EXPECT_EQ(Items(dialog, "cbPrimaryFSEndpoint"), (QStringList{serverHost + ":8667", "localhost:8667"}));
  EXPECT_EQ(Child<QComboBox>(dialog, "cbPrimaryFSEndpoint")->currentIndex(), 0);
  // The secondaries after "None", none chosen; choosing one lists its endpoints the same way.
  auto* secondary = Child<QComboBox>(dialog, "cbSecondaryFSName");
  EXPECT_EQ(Items(dialog, "cbSecondaryFSName"), (QStringList{"None", "FS-SECOND"}));
  EXPECT_EQ(secondary->currentIndex(), -1);
  secondary->setCurrentIndex(1);
  EXPECT_EQ(Items(dialog, "cbSecondaryFSEndpoint"),
            (QStringList{serverHost + ":9000", "fs2.example:9000", "fs2.example:9001"}));
  EXPECT_EQ(Child<QComboBox>(dialog, "cbSecondaryFSEndpoint")->currentIndex(), 0);
  secondary->setCurrentIndex(0);
  EXPECT_EQ(Child<QComboBox>(dialog, "cbSecondaryFSEndpoint")->count(), 0);

  // Typing a name leaves the folder; a map renames both, the folder beside the proposed one.
  Child<QLineEdit>(dialog, "WorkspaceName")->setText("typed");
  EXPECT_EQ(Text(dialog, "WorkspaceLocation"), workspaces + "/" + proposed);
  maps->setCurrentIndex(maps->findText("Art"));
  EXPECT_EQ(Text(dialog, "WorkspaceName"), machine + "-Art");
  EXPECT_EQ(Text(dialog, "WorkspaceLocation"), workspaces + "/Art");
  auto* links = Child<RepositoryLinksUC>(dialog, "repositoryLinks");
  EXPECT_EQ(links->GetRepositoryMap(), *controller_->ServerInfo()->RepositoryMaps->Find("Art"));
  // A bare folder name has no parent: it stays.
  Child<QLineEdit>(dialog, "WorkspaceLocation")->setText("bare");
  maps->setCurrentIndex(maps->findText("Game"));
  EXPECT_EQ(Text(dialog, "WorkspaceLocation"), "bare");
  EXPECT_EQ(Text(dialog, "WorkspaceName"), machine + "-Game");

  // The folder picker sets the folder it picked; cancelling it changes nothing.
  const fs::path picked = folders_ / "picked";
  fs::create_directories(picked);
  Child<QPushButton>(dialog, "btnLocation")->click();
  ASSERT_TRUE(WaitFor([&] { return dialog->FolderPicker() && dialog->FolderPicker()->isVisible(); }));
  EXPECT_EQ(dialog->FolderPicker()->windowTitle(), "Location:");
  dialog->FolderPicker()->reject();
  ASSERT_TRUE(WaitFor([&] { return dialog->FolderPicker() == nullptr; }));
  EXPECT_EQ(Text(dialog, "WorkspaceLocation"), "bare");
  Child<QPushButton>(dialog, "btnLocation")->click();
  ASSERT_TRUE(WaitFor([&] { return dialog->FolderPicker() && dialog->FolderPicker()->isVisible(); }));
  dialog->FolderPicker()->setDirectory(QString::fromStdString(picked.string()));
  static_cast<QDialog*>(dialog->FolderPicker())->accept();  // as its Choose button does
  ASSERT_TRUE(WaitFor([&] { return Text(dialog, "WorkspaceLocation") == QString::fromStdString(picked.string()); }))
      << Text(dialog, "WorkspaceLocation").toStdString();

  // Created with the chosen server map (not custom) and the primary and secondary file servers.
  const std::string name = UniqueName("game");
  Child<QLineEdit>(dialog, "WorkspaceName")->setText(QString::fromStdString(name));
  secondary->setCurrentIndex(1);
  Child<QComboBox>(dialog, "cbSecondaryFSEndpoint")->setCurrentIndex(2);
  Create(dialog, name);
  const auto desc = Saved(name);
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->WorkspacePath, picked.string());
  EXPECT_EQ(desc->RepositoryMap->Name, "Game");
  EXPECT_FALSE(desc->RepositoryMap->Custom);
  EXPECT_EQ(desc->PrimaryFS->FSName, "FS-DEFAULT");
  EXPECT_EQ(desc->PrimaryFS->Endpoint, serverHost.toStdString() + ":8667");
  ASSERT_TRUE(desc->SecondaryFS);
  EXPECT_EQ(desc->SecondaryFS->FSName, "FS-SECOND");
  EXPECT_EQ(desc->SecondaryFS->Endpoint, "fs2.example:9001");
  EXPECT_TRUE(WaitFor([&] { return window_->SelectedWorkspace() == name; }));

  // Escape creates nothing.
  const std::size_t loaded = controller_->Workspaces().size();
  tavrin::CreateWorkspace* cancelled = OpenCreate();
  ASSERT_TRUE(cancelled);
  QTest::keyClick(cancelled, Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<tavrin::CreateWorkspace>() == nullptr; }));
  Run(std::make_shared<TavrinDC::RequestGetUserDatabase>());  // what was queued before it has run
  ASSERT_TRUE(RunPostedCalls());
  EXPECT_EQ(controller_->Workspaces().size(), loaded);
  EXPECT_EQ(FindTopLevel<ProcessingRequest>(), nullptr);
}

// A map fills the name and the folder only while the user has not typed them (or picked the folder).
TEST_F(WorkspaceMenuTest, ChoosingAMapKeepsTheNameAndFolderTheUserTyped) {
  UploadMap("Game", {{"/", "Game", "main"}});
  UploadMap("Art", {{"/", "Game", "main"}, {"/art", "Game", "main"}});
  const QString machine = QString::fromStdString(Utils::GetMachineName());
  const QString workspaces =
      QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/TavrinSCM/Workspaces";
  struct Case {
    const char* typedName;      // nullptr: left as proposed
    const char* typedLocation;  // nullptr: left as proposed
    QString name, location;     // after choosing "Game", then "Art"
  };
  const Case cases[] = {
      {nullptr, nullptr, machine + "-Art", workspaces + "/Art"},
      {"first-ws", nullptr, "first-ws", workspaces + "/Art"},
      {nullptr, "/work/typed", machine + "-Art", "/work/typed"},
      {"first-ws", "/work/typed", "first-ws", "/work/typed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.typedName ? c.typedName : "-") + " " + (c.typedLocation ? c.typedLocation : "-"));
    tavrin::CreateWorkspace* dialog = OpenCreate();
    ASSERT_TRUE(dialog);
    for (auto [field, typed] : {std::pair{"WorkspaceName", c.typedName}, {"WorkspaceLocation", c.typedLocation}}) {
      if (!typed) continue;
      auto* box = Child<QLineEdit>(dialog, field);
      box->selectAll();
      QTest::keyClicks(box, typed);
    }
    auto* maps = Child<QComboBox>(dialog, "cbRepositoryMaps");
    for (const char* map : {"Game", "Art"}) maps->setCurrentIndex(maps->findText(map));
    EXPECT_EQ(Text(dialog, "WorkspaceName"), c.name);
    EXPECT_EQ(Text(dialog, "WorkspaceLocation"), c.location);
    // The map is taken whatever was typed.
    EXPECT_EQ(Child<RepositoryLinksUC>(dialog, "repositoryLinks")->GetRepositoryMap(),
              *controller_->ServerInfo()->RepositoryMaps->Find("Art"));
    QTest::keyClick(dialog, Qt::Key_Escape);
    ASSERT_TRUE(WaitFor([] { return FindTopLevel<tavrin::CreateWorkspace>() == nullptr; }));
  }

  // A folder picked with the picker counts as the user's too.
  const fs::path picked = folders_ / "picked-before-map";
  fs::create_directories(picked);
  tavrin::CreateWorkspace* dialog = OpenCreate();
  ASSERT_TRUE(dialog);
  Child<QPushButton>(dialog, "btnLocation")->click();
  ASSERT_TRUE(WaitFor([&] { return dialog->FolderPicker() && dialog->FolderPicker()->isVisible(); }));
  dialog->FolderPicker()->setDirectory(QString::fromStdString(picked.string()));
  static_cast<QDialog*>(dialog->FolderPicker())->accept();
  ASSERT_TRUE(WaitFor([&] { return Text(dialog, "WorkspaceLocation") == QString::fromStdString(picked.string()); }));
  auto* maps = Child<QComboBox>(dialog, "cbRepositoryMaps");
  maps->setCurrentIndex(maps->findText("Game"));
  EXPECT_EQ(Text(dialog, "WorkspaceLocation"), QString::fromStdString(picked.string()));
  EXPECT_EQ(Text(dialog, "WorkspaceName"), machine + "-Game");
  QTest::keyClick(dialog, Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<tavrin::CreateWorkspace>() == nullptr; }));
}

TEST_F(WorkspaceMenuTest, CreateRefusesATakenNameThenAnInvalidMapAndRemoveKeepsOrDeletesTheFolder) {
  // Without the server's information: no maps, no prompt, no file servers but "None".
  {
    TavrinDC idle(nullptr, nullptr);
    tavrin::CreateWorkspace offline(&idle);
    offline.Initialize(QString("/given/folder"));
    EXPECT_EQ(Text(&offline, "WorkspaceLocation"), "/given/folder");
    EXPECT_EQ(Child<QComboBox>(&offline, "cbRepositoryMaps")->count(), 0);
    EXPECT_EQ(Child<QComboBox>(&offline, "cbRepositoryMaps")->currentText(), "");
    EXPECT_EQ(Text(&offline, "tbPrimaryFSName"), "");
    EXPECT_EQ(Child<QComboBox>(&offline, "cbPrimaryFSEndpoint")->count(), 0);
    EXPECT_EQ(Items(&offline, "cbSecondaryFSName"), QStringList{"None"});
  }
  tavrin::CreateWorkspace* dialog = OpenCreate();
  ASSERT_TRUE(dialog);
  const std::string name = UniqueName("mine");
  const QString location = QString::fromStdString((folders_ / name).string());
  // A name whose description exists on this machine is refused before the (empty) map.
  const std::string taken = UniqueName("taken");
  workspacetest::WriteFile(*Utils::GetWorkspaceDescriptionPath(taken), "{}");
  Child<QLineEdit>(dialog, "WorkspaceName")->setText(QString::fromStdString(taken));
  Child<QLineEdit>(dialog, "WorkspaceLocation")->setText(location);
  QTest::keyClick(Child<QLineEdit>(dialog, "WorkspaceName"), Qt::Key_Return);
  EXPECT_EQ(CloseError(), "Invalid workspace configuration / The workspace name is already taken on this machine.");
  // So is a name that cannot be a file name.
  Child<QLineEdit>(dialog, "WorkspaceName")->setText("../outside");
  Child<QPushButton>(dialog, "btnCreate")->click();
  EXPECT_EQ(CloseError(), "Invalid workspace configuration / The workspace name is already taken on this machine.");
  // Then the map: no name, then a name without entries.
  Child<QLineEdit>(dialog, "WorkspaceName")->setText(QString::fromStdString(name));
  for (const char* mapName : {"", "Mine"}) {
    SCOPED_TRACE(mapName);
    Child<QComboBox>(dialog, "cbRepositoryMaps")->setEditText(mapName);
    Child<QPushButton>(dialog, "btnCreate")->click();
    EXPECT_EQ(CloseError(),
              "Invalid workspace configuration / The repository map is either empty or has an invalid name.");
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(Text(dialog, "WorkspaceName").toStdString(), name);
    EXPECT_EQ(Text(dialog, "WorkspaceLocation"), location);
  }
  EXPECT_FALSE(controller_->GetWorkspace(name));
  // An entry added in the map editor makes the typed map valid, and custom.
  auto* links = Child<RepositoryLinksUC>(dialog, "repositoryLinks");
  links->OnClickAdd();
  EditRepositoryMapEntry* entry = WaitForWindow<EditRepositoryMapEntry>();
  ASSERT_TRUE(entry);
  Child<QComboBox>(entry, "cbSelectRepository")->setCurrentText("Game");
  EXPECT_EQ(Child<QComboBox>(entry, "cbSelectRepositoryBranch")->currentText(), "main");
  Child<QPushButton>(entry, "btnSet")->click();
  ASSERT_TRUE(WaitFor([&] { return links->GetRepositoryMap().Entries->size() == 1; }));
  Create(dialog, name);
  auto desc = Saved(name);
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->WorkspacePath, location.toStdString());
  EXPECT_EQ(desc->RepositoryMap->Name, "Mine");
  EXPECT_TRUE(desc->RepositoryMap->Custom);
  EXPECT_EQ(*desc->RepositoryMap->Entries->front(), (RepositoryMap::Entry{"/", "Game", "main"}));
  EXPECT_EQ(desc->PrimaryFS->FSName, "FS-DEFAULT");
  EXPECT_FALSE(desc->SecondaryFS);  // no secondary chosen
  EXPECT_TRUE(fs::is_directory(location.toStdString()));

  // Removal: Escape keeps the workspace; Confirm without the box keeps the folder; with it the
  // folder goes too.
  Remove(name, true, false);
  EXPECT_TRUE(controller_->GetWorkspace(name));
  const std::string metadata = controller_->GetWorkspace(name)->MetadataRoot();
  workspacetest::WriteFile(location.toStdString() + "/kept.txt", "kept");
  Remove(name, false, true);
  EXPECT_FALSE(controller_->GetWorkspace(name));
  ASSERT_TRUE(WaitFor([&] { return !Saved(name) && !fs::exists(metadata); }, 30000));
  EXPECT_TRUE(fs::exists(location.toStdString() + "/kept.txt"));

  const std::string other = UniqueName("other");
  MainWindowTest::CreateWorkspace(other, folders_);
  workspacetest::WriteFile(folders_ / other / "gone.txt", "gone");
  Remove(other, true, true);
  EXPECT_FALSE(controller_->GetWorkspace(other));
  ASSERT_TRUE(WaitFor([&] { return !Saved(other) && !fs::exists(folders_ / other); }, 30000));

  // With no workspace selected the menu item opens nothing.
  ASSERT_TRUE(WaitFor([&] { return !window_->SelectedWorkspace(); }));
  window_->findChild<QAction*>("miRemoveSelectedWorkspace")->trigger();
  ASSERT_TRUE(RunPostedCalls());
  EXPECT_EQ(FindTopLevel<RemoveWorkspace>(), nullptr);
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
  dialog->findChild<QLineEdit*>("tbServerCertificateSha256Thumbprint")
      ->setText(QString::fromStdString(server.Thumbprint()));
  dialog->findChild<QPushButton*>("btnConnect")->click();
  ErrorMessage* error = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (error = FindTopLevel<ErrorMessage>()) != nullptr; }, 120000));
  EXPECT_EQ(window_->windowTitle(), "Tavrin SCM - Not connected");
  EXPECT_TRUE(AdministrationEnabled(false));
  error->close();
}

// A create dialog opened before the controller has fetched the file servers proposes the primary
// one once they arrive, instead of creating a workspace without one.
TEST_F(MainWindowTest, TheCreateDialogProposesThePrimaryFileServerOnceTheyArrive) {
  workspacetest::LiveServer server;
  server.Start();
  ASSERT_EQ(controller_->GetFSDatabase(), nullptr);
  auto dialog = std::make_unique<tavrin::CreateWorkspace>(controller_.get(), window_.get());
  dialog->Initialize();
  auto* primary = dialog->findChild<QLineEdit*>("tbPrimaryFSName");
  auto* endpoints = dialog->findChild<QComboBox*>("cbPrimaryFSEndpoint");
  EXPECT_TRUE(primary->text().isEmpty());
  EXPECT_EQ(endpoints->count(), 0);
  ConnectThroughTheDialog(server);
  ASSERT_TRUE(WaitFor([&] { return primary->text() == "FS-DEFAULT"; }, 30000));
  EXPECT_GT(endpoints->count(), 0);
  EXPECT_FALSE(endpoints->currentText().isEmpty());
  dialog.reset();
}

TEST_F(MainWindowTest, AboutOpensOverTheWindowAndClosingTwiceShutsDownOnce) {
  window_->findChild<QAction*>("miAboutTavrin")->trigger();
  About* about = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (about = FindTopLevel<About>()) != nullptr; }));
  EXPECT_EQ(about->parentWidget(), window_.get());
  EXPECT_TRUE(about->isModal() || about->windowModality() != Qt::NonModal);
  about->close();

  auto shutdowns = [] {
    const std::string log = transporttest::TestLog::Instance().Content();
    int count = 0;
    for (auto at = log.find("Tavrin Desk Client shutdown"); at != std::string::npos;
         at = log.find("Tavrin Desk Client shutdown", at + 1))
      ++count;
    return count;
  };
  const int before = shutdowns();
  EXPECT_FALSE(window_->ShutdownStarted());
  window_->close();
  EXPECT_TRUE(window_->ShutdownStarted());
  EXPECT_EQ(shutdowns(), before + 1);
  // A second close finds the controller stopped and does nothing more.
  window_->show();
  window_->close();
  EXPECT_EQ(shutdowns(), before + 1);
}

}  // namespace
}  // namespace tavrin::uitest
