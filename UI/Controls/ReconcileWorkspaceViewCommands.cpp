// The live-reconcile views' commands: the context menu, the keys, when each command applies, and
// the handlers that build the requests and open the dialogs.
#include <QAction>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>

#include "UI/Controls/ReconcileWorkspaceView.h"
#include "UI/DeskClientUtils.h"
#include "UI/Localization/UIText.h"
#include "UI/Windows/AddFileOpsToCL.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/GetRevision.h"
#include "UI/Windows/ProcessingRequest.h"
#include "Workspace/ops/FileOpRequests.h"
#include "Workspace/transfer/TransferRequests.h"

namespace tavrin {

namespace {

using Id = UITextId;

constexpr Qt::KeyboardModifiers kCtrlShift = Qt::ControlModifier | Qt::ShiftModifier;

enum class Command {
  Refresh,
  SyncToLatest,
  ForceSyncToLatest,
  Open,
  MarkForAdd,
  MarkForEdit,
  Lock,
  Unlock,
  ShowInExplorer,
  ShowHistory,
  CompareAgainstCurrent,
  CompareAgainstLatest,
  MergeWithNext,
  MergeWithLatest,
  ShowActiveOperations,
};

struct Binding {
  int key;
  Qt::KeyboardModifiers modifiers;
  Command command;
  bool compareOrMerge;  // bound only in the views that show the compare and merge keys
};

// In the order they are tested.
constexpr Binding kBindings[] = {
    {Qt::Key_F5, Qt::NoModifier, Command::Refresh, false},
    {Qt::Key_S, Qt::ControlModifier, Command::SyncToLatest, false},
    {Qt::Key_S, kCtrlShift, Command::ForceSyncToLatest, false},
    {Qt::Key_O, Qt::ControlModifier, Command::Open, false},
    {Qt::Key_A, Qt::ControlModifier, Command::MarkForAdd, false},
    {Qt::Key_E, Qt::ControlModifier, Command::MarkForEdit, false},
    {Qt::Key_L, Qt::ControlModifier, Command::Lock, false},
    {Qt::Key_U, Qt::ControlModifier, Command::Unlock, false},
    {Qt::Key_E, Qt::AltModifier, Command::ShowInExplorer, false},
    {Qt::Key_F4, Qt::NoModifier, Command::ShowHistory, false},
    {Qt::Key_D, Qt::ControlModifier, Command::CompareAgainstCurrent, true},
    {Qt::Key_D, kCtrlShift, Command::CompareAgainstLatest, true},
    {Qt::Key_M, Qt::ControlModifier, Command::MergeWithNext, true},
    {Qt::Key_M, kCtrlShift, Command::MergeWithLatest, true},
    {Qt::Key_F3, Qt::NoModifier, Command::ShowActiveOperations, false},
};

// The binding of the key with exactly its modifiers (the keypad mark aside).
const Binding* BindingOf(const QKeyEvent& event, bool compareKeys) {
  const Qt::KeyboardModifiers held =
      event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  for (const Binding& binding : kBindings)
    if (binding.key == event.key() && binding.modifiers == held && (compareKeys || !binding.compareOrMerge))
      return &binding;
  return nullptr;
}

QKeySequence Keys(Qt::KeyboardModifiers modifiers, Qt::Key key) {
  return QKeySequence(QKeyCombination(modifiers, key));
}

QAction* CreateMenuItem(Id text, bool enabled, const std::optional<QKeySequence>& gesture, QObject* parent) {
  QAction* item = DeskClientUtils::CreateCompareMenuItem(text, gesture, parent);
  item->setEnabled(enabled);
  return item;
}

}  // namespace

// ---- Menu ----

void ReconcileWorkspaceView::SetContextMenu(QMenu* menu) {
  if (contextMenu_ && contextMenu_ != menu) contextMenu_->deleteLater();
  contextMenu_ = menu;
}

void ReconcileWorkspaceView::UpdateContextMenuForSelection() {
  const Flags& flags = ViewFlags();
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("cmReconcileWorkspaceView"));
  const std::vector<WorkspaceListViewItem*> rows = SelectedRows();
  const bool any = !rows.empty();
  const bool one = rows.size() == 1;
  QPointer<ReconcileWorkspaceView> self(this);
  // Each entry runs its command once the menu has closed; the command tests what it needs again.
  auto add = [&](Id text, bool enabled, std::optional<QKeySequence> gesture,
                 void (ReconcileWorkspaceView::*command)()) {
    QAction* item = CreateMenuItem(text, enabled, gesture, menu);
    connect(item, &QAction::triggered, this, [self, command] {
      if (self) (self.data()->*command)();
    });
    menu->addAction(item);
  };

