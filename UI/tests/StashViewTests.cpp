// The stash tab against a hosted server: alice stashes a change list on the server for bobby to
// view and adds a revision; her panel lists it, filters it out and back, compares a stashed file
// with its previous revision and shows both revisions; bobby retrieves it over a local edit of his
// (kept in a separate stash first) and then its first revision from the revisions window; alice
// deletes it and it leaves both lists. A retrieval that fails after its backup leaves the bound
// change list's other files as they were. Tables: which stashes the list shows, long stashes, the
// menu by row kind, the keys of two operations on one path, stash times as stored.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QRadioButton>

#include <ctime>

#include "Common/base/TavrinStringExtension.h"
#include "UI/Controls/ChangeListAttachmentsPanel.h"
#include "UI/Controls/StashView/StashView.h"
#include "UI/Controls/StashView/StashViewUC.h"
#include "UI/CultureText.h"
#include "UI/Windows/Stash/StashChangeListWnd.h"
#include "UI/Windows/Stash/StashRevisionsWnd.h"
#include "UI/Windows/WindowGallery.h"
#include "UI/tests/LiveWorkspaceWindowTestSupport.h"
#include "Workspace/WorkspaceFailpoints.h"

namespace tavrin::uitest {
namespace {

std::int32_t StashIdOf(const std::string& name) { return TavrinStringExtension::TavrinHashCode(name); }

QStringList MenuNames(QMenu* menu) {
  QStringList names;
  if (!menu) return names;
  for (QAction* action : menu->actions()) names << (action->isSeparator() ? QStringLiteral("-") : action->objectName());
  return names;
}

QAction* MenuItem(QMenu* menu, const char* name) {
  if (!menu) return nullptr;
  for (QAction* action : menu->actions())
    if (action->objectName() == QLatin1String(name)) return action;
  return nullptr;
}

class StashTabTest : public LiveWorkspaceWindowTest {
 protected:
  void TearDown() override {
    WorkspaceFailpoints::Install("");
    LiveWorkspaceWindowTest::TearDown();
  }

  // A stash panel of the workspace inside the owner window (so its dialogs open over it).
  StashViewUC* Panel(Workspace& workspace) {
    auto* panel = new StashViewUC(Shared(workspace), owner_.get());
    panel->resize(1250, 600);
    panel->show();
    return panel;
  }

  // Opens the workspace change list of alice's for edit of the file, with the content.
  std::uint64_t AliceEdits(const std::string& path, const std::string& content, std::uint64_t changeList = 0) {
    auto edit = std::make_shared<RequestMarkForEdit>();
    edit->FileWUIDs = workspacetest::WUIDs({path});
    edit->Description = "shading pass";
    if (changeList != 0) edit->TargetChangeList = Alice().GetWorkspaceCL(changeList)->CloneMe();
    EXPECT_EQ(workspacetest::RunForResult(Alice(), edit)->Code, ResultCode::Ok);
    workspacetest::WriteFile(alice_->Folder() / path.substr(1), content);
    return Alice().GetWorkspaceCLContainingFile(Utils::GenerateUID(path))->Id;
  }

  // Stashes the change list through the stash window: on the server for bobby to view, as a new
  // stash or (target 0) as a new revision of the one bound to it.
  void StashOnServer(std::uint64_t changeList, bool newRevision) {
    auto* window = new StashChangeListWnd();
    window->Init(Shared(Alice()), *Alice().GetWorkspaceCL(changeList));
    ShowOverOwner(window, owner_.get());
    window->findChild<QRadioButton*>("rbRemote")->setChecked(true);
    auto* target = window->findChild<QComboBox*>("cbStashTarget");
    if (newRevision) {
      ASSERT_TRUE(target->itemText(0).startsWith("Add revision to existing stash"))
          << target->itemText(0).toStdString();
      target->setCurrentIndex(0);
    }
    if (!window->findChild<QLineEdit*>("tbViewers")->text().contains("bobby")) {
      ASSERT_NO_FATAL_FAILURE(Pick(window, "btnModifyViewers", {"[user] bobby"}));
    }
    QPointer<StashChangeListWnd> alive(window);
    window->findChild<QPushButton*>("btnStash")->click();
    ASSERT_TRUE(WaitFor([&] { return alive.isNull() && NoProgress(); }, 60000));
    EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);
  }

