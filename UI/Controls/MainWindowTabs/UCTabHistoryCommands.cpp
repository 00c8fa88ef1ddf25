// The history tab's commands: its context menu, shortcuts and double click, and what each does.
#include <QKeySequence>
#include <QMenu>
#include <QPushButton>
#include <QTreeView>

#include <limits>

#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "UI/Controls/MainWindowTabs/ChangeListInfoUC.h"
#include "UI/Controls/MainWindowTabs/UCTabHistory.h"
#include "UI/Controls/WorkspaceView.h"
#include "UI/DeskClientUtils.h"
#include "UI/Localization/UIText.h"
#include "UI/Windows/Administration/CreateNewRepositoryBranch.h"
#include "UI/Windows/ChangeListInfo.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/MergeResolution/MergeResolutionSessionWnd.h"
#include "UI/Windows/ProcessingRequest.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/merge/RevisionUndo.h"
#include "Workspace/transfer/TransferRequests.h"

namespace tavrin {

namespace {

// A null operation counts as "not a delete", so callers can pass whatever OperationAtRevision
// returns without testing it first.
bool IsDeleteOperation(const ChangeList::Operation* operation) {
  return operation && operation->Op == FileOperationNames::Delete;
}

// Calling an empty std::function throws, and the menu and the keys start commands without a
// callback. Early exits go through here too, so a caller waiting on `done` is released even when
// the command did nothing.
void FinishHistoryCommand(const UCTabHistory::Done& done) {
  if (done) done();
}

// Queues the request and follows it with a progress dialog over the owner (an ordinary window
// without one, when `done` runs at once).
void QueueHistoryRequest(const std::shared_ptr<WorkspaceReader>& workspace, const std::shared_ptr<Request>& request,
                         QWidget* owner, std::function<void()> closed) {
  // The request is queued before the dialog exists; the dialog is then given the same request
  // object to follow, which is why both calls need the one shared pointer.
  workspace->AddRequest(request);
  auto* dialog = new ProcessingRequest();
  dialog->Init(workspace, request);
  dialog->SetOwnerWindow(owner);
  dialog->ShowDialogAsync(std::move(closed));
}

}  // namespace

// Filled by ReadCompareContext and meaningful after it returned true; a failed read can leave the
// first members set and the rest at their defaults. The shared pointers keep the workspace and the
// file alive while a command uses them.
struct UCTabHistory::CompareContext {
  std::shared_ptr<WorkspaceReader> workspace;
  std::shared_ptr<WorkspaceFile> file;
  WorkspaceFileState state;
  std::int32_t revision = 0;  // the one selected row's
};

// QWidget::window() returns the widget itself when it has no parent window, so a tab standing
// alone yields null here. Commands take null to mean that there is nothing to be modal to.
QWidget* UCTabHistory::OwnerWindow() const {
  QWidget* top = window();
  return top && top != this ? top : nullptr;
}

std::shared_ptr<WorkspaceFile> UCTabHistory::SelectedFile(const WorkspaceReader& workspace) const {
  // In folder mode no file is found: the commands that need one are absent.
  return selectedIsDirectory_ ? nullptr : workspace.GetWorkspaceFileByWUID(selectedWUID_);
}

// 0 serves as the failure value, so callers test for it before they look up a change list or build
// a request.
std::uint64_t UCTabHistory::ChangeListIdOf(const HistoryItem& row) {
  std::uint64_t id = 0;
  return WorkspaceCL::TryParseId(row.CL, id) ? id : 0;
}

// Turns the row's Revision text back into a number and checks it against the file's present state,
// because the row may be older than that state. With Count 5, "5" is accepted unless operation 5
// is a delete, while "0", "6" and unreadable text fail. A null file, which is what SelectedFile
// gives in folder mode, fails too; this keeps a folder row's position from being taken for a file
// revision.
bool UCTabHistory::TryGetHistoryRepositoryRevision(const HistoryItem* row, const WorkspaceReader& workspace,
                                                   const WorkspaceFile* file, std::int32_t& revision) {
  // Cleared first, so a failed call leaves 0 in the output and not a value from an earlier call.
  revision = 0;
  if (!row || !file) return false;
  const WorkspaceFileState state = workspace.GetFileRevisionState(*file);
  if (!(state.Flags & kPresentOnDepot)) return false;
  std::uint64_t number = 0;
  if (!WorkspaceCL::TryParseId(row->Revision, number) || number > std::numeric_limits<std::uint32_t>::max())
    return false;
  // This range test has to come before OperationAtRevision, which is then asked about revisions
  // from 1 to Count and no others.
  if (number < 1 || number > static_cast<std::uint64_t>(state.Revisions.Count)) return false;
  if (IsDeleteOperation(state.Revisions.OperationAtRevision(static_cast<std::int64_t>(number)))) return false;
  revision = static_cast<std::int32_t>(number);
  return true;
}

// Shared gate of the one-row compares: exactly one selected row, a workspace that can be found, a
// file (so not folder mode) and a valid depot revision. The predicates and the commands both call
// it, each with a context of its own, so nothing is carried over from the moment the menu was
// built.
bool UCTabHistory::ReadCompareContext(CompareContext& context) const {
  const auto rows = SelectedRows();
  if (rows.size() != 1) return false;
  context.workspace = FindWorkspace();
  if (!context.workspace) return false;
  context.file = SelectedFile(*context.workspace);
  if (!context.file) return false;
  if (!TryGetHistoryRepositoryRevision(rows.front(), *context.workspace, context.file.get(), context.revision))
    return false;
  // The state read inside TryGetHistoryRepositoryRevision stays local to it, so it is read again
  // here for the Current, Count and Flags values the callers need.
  context.state = context.workspace->GetFileRevisionState(*context.file);
  return true;
}

// ---- Predicates ----

bool UCTabHistory::CanShowMenuItemSyncRevision() const {
  const auto rows = SelectedRows();
  // Several rows are accepted; the command then uses the topmost one. Folder mode is not tested
  // here, so callers have to exclude it themselves, as the menu and the key handler do.
  return !rows.empty();
}

// Works from the row's change list number and not from the selected file, so undo is offered in
// folder mode as well.
bool UCTabHistory::CanShowMenuItemUndoChangeList() const {
  const auto rows = SelectedRows();
  if (rows.size() != 1) return false;
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  if (!workspace) return false;
  const std::uint64_t id = ChangeListIdOf(*rows.front());
  if (id == 0) return false;
  const std::shared_ptr<ChangeList> changeList = workspace->GetChangeListById(id);
  return changeList && changeList->O && !changeList->O->empty();
}

// The selected revision may equal the current one, because the left side is the file on disk,
// whose content can differ from the revision it came from. With Current 3, row 3 still qualifies.
bool UCTabHistory::CanShowMenuItemCompareWithCurrentRevision() const {
  CompareContext c;
  if (!ReadCompareContext(c)) return false;
  const std::int32_t current = c.state.Current;
  // The file must be present in the workspace since its local copy is read. The tests for 0 and
  // for Count come first so that OperationAtRevision is not asked about a revision outside the
  // list.
  return current != 0 && current <= c.state.Revisions.Count && (c.state.Flags & kPresentOnWorkspace) &&
         !IsDeleteOperation(c.state.Revisions.OperationAtRevision(current));
}

// Both sides come from the depot here, so the file need not be present on disk, but the two
// revisions must differ. With Count 5 and Current 3, row 5 qualifies and row 3 does not.
bool UCTabHistory::CanShowMenuItemCompareWithCurrentWorkspaceRevision() const {
  CompareContext c;
  if (selectedIsDirectory_ || !ReadCompareContext(c)) return false;
  const std::int32_t current = c.state.Current;
  return current != 0 && current <= c.state.Revisions.Count && current != c.revision &&
         !IsDeleteOperation(c.state.Revisions.OperationAtRevision(current));
}

bool UCTabHistory::CanShowMenuItemCompareWithLatestRevision() const {
  CompareContext c;
  if (selectedIsDirectory_ || !ReadCompareContext(c)) return false;
  // Revisions are numbered from 1, so Count is also the number of the newest one. With Count 5,
  // row 4 qualifies unless operation 5 is a delete, and row 5 would be compared with itself.
  const std::int32_t latest = c.state.Revisions.Count;
  return !(c.state.Flags & kDeletedAtHead) && c.revision != latest &&
         !IsDeleteOperation(c.state.Revisions.OperationAtRevision(latest));
}

bool UCTabHistory::CanShowMenuItemCompareWithPreviousRevision() const {
  CompareContext c;
  if (!ReadCompareContext(c)) return false;
  // Revision 1 has no predecessor, and the order of the tests keeps revision 0 from being looked
  // up. A deleted predecessor is not skipped: if revision 4 is a delete, row 5 gives false instead
  // of falling back to 3.
  return c.revision > 1 && !IsDeleteOperation(c.state.Revisions.OperationAtRevision(c.revision - 1));
}

bool UCTabHistory::CanShowMenuItemCompareTwoSelectedRevisions() const {
  const auto rows = SelectedRows();
  if (rows.size() != 2) return false;
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  if (!workspace) return false;
  const std::shared_ptr<WorkspaceFile> file = SelectedFile(*workspace);
  std::int32_t first = 0, second = 0;
  // The file may be null at this point (folder mode); TryGetHistoryRepositoryRevision answers
  // false for it, so no separate test is needed.
  return TryGetHistoryRepositoryRevision(rows[0], *workspace, file.get(), first) &&
         TryGetHistoryRepositoryRevision(rows[1], *workspace, file.get(), second);
}

// Looks at the selection alone. Whether the workspace still has the change list is tested by the
// command when it runs.
bool UCTabHistory::CanShowMenuItemViewChangeList() const { return SelectedRows().size() == 1; }

// ---- Menu, keys ----

QMenu* UCTabHistory::UpdateHistoryContextMenu() {
  // Deletion is left to the event loop, because the old menu may still be on the call stack, for
  // example while one of its actions is being handled.
  if (menu_) menu_->deleteLater();
  menu_ = nullptr;
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("historyContextMenu"));
  // The tab is the context object of the connection, so a command cannot fire after the tab is
  // destroyed. The key gestures given here are also handled separately in OnHistoryKeyDown; change
  // both together.
  auto add = [&](UITextId text, std::optional<QKeySequence> gesture, std::function<void()> command) {
    QAction* item = DeskClientUtils::CreateCompareMenuItem(text, gesture, menu);
    connect(item, &QAction::triggered, this, [command = std::move(command)] { command(); });
    menu->addAction(item);
  };
  const bool fileMode = !selectedIsDirectory_;
  bool any = false;
  // The predicate ignores folder mode, so it is tested alongside.
  if (fileMode && CanShowMenuItemSyncRevision()) {
    add(UITextId::UCTabHistory_Menu_SyncToRevision, QKeySequence(Qt::CTRL | Qt::Key_S),
        [this] { PerformSyncToRevisionOnSelected(false); });
    add(UITextId::UCTabHistory_Menu_ForceSyncToRevision, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S),
        [this] { PerformSyncToRevisionOnSelected(true); });
    any = true;
  }
  if (CanShowMenuItemUndoChangeList()) {
    add(UITextId::UCTabHistory_Menu_UndoRevision, std::nullopt, [this] { OnHistoryMenuItemUndoChangeList(); });
    any = true;
  }
  // Added before it is known whether a compare item follows. QMenu by default hides separators
  // that end up at the end or next to each other.
  if (any) menu->addSeparator();
  bool compares = false;
  if (CanShowMenuItemCompareWithCurrentRevision()) {
    add(UITextId::UCTabHistory_Menu_CompareAgainstWorkspaceFile, QKeySequence(Qt::CTRL | Qt::Key_D),
        [this] { OnHistoryMenuItemCompareWithWorkspaceFile(); });
    compares = true;
  }
  if (CanShowMenuItemCompareWithCurrentWorkspaceRevision()) {
    add(UITextId::UCTabHistory_Menu_CompareAgainstCurrentWorkspaceRevision, std::nullopt,
        [this] { OnHistoryMenuItemCompareWithCurrentWorkspaceRevision(); });
    compares = true;
  }
  if (CanShowMenuItemCompareWithLatestRevision()) {
    add(UITextId::DeskUtils_Menu_CompareAgainstLatestRevision, std::nullopt,
        [this] { OnHistoryMenuItemCompareWithLatestRevision(); });
    compares = true;
  }
  if (CanShowMenuItemCompareWithPreviousRevision()) {
    add(UITextId::UCTabHistory_Menu_CompareAgainstPreviousRevision, QKeySequence(Qt::ALT | Qt::Key_D),
        [this] { OnHistoryMenuItemCompareWithPreviousRevision(); });
    compares = true;
  }
  if (CanShowMenuItemCompareTwoSelectedRevisions()) {
    add(UITextId::UCTabHistory_Menu_CompareSelectedRevisions, std::nullopt,
        [this] { OnHistoryMenuItemCompareSelectedRevisions(); });
    compares = true;
  }
  // Viewing and branching share this condition, since both act on the change list of a single row.
  if (CanShowMenuItemViewChangeList()) {
    if (compares) menu->addSeparator();
    add(UITextId::UCTabHistory_Menu_ViewChangeList, std::nullopt, [this] { OnHistoryMenuItemViewChangeList(); });
    menu->addSeparator();
    add(UITextId::UCTabHistory_Menu_CreateBranchAtRevision, std::nullopt,
        [this] { OnHistoryMenuItemCreateBranchAtRevision(); });
  }
  // Separators are actions too, so a non-empty action list does not prove there is something to
  // choose. Three rows selected in folder mode, for example, offer no command at all.
  bool hasItem = false;
  for (QAction* action : menu->actions())
    if (!action->isSeparator()) hasItem = true;
  if (!hasItem) {
    // Immediate deletion is fine here: the menu has not been shown and menu_ does not point to it
    // yet.
    delete menu;
    return nullptr;
  }
  menu_ = menu;
  return menu;
}

