// The live-reconcile views' commands: the context menu, the keys, when each command applies, and
// the handlers that build the requests and open the dialogs.
#include <QKeyEvent>
#include <QMenu>

#include "UI/Controls/ReconcileWorkspaceView.h"
#include "Workspace/ops/FileOpRequests.h"

namespace tavrin {

namespace {

using Id = UITextId;

using Command = WorkspaceView::KeyCommand;

}  // namespace

// ---- Menu ----

void ReconcileWorkspaceView::UpdateContextMenuForSelection() {
  // Rebuilt from nothing for each call. Two tests gate an entry: the view's switch says whether
  // this kind has it at all, the CanShow test whether the selection allows it now. An entry that
  // fails either is left out, except show in explorer, which stays but is greyed.
  const Flags& flags = ViewFlags();
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("cmReconcileWorkspaceView"));
  const std::vector<WorkspaceListViewItem*> rows = SelectedRows();
  const bool any = !rows.empty();
  const bool one = rows.size() == 1;
  // The command pointer has this class's member type, yet handlers declared in WorkspaceView can
  // be passed as well, since a pointer to a base member converts to one of the derived class.
  // Commands passed with no gesture have no case in OnKeyDown either, so they can be reached from
  // the menu only.
  auto add = [this, menu](Id text, bool enabled, std::optional<QKeySequence> gesture,
                          void (ReconcileWorkspaceView::*command)()) {
    AddMenuCommand(menu, text, enabled, gesture, command);
  };

  add(Id::InDepthWorkspaceView_Menu_Refresh, true, KeyOf(Command::Refresh),
      &ReconcileWorkspaceView::OnMenuItemRefreshWorkspace);

  // One selection test serves all three sync entries. Testing the switches here as well means the
  // separator is added only when at least one entry follows it.
  if (any &&
      (flags.ShowSyncToRevisionMenu || flags.ShowSyncToLatestRevisionMenu || flags.ShowForceSyncToLatestRevisionMenu) &&
      CanShowMenuItemSyncToRevision()) {
    menu->addSeparator();
    if (flags.ShowSyncToRevisionMenu)
      add(Id::InDepthWorkspaceView_Menu_SyncToRevision, true, std::nullopt,
          &ReconcileWorkspaceView::OnMenuItemSyncToRevision);
    if (flags.ShowSyncToLatestRevisionMenu)
      add(Id::InDepthWorkspaceView_Menu_SyncToLatestRevision, true, KeyOf(Command::SyncToLatest),
          &ReconcileWorkspaceView::OnMenuItemSyncToLatestRevision);
    if (flags.ShowForceSyncToLatestRevisionMenu)
      add(Id::InDepthWorkspaceView_Menu_ForceSyncToLatestRevision, true, KeyOf(Command::ForceSyncToLatest),
          &ReconcileWorkspaceView::OnMenuItemForceSyncToLatestRevision);
  }

  // front() is read only when exactly one row is selected, so an empty selection never reaches it.
  // A selected folder yields null from AsFile and gets no compare group.
  if (FileView* fileRow = one ? rows.front()->AsFile() : nullptr; fileRow && fileRow->File)
    AppendCompareGroup(menu, fileRow->File,
                       CompareGroup{.IncludePreviousRevision = flags.IncludePreviousRevisionCompareMenu,
                                    .ShowShortcuts = flags.ShowCompareAndMergeShortcuts,
                                    .WorkspaceFileAgainstLatest = flags.ShowCompareWorkspaceFileAgainstLatestMenu,
                                    .CurrentRevisionAgainstLatest = flags.ShowCompareCurrentRevisionAgainstLatestMenu});