  static std::shared_ptr<const StashChangeList> OnlyStash(Workspace& workspace, bool local) {
    std::shared_ptr<const StashChangeList> found;
    for (const auto& stash : workspace.Stashes().GetAllLocalStashes())
      if (stash->IsLocal == local && !stash->IsChangeListRevision) found = stash;
    return found;
  }

  // Answers the question about the bound change list: Replace or Create New.
  void AnswerOverwrite(bool replace) {
    ConfirmAction* question = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (question = FindTopLevel<ConfirmAction>()) != nullptr; }));
    EXPECT_EQ(question->windowTitle(), "Overwrite change list");
    EXPECT_EQ(question->findChild<QPushButton*>("btnConfirm")->text(), "Replace");
    EXPECT_EQ(question->findChild<QPushButton*>("btnCancel")->text(), "Create New");
    QPointer<ConfirmAction> asked(question);
    question->findChild<QPushButton*>(replace ? "btnConfirm" : "btnCancel")->click();
    // The answer may open the next question at once: this one is waited for.
    ASSERT_TRUE(WaitFor([&] { return asked.isNull() || !asked->isVisible(); }));
  }

  // The menu of the row, as a right click builds it.
  static QMenu* MenuOf(StashView* view, StashView::StashBaseViewItem* row) {
    view->SelectRow(row);
    view->UpdateContextMenuForSelection();
    return view->ContextMenu();
  }

  // Chooses the item of the row's menu.
  static void Choose(StashView* view, StashView::StashBaseViewItem* row, const char* name) {
    ASSERT_TRUE(row);
    QMenu* menu = MenuOf(view, row);
    QAction* item = MenuItem(menu, name);
    ASSERT_TRUE(item) << name << " not in " << MenuNames(menu).join(",").toStdString();
    item->trigger();
  }

  static QString Cells(StashView::StashBaseViewItem* row, std::initializer_list<int> columns) {
    QStringList texts;
    for (int column : columns) texts << row->Content().Cells[static_cast<std::size_t>(column)];
    return texts.join(" | ");
  }

  std::string AliceFile(const std::string& path) { return transporttest::ReadFile(alice_->Folder() / path.substr(1)); }
  std::string BobbyFile(const std::string& path) { return transporttest::ReadFile(bobby_->Folder() / path.substr(1)); }
};