void UCTabHistory::OnHistoryPointerPressed(const QPoint& at) {
  QTreeView* list = List();
  const QModelIndex index = list->indexAt(at);
  // A press on an unselected row makes it the whole selection. A press inside the selection leaves
  // it alone, otherwise a two-row compare could not be reached from the menu; a press on empty
  // space also keeps it.
  if (index.isValid() && !list->selectionModel()->isRowSelected(index.row(), {})) SelectRows({index.row()});
  // popup returns at once, unlike exec, so the menu has to outlive this call; its parent and menu_
  // see to that. The position arrives in viewport coordinates and is mapped from there.
  if (QMenu* menu = UpdateHistoryContextMenu()) menu->popup(list->viewport()->mapToGlobal(at));
}

// Returns true for a recognised combination even when its command cannot run now, so the key
// counts as handled. Modifiers are compared exactly: Ctrl+Alt+S matches nothing and gives false.
bool UCTabHistory::OnHistoryKeyDown(int key, Qt::KeyboardModifiers modifiers) {
  if (key == Qt::Key_S &&
      (modifiers == Qt::ControlModifier || modifiers == (Qt::ControlModifier | Qt::ShiftModifier))) {
    if (!selectedIsDirectory_ && CanShowMenuItemSyncRevision())
      PerformSyncToRevisionOnSelected(modifiers.testFlag(Qt::ShiftModifier));
    return true;
  }
  if (key == Qt::Key_D && modifiers == Qt::ControlModifier) {
    if (CanShowMenuItemCompareWithCurrentRevision()) OnHistoryMenuItemCompareWithWorkspaceFile();
    return true;
  }
  if (key == Qt::Key_D && modifiers == Qt::AltModifier) {
    if (CanShowMenuItemCompareWithPreviousRevision()) OnHistoryMenuItemCompareWithPreviousRevision();
    return true;
  }
  return false;
}

