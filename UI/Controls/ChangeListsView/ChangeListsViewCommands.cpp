// The commands of the change-list browser: the context menu rebuilt for the selection, the keys,
// the handlers behind them, dragging file operations between change lists and dropping files of
// the workspace tree on a change list.
#include <QDrag>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>

#include <unordered_set>

#include "TavrinSCM/NameComparison.h"
#include "TavrinSCM/repository/MergeResolution.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/ChangeListsView/ChangeListsView.h"
#include "UI/Controls/DragPayloadRegistry.h"
#include "UI/Controls/InDepthWorkspaceView.h"
#include "UI/DeskClientUtils.h"
#include "UI/Localization/UIText.h"
#include "UI/QtText.h"
#include "UI/Windows/AddFileOpsToCL.h"
#include "UI/Windows/CreateWorkspaceCL.h"
#include "UI/Windows/DeleteWorkspaceCL.h"
#include "UI/Windows/EditWorkspaceCL.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/MergeResolution/MergeResolutionItemRows.h"
#include "UI/Windows/MergeResolution/MergeResolutionSessionWnd.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/Windows/RevertFileOps.h"
#include "UI/Windows/Stash/StashChangeListWnd.h"
#include "UI/Windows/Stash/StashRevisionsWnd.h"
#include "UI/Windows/SubmitChangeList.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/merge/MergeSessionRequests.h"
#include "Workspace/ops/FileOpRequests.h"
#include "Workspace/stash/WorkspaceStashes.h"
#include "Workspace/transfer/TransferRequests.h"

namespace tavrin {

namespace {

using FileDragRegistry = DragPayloadRegistry<ChangeListsView::FileDragAndDropData>;

bool IsDefaultName(const WorkspaceCL& changeList) {
  return NameComparison::EqualsIgnoreCase(changeList.Name(), WorkspaceCL::DefaultName);
}

// A file row that has its file (the show-all row is none).
ChangeListsView::ChangeListFileViewItem* FileRowOf(ChangeListsView::ChangeListsBaseViewItem* row) {
  ChangeListsView::ChangeListFileViewItem* file = row ? row->AsFile() : nullptr;
  return file && !file->IsShowAllFilesRow && file->File ? file : nullptr;
}

QString KeyOfMime(const QMimeData* data, const QString& format) {
  return data && data->hasFormat(format) ? QString::fromUtf8(data->data(format)) : QString();
}

}  // namespace

// ---- Predicates ----

bool ChangeListsView::CanShowMenuItemSubmit() const {
  const auto changeList = GetCurrentWorkspaceCLSelected();
  return changeList && changeList->GetFileCount() > 0;
}

bool ChangeListsView::CanShowMenuItemStoreLocalRevision() const { return CanShowMenuItemSubmit(); }

bool ChangeListsView::CanShowMenuItemOpenRevisions() const {
  const auto changeList = GetCurrentWorkspaceCLSelected();
  return changeList && !changeList->RevisionStashGUID.value_or(std::string()).empty();
}

bool ChangeListsView::CanShowMenuItemOpenMergeResolutionSession() const {
  const auto changeList = GetCurrentWorkspaceCLSelected();
  if (!changeList) return false;
  if (MergeSessionOf(changeList->Id)) return true;
  return changeList->GetFileCount() > 0 && CanCreateMergeSessionFor(changeList->Id);
}

bool ChangeListsView::CanShowMenuItemEditChangeList() const {
  const auto changeList = GetCurrentWorkspaceCLSelected();
  return changeList && !IsDefaultName(*changeList);
}

bool ChangeListsView::CanShowMenuItemDeleteChangeList() const {
  const auto rows = SelectedRows();
  if (rows.size() != 1) return false;
  ChangeListViewItem* row = rows.front()->AsChangeList();
  return row && row->ChangeList && !IsDefaultName(*row->ChangeList);
}

bool ChangeListsView::CanShowMenuItemRevertChangeList() const {
  const auto rows = SelectedRows();
  return rows.size() == 1 && rows.front()->AsChangeList() && CanShowMenuItemSubmit();
}

bool ChangeListsView::AreAllSelectedItemsFiles() const {
  const auto rows = SelectedRows();
  return !rows.empty() && std::all_of(rows.begin(), rows.end(), [](auto* row) { return FileRowOf(row) != nullptr; });
}

bool ChangeListsView::AreAllSelectedFilesFromSameCL() const {
  const auto rows = SelectedRows();
  if (rows.empty()) return false;
  ChangeListViewItem* owner = nullptr;
  for (ChangeListsBaseViewItem* row : rows) {
    ChangeListFileViewItem* file = FileRowOf(row);
    if (!file || (owner && file->Owner != owner)) return false;
    owner = file->Owner;
  }
  return owner != nullptr;
}

bool ChangeListsView::HasSelectedWorkspaceFile() const {
  const auto rows = SelectedRows();
  return std::any_of(rows.begin(), rows.end(), [](auto* row) { return FileRowOf(row) != nullptr; });
}

std::shared_ptr<WorkspaceFile> ChangeListsView::GetSelectedWorkspaceFile() const {
  const auto rows = SelectedRows();
  if (rows.size() != 1) return nullptr;
  ChangeListFileViewItem* file = FileRowOf(rows.front());
  return file ? file->File : nullptr;
}

bool ChangeListsView::CanShowMenuItemOpen() const {
  const auto file = GetSelectedWorkspaceFile();
  return file && file->Has(kPresentOnWorkspace);
}

bool ChangeListsView::CanShowMenuItemShowHistory() const {
  const auto file = GetSelectedWorkspaceFile();
  return file && file->Has(kPresentOnDepot);
}

bool ChangeListsView::CanShowMenuItemShowInWorkspaceView() const { return GetSelectedWorkspaceFile() != nullptr; }

std::vector<std::uint64_t> ChangeListsView::SelectedWUIDs() const {
  std::vector<std::uint64_t> wuids;
  std::unordered_set<std::uint64_t> seen;
  for (ChangeListsBaseViewItem* row : SelectedRows())
    if (ChangeListFileViewItem* file = FileRowOf(row); file && seen.insert(file->File->WUID()).second)
      wuids.push_back(file->File->WUID());
  return wuids;
}

// ---- Context menu ----

void ChangeListsView::UpdateContextMenuForSelection() {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("ChangeListsViewMenu"));
  // The hint after a tab is shown in the shortcut column and binds nothing (the keys are the view's).
  auto add = [this](QMenu* into, const char* key, const char* hint, void (ChangeListsView::*handler)()) {
    return AddMenuItem(into, key, hint, [this, handler] { (this->*handler)(); });
  };
  using Command = MenuCommand<ChangeListsView>;

