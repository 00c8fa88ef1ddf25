// The in-depth view's commands: its context menu, its keys, when each command applies, and the
// handlers that build the requests and open the dialogs.
#include <QAction>
#include <QKeyEvent>
#include <QMenu>

#include <algorithm>
#include <iterator>

#include "UI/Controls/InDepthWorkspaceView.h"
#include "UI/Localization/UIText.h"
#include "UI/Windows/MoveRenameFile.h"
#include "UI/Windows/RevertFileOps.h"
#include "Workspace/ops/FileOpRequests.h"

namespace tavrin {

namespace {

using Id = UITextId;

using Command = WorkspaceView::KeyCommand;

}  // namespace

// ---- Menu ----

void InDepthWorkspaceView::UpdateContextMenuForSelection() {
  // Built from scratch on each call, so no entry keeps the enabled state of an earlier selection.
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("cmInDepthWorkspaceView"));
  const std::vector<WorkspaceListViewItem*> rows = SelectedRows();
  const bool any = !rows.empty();
  const bool one = rows.size() == 1;
  // Null when the single row is a directory. So oneFile guards the groups that need a file, and
  // one guards those that take either kind of row.
  FileView* oneFile = one ? rows.front()->AsFile() : nullptr;
  // The parameter is a pointer to a member of this class, and a WorkspaceView member pointer
  // converts to it implicitly, so handlers inherited from the base can be passed as well.
  auto add = [this](QMenu* into, Id text, bool enabled, std::optional<QKeySequence> gesture,
                    void (InDepthWorkspaceView::*command)()) {
    return AddMenuCommand(into, text, enabled, gesture, command);
  };

  add(menu, Id::InDepthWorkspaceView_Menu_Refresh, true, KeyOf(Command::Refresh),
      &InDepthWorkspaceView::OnMenuItemRefreshWorkspace);

  // The sync entries are left out as a group when they do not apply; they are not greyed, so each
  // is added as enabled.
  if (any && CanShowMenuItemSyncToRevision()) {
    menu->addSeparator();
    add(menu, Id::InDepthWorkspaceView_Menu_SyncToRevision, true, std::nullopt,
        &InDepthWorkspaceView::OnMenuItemSyncToRevision);
    add(menu, Id::InDepthWorkspaceView_Menu_SyncToLatestRevision, true, KeyOf(Command::SyncToLatest),
        &InDepthWorkspaceView::OnMenuItemSyncToLatestRevision);
    add(menu, Id::InDepthWorkspaceView_Menu_ForceSyncToLatestRevision, true, KeyOf(Command::ForceSyncToLatest),
        &InDepthWorkspaceView::OnMenuItemForceSyncToLatestRevision);
  }

  // The row may exist without its model file, in which case there is nothing to compare and the
  // group is skipped.
  if (oneFile && oneFile->File)
    AppendCompareGroup(menu, oneFile->File, CompareGroup{.CurrentRevisionAgainstLatest = true});

  if (oneFile) {
    menu->addSeparator();
    // For a single file Open is listed in any case and only greyed when it does not apply.
    add(menu, Id::InDepthWorkspaceView_Menu_Open, CanShowMenuItemOpen(), KeyOf(Command::Open),
        &WorkspaceView::OnMenuItemOpen);
  }
  if (one) {
    menu->addSeparator();
    // Enabled without a further test: being in this branch is the same condition as
    // CanShowMenuShowActiveOperations.
    add(menu, Id::InDepthWorkspaceView_Menu_ShowActiveOperations, true, KeyOf(Command::ShowActiveOperations),
        &InDepthWorkspaceView::OnMenuItemShowActiveOps);
  }

  if (any) {
    menu->addSeparator();
    // The mark and revert entries are listed for any selection and greyed when they do not apply.
    // Move, lock, unlock and the ignore rules below are left out instead.
    add(menu, Id::InDepthWorkspaceView_Menu_MarkForAdd, CanShowMenuItemMarkForAdd(), KeyOf(Command::MarkForAdd),
        &InDepthWorkspaceView::OnMenuItemMarkForAdd);
    add(menu, Id::InDepthWorkspaceView_Menu_MarkForEdit, CanShowMenuItemMarkForEdit(), KeyOf(Command::MarkForEdit),
        &InDepthWorkspaceView::OnMenuItemMarkForEdit);
    add(menu, Id::InDepthWorkspaceView_Menu_MarkForDelete, CanShowMenuItemMarkForDelete(), std::nullopt,
        &InDepthWorkspaceView::OnMenuItemMarkForDelete);
    if (CanShowMenuItemMoveRename())
      add(menu, Id::InDepthWorkspaceView_Menu_MoveRename, true, std::nullopt, &InDepthWorkspaceView::OnMenuItemMove);
    add(menu, Id::InDepthWorkspaceView_Menu_Revert, CanShowMenuItemRevert(), KeyOf(Command::Revert),
        &InDepthWorkspaceView::OnMenuItemRevert);

    // Both tests run before either entry is added, because the separator is wanted once if at
    // least one of them follows.
    const bool lock = CanShowMenuItemLock(), unlock = CanShowMenuItemUnlock();
    if (lock || unlock) menu->addSeparator();
    if (lock) add(menu, Id::InDepthWorkspaceView_Menu_Lock, true, KeyOf(Command::Lock), &WorkspaceView::OnMenuItemLock);
    if (unlock)
      add(menu, Id::InDepthWorkspaceView_Menu_Unlock, true, KeyOf(Command::Unlock), &WorkspaceView::OnMenuItemUnlock);

    // Pairs each test with its caption and handler. The tests run once, while the array is built;
    // the results then decide both whether the submenu is made and which entries go into it. The
    // order here is the order in the submenu.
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
    add(menu, Id::InDepthWorkspaceView_Menu_ShowHistory, true, KeyOf(Command::ShowHistory),
        &InDepthWorkspaceView::OnMenuItemShowHistory);
  }

