// Working on files from the workspace tree, as a user does it in the connected main window: alice's
// workspace loaded by the controller, bobby (a workspace of his own in this process) putting
// changes on the same hosted server, stand-in compare and merge programs first on PATH. Marking
// for edit, comparing, merging with the latest revision, syncing to a chosen change list (forced),
// renaming, reverting, and the report of a lock the server refused.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include "Common/net/UtilsEndpoints.h"
#include "UI/Controls/InDepthWorkspaceView.h"
#include "UI/DeskClientUtils.h"
#include "UI/Localization/UIText.h"
#include "UI/Windows/AddFileOpsToCL.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/FileOpErrorReport.h"
#include "UI/Windows/GetRevision.h"
#include "UI/Windows/MoveRenameFile.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/Windows/RevertFileOps.h"
#include "tavdesk/tests/JourneyTestSupport.h"

namespace tavrin::uitest {
namespace {

using workspacetest::ReadBytes;
using workspacetest::RunForResult;

constexpr const char* kTreeWorkspaceName = "alice-tree";

class WorkspaceTreeJourneyTest : public AliceJourneyTest {
 protected:
  WorkspaceTreeJourneyTest() : AliceJourneyTest(kTreeWorkspaceName) {}

  void ConfigureController(TavrinDC& controller) override {
    DiffMergeTools tools;
    tools.DiffTools->push_back(StandInTools::Both());
    controller.Settings().SetDiffTools(tools);
  }