TEST_F(StashTabTest, AServerStashIsListedComparedRetrievedByAViewerAndDeleted) {
  ConnectController();
  ASSERT_FALSE(HasFatalFailure());
  Seed({{"/a.txt", "a1\n"}, {"/b.txt", "b1\n"}});
  const std::uint64_t changeList = AliceEdits("/a.txt", "a stashed once\n");
  ASSERT_NO_FATAL_FAILURE(StashOnServer(changeList, false));
  workspacetest::WriteFile(alice_->Folder() / "a.txt", "a stashed twice\n");
  ASSERT_NO_FATAL_FAILURE(StashOnServer(changeList, true));
  std::shared_ptr<const StashChangeList> stash;
  ASSERT_TRUE(WaitFor([&] { return (stash = OnlyStash(Alice(), false)) && stash->NumRevisions() == 2; }, 30000));
  const QString name = QString::fromStdString(*stash->Name());

  // Her panel: one row of her server stash.
  StashViewUC* panel = Panel(Alice());
  StashView* view = panel->View();
  ASSERT_TRUE(WaitFor([&] { return view->VisibleItems().size() == 1; }));
  StashView::StashBaseViewItem* row = view->VisibleItems()[0];
  EXPECT_EQ(Cells(row, {0, 1, 2, 3}), name + " (1) | Server | 2 | alice");
  auto* count = panel->findChild<QLabel*>("tbFilterCount");
  EXPECT_FALSE(count->isVisible());

  // Leaving out the server's stashes hides it and counts one filter; a reset brings it back.
  panel->findChild<QCheckBox*>("chkRemote")->setChecked(false);
  EXPECT_TRUE(view->VisibleItems().empty());
  EXPECT_EQ(count->text(), "(1)");
  panel->findChild<QCheckBox*>("chkLocal")->setChecked(false);
  EXPECT_EQ(count->text(), "(1)");
  panel->findChild<QPushButton*>("btnResetFilters")->click();
  ASSERT_EQ(view->VisibleItems().size(), 1u);
  EXPECT_EQ(count->text(), "");
  row = view->VisibleItems()[0];
  EXPECT_EQ(MenuNames(MenuOf(view, row)), (QStringList{"StashView_Menu_Edit", "StashView_Menu_Retrieve",
                                                       "StashView_Menu_ViewRevisions", "StashView_Menu_Delete"}));
  EXPECT_TRUE(panel->findChild<QPushButton*>("btnAttachments")->isEnabled());

  // Her edited file, compared with the stash's previous revision: the compare program gets two files.
  row->AsStash()->ToggleButton_Click();
  ASSERT_EQ(view->VisibleItems().size(), 2u);
  QMenu* menu = MenuOf(view, view->VisibleItems()[1]);
  EXPECT_EQ(MenuNames(menu),
            (QStringList{"InDepthWorkspaceView_Menu_Open", "-", "UCTabHistory_Menu_CompareAgainstWorkspaceFile",
                         "StashView_Menu_CompareAgainstCurrentWorkspaceRevision",
                         "StashView_Menu_CompareAgainstPreviousStashRevision",
                         "DeskUtils_Menu_CompareAgainstLatestRevision"}));
  EXPECT_EQ(view->GetSelectedStashChangeList()->GUID, stash->GUID);
  MenuItem(menu, "StashView_Menu_CompareAgainstPreviousStashRevision")->trigger();
  ASSERT_TRUE(WaitFor([&] { return tools_.CompareRan() && NoProgress(); }, 60000));
  const QStringList compared = QString::fromStdString(tools_.Compared()).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(compared.size(), 2) << tools_.Compared();
  EXPECT_EQ(transporttest::ReadFile(compared[0].toStdString()), "a stashed twice\n");
  EXPECT_EQ(transporttest::ReadFile(compared[1].toStdString()), "a stashed once\n");

  // Its revisions: 2 then 1, the file modified in 2.
  ASSERT_NO_FATAL_FAILURE(Choose(view, view->VisibleItems()[0], "StashView_Menu_ViewRevisions"));
  StashRevisionsWnd* revisions = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (revisions = FindTopLevel<StashRevisionsWnd>()) != nullptr; }));
  ASSERT_EQ(revisions->Revisions().size(), 2u);
  EXPECT_EQ(revisions->Revisions()[0].UI_Revision + revisions->Revisions()[1].UI_Revision, "21");
  EXPECT_EQ(revisions->SelectedRevisionIndex(), 0);
  ASSERT_EQ(revisions->Operations().size(), 1u);
  EXPECT_EQ(revisions->Operations()[0].UI_Difference, "modified");
  EXPECT_EQ(revisions->Operations()[0].UI_Op + " " + revisions->Operations()[0].UI_File, "edit /a.txt");
  QApplication::processEvents();
  EXPECT_EQ(CutTexts(revisions), std::vector<std::string>{}) << "the columns widen to their headers and cells";
  revisions->SelectRevision(1);
  ASSERT_EQ(revisions->Operations().size(), 1u);
  EXPECT_EQ(revisions->Operations()[0].UI_Difference, "");
  revisions->close();

  // Bobby views it: Retrieve but no Delete.
  ASSERT_NO_FATAL_FAILURE(Refresh(Bobby()));
  StashViewUC* bobbyPanel = Panel(Bobby());
  StashView* bobbyView = bobbyPanel->View();
  ASSERT_TRUE(WaitFor([&] {
    bobbyView->UpdateUI();
    return bobbyView->VisibleItems().size() == 1;
  }));
  EXPECT_EQ(MenuNames(MenuOf(bobbyView, bobbyView->VisibleItems()[0])),
            (QStringList{"StashView_Menu_Edit", "StashView_Menu_Retrieve", "StashView_Menu_ViewRevisions"}));

  // Over an edit of his own: the separate-stash question; Yes keeps his work and brings the stash's.
  const std::uint64_t his = BobbyEdits({{"/a.txt", "a by bobby\n"}});
  ASSERT_NE(his, 0u);
  ASSERT_NO_FATAL_FAILURE(Choose(bobbyView, bobbyView->VisibleItems()[0], "StashView_Menu_Retrieve"));
  ASSERT_NO_FATAL_FAILURE(Answer("Save modifications in a separate stash", true));
  ASSERT_TRUE(WaitFor([&] { return NoProgress() && BobbyFile("/a.txt") == "a stashed twice\n"; }, 60000));
  EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);
  const auto holder = Bobby().ChangeLists().CopyWorkspaceCLContainingFile(Utils::GenerateUID("/a.txt"));
  ASSERT_TRUE(holder);
  EXPECT_NE(holder->Id, his);
  EXPECT_NE(holder->Description.value_or("").find("#Stash " + name.toStdString()), std::string::npos);
  const auto backup = OnlyStash(Bobby(), true);
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->StashOperations->size(), 1u);

  // Revision 1 from his revisions window: the stash is now bound to his new change list.
  // His backup is the newest stash now: alice's is found by its GUID.
  EXPECT_EQ(bobbyView->VisibleItems().size(), 2u);
  ASSERT_NO_FATAL_FAILURE(Choose(bobbyView, bobbyView->FindStashRow(*stash->GUID), "StashView_Menu_ViewRevisions"));
  ASSERT_TRUE(WaitFor([&] { return (revisions = FindTopLevel<StashRevisionsWnd>()) != nullptr; }));
  QPointer<StashRevisionsWnd> open(revisions);
  revisions->SelectRevision(1);
  revisions->UpdateRevisionContextMenu();
  MenuItem(revisions->RevisionMenu(), "StashRevisionsWnd_Menu_RetrieveThisRevision")->trigger();
  ASSERT_NO_FATAL_FAILURE(AnswerOverwrite(true));
  ASSERT_NO_FATAL_FAILURE(Answer("Save modifications in a separate stash", false));
  ASSERT_NO_FATAL_FAILURE(Answer("Confirmation", true));
  ASSERT_TRUE(WaitFor([&] { return open.isNull() && NoProgress(); }, 60000));
  EXPECT_EQ(BobbyFile("/a.txt"), "a stashed once\n");
  EXPECT_EQ(Bobby().ChangeLists().CopyWorkspaceCLContainingFile(Utils::GenerateUID("/a.txt"))->Id, holder->Id);

  // Alice deletes it: it leaves her list, and bobby's at his next refresh.
  ASSERT_FALSE(view->VisibleItems().empty());
  ASSERT_NO_FATAL_FAILURE(Choose(view, view->VisibleItems()[0], "StashView_Menu_Delete"));
  ASSERT_NO_FATAL_FAILURE(Answer("Confirmation", true));
  ASSERT_TRUE(WaitFor([&] { return NoProgress() && view->VisibleItems().empty(); }, 60000));
  EXPECT_FALSE(panel->findChild<QPushButton*>("btnAttachments")->isEnabled());
  EXPECT_EQ(panel->findChild<QLabel*>("tbAttachmentCount")->text(), "0 item(s)");
  EXPECT_EQ(panel->ShownStashGUID(), "");
  ASSERT_NO_FATAL_FAILURE(Refresh(Bobby()));
  EXPECT_TRUE(WaitFor([&] { return bobbyView->VisibleItems().size() == 1; }));
  EXPECT_EQ(bobbyView->FindStashRow(*stash->GUID), nullptr);
}