  add(Id::InDepthWorkspaceView_Menu_Refresh, true, Keys(Qt::NoModifier, Qt::Key_F5),
      &ReconcileWorkspaceView::OnMenuItemRefreshWorkspace);

  if (any &&
      (flags.ShowSyncToRevisionMenu || flags.ShowSyncToLatestRevisionMenu || flags.ShowForceSyncToLatestRevisionMenu) &&
      CanShowMenuItemSyncToRevision()) {
    menu->addSeparator();
    if (flags.ShowSyncToRevisionMenu)
      add(Id::InDepthWorkspaceView_Menu_SyncToRevision, true, std::nullopt,
          &ReconcileWorkspaceView::OnMenuItemSyncToRevision);
    if (flags.ShowSyncToLatestRevisionMenu)
      add(Id::InDepthWorkspaceView_Menu_SyncToLatestRevision, true, Keys(Qt::ControlModifier, Qt::Key_S),
          &ReconcileWorkspaceView::OnMenuItemSyncToLatestRevision);
    if (flags.ShowForceSyncToLatestRevisionMenu)
      add(Id::InDepthWorkspaceView_Menu_ForceSyncToLatestRevision, true, Keys(kCtrlShift, Qt::Key_S),
          &ReconcileWorkspaceView::OnMenuItemForceSyncToLatestRevision);
  }

  // The compare group of the one selected file, collected before it joins the menu.
  if (FileView* fileRow = one ? rows.front()->AsFile() : nullptr; fileRow && fileRow->File) {
    const std::shared_ptr<WorkspaceReader>& workspace = GetWorkspace();
    const std::shared_ptr<WorkspaceFile>& file = fileRow->File;
    QList<QAction*> compare;
    if (flags.ShowCompareWorkspaceFileAgainstLatestMenu &&
        DeskClientUtils::CanShowMenuCompareWorkspaceFileAgainstLatestRevision(workspace.get(), file.get())) {
      QAction* item = CreateMenuItem(Id::DeskUtils_Menu_CompareAgainstLatestRevision, true, std::nullopt, menu);
      connect(item, &QAction::triggered, this, [self, workspace, file] {
        DeskClientUtils::OnMenuItemCompareWorkspaceFileAgainstLatestRevision(workspace, file,
                                                                             self ? self->OwnerWindow() : nullptr);
      });
      compare.push_back(item);
    } else {
      DeskClientUtils::GenerateCompareAndMergeMenuItems(workspace, file, compare, OwnerWindow(),
                                                        flags.IncludePreviousRevisionCompareMenu, std::nullopt,
                                                        flags.ShowCompareAndMergeShortcuts, menu);
    }
    if (flags.ShowCompareCurrentRevisionAgainstLatestMenu &&
        DeskClientUtils::CanShowMenuCompareCurrentRevisionAgainstLatestRevision(workspace.get(), file.get())) {
      QAction* item =
          CreateMenuItem(Id::DeskUtils_Menu_CompareCurrentRevisionAgainstLatestRevision, true, std::nullopt, menu);
      connect(item, &QAction::triggered, this, [self, workspace, file] {
        DeskClientUtils::OnMenuItemCompareCurrentRevisionAgainstLatestRevision(workspace, file,
                                                                               self ? self->OwnerWindow() : nullptr);
      });
      compare.push_back(item);
    }
    if (!compare.isEmpty()) {
      menu->addSeparator();
      menu->addActions(compare);
    }
  }

  if (flags.ShowOpenMenu && CanShowMenuItemOpen()) {
    menu->addSeparator();
    add(Id::InDepthWorkspaceView_Menu_Open, true, Keys(Qt::ControlModifier, Qt::Key_O), &WorkspaceView::OnMenuItemOpen);
  }
  if (flags.ShowActiveOperationsMenu && one) {
    menu->addSeparator();
    add(Id::InDepthWorkspaceView_Menu_ShowActiveOperations, true, Keys(Qt::NoModifier, Qt::Key_F3),
        &ReconcileWorkspaceView::OnMenuItemShowActiveOps);
  }

