// Acting on what changed on disk from the live-reconcile views, as a user does it in the connected
// main window: alice's workspace loaded by the controller, bobby putting a new revision on the same
// hosted server. The five tab headers count what the reconcile found; from the views alice marks a
// new file for add, the folder of a deleted file for delete, a modified file for edit with a lock,
// syncs the file bobby changed, and asks for the active operations of the whole workspace.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>

#include "UI/Controls/MainWindowTabs/UCTabWorkspaceChanges.h"
#include "UI/Controls/ReconcileWorkspaceView.h"
#include "UI/Windows/AddFileOpsToCL.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/FileOpErrorReport.h"
#include "UI/Windows/ProcessingRequest.h"
#include "tavdesk/tests/JourneyTestSupport.h"

namespace tavrin::uitest {
namespace {

using workspacetest::RunForResult;

constexpr const char* kWorkspaceName = "alice-reconcile";

class LiveReconcileJourneyTest : public AliceJourneyTest {
 protected:
  LiveReconcileJourneyTest() : AliceJourneyTest(kWorkspaceName) {}

  void CreateAliceWorkspace() {
    AliceJourneyTest::CreateAliceWorkspace();
    ASSERT_FALSE(HasFatalFailure());
    tab_ = window_->findChild<UCTabWorkspaceChanges*>("ucWorkspaceChanges");
    ASSERT_TRUE(tab_);
    ASSERT_TRUE(WaitFor([&] { return tab_->ReconcileViewsShown()[kAll] != nullptr; }));
  }
  std::int32_t Flags(const std::string& path) const {
    auto file = AliceNode(path);
    return file ? file->Flags() : 0;
  }
  std::vector<std::string> Headers() const {
    std::vector<std::string> texts;
    for (int i = 0; i < tab_->ReconcileTabs()->count(); ++i)
      texts.push_back(tab_->ReconcileTabs()->tabText(i).toStdString());
    return texts;
  }
  // The page brought forward, its view redrawn with every folder open.
  ReconcileWorkspaceView& Open(ReconcilePage page) {
    window_->findChild<QTabWidget*>("theTabControl")->setCurrentIndex(0);
    tab_->ReconcileTabs()->setCurrentIndex(page);
    ReconcileWorkspaceView& view = *tab_->ReconcileViewsShown()[page];
    for (bool opened = true; opened;) {
      view.UpdateUI();
      opened = false;
      for (auto* row : view.VisibleItems())
        if (auto* directory = row->AsDirectory(); directory && !directory->IsExpanded)
          opened = directory->IsExpanded = true;
    }
    return view;
  }
  // Selects the row of the path alone (in a view opened by Open).
  void Select(ReconcileWorkspaceView& view, const std::string& path) {
    auto* row = RowOf(view, path);
    ASSERT_TRUE(row) << path;
    view.SelectRow(row);
    view.setFocus();
  }
  std::string Label(ReconcileWorkspaceView& view, const std::string& path) {
    auto* row = RowOf(view, path);
    return row ? row->Content().Text().toStdString() : "<no row>";
  }
  // Ok on the change-list chooser, which then shows the progress of its request.
  void ConfirmChooser(bool lock = false) {
    AddFileOpsToCL* chooser = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (chooser = FindTopLevel<AddFileOpsToCL>()) != nullptr; }, 60000));
    EXPECT_EQ(chooser->parentWidget(), window_.get());
    if (lock) chooser->findChild<QCheckBox*>("chkLock")->setChecked(true);
    chooser->findChild<QPushButton*>("btnOk")->click();
    WaitForProgressToEnd();
  }
  // The chooser closed, then the progress it showed.
  static void WaitForProgressToEnd() {
    WaitForClosed<AddFileOpsToCL>(120000);
    MainWindowJourney::WaitForProgressToEnd();
  }

  UCTabWorkspaceChanges* tab_ = nullptr;
};