TEST_F(StashTabTest, ARetrievalThatFailsAfterItsBackupKeepsTheChangeListsOtherFiles) {
  Seed({{"/a.txt", "a1\n"}, {"/b.txt", "b1\n"}});
  const std::uint64_t changeList = AliceEdits("/a.txt", "a stashed\n");
  auto request = std::make_shared<RequestStashChangeList>();
  request->SourceChangeList = Alice().GetWorkspaceCL(changeList)->CloneMe();
  request->Description = "kept here";
  request->Local = true;
  request->TargetStashGUID = NewGuidString();
  request->Owners = {StashIdOf("alice")};
  ASSERT_EQ(workspacetest::RunForResult(Alice(), request)->Code, ResultCode::Ok);
  const auto stash = OnlyStash(Alice(), true);
  ASSERT_TRUE(stash);
  // Later work in the same change list: another file, and the stashed one again.
  AliceEdits("/b.txt", "b extra\n", changeList);
  workspacetest::WriteFile(alice_->Folder() / "a.txt", "a later\n");

  StashViewUC* panel = Panel(Alice());
  StashView* view = panel->View();
  ASSERT_TRUE(WaitFor([&] { return view->VisibleItems().size() == 1; }));
  const auto retrieve = [&] {
    // Found by its GUID: the backup of a retrieval is a newer stash.
    ASSERT_NO_FATAL_FAILURE(Choose(view, view->FindStashRow(*stash->GUID), "StashView_Menu_Retrieve"));
    ASSERT_NO_FATAL_FAILURE(AnswerOverwrite(true));
    // b is reverted afterwards, so the question comes whatever a's state.
    ASSERT_NO_FATAL_FAILURE(Answer("Save modifications in a separate stash", true));
  };

  // Held once the backup is kept, then cancelled: the retrieval fails and nothing is reverted.
  ASSERT_TRUE(WorkspaceFailpoints::Install("hold:retrieve-after-backup"));
  ASSERT_NO_FATAL_FAILURE(retrieve());
  ProcessingRequest* progress = nullptr;
  ASSERT_TRUE(
      WaitFor([&] { return (progress = FindTopLevel<ProcessingRequest>()) && WorkspaceFailpoints::Holding(); }, 60000));
  progress->Cancel();
  ErrorMessage* error = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (error = FindTopLevel<ErrorMessage>()) != nullptr; }, 60000));
  error->close();
  ASSERT_TRUE(WaitFor([&] { return NoProgress() && FindTopLevel<ErrorMessage>() == nullptr; }, 60000));
  // Whatever the workspace queued after the failure has run.
  workspacetest::RunForResult(Alice(), std::make_shared<RequestInvoke>(
                                           [](Workspace&) -> std::shared_ptr<const TavrinResult> { return nullptr; }));
  EXPECT_EQ(AliceFile("/b.txt"), "b extra\n");
  EXPECT_EQ(AliceFile("/a.txt"), "a later\n");
  auto holder = Alice().ChangeLists().CopyWorkspaceCLContainingFile(Utils::GenerateUID("/b.txt"));
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->Id, changeList);
  EXPECT_FALSE(Alice().FileOps().GetAllLocalFileOpsForWUID(Utils::GenerateUID("/b.txt")).empty());
  // The backup kept the stashed file with local work and the file to revert, both.
  std::vector<std::string> backedUp;
  for (const auto& kept : Alice().Stashes().GetAllLocalStashes())
    if (kept->GUID != stash->GUID)
      for (const auto& operation : *kept->StashOperations) backedUp.push_back(operation->WorkspaceFile.value_or(""));
  std::sort(backedUp.begin(), backedUp.end());
  EXPECT_EQ(backedUp, (std::vector<std::string>{"/a.txt", "/b.txt"}));

  // Without the hold it succeeds: the stash's file comes back and the other file is reverted.
  WorkspaceFailpoints::Install("");
  ASSERT_NO_FATAL_FAILURE(retrieve());
  ASSERT_TRUE(WaitFor([&] { return NoProgress() && AliceFile("/a.txt") == "a stashed\n"; }, 60000));
  ASSERT_TRUE(WaitFor([&] { return Alice().FileOps().GetAllLocalFileOpsForWUID(Utils::GenerateUID("/b.txt")).empty(); },
                      60000));
  EXPECT_EQ(Alice().ChangeLists().CopyWorkspaceCLContainingFile(Utils::GenerateUID("/a.txt"))->Id, changeList);
}