  // Bobby puts a new revision of the file on the server (the file is his, marked for edit, first).
  void BobbySubmits(const std::string& path, const std::string& content, const std::string& description) {
    auto edit = std::make_shared<RequestMarkForEdit>();
    edit->FileWUIDs = {Utils::GenerateUID(path)};
    edit->Description = description;
    ASSERT_EQ(RunForResult(**bobby_, edit)->Code, ResultCode::Ok);
    workspacetest::WriteFile(bobby_->Folder() / path.substr(1), content);
    const auto submitted = SubmitFiles(*bobby_, {path}, description);
    ASSERT_EQ(submitted->Code, ResultCode::Ok) << submitted->ToString();
  }
  // Alice's workspace, and its tree in the window.
  void CreateAliceWorkspace() {
    AliceJourneyTest::CreateAliceWorkspace();
    ASSERT_FALSE(HasFatalFailure());
    view_ = window_->InDepthView(kTreeWorkspaceName);
    ASSERT_TRUE(view_);
  }
  std::int32_t Current(const std::string& path) const {
    return alice_->GetCurrentFileRevisionNumberByWUID(Utils::GenerateUID(path));
  }
  // Shows the file's row (its folders opened) and selects it alone.
  void SelectInTree(const std::string& path) {
    ASSERT_TRUE(view_->RequestGotoWorkspaceFile(AliceNode(path))) << path;
    view_->setFocus();
  }
  // The item of the menu the view builds for its selection.
  QAction* MenuItem(const char* name) {
    view_->UpdateContextMenuForSelection();
    return view_->ContextMenu() ? view_->ContextMenu()->findChild<QAction*>(name) : nullptr;
  }
  StandInTools tools_;
  InDepthWorkspaceView* view_ = nullptr;
};

TEST_F(WorkspaceTreeJourneyTest, MarkCompareMergeSyncRenameRevertAndAReportedLock) {
  // Bobby's first change list: a.txt and b.txt at revision 1. Alice's workspace syncs it.
  const std::uint64_t seeded = AddFiles(*bobby_, {{"/src/a.txt", "one\n"}, {"/src/b.txt", "bee\n"}}, "first");
  ASSERT_NE(seeded, 0u);
  ASSERT_EQ(SubmitChangeList(*bobby_, seeded, "first")->Code, ResultCode::Ok);
  CreateAliceWorkspace();
  ASSERT_FALSE(HasFatalFailure());
  RunOnAlice(std::make_shared<RequestRefreshWorkspace>());
  const std::uint64_t first = alice_->GetGreatestKnownChangeListIdNotAbove(alice_->Settings().MostRecentCLID);
  ASSERT_NE(first, 0u);
  auto sync = std::make_shared<RequestSyncToRevision>();
  sync->DirectoryWUIDs = {0};
  sync->ChangeListId = first;
  RunOnAlice(sync);
  ASSERT_EQ(ReadBytes(AliceFile("/src/a.txt")), "one\n");

  // 1. Ctrl+E: the change-list chooser; Ok with the default change list, then the progress. The
  // row turns bold with its edit marker; the file is in the default change list.
  SelectInTree("/src/a.txt");
  ASSERT_TRUE(SendKey(*view_, Qt::Key_E, Qt::ControlModifier));
  AddFileOpsToCL* chooser = WaitForTopLevel<AddFileOpsToCL>();
  ASSERT_TRUE(chooser);
  EXPECT_EQ(chooser->parentWidget(), window_.get());
  const int chosen = chooser->findChild<QComboBox*>("ChangeListCB")->currentIndex();
  ASSERT_TRUE(chooser->Positions().at(static_cast<std::size_t>(chosen)));
  EXPECT_EQ(chooser->Positions().at(static_cast<std::size_t>(chosen))->Id, 0u);
  chooser->findChild<QPushButton*>("btnOk")->click();
  WaitForProgressToEnd();
  const std::uint64_t a = Utils::GenerateUID("/src/a.txt");
  ASSERT_TRUE(WaitFor([&] { return (AliceNode("/src/a.txt")->Flags() & kCheckedOut) != 0; }));
  ASSERT_TRUE(alice_->CopyWorkspaceCLContainingFile(a));
  EXPECT_EQ(alice_->CopyWorkspaceCLContainingFile(a)->Id, 0u);
  ASSERT_TRUE(WaitFor([&] {
    view_->UpdateUI();
    auto* row = RowOf(*view_, "/src/a.txt");
    const auto* label = row ? row->Content().Find(WorkspaceRowContent::Part::Kind::Text) : nullptr;
    return label && label->Bold && row->Content().Parts.front().Marker.Kind == WorkspaceOperationKind::Edit;
  }));

  // 2. An edit on disk; Ctrl+D compares the local file with the pulled current revision.
  workspacetest::WriteFile(AliceFile("/src/a.txt"), "one\nalice\n");
  RunOnAlice(std::make_shared<RequestReconcileFile>("/src/a.txt"));
  SelectInTree("/src/a.txt");
  ASSERT_TRUE(SendKey(*view_, Qt::Key_D, Qt::ControlModifier));
  // The program records its two arguments, one per line.
  ASSERT_TRUE(WaitFor([&] { return QString::fromStdString(tools_.Compared()).count('\n') >= 2; }, 60000));
  WaitForProgressToEnd();
  const QStringList compared = QString::fromStdString(tools_.Compared()).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(compared.size(), 2) << tools_.Compared();
  EXPECT_EQ(fs::path(compared[0].toStdString()), fs::path(AliceFile("/src/a.txt")).lexically_normal());
  EXPECT_EQ(fs::path(compared[1].toStdString()).filename(), "a.txt");
  EXPECT_NE(compared[1], compared[0]);

  // 3. Bobby submits a.txt twice; "Merge with latest revision" runs the merge program, and the
  // merged text is accepted at the latest revision.
  BobbySubmits("/src/a.txt", "two\n", "second");
  BobbySubmits("/src/a.txt", "three\n", "third");
  SelectInTree("/src/a.txt");
  ASSERT_TRUE(SendKey(*view_, Qt::Key_F5));  // refresh
  ASSERT_TRUE(WaitFor([&] { return AliceNode("/src/a.txt")->RevisionCount() == 3; }, 60000));
  ASSERT_TRUE(WaitFor([&] { return (AliceNode("/src/a.txt")->Flags() & kNewRevisionAvailable) != 0; }, 60000));
  QAction* merge = MenuItem("DeskUtils_Menu_MergeWithLatestRevision");
  ASSERT_TRUE(merge);
  EXPECT_EQ(DeskClientUtils::GestureOf(merge), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_M));
  merge->trigger();
  Answer("Merge result", true);
  WaitForProgressToEnd();
  EXPECT_FALSE(tools_.Merged().empty());
  ASSERT_TRUE(WaitFor([&] { return Current("/src/a.txt") == 3; }, 60000));
  EXPECT_EQ(ReadBytes(AliceFile("/src/a.txt")), StandInTools::kMergedText);

