// The merge-resolution session window against a hosted server: bobby's change list conflicts with
// alice's submits, and the window lists the session's items with their states and actions, keeps
// the current file, merges with a stand-in tool (accepting or discarding its result), resolves
// structurally, resets, applies and cancels; opening a session twice focuses its window; the
// compare menu offers what exists and hands the files to the tool in the order its command line
// names them.
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QTableView>

#include "UI/Localization/UIText.h"
#include "UI/Windows/MergeResolution/MergeResolutionSessionWnd.h"
#include "UI/tests/LiveWorkspaceWindowTestSupport.h"

namespace tavrin::uitest {
namespace {

using Wnd = MergeResolutionSessionWnd;

class MergeSessionWindowTest : public LiveWorkspaceWindowTest {
 protected:
  // Bobby edits a, b and e and alice edits a and b and deletes e: two content merges and an edit
  // that meets a deletion. The session of bobby's change list.
  MergeResolutionSession Conflicts() {
    Seed({{"/a.txt", "a1\n"}, {"/b.txt", "b1\n"}, {"/e.txt", "e1\n"}});
    changeList_ = BobbyChanges({{"/a.txt", "a-bobby\n"}, {"/b.txt", "b-bobby\n"}, {"/e.txt", "e-bobby\n"}});
    EXPECT_NE(changeList_, 0u);
    AliceSubmits({{"/a.txt", "a2\n"}, {"/b.txt", "b2\n"}, {"/e.txt", std::nullopt}});
    Refresh(Bobby());
    return Create(changeList_);
  }
  MergeResolutionSession Create(std::uint64_t changeList) {
    auto create = CreateRequest(changeList);
    const auto created = workspacetest::RunForResult(Bobby(), create);
    EXPECT_EQ(created->Code, ResultCode::Ok) << created->ToString();
    return create->Session.value_or(MergeResolutionSession());
  }

  // Opens the session's window over the owner and waits until it shows; `done` is set once the
  // opening is over (for a modal window: once it has closed).
  Wnd* Open(const MergeResolutionSession& session, bool* done = nullptr) {
    Wnd::OpenOrFocus(owner_.get(), Shared(Bobby()), session, [done] {
      if (done) *done = true;
    });
    Wnd* window = nullptr;
    EXPECT_TRUE(WaitFor(
        [&] { return (window = Wnd::FindOpen(session.SessionId)) && window->isVisible() && NoProgress(); }, 60000));
    return window;
  }

  static const SessionItemView* Row(Wnd* window, const QString& file) {
    for (const auto& row : window->Rows())
      if (row.File == file) return &row;
    return nullptr;
  }
  static QString StateOf(Wnd* window, const QString& file) {
    const auto* row = Row(window, file);
    return row ? row->State + " | " + row->Resolution : QString("<no row>");
  }
  // The row's action buttons that are shown, by object name.
  static QStringList ShownActions(Wnd* window, const QString& file) {
    QStringList shown;
    const auto* row = Row(window, file);
    if (!row) return {"<no row>"};
    for (auto* button : window->ActionsOf(row->ItemId)->findChildren<QPushButton*>())
      if (!button->isHidden()) shown << button->objectName();
    return shown;
  }
  static void Click(Wnd* window, const QString& file, const char* action) {
    const auto* row = Row(window, file);
    ASSERT_TRUE(row) << file.toStdString();
    auto* button = window->ActionsOf(row->ItemId)->findChild<QPushButton*>(action);
    ASSERT_TRUE(button && !button->isHidden()) << file.toStdString() << " " << action;
    button->click();
  }
  // Waits until the file's row shows the state and resolution, with no request running.
  static bool Shows(Wnd* window, const QString& file, const QString& state) {
    return WaitFor([&] { return NoProgress() && StateOf(window, file) == state; }, 60000);
  }
  static QString Label(Wnd* window, const char* name) { return window->findChild<QLabel*>(name)->text(); }
  QString Title(const char* key) { return QString::fromStdString(UIText::GetByKey(key)); }