  const bool storeLocalRevision = CanShowMenuItemStoreLocalRevision();
  const bool submit = CanShowMenuItemSubmit();
  const bool allFiles = AreAllSelectedItemsFiles();
  const bool open = CanShowMenuItemOpen();
  const bool session = CanShowMenuItemOpenMergeResolutionSession();
  const bool revertChangeList = CanShowMenuItemRevertChangeList();
  const bool history = CanShowMenuItemShowHistory();
  const bool showInView = CanShowMenuItemShowInWorkspaceView();

  add(menu, "InDepthWorkspaceView_Menu_Refresh", "F5", &ChangeListsView::OnMenuItemRefreshWorkspace);
  const bool revisions = CanShowMenuItemOpenRevisions();
  if (storeLocalRevision || revisions) menu->addSeparator();
  if (storeLocalRevision)
    add(menu, "ChangeListsView_Menu_SaveLocalRevision", nullptr, &ChangeListsView::OnMenuItemStoreLocalRevision);
  if (revisions)
    add(menu, "ChangeListsView_Menu_BrowseLocalRevisions", nullptr, &ChangeListsView::OnMenuItemOpenLocalRevisions);
  if (submit) {
    menu->addSeparator();
    QMenu* sub = menu->addMenu(Q(UIText::GetByKey("ChangeListsView_Menu_SubmitToServer")));
    sub->setObjectName(QStringLiteral("ChangeListsView_Menu_SubmitToServer"));
    sub->menuAction()->setObjectName(QStringLiteral("ChangeListsView_Menu_SubmitToServer"));
    add(sub, "ChangeListsView_Menu_EntireChangeList", nullptr, &ChangeListsView::OnMenuItemSubmitToServer);
    if (AreAllSelectedFilesFromSameCL())
      add(sub, "ChangeListsView_Menu_SelectedFiles", nullptr, &ChangeListsView::OnMenuItemSubmitSelectedFile);
    add(menu, "ChangeListsView_Menu_Stash", nullptr, &ChangeListsView::OnMenuItemOpenStashFromChangeList);
  }
  if (open) {
    menu->addSeparator();
    add(menu, "InDepthWorkspaceView_Menu_Open", "Ctrl+O", &ChangeListsView::OnMenuItemOpen);
  }
  // The compare and merge items of the one selected file, and its current-against-latest compare.
  QList<QAction*> compare;
  if (const auto file = HasSelectedWorkspaceFile() ? GetSelectedWorkspaceFile() : nullptr) {
    DeskClientUtils::GenerateCompareAndMergeMenuItems(workspace_, file, compare, OwnerWindow(), false, Qt::AltModifier,
                                                      true, menu);
    if (DeskClientUtils::CanShowMenuCompareCurrentRevisionAgainstLatestRevision(workspace_.get(), file.get())) {
      QAction* item = DeskClientUtils::CreateCompareMenuItem(
          UITextId::DeskUtils_Menu_CompareCurrentRevisionAgainstLatestRevision, std::nullopt, menu);
      QPointer<ChangeListsView> self(this);
      connect(item, &QAction::triggered, this, [self, workspace = workspace_, file] {
        DeskClientUtils::OnMenuItemCompareCurrentRevisionAgainstLatestRevision(workspace, file,
                                                                               self ? self->OwnerWindow() : nullptr);
      });
      compare.push_back(item);
    }
  }
  if (session || !compare.isEmpty()) menu->addSeparator();
  if (session) {
    const auto changeList = GetCurrentWorkspaceCLSelected();
    const bool exists = changeList && MergeSessionOf(changeList->Id);
    add(menu,
        exists ? "ChangeListsView_Menu_OpenMergeResolutionSession"
               : "ChangeListsView_Menu_CreateMergeResolutionSession",
        nullptr, &ChangeListsView::OnMenuItemOpenMergeResolutionSession);
  }
  menu->addActions(compare);
  menu->addSeparator();
  AddMenuCommands<ChangeListsView>(
      menu, this,
      {Command{"ChangeListsView_Menu_CreateNewChangeList", nullptr, nullptr,
               &ChangeListsView::OnMenuItemCreateChangeList},
       Command{"ChangeListsView_Menu_EditChangeList", nullptr, &ChangeListsView::CanShowMenuItemEditChangeList,
               &ChangeListsView::OnMenuItemEditChangeList},
       Command{"ChangeListsView_Menu_DeleteChangeList", nullptr, &ChangeListsView::CanShowMenuItemDeleteChangeList,
               &ChangeListsView::OnMenuItemDeleteChangeList}});
  if (allFiles) {
    add(menu, "ChangeListsView_Menu_MoveSelectedOpsToChangeList", nullptr,
        &ChangeListsView::OnMenuItemMoveSelectedToChangeList);
    menu->addSeparator();
    add(menu, "InDepthWorkspaceView_Menu_SyncToLatestRevision", "Ctrl+S",
        &ChangeListsView::OnMenuItemSyncToLatestRevision);
    add(menu, "InDepthWorkspaceView_Menu_ForceSyncToLatestRevision", "Ctrl+Shift+S",
        &ChangeListsView::OnMenuItemForceSyncToLatestRevision);
  }
  if (revertChangeList || allFiles) menu->addSeparator();
  if (revertChangeList) {
    add(menu, "ChangeListsView_Menu_RevertAllFilesFromChangeList", nullptr,
        &ChangeListsView::OnMenuItemRevertChangeList);
    add(menu, "ChangeListsView_Menu_RevertUnchangedFilesFromChangeList", nullptr,
        &ChangeListsView::OnMenuItemRevertUnchangedInChangeList);
  }
  if (allFiles) {
    add(menu, "InDepthWorkspaceView_Menu_Revert", "Ctrl+R", &ChangeListsView::OnMenuItemRevertFileOps);
    add(menu, "ChangeListsView_Menu_RevertIfUnchanged", nullptr, &ChangeListsView::OnMenuItemRevertUnchangedFileOps);
    menu->addSeparator();
    add(menu, "InDepthWorkspaceView_Menu_Lock", "Ctrl+L", &ChangeListsView::OnMenuItemLock);
    add(menu, "InDepthWorkspaceView_Menu_Unlock", "Ctrl+U", &ChangeListsView::OnMenuItemUnlock);
  }
  if (history || open || showInView) menu->addSeparator();
  AddMenuCommands<ChangeListsView>(
      menu, this,
      {Command{"InDepthWorkspaceView_Menu_ShowHistory", "F4", &ChangeListsView::CanShowMenuItemShowHistory,
               &ChangeListsView::OnMenuItemShowHistory},
       Command{"InDepthWorkspaceView_Menu_ShowInExplorer", "Alt+E", &ChangeListsView::CanShowMenuItemOpen,
               &ChangeListsView::OnMenuItemShowInExplorer},
       Command{"ChangeListsView_Menu_ShowInWorkspaceView", nullptr,
               &ChangeListsView::CanShowMenuItemShowInWorkspaceView, &ChangeListsView::OnMenuItemShowInWorkspaceView}});