  if (flags.ShowOpenMenu && CanShowMenuItemOpen()) {
    menu->addSeparator();
    add(Id::InDepthWorkspaceView_Menu_Open, true, KeyOf(Command::Open), &WorkspaceView::OnMenuItemOpen);
  }
  // A folder counts as well as a file here; the only demand is a single row, the same condition
  // OnKeyDown uses.
  if (flags.ShowActiveOperationsMenu && one) {
    menu->addSeparator();
    add(Id::InDepthWorkspaceView_Menu_ShowActiveOperations, true, KeyOf(Command::ShowActiveOperations),
        &ReconcileWorkspaceView::OnMenuItemShowActiveOps);
  }

  if (any) {
    // The three answers are needed before the first entry is added, because they share one
    // separator. With the switch tested first, a view without the entry does not run the selection
    // test.
    const bool markForAdd = flags.ShowMarkForAddMenu && CanShowMenuItemMarkForAdd();
    const bool markForEdit = flags.ShowMarkForEditMenu && CanShowMenuItemMarkForEdit();
    const bool markForDelete = flags.ShowMarkForDeleteMenu && CanShowMenuItemMarkForDelete();
    if (markForAdd || markForEdit || markForDelete) menu->addSeparator();
    if (markForAdd)
      add(Id::InDepthWorkspaceView_Menu_MarkForAdd, true, KeyOf(Command::MarkForAdd),
          &ReconcileWorkspaceView::OnMenuItemMarkForAdd);
    if (markForEdit)
      add(Id::InDepthWorkspaceView_Menu_MarkForEdit, true, KeyOf(Command::MarkForEdit),
          &ReconcileWorkspaceView::OnMenuItemMarkForEdit);
    if (markForDelete)
      add(Id::InDepthWorkspaceView_Menu_MarkForDelete, true, std::nullopt,
          &ReconcileWorkspaceView::OnMenuItemMarkForDelete);

    if (flags.ShowAddToIgnoreMenu && CanShowMenuItemAddToIgnoreList()) {
      menu->addSeparator();
      add(Id::InDepthWorkspaceView_Menu_AddToIgnoreList, true, std::nullopt, &WorkspaceView::OnMenuItemAddToIgnoreList);
    }

    // The two are tested independently, so a selection that passes both tests gets both entries
    // under one separator.
    const bool lock = CanShowMenuItemLock(), unlock = CanShowMenuItemUnlock();
    if (flags.ShowLockMenu && (lock || unlock)) {
      menu->addSeparator();
      if (lock) add(Id::InDepthWorkspaceView_Menu_Lock, true, KeyOf(Command::Lock), &WorkspaceView::OnMenuItemLock);
      if (unlock)
        add(Id::InDepthWorkspaceView_Menu_Unlock, true, KeyOf(Command::Unlock), &WorkspaceView::OnMenuItemUnlock);
    }
  }

  if (flags.ShowHistoryMenu && CanShowMenuItemShowHistory()) {
    menu->addSeparator();
    add(Id::InDepthWorkspaceView_Menu_ShowHistory, true, KeyOf(Command::ShowHistory),
        &ReconcileWorkspaceView::OnMenuItemShowHistory);
  }
  if (flags.ShowDeleteLocalMenu && CanShowMenuItemDeleteLocalFiles()) {
    menu->addSeparator();
    add(Id::InDepthWorkspaceView_Menu_DeleteLocalFile, true, std::nullopt,
        &WorkspaceView::OnMenuItemDeleteFromLocalWorkspace);
  }
  // Shown for any selection and only disabled when the test fails, unlike the groups above.
  if (any && flags.ShowInExplorerMenu) {
    menu->addSeparator();
    add(Id::InDepthWorkspaceView_Menu_ShowInExplorer, CanShowMenuItemShowInExplorer(), KeyOf(Command::ShowInExplorer),
        &WorkspaceView::OnMenuItemShowInExplorer);
  }
  SetContextMenu(menu);
}

// ---- Keys ----

bool ReconcileWorkspaceView::IsBoundKey(const QKeyEvent& event) const {
  // Must look the key up with the same arguments as OnKeyDown; otherwise the view would claim keys
  // it does not act on, or act on keys it does not claim.
  return (IsContextMenuEnabled() && BindingOf(event, ViewFlags().ShowCompareAndMergeShortcuts, false)) ||
         WorkspaceView::IsBoundKey(event);
}