  std::uint64_t changeList_ = 0;
};

TEST_F(MergeSessionWindowTest, ListsTheItemsWithTheirStatesAndActionsAndFollowsTheLanguage) {
  const MergeResolutionSession session = Conflicts();
  ASSERT_EQ(session.Items->size(), 3u);
  bool done = false;
  Wnd* window = Open(session, &done);
  ASSERT_TRUE(window);
  // Over a visible owner the window is modal, and the opening lasts until it closes.
  EXPECT_EQ(window->windowModality(), Qt::WindowModal);
  EXPECT_EQ(window->parentWidget(), owner_.get());
  EXPECT_FALSE(done);

  const QString id = QString::fromStdString(session.SessionId.ToString());
  EXPECT_EQ(window->windowTitle(), "Merge Resolution Session - " + id);
  EXPECT_EQ(Label(window, "tbSessionId"), id);
  EXPECT_EQ(Label(window, "tbWorkspace"), QString::fromStdString(bobby_->Name()));
  EXPECT_EQ(Label(window, "tbChangeList"), QString::fromStdString(WorkspaceCL::FormatId(changeList_)));
  EXPECT_EQ(Label(window, "tbPlanner"), "Advance to Latest");
  EXPECT_EQ(Label(window, "tbStatus"), "In progress");
  EXPECT_EQ(Label(window, "tbMergedItems"), "0/3");
  EXPECT_FALSE(Label(window, "tbUpdated").isEmpty());
  EXPECT_TRUE(window->findChild<QLabel*>("tbNoItems")->isHidden());
  EXPECT_FALSE(window->findChild<QPushButton*>("btnApplyMergedItems")->isEnabled());

  // The two content merges and the edit that meets alice's deletion. The stand-in tool merges and
  // compares, without a three-way or automatic merge.
  for (const char* file : {"/a.txt", "/b.txt"}) {
    SCOPED_TRACE(file);
    const auto* row = Row(window, file);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Intent, "Edit / Edit");
    EXPECT_EQ(StateOf(window, file), "Pending | -");
    EXPECT_EQ(row->CurrentRevision, "1");
    EXPECT_EQ(row->TargetRevision, "2");
    EXPECT_EQ(ShownActions(window, file),
              (QStringList{"btnMerge", "btnUseTarget", "btnUseCurrent", "btnCompareMore", "btnReset"}));
  }
  EXPECT_EQ(Row(window, "/e.txt")->Intent, "Edit / Delete");
  EXPECT_EQ(ShownActions(window, "/e.txt"),
            (QStringList{"btnKeepDeletion", "btnPreserveLocal", "btnCompareMore", "btnReset"}));
  // The list's columns, under their headers.
  auto* list = window->findChild<QTableView*>("lvSessionItems");
  EXPECT_EQ(list->model()->headerData(0, Qt::Horizontal).toString(), "File");
  EXPECT_EQ(list->model()->headerData(6, Qt::Horizontal).toString(), "Actions");
  // A narrow actions column wraps the buttons: the rows grow, every one at once.
  const int before = list->rowHeight(0);
  list->horizontalHeader()->resizeSection(6, 120);
  EXPECT_GT(list->rowHeight(0), before);
  EXPECT_GT(list->rowHeight(1), before);

  // Another language: every text again, without asking the workspace.
  ApplyCulture("fr-FR");
  ASSERT_TRUE(WaitFor([&] {
    return Label(window, "tbStatus").toStdString() == UIText::GetByKey("MergeResolutionSessionWnd_State_InProgress");
  }));
  EXPECT_TRUE(NoProgress());
  EXPECT_EQ(Row(window, "/a.txt")->State.toStdString(), UIText::GetByKey("MergeResolutionSessionWnd_State_Pending"));
  EXPECT_EQ(window->findChild<QPushButton*>("btnClose")->text().toStdString(),
            UIText::GetByKey("MergeResolutionSessionWnd_Button_Close"));
  ApplyCulture("en-US");

  // Opening it again focuses this window, refreshed; there is no second one.
  bool again = false;
  Wnd::OpenOrFocus(owner_.get(), Shared(Bobby()), session, [&] { again = true; });
  ASSERT_TRUE(WaitFor([&] { return again; }, 60000));
  int windows = 0;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (qobject_cast<Wnd*>(widget) && widget->isVisible()) ++windows;
  EXPECT_EQ(windows, 1);
  EXPECT_EQ(Wnd::FindOpen(session.SessionId), window);