  if (any) {
    const bool markForAdd = flags.ShowMarkForAddMenu && CanShowMenuItemMarkForAdd();
    const bool markForEdit = flags.ShowMarkForEditMenu && CanShowMenuItemMarkForEdit();
    const bool markForDelete = flags.ShowMarkForDeleteMenu && CanShowMenuItemMarkForDelete();
    if (markForAdd || markForEdit || markForDelete) menu->addSeparator();
    if (markForAdd)
      add(Id::InDepthWorkspaceView_Menu_MarkForAdd, true, Keys(Qt::ControlModifier, Qt::Key_A),
          &ReconcileWorkspaceView::OnMenuItemMarkForAdd);
    if (markForEdit)
      add(Id::InDepthWorkspaceView_Menu_MarkForEdit, true, Keys(Qt::ControlModifier, Qt::Key_E),
          &ReconcileWorkspaceView::OnMenuItemMarkForEdit);
    if (markForDelete)
      add(Id::InDepthWorkspaceView_Menu_MarkForDelete, true, std::nullopt,
          &ReconcileWorkspaceView::OnMenuItemMarkForDelete);

    if (flags.ShowAddToIgnoreMenu && CanShowMenuItemAddToIgnoreList()) {
      menu->addSeparator();
      add(Id::InDepthWorkspaceView_Menu_AddToIgnoreList, true, std::nullopt, &WorkspaceView::OnMenuItemAddToIgnoreList);
    }

    const bool lock = CanShowMenuItemLock(), unlock = CanShowMenuItemUnlock();
    if (flags.ShowLockMenu && (lock || unlock)) {
      menu->addSeparator();
      if (lock)
        add(Id::InDepthWorkspaceView_Menu_Lock, true, Keys(Qt::ControlModifier, Qt::Key_L),
            &WorkspaceView::OnMenuItemLock);
      if (unlock)
        add(Id::InDepthWorkspaceView_Menu_Unlock, true, Keys(Qt::ControlModifier, Qt::Key_U),
            &WorkspaceView::OnMenuItemUnlock);
    }
  }

  if (flags.ShowHistoryMenu && CanShowMenuItemShowHistory()) {
    menu->addSeparator();
    add(Id::InDepthWorkspaceView_Menu_ShowHistory, true, Keys(Qt::NoModifier, Qt::Key_F4),
        &ReconcileWorkspaceView::OnMenuItemShowHistory);
  }
  if (flags.ShowDeleteLocalMenu && CanShowMenuItemDeleteLocalFiles()) {
    menu->addSeparator();
    add(Id::InDepthWorkspaceView_Menu_DeleteLocalFile, true, std::nullopt,
        &WorkspaceView::OnMenuItemDeleteFromLocalWorkspace);
  }
  if (any && flags.ShowInExplorerMenu) {
    menu->addSeparator();
    add(Id::InDepthWorkspaceView_Menu_ShowInExplorer, CanShowMenuItemShowInExplorer(), Keys(Qt::AltModifier, Qt::Key_E),
        &WorkspaceView::OnMenuItemShowInExplorer);
  }
  SetContextMenu(menu);
}

void ReconcileWorkspaceView::OpenContextMenu(const QPoint& globalPosition) {
  UpdateContextMenuForSelection();
  if (contextMenu_ && !contextMenu_->isEmpty()) contextMenu_->popup(globalPosition);
}

bool ReconcileWorkspaceView::OnContextPointerPressed(QMouseEvent* event) {
  if (!contextMenuEnabled_) return false;
  WorkspaceListViewItem* row = RowAt(event->position().toPoint());
  if (row && !IsRowSelected(row)) SelectItemFromPointer(event, true);
  OpenContextMenu(event->globalPosition().toPoint());
  return true;
}

void ReconcileWorkspaceView::contextMenuEvent(QContextMenuEvent* event) {
  if (!contextMenuEnabled_) {
    WorkspaceView::contextMenuEvent(event);
    return;
  }
  // A right press opened the menu already.
  if (event->reason() != QContextMenuEvent::Mouse) {
    const QModelIndex current = currentIndex();
    const QRect at = current.isValid() ? visualRect(current) : QRect();
    OpenContextMenu(viewport()->mapToGlobal(at.isValid() ? at.center() : QPoint(0, 0)));
  }
  event->accept();
}

// ---- Keys ----