  SetContextMenu(menu);
}

// ---- Keys ----

bool ChangeListsView::OnKeyDown(QKeyEvent* event) {
  const Qt::KeyboardModifiers modifiers =
      event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  const int key = event->key();
  const auto is = [&](int wanted, Qt::KeyboardModifiers with) { return key == wanted && modifiers == with; };
  const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
  const Qt::KeyboardModifiers ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;
  const Qt::KeyboardModifiers none = Qt::NoModifier;
  // Each listed combination is taken, also when its condition fails.
  if (is(Qt::Key_F5, none)) {
    OnMenuItemRefreshWorkspace();
  } else if (is(Qt::Key_F4, none)) {
    if (CanShowMenuItemShowHistory()) OnMenuItemShowHistory();
  } else if (is(Qt::Key_D, ctrl) || is(Qt::Key_D, ctrlShift) || is(Qt::Key_M, ctrl) || is(Qt::Key_M, Qt::AltModifier)) {
    // The compare and merge actions of the one selected file; each tests its guard again.
    const auto file = GetSelectedWorkspaceFile();
    if (file) {
      QWidget* owner = OwnerWindow();
      if (is(Qt::Key_D, ctrl)) {
        if (DeskClientUtils::CanShortcutCompareAgainstCurrentRevision(file.get()))
          DeskClientUtils::OnMenuItemCompareAgainstCurrentRevision(workspace_, file, owner);
      } else if (is(Qt::Key_D, ctrlShift)) {
        if (DeskClientUtils::CanShowMenuCompareAgainstLatestAvailableRevision(file.get()))
          DeskClientUtils::OnMenuItemCompareAgainstLatestAvailableRevision(workspace_, file, owner);
      } else if (is(Qt::Key_M, ctrl)) {
        if (DeskClientUtils::CanShowMenuMergeWithNextRevision(workspace_.get(), file.get()))
          DeskClientUtils::OnMenuItemMergeWithNextRevision(workspace_, file, owner);
      } else if (DeskClientUtils::CanShowMenuMergeWithLastRevision(file.get())) {
        DeskClientUtils::OnMenuItemMergeWithLastRevision(workspace_, file, owner);
      }
    }
  } else if (is(Qt::Key_R, ctrl)) {
    if (AreAllSelectedItemsFiles()) OnMenuItemRevertFileOps();
  } else if (is(Qt::Key_E, Qt::AltModifier)) {
    if (CanShowMenuItemOpen()) OnMenuItemShowInExplorer();
  } else if (is(Qt::Key_L, ctrl)) {
    if (AreAllSelectedItemsFiles()) OnMenuItemLock();
  } else if (is(Qt::Key_U, ctrl)) {
    if (AreAllSelectedItemsFiles()) OnMenuItemUnlock();
  } else if (is(Qt::Key_O, ctrl)) {
    if (CanShowMenuItemOpen()) OnMenuItemOpen();
  } else if (is(Qt::Key_S, ctrl)) {
    if (AreAllSelectedItemsFiles()) OnMenuItemSyncToLatestRevision();
  } else if (is(Qt::Key_S, ctrlShift)) {
    if (AreAllSelectedItemsFiles()) OnMenuItemForceSyncToLatestRevision();
  } else {
    return false;
  }
  return true;
}