// Stash records of the test's own, as the workspace's local list holds them.
class StashListTest : public StashTabTest {
 protected:
  static std::shared_ptr<StashChangeList> Record(std::uint64_t id, const std::string& user, std::int64_t timestamp,
                                                 std::vector<std::int32_t> owners,
                                                 std::vector<std::int32_t> reviewers = {}) {
    auto stash = std::make_shared<StashChangeList>();
    stash->Id = id;
    stash->GUID = NewGuidString();
    stash->User = user;
    stash->Workspace = "ws-" + user;
    stash->Description = "Stash " + std::to_string(id);
    stash->Timestamp = timestamp;
    stash->Owners = std::move(owners);
    stash->Reviewers = std::move(reviewers);
    return stash;
  }
  static void AddOperations(StashChangeList& stash, int count, const std::string& op = "edit",
                            const std::string& prefix = "/many/f") {
    for (int i = 0; i < count; ++i) {
      auto operation = std::make_shared<StashChangeList::Operation>();
      operation->Op = op;
      operation->WorkspaceFile = prefix + std::to_string(i) + ".txt";
      operation->Repository = "Game";
      stash.StashOperations->push_back(operation);
    }
  }
  // Makes the records alice's local stash list.
  void UseLocalList(const std::vector<std::shared_ptr<StashChangeList>>& stashes) {
    StashChangeListMap map;
    for (const auto& stash : stashes) map[*stash->GUID] = stash;
    const auto root = Alice().Stashes().StashRootPath();
    ASSERT_TRUE(root);
    ASSERT_TRUE(Utils::SerializeAndSaveToFile(map, *root + "/LocalStashChangeLists.json", std::nullopt, true));
    auto reload = std::make_shared<RequestInvoke>([](Workspace& workspace) -> std::shared_ptr<const TavrinResult> {
      workspace.Stashes().LoadLocalStashedItems();
      return nullptr;
    });
    workspacetest::RunForResult(Alice(), reload);
  }
};

