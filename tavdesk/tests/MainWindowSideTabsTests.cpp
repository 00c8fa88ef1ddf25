// The history, ignore-rules and repository-links tabs in the connected main window against a
// hosted server, as a user works with them: a file with three revisions (alice's import and rename,
// then bobby's edit) listed newest first with the newest change list below, narrowed to bobby's row; Ctrl+D
// on an older row compares it in the user's compare tool; the undo of bobby's change list; an
// extension added to the link's rules and a sub rule set removed; a link added to the repository
// map and applied, after which the reloaded workspace shows it; and a map that would leave the
// workspace refused before anything is queued.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeView>

#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/ChangeListsView/ChangeListsView.h"
#include "UI/Controls/MainWindowTabs/ChangeListInfoUC.h"
#include "UI/Controls/MainWindowTabs/UCTabHistory.h"
#include "UI/Controls/MainWindowTabs/UCTabIgnoreRules.h"
#include "UI/Controls/MainWindowTabs/UCTabRepositoryLinks.h"
#include "UI/Controls/RepositoryLinksUC.h"
#include "UI/Controls/WorkspaceViews.h"
#include "UI/Windows/AddExtensionToIgnore.h"
#include "UI/Windows/EditRepositoryMapEntry.h"
#include "UI/Windows/MergeResolution/MergeResolutionSessionWnd.h"
#include "UI/tests/LiveWorkspaceWindowTestSupport.h"
#include "tavdesk/MainWindow.h"

namespace tavrin::uitest {
namespace {

using workspacetest::kAlicePass;
using workspacetest::kBobbyPass;

class MainWindowSideTabsTest : public workspacetest::SubmitTest {
 protected:
  void SetUp() override {
    appData_ = MakeTempDir("ui-appdata");
    std::string error;
    ASSERT_TRUE(Utils::SetApplicationDataPathPathOverride(appData_.string(), error)) << error;
    ApplyCulture("en-US");
    workspacetest::SubmitTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitFor([&] { return server_.FileServer() != nullptr; }, 30000));
    ASSERT_EQ(server_.CreateRepository("Tools").Code, ResultCode::Ok);
    ASSERT_EQ(server_.Admin()->SetRepositoryAccess("Writers", "Tools", AccessLevel::Write, false).Code, ResultCode::Ok);
    folders_ = MakeTempDir("desk-sidetabs");
    controller_ = std::make_unique<TavrinDC>(&QtDispatcher::Instance(), &views_);
    views_.SetController(controller_.get());
    controller_->Initialize(false);
    TavrinDC::SetInstance(controller_.get());
    DiffMergeTools tools;
    tools.DiffTools->push_back(StandInTools::Both("\"%FILE1_DESC%\" \"%FILE2_DESC%\" \"%FILE1%\" \"%FILE2%\""));
    controller_->Settings().SetDiffTools(tools);
    window_ = std::make_unique<MainWindow>(controller_.get());
    window_->resize(1400, 900);
    window_->show();
    controller_->Connect(server_.Endpoint(), "alice", kAlicePass, false, std::nullopt, server_.Thumbprint(),
                         std::nullopt, false, nullptr, nullptr);
    ASSERT_TRUE(WaitFor([&] { return controller_->IsConnected() && controller_->GetUserDatabase(); }, 30000));
  }
  void TearDown() override {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (widget->isVisible() && widget != window_.get()) widget->close();
    EXPECT_TRUE(RunPostedCalls());  // the closed windows' posted work and deletions
    window_.reset();
    TavrinDC::SetInstance(nullptr);
    controller_->Shutdown();
    controller_.reset();
    workspacetest::SubmitTest::TearDown();
    std::error_code ec;
    fs::remove_all(folders_, ec);
    fs::remove_all(appData_, ec);
  }