TEST_F(LiveReconcileJourneyTest, CountsAndCommandsOfTheFiveViews) {
  // Bobby's first change list, which alice's workspace syncs.
  const std::uint64_t seeded =
      AddFiles(*bobby_, {{"/src/a.txt", "a\n"}, {"/src/b.txt", "b\n"}, {"/src/c.txt", "c\n"}}, "first");
  ASSERT_NE(seeded, 0u);
  ASSERT_EQ(SubmitChangeList(*bobby_, seeded, "first")->Code, ResultCode::Ok);
  CreateAliceWorkspace();
  ASSERT_FALSE(HasFatalFailure());
  RunOnAlice(std::make_shared<RequestRefreshWorkspace>());
  auto sync = std::make_shared<RequestSyncToRevision>();
  sync->DirectoryWUIDs = {0};
  sync->ChangeListId = alice_->Settings().MostRecentCLID;
  RunOnAlice(sync);
  ASSERT_EQ(workspacetest::ReadBytes(AliceFile("/src/c.txt")), "c\n");

  // A new file, a modified one and a deleted one on disk; bobby submits c.txt again.
  workspacetest::WriteFile(AliceFile("/new.txt"), "new\n");
  workspacetest::WriteFile(AliceFile("/src/a.txt"), "a, changed\n");
  fs::remove(AliceFile("/src/b.txt"));
  auto edit = std::make_shared<RequestMarkForEdit>();
  edit->FileWUIDs = {Utils::GenerateUID("/src/c.txt")};
  ASSERT_EQ(RunForResult(**bobby_, edit)->Code, ResultCode::Ok);
  workspacetest::WriteFile(bobby_->Folder() / "src/c.txt", "c, second\n");
  ASSERT_EQ(SubmitFiles(*bobby_, {"/src/c.txt"}, "second")->Code, ResultCode::Ok);
  RunOnAlice(std::make_shared<RequestRefreshWorkspace>());
  RunOnAlice(std::make_shared<RequestReconcileDirectory>(alice_->WorkspacePath(), true, false));

  // 1. The headers count what the reconcile found; each folder row counts its one file.
  const std::vector<std::string> counted{"All(4)  ", "Modified(1)  ", "Not on server repository(1)  ",
                                         "Missing in workspace(1)  ", "Not at the latest revision(1)  "};
  ASSERT_TRUE(WaitFor([&] { return Headers() == counted; }, 60000)) << ::testing::PrintToString(Headers());
  for (ReconcilePage page : {kModified, kMissing, kNotLatest})
    EXPECT_EQ(Label(Open(page), "/src"), "  src [1]") << page;
  EXPECT_EQ(Label(Open(kAll), "/src"), "  src [3]");
  EXPECT_EQ(Label(Open(kModified), "/src/a.txt"), "  a.txt #1/1");

  // 2. Extra: Ctrl+A, then Ok on the chooser, marks the new file for add; the header loses its count.
  ReconcileWorkspaceView& extra = Open(kExtra);
  Select(extra, "/new.txt");
  ASSERT_TRUE(SendKey(extra, Qt::Key_A, Qt::ControlModifier));
  ConfirmChooser();
  ASSERT_TRUE(WaitFor([&] { return (Flags("/new.txt") & kMarkedForAdd) != 0; }, 60000));
  ASSERT_TRUE(WaitFor([&] { return Headers()[kExtra] == "Not on server repository  "; }, 60000));
  EXPECT_EQ(Label(Open(kExtra), "/new.txt"), "<no row>");

  // 3. Missing: "Mark for delete" on the folder row marks only the file missing below it.
  ReconcileWorkspaceView& missing = Open(kMissing);
  Select(missing, "/src");
  missing.UpdateContextMenuForSelection();
  QAction* markForDelete = missing.ContextMenu()->findChild<QAction*>("InDepthWorkspaceView_Menu_MarkForDelete");
  ASSERT_TRUE(markForDelete);
  markForDelete->trigger();
  ConfirmChooser();
  ASSERT_TRUE(WaitFor([&] { return (Flags("/src/b.txt") & kMarkedForDelete) != 0; }, 60000));
  EXPECT_FALSE(Flags("/src/a.txt") & kMarkedForDelete);
  EXPECT_FALSE(Flags("/src/c.txt") & kMarkedForDelete);

  // 4. Modified: Ctrl+E with the lock box ticked opens a.txt for edit and locks it.
  ReconcileWorkspaceView& modified = Open(kModified);
  Select(modified, "/src/a.txt");
  ASSERT_TRUE(SendKey(modified, Qt::Key_E, Qt::ControlModifier));
  ConfirmChooser(true);
  ASSERT_TRUE(
      WaitFor([&] { return (Flags("/src/a.txt") & (kCheckedOut | kLocked)) == (kCheckedOut | kLocked); }, 60000));

  // 5. Not at the latest revision: Ctrl+S syncs c.txt to bobby's revision and its row leaves.
  ReconcileWorkspaceView& notLatest = Open(kNotLatest);
  Select(notLatest, "/src/c.txt");
  ASSERT_TRUE(SendKey(notLatest, Qt::Key_S, Qt::ControlModifier));
  WaitForProgressToEnd();
  ASSERT_TRUE(WaitFor([&] { return (Flags("/src/c.txt") & kNewRevisionAvailable) == 0; }, 60000));
  EXPECT_EQ(workspacetest::ReadBytes(AliceFile("/src/c.txt")), "c, second\n");
  EXPECT_EQ(Label(Open(kNotLatest), "/src/c.txt"), "<no row>");
  ASSERT_TRUE(WaitFor([&] { return Headers()[kNotLatest] == "Not at the latest revision  "; }, 60000));

  // 6. "Show active file operations" on the root: the operations of every repository under "/".
  ReconcileWorkspaceView& all = Open(kAll);
  Select(all, "");
  all.UpdateContextMenuForSelection();
  QAction* activeOps = all.ContextMenu()->findChild<QAction*>("InDepthWorkspaceView_Menu_ShowActiveOperations");
  ASSERT_TRUE(activeOps);
  activeOps->trigger();
  auto* tabs = window_->findChild<QTabWidget*>("theTabControl");
  EXPECT_EQ(tabs->currentWidget(), window_->findChild<QWidget*>("TabFileOps"));
  EXPECT_EQ(tabs->currentWidget()->findChild<QComboBox*>("cbRepositories")->currentText(), "All repositories");
  EXPECT_EQ(tabs->currentWidget()->findChild<QLineEdit*>("tbFilename")->text(), "/");
}

}  // namespace
}  // namespace tavrin::uitest
