// The in-depth view's commands: its context menu, its keys, when each command applies, and the
// handlers that build the requests and open the dialogs.
#include <QAction>
#include <QKeyEvent>
#include <QMenu>

#include <algorithm>
#include <iterator>

#include "UI/Controls/InDepthWorkspaceView.h"
#include "UI/DeskClientUtils.h"
#include "UI/Localization/UIText.h"
#include "UI/Windows/AddFileOpsToCL.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/GetRevision.h"
#include "UI/Windows/MoveRenameFile.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/Windows/RevertFileOps.h"
#include "Workspace/ops/FileOpRequests.h"
#include "Workspace/transfer/TransferRequests.h"

namespace tavrin {

namespace {

using Id = UITextId;

constexpr Qt::KeyboardModifiers kCtrlShift = Qt::ControlModifier | Qt::ShiftModifier;

// The modifier states the keys are bound under (any other is left alone).
std::optional<Qt::KeyboardModifiers> ConsideredModifiers(const QKeyEvent& event) {
  const Qt::KeyboardModifiers held =
      event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  if (held == Qt::NoModifier || held == Qt::AltModifier || held == Qt::ControlModifier || held == kCtrlShift)
    return held;
  return std::nullopt;
}

// The keys of the view, in the order they are tested.
enum class Command {
  Refresh,
  ShowActiveOperations,
  MarkForAdd,
  MarkForEdit,
  Revert,
  Lock,
  Unlock,
  SyncToLatest,
  ForceSyncToLatest,
  ShowInExplorer,
  ShowHistory,
  CompareAgainstCurrent,
  CompareAgainstLatest,
  MergeWithNext,
  MergeWithLatest,
  Open,
};

struct Binding {
  int key;
  Qt::KeyboardModifiers modifiers;
  Command command;
};

constexpr Binding kBindings[] = {
    {Qt::Key_F5, Qt::NoModifier, Command::Refresh},
    {Qt::Key_F3, Qt::NoModifier, Command::ShowActiveOperations},
    {Qt::Key_A, Qt::ControlModifier, Command::MarkForAdd},
    {Qt::Key_E, Qt::ControlModifier, Command::MarkForEdit},
    {Qt::Key_R, Qt::ControlModifier, Command::Revert},
    {Qt::Key_L, Qt::ControlModifier, Command::Lock},
    {Qt::Key_U, Qt::ControlModifier, Command::Unlock},
    {Qt::Key_S, Qt::ControlModifier, Command::SyncToLatest},
    {Qt::Key_S, kCtrlShift, Command::ForceSyncToLatest},
    {Qt::Key_E, Qt::AltModifier, Command::ShowInExplorer},
    {Qt::Key_F4, Qt::NoModifier, Command::ShowHistory},
    {Qt::Key_D, Qt::ControlModifier, Command::CompareAgainstCurrent},
    {Qt::Key_D, kCtrlShift, Command::CompareAgainstLatest},
    {Qt::Key_M, Qt::ControlModifier, Command::MergeWithNext},
    {Qt::Key_M, kCtrlShift, Command::MergeWithLatest},
    {Qt::Key_O, Qt::ControlModifier, Command::Open},
};

const Binding* BindingOf(const QKeyEvent& event) {
  const auto modifiers = ConsideredModifiers(event);
  if (!modifiers) return nullptr;
  for (const Binding& binding : kBindings)
    if (binding.key == event.key() && binding.modifiers == *modifiers) return &binding;
  return nullptr;
}

QKeySequence Keys(Qt::KeyboardModifiers modifiers, Qt::Key key) {
  return QKeySequence(QKeyCombination(modifiers, key));
}

}  // namespace

// ---- Menu ----

QAction* InDepthWorkspaceView::CreateMenuItem(UITextId text, bool enabled, const std::optional<QKeySequence>& gesture,
                                              QObject* parent) {
  QAction* item = DeskClientUtils::CreateCompareMenuItem(text, gesture, parent);
  item->setEnabled(enabled);
  return item;
}

void InDepthWorkspaceView::UpdateContextMenuForSelection() {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("cmInDepthWorkspaceView"));
  const std::vector<WorkspaceListViewItem*> rows = SelectedRows();
  const bool any = !rows.empty();
  const bool one = rows.size() == 1;
  FileView* oneFile = one ? rows.front()->AsFile() : nullptr;
  QPointer<InDepthWorkspaceView> self(this);
  // Each entry runs its command once the menu has closed; the command tests what it needs again.
  auto add = [&](QMenu* into, Id text, bool enabled, std::optional<QKeySequence> gesture,
                 void (InDepthWorkspaceView::*command)()) {
    QAction* item = CreateMenuItem(text, enabled, gesture, into);
    if (command)
      connect(item, &QAction::triggered, this, [self, command] {
        if (self) (self.data()->*command)();
      });
    into->addAction(item);
    return item;
  };