// ---- Commands ----

void UCTabHistory::RunCompare(const std::shared_ptr<WorkspaceReader>& workspace, const WorkspaceFile& file,
                              std::int32_t leftRevision, std::int32_t rightRevision, bool leftIsLocal, Done done) {
  const std::string name = WorkspaceView::NameOf(file);
  CompareSource left;
  // For a local left side leftRevision is ignored, and the caller passes 0. The right side is a
  // depot revision in both cases.
  if (leftIsLocal) {
    left.Kind = CompareSourceKind::LocalFile;
    left.Path = DeskClientUtils::GetWorkspaceFilePath(workspace.get(), &file);
  } else {
    left.Kind = CompareSourceKind::DepotRevision;
    left.Path = name;
    left.Revision = leftRevision;
  }
  CompareSource right;
  right.Kind = CompareSourceKind::DepotRevision;
  right.Path = name;
  right.Revision = rightRevision;
  DeskClientUtils::RunCompareAgainst(workspace, left, right, OwnerWindow(), std::move(done));
}

void UCTabHistory::OnHistoryMenuItemCompareWithWorkspaceFile(Done done) {
  CompareContext c;
  // The predicate keeps its context to itself, so the command reads one of its own after the
  // check. Evaluation stops at the first failure, and `done` still runs.
  if (!CanShowMenuItemCompareWithCurrentRevision() || !ReadCompareContext(c)) return FinishHistoryCommand(done);
  RunCompare(c.workspace, *c.file, 0, c.revision, true, std::move(done));
}