TEST_F(StashListTest, TheStashesTheListShows) {
  const std::int32_t alice = StashIdOf("alice"), bobby = StashIdOf("bobby"), writers = StashIdOf("Writers");
  StashView view(Shared(Alice()));
  const std::string all = UIText::Get(UITextId::StashView_Filter_AllUsers);
  struct Case {
    const char* what;
    bool local = true, revision = false;
    std::string user = "alice", description = "Fix the Hero shader";
    std::vector<std::int32_t> owners, reviewers;
    bool showLocal = true, showServer = true;
    std::string userFilter, descriptionFilter;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"owned by her", true, false, "alice", "d", {alice}, {}, true, true, all, "", true},
      {"viewed by her", false, false, "bobby", "d", {bobby}, {alice}, true, true, all, "", true},
      {"viewed by her group", false, false, "bobby", "d", {bobby}, {writers}, true, true, all, "", true},
      {"owned by her group", true, false, "bobby", "d", {writers}, {}, true, true, all, "", true},
      {"neither hers nor her groups'",
       false,
       false,
       "bobby",
       "d",
       {bobby},
       {StashIdOf("Artists")},
       true,
       true,
       all,
       "",
       false},
      {"a change list's revision", true, true, "alice", "d", {alice}, {}, true, true, all, "", false},
      {"local, locals left out", true, false, "alice", "d", {alice}, {}, false, true, all, "", false},
      {"server, server's left out", false, false, "alice", "d", {alice}, {}, true, false, all, "", false},
      {"local, server's left out", true, false, "alice", "d", {alice}, {}, true, false, all, "", true},
      {"user filter inside the name", false, false, "Bobby", "d", {alice}, {}, true, true, "Bob", "", true},
      {"user filter of another case", false, false, "bob", "d", {alice}, {}, true, true, "Bob", "", false},
      {"user filter, no user", false, false, "", "d", {alice}, {}, true, true, "Bob", "", false},
      {"an empty user filter", false, false, "bob", "d", {alice}, {}, true, true, "", "", true},
      {"description in any case",
       true,
       false,
       "alice",
       "Fix the HERO shader",
       {alice},
       {},
       true,
       true,
       all,
       "hero",
       true},
      {"description without it", true, false, "alice", "Fix the villain", {alice}, {}, true, true, all, "hero", false},
  };
  for (const Case& c : cases) {
    auto stash = Record(1, c.user, 1, c.owners, c.reviewers);
    stash->IsLocal = c.local;
    stash->IsChangeListRevision = c.revision;
    stash->Description = c.description;
    view.ShowLocalStashes = c.showLocal;
    view.ShowServerStashes = c.showServer;
    view.UserFilter = c.userFilter;
    view.DescriptionFilter = c.descriptionFilter;
    EXPECT_EQ(view.ShouldStashItemBeDisplayed(*stash), c.shown) << c.what;
  }
}

