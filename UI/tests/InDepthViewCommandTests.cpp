// The in-depth tree's commands on an offline workspace (the states a server would give set on its
// worker): the menu's rows for the selections that decide them, the keys (taken even when their
// command does not apply, and before the window's shortcuts), and what the handlers open or raise.
#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>

#include "UI/Controls/InDepthWorkspaceView.h"
#include "UI/Windows/AddFileOpsToCL.h"
#include "UI/Windows/GetRevision.h"
#include "UI/Windows/MoveRenameFile.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/Windows/RevertFileOps.h"
#include "UI/tests/WorkspaceViewTestSupport.h"

namespace tavrin::uitest {
namespace {

// The rows of a menu: each entry's text (its key hint after " | "), "(off)" when disabled, "-"
// for a separator, a submenu's title with " >".
QStringList MenuRows(const QMenu* menu) {
  QStringList rows;
  for (const QAction* action : menu->actions()) {
    if (action->isSeparator()) {
      rows << "-";
      continue;
    }
    QString row = action->text().replace('\t', " | ");
    if (action->menu()) row += " >";
    if (!action->isEnabled()) row += " (off)";
    rows << row;
  }
  return rows;
}

class InDepthViewCommandTest : public OfflineWorkspaceTest {
 protected:
  void SetUp() override {
    OfflineWorkspaceTest::SetUp();
    for (const char* path : {"/src/a.txt", "/src/b.txt", "/new.txt"}) Write(path);
    Start();
    Reconcile();
    for (const char* path : {"/src/a.txt", "/src/b.txt", "/new.txt"}) SetFlags(path, kHintExtra, false);
    // a.txt and b.txt are on the depot and unchanged; new.txt is only on disk.
    SetFlags("/src/a.txt", kPresentOnDepot);
    SetFlags("/src/b.txt", kPresentOnDepot);
    window_ = std::make_unique<QWidget>();
    window_->resize(600, 500);
    view_ = new InDepthWorkspaceView(ReaderOf(workspace_), window_.get());
    view_->resize(600, 500);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    RowOf(*view_, "/src")->AsDirectory()->IsExpanded = true;
    view_->UpdateUI();
  }
  void TearDown() override {
    window_.reset();
    OfflineWorkspaceTest::TearDown();
  }
  // Selects the rows in order (the first alone, the others added).
  void Select(const std::vector<std::string>& paths) {
    view_->clearSelection();
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto* row = RowOf(*view_, paths[i]);
      ASSERT_TRUE(row) << paths[i];
      const QModelIndex index = view_->RowModel()->index(view_->RowModel()->IndexOf(row));
      view_->selectionModel()->select(
          index,
          (i == 0 ? QItemSelectionModel::ClearAndSelect : QItemSelectionModel::Select) | QItemSelectionModel::Rows);
    }
  }
  QStringList Menu(const std::vector<std::string>& paths) {
    Select(paths);
    view_->UpdateContextMenuForSelection();
    return view_->ContextMenu() ? MenuRows(view_->ContextMenu()) : QStringList();
  }
  QAction* Item(const char* name) const { return view_->ContextMenu()->findChild<QAction*>(name); }