  add(menu, Id::InDepthWorkspaceView_Menu_Refresh, true, Keys(Qt::NoModifier, Qt::Key_F5),
      &InDepthWorkspaceView::OnMenuItemRefreshWorkspace);

  if (any && CanShowMenuItemSyncToRevision()) {
    menu->addSeparator();
    add(menu, Id::InDepthWorkspaceView_Menu_SyncToRevision, true, std::nullopt,
        &InDepthWorkspaceView::OnMenuItemSyncToRevision);
    add(menu, Id::InDepthWorkspaceView_Menu_SyncToLatestRevision, true, Keys(Qt::ControlModifier, Qt::Key_S),
        &InDepthWorkspaceView::OnMenuItemSyncToLatestRevision);
    add(menu, Id::InDepthWorkspaceView_Menu_ForceSyncToLatestRevision, true, Keys(kCtrlShift, Qt::Key_S),
        &InDepthWorkspaceView::OnMenuItemForceSyncToLatestRevision);
  }

  if (oneFile && oneFile->File) {
    QList<QAction*> compare;
    DeskClientUtils::GenerateCompareAndMergeMenuItems(GetWorkspace(), oneFile->File, compare, OwnerWindow(), true,
                                                      std::nullopt, true, menu);
    if (DeskClientUtils::CanShowMenuCompareCurrentRevisionAgainstLatestRevision(GetWorkspace().get(),
                                                                                oneFile->File.get())) {
      QAction* item =
          CreateMenuItem(Id::DeskUtils_Menu_CompareCurrentRevisionAgainstLatestRevision, true, std::nullopt, menu);
      connect(item, &QAction::triggered, this, [self, workspace = GetWorkspace(), file = oneFile->File] {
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

  if (oneFile) {
    menu->addSeparator();
    add(menu, Id::InDepthWorkspaceView_Menu_Open, CanShowMenuItemOpen(), Keys(Qt::ControlModifier, Qt::Key_O),
        &WorkspaceView::OnMenuItemOpen);
  }
  if (one) {
    menu->addSeparator();
    add(menu, Id::InDepthWorkspaceView_Menu_ShowActiveOperations, true, Keys(Qt::NoModifier, Qt::Key_F3),
        &InDepthWorkspaceView::OnMenuItemShowActiveOps);
  }

  if (any) {
    menu->addSeparator();
    add(menu, Id::InDepthWorkspaceView_Menu_MarkForAdd, CanShowMenuItemMarkForAdd(),
        Keys(Qt::ControlModifier, Qt::Key_A), &InDepthWorkspaceView::OnMenuItemMarkForAdd);
    add(menu, Id::InDepthWorkspaceView_Menu_MarkForEdit, CanShowMenuItemMarkForEdit(),
        Keys(Qt::ControlModifier, Qt::Key_E), &InDepthWorkspaceView::OnMenuItemMarkForEdit);
    add(menu, Id::InDepthWorkspaceView_Menu_MarkForDelete, CanShowMenuItemMarkForDelete(), std::nullopt,
        &InDepthWorkspaceView::OnMenuItemMarkForDelete);
    if (CanShowMenuItemMoveRename())
      add(menu, Id::InDepthWorkspaceView_Menu_MoveRename, true, std::nullopt, &InDepthWorkspaceView::OnMenuItemMove);
    add(menu, Id::InDepthWorkspaceView_Menu_Revert, CanShowMenuItemRevert(), Keys(Qt::ControlModifier, Qt::Key_R),
        &InDepthWorkspaceView::OnMenuItemRevert);

    const bool lock = CanShowMenuItemLock(), unlock = CanShowMenuItemUnlock();
    if (lock || unlock) menu->addSeparator();
    if (lock)
      add(menu, Id::InDepthWorkspaceView_Menu_Lock, true, Keys(Qt::ControlModifier, Qt::Key_L),
          &WorkspaceView::OnMenuItemLock);
    if (unlock)
      add(menu, Id::InDepthWorkspaceView_Menu_Unlock, true, Keys(Qt::ControlModifier, Qt::Key_U),
          &WorkspaceView::OnMenuItemUnlock);

    const std::pair<bool, std::pair<Id, void (WorkspaceView::*)()>> ignoreEntries[] = {
        {CanShowMenuItemCreateIgnoreRuleSet(),
         {Id::InDepthWorkspaceView_Menu_CreateCustomIgnoreRulesForDirectory,
          &WorkspaceView::OnMenuItemCreateIgnoreRuleSetAtDirectory}},
        {CanShowMenuItemAddToIgnoreList(),
         {Id::InDepthWorkspaceView_Menu_AddToIgnoreList, &WorkspaceView::OnMenuItemAddToIgnoreList}},
        {CanShowMenuItemRemoveFromIgnoreList(),
         {Id::InDepthWorkspaceView_Menu_RemoveFromIgnoreList, &WorkspaceView::OnMenuItemRemoveFromIgnoreList}},
        {CanShowMenuItemAddToIgnoreExceptionsList(),
         {Id::InDepthWorkspaceView_Menu_AddToExceptionList, &WorkspaceView::OnMenuItemAddToIgnoreExceptionsList}},
        {CanShowMenuItemRemoveFromIgnoreExceptionsList(),
         {Id::InDepthWorkspaceView_Menu_RemoveFromExceptionList,
          &WorkspaceView::OnMenuItemRemoveFromIgnoreExceptionsList}},
    };
    if (std::any_of(std::begin(ignoreEntries), std::end(ignoreEntries),
                    [](const auto& entry) { return entry.first; })) {
      menu->addSeparator();
      QMenu* ignore = menu->addMenu(QString::fromStdString(UIText::Get(Id::InDepthWorkspaceView_Menu_IgnoreRules)));
      ignore->setObjectName(QStringLiteral("InDepthWorkspaceView_Menu_IgnoreRules"));
      for (const auto& [shown, entry] : ignoreEntries)
        if (shown) add(ignore, entry.first, true, std::nullopt, entry.second);
    }

    menu->addSeparator();
    add(menu, Id::InDepthWorkspaceView_Menu_ShowHistory, true, Keys(Qt::NoModifier, Qt::Key_F4),
        &InDepthWorkspaceView::OnMenuItemShowHistory);
  }

  if (CanShowMenuItemDeleteLocalFiles()) {
    menu->addSeparator();
    add(menu, Id::InDepthWorkspaceView_Menu_DeleteLocalFile, true, std::nullopt,
        &WorkspaceView::OnMenuItemDeleteFromLocalWorkspace);
  }
  if (any) {
    menu->addSeparator();
    add(menu, Id::InDepthWorkspaceView_Menu_ShowInExplorer, CanShowMenuItemShowInExplorer(),
        Keys(Qt::AltModifier, Qt::Key_E), &WorkspaceView::OnMenuItemShowInExplorer);
    add(menu, Id::InDepthWorkspaceView_Menu_ShowInChangeList, false, std::nullopt, nullptr);
  }
  SetContextMenu(menu);
}

// ---- Keys ----

bool InDepthWorkspaceView::IsBoundKey(const QKeyEvent& event) const {
  return BindingOf(event) != nullptr || WorkspaceView::IsBoundKey(event);
}

bool InDepthWorkspaceView::OnKeyDown(QKeyEvent* event) {
  const Binding* binding = BindingOf(*event);
  if (!binding) return false;
  // A bound key is the view's whether or not its command applies now: the list never sees it
  // (its own Ctrl+A would select every row).
  event->accept();
  std::shared_ptr<WorkspaceReader> workspace;
  std::shared_ptr<WorkspaceFile> file;
  const bool oneFile = TryGetSelectedWorkspaceFile(workspace, file);
  switch (binding->command) {
    case Command::Refresh:
      OnMenuItemRefreshWorkspace();
      break;
    case Command::ShowActiveOperations:
      if (CanShowMenuShowActiveOperations()) OnMenuItemShowActiveOps();
      break;
    case Command::MarkForAdd:
      if (CanShowMenuItemMarkForAdd()) OnMenuItemMarkForAdd();
      break;
    case Command::MarkForEdit:
      if (CanShowMenuItemMarkForEdit()) OnMenuItemMarkForEdit();
      break;
    case Command::Revert:
      if (CanShowMenuItemRevert()) OnMenuItemRevert();
      break;
    case Command::Lock:
      if (CanShowMenuItemLock()) OnMenuItemLock();
      break;
    case Command::Unlock:
      if (CanShowMenuItemUnlock()) OnMenuItemUnlock();
      break;
    case Command::SyncToLatest:
      if (CanShowMenuItemSyncToRevision()) OnMenuItemSyncToLatestRevision();
      break;
    case Command::ForceSyncToLatest:
      if (CanShowMenuItemSyncToRevision()) OnMenuItemForceSyncToLatestRevision();
      break;
    case Command::ShowInExplorer:
      if (CanShowMenuItemShowInExplorer()) OnMenuItemShowInExplorer();
      break;
    case Command::ShowHistory:
      if (SelectedCount() > 0) OnMenuItemShowHistory();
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
    case Command::Open:
      if (CanShowMenuItemOpen()) OnMenuItemOpen();
      break;
  }
  return true;
}

// ---- When the commands apply ----

bool InDepthWorkspaceView::CanShowMenuItemSyncToRevision() const {
  for (WorkspaceListViewItem* row : SelectedRows()) {
    if (DirectoryView* directory = row->AsDirectory();
        directory && directory->Directory && directory->Directory->IsPresentOnDepot())
      return true;
    if (FileView* file = row->AsFile(); file && file->File && file->File->Has(kPresentOnDepot)) return true;
  }
  return false;
}

bool InDepthWorkspaceView::CanShowMenuShowActiveOperations() const { return SelectedCount() == 1; }

bool InDepthWorkspaceView::CanShowMenuItemMarkForAdd() const {
  for (WorkspaceListViewItem* row : SelectedRows()) {
    if (row->AsDirectory()) return true;
    if (FileView* file = row->AsFile(); file && file->File) {
      const std::int32_t flags = file->File->Flags();
      if ((flags & kPresentOnWorkspace) && (!(flags & kPresentOnDepot) || (flags & kDeletedAtHead)) &&
          !(flags & kMarkedForAdd))
        return true;
    }
  }
  return false;
}

bool InDepthWorkspaceView::CanShowMenuItemMarkForEdit() const {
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

bool InDepthWorkspaceView::CanShowMenuItemMarkForDelete() const { return CanShowMenuItemMarkForEdit(); }

bool InDepthWorkspaceView::CanShowMenuItemMoveRename() const {
  int directories = 0, files = 0;
  const WorkspaceDirectory* directory = nullptr;
  const WorkspaceFile* file = nullptr;
  for (WorkspaceListViewItem* row : SelectedRows()) {
    if (DirectoryView* directoryRow = row->AsDirectory()) {
      ++directories;
      directory = directoryRow->Directory.get();
    } else if (FileView* fileRow = row->AsFile()) {
      ++files;
      file = fileRow->File.get();
    }
  }
  if (directories == 1 && files == 0) return directory && directory->IsPresentOnDepot();
  if (files == 1 && directories == 0 && file) {
    const std::int32_t flags = file->Flags();
    return (flags & (kPresentOnDepot | kMarkedAsMoveDestination)) && !(flags & (kMarkedForDelete | kDeletedAtHead));
  }
  return false;
}

bool InDepthWorkspaceView::CanShowMenuItemRevert() const {
  for (WorkspaceListViewItem* row : SelectedRows()) {
    if (DirectoryView* directory = row->AsDirectory(); directory && directory->Directory) {
      const WorkspaceDirectory& folder = *directory->Directory;
      if (folder.Count(kCheckedOut) > 0 || folder.Count(kMarkedForAdd) > 0 || folder.Count(kMarkedForDelete) > 0 ||
          folder.Count(kLocked) > 0)
        return true;
    } else if (FileView* file = row->AsFile();
               file && file->File && (file->File->Flags() & (kMarkedForAdd | kMarkedForDelete | kCheckedOut))) {
      return true;
    }
  }
  return false;
}

// ---- Handlers ----

void InDepthWorkspaceView::CollectSelection(std::vector<std::uint64_t>& directories, std::vector<std::uint64_t>& files,
                                            bool onDepotOnly) const {
  for (WorkspaceListViewItem* row : SelectedRows()) {
    if (DirectoryView* directory = row->AsDirectory(); directory && directory->Directory) {
      if (!onDepotOnly || directory->Directory->IsPresentOnDepot()) directories.push_back(directory->Directory->WUID());
    } else if (FileView* file = row->AsFile(); file && file->File) {
      if (!onDepotOnly || file->File->Has(kPresentOnDepot)) files.push_back(file->File->WUID());
    }
  }
}

void InDepthWorkspaceView::ShowDialog(QDialog* dialog) { ShowOverOwner(dialog, OwnerWindow()); }

void InDepthWorkspaceView::OnMenuItemRefreshWorkspace() {
  if (GetWorkspace()) GetWorkspace()->AddRequest(std::make_shared<RequestRefreshWorkspace>());
}

void InDepthWorkspaceView::OnMenuItemSyncToRevision() {
  if (!GetWorkspace()) return;
  auto request = std::make_shared<RequestSyncToRevision>();
  CollectSelection(request->DirectoryWUIDs, request->FileWUIDs, true);
  auto* dialog = new GetRevision();
  dialog->Init(GetWorkspace(), request);
  ShowDialog(dialog);
}

void InDepthWorkspaceView::SyncToLatestRevision(bool force) {
  const std::shared_ptr<WorkspaceReader>& workspace = GetWorkspace();
  if (!workspace) return;
  // The newest change list the workspace records, when it holds it; silently nothing otherwise.
  const std::shared_ptr<ChangeList> newest = workspace->GetChangeListById(workspace->Settings().MostRecentCLID);
  if (!newest) return;
  auto request = std::make_shared<RequestSyncToRevision>();
  CollectSelection(request->DirectoryWUIDs, request->FileWUIDs, true);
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

void InDepthWorkspaceView::OnMenuItemSyncToLatestRevision() { SyncToLatestRevision(false); }
void InDepthWorkspaceView::OnMenuItemForceSyncToLatestRevision() { SyncToLatestRevision(true); }

void InDepthWorkspaceView::OnMenuItemMarkForAdd() {
  if (!GetWorkspace()) return;
  auto request = std::make_shared<RequestMarkForAdd>();
  CollectSelection(request->DirectoryWUIDs, request->FileWUIDs, false);
  auto* dialog = new AddFileOpsToCL();
  dialog->Init(AddFileOpsToCL::kMarkForAdd, GetWorkspace(), request, false);
  ShowDialog(dialog);
}

void InDepthWorkspaceView::OnMenuItemMarkForEdit() {
  if (!GetWorkspace()) return;
  auto request = std::make_shared<RequestMarkForEdit>();
  CollectSelection(request->DirectoryWUIDs, request->FileWUIDs, false);
  auto* dialog = new AddFileOpsToCL();
  dialog->Init(AddFileOpsToCL::kMarkForEdit, GetWorkspace(), request, true);
  ShowDialog(dialog);
}

void InDepthWorkspaceView::OnMenuItemMarkForDelete() {
  if (!GetWorkspace()) return;
  auto request = std::make_shared<RequestMarkForDelete>();
  CollectSelection(request->DirectoryWUIDs, request->FileWUIDs, false);
  auto* dialog = new AddFileOpsToCL();
  dialog->Init(AddFileOpsToCL::kMarkForDelete, GetWorkspace(), request, false);
  ShowDialog(dialog);
}

void InDepthWorkspaceView::OnMenuItemRevert() {
  if (!GetWorkspace()) return;
  auto request = std::make_shared<RequestRevert>();
  CollectSelection(request->DirectoryWUIDs, request->FileWUIDs, false);
  auto* dialog = new RevertFileOps();
  dialog->SetWorkspace(GetWorkspace());
  dialog->SetRequest(request);
  ShowDialog(dialog);
}

void InDepthWorkspaceView::OnMenuItemMove() {
  if (!GetWorkspace()) return;
  std::shared_ptr<WorkspaceDirectory> directory;
  std::shared_ptr<WorkspaceFile> file;
  // The last folder and the last file of the selection.
  for (WorkspaceListViewItem* row : SelectedRows()) {
    if (DirectoryView* directoryRow = row->AsDirectory())
      directory = directoryRow->Directory;
    else if (FileView* fileRow = row->AsFile())
      file = fileRow->File;
  }
  auto* dialog = new MoveRenameFile();
  dialog->Init(directory, file, GetWorkspace());
  ShowDialog(dialog);
}

void InDepthWorkspaceView::OnMenuItemShowActiveOps() {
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

void InDepthWorkspaceView::OnMenuItemShowHistory() {
  if (SelectedCount() != 1) return;
  WorkspaceListViewItem* row = SelectedRow();
  if (!row) return;
  if (DirectoryView* directory = row->AsDirectory(); directory && directory->Directory)
    Q_EMIT WorkspaceDirectorySelected(GetWorkspace(), directory->Directory);
  else if (FileView* file = row->AsFile(); file && file->File)
    Q_EMIT WorkspaceFileSelected(GetWorkspace(), file->File);
  else
    return;
  Q_EMIT ShowHistoryRequested();
}

}  // namespace tavrin