// ---- Handlers ----

void ChangeListsView::QueueWithProgress(const std::shared_ptr<Request>& request, std::function<void()> closed) {
  if (!workspace_) return;
  workspace_->AddRequest(request);
  QWidget* owner = OwnerWindow();
  if (!owner) return;
  auto* dialog = new ProcessingRequest();
  dialog->Init(workspace_, request);
  dialog->SetOwnerWindow(owner);
  dialog->ShowDialogAsync(std::move(closed));
}

void ChangeListsView::OpenSubmitDialog(const std::shared_ptr<const WorkspaceCL>& changeList,
                                       std::optional<std::vector<std::uint64_t>> wuids, bool storeLocalRevision) {
  if (!workspace_ || !changeList) return;
  auto* dialog = new SubmitChangeList();
  dialog->Init(workspace_, *changeList, std::move(wuids), storeLocalRevision);
  ShowOverOwner(dialog, OwnerWindow());
}

void ChangeListsView::OnMenuItemRefreshWorkspace() {
  if (workspace_) workspace_->AddRequest(std::make_shared<RequestRefreshWorkspace>());
}

void ChangeListsView::OnMenuItemStoreLocalRevision() {
  OpenSubmitDialog(GetCurrentWorkspaceCLSelected(), std::nullopt, true);
}