bool ReconcileWorkspaceView::IsBoundKey(const QKeyEvent& event) const {
  return (contextMenuEnabled_ && BindingOf(event, ViewFlags().ShowCompareAndMergeShortcuts)) ||
         WorkspaceView::IsBoundKey(event);
}

bool ReconcileWorkspaceView::OnKeyDown(QKeyEvent* event) {
  if (!contextMenuEnabled_) return false;
  const Flags& flags = ViewFlags();
  const Binding* binding = BindingOf(*event, flags.ShowCompareAndMergeShortcuts);
  if (!binding) return false;
  // Taken whether or not its command applies now: the list never acts on a key of the table.
  event->accept();
  std::shared_ptr<WorkspaceReader> workspace;
  std::shared_ptr<WorkspaceFile> file;
  const bool oneFile = TryGetSelectedWorkspaceFile(workspace, file);
  switch (binding->command) {
    case Command::Refresh:
      OnMenuItemRefreshWorkspace();
      break;
    case Command::SyncToLatest:
      if (flags.ShowSyncToLatestRevisionMenu && CanShowMenuItemSyncToRevision()) OnMenuItemSyncToLatestRevision();
      break;
    case Command::ForceSyncToLatest:
      if (flags.ShowForceSyncToLatestRevisionMenu && CanShowMenuItemSyncToRevision())
        OnMenuItemForceSyncToLatestRevision();
      break;
    case Command::Open:
      if (flags.ShowOpenMenu && CanShowMenuItemOpen()) OnMenuItemOpen();
      break;
    case Command::MarkForAdd:
      if (flags.ShowMarkForAddMenu && CanShowMenuItemMarkForAdd()) OnMenuItemMarkForAdd();
      break;
    case Command::MarkForEdit:
      if (flags.ShowMarkForEditMenu && CanShowMenuItemMarkForEdit()) OnMenuItemMarkForEdit();
      break;
    case Command::Lock:
      if (flags.ShowLockMenu && CanShowMenuItemLock()) OnMenuItemLock();
      break;
    case Command::Unlock:
      if (flags.ShowLockMenu && CanShowMenuItemUnlock()) OnMenuItemUnlock();
      break;
    case Command::ShowInExplorer:
      if (flags.ShowInExplorerMenu && CanShowMenuItemShowInExplorer()) OnMenuItemShowInExplorer();
      break;
    case Command::ShowHistory:
      if (flags.ShowHistoryMenu && CanShowMenuItemShowHistory()) OnMenuItemShowHistory();
      break;
    // The actions test their own conditions again on a fresh read of the file.
    case Command::CompareAgainstCurrent:
      if (oneFile && DeskClientUtils::CanShortcutCompareAgainstCurrentRevision(file.get()))
        DeskClientUtils::OnMenuItemCompareAgainstCurrentRevision(workspace, file, OwnerWindow());
      break;
    case Command::CompareAgainstLatest:
      if (oneFile && DeskClientUtils::CanShowMenuCompareAgainstLatestAvailableRevision(file.get()))
        DeskClientUtils::OnMenuItemCompareAgainstLatestAvailableRevision(workspace, file, OwnerWindow());
      break;
    case Command::MergeWithNext:
      if (oneFile && DeskClientUtils::CanShowMenuMergeWithNextRevision(workspace.get(), file.get()))
        DeskClientUtils::OnMenuItemMergeWithNextRevision(workspace, file, OwnerWindow());
      break;
    case Command::MergeWithLatest:
      if (oneFile && DeskClientUtils::CanShowMenuMergeWithLastRevision(file.get()))
        DeskClientUtils::OnMenuItemMergeWithLastRevision(workspace, file, OwnerWindow());
      break;
    case Command::ShowActiveOperations:
      if (flags.ShowActiveOperationsMenu && SelectedCount() == 1) OnMenuItemShowActiveOps();
      break;
  }
  return true;
}

// ---- When the commands apply ----

bool ReconcileWorkspaceView::CanShowMenuItemSyncToRevision() const {
  for (WorkspaceListViewItem* row : SelectedRows()) {
    if (DirectoryView* directory = row->AsDirectory();
        directory && directory->Directory && directory->Directory->IsPresentOnDepot())
      return true;
    if (FileView* file = row->AsFile(); file && file->File && file->File->Has(kPresentOnDepot)) return true;
  }
  return false;
}

