// The commands every workspace view shares (open, show in the file manager, delete local copies,
// lock, unlock, the ignore-rule commands) with their predicates, and the drag source with the
// process-wide registry of the drags that run.
#include <QDrag>
#include <QMimeData>

#include "TavrinSCM/NameComparison.h"
#include "UI/Controls/DragPayloadRegistry.h"
#include "UI/Controls/WorkspaceRowModel.h"
#include "UI/Controls/WorkspaceView.h"
#include "UI/DeskClientUtils.h"
#include "UI/Windows/ProcessingRequest.h"
#include "Workspace/disk/WorkspaceIgnoreRules.h"
#include "Workspace/ops/FileOpRequests.h"
#include "Workspace/transfer/TransferRequests.h"

namespace tavrin {

namespace {

using WorkspaceDragRegistry = DragPayloadRegistry<WorkspaceView::WorkspaceDragAndDropData>;

// The directory whose rule set applies to the row: its own for a directory row, the file's for a
// file row; null for neither.
const WorkspaceDirectory* RuleDirectoryOf(WorkspaceView::WorkspaceListViewItem* row) {
  // A directory row is answered here even when its node is missing, so the result can be null for
  // a directory row too and callers must test it. The pointer is borrowed from the node and must
  // not be kept.
  if (auto* directory = row->AsDirectory()) return directory->Directory.get();
  if (auto* file = row->AsFile()) return file->File ? file->File->Parent() : nullptr;
  return nullptr;
}

// The node's path below its link's workspace-side root ("/src" for "/proj/src" in a link at
// "/proj").
std::string RepositoryRelative(const std::string& workspaceName, const RepositoryLink& link) {
  // The cut is clamped because substr throws when the start lies beyond the end. With "/proj/src"
  // and a link at "/proj", 5 characters go and "/src" is left; the link's own root gives an empty
  // string. Only the length of the link path counts, the prefix is not compared, so the link must
  // be the one the node belongs to.
  const std::size_t cut = std::min(link.WorkspacePath().size(), workspaceName.size());
  return workspaceName.substr(cut);
}

}  // namespace

// ---- Drag registry ----

const QString& WorkspaceView::WorkspaceDragAndDropDataFormat() {
  static const QString format = QStringLiteral("TavrinSCM.WorkspaceView.WorkspaceDragAndDropData");
  return format;
}

// The returned key stands in for the payload in the drag's mime data. The entry stays in the
// registry until it is unregistered, so each call needs a matching
// UnregisterWorkspaceDragAndDropData, which StartDrag ties to its scope guard.
QString WorkspaceView::RegisterWorkspaceDragAndDropData(std::shared_ptr<WorkspaceDragAndDropData> data) {
  return WorkspaceDragRegistry::Register(std::move(data));
}

void WorkspaceView::UnregisterWorkspaceDragAndDropData(const QString& key) { WorkspaceDragRegistry::Unregister(key); }

// The out parameter is overwritten on failure as well: an unknown key, such as that of a finished
// drag, leaves it null.
bool WorkspaceView::TryGetWorkspaceDragAndDropData(const QString& key,
                                                   std::shared_ptr<WorkspaceDragAndDropData>& data) {
  data = WorkspaceDragRegistry::Find(key);
  return data != nullptr;
}

// The payload records WUIDs rather than row or node pointers, so it does not depend on rows
// outliving the drag. Rows without a node and rows of other kinds are left out, which means both
// lists can come back empty.
std::shared_ptr<WorkspaceView::WorkspaceDragAndDropData> WorkspaceView::CreateDragAndDropData() const {
  auto data = std::make_shared<WorkspaceDragAndDropData>();
  data->SourceView = const_cast<WorkspaceView*>(this);
  data->Workspace = workspace_;
  for (WorkspaceListViewItem* row : SelectedRows()) {
    if (auto* directory = row->AsDirectory(); directory && directory->Directory)
      data->DirectoryWUIDs.push_back(directory->Directory->WUID());
    else if (auto* file = row->AsFile(); file && file->File)
      data->FileWUIDs.push_back(file->File->WUID());
  }
  return data;
}

// ---- Drag source ----

Qt::DropAction WorkspaceView::ExecuteDrag(QDrag* drag) { return drag->exec(Qt::CopyAction); }

void WorkspaceView::ResetDragState() {
  dragPending_ = false;
  dragging_ = false;
  pressKeptSelection_ = false;
  pressForwarded_ = false;
  dragPressItem_ = nullptr;
}

void WorkspaceView::StartDrag() {
  const auto data = CreateDragAndDropData();
  // With nothing to carry, the drag ends before a key is registered or the guard exists, so only
  // the pending flag needs clearing here.
  if (data->DirectoryWUIDs.empty() && data->FileWUIDs.empty()) {
    dragPending_ = false;
    return;
  }
  // Set before the drag runs, because exec spins its own event loop and this view's handlers can
  // be called while it is in progress.
  dragging_ = true;
  const QString key = RegisterWorkspaceDragAndDropData(data);
  QPointer<WorkspaceView> self(this);
  // However the drag ends the key leaves the registry and the view is idle again.
  struct Finish {
    QString key;
    QPointer<WorkspaceView> view;
    // Runs on every way out of StartDrag, exceptions included. The registry does not depend on the
    // view, so the key is removed even if the view was destroyed during the drag; the view itself
    // is touched only while the guarded pointer still holds it.
    ~Finish() {
      UnregisterWorkspaceDragAndDropData(key);
      if (view) {
        view->ResetDragState();
        // The list saw a press whose release went to the drag.
        view->setState(QAbstractItemView::NoState);
      }
    }
  } finish{key, self};
  auto* mime = new QMimeData();
  // Only the key travels as bytes. A drop target in this process turns it back into the payload
  // with TryGetWorkspaceDragAndDropData.
  mime->setData(WorkspaceDragAndDropDataFormat(), key.toUtf8());
  // The drag is a child of the view, so destroying the view during exec destroys the drag too. The
  // guarded pointer then reads null and the deleteLater below is skipped. The drag in turn owns
  // the mime data once it is set.
  QPointer<QDrag> drag = new QDrag(this);
  drag->setMimeData(mime);
  ExecuteDrag(drag);
  if (drag) drag->deleteLater();
}

// ---- Predicates ----

template <class F>
void WorkspaceView::ForEachSelected(F&& each) const {
  // Being a template defined in this source file, it can be used only by code here unless it is
  // instantiated explicitly.
  for (WorkspaceListViewItem* row : SelectedRows()) each(row);
}

bool WorkspaceView::CanShowMenuItemOpen() const {
  if (SelectedCount() != 1) return false;
  const auto file = SelectedFile();
  return file && file->Has(kPresentOnWorkspace);
}

bool WorkspaceView::CanShowMenuItemShowInExplorer() const {
  if (SelectedCount() != 1) return false;
  WorkspaceListViewItem* row = SelectedRow();
  if (!row) return false;
  if (auto* directory = row->AsDirectory()) return directory->Directory && directory->Directory->IsPresentOnWorkspace();
  if (auto* file = row->AsFile()) return file->File && file->File->Has(kPresentOnWorkspace);
  return false;
}

bool WorkspaceView::CanShowMenuItemDeleteLocalFiles() const {
  const auto rows = SelectedRows();
  if (rows.empty()) return false;
  // Every row has to qualify, so a single directory row refuses the whole selection, as does one
  // file that is checked out, marked for add or marked for delete. Three present files of which
  // one is checked out give false.
  for (WorkspaceListViewItem* row : rows) {
    FileView* file = row->AsFile();
    if (!file || !file->File) return false;
    const std::int32_t flags = file->File->Flags();
    if (!(flags & kPresentOnWorkspace) || (flags & (kCheckedOut | kMarkedForAdd | kMarkedForDelete))) return false;
  }
  return true;
}

// One qualifying row is enough, unlike the delete predicate. A directory row counts without a look
// at its contents, while a file must be on the depot and locked by nobody. An empty selection
// gives false.
bool WorkspaceView::CanShowMenuItemLock() const {
  bool any = false;
  ForEachSelected([&](WorkspaceListViewItem* row) {
    if (row->AsDirectory()) any = true;
    if (FileView* file = row->AsFile(); file && file->File) {
      const std::int32_t flags = file->File->Flags();
      if ((flags & kPresentOnDepot) && !(flags & (kLocked | kLockedByOther))) any = true;
    }
  });
  return any;
}

bool WorkspaceView::CanShowMenuItemUnlock() const {
  bool any = false;
  ForEachSelected([&](WorkspaceListViewItem* row) {
    // A directory qualifies only if its count of locked entries is above zero. Both tests ask for
    // kLocked alone, so a file carrying just kLockedByOther does not enable the command.
    if (DirectoryView* directory = row->AsDirectory();
        directory && directory->Directory && directory->Directory->Count(kLocked) > 0)
      any = true;
    if (FileView* file = row->AsFile(); file && file->File && file->File->Has(kLocked)) any = true;
  });
  return any;
}

bool WorkspaceView::CanShowMenuItemCreateIgnoreRuleSet() const {
  if (SelectedCount() != 1) return false;
  WorkspaceListViewItem* row = SelectedRow();
  DirectoryView* directory = row ? row->AsDirectory() : nullptr;
  if (!directory || !directory->Directory) return false;
  const auto set = directory->Directory->RuleSet();
  RepositoryLink* link = directory->Directory->Link();
  if (!set || !link) return false;
  // A directory with a rule set of its own carries that set; any other carries one from above.
  const std::string path = link->WorkspaceNameToRepositoryName(directory->Directory->Name());
  // For a directory at "/depot/proj/src" governed by the set at "/depot/proj" the paths differ and
  // the command is offered; for "/depot/proj" itself they match, in whatever letter case, and it
  // is not.
  return !NameComparison::EqualsIgnoreCase(set->RepositoryPath(), path);
}

namespace {

// Every selected directory or file row passes the test of its rule set in force; rows of other
// kinds are passed over; a row without its node or without a rule set fails.
template <class DirectoryTest, class FileTest>
bool EverySelectedQualifies(const std::vector<WorkspaceView::WorkspaceListViewItem*>& rows, DirectoryTest directoryTest,
                            FileTest fileTest) {
  // The first failing row decides. An empty list has none and therefore passes.
  for (WorkspaceView::WorkspaceListViewItem* row : rows) {
    if (auto* directory = row->AsDirectory()) {
      if (!directory->Directory) return false;
      const auto set = directory->Directory->RuleSet();
      if (!set || !directoryTest(*set, directory->Directory->WUID())) return false;
    } else if (auto* file = row->AsFile()) {
      if (!file->File || !file->File->Parent()) return false;
      const auto set = file->File->Parent()->RuleSet();
      if (!set || !fileTest(*set, file->File->WUID())) return false;
    }
  }
  return true;
}

}  // namespace

bool WorkspaceView::CanShowMenuItemAddToIgnoreList() const {
  return EverySelectedQualifies(
      SelectedRows(),
      [](const WorkspaceIgnoreRuleSet& set, std::uint64_t uid) {
        // IsExceptionFile is asked for directories as well, since exceptions form one list for
        // both kinds; ChangeIgnoreEntries fills its request the same way.
        return !set.IsIgnoredDirectory(uid) && !set.IsExceptionFile(uid);
      },
      [](const WorkspaceIgnoreRuleSet& set, std::uint64_t uid) {
        return !set.IsIgnoredFile(uid) && !set.IsExceptionFile(uid);
      });
}

// Because all rows must agree, a mixed selection gets neither command: with one file ignored and
// another not, both adding and removing answer false.
bool WorkspaceView::CanShowMenuItemRemoveFromIgnoreList() const {
  return EverySelectedQualifies(
      SelectedRows(), [](const WorkspaceIgnoreRuleSet& set, std::uint64_t uid) { return set.IsIgnoredDirectory(uid); },
      [](const WorkspaceIgnoreRuleSet& set, std::uint64_t uid) { return set.IsIgnoredFile(uid); });
}

bool WorkspaceView::CanShowMenuItemAddToIgnoreExceptionsList() const {
  return EverySelectedQualifies(
      SelectedRows(),
      [](const WorkspaceIgnoreRuleSet& set, std::uint64_t uid) {
        return !set.IsExceptionFile(uid) && !set.IsIgnoredDirectory(uid);
      },
      [](const WorkspaceIgnoreRuleSet& set, std::uint64_t uid) {
        return !set.IsExceptionFile(uid) && !set.IsIgnoredFile(uid);
      });
}

bool WorkspaceView::CanShowMenuItemRemoveFromIgnoreExceptionsList() const {
  return EverySelectedQualifies(
      SelectedRows(), [](const WorkspaceIgnoreRuleSet& set, std::uint64_t uid) { return set.IsExceptionFile(uid); },
      [](const WorkspaceIgnoreRuleSet& set, std::uint64_t uid) { return set.IsExceptionFile(uid); });
}

// ---- Handlers ----

void WorkspaceView::OnMenuItemOpen() {
  // Asking the predicate again also guarantees that the file is not null, which the error message
  // below relies on when it dereferences it.
  if (!CanShowMenuItemOpen()) return;
  const auto file = SelectedFile();
  if (DeskClientUtils::OpenFile(workspace_.get(), file.get())) return;
  if (const auto* log = workspace_ ? workspace_->Logger() : nullptr)
    log->Error("Failed to open the file '" + NameOf(*file) + "'.");
}

void WorkspaceView::OnMenuItemShowInExplorer() {
  // Past this check the row and its node are known to exist, so the code below uses them without
  // further tests.
  if (!CanShowMenuItemShowInExplorer()) return;
  WorkspaceListViewItem* row = SelectedRow();
  bool opened = false;
  if (DirectoryView* directory = row->AsDirectory())
    opened = DeskClientUtils::ShowInExplorer(workspace_.get(), directory->Directory.get());
  else if (FileView* file = row->AsFile())
    opened = DeskClientUtils::ShowInExplorer(workspace_.get(), file->File.get());
  if (opened) return;
  if (const auto* log = workspace_ ? workspace_->Logger() : nullptr) log->Error("Failed to open the directory.");
}

void WorkspaceView::LockOrUnlock(bool lock) {
  if (!workspace_) return;
  std::shared_ptr<Request> request;
  // The two request types are filled through pointers to their own lists, so one CollectSelection
  // call serves both. The pointers stay valid after the branch because the shared request keeps
  // the object alive.
  std::vector<std::uint64_t>* directories = nullptr;
  std::vector<std::uint64_t>* files = nullptr;
  if (lock) {
    auto made = std::make_shared<RequestLock>();
    directories = &made->DirectoryWUIDs;
    files = &made->FileWUIDs;
    request = made;
  } else {
    auto made = std::make_shared<RequestUnlock>();
    directories = &made->DirectoryWUIDs;
    files = &made->FileWUIDs;
    request = made;
  }
  // The lists are filled before AddRequest hands the request to the workspace.
  CollectSelection(*directories, *files, false);
  workspace_->AddRequest(request);
  auto* dialog = new ProcessingRequest();
  dialog->Init(workspace_, request);
  dialog->SetOwnerWindow(OwnerWindow());
  dialog->ShowDialogAsync(nullptr);
}

void WorkspaceView::OnMenuItemLock() { LockOrUnlock(true); }
void WorkspaceView::OnMenuItemUnlock() { LockOrUnlock(false); }

// Finds the owning pointer for a borrowed link by comparing addresses, without dereferencing it.
// The result is null when the workspace no longer lists that link.
std::shared_ptr<RepositoryLink> WorkspaceView::SharedLink(const RepositoryLink* link) const {
  if (!workspace_ || !link) return nullptr;
  for (const auto& each : workspace_->CopyListOfRepositoryLinks())
    if (each.get() == link) return each;
  return nullptr;
}

// One request addresses one rule set, so the first selected row that has both a set and a link
// decides which. If no row has both, nothing is queued.
void WorkspaceView::ChangeIgnoreEntries(bool add, bool exceptions) {
  if (!workspace_) return;
  auto request = std::make_shared<RequestAddRemoveIgnore>();
  request->Add = add;
  std::shared_ptr<const WorkspaceIgnoreRuleSet> chosen;
  RepositoryLink* chosenLink = nullptr;
  bool any = false;
  ForEachSelected([&](WorkspaceListViewItem* row) {
    const WorkspaceDirectory* directory = RuleDirectoryOf(row);
    if (!directory) return;
    const auto set = directory->RuleSet();
    RepositoryLink* link = directory->Link();
    if (!set || !link) return;
    if (!chosen) {
      chosen = set;
      chosenLink = link;
    }
    // Sets are compared by object identity, not by content. If the first row falls under set A and
    // the second under set B, only the first row's path enters the request.
    if (set != chosen) return;  // rows under another rule set are passed over
    // The node is known to exist here, as RuleDirectoryOf returned a directory for this row.
    // Exceptions take directories and files in one list, while ignore entries are kept apart by
    // kind.
    if (auto* directoryRow = row->AsDirectory()) {
      (exceptions ? request->Exceptions : request->Directories)
          .push_back(RepositoryRelative(directoryRow->Directory->Name(), *link));
    } else {
      (exceptions ? request->Exceptions : request->Files)
          .push_back(RepositoryRelative(NameOf(*row->AsFile()->File), *link));
    }
    any = true;
  });
  if (!chosen || !chosenLink || !any) return;
  request->LinkUID = chosenLink->UID();
  request->RuleSetPath = chosen->RepositoryPath();
  workspace_->AddRequest(request);
  ShowIgnoreProcessingRequest(request, SharedLink(chosenLink), chosen);
}

// The first flag chooses adding or removing, the second the exceptions or the ignore lists.
void WorkspaceView::OnMenuItemAddToIgnoreList() { ChangeIgnoreEntries(true, false); }
void WorkspaceView::OnMenuItemRemoveFromIgnoreList() { ChangeIgnoreEntries(false, false); }
void WorkspaceView::OnMenuItemAddToIgnoreExceptionsList() { ChangeIgnoreEntries(true, true); }
void WorkspaceView::OnMenuItemRemoveFromIgnoreExceptionsList() { ChangeIgnoreEntries(false, true); }

void WorkspaceView::OnMenuItemCreateIgnoreRuleSetAtDirectory() {
  if (!workspace_) return;
  WorkspaceListViewItem* row = SelectedRow();
  DirectoryView* directory = row ? row->AsDirectory() : nullptr;
  if (!directory || !directory->Directory) return;
  const auto set = directory->Directory->RuleSet();
  RepositoryLink* link = directory->Directory->Link();
  if (!set || !link) return;
  auto request = std::make_shared<RequestAddRemoveIgnore>();
  request->Add = true;
  // This request carries no entries; the target directory's WUID is what sets it apart from those
  // of ChangeIgnoreEntries. The rule set path is that of the set now in force for the directory,
  // which may come from a directory above.
  request->TargetDirectoryWUID = directory->Directory->WUID();
  request->LinkUID = link->UID();
  request->RuleSetPath = set->RepositoryPath();
  workspace_->AddRequest(request);
  ShowIgnoreProcessingRequest(request, SharedLink(link), set);
}

void WorkspaceView::ShowIgnoreProcessingRequest(std::shared_ptr<RequestAddRemoveIgnore> request,
                                                std::shared_ptr<RepositoryLink> link,
                                                std::shared_ptr<const WorkspaceIgnoreRuleSet> ruleSet,
                                                std::function<void()> done) {
  QWidget* owner = OwnerWindow();
  // Without an owner window no dialog is shown: done runs at once, and neither the refresh nor the
  // signal happens. The request has already been queued by the caller.
  if (!owner) {
    if (done) done();
    return;
  }
  auto* dialog = new ProcessingRequest();
  dialog->Init(workspace_, request);
  dialog->SetOwnerWindow(owner);
  // The view may be gone by the time the dialog calls back, so the callback holds it weakly, while
  // link and rule set are kept alive by shared pointers. done runs in either case.
  QPointer<WorkspaceView> self(this);
  dialog->ShowDialogAsync([self, link, ruleSet, done] {
    if (self) {
      self->UpdateUI();
      Q_EMIT self->IgnoreRulesUpdated(self->workspace_, link, ruleSet);
    }
    if (done) done();
  });
}

}  // namespace tavrin