TEST_F(StashListTest, LongStashesMenusByRowKindKeysAndTimes) {
  const std::int32_t alice = StashIdOf("alice");
  // A stash time holds the local wall-clock time: 14:07:09 shows as 2:07:09 PM in any zone.
  struct Zone {
    std::unique_ptr<workspacetest::ScopedEnvironment> variable =
        std::make_unique<workspacetest::ScopedEnvironment>("TZ", "Asia/Tokyo");
    Zone() { ::tzset(); }
    ~Zone() {
      variable.reset();
      ::tzset();
    }
  } zone;
  const std::int64_t wallClock =
      621355968000000000 + QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9), QTimeZone::utc()).toMSecsSinceEpoch() * 10000;
  auto many199 = Record(101, "alice", wallClock, {alice});
  AddOperations(*many199, 199);
  auto many200 = Record(102, "bobby", wallClock - 10, {StashIdOf("bobby")}, {alice});
  AddOperations(*many200, 200);
  auto locks = Record(103, "alice", wallClock - 20, {alice});
  AddOperations(*locks, 2, "lock");
  auto twice = Record(104, "alice", -1, {alice});
  AddOperations(*twice, 1, "edit", "/same");
  AddOperations(*twice, 1, "delete", "/same");
  ASSERT_NO_FATAL_FAILURE(UseLocalList({twice, locks, many200, many199}));

  StashViewUC* panel = Panel(Alice());
  StashView* view = panel->View();
  ASSERT_TRUE(WaitFor([&] { return view->VisibleItems().size() == 4; }));
  auto rowOf = [&](const std::shared_ptr<StashChangeList>& stash) { return view->FindStashRow(*stash->GUID); };
  // Newest first; the counts include the locks; an impossible time shows the placeholder.
  EXPECT_EQ(view->VisibleItems()[0], rowOf(many199));
  EXPECT_EQ(view->VisibleItems()[3], rowOf(twice));
  EXPECT_EQ(Cells(rowOf(many199), {0, 1, 2, 3, 4}), "ST-101 (199) | Local | 1 | alice | ws-alice");
  EXPECT_EQ(Cells(rowOf(locks), {0}), "ST-103 (2)");
  EXPECT_TRUE(rowOf(many199)->Content().Cells[5].contains("2:07:09 PM"))
      << rowOf(many199)->Content().Cells[5].toStdString();
  EXPECT_EQ(rowOf(twice)->Content().Cells[5], "N/A");

  // 199 operations list whole; 200 show the show-all row until asked; collapsing forgets it.
  rowOf(many199)->ToggleButton_Click();
  EXPECT_EQ(view->VisibleItems().size(), 4u + 199u);
  rowOf(many199)->ToggleButton_Click();
  rowOf(many200)->ToggleButton_Click();
  ASSERT_EQ(view->VisibleItems().size(), 5u);
  StashView::StashBaseViewItem* showAll = view->VisibleItems()[2];
  ASSERT_TRUE(showAll->AsOperation() && showAll->AsOperation()->IsShowAllRow);
  EXPECT_EQ(showAll->Content().ButtonText, "Show all 200 operations");
  EXPECT_EQ(MenuNames(MenuOf(view, showAll)), QStringList());
  EXPECT_EQ(view->GetSelectedStashChangeList()->GUID, many200->GUID);
  auto* button = view->indexWidget(view->model()->index(2, 0))->findChild<QPushButton*>("btnShowAllOperations");
  ASSERT_TRUE(button);
  button->click();
  EXPECT_EQ(view->VisibleItems().size(), 4u + 200u);
  rowOf(many200)->ToggleButton_Click();
  rowOf(many200)->ToggleButton_Click();
  EXPECT_EQ(view->VisibleItems().size(), 5u);
  rowOf(many200)->ToggleButton_Click();

  // A stash of locks only has an expander that lists nothing.
  EXPECT_TRUE(rowOf(locks)->Content().HasExpander);
  rowOf(locks)->ToggleButton_Click();
  EXPECT_EQ(view->VisibleItems().size(), 4u);

  // The menu by row kind: her own stash, bobby's she views, an operation of a file the workspace
  // does not have.
  EXPECT_EQ(MenuNames(MenuOf(view, rowOf(many199))),
            (QStringList{"StashView_Menu_Edit", "StashView_Menu_Retrieve", "StashView_Menu_Delete"}));
  EXPECT_EQ(MenuNames(MenuOf(view, rowOf(many200))), (QStringList{"StashView_Menu_Edit", "StashView_Menu_Retrieve"}));
  rowOf(twice)->ToggleButton_Click();
  ASSERT_EQ(view->VisibleItems().size(), 6u);
  StashView::StashBaseViewItem* first = view->VisibleItems()[4];
  StashView::StashBaseViewItem* second = view->VisibleItems()[5];
  EXPECT_EQ(MenuNames(MenuOf(view, first)), QStringList());
  EXPECT_EQ(first->Content().Operation.Text() + second->Content().Operation.Text(), "/same0.txt/same0.txt");

  // Two operations on one path: distinct keys, so the second stays selected through rebuilds.
  EXPECT_NE(StashView::GetSelectedItemKey(first), StashView::GetSelectedItemKey(second));
  view->SelectRow(second);
  rowOf(many199)->ToggleButton_Click();
  rowOf(many199)->ToggleButton_Click();
  ASSERT_EQ(view->SelectedRow(), second);
  EXPECT_EQ(second->AsOperation()->Operation->Op, "delete");

  // The panel follows the selection: the attachments button for a stash, disabled without one.
  EXPECT_TRUE(panel->findChild<QPushButton*>("btnAttachments")->isEnabled());
  EXPECT_EQ(panel->ShownStashGUID(), *twice->GUID);
  view->selectionModel()->clearSelection();
  EXPECT_FALSE(panel->findChild<QPushButton*>("btnAttachments")->isEnabled());
  EXPECT_EQ(panel->ShownStashGUID(), "");
}

}  // namespace
}  // namespace tavrin::uitest