  std::unique_ptr<QWidget> window_;
  InDepthWorkspaceView* view_ = nullptr;
};

TEST_F(InDepthViewCommandTest, TheMenuRowsFollowTheSelection) {
  struct Case {
    const char* name;
    std::vector<std::string> selection;
    QStringList rows;
  };
  const Case cases[] = {
      {"nothing selected", {}, {"Refresh | F5"}},
      {"a file on the depot",
       {"/src/a.txt"},
       {"Refresh | F5",
        "-",
        "Sync to revision...",
        "Sync to latest revision | Ctrl+S",
        "Force sync to latest revision | Ctrl+Shift+S",
        "-",
        "Open | Ctrl+O",
        "-",
        "Show active file operations | F3",
        "-",
        "Mark for add | Ctrl+A (off)",
        "Mark for edit | Ctrl+E",
        "Mark for delete",
        "Move / Rename",
        "Revert | Ctrl+R (off)",
        "-",
        "Lock | Ctrl+L",
        "-",
        "Ignore rules >",
        "-",
        "Show history | F4",
        "-",
        "Delete local file",
        "-",
        "Show in explorer | Alt+E",
        "Show in change list (off)"}},
      // The root row decides first: marking for edit or delete is off.
      {"the root, then a file",
       {"", "/src/a.txt"},
       {"Refresh | F5", "-", "Sync to revision...", "Sync to latest revision | Ctrl+S",
        "Force sync to latest revision | Ctrl+Shift+S", "-", "Mark for add | Ctrl+A", "Mark for edit | Ctrl+E (off)",
        "Mark for delete (off)", "Revert | Ctrl+R (off)", "-", "Lock | Ctrl+L", "-", "Ignore rules >", "-",
        "Show history | F4", "-", "Show in explorer | Alt+E (off)", "Show in change list (off)"}},
      {"a file, then the root",
       {"/src/a.txt", ""},
       {"Refresh | F5", "-", "Sync to revision...", "Sync to latest revision | Ctrl+S",
        "Force sync to latest revision | Ctrl+Shift+S", "-", "Mark for add | Ctrl+A", "Mark for edit | Ctrl+E",
        "Mark for delete", "Revert | Ctrl+R (off)", "-", "Lock | Ctrl+L", "-", "Ignore rules >", "-",
        "Show history | F4", "-", "Show in explorer | Alt+E (off)", "Show in change list (off)"}},
      // Two rows: no open, no comparisons, no active operations.
      {"two files",
       {"/src/a.txt", "/src/b.txt"},
       {"Refresh | F5",
        "-",
        "Sync to revision...",
        "Sync to latest revision | Ctrl+S",
        "Force sync to latest revision | Ctrl+Shift+S",
        "-",
        "Mark for add | Ctrl+A (off)",
        "Mark for edit | Ctrl+E",
        "Mark for delete",
        "Revert | Ctrl+R (off)",
        "-",
        "Lock | Ctrl+L",
        "-",
        "Ignore rules >",
        "-",
        "Show history | F4",
        "-",
        "Delete local file",
        "-",
        "Show in explorer | Alt+E (off)",
        "Show in change list (off)"}},
      // A folder with a file: no move.
      {"a folder and a file",
       {"/src", "/new.txt"},
       {"Refresh | F5", "-", "Sync to revision...", "Sync to latest revision | Ctrl+S",
        "Force sync to latest revision | Ctrl+Shift+S", "-", "Mark for add | Ctrl+A", "Mark for edit | Ctrl+E",
        "Mark for delete", "Revert | Ctrl+R (off)", "-", "Lock | Ctrl+L", "-", "Ignore rules >", "-",
        "Show history | F4", "-", "Show in explorer | Alt+E (off)", "Show in change list (off)"}},
      // Only on disk: nothing to sync, nothing to move, a local file to open.
      {"a new file",
       {"/new.txt"},
       {"Refresh | F5", "-", "Open | Ctrl+O", "-", "Show active file operations | F3", "-", "Mark for add | Ctrl+A",
        "Mark for edit | Ctrl+E (off)", "Mark for delete (off)", "Revert | Ctrl+R (off)", "-", "Ignore rules >", "-",
        "Show history | F4", "-", "Delete local file", "-", "Show in explorer | Alt+E", "Show in change list (off)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Menu(c.selection), c.rows) << c.name;

  // Pending work: a file opened for edit can be reverted and compared; its folder can be reverted.
  SetFlags("/src/a.txt", kCheckedOut | kModified);
  view_->UpdateUI();
  const QStringList edited = Menu({"/src/a.txt"});
  EXPECT_TRUE(edited.contains("Revert | Ctrl+R"));
  EXPECT_TRUE(edited.contains("Compare against latest revision | Ctrl+D"));
  EXPECT_FALSE(edited.contains("Delete local file"));
  EXPECT_TRUE(Menu({"/src"}).contains("Revert | Ctrl+R"));
}

TEST_F(InDepthViewCommandTest, BoundKeysAreTheViewsEvenWhenTheirCommandDoesNotApply) {
  // Ctrl+A on an unchanged depot file marks nothing and selects nothing more.
  Select({"/src/a.txt"});
  EXPECT_TRUE(SendKey(*view_, Qt::Key_A, Qt::ControlModifier));
  EXPECT_EQ(view_->SelectedCount(), 1);
  EXPECT_EQ(FindTopLevel<AddFileOpsToCL>(), nullptr);
  // Ctrl+O on a folder, F4 with two rows: taken, nothing happens.
  int history = 0;
  QObject::connect(view_, &WorkspaceView::ShowHistoryRequested, [&] { ++history; });
  Select({"/src"});
  EXPECT_TRUE(SendKey(*view_, Qt::Key_O, Qt::ControlModifier));
  Select({"/src/a.txt", "/src/b.txt"});
  EXPECT_TRUE(SendKey(*view_, Qt::Key_F4));
  EXPECT_EQ(history, 0);
  // Keys the view does not bind, or modifiers it does not consider, go on to the list.
  EXPECT_FALSE(SendKey(*view_, Qt::Key_Q, Qt::ControlModifier));
  EXPECT_FALSE(SendKey(*view_, Qt::Key_E, Qt::AltModifier | Qt::ShiftModifier));
  // A bound key comes to the view before any shortcut of its window.
  for (const auto& [key, modifiers, bound] :
       {std::tuple{Qt::Key_S, Qt::KeyboardModifiers(Qt::ControlModifier), true},
        std::tuple{Qt::Key_D, Qt::KeyboardModifiers(Qt::ControlModifier | Qt::ShiftModifier), true},
        std::tuple{Qt::Key_F1, Qt::KeyboardModifiers(Qt::NoModifier), true},
        std::tuple{Qt::Key_Q, Qt::KeyboardModifiers(Qt::ControlModifier), false}}) {
    QKeyEvent shortcut(QEvent::ShortcutOverride, key, modifiers);
    shortcut.ignore();
    QApplication::sendEvent(view_, &shortcut);
    EXPECT_EQ(shortcut.isAccepted(), bound) << key;
  }
}

TEST_F(InDepthViewCommandTest, TheHandlersOpenTheirDialogsAndRaiseTheirRequests) {
  std::vector<std::pair<QString, QString>> activeOps;
  QObject::connect(view_, &WorkspaceView::ShowActiveOperationsRequested,
                   [&](const QString& repository, const QString& file, const QString&) {
                     activeOps.emplace_back(repository, file);
                   });
  std::vector<std::string> events;
  QObject::connect(view_, &WorkspaceView::WorkspaceFileSelected,
                   [&](const std::shared_ptr<WorkspaceReader>&, const std::shared_ptr<WorkspaceFile>& file) {
                     events.push_back(file->Name());
                   });
  QObject::connect(view_, &WorkspaceView::ShowHistoryRequested, [&] { events.push_back("history"); });

  Select({""});
  EXPECT_TRUE(SendKey(*view_, Qt::Key_F3));
  Select({"/src/a.txt"});
  EXPECT_TRUE(SendKey(*view_, Qt::Key_F3));
  EXPECT_EQ(activeOps, (std::vector<std::pair<QString, QString>>{{"All repositories", "/"}, {"Game", "/src/a.txt"}}));
  events.clear();
  EXPECT_TRUE(SendKey(*view_, Qt::Key_F4));
  EXPECT_EQ(events, (std::vector<std::string>{"/src/a.txt", "history"}));

  // Marking: the chooser with the selection, the lock option only for edit.
  Select({"/new.txt"});
  EXPECT_TRUE(SendKey(*view_, Qt::Key_A, Qt::ControlModifier));
  AddFileOpsToCL* chooser = FindTopLevel<AddFileOpsToCL>();
  ASSERT_TRUE(chooser);
  EXPECT_EQ(chooser->parentWidget(), window_.get());
  EXPECT_EQ(chooser->Mode(), AddFileOpsToCL::kMarkForAdd);
  EXPECT_EQ(std::dynamic_pointer_cast<RequestMarkForAdd>(chooser->PreparedRequest())->FileWUIDs,
            std::vector<std::uint64_t>{Utils::GenerateUID("/new.txt")});
  chooser->close();
  Select({"/src/b.txt", "/src/a.txt"});
  EXPECT_TRUE(SendKey(*view_, Qt::Key_E, Qt::ControlModifier));
  ASSERT_TRUE(chooser = FindTopLevel<AddFileOpsToCL>());
  EXPECT_EQ(chooser->Mode(), AddFileOpsToCL::kMarkForEdit);
  EXPECT_TRUE(chooser->findChild<QCheckBox*>("chkLock")->isVisibleTo(chooser));
  EXPECT_EQ(std::dynamic_pointer_cast<RequestMarkForEdit>(chooser->PreparedRequest())->FileWUIDs,
            (std::vector<std::uint64_t>{Utils::GenerateUID("/src/b.txt"), Utils::GenerateUID("/src/a.txt")}));
  chooser->close();

  // Sync to revision: the depot's part of the selection.
  Select({"/src/a.txt", "/new.txt"});
  view_->UpdateContextMenuForSelection();
  Item("InDepthWorkspaceView_Menu_SyncToRevision")->trigger();
  GetRevision* sync = FindTopLevel<GetRevision>();
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->parentWidget(), window_.get());
  EXPECT_EQ(sync->findChild<QToolButton*>("expFiles")->text(), "Files (1)");
  sync->close();
  // Sync to latest without the newest change list in the table: nothing at all.
  EXPECT_TRUE(SendKey(*view_, Qt::Key_S, Qt::ControlModifier));
  ASSERT_TRUE(workspacetest::OnWorker(*workspace_, [](Workspace&) {}));  // what was queued has run
  ASSERT_TRUE(RunPostedCalls());
  EXPECT_EQ(FindTopLevel<ProcessingRequest>(), nullptr);

  // Move / Rename of the one file; revert of an opened file.
  Select({"/src/a.txt"});
  view_->UpdateContextMenuForSelection();
  Item("InDepthWorkspaceView_Menu_MoveRename")->trigger();
  MoveRenameFile* move = FindTopLevel<MoveRenameFile>();
  ASSERT_TRUE(move);
  EXPECT_EQ(move->findChild<QLineEdit*>("tbSource")->text(), "/src/a.txt");
  move->close();
  SetFlags("/src/a.txt", kCheckedOut);
  Select({"/src", "/src/a.txt"});
  EXPECT_TRUE(SendKey(*view_, Qt::Key_R, Qt::ControlModifier));
  RevertFileOps* revert = FindTopLevel<RevertFileOps>();
  ASSERT_TRUE(revert);
  auto request = std::dynamic_pointer_cast<RequestRevert>(revert->PreparedRequest());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->DirectoryWUIDs, std::vector<std::uint64_t>{Utils::GenerateUID("/src")});
  EXPECT_EQ(request->FileWUIDs, std::vector<std::uint64_t>{Utils::GenerateUID("/src/a.txt")});
  revert->close();
}

}  // namespace
}  // namespace tavrin::uitest