void ChangeListsView::OnMenuItemOpenLocalRevisions() {
  const auto changeList = GetCurrentWorkspaceCLSelected();
  if (!workspace_ || !changeList || !CanShowMenuItemOpenRevisions()) return;
  // The local stash that keeps the change list's revisions (none when the workspace lost it).
  auto* window = new StashRevisionsWnd();
  window->Initialize(workspace_->Stashes().GetLocalStashByGUID(*changeList->RevisionStashGUID), workspace_);
  ShowOverOwner(window, OwnerWindow());
}

void ChangeListsView::OnMenuItemSubmitToServer() {
  OpenSubmitDialog(GetCurrentWorkspaceCLSelected(), std::nullopt, false);
}

void ChangeListsView::OnMenuItemSubmitSelectedFile() {
  const auto changeList = GetCurrentWorkspaceCLSelected();
  std::vector<std::uint64_t> wuids = SelectedWUIDs();
  if (!changeList || wuids.empty()) return;
  OpenSubmitDialog(changeList, std::move(wuids), false);
}

void ChangeListsView::OnMenuItemOpenStashFromChangeList() {
  const auto changeList = GetCurrentWorkspaceCLSelected();
  if (!workspace_ || !changeList) return;
  auto* window = new StashChangeListWnd();
  window->Init(workspace_, *changeList);
  ShowOverOwner(window, OwnerWindow());
}

void ChangeListsView::OnMenuItemOpen() {
  if (!CanShowMenuItemOpen()) return;
  const auto file = GetSelectedWorkspaceFile();
  if (!DeskClientUtils::OpenFile(workspace_.get(), file.get()))
    LogError("Failed to open the file '" + WorkspaceView::NameOf(*file) + "'.");
}

void ChangeListsView::OnMenuItemOpenMergeResolutionSession() {
  const auto changeList = GetCurrentWorkspaceCLSelected();
  if (!workspace_ || !changeList) return;
  QPointer<ChangeListsView> self(this);
  auto open = [self](const std::optional<MergeResolutionSession>& session) {
    if (!self) return;
    MergeResolutionSessionWnd::OpenOrFocus(self->OwnerWindow(), self->workspace_, session, [self] {
      if (self) self->UpdateUI();
    });
  };
  // The session as the last reading found it; the window plans it again against the server.
  if (const auto session = MergeSessionOf(changeList->Id)) {
    open(session);
    return;
  }
  if (!CanCreateMergeSessionFor(changeList->Id)) return;
  auto request = std::make_shared<RequestCreateMergeResolutionSession>();
  request->WorkspaceCLId = changeList->Id;
  request->SourceType = static_cast<std::int32_t>(MergeResolutionSessionSourceType::AdvanceToLatest);
  TavrinDC* controller = TavrinDC::Instance();
  const DiffMergeTools tools = controller ? controller->Settings().DiffTools() : DiffMergeTools();
  if (const Tool* planner = MergeResolutionItemRows::GetSelectedPlannerTool(&tools)) request->PlannerTool = *planner;
  request->TryAutoMerge = true;
  request->Summary = UIText::Get(UITextId::MergeResolutionSessionWnd_Summary_Format, changeList->Name());
  workspace_->AddRequest(request);
  QWidget* owner = OwnerWindow();
  if (!owner) return;
  auto* dialog = new ProcessingRequest();
  dialog->Init(workspace_, request);
  dialog->SetOwnerWindow(owner);
  dialog->ShowDialogAsync([self, request, open] {
    const auto result = request->Result();
    if (!self || !result || result->Code != ResultCode::Ok || !request->Session) return;
    // The new session shows in its change list's row while its window is open.
    self->UpdateUI();
    open(request->Session);
  });
}

