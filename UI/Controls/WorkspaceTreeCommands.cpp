// The commands of the workspace trees that have a context menu (the in-depth tree and the
// live-reconcile views): the menu's plumbing, the key table's lookup, the compare group of one
// file, when the shared commands apply, and the handlers that build their requests from the
// selection and open their dialogs.
#include <QAction>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>

#include "UI/Controls/WorkspaceView.h"
#include "UI/DeskClientUtils.h"
#include "UI/Localization/UIText.h"
#include "UI/Windows/AddFileOpsToCL.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/GetRevision.h"
#include "UI/Windows/ProcessingRequest.h"
#include "Workspace/ops/FileOpRequests.h"
#include "Workspace/transfer/TransferRequests.h"

namespace tavrin {

// ---- Menu ----

QAction* WorkspaceView::CreateMenuItem(UITextId text, bool enabled, const std::optional<QKeySequence>& gesture,
                                       QObject* parent) {
  QAction* item = DeskClientUtils::CreateCompareMenuItem(text, gesture, parent);
  item->setEnabled(enabled);
  return item;
}

QAction* WorkspaceView::AddMenuAction(QMenu* into, UITextId text, bool enabled,
                                      const std::optional<QKeySequence>& gesture, std::function<void()> run) {
  // The menu is passed as the parent because QWidget::addAction does not take ownership of an
  // action. With an empty `run` nothing is connected, and a connected handler is dropped when this
  // view is destroyed.
  QAction* item = CreateMenuItem(text, enabled, gesture, into);
  if (run) connect(item, &QAction::triggered, this, std::move(run));
  into->addAction(item);
  return item;
}

void WorkspaceView::AppendCompareGroup(QMenu* menu, const std::shared_ptr<WorkspaceFile>& file,
                                       const CompareGroup& group) {
  const std::shared_ptr<WorkspaceReader>& workspace = GetWorkspace();
  QPointer<WorkspaceView> self(this);
  // The group is collected before it joins the menu.
  QList<QAction*> compare;
  // The workspace-against-latest item replaces the generated compare and merge items rather than
  // joining them. When the group does not ask for it, or it does not apply to this file, the
  // generated items are used instead.
  if (group.WorkspaceFileAgainstLatest &&
      DeskClientUtils::CanShowMenuCompareWorkspaceFileAgainstLatestRevision(workspace.get(), file.get())) {
    QAction* item = CreateMenuItem(UITextId::DeskUtils_Menu_CompareAgainstLatestRevision, true, std::nullopt, menu);
    // The lambda copies both shared pointers, although `workspace` is a reference here, so the
    // reader and the file stay alive as long as the action's connection does, even if the view
    // moves on to another workspace.
    connect(item, &QAction::triggered, this, [self, workspace, file] {
      DeskClientUtils::OnMenuItemCompareWorkspaceFileAgainstLatestRevision(workspace, file,
                                                                           self ? self->OwnerWindow() : nullptr);
    });
    compare.push_back(item);
  } else {
    DeskClientUtils::GenerateCompareAndMergeMenuItems(workspace, file, compare, OwnerWindow(),
                                                      group.IncludePreviousRevision, std::nullopt, group.ShowShortcuts,
                                                      menu);
  }
  // Independent of the branch above: this item can follow either the single workspace item or the
  // generated ones.
  if (group.CurrentRevisionAgainstLatest &&
      DeskClientUtils::CanShowMenuCompareCurrentRevisionAgainstLatestRevision(workspace.get(), file.get())) {
    QAction* item =
        CreateMenuItem(UITextId::DeskUtils_Menu_CompareCurrentRevisionAgainstLatestRevision, true, std::nullopt, menu);
    connect(item, &QAction::triggered, this, [self, workspace, file] {
      DeskClientUtils::OnMenuItemCompareCurrentRevisionAgainstLatestRevision(workspace, file,
                                                                             self ? self->OwnerWindow() : nullptr);
    });
    compare.push_back(item);
  }
  // The separator is added only with items after it, so a file that has nothing to compare leaves
  // the menu unchanged.
  if (!compare.isEmpty()) {
    menu->addSeparator();
    menu->addActions(compare);
  }
}

void WorkspaceView::SetContextMenu(QMenu* menu) {
  // Setting the same menu again must not delete it. A replaced menu goes through deleteLater
  // because one of its own actions may still be running when the new menu is set.
  if (contextMenu_ && contextMenu_ != menu) contextMenu_->deleteLater();
  contextMenu_ = menu;
}

void WorkspaceView::OpenContextMenu(const QPoint& globalPosition) {
  // The menu is brought up to date with the selection first, since the emptiness check below
  // depends on the result. popup returns at once, so the caller does not wait for a choice.
  UpdateContextMenuForSelection();
  if (contextMenu_ && !contextMenu_->isEmpty()) contextMenu_->popup(globalPosition);
}

bool WorkspaceView::OnContextPointerPressed(QMouseEvent* event) {
  if (!contextMenuEnabled_) return false;
  WorkspaceListViewItem* row = RowAt(event->position().toPoint());
  // A press on a row that is already selected keeps the whole selection, so the menu can act on
  // several rows. Any other row is selected before the menu is filled, and a press on empty space
  // leaves the selection alone.
  if (row && !IsRowSelected(row)) SelectItemFromPointer(event, true);
  OpenContextMenu(event->globalPosition().toPoint());
  // True means that the press was taken, even if the menu turned out empty and did not open.
  return true;
}

void WorkspaceView::contextMenuEvent(QContextMenuEvent* event) {
  if (!contextMenuEnabled_) {
    QListView::contextMenuEvent(event);
    return;
  }
  // A right press opened the menu already.
  if (event->reason() != QContextMenuEvent::Mouse) {
    // Opened from the keyboard, the menu has no pointer position to use: it appears at the centre
    // of the current row, or at the viewport's top left corner when there is no current row or its
    // rectangle is not valid.
    const QModelIndex current = currentIndex();
    const QRect at = current.isValid() ? visualRect(current) : QRect();
    OpenContextMenu(viewport()->mapToGlobal(at.isValid() ? at.center() : QPoint(0, 0)));
  }
  event->accept();
}

// ---- Keys ----

namespace {

constexpr Qt::KeyboardModifiers kCtrlShift = Qt::ControlModifier | Qt::ShiftModifier;
using Command = WorkspaceView::KeyCommand;

// Each pair of key and modifiers occurs once, so the order of the entries does not decide a match.
// The last field marks the compare and merge commands, which BindingOf can leave out. KeyOf reads
// the same table, so a gesture taken from it agrees with the key that is handled.
constexpr WorkspaceView::KeyBinding kKeyBindings[] = {
    {Qt::Key_F5, Qt::NoModifier, Command::Refresh, false},
    {Qt::Key_F3, Qt::NoModifier, Command::ShowActiveOperations, false},
    {Qt::Key_A, Qt::ControlModifier, Command::MarkForAdd, false},
    {Qt::Key_E, Qt::ControlModifier, Command::MarkForEdit, false},
    {Qt::Key_R, Qt::ControlModifier, Command::Revert, false},
    {Qt::Key_L, Qt::ControlModifier, Command::Lock, false},
    {Qt::Key_U, Qt::ControlModifier, Command::Unlock, false},
    {Qt::Key_S, Qt::ControlModifier, Command::SyncToLatest, false},
    {Qt::Key_S, kCtrlShift, Command::ForceSyncToLatest, false},
    {Qt::Key_E, Qt::AltModifier, Command::ShowInExplorer, false},
    {Qt::Key_F4, Qt::NoModifier, Command::ShowHistory, false},
    {Qt::Key_D, Qt::ControlModifier, Command::CompareAgainstCurrent, true},
    {Qt::Key_D, kCtrlShift, Command::CompareAgainstLatest, true},
    {Qt::Key_M, Qt::ControlModifier, Command::MergeWithNext, true},
    {Qt::Key_M, kCtrlShift, Command::MergeWithLatest, true},
    {Qt::Key_O, Qt::ControlModifier, Command::Open, false},
};

}  // namespace

// The modifiers have to match exactly, not just be contained: Ctrl+Shift+S finds ForceSyncToLatest
// and never SyncToLatest, while Alt+S finds nothing. With `compareKeys` false the D and M entries
// are passed over, and with `revertKey` false Ctrl+R is. The result points into the static table,
// so it stays valid and is not to be deleted; null means that no binding applies.
const WorkspaceView::KeyBinding* WorkspaceView::BindingOf(const QKeyEvent& event, bool compareKeys, bool revertKey) {
  // Drops modifier bits such as the keypad's, which would otherwise defeat the exact comparison.
  // Meta is kept, so Meta+F5 does not count as F5.
  const Qt::KeyboardModifiers held =
      event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  for (const KeyBinding& binding : kKeyBindings)
    if (binding.Key == event.key() && binding.Modifiers == held && (compareKeys || !binding.CompareOrMerge) &&
        (revertKey || binding.Command != Command::Revert))
      return &binding;
  return nullptr;
}

// The reverse lookup, from a command to its key. A command without an entry in the table gives an
// empty sequence.
QKeySequence WorkspaceView::KeyOf(KeyCommand command) {
  for (const KeyBinding& binding : kKeyBindings)
    if (binding.Command == command)
      return QKeySequence(QKeyCombination(binding.Modifiers, static_cast<Qt::Key>(binding.Key)));
  return QKeySequence();
}

// The result tells whether the command belongs to the compare and merge group, not whether
// anything ran: it is true even when no file is selected or the command does not apply to the
// file. False leaves the command to the caller.
bool WorkspaceView::RunCompareOrMergeKey(KeyCommand command) {
  if (command != KeyCommand::CompareAgainstCurrent && command != KeyCommand::CompareAgainstLatest &&
      command != KeyCommand::MergeWithNext && command != KeyCommand::MergeWithLatest)
    return false;
  std::shared_ptr<WorkspaceReader> workspace;
  std::shared_ptr<WorkspaceFile> file;
  if (!TryGetSelectedWorkspaceFile(workspace, file)) return true;
  // Each command is checked here again before it runs, because a key press does not pass through a
  // menu that would have left out an item that does not apply.
  switch (command) {
    case KeyCommand::CompareAgainstCurrent:
      if (DeskClientUtils::CanShortcutCompareAgainstCurrentRevision(file.get()))
        DeskClientUtils::OnMenuItemCompareAgainstCurrentRevision(workspace, file, OwnerWindow());
      break;
    case KeyCommand::CompareAgainstLatest:
      if (DeskClientUtils::CanShowMenuCompareAgainstLatestAvailableRevision(file.get()))
        DeskClientUtils::OnMenuItemCompareAgainstLatestAvailableRevision(workspace, file, OwnerWindow());
      break;
    case KeyCommand::MergeWithNext:
      if (DeskClientUtils::CanShowMenuMergeWithNextRevision(workspace.get(), file.get()))
        DeskClientUtils::OnMenuItemMergeWithNextRevision(workspace, file, OwnerWindow());
      break;
    // Only MergeWithLatest can arrive here, as the test at the top turned away every command
    // outside the four. A new command added to that test needs its own case, or it would merge
    // with the last revision.
    default:
      if (DeskClientUtils::CanShowMenuMergeWithLastRevision(file.get()))
        DeskClientUtils::OnMenuItemMergeWithLastRevision(workspace, file, OwnerWindow());
      break;
  }
  return true;
}

// ---- Selection ----

bool WorkspaceView::TryGetSelectedWorkspaceFile(std::shared_ptr<tavrin::WorkspaceReader>& workspace,
                                                std::shared_ptr<WorkspaceFile>& file) const {
  // Both outputs are overwritten on every call. Without a selected file both are null, so a caller
  // cannot go on with a workspace left from before.
  file = SelectedFile();
  workspace = file ? GetWorkspace() : nullptr;
  return file != nullptr;
}

// The row must not be null. A row whose directory or file object is missing emits nothing and
// gives false, which OnMenuItemShowHistory uses to stay where it is.
bool WorkspaceView::EmitItemSelected(WorkspaceListViewItem* row) {
  if (DirectoryView* directory = row->AsDirectory(); directory && directory->Directory)
    Q_EMIT WorkspaceDirectorySelected(GetWorkspace(), directory->Directory);
  else if (FileView* file = row->AsFile(); file && file->File)
    Q_EMIT WorkspaceFileSelected(GetWorkspace(), file->File);
  else
    return false;
  return true;
}

// Appends to the vectors without clearing them. A directory contributes its own WUID only; its
// files are not listed one by one. With `onDepotOnly`, items that exist only locally are left out,
// and rows without a directory or file object are skipped in either mode.
void WorkspaceView::CollectSelection(std::vector<std::uint64_t>& directories, std::vector<std::uint64_t>& files,
                                     bool onDepotOnly) const {
  for (WorkspaceListViewItem* row : SelectedRows()) {
    if (DirectoryView* directory = row->AsDirectory(); directory && directory->Directory) {
      if (!onDepotOnly || directory->Directory->IsPresentOnDepot()) directories.push_back(directory->Directory->WUID());
    } else if (FileView* file = row->AsFile(); file && file->File) {
      if (!onDepotOnly || file->File->Has(kPresentOnDepot)) files.push_back(file->File->WUID());
    }
  }
}

// ---- When the commands apply ----

bool WorkspaceView::CanShowMenuItemSyncToRevision() const {
  // One item on the depot is enough. The test is the one CollectSelection makes with
  // `onDepotOnly`, so when this gives true, CreateSyncToRevisionRequest has at least one item for
  // the same selection.
  for (WorkspaceListViewItem* row : SelectedRows()) {
    if (DirectoryView* directory = row->AsDirectory();
        directory && directory->Directory && directory->Directory->IsPresentOnDepot())
      return true;
    if (FileView* file = row->AsFile(); file && file->File && file->File->Has(kPresentOnDepot)) return true;
  }
  return false;
}

bool WorkspaceView::CanShowMenuItemMarkForEdit() const {
  for (WorkspaceListViewItem* row : SelectedRows()) {
    if (DirectoryView* directory = row->AsDirectory()) {
      if (!directory->Parent) return false;
      if (directory->Directory && directory->Directory->IsPresentOnDepot()) return true;
    } else if (FileView* file = row->AsFile(); file && file->File) {
      const std::int32_t flags = file->File->Flags();
      // A pending add, edit or delete, or a deletion at head, rules the file out. For example,
      // kPresentOnDepot alone passes, but kPresentOnDepot together with kCheckedOut does not. A
      // directory above is judged by its presence on the depot alone, without looking at its
      // files.
      if ((flags & kPresentOnDepot) && !(flags & (kMarkedForAdd | kCheckedOut | kMarkedForDelete | kDeletedAtHead)))
        return true;
    }
  }
  return false;
}

// ---- Requests ----

std::shared_ptr<RequestSyncToRevision> WorkspaceView::CreateSyncToRevisionRequest() const {
  // Fills in only the items; the revision and the other options are left to the dialog or to
  // SyncToLatestRevision.
  auto request = std::make_shared<RequestSyncToRevision>();
  CollectSelection(request->DirectoryWUIDs, request->FileWUIDs, true);
  return request;
}

// Unlike a sync request, the mark requests take local items too, hence the false. The overloads
// differ only in the request type, which lets ShowMarkDialog pick one through its template
// argument.
void WorkspaceView::FillFileOperationRequest(RequestMarkForAdd& request) const {
  CollectSelection(request.DirectoryWUIDs, request.FileWUIDs, false);
}

void WorkspaceView::FillFileOperationRequest(RequestMarkForEdit& request) const {
  CollectSelection(request.DirectoryWUIDs, request.FileWUIDs, false);
}

void WorkspaceView::FillFileOperationRequest(RequestMarkForDelete& request) const {
  CollectSelection(request.DirectoryWUIDs, request.FileWUIDs, false);
}

// ---- Handlers ----

void WorkspaceView::ShowDialog(QDialog* dialog) { ShowOverOwner(dialog, OwnerWindow()); }

void WorkspaceView::OnMenuItemRefreshWorkspace() {
  if (GetWorkspace()) GetWorkspace()->AddRequest(std::make_shared<RequestRefreshWorkspace>());
}

void WorkspaceView::OnMenuItemSyncToRevision() {
  if (!GetWorkspace()) return;
  auto* dialog = new GetRevision();
  // The request holds the WUIDs selected at this moment, so a later change of the selection does
  // not alter what the dialog works on.
  dialog->Init(GetWorkspace(), CreateSyncToRevisionRequest());
  ShowDialog(dialog);
}

void WorkspaceView::SyncToLatestRevision(bool force) {
  const std::shared_ptr<WorkspaceReader>& workspace = GetWorkspace();
  if (!workspace) return;
  // The newest change list the workspace records, when it holds it; silently nothing otherwise.
  const std::shared_ptr<ChangeList> newest = workspace->GetChangeListById(workspace->Settings().MostRecentCLID);
  if (!newest) return;
  // The normal and the forced sync send the same options apart from Force.
  std::shared_ptr<RequestSyncToRevision> request = CreateSyncToRevisionRequest();
  request->ChangeListId = newest->Id;
  request->Force = force;
  request->KeepModified = true;
  request->OnlyFilesOfChangeList = false;
  request->RemoveAbsentFiles = true;
  // The dialog below is given the same request object that is queued here, so it follows this very
  // request and not a copy.
  workspace->AddRequest(request);
  auto* progress = new ProcessingRequest();
  progress->Init(workspace, request);
  progress->SetOwnerWindow(OwnerWindow());
  progress->ShowDialogAsync({});
}

void WorkspaceView::OnMenuItemSyncToLatestRevision() { SyncToLatestRevision(false); }
void WorkspaceView::OnMenuItemForceSyncToLatestRevision() { SyncToLatestRevision(true); }

namespace {

// The request type selects the FillFileOperationRequest overload, while `kind` tells the dialog
// which operation it is for; a caller has to pass two that belong together. Without a workspace no
// dialog is created.
template <class MarkRequest>
void ShowMarkDialog(WorkspaceView& view, int kind, bool edit) {
  if (!view.GetWorkspace()) return;
  auto request = std::make_shared<MarkRequest>();
  view.FillFileOperationRequest(*request);
  auto* dialog = new AddFileOpsToCL();
  dialog->Init(kind, view.GetWorkspace(), request, edit);
  ShowOverOwner(dialog, view.OwnerWindow());
}

}  // namespace

void WorkspaceView::OnMenuItemMarkForAdd() {
  ShowMarkDialog<RequestMarkForAdd>(*this, AddFileOpsToCL::kMarkForAdd, false);
}

void WorkspaceView::OnMenuItemMarkForEdit() {
  ShowMarkDialog<RequestMarkForEdit>(*this, AddFileOpsToCL::kMarkForEdit, true);
}

void WorkspaceView::OnMenuItemMarkForDelete() {
  ShowMarkDialog<RequestMarkForDelete>(*this, AddFileOpsToCL::kMarkForDelete, false);
}

void WorkspaceView::OnMenuItemShowActiveOps() {
  // The signal carries a single repository and path, so anything but exactly one selected row does
  // nothing.
  if (SelectedCount() != 1) return;
  WorkspaceListViewItem* row = SelectedRow();
  if (!row) return;
  if (DirectoryView* directory = row->AsDirectory()) {
    if (!directory->Directory) return;
    // The directory without a parent is the root of the tree. It stands for all repositories with
    // the path "/", so it is handled before a link is looked up.
    if (!directory->Parent) {
      Q_EMIT ShowActiveOperationsRequested(
          QString::fromStdString(UIText::Get(UITextId::WorkspaceView_Filter_AllRepositories)), QStringLiteral("/"),
          QString());
      return;
    }
    // The link supplies the repository and turns the workspace name into the name used there. A
    // directory without a link has no such name, so nothing is emitted.
    RepositoryLink* link = directory->Directory->Link();
    if (!link) return;
    Q_EMIT ShowActiveOperationsRequested(
        QString::fromStdString(link->Repository()),
        QString::fromStdString(link->WorkspaceNameToRepositoryName(directory->Directory->Name())), QString());
  } else if (FileView* file = row->AsFile(); file && file->File && file->File->Parent()) {
    // A file has its repository through the directory that holds it, which is why the branch above
    // requires a parent.
    RepositoryLink* link = file->File->Parent()->Link();
    if (!link) return;
    Q_EMIT ShowActiveOperationsRequested(
        QString::fromStdString(link->Repository()),
        QString::fromStdString(link->WorkspaceNameToRepositoryName(NameOf(*file->File))), QString());
  }
}

void WorkspaceView::OnMenuItemShowHistory() {
  if (SelectedCount() != 1) return;
  WorkspaceListViewItem* row = SelectedRow();
  // The history tab is told which item to show before it is brought forward.
  if (row && EmitItemSelected(row)) Q_EMIT ShowHistoryRequested();
}

}  // namespace tavrin