  void Run(Workspace& workspace, std::shared_ptr<Request> request) {
    const auto result = workspacetest::RunForResult(workspace, request);
    ASSERT_EQ(result->Code, ResultCode::Ok) << result->ToString();
  }
  void SyncLatest(Workspace& workspace) {
    Run(workspace, std::make_shared<RequestRefreshWorkspace>());
    std::uint64_t newest = 0;
    for (const auto& link : workspace.Model().CopyListOfRepositoryLinks()) {
      const ChangeListArray lists = workspace.SubmittedChangeLists().CopyOf(*link);
      if (!lists.empty()) newest = std::max(newest, lists.back()->Id);
    }
    auto sync = std::make_shared<RequestSyncToRevision>();
    sync->DirectoryWUIDs = {0};
    sync->ChangeListId = newest;
    Run(workspace, sync);
  }
  void SubmitChangeListOf(Workspace& workspace, const std::string& path, const std::string& description) {
    auto submit = std::make_shared<RequestSubmitWorkspaceCL>();
    submit->ChangeList = workspace.ChangeLists().CopyWorkspaceCLContainingFile(Utils::GenerateUID(path));
    ASSERT_TRUE(submit->ChangeList);
    submit->Description = description;
    Run(workspace, submit);
  }
  // What the views are given of the workspace the controller made.
  std::shared_ptr<WorkspaceReader> Desk() const { return controller_->GetWorkspace("desk"); }
  template <class T>
  T* Find(const char* name) const {
    return window_->findChild<T*>(name);
  }
  // Waits until no progress dialog is open.
  static bool ProgressClosed() {
    return WaitFor([] { return FindTopLevel<ProcessingRequest>() == nullptr; }, 60000);
  }
  // Right-presses the list's row and triggers the named item of the menu that opens.
  static void Choose(QListWidget* list, int row, const char* item) {
    const QPoint at =
        row >= 0 ? list->visualItemRect(list->item(row)).center() : QPoint(5, list->viewport()->height() - 5);
    QTest::mouseClick(list->viewport(), Qt::RightButton, Qt::NoModifier, at);
    QMenu* menu = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (menu = FindTopLevel<QMenu>()) != nullptr && menu->isVisible(); }));
    QAction* action = menu->findChild<QAction*>(item);
    ASSERT_TRUE(action) << item;
    menu->close();
    action->trigger();
  }
  static QStringList Texts(const QListWidget* list) {
    QStringList texts;
    for (int i = 0; i < list->count(); ++i) texts << list->item(i)->text();
    return texts;
  }

  StandInTools tools_;
  fs::path appData_;
  fs::path folders_;
  QtControllerViews views_;
  std::unique_ptr<TavrinDC> controller_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowSideTabsTest, HistoryIgnoreRulesAndRepositoryLinksWorkOnTheSelectedWorkspace) {
  RepositoryMap map("Game-main");
  map.Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
  bool created = false;
  controller_->CreateWorkspace("desk", (folders_ / "desk").string(), map, std::nullopt, std::nullopt, window_.get(),
                               [&] { created = true; });
  ASSERT_TRUE(WaitFor([&] { return created && Desk(); }, 60000));
  ASSERT_TRUE(WaitFor([&] { return window_->SelectedWorkspace() == "desk"; }));
  ASSERT_TRUE(ProgressClosed());
  // The engine behind it: the test sets the scene on it directly (until the workspace reloads).
  std::shared_ptr<Workspace> desk = workspacetest::EngineOf(Desk());
  ASSERT_TRUE(desk);
  UseDefaultFileServer(*desk);
  const fs::path root = folders_ / "desk";

  // Three revisions of /src/a.txt: alice's import, her rename to /src/A.txt, bobby's edit.
  const std::uint64_t import = AddFiles(*desk, root, {{"/src/a.txt", "one\n"}, {"/src/b.txt", "b\n"}}, "import");
  ASSERT_NE(import, 0u);
  ASSERT_EQ(SubmitChangeList(*desk, import, "import")->Code, ResultCode::Ok);
  auto rename = std::make_shared<RequestRename>();
  rename->FileWUID = Utils::GenerateUID("/src/a.txt");
  rename->OldName = "a.txt";
  rename->NewName = "A.txt";
  rename->Description = "rename";
  Run(*desk, rename);
  SubmitChangeListOf(*desk, "/src/A.txt", "case");
  {
    workspacetest::LiveWorkspace bobby(server_, "bobby", kBobbyPass);
    ASSERT_TRUE(bobby.Ready());
    UseDefaultFileServer(bobby);
    SyncLatest(*bobby);
    auto edit = std::make_shared<RequestMarkForEdit>();
    edit->FileWUIDs = {Utils::GenerateUID("/src/A.txt")};
    edit->Description = "bobby";
    Run(*bobby, edit);
    workspacetest::WriteFile(bobby.Folder() / "src" / "A.txt", "one\ntwo\n");
    SubmitChangeListOf(*bobby, "/src/A.txt", "bobby's fix");
  }
  SyncLatest(*desk);
  const ChangeListArray submitted = ServerChangeLists();
  ASSERT_EQ(submitted.size(), 3u);
  const std::uint64_t bobbysId = submitted[2]->Id;

  // 1. The file chosen in the tree: three rows newest first, "rename" in Op, the newest below.
  auto* tabs = Find<QTabWidget>("theTabControl");
  auto* history = Find<UCTabHistory>("ucHistoryTab");
  tabs->setCurrentWidget(Find<QWidget>("TabHistory"));
  InDepthWorkspaceView* tree = window_->InDepthView("desk");
  ASSERT_TRUE(tree);
  const auto file = Desk()->GetWorkspaceFileByWUID(Utils::GenerateUID("/src/a.txt"));
  ASSERT_TRUE(file);
  Q_EMIT tree->WorkspaceFileSelected(Desk(), file);
  ASSERT_EQ(history->Rows().size(), 3u);
  EXPECT_EQ(history->Rows()[0].Revision, "3");
  EXPECT_EQ(history->Rows()[0].User, "bobby");
  EXPECT_EQ(history->Rows()[1].Op, "rename");
  EXPECT_EQ(history->Rows()[2].Op, "add");
  ASSERT_TRUE(history->Details()->ShownChangeList());
  EXPECT_EQ(history->Details()->ShownChangeList()->Id, bobbysId);
  // The user filter "bobby" leaves his row and counts one.
  auto* users = history->findChild<QComboBox*>("cbHistoryFilterUser");
  const int bobbyChoice = users->findText("bobby");
  ASSERT_GE(bobbyChoice, 2);
  users->setCurrentIndex(bobbyChoice);
  ASSERT_EQ(history->Rows().size(), 1u);
  EXPECT_EQ(history->Rows()[0].CL, std::to_string(bobbysId));
  EXPECT_EQ(history->findChild<QLabel*>("tbFilterCount")->text(), "(1)");
  history->findChild<QPushButton*>("btnResetFilters")->click();
  ASSERT_EQ(history->Rows().size(), 3u);
  EXPECT_TRUE(history->findChild<QLabel*>("tbFilterCount")->isHidden());

  // 2. Ctrl+D on the older row: the stand-in compare program gets the file and that revision.
  history->SelectRows({1});
  QTest::keyClick(history->List(), Qt::Key_D, Qt::ControlModifier);
  ASSERT_TRUE(WaitFor([&] { return tools_.CompareRan(); }, 60000));
  ASSERT_TRUE(ProgressClosed());
  const std::string compared = tools_.Compared();
  EXPECT_NE(compared.find((root / "src").string()), std::string::npos) << compared;
  EXPECT_NE(compared.find("A.txt#2\n"), std::string::npos) << compared;

  // 3. Undo bobby's change list: a workspace change list "Undo revision #<id>" in the browser, or
  //    a session window when a later revision needs merging.
  history->SelectRows({0});
  QMenu* menu = history->UpdateHistoryContextMenu();
  ASSERT_TRUE(menu);
  QAction* undo = menu->findChild<QAction*>("UCTabHistory_Menu_UndoRevision");
  ASSERT_TRUE(undo);
  undo->trigger();
  const std::string undoDescription = "Undo revision #" + std::to_string(bobbysId);
  auto undone = [&]() -> std::optional<WorkspaceCL> {
    for (const WorkspaceCL& changeList : Desk()->CopyWorkspaceChangeLists())
      if (changeList.Description == undoDescription) return changeList;
    return std::nullopt;
  };
  ASSERT_TRUE(WaitFor([&] { return undone() || FindTopLevel<MergeResolutionSessionWnd>(); }, 60000));
  if (auto* session = FindTopLevel<MergeResolutionSessionWnd>()) {
    session->close();
  } else {
    ASSERT_TRUE(ProgressClosed());
    EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);
    // The browser, on its tab, lists it.
    tabs->setCurrentWidget(Find<QWidget>("TabChangeLists"));
    ChangeListsView* browser = window_->ChangeListView("desk")->View();
    ASSERT_TRUE(WaitFor([&] { return browser->FindChangeListRow(undone()->Id) != nullptr; }, 30000));
  }
  ASSERT_TRUE(ProgressClosed());

  // 4. Ignore rules: Extensions, Add "LOG" puts ".log" in the link's rule file and the list.
  auto* ignore = Find<UCTabIgnoreRules>("ucTabIgnoreRules");
  tabs->setCurrentWidget(Find<QWidget>("TabIgnoreRules2"));
  ignore->SetWorkspace("desk");
  ASSERT_EQ(Texts(ignore->RuleSets()), QStringList{"/"});
  ignore->findChild<QTabWidget*>("ignoreListsTabs")->setCurrentIndex(2);
  ASSERT_NO_FATAL_FAILURE(Choose(ignore->Extensions(), -1, "UCTabIgnoreRules_Menu_Add"));
  AddExtensionToIgnore* add = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (add = FindTopLevel<AddExtensionToIgnore>()) != nullptr; }));
  add->findChild<QLineEdit*>("tbExtension")->setText("LOG");
  add->findChild<QPushButton*>("btnAdd")->click();
  ASSERT_TRUE(WaitFor([&] { return Texts(ignore->Extensions()).contains(".log"); }, 60000));
  EXPECT_NE(testsupport::ReadFile(root / ".tavcliignore").find("\".log\""), std::string::npos);
  // A rule set of /src, made as the tree makes it, then removed after its question.
  auto set = std::make_shared<RequestAddRemoveIgnore>();
  set->TargetDirectoryWUID = Utils::GenerateUID("/src");
  set->LinkUID = ignore->ShownLink()->UID();
  Run(*desk, set);
  ignore->OnWorkspaceDirectorySelected(Desk(), Utils::GenerateUID("/src"));
  ASSERT_EQ(ignore->SelectedRuleSetPath(), "/src");
  ASSERT_EQ(Texts(ignore->RuleSets()), (QStringList{"/", "/src"}));
  ASSERT_NO_FATAL_FAILURE(Choose(ignore->RuleSets(), 1, "UCTabIgnoreRules_Menu_RemoveRuleSet"));
  ConfirmAction* question = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (question = FindTopLevel<ConfirmAction>()) != nullptr; }));
  EXPECT_EQ(question->windowTitle(), "Delete ignore rule set");
  question->findChild<QPushButton*>("btnConfirm")->click();
  ASSERT_TRUE(WaitFor([&] { return Texts(ignore->RuleSets()) == QStringList{"/"}; }, 60000));
  EXPECT_EQ(ignore->SelectedRuleSetPath(), "");
  EXPECT_EQ(Texts(ignore->Extensions()), QStringList{".log"});
  ASSERT_TRUE(ProgressClosed());

  // 5. Repository links: /tools added shows "*modified"; applied, the workspace is reloaded with it.
  auto* links = Find<UCTabRepositoryLinks>("ucTabRepositoryLinks");
  tabs->setCurrentWidget(Find<QWidget>("TabRepositories"));
  EXPECT_EQ(links->findChild<QLabel*>("lblCustom")->text(), "No");
  EXPECT_FALSE(links->IsModifiedShown());
  links->Editor()->OnClickAdd();
  EditRepositoryMapEntry* entry = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (entry = FindTopLevel<EditRepositoryMapEntry>()) != nullptr; }));
  entry->findChild<QLineEdit*>("tbPath")->setText("/tools");
  auto* repositories = entry->findChild<QComboBox*>("cbSelectRepository");
  repositories->setCurrentIndex(repositories->findText("Tools"));
  auto* branches = entry->findChild<QComboBox*>("cbSelectRepositoryBranch");
  branches->setCurrentIndex(branches->findText("main"));
  entry->findChild<QPushButton*>("btnSet")->click();
  ASSERT_TRUE(WaitFor([&] { return links->Editor()->GetRepositoryMap().Entries->size() == 2; }));
  EXPECT_TRUE(links->IsModifiedShown());
  desk.reset();
  const WorkspaceReader* before = Desk().get();
  links->findChild<QPushButton*>("btnApplyToWorkspace")->click();
  ASSERT_TRUE(WaitFor([&] { return FindTopLevel<ProcessingRequest>() != nullptr; }));
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto reloaded = Desk();
        return reloaded && reloaded.get() != before && reloaded->IsStartupDone() &&
               window_->SelectedWorkspace() == "desk" && links->findChild<QLabel*>("lblCustom")->text() == "Yes";
      },
      60000));
  const auto reloaded = Desk();
  ASSERT_EQ(reloaded->CopyListOfRepositoryLinks().size(), 2u);
  EXPECT_FALSE(links->IsModifiedShown());
  InDepthWorkspaceView* reloadedTree = window_->InDepthView("desk");
  ASSERT_TRUE(reloadedTree);
  ASSERT_TRUE(WaitFor(
      [&] {
        reloadedTree->UpdateUI();
        for (auto* row : reloadedTree->VisibleItems())
          if (auto* directory = row->AsDirectory();
              directory && directory->Directory && directory->Directory->Name() == "/tools")
            return true;
        return false;
      },
      30000));

  // A map whose link would leave the workspace: an error, nothing queued, no reload.
  RepositoryMap outside = reloaded->Settings().RepositoryMap.value();
  outside.Entries->push_back(RepositoryMap::Entry{"/../x", "Tools", "main"});
  links->Editor()->SetRepositoryMap(&outside);
  links->findChild<QPushButton*>("btnApplyToWorkspace")->click();
  ErrorMessage* error = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (error = FindTopLevel<ErrorMessage>()) != nullptr; }));
  EXPECT_EQ(FindTopLevel<ProcessingRequest>(), nullptr);
  error->close();
  EXPECT_EQ(Desk().get(), reloaded.get());
  EXPECT_EQ(Desk()->Settings().RepositoryMap->Entries->size(), 2u);

  // Disconnecting empties the history and its details.
  controller_->AddRequest(std::make_shared<TavrinDC::RequestDisconnect>());
  ASSERT_TRUE(WaitFor([&] { return !controller_->IsConnected() && !window_->SelectedWorkspace(); }, 60000));
  ASSERT_EQ(history->Rows().size(), 1u);
  EXPECT_EQ(history->Rows()[0].Revision, "File has no revision");
  EXPECT_FALSE(history->Details()->ShownChangeList());
}

}  // namespace
}  // namespace tavrin::uitest