  // Escape closes it; the first opening is then over and the session stays.
  QTest::keyClick(window, Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([&] { return done; }));
  EXPECT_EQ(Wnd::FindOpen(session.SessionId), nullptr);
  EXPECT_TRUE(Bobby().MergeSessions().GetMergeResolutionSessionForWorkspaceCL(changeList_));
}

// Keeping the current file, a merge whose result is accepted, a deletion kept, an edit preserved
// against a deletion, a reset, and the apply that closes the window.
TEST_F(MergeSessionWindowTest, ResolvesItemByItemAndAppliesThemTogether) {
  Seed({{"/a.txt", "a1\n"}, {"/b.txt", "b1\n"}, {"/d.txt", "d1\n"}, {"/e.txt", "e1\n"}});
  changeList_ = BobbyChanges(
      {{"/a.txt", "a-bobby\n"}, {"/b.txt", "b-bobby\n"}, {"/d.txt", "d-bobby\n"}, {"/e.txt", "e-bobby\n"}});
  AliceSubmits({{"/a.txt", "a2\n"}, {"/b.txt", "b2\n"}, {"/d.txt", std::nullopt}, {"/e.txt", std::nullopt}});
  Refresh(Bobby());
  const MergeResolutionSession session = Create(changeList_);
  Wnd* window = Open(session);
  ASSERT_TRUE(window);

  Click(window, "/a.txt", "btnUseCurrent");  // no question
  ASSERT_TRUE(Shows(window, "/a.txt", "Resolved | Use current"));
  EXPECT_EQ(ShownActions(window, "/a.txt"), (QStringList{"btnCompareMore", "btnReset"}));

  Click(window, "/b.txt", "btnMerge");
  Answer("Use merge result", true);
  ASSERT_TRUE(Shows(window, "/b.txt", "Resolved | Merge"));
  EXPECT_NE(tools_.Merged().find("b.txt"), std::string::npos) << tools_.Merged();

  Click(window, "/d.txt", "btnKeepDeletion");
  ASSERT_TRUE(Shows(window, "/d.txt", "Resolved | Keep deletion"));
  Click(window, "/e.txt", "btnPreserveLocal");  // an edit against a deletion: kept as an add
  ASSERT_TRUE(Shows(window, "/e.txt", "Resolved | Preserve local"));
  EXPECT_TRUE(window->findChild<QPushButton*>("btnApplyMergedItems")->isEnabled());

  // A reset asks first; No changes nothing, Yes puts the item back to its checkpoint.
  Click(window, "/a.txt", "btnReset");
  Answer("Reset merge item", false);
  EXPECT_EQ(StateOf(window, "/a.txt"), "Resolved | Use current");
  Click(window, "/a.txt", "btnReset");
  Answer("Reset merge item", true);
  ASSERT_TRUE(Shows(window, "/a.txt", "Pending | -"));
  EXPECT_FALSE(window->findChild<QPushButton*>("btnApplyMergedItems")->isEnabled());
  Click(window, "/a.txt", "btnUseCurrent");
  ASSERT_TRUE(Shows(window, "/a.txt", "Resolved | Use current"));

  // Apply asks, runs behind the full progress dialog and closes the window.
  QPointer<Wnd> alive(window);
  window->findChild<QPushButton*>("btnApplyMergedItems")->click();
  Answer("Apply merged items", true);
  EXPECT_NE(ProgressOver<ProcessingRequest>(window), nullptr);  // the full dialog, over the window
  ASSERT_TRUE(WaitFor([&] { return alive.isNull(); }, 60000));
  EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);
  EXPECT_FALSE(Bobby().MergeSessions().GetMergeResolutionSessionForWorkspaceCL(changeList_));
  EXPECT_EQ(workspacetest::ReadBytes(bobby_->Folder() / "a.txt"), "a-bobby\n");
  EXPECT_EQ(workspacetest::ReadBytes(bobby_->Folder() / "b.txt"), StandInTools::kMergedText);
  EXPECT_FALSE(fs::exists(bobby_->Folder() / "d.txt"));
  EXPECT_EQ(workspacetest::ReadBytes(bobby_->Folder() / "e.txt"), "e-bobby\n");
  EXPECT_EQ(Revision(Bobby(), "/b.txt"), 2);
}

// Declining the merge tool's result discards the attempt: the item is reset to its checkpoint
// before the window shows it again. Use target asks nothing.
TEST_F(MergeSessionWindowTest, ADeclinedMergeResultIsResetAndUseTargetAsksNothing) {
  const MergeResolutionSession session = Conflicts();
  Wnd* window = Open(session);
  ASSERT_TRUE(window);
  Click(window, "/a.txt", "btnMerge");
  Answer("Use merge result", false);
  ASSERT_TRUE(Shows(window, "/a.txt", "Pending | -"));
  EXPECT_FALSE(tools_.Merged().empty());
  EXPECT_EQ(workspacetest::ReadBytes(bobby_->Folder() / "a.txt"), "a-bobby\n");
  const auto stored = Bobby().MergeSessions().GetMergeResolutionSessionForWorkspaceCL(changeList_);
  ASSERT_TRUE(stored);
  for (const auto& item : *stored->Items)
    if (item->WorkspaceRelativePath == "/a.txt") {
      EXPECT_EQ(item->Status, MergeResolutionItemStatus::Pending);
    }

  Click(window, "/b.txt", "btnUseTarget");
  ASSERT_TRUE(Shows(window, "/b.txt", "Resolved | Use target"));
  EXPECT_EQ(FindTopLevel<ConfirmAction>(), nullptr);
}

