// The commands of the stash list: the context menu built for the selected row, its predicates and
// the actions behind them.
#include <QMenu>

#include <filesystem>

#include "Common/files/UtilsPaths.h"
#include "TavrinSCM/repository/Stash.h"
#include "UI/Controls/StashView/StashView.h"
#include "UI/DeskClientUtils.h"
#include "UI/Localization/UIText.h"
#include "UI/QtText.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/Windows/Stash/StashChangeListWnd.h"
#include "UI/Windows/Stash/StashRevisionsWnd.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/stash/StashRequests.h"

namespace tavrin {

namespace {

// An absent op equals neither text and so counts as having no content, like "delete" and every
// other op.
bool IsContentOp(const std::optional<std::string>& op) { return op == std::string("add") || op == std::string("edit"); }

// The error_code overload keeps a failed disk query from throwing: the path then counts as not
// there, as do an empty path and a directory.
bool IsFileThere(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// A revision without a recorded operation counts as not deleted, so the callers check first that
// the revision number is one the history can hold.
bool IsDeletedAt(const WorkspaceFileState& state, std::int64_t revision) {
  const ChangeList::Operation* operation = state.Revisions.OperationAtRevision(revision);
  return operation && operation->Op == std::string_view(FileOperationNames::Delete);
}

}  // namespace

// ---- Predicates ----

std::shared_ptr<WorkspaceFile> StashView::LookUp(const StashChangeList::Operation& operation) const {
  // Looked up only: the list never adds nodes to the workspace's model.
  if (!workspace_ || !operation.WorkspaceFile) return nullptr;
  // The operation names its file by path but the workspace is asked by WUID, so the id is
  // generated from the path first. Callers must expect null for a file the workspace does not
  // know.
  return workspace_->GetWorkspaceFileByWUID(Utils::GenerateUID(*operation.WorkspaceFile));
}

// The four compare predicates and Compare start here, so a stash row, a show-all row and an
// operation without content are turned away in one place. A result does not promise a workspace
// file: File may still be null, and the predicates that need it check it themselves.
std::optional<StashView::StashFile> StashView::TryGetSelectedStashFile() const {
  StashBaseViewItem* selected = SelectedRow();
  StashFileOpViewItem* row = selected ? selected->AsOperation() : nullptr;
  if (!row || row->IsShowAllRow || !row->Operation || !row->Parent || !row->Parent->Stash) return std::nullopt;
  const std::string guid = row->Parent->Stash->GUID.value_or(std::string());
  // npos comes back both for an empty GUID and for one made of white space only, so "" and "  "
  // are rejected alike.
  if (guid.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  if (!IsContentOp(row->Operation->Op)) return std::nullopt;
  return StashFile{row, LookUp(*row->Operation)};
}

bool StashView::CanShowMenuItemOpen() const {
  StashBaseViewItem* selected = SelectedRow();
  StashFileOpViewItem* row = selected ? selected->AsOperation() : nullptr;
  if (!row || row->IsShowAllRow || !row->Operation) return false;
  const auto file = LookUp(*row->Operation);
  // The flag is what the workspace's model records, and the disk may have changed since, so the
  // file itself is looked for as well.
  return file && file->Has(kPresentOnWorkspace) &&
         IsFileThere(DeskClientUtils::GetWorkspaceFilePath(workspace_.get(), file.get()));
}

// Any stash row will do. Unlike retrieving and deleting, this predicate asks for no rights.
bool StashView::CanShowMenuItemEditStash() const {
  StashBaseViewItem* selected = SelectedRow();
  return selected && selected->AsStash();
}

bool StashView::CanShowMenuItemRetrieveStash() const {
  StashBaseViewItem* selected = SelectedRow();
  StashViewItem* row = selected ? selected->AsStash() : nullptr;
  return row && row->Stash && SeesStash(*row->Stash, true);
}

bool StashView::CanShowMenuItemViewRevisions() const {
  StashBaseViewItem* selected = SelectedRow();
  StashViewItem* row = selected ? selected->AsStash() : nullptr;
  // Goes by the text of the row's Revisions column, not by the record: a row that reads "1" does
  // not offer the command, one that reads "3" does.
  return row && row->RevisionsText != QLatin1String("1");
}

bool StashView::CanShowMenuItemDeleteStash() const {
  StashBaseViewItem* selected = SelectedRow();
  StashViewItem* row = selected ? selected->AsStash() : nullptr;
  if (!row || !row->Stash || !workspace_) return false;
  // A stash whose User equals the configured user name may be deleted without asking for the
  // access level. For anyone else's stash level 3 refuses and level 4 allows.
  if (row->Stash->User && *row->Stash->User == workspace_->Settings().Username.value_or(std::string())) return true;
  return workspace_->GetRepositoryAccessLevel() >= 4;
}

bool StashView::CanShowMenuItemDiffAgainstCurrent() const {
  const auto stashFile = TryGetSelectedStashFile();
  // Asks for more than Open does: besides the file on disk, the stash needs a GUID, the operation
  // must be an add or edit, and the file must be in the depot too.
  return stashFile && stashFile->File && stashFile->File->Has(kPresentOnWorkspace) &&
         stashFile->File->Has(kPresentOnDepot) &&
         IsFileThere(DeskClientUtils::GetWorkspaceFilePath(workspace_.get(), stashFile->File.get()));
}

bool StashView::CanShowMenuItemDiffAgainstCurrentWorkspaceRevision() const {
  const auto stashFile = TryGetSelectedStashFile();
  if (!stashFile || !stashFile->File || !stashFile->File->Has(kPresentOnDepot)) return false;
  const WorkspaceFileState state = DeskClientUtils::ReadState(workspace_.get(), stashFile->File.get());
  // The unsigned comparison also rejects a negative number: -1 becomes 4294967295 and fails the
  // upper bound. With a Count of 5, revisions 1 to 5 pass this test, while 0 and 6 do not.
  const auto current = static_cast<std::uint32_t>(state.Current);
  return current != 0 && current <= static_cast<std::uint32_t>(state.Revisions.Count) && !IsDeletedAt(state, current);
}

std::shared_ptr<const StashChangeList> StashView::GetPreviousStashRevision(const StashChangeList& stash) {
  // An absent list and an empty one both mean that there is no earlier revision, and back() must
  // not be called on an empty vector.
  if (!stash.PreviousRevisions || stash.PreviousRevisions->empty()) return nullptr;
  return stash.PreviousRevisions->back();
}

bool StashView::CanShowMenuItemDiffAgainstPreviousStashRevision() const {
  const auto stashFile = TryGetSelectedStashFile();
  if (!stashFile) return false;
  // The previous revision is searched for the path of the selected operation, and the first match
  // decides: an "edit" there offers the compare, a "delete" does not. A path that the previous
  // revision does not list gives false.
  const auto previous = GetPreviousStashRevision(*stashFile->Row->Parent->Stash);
  if (!previous || !previous->StashOperations) return false;
  for (const auto& operation : *previous->StashOperations)
    if (operation && operation->WorkspaceFile == stashFile->Row->Operation->WorkspaceFile)
      return IsContentOp(operation->Op);
  return false;
}

bool StashView::CanShowMenuItemDiffAgainstLatest() const {
  const auto stashFile = TryGetSelectedStashFile();
  if (!stashFile || !stashFile->File || !stashFile->File->Has(kPresentOnDepot) || stashFile->File->Has(kDeletedAtHead))
    return false;
  const WorkspaceFileState state = DeskClientUtils::ReadState(workspace_.get(), stashFile->File.get());
  // Count doubles as the number of the latest revision: with a Count of 7, revision 7 is the one
  // that must not be a deletion. A Count of 0 leaves nothing to compare with.
  return state.Revisions.Count != 0 && !IsDeletedAt(state, state.Revisions.Count);
}

// ---- Context menu ----

void StashView::UpdateContextMenuForSelection() {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("StashViewMenu"));
  // Open and the compares need an operation row; edit, retrieve, revisions and delete need a stash
  // row. So the two kinds never apply together, and the separator is only wanted between Open and
  // a compare, when at least one command stands on each side of it.
  const bool open = CanShowMenuItemOpen();
  AddMenuCommands<StashView>(
      menu, this,
      {{"InDepthWorkspaceView_Menu_Open", nullptr, &StashView::CanShowMenuItemOpen, &StashView::OnMenuItemOpen},
       {"StashView_Menu_Edit", nullptr, &StashView::CanShowMenuItemEditStash, &StashView::OnMenuItemEditStash},
       {"StashView_Menu_Retrieve", nullptr, &StashView::CanShowMenuItemRetrieveStash,
        &StashView::OnMenuItemRetrieveStash},
       {"StashView_Menu_ViewRevisions", nullptr, &StashView::CanShowMenuItemViewRevisions,
        &StashView::OnMenuItemViewRevisions},
       {"StashView_Menu_Delete", nullptr, &StashView::CanShowMenuItemDeleteStash, &StashView::OnMenuItemDeleteStash}});
  const bool compare = CanShowMenuItemDiffAgainstCurrent() || CanShowMenuItemDiffAgainstCurrentWorkspaceRevision() ||
                       CanShowMenuItemDiffAgainstPreviousStashRevision() || CanShowMenuItemDiffAgainstLatest();
  if (open && compare) menu->addSeparator();
  AddMenuCommands<StashView>(
      menu, this,
      {{"UCTabHistory_Menu_CompareAgainstWorkspaceFile", nullptr, &StashView::CanShowMenuItemDiffAgainstCurrent,
        &StashView::OnMenuItemCompareAgainstCurrent},
       {"StashView_Menu_CompareAgainstCurrentWorkspaceRevision", nullptr,
        &StashView::CanShowMenuItemDiffAgainstCurrentWorkspaceRevision,
        &StashView::OnMenuItemCompareAgainstCurrentWorkspaceRevision},
       {"StashView_Menu_CompareAgainstPreviousStashRevision", nullptr,
        &StashView::CanShowMenuItemDiffAgainstPreviousStashRevision,
        &StashView::OnMenuItemCompareAgainstPreviousStashRevision},
       {"DeskUtils_Menu_CompareAgainstLatestRevision", nullptr, &StashView::CanShowMenuItemDiffAgainstLatest,
        &StashView::OnMenuItemCompareAgainstLatest}});
  SetContextMenu(menu);
}

// ---- Actions ----

void StashView::OnMenuItemOpen() {
  // Repeats only the row checks of the predicate. A file unknown to the workspace and a failed
  // opening end the same way, in a log entry with the operation's path.
  StashBaseViewItem* selected = SelectedRow();
  StashFileOpViewItem* row = selected ? selected->AsOperation() : nullptr;
  if (!row || row->IsShowAllRow || !row->Operation) return;
  const auto file = LookUp(*row->Operation);
  if (!file || !DeskClientUtils::OpenFile(workspace_.get(), file.get()))
    LogError("Failed to open file '" + row->Operation->WorkspaceFile.value_or(std::string()) + "'.");
}

void StashView::OnMenuItemEditStash() {
  const auto stash = GetSelectedStashChangeList();
  // The predicate only proves that a stash row is selected; its record and the workspace are
  // checked separately before the window receives them.
  if (!CanShowMenuItemEditStash() || !stash || !workspace_) return;
  auto* window = new StashChangeListWnd();
  window->InitForEdit(workspace_, stash);
  ShowOverOwner(window, OwnerWindow());
}

void StashView::OnMenuItemRetrieveStash() {
  // The selection may have changed since the menu was built, so the handlers that follow ask their
  // predicate again. Here that also proves that the row has a stash, so the pointer fetched next
  // is not null.
  if (!CanShowMenuItemRetrieveStash()) return;
  const auto stash = GetSelectedStashChangeList();
  DeskClientUtils::RetrieveStashFlowAsync(workspace_, stash, stash, OwnerWindow());
}

void StashView::OnMenuItemViewRevisions() {
  if (!CanShowMenuItemViewRevisions()) return;
  auto* window = new StashRevisionsWnd();
  window->Initialize(GetSelectedStashChangeList(), workspace_);
  ShowOverOwner(window, OwnerWindow());
}

void StashView::OnMenuItemDeleteStash() {
  if (!CanShowMenuItemDeleteStash()) return;
  const auto stash = GetSelectedStashChangeList();
  // The answer arrives in a callback, by which time the view may be gone: the QPointer then reads
  // null. The stash is captured as a shared pointer, so the request concerns the stash that was
  // asked about, even if the selection has moved on.
  QPointer<StashView> self(this);
  QWidget* owner = OwnerWindow();
  const UITextId message = stash->IsLocal ? UITextId::StashView_Confirm_DeleteLocalStash_Message
                                          : UITextId::StashView_Confirm_DeleteServerStash_Message;
  ConfirmAction::ShowAsync(owner, Q(UIText::Get(UITextId::DeskUtils_Confirm_RetrieveChangeListOverwrite_Title)),
                           Q(UIText::Get(message)), Q(UIText::Get(UITextId::DeskUtils_Confirm_Yes)),
                           Q(UIText::Get(UITextId::DeskUtils_Confirm_No)), true, 330, [self, stash](int answer) {
                             // Only answer 1 deletes; every other answer leaves the stash alone.
                             if (answer != 1 || !self || !self->workspace_) return;
                             auto request = std::make_shared<RequestDeleteStash>();
                             request->StashGUID = stash->GUID.value_or(std::string());
                             DeskClientUtils::QueueAndAwait(self->workspace_, request, self->OwnerWindow(), nullptr);
                           });
}

std::optional<CompareSource> StashView::CreateStashCompareFile(const StashFileOpViewItem& row) const {
  if (!row.Operation || !row.Parent || !row.Parent->Stash) return std::nullopt;
  CompareSource side;
  side.Kind = CompareSourceKind::StashFile;
  side.Path = row.Operation->WorkspaceFile.value_or(std::string());
  side.Stash = *row.Parent->Stash;
  // Stash and StashRevision are the same record here, which selects the stash as it stands now.
  // The compare with the previous revision differs in StashRevision only.
  side.StashRevision = *row.Parent->Stash;
  side.Revision = 0;
  return side;
}

void StashView::Compare(const std::optional<CompareSource>& right) {
  // The left side is the selected stash file in all four compares; the handlers differ only in the
  // right side they pass.
  const auto stashFile = TryGetSelectedStashFile();
  if (!stashFile || !right) return;
  DeskClientUtils::RunCompareAgainst(workspace_, CreateStashCompareFile(*stashFile->Row), right, OwnerWindow());
}

void StashView::OnMenuItemCompareAgainstCurrent() {
  if (!CanShowMenuItemDiffAgainstCurrent()) return;
  // Dereferenced below without a check: the predicate has just shown, for the same selection, that
  // the row and its workspace file exist. The other compare handlers rely on their predicates in
  // the same way.
  const auto stashFile = TryGetSelectedStashFile();
  CompareSource right;
  right.Kind = CompareSourceKind::LocalFile;
  right.Path = DeskClientUtils::GetWorkspaceFilePath(workspace_.get(), stashFile->File.get());
  Compare(right);
}

void StashView::OnMenuItemCompareAgainstCurrentWorkspaceRevision() {
  if (!CanShowMenuItemDiffAgainstCurrentWorkspaceRevision()) return;
  const auto stashFile = TryGetSelectedStashFile();
  const WorkspaceFileState state = DeskClientUtils::ReadState(workspace_.get(), stashFile->File.get());
  CompareSource right;
  right.Kind = CompareSourceKind::DepotRevision;
  // The path comes from the revision history, not from the stash operation, since the right side
  // is read from the depot.
  right.Path = state.Revisions.Name;
  right.Revision = state.Current;
  Compare(right);
}

void StashView::OnMenuItemCompareAgainstPreviousStashRevision() {
  if (!CanShowMenuItemDiffAgainstPreviousStashRevision()) return;
  const auto stashFile = TryGetSelectedStashFile();
  const auto& stash = stashFile->Row->Parent->Stash;
  CompareSource right;
  right.Kind = CompareSourceKind::StashFile;
  right.Path = stashFile->Row->Operation->WorkspaceFile.value_or(std::string());
  right.Stash = *stash;
  // Stash stays the current record while StashRevision names the earlier one. The predicate has
  // shown that a previous revision exists, so the dereference holds.
  right.StashRevision = *GetPreviousStashRevision(*stash);
  Compare(right);
}

void StashView::OnMenuItemCompareAgainstLatest() {
  if (!CanShowMenuItemDiffAgainstLatest()) return;
  const auto stashFile = TryGetSelectedStashFile();
  const WorkspaceFileState state = DeskClientUtils::ReadState(workspace_.get(), stashFile->File.get());
  CompareSource right;
  right.Kind = CompareSourceKind::DepotRevision;
  right.Path = state.Revisions.Name;
  // The latest revision is numbered by the Count of the history, the same number the predicate
  // tested for a deletion.
  right.Revision = static_cast<std::int32_t>(state.Revisions.Count);
  Compare(right);
}

}  // namespace tavrin