void ChangeListsView::OnMenuItemCreateChangeList() {
  if (!workspace_) return;
  auto* dialog = new CreateWorkspaceCL();
  dialog->Init(workspace_);
  ShowOverOwner(dialog, OwnerWindow());
}

void ChangeListsView::OnMenuItemEditChangeList() {
  const auto changeList = GetCurrentWorkspaceCLSelected();
  if (!workspace_ || !changeList || IsDefaultName(*changeList)) return;
  auto* dialog = new EditWorkspaceCL();
  dialog->Init(workspace_, *changeList);
  ShowOverOwner(dialog, OwnerWindow());
}

void ChangeListsView::OnMenuItemDeleteChangeList() {
  const auto changeList = GetCurrentWorkspaceCLSelected();
  if (!workspace_ || !changeList || IsDefaultName(*changeList)) return;
  auto* dialog = new DeleteWorkspaceCL();
  // Checked: deleting the change list reverts its operations, and so discards the local edits.
  dialog->Init(workspace_, *changeList, true);
  ShowOverOwner(dialog, OwnerWindow());
}

void ChangeListsView::OnMenuItemMoveSelectedToChangeList() {
  if (!workspace_) return;
  auto request = std::make_shared<RequestMoveFileOpsToWorkspaceCL>();
  request->FileWUIDs = SelectedWUIDs();
  if (request->FileWUIDs.empty()) return;
  auto* dialog = new AddFileOpsToCL();
  if (!dialog->Init(AddFileOpsToCL::kMoveFileOps, workspace_, request, false)) {
    delete dialog;
    return;
  }
  ShowOverOwner(dialog, OwnerWindow());
}

void ChangeListsView::SyncSelectedToLatestRevision(bool force) {
  if (!workspace_) return;
  auto request = std::make_shared<RequestSyncToRevision>();
  request->FileWUIDs = SelectedWUIDs();
  // An empty selection would name no file: nothing is synced (the request would take them all).
  if (request->FileWUIDs.empty()) return;
  request->Force = force;
  const auto latest = workspace_->GetChangeListById(workspace_->Settings().MostRecentCLID);
  if (!latest) return;
  request->ChangeListId = latest->Id;
  QueueWithProgress(request);
}

void ChangeListsView::OnMenuItemSyncToLatestRevision() { SyncSelectedToLatestRevision(false); }
void ChangeListsView::OnMenuItemForceSyncToLatestRevision() { SyncSelectedToLatestRevision(true); }

void ChangeListsView::OpenRevertDialog(std::vector<std::uint64_t> wuids, bool unchangedOnly) {
  if (!workspace_) return;
  auto request = std::make_shared<RequestRevert>();
  request->FileWUIDs = std::move(wuids);
  request->UnchangedOnly = unchangedOnly;
  auto* dialog = new RevertFileOps();
  dialog->SetWorkspace(workspace_);
  dialog->SetRequest(request);
  ShowOverOwner(dialog, OwnerWindow());
}

void ChangeListsView::OnMenuItemRevertChangeList() {
  const auto changeList = GetCurrentWorkspaceCLSelected();
  if (!workspace_ || !changeList) return;
  OpenRevertDialog(changeList->GetCopyOfAllFileWUIDs(), false);
}

std::vector<std::uint64_t> ChangeListsView::RevertWUIDs(bool unchangedOnly) const {
  std::vector<std::uint64_t> wuids;
  std::unordered_set<std::uint64_t> seen;
  for (ChangeListsBaseViewItem* row : SelectedRows()) {
    ChangeListFileViewItem* file = FileRowOf(row);
    if (!file) continue;
    if (unchangedOnly && !(file->File->Has(kCheckedOut) && !file->File->Has(kModified))) continue;
    if (seen.insert(file->File->WUID()).second) wuids.push_back(file->File->WUID());
  }
  return wuids;
}

void ChangeListsView::OnMenuItemRevertFileOps() {
  std::vector<std::uint64_t> wuids = RevertWUIDs(false);
  if (!wuids.empty()) OpenRevertDialog(std::move(wuids), false);
}

void ChangeListsView::OnMenuItemRevertUnchangedFileOps() {
  std::vector<std::uint64_t> wuids = RevertWUIDs(true);
  if (!wuids.empty()) OpenRevertDialog(std::move(wuids), true);
}