// A merge tool that fails: the progress dialog reports it and the row keeps what it showed.
TEST_F(MergeSessionWindowTest, AFailedMergeIsReportedAndTheRowKeepsWhatItShowed) {
  const MergeResolutionSession session = Conflicts();
  Wnd* window = Open(session);
  ASSERT_TRUE(window);
  workspacetest::ScopedEnvironment failing("STAND_IN_MERGE_EXIT", "3");
  Click(window, "/a.txt", "btnMerge");
  ErrorMessage* failure = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (failure = FindTopLevel<ErrorMessage>()) != nullptr; }, 60000));
  EXPECT_EQ(failure->windowTitle(), "Failed");
  failure->findChild<QPushButton*>("btnOk")->click();
  ASSERT_TRUE(WaitFor([&] { return NoProgress(); }));
  EXPECT_EQ(FindTopLevel<ConfirmAction>(), nullptr);
  EXPECT_EQ(StateOf(window, "/a.txt"), "Pending | -");
  EXPECT_EQ(workspacetest::ReadBytes(bobby_->Folder() / "a.txt"), "a-bobby\n");
}

// Without a visible owner the window is an ordinary one and the opening is over once it shows.
// Minimized, it asks nothing: a reset counts as declined.
TEST_F(MergeSessionWindowTest, WithoutAVisibleOwnerTheWindowIsModelessAndMinimizedItAsksNothing) {
  const MergeResolutionSession session = Conflicts();
  owner_->hide();
  bool done = false;
  Wnd::OpenOrFocus(owner_.get(), Shared(Bobby()), session, [&] { done = true; });
  ASSERT_TRUE(WaitFor([&] { return done; }, 60000));
  Wnd* window = Wnd::FindOpen(session.SessionId);
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowModality(), Qt::NonModal);
  ASSERT_TRUE(WaitFor([&] { return NoProgress(); }));

  window->showMinimized();
  ASSERT_TRUE(WaitFor([&] { return window->isMinimized(); }));
  EXPECT_EQ(Wnd::GetSafeDialogOwner(window), nullptr);
  Click(window, "/a.txt", "btnReset");
  ASSERT_TRUE(RunPostedCalls());
  EXPECT_EQ(FindTopLevel<ConfirmAction>(), nullptr);
  window->showNormal();
  ASSERT_TRUE(WaitFor([&] { return !window->isMinimized(); }));
  EXPECT_EQ(Wnd::GetSafeDialogOwner(window), window);

  // No workspace, no session or the all-zero id: nothing opens.
  int finished = 0;
  Wnd::OpenOrFocus(nullptr, nullptr, session, [&] { ++finished; });
  Wnd::OpenOrFocus(nullptr, Shared(Bobby()), std::nullopt, [&] { ++finished; });
  MergeResolutionSession zero = session;
  zero.SessionId = Guid();
  Wnd::OpenOrFocus(nullptr, Shared(Bobby()), zero, [&] { ++finished; });
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(Wnd::FindOpen(Guid()), nullptr);
}

TEST_F(MergeSessionWindowTest, CancelAsksAndDeletesTheSession) {
  const MergeResolutionSession session = Conflicts();
  Wnd* window = Open(session);
  ASSERT_TRUE(window);
  QPointer<Wnd> alive(window);
  window->findChild<QPushButton*>("btnCancelDeleteSession")->click();
  Answer("Cancel merge resolution session", false);
  ASSERT_TRUE(workspacetest::OnWorker(Bobby(), [](Workspace&) {}));  // what was queued has run
  ASSERT_TRUE(RunPostedCalls());
  EXPECT_FALSE(alive.isNull());
  EXPECT_TRUE(Bobby().MergeSessions().GetMergeResolutionSessionForWorkspaceCL(changeList_));

  window->findChild<QPushButton*>("btnCancelDeleteSession")->click();
  Answer("Cancel merge resolution session", true);
  ASSERT_TRUE(WaitFor([&] { return alive.isNull(); }, 60000));
  EXPECT_FALSE(Bobby().MergeSessions().GetMergeResolutionSessionForWorkspaceCL(changeList_));
  // Bobby's edits are his as before.
  EXPECT_EQ(workspacetest::ReadBytes(bobby_->Folder() / "a.txt"), "a-bobby\n");
}