  // Stands outside the blocks that need a selection, so its own test alone decides whether the
  // entry appears.
  if (CanShowMenuItemDeleteLocalFiles()) {
    menu->addSeparator();
    add(menu, Id::InDepthWorkspaceView_Menu_DeleteLocalFile, true, std::nullopt,
        &WorkspaceView::OnMenuItemDeleteFromLocalWorkspace);
  }
  if (any) {
    menu->addSeparator();
    add(menu, Id::InDepthWorkspaceView_Menu_ShowInExplorer, CanShowMenuItemShowInExplorer(),
        KeyOf(Command::ShowInExplorer), &WorkspaceView::OnMenuItemShowInExplorer);
    add(menu, Id::InDepthWorkspaceView_Menu_ShowInChangeList, false, std::nullopt, nullptr);
  }
  SetContextMenu(menu);
}

// ---- Keys ----

bool InDepthWorkspaceView::IsBoundKey(const QKeyEvent& event) const {
  // The two arguments must stay the same as in OnKeyDown, or the view would claim keys it does not
  // handle, or handle keys it does not claim. Keys it has no binding for are left to the base
  // class.
  return BindingOf(event, true, true) != nullptr || WorkspaceView::IsBoundKey(event);
}

bool InDepthWorkspaceView::OnKeyDown(QKeyEvent* event) {
  const KeyBinding* binding = BindingOf(*event, true, true);
  // The event is not accepted on this path, so a key without a binding remains free for the caller
  // to deal with.
  if (!binding) return false;
  // A bound key is the view's whether or not its command applies now: the list never sees it
  // (its own Ctrl+A would select every row).
  event->accept();
  // Compare and merge keys are tried first; the switch sees a command only when this returns
  // false.
  if (RunCompareOrMergeKey(binding->Command)) return true;
  // Except for Refresh, each case asks its command's test itself and does nothing when it fails.
  // The menu cannot stand in for that test, because a key can arrive when no menu has been built
  // for the current selection.
  switch (binding->Command) {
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
      // History has no test method of its own; this is the same condition the menu uses, at least
      // one selected row.
      if (SelectedCount() > 0) OnMenuItemShowHistory();
      break;
    case Command::Open:
      if (CanShowMenuItemOpen()) OnMenuItemOpen();
      break;
    // A bound command without a case here is still consumed, since the event was accepted above
    // and true is returned.
    default:
      break;
  }
  return true;
}

// ---- When the commands apply ----

bool InDepthWorkspaceView::CanShowMenuShowActiveOperations() const { return SelectedCount() == 1; }

// One qualifying row is enough, even if others do not qualify. A directory row qualifies without a
// look at its contents.
bool InDepthWorkspaceView::CanShowMenuItemMarkForAdd() const {
  for (WorkspaceListViewItem* row : SelectedRows()) {
    if (row->AsDirectory()) return true;
    if (FileView* file = row->AsFile(); file && file->File) {
      const std::int32_t flags = file->File->Flags();
      // The file must be on disk, not yet marked for add, and either unknown to the depot or
      // deleted at head. With kPresentOnWorkspace and kPresentOnDepot it fails; with
      // kDeletedAtHead added to those two it passes.
      if ((flags & kPresentOnWorkspace) && (!(flags & kPresentOnDepot) || (flags & kDeletedAtHead)) &&
          !(flags & kMarkedForAdd))
        return true;
    }
  }
  return false;
}

// Applies to exactly one row. The rows are counted by kind, so one folder plus one file gives 1
// and 1, matches neither branch below and returns false.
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
    // kMarkedAsMoveDestination lets through a file that is not on the depot, so the target of a
    // pending move can be moved again. A file marked for delete or deleted at head is refused in
    // either case.
    return (flags & (kPresentOnDepot | kMarkedAsMoveDestination)) && !(flags & (kMarkedForDelete | kDeletedAtHead));
  }
  return false;
}

// One row with pending work is enough. A lock counts for a folder, where Count(kLocked) of 1 turns
// the command on, but a file that is locked and nothing else does not.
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

void InDepthWorkspaceView::OnMenuItemRevert() {
  // Checked before anything is created, so no request or dialog is made that could not be given a
  // workspace.
  if (!GetWorkspace()) return;
  auto request = std::make_shared<RequestRevert>();
  // Splits the selection into the folder ids and file ids of the request; the dialog then shares
  // this same request object.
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
    // A later row overwrites an earlier one of its kind. CanShowMenuItemMoveRename admits a single
    // row, so for a selection that passes it one of the two pointers is set and the other stays
    // null, which tells the dialog what is being moved.
    if (DirectoryView* directoryRow = row->AsDirectory())
      directory = directoryRow->Directory;
    else if (FileView* fileRow = row->AsFile())
      file = fileRow->File;
  }
  auto* dialog = new MoveRenameFile();
  dialog->Init(directory, file, GetWorkspace());
  ShowDialog(dialog);
}

}  // namespace tavrin