void ChangeListsView::OnMenuItemRevertUnchangedInChangeList() {
  const auto changeList = GetCurrentWorkspaceCLSelected();
  if (!workspace_ || !changeList) return;
  auto request = std::make_shared<RequestRevertWorkspaceCL>();
  request->ChangeList = changeList->CloneMe();
  request->UnchangedOnly = true;
  QueueWithProgress(request);
}

void ChangeListsView::LockOrUnlock(bool lock) {
  if (!workspace_) return;
  std::vector<std::uint64_t> wuids = SelectedWUIDs();
  if (wuids.empty()) return;
  if (lock) {
    auto request = std::make_shared<RequestLock>();
    request->FileWUIDs = std::move(wuids);
    QueueWithProgress(request);
  } else {
    auto request = std::make_shared<RequestUnlock>();
    request->FileWUIDs = std::move(wuids);
    QueueWithProgress(request);
  }
}

void ChangeListsView::OnMenuItemLock() { LockOrUnlock(true); }
void ChangeListsView::OnMenuItemUnlock() { LockOrUnlock(false); }

void ChangeListsView::OnMenuItemShowHistory() {
  if (!CanShowMenuItemShowHistory()) return;
  Q_EMIT WorkspaceFileSelected(workspace_, GetSelectedWorkspaceFile());
  Q_EMIT ShowHistoryRequested();
}

void ChangeListsView::OnMenuItemShowInExplorer() {
  if (!CanShowMenuItemOpen()) return;
  const auto file = GetSelectedWorkspaceFile();
  if (!DeskClientUtils::ShowInExplorer(workspace_.get(), file.get())) LogError("Failed to open the directory.");
}

void ChangeListsView::OnMenuItemShowInWorkspaceView() {
  if (!CanShowMenuItemShowInWorkspaceView()) return;
  Q_EMIT WorkspaceFileNavigationRequested(workspace_, GetSelectedWorkspaceFile());
}

// ---- Drag source ----

const QString& ChangeListsView::FileDragAndDropDataFormat() {
  static const QString format = QStringLiteral("TavrinSCM.ChangeListsView.FileDragAndDropData");
  return format;
}

QString ChangeListsView::RegisterFileDragAndDropData(std::shared_ptr<FileDragAndDropData> data) {
  return FileDragRegistry::Register(std::move(data));
}

void ChangeListsView::UnregisterFileDragAndDropData(const QString& key) { FileDragRegistry::Unregister(key); }

bool ChangeListsView::TryGetFileDragAndDropData(const QString& key, std::shared_ptr<FileDragAndDropData>& data) {
  data = FileDragRegistry::Find(key);
  return data != nullptr;
}

std::shared_ptr<ChangeListsView::FileDragAndDropData> ChangeListsView::CreateFileDragAndDropData() const {
  auto data = std::make_shared<FileDragAndDropData>();
  data->Workspace = workspace_;
  data->FileWUIDs = SelectedWUIDs();
  return data;
}

Qt::DropAction ChangeListsView::ExecuteDrag(QDrag* drag) { return drag->exec(Qt::MoveAction); }

void ChangeListsView::ResetDragState() {
  dragArmed_ = false;
  dragging_ = false;
  pressForwarded_ = false;
  dragPressRow_ = nullptr;
}

void ChangeListsView::StartDrag() {
  const auto data = CreateFileDragAndDropData();
  if (data->FileWUIDs.empty()) {
    dragArmed_ = false;
    return;
  }
  dragging_ = true;
  const QString key = RegisterFileDragAndDropData(data);
  QPointer<ChangeListsView> self(this);
  // However the drag ends the key leaves the registry and the view is idle again.
  struct Finish {
    QString key;
    QPointer<ChangeListsView> view;
    ~Finish() {
      UnregisterFileDragAndDropData(key);
      if (view) {
        view->ResetDragState();
        // The list saw a press whose release went to the drag.
        view->setState(QAbstractItemView::NoState);
      }
    }
  } finish{key, self};
  auto* mime = new QMimeData();
  mime->setData(FileDragAndDropDataFormat(), key.toUtf8());
  QPointer<QDrag> drag = new QDrag(this);
  drag->setMimeData(mime);
  ExecuteDrag(drag);
  if (drag) drag->deleteLater();
}

// ---- Drops ----