// The compare menu lists the comparisons whose files exist; a tool whose command line names
// %FILE2% first still gets the workspace's file first; a tool removed meanwhile is reported.
TEST_F(MergeSessionWindowTest, TheCompareMenuOffersWhatExistsInTheToolsOrder) {
  SetTools({StandInTools::Both("--right \"%FILE2%\" --left \"%FILE1%\"")});
  const MergeResolutionSession session = Conflicts();
  Wnd* window = Open(session);
  ASSERT_TRUE(window);
  auto menuTexts = [](QMenu* menu) {
    QStringList texts;
    for (QAction* action : menu->actions()) texts << action->text();
    return texts;
  };
  Click(window, "/a.txt", "btnCompareMore");
  QMenu* menu = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (menu = window->findChild<QMenu*>("compareMenu")) && menu->isVisible(); }));
  EXPECT_EQ(menuTexts(menu), (QStringList{"Workspace current vs target"}));  // no merge output yet
  menu->actions().front()->trigger();
  menu->close();
  ASSERT_TRUE(WaitFor([&] { return tools_.CompareRan() && NoProgress(); }, 60000));
  const std::string workspaceFile = (bobby_->Folder() / "a.txt").lexically_normal().string();
  const std::string compared = tools_.Compared();
  EXPECT_EQ(compared.rfind("--right\n" + workspaceFile + "\n--left\n", 0), 0u) << compared;

  // With a merge output: three comparisons.
  Click(window, "/b.txt", "btnMerge");
  Answer("Use merge result", true);
  ASSERT_TRUE(Shows(window, "/b.txt", "Resolved | Merge"));
  Click(window, "/b.txt", "btnCompareMore");
  ASSERT_TRUE(WaitFor([&] { return (menu = window->findChild<QMenu*>("compareMenu")) && menu->isVisible(); }));
  EXPECT_EQ(menuTexts(menu), (QStringList{"Workspace current vs target", "Merged output vs target",
                                          "Merged output vs workspace current"}));
  // The tool is gone when the choice is made: the user is told, nothing runs.
  SetTools({});
  menu->actions().back()->trigger();
  menu->close();
  ErrorMessage* missing = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (missing = FindTopLevel<ErrorMessage>()) != nullptr; }));
  EXPECT_EQ(missing->windowTitle(), "Missing compare tool");
  missing->close();

  // A file that vanished after the rows were built leaves nothing to compare: no menu.
  SetTools({StandInTools::Both()});
  fs::remove(bobby_->Folder() / "a.txt");
  Click(window, "/a.txt", "btnCompareMore");
  ASSERT_TRUE(RunPostedCalls());
  menu = window->findChild<QMenu*>("compareMenu");
  EXPECT_TRUE(!menu || !menu->isVisible());
}

// Both sides added the same file: the row offers the merge and the two structural choices, and
// "Preserve local" keeps bobby's content as an edit of alice's revision.
TEST_F(MergeSessionWindowTest, PreserveLocalForAFileAddedOnBothSidesKeepsItsContent) {
  Seed({{"/s.txt", "s\n"}});
  changeList_ = AddFiles(Bobby(), bobby_->Folder(), {{"/n.txt", "n-bobby\n"}}, "bobby");
  ASSERT_NE(changeList_, 0u);
  const std::uint64_t theirs = AddFiles(*alice_, {{"/n.txt", "n-alice\n"}}, "alice");
  ASSERT_EQ(SubmitChangeList(*alice_, theirs, "alice")->Code, ResultCode::Ok);
  Refresh(Bobby());
  const MergeResolutionSession session = Create(changeList_);
  Wnd* window = Open(session);
  ASSERT_TRUE(window);
  EXPECT_EQ(Row(window, "/n.txt")->Intent, "Add / Add");
  EXPECT_EQ(ShownActions(window, "/n.txt"),
            (QStringList{"btnPreserveLocal", "btnKeepServer", "btnMerge", "btnCompareMore", "btnReset"}));
  Click(window, "/n.txt", "btnPreserveLocal");
  ASSERT_TRUE(Shows(window, "/n.txt", "Resolved | Preserve local content"));
}

}  // namespace
}  // namespace tavrin::uitest