bool ReconcileWorkspaceView::CanShowMenuItemMarkForAdd() const {
  for (WorkspaceListViewItem* row : SelectedRows()) {
    if (row->AsDirectory()) return true;
    FileView* fileRow = row->AsFile();
    if (!fileRow || !fileRow->File) continue;
    const std::int32_t flags = fileRow->File->Flags();
    if (!(flags & kPresentOnWorkspace) || (flags & kMarkedForAdd)) continue;
    if ((flags & kPresentOnDepot) ? (flags & kDeletedAtHead) != 0 : WorkspaceRevision(*fileRow->File) == 0) return true;
  }
  return false;
}

bool ReconcileWorkspaceView::CanShowMenuItemMarkForEdit() const {
  // The first row that decides gives the answer: the root row refuses, a folder on the depot or
  // an unmarked file on the depot accepts.
  for (WorkspaceListViewItem* row : SelectedRows()) {
    if (DirectoryView* directory = row->AsDirectory()) {
      if (!directory->Parent) return false;
      if (directory->Directory && directory->Directory->IsPresentOnDepot()) return true;
    } else if (FileView* file = row->AsFile(); file && file->File) {
      const std::int32_t flags = file->File->Flags();
      if ((flags & kPresentOnDepot) && !(flags & (kMarkedForAdd | kCheckedOut | kMarkedForDelete | kDeletedAtHead)))
        return true;
    }
  }
  return false;
}

bool ReconcileWorkspaceView::CanShowMenuItemMarkForDelete() const { return CanShowMenuItemMarkForEdit(); }

bool ReconcileWorkspaceView::CanShowMenuItemShowHistory() const {
  if (SelectedCount() != 1) return false;
  WorkspaceListViewItem* row = SelectedRow();
  if (DirectoryView* directory = row ? row->AsDirectory() : nullptr)
    return directory->Directory && directory->Directory->IsPresentOnDepot();
  FileView* file = row ? row->AsFile() : nullptr;
  return file && file->File && file->File->Has(kPresentOnDepot);
}

// ---- Requests ----

void ReconcileWorkspaceView::CollectSelection(std::vector<std::uint64_t>& directories,
                                              std::vector<std::uint64_t>& files, bool onDepotOnly) const {
  for (WorkspaceListViewItem* row : SelectedRows()) {
    if (DirectoryView* directory = row->AsDirectory(); directory && directory->Directory) {
      if (!onDepotOnly || directory->Directory->IsPresentOnDepot()) directories.push_back(directory->Directory->WUID());
    } else if (FileView* file = row->AsFile(); file && file->File) {
      if (!onDepotOnly || file->File->Has(kPresentOnDepot)) files.push_back(file->File->WUID());
    }
  }
}

std::shared_ptr<RequestSyncToRevision> ReconcileWorkspaceView::CreateSyncToRevisionRequest() const {
  auto request = std::make_shared<RequestSyncToRevision>();
  CollectSelection(request->DirectoryWUIDs, request->FileWUIDs, true);
  return request;
}

void ReconcileWorkspaceView::FillFileOperationRequest(RequestMarkForAdd& request) const {
  CollectSelection(request.DirectoryWUIDs, request.FileWUIDs, false);
}

void ReconcileWorkspaceView::FillFileOperationRequest(RequestMarkForEdit& request) const {
  CollectSelection(request.DirectoryWUIDs, request.FileWUIDs, false);
  request.OnlyHinted = ViewFlags().MarkForEditModifiedFilesOnly;
}

void ReconcileWorkspaceView::FillFileOperationRequest(RequestMarkForDelete& request) const {
  CollectSelection(request.DirectoryWUIDs, request.FileWUIDs, false);
  request.OnlyHinted = ViewFlags().MarkForDeleteMissingFilesOnly;
}

// ---- Handlers ----

void ReconcileWorkspaceView::OnMenuItemRefreshWorkspace() {
  if (GetWorkspace()) GetWorkspace()->AddRequest(std::make_shared<RequestRefreshWorkspace>());
}

void ReconcileWorkspaceView::OnMenuItemSyncToRevision() {
  if (!GetWorkspace()) return;
  auto* dialog = new GetRevision();
  dialog->Init(GetWorkspace(), CreateSyncToRevisionRequest());
  ShowOverOwner(dialog, OwnerWindow());
}