void UCTabHistory::OnHistoryMenuItemCompareWithCurrentWorkspaceRevision(Done done) {
  CompareContext c;
  if (!CanShowMenuItemCompareWithCurrentWorkspaceRevision() || !ReadCompareContext(c))
    return FinishHistoryCommand(done);
  // The selected revision goes left and the workspace's current one right: row 5 with Current 3
  // opens 5 against 3.
  RunCompare(c.workspace, *c.file, c.revision, c.state.Current, false, std::move(done));
}

void UCTabHistory::OnHistoryMenuItemCompareWithLatestRevision(Done done) {
  CompareContext c;
  if (!CanShowMenuItemCompareWithLatestRevision() || !ReadCompareContext(c)) return FinishHistoryCommand(done);
  RunCompare(c.workspace, *c.file, c.revision, c.state.Revisions.Count, false, std::move(done));
}

void UCTabHistory::OnHistoryMenuItemCompareWithPreviousRevision(Done done) {
  CompareContext c;
  if (!CanShowMenuItemCompareWithPreviousRevision() || !ReadCompareContext(c)) return FinishHistoryCommand(done);
  // The newer revision is on the left here, so row 5 opens 5 against 4. The subtraction is in
  // range because the predicate required a revision above 1.
  RunCompare(c.workspace, *c.file, c.revision, c.revision - 1, false, std::move(done));
}