bool ReconcileWorkspaceView::OnKeyDown(QKeyEvent* event) {
  // The keys come with the context menu: while it is not enabled, the event is left unaccepted for
  // the caller to handle.
  if (!IsContextMenuEnabled()) return false;
  const Flags& flags = ViewFlags();
  const KeyBinding* binding = BindingOf(*event, flags.ShowCompareAndMergeShortcuts, false);
  if (!binding) return false;
  // Taken whether or not its command applies now: the list never acts on a key of the table.
  event->accept();
  // Compare and merge commands are dealt with here and end the call; the others fall through to
  // the switch.
  if (RunCompareOrMergeKey(binding->Command)) return true;
  // Each case but refresh repeats the conditions of its menu entry, because a key can arrive
  // without the menu having been rebuilt for the current selection. Example: the edit key in a
  // view with ShowMarkForEditMenu off runs nothing, yet the result is still true. A condition
  // changed in the menu has to be changed here too.
  switch (binding->Command) {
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
    case Command::ShowActiveOperations:
      if (flags.ShowActiveOperationsMenu && SelectedCount() == 1) OnMenuItemShowActiveOps();
      break;
    // A bound command without a case ends here: the key is consumed and nothing runs.
    default:
      break;
  }
  return true;
}

// ---- When the commands apply ----

bool ReconcileWorkspaceView::CanShowMenuItemMarkForAdd() const {
  // One fitting row is enough, so a mixed selection can still be offered the command; an empty one
  // gives false.
  for (WorkspaceListViewItem* row : SelectedRows()) {
    // A folder is accepted without looking at what it holds.
    if (row->AsDirectory()) return true;
    FileView* fileRow = row->AsFile();
    if (!fileRow || !fileRow->File) continue;
    const std::int32_t flags = fileRow->File->Flags();
    // Only a file that is on disk and not yet marked for add can qualify.
    if (!(flags & kPresentOnWorkspace) || (flags & kMarkedForAdd)) continue;
    // A file the depot knows qualifies only when deleted at head, which lets it be added again.
    // One the depot does not know qualifies only at workspace revision 0. So a new local file at
    // revision 0 gives true, the same file at revision 3 gives false, and a live depot file gives
    // false.
    if ((flags & kPresentOnDepot) ? (flags & kDeletedAtHead) != 0 : WorkspaceRevision(*fileRow->File) == 0) return true;
  }
  return false;
}

bool ReconcileWorkspaceView::CanShowMenuItemShowHistory() const {
  // Exactly one row is required, which is why the menu can call this without first checking for a
  // selection.
  if (SelectedCount() != 1) return false;
  WorkspaceListViewItem* row = SelectedRow();
  // A folder is decided here by its presence on the depot; only other rows reach the file test
  // below, and a null row ends up false.
  if (DirectoryView* directory = row ? row->AsDirectory() : nullptr)
    return directory->Directory && directory->Directory->IsPresentOnDepot();
  FileView* file = row ? row->AsFile() : nullptr;
  return file && file->File && file->File->Has(kPresentOnDepot);
}

// ---- Requests ----

void ReconcileWorkspaceView::FillFileOperationRequest(RequestMarkForEdit& request) const {
  // The base fills the common part first, then this kind's switch has the last word on OnlyHinted.
  // ViewFlags is virtual, so the concrete view decides.
  WorkspaceView::FillFileOperationRequest(request);
  request.OnlyHinted = ViewFlags().MarkForEditModifiedFilesOnly;
}

void ReconcileWorkspaceView::FillFileOperationRequest(RequestMarkForDelete& request) const {
  // Same order as for edit, but with the switch that limits the request to missing files.
  WorkspaceView::FillFileOperationRequest(request);
  request.OnlyHinted = ViewFlags().MarkForDeleteMissingFilesOnly;
}

}  // namespace tavrin