void ReconcileWorkspaceView::ShowSyncToLatestRevision(bool force) {
  const std::shared_ptr<WorkspaceReader>& workspace = GetWorkspace();
  if (!workspace) return;
  std::shared_ptr<RequestSyncToRevision> request = CreateSyncToRevisionRequest();
  // The newest change list the workspace records, when it holds it; silently nothing otherwise.
  const std::shared_ptr<ChangeList> newest = workspace->GetChangeListById(workspace->Settings().MostRecentCLID);
  if (!newest) return;
  request->ChangeListId = newest->Id;
  request->Force = force;
  request->KeepModified = true;
  request->OnlyFilesOfChangeList = false;
  request->RemoveAbsentFiles = true;
  workspace->AddRequest(request);
  auto* progress = new ProcessingRequest();
  progress->Init(workspace, request);
  progress->SetOwnerWindow(OwnerWindow());
  progress->ShowDialogAsync({});
}

void ReconcileWorkspaceView::OnMenuItemSyncToLatestRevision() { ShowSyncToLatestRevision(false); }
void ReconcileWorkspaceView::OnMenuItemForceSyncToLatestRevision() { ShowSyncToLatestRevision(true); }

void ReconcileWorkspaceView::OnMenuItemMarkForAdd() {
  if (!GetWorkspace()) return;
  auto request = std::make_shared<RequestMarkForAdd>();
  FillFileOperationRequest(*request);
  auto* dialog = new AddFileOpsToCL();
  dialog->Init(AddFileOpsToCL::kMarkForAdd, GetWorkspace(), request, false);
  ShowOverOwner(dialog, OwnerWindow());
}

void ReconcileWorkspaceView::OnMenuItemMarkForEdit() {
  if (!GetWorkspace()) return;
  auto request = std::make_shared<RequestMarkForEdit>();
  FillFileOperationRequest(*request);
  auto* dialog = new AddFileOpsToCL();
  dialog->Init(AddFileOpsToCL::kMarkForEdit, GetWorkspace(), request, true);
  ShowOverOwner(dialog, OwnerWindow());
}

void ReconcileWorkspaceView::OnMenuItemMarkForDelete() {
  if (!GetWorkspace()) return;
  auto request = std::make_shared<RequestMarkForDelete>();
  FillFileOperationRequest(*request);
  auto* dialog = new AddFileOpsToCL();
  dialog->Init(AddFileOpsToCL::kMarkForDelete, GetWorkspace(), request, false);
  ShowOverOwner(dialog, OwnerWindow());
}

void ReconcileWorkspaceView::OnMenuItemShowActiveOps() {
  if (SelectedCount() != 1) return;
  WorkspaceListViewItem* row = SelectedRow();
  if (!row) return;
  if (DirectoryView* directory = row->AsDirectory()) {
    if (!directory->Directory) return;
    if (!directory->Parent) {
      Q_EMIT ShowActiveOperationsRequested(
          QString::fromStdString(UIText::Get(Id::WorkspaceView_Filter_AllRepositories)), QStringLiteral("/"),
          QString());
      return;
    }
    RepositoryLink* link = directory->Directory->Link();
    if (!link) return;
    Q_EMIT ShowActiveOperationsRequested(
        QString::fromStdString(link->Repository()),
        QString::fromStdString(link->WorkspaceNameToRepositoryName(directory->Directory->Name())), QString());
  } else if (FileView* file = row->AsFile(); file && file->File && file->File->Parent()) {
    RepositoryLink* link = file->File->Parent()->Link();
    if (!link) return;
    Q_EMIT ShowActiveOperationsRequested(
        QString::fromStdString(link->Repository()),
        QString::fromStdString(link->WorkspaceNameToRepositoryName(NameOf(*file->File))), QString());
  }
}

void ReconcileWorkspaceView::OnMenuItemShowHistory() {
  if (SelectedCount() != 1) return;
  WorkspaceListViewItem* row = SelectedRow();
  if (!row) return;
  // The history tab is told which item to show before it is brought forward.
  if (DirectoryView* directory = row->AsDirectory(); directory && directory->Directory)
    Q_EMIT WorkspaceDirectorySelected(GetWorkspace(), directory->Directory);
  else if (FileView* file = row->AsFile(); file && file->File)
    Q_EMIT WorkspaceFileSelected(GetWorkspace(), file->File);
  else
    return;
  Q_EMIT ShowHistoryRequested();
}

}  // namespace tavrin