void UCTabHistory::OnHistoryMenuItemCompareSelectedRevisions(Done done) {
  if (!CanShowMenuItemCompareTwoSelectedRevisions()) return FinishHistoryCommand(done);
  // The predicate has just confirmed two rows, which makes the indexes 0 and 1 below valid. Rows
  // come in list order, so the upper row becomes the left side.
  const auto rows = SelectedRows();
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  const std::shared_ptr<WorkspaceFile> file = workspace ? SelectedFile(*workspace) : nullptr;
  std::int32_t first = 0, second = 0;
  if (!file || !TryGetHistoryRepositoryRevision(rows[0], *workspace, file.get(), first) ||
      !TryGetHistoryRepositoryRevision(rows[1], *workspace, file.get(), second))
    return FinishHistoryCommand(done);
  RunCompare(workspace, *file, first, second, false, std::move(done));
}

// The request carries the change list's number, not the file's revision number, and names the one
// selected file. With several rows selected the topmost decides. Nothing is queued when the
// workspace does not hold that change list.
void UCTabHistory::PerformSyncToRevisionOnSelected(bool force, Done done) {
  const auto rows = SelectedRows();
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  if (rows.empty() || !workspace || selectedIsDirectory_) return FinishHistoryCommand(done);
  const std::uint64_t id = ChangeListIdOf(*rows.front());
  if (id == 0 || !workspace->GetChangeListById(id)) return FinishHistoryCommand(done);
  auto request = std::make_shared<RequestSyncToRevision>();
  request->FileWUIDs = {selectedWUID_};
  request->ChangeListId = id;
  request->Force = force;
  request->KeepModified = true;
  request->OnlyFilesOfChangeList = false;
  request->RemoveAbsentFiles = true;
  QueueHistoryRequest(workspace, request, OwnerWindow(), [done] { FinishHistoryCommand(done); });
}