Qt::DropAction ChangeListsView::DropEffectFor(const QMimeData* data) const {
  if (!data || released_ || !workspace_) return Qt::IgnoreAction;
  // Only a payload of this view's workspace: the WUIDs of another workspace name other files.
  if (const auto payload = FileDragRegistry::Find(KeyOfMime(data, FileDragAndDropDataFormat()));
      payload && payload->Workspace == workspace_)
    return Qt::MoveAction;
  std::shared_ptr<WorkspaceView::WorkspaceDragAndDropData> files;
  if (WorkspaceView::TryGetWorkspaceDragAndDropData(KeyOfMime(data, WorkspaceView::WorkspaceDragAndDropDataFormat()),
                                                    files) &&
      files && files->Workspace == workspace_ && qobject_cast<InDepthWorkspaceView*>(files->SourceView.data()))
    return Qt::CopyAction;
  return Qt::IgnoreAction;
}

std::shared_ptr<const WorkspaceCL> ChangeListsView::DropTargetChangeList(ChangeListsBaseViewItem* row) const {
  if (!workspace_) return nullptr;
  std::optional<WorkspaceCL> target;
  if (ChangeListViewItem* changeList = row ? row->AsChangeList() : nullptr)
    target = workspace_->CopyWorkspaceCL(changeList->ChangeList ? changeList->ChangeList->Id : 0);
  else if (ChangeListFileViewItem* file = FileRowOf(row))
    target = workspace_->CopyWorkspaceCLContainingFile(file->File->WUID());
  else
    target = workspace_->CopyWorkspaceCL(0);
  return target ? std::make_shared<const WorkspaceCL>(std::move(*target)) : nullptr;
}

void ChangeListsView::dragEnterEvent(QDragEnterEvent* event) {
  const Qt::DropAction effect = DropEffectFor(event->mimeData());
  if (effect == Qt::IgnoreAction) {
    event->ignore();
    return;
  }
  event->setDropAction(effect);
  event->accept();
}

void ChangeListsView::dragMoveEvent(QDragMoveEvent* event) {
  const Qt::DropAction effect = DropEffectFor(event->mimeData());
  if (effect == Qt::IgnoreAction) {
    event->ignore();
    return;
  }
  event->setDropAction(effect);
  event->accept();
}

void ChangeListsView::dropEvent(QDropEvent* event) {
  const QMimeData* data = event->mimeData();
  const Qt::DropAction effect = DropEffectFor(data);
  ChangeListsBaseViewItem* target = RowAt(event->position().toPoint());
  if (effect == Qt::MoveAction) {
    event->setDropAction(Qt::MoveAction);
    event->accept();
    if (const auto payload = FileDragRegistry::Find(KeyOfMime(data, FileDragAndDropDataFormat())))
      OnDropFileOpViewItems(*payload, target);
    return;
  }
  if (effect == Qt::CopyAction) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
    std::shared_ptr<WorkspaceView::WorkspaceDragAndDropData> files;
    if (WorkspaceView::TryGetWorkspaceDragAndDropData(KeyOfMime(data, WorkspaceView::WorkspaceDragAndDropDataFormat()),
                                                      files) &&
        files)
      OnDropWorkspaceViewItems(files->DirectoryWUIDs, files->FileWUIDs, target);
    return;
  }
  event->setDropAction(Qt::IgnoreAction);
  event->ignore();
}

void ChangeListsView::OnDropFileOpViewItems(const FileDragAndDropData& data, ChangeListsBaseViewItem* target) {
  const auto changeList = DropTargetChangeList(target);
  if (!changeList) return;
  auto request = std::make_shared<RequestMoveFileOpsToWorkspaceCL>();
  std::unordered_set<std::uint64_t> seen;
  for (const std::uint64_t wuid : data.FileWUIDs)
    if (seen.insert(wuid).second) request->FileWUIDs.push_back(wuid);
  request->TargetChangeList = changeList->CloneMe();
  request->Description = changeList->Description.value_or(std::string());
  workspace_->AddRequest(request);
}

void ChangeListsView::OnDropWorkspaceViewItems(const std::vector<std::uint64_t>& directories,
                                               const std::vector<std::uint64_t>& files,
                                               ChangeListsBaseViewItem* target) {
  const auto changeList = DropTargetChangeList(target);
  auto request = std::make_shared<RequestAddOrEdit>();
  request->DirectoryWUIDs = directories;
  request->FileWUIDs = files;
  if (changeList) request->TargetChangeList = changeList->CloneMe();
  QueueWithProgress(request);
}

}  // namespace tavrin