  // 4. "Sync to revision..." with the first change list, forced: the local edit is overwritten
  // without a question and the file holds that revision's content.
  SelectInTree("/src/a.txt");
  MenuItem("InDepthWorkspaceView_Menu_SyncToRevision")->trigger();
  GetRevision* syncDialog = WaitForTopLevel<GetRevision>();
  ASSERT_TRUE(syncDialog);
  syncDialog->findChild<QRadioButton*>("pkChangeList")->setChecked(true);
  syncDialog->findChild<QLineEdit*>("tbChangeListNumber")
      ->setText(QString::fromStdString(WorkspaceCL::FormatId(first)));
  ASSERT_EQ(syncDialog->SelectedChangeListNumber(), first);
  syncDialog->findChild<QCheckBox*>("bForce")->setChecked(true);
  syncDialog->findChild<QPushButton*>("btnOk")->click();
  WaitForProgressToEnd();
  ASSERT_TRUE(WaitFor([&] { return Current("/src/a.txt") == 1; }, 60000));
  EXPECT_EQ(ReadBytes(AliceFile("/src/a.txt")), "one\n");

  // 5. Move / Rename to another letter case goes through the chooser as a rename; a destination
  // that climbs out of the folder is refused in the dialog.
  SelectInTree("/src/a.txt");
  MenuItem("InDepthWorkspaceView_Menu_MoveRename")->trigger();
  MoveRenameFile* move = WaitForTopLevel<MoveRenameFile>();
  ASSERT_TRUE(move);
  move->findChild<QLineEdit*>("tbDestination")->setText("../x");
  move->findChild<QPushButton*>("btnOk")->click();
  ErrorMessage* refused = WaitForTopLevel<ErrorMessage>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->findChild<QLabel*>("tbMessage")->text().toStdString(),
            UIText::GetByKey("MoveRenameFile_Error_InvalidPath_Format", std::string("../x")));
  refused->close();
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<ErrorMessage>() == nullptr; }));
  move->findChild<QLineEdit*>("tbDestination")->setText("A.txt");
  move->findChild<QPushButton*>("btnOk")->click();
  chooser = WaitForTopLevel<AddFileOpsToCL>();
  ASSERT_TRUE(chooser);
  EXPECT_EQ(chooser->Mode(), AddFileOpsToCL::kRename);
  auto rename = std::dynamic_pointer_cast<RequestRename>(chooser->PreparedRequest());
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->OldName, "a.txt");
  EXPECT_EQ(rename->NewName, "A.txt");
  EXPECT_EQ(rename->FileWUID, a);
  chooser->findChild<QPushButton*>("btnCancel")->click();
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<AddFileOpsToCL>() == nullptr; }));

  // 6. Revert, confirmed: the local edit goes and the file holds the server's revision again.
  workspacetest::WriteFile(AliceFile("/src/a.txt"), "local edit\n");
  SelectInTree("/src/a.txt");
  ASSERT_TRUE(SendKey(*view_, Qt::Key_R, Qt::ControlModifier));
  RevertFileOps* revert = WaitForTopLevel<RevertFileOps>();
  ASSERT_TRUE(revert);
  revert->findChild<QPushButton*>("btnRevert")->click();
  WaitForProgressToEnd();
  ASSERT_TRUE(WaitFor([&] { return (AliceNode("/src/a.txt")->Flags() & kCheckedOut) == 0; }, 60000));
  EXPECT_EQ(ReadBytes(AliceFile("/src/a.txt")), "one\n");

  // 7. Bobby locks b.txt; alice (not told yet) locks it too: the server refuses, and the report of
  // the file stands in place of the plain failure window.
  auto lock = std::make_shared<RequestLock>();
  lock->FileWUIDs = {Utils::GenerateUID("/src/b.txt")};
  ASSERT_EQ(RunForResult(**bobby_, lock)->Code, ResultCode::Ok);
  SelectInTree("/src/b.txt");
  ASSERT_TRUE(view_->CanShowMenuItemLock()) << "alice has not refreshed since";
  ASSERT_TRUE(SendKey(*view_, Qt::Key_L, Qt::ControlModifier));
  FileOpErrorReport* report = WaitForTopLevel<FileOpErrorReport>();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->findChild<QLabel*>("tbHeading")->text(),
            "Operations could not be performed on the following files:");
  ASSERT_EQ(report->Tree()->topLevelItemCount(), 1);
  EXPECT_EQ(report->Tree()->topLevelItem(0)->text(0).toStdString(),
            Utils::GetErrorCodeDescription(ResultCode::FileLockedByOtherUser));
  ASSERT_EQ(report->Tree()->topLevelItem(0)->childCount(), 1);
  EXPECT_TRUE(report->Tree()->topLevelItem(0)->child(0)->text(0).endsWith("b.txt"));
  EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);
  report->findChild<QPushButton*>("btnContinue")->click();
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<ProcessingRequest>() == nullptr; }, 60000));
  EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);
}

}  // namespace
}  // namespace tavrin::uitest