// Runs in two stages: a request that does the undo, then, if its result carries a merge session,
// the window to resolve it. `done` is passed along the chain and runs at whichever stage is the
// last.
void UCTabHistory::OnHistoryMenuItemUndoChangeList(Done done) {
  if (!CanShowMenuItemUndoChangeList()) return FinishHistoryCommand(done);
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  const std::uint64_t id = ChangeListIdOf(*SelectedRows().front());
  if (id == 0) return FinishHistoryCommand(done);
  auto request = std::make_shared<RequestUndoRevision>();
  request->ChangeListId = id;
  request->Description = "Undo revision #" + std::to_string(id);
  workspace->AddRequest(request);
  QWidget* owner = OwnerWindow();
  // Without an owner no dialog is opened and `done` runs as soon as the request is queued, not
  // when the undo has finished.
  if (!owner) return FinishHistoryCommand(done);
  auto* dialog = new ProcessingRequest();
  dialog->Init(workspace, request);
  dialog->SetOwnerWindow(owner);
  // The tab can be destroyed while the dialog is open, so the callback holds a guarded pointer and
  // tests it before use. The request is captured as well, because its result is read after this
  // method has returned.
  QPointer<UCTabHistory> self(this);
  dialog->ShowDialogAsync([self, workspace, request, done] {
    // dynamic_cast gives null for a missing result as well as for one of another type, so one test
    // covers both.
    const auto* result = dynamic_cast<const UndoRevisionResult*>(request->Result().get());
    if (!self || !result || !result->MergeSession) return FinishHistoryCommand(done);
    MergeResolutionSessionWnd::OpenOrFocus(self->OwnerWindow(), workspace, result->MergeSession,
                                           [done] { FinishHistoryCommand(done); });
  });
}

void UCTabHistory::OnHistoryMenuItemViewChangeList(Done done) {
  const auto rows = SelectedRows();
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  if (rows.empty() || !workspace) return FinishHistoryCommand(done);
  const std::shared_ptr<ChangeList> changeList = workspace->GetChangeListById(ChangeListIdOf(*rows.front()));
  if (!changeList) return FinishHistoryCommand(done);
  QWidget* owner = OwnerWindow();
  auto* window = new ChangeListInfo(owner);
  // The window is allocated without a stored pointer and deletes itself when closed.
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->SetCloseOnEscape(true);
  window->clInfoUC()->Initialize(changeList, workspace, nullptr);
  // With no owner the window is shown on its own and `done` runs at once, not on closing.
  if (!owner) {
    window->show();
    return FinishHistoryCommand(done);
  }
  // open() returns immediately, so `done` has to hang on the finished signal, connected before the
  // dialog is shown.
  connect(window, &QDialog::finished, this, [done] { FinishHistoryCommand(done); });
  window->open();
}

// Works in file and folder mode alike, as it needs the row's change list and not the file. The
// dialog follows the same pattern as ChangeListInfo above: it deletes itself on closing, and
// `done` waits for it only when there is an owner.
void UCTabHistory::OnHistoryMenuItemCreateBranchAtRevision(Done done) {
  const auto rows = SelectedRows();
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  if (rows.empty() || !workspace) return FinishHistoryCommand(done);
  const std::uint64_t id = ChangeListIdOf(*rows.front());
  const std::shared_ptr<ChangeList> changeList = id != 0 ? workspace->GetChangeListById(id) : nullptr;
  if (!changeList) return FinishHistoryCommand(done);
  QWidget* owner = OwnerWindow();
  auto* dialog = new CreateNewRepositoryBranch(owner);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->Init(*changeList);
  if (!owner) {
    dialog->show();
    return FinishHistoryCommand(done);
  }
  connect(dialog, &QDialog::finished, this, [done] { FinishHistoryCommand(done); });
  dialog->open();
}

}  // namespace tavrin
