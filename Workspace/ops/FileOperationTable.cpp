/*
 * Keeps the pending operations in maps that share one lock and carries out what each one means for
 * its file. AddFileOp checks the operation, enters it by id, sets flags and touches the disk with
 * the lock released, then enters it by link and by file, and last gives an own operation's file a
 * change list. RemoveFileOp goes the other way: tables first, then flags, then the change lists. A
 * successful submit first writes the submitted state to the file and then ends in RemoveFileOp,
 * which relies on those flags. Lookups copy under the lock and test the copies after it.
 */
#include "Workspace/ops/FileOperationTable.h"

#include <algorithm>

#include "Common/text/Text.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/disk/WorkspaceDisk.h"
#include "Workspace/ops/FileOperationHost.h"

namespace tavrin {

namespace {

// An operation without an Op matches no name, so it ends in the branches for unknown kinds.
bool IsTableOp(const FileOperation& operation, std::string_view name) { return operation.Op && *operation.Op == name; }

std::string OpName(const FileOperation& operation) { return operation.Op.value_or(std::string()); }

std::string FileText(const FileOperation& operation) { return operation.F.value_or(std::string()); }

}  // namespace

FileOperationTable::FileOperationTable(FileOperationHost& host) : host_(host) {}

// ---- Ownership ----

bool FileOperationTable::IsFileOpFromLocalWorkspace(const FileOperation& operation) const {
  // The host is asked here, so this must not be called while lock_ is held.
  return host_.IsLocalUserAndWorkspace(operation.U, operation.W);
}

bool FileOperationTable::IsFileOpFromLocalWorkspaceRepository(const FileOperation& operation,
                                                              const RepositoryLink& link) const {
  // The link is compared first, which spares the host a question. An own operation on another link
  // gives false, and AddFileOp then keeps it out of the change lists.
  return operation.RL == link.UID() && IsFileOpFromLocalWorkspace(operation);
}

std::optional<std::string> FileOperationTable::EnsureTrailingSlash(const std::optional<std::string>& text) {
  // An empty text must not become "/", which would name a root. Otherwise "a\b" becomes "a/b/",
  // and "a/b/" stays as it is.
  if (!text || text->empty()) return text;
  std::string out = *text;
  std::replace(out.begin(), out.end(), '\\', '/');
  if (out.back() != '/') out.push_back('/');
  return out;
}

// ---- Flags ----

void FileOperationTable::SetFileOpFlags(WorkspaceFile& file, const FileOperation& operation, bool local,
                                        bool value) const {
  if (IsTableOp(operation, "add")) {
    file.SetFlag(local ? kMarkedForAdd : kMarkedForAddByOther, value);
    // The move flag is set only when the add has an MS, but the exit of any own add clears it. The
    // flag therefore cannot outlive the add, even if the leaving record carries no MS.
    if (local && (!value || operation.MS)) file.SetFlag(kMarkedAsMoveDestination, value);
  } else if (IsTableOp(operation, "edit")) {
    file.SetFlag(local ? kCheckedOut : kCheckedOutByOther, value);
    // An edit without an MD writes false here even on entry, so the rename flag follows the edit
    // entered last.
    file.SetFlag(local ? kMarkedForRename : kMarkedForRenameByOther, value && operation.MD != nullptr);
  } else if (IsTableOp(operation, "delete")) {
    file.SetFlag(local ? kMarkedForDelete : kMarkedForDeleteByOther, value);
    // The counterpart of the add above: set only with an MD, cleared by the exit of any own
    // delete.
    if (local && (!value || operation.MD)) file.SetFlag(kMarkedAsMoveSource, value);
  } else if (IsTableOp(operation, "lock")) {
    file.SetFlag(local ? kLocked : kLockedByOther, value);
  } else {
    // An unknown kind changes no flag and is only logged. AddFileOp still enters it in the tables,
    // so its id counts as known.
    if (const auto* logger = host_.Logger())
      logger->Error("Don't know how to handle file operation '" + OpName(operation) + "' on file '" +
                    FileText(operation) + "'");
  }
}

// ---- Entry and exit ----

bool FileOperationTable::AddFileOp(RepositoryLink* link, const std::shared_ptr<FileOperation>& operation,
                                   std::optional<std::uint64_t> workspaceCLId, WorkspaceDisk::Cursor* disk) {
  if (!operation) return false;
  const auto* logger = host_.Logger();
  if (!link) {
    DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_AddFileOpRepositoryLinkNull);
    return false;
  }
  // The server's repository path always starts with "/"; anything else names no file of the link.
  if (!operation->F || operation->F->empty() || operation->F->front() != '/') {
    if (logger)
      logger->Error("Refused file operation " + std::to_string(operation->SID) + ": '" +
                    PrintablePathText(FileText(*operation)) + "' is not a repository path.");
    return false;
  }
  // GetWorkspaceFile confines the name; a path that leads out of the workspace gives no file.
  const auto file = host_.GetWorkspaceFile(link->WorkspacePath() + *operation->F);
  if (!file) return false;
  {
    // The lock covers only the table access. It is released before the flags and the disk are
    // handled, because those steps call the host.
    MutexLock guard(lock_);
    const auto& linkTable = byLink_[link->UID()];
    // An id this link already holds is turned away before any flag, disk file or change list is
    // touched, so entering the same operation twice has no second effect.
    if (linkTable.count(operation->SID) != 0) return false;
    // From here GetFileOpById finds the operation, while the lookups by file and by link find it
    // only after the second locked block below.
    byId_.emplace(operation->SID, operation);
  }

  const bool local = IsFileOpFromLocalWorkspace(*operation);
  SetFileOpFlags(*file, *operation, local, true);
  if (local && IsTableOp(*operation, "add")) {
    const auto path = host_.Confine(file->Name(), "the file");
    // The file counts as present only if its name is accepted and a Stat finds it. The caller's
    // cursor is used when there is one, otherwise the host's disk.
    file->SetFlag(kPresentOnWorkspace, path && (disk ? disk->Stat(*path) : host_.Disk().Stat(*path)).has_value());
    if (operation->MS)
      DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_FileIsMarkedAsAMoveDestination,
                                  FileText(*operation));
  } else if (local && IsTableOp(*operation, "edit")) {
    // Reconciled while the node still has the name the disk file has. SetFileName below must come
    // after it.
    host_.ReconcileWorkspaceFile(*file);
    // A rename: the node takes the new name (the rename request then renames the disk file).
    if (operation->MD && operation->MD->File) file->SetFileName(*operation->MD->File);
  } else if (local && IsTableOp(*operation, "delete")) {
    file->SetFlag(kPresentOnWorkspace, false);
    // A failed removal is logged and does not stop the entry: the operation stands on the server
    // and has to be in the tables all the same.
    if (const auto path = host_.Confine(file->Name(), "the file"))
      if (const TavrinResult removed = host_.Disk().RemoveFile(*path); !removed.Succeeded())
        DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToDeleteFile, FileText(*operation),
                                     removed.Msg.value_or(""));
    if (operation->MD)
      DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_FileIsMarkedAsAMoveSource, FileText(*operation));
  }

  {
    // One hold of the lock for all three maps, so no reader finds the operation under its link but
    // not under its file.
    MutexLock guard(lock_);
    byLink_[link->UID()][operation->SID] = operation;
    byWUID_[file->WUID()].push_back(operation);
    wuidOf_[operation->SID] = file->WUID();
  }
  // Operations of others, and own ones on another link, end here: they are in the tables but never
  // put a file in a change list.
  if (!IsFileOpFromLocalWorkspaceRepository(*operation, *link)) return false;

  // A file that is already in a list stays there, whatever workspaceCLId says. With the file in
  // list 5 and workspaceCLId 7, it remains in 5.
  if (!host_.IsFileInAWorkspaceChangeList(file->WUID())) {
    // A change list that is gone in the meantime must not lose the file: it goes to the default one.
    std::uint64_t target = workspaceCLId.value_or(0);
    if (target != 0 && !host_.HasWorkspaceChangeList(target)) target = 0;
    host_.AddFileToWorkspaceCL(file->WUID(), target);
  }
  if (!IsTableOp(*operation, "lock")) file->RemoveReconcileHints();
  return true;
}

bool FileOperationTable::RemoveFileOp(RepositoryLink& link, const FileOperation& operation) {
  // The node may be null. The tables are cleaned even so, and only the flags and change lists are
  // skipped.
  const auto file = link.GetWorkspaceFileByRUID(operation.RUID);
  {
    MutexLock guard(lock_);
    byId_.erase(operation.SID);
    auto linkTable = byLink_.find(link.UID());
    // An operation this link does not hold changes no flag and no list, so a second removal of the
    // same one stops here.
    if (linkTable == byLink_.end() || linkTable->second.erase(operation.SID) == 0) return false;
    // The list is the one the operation entered, found by its id (the file node may be gone).
    if (auto entered = wuidOf_.find(operation.SID); entered != wuidOf_.end()) {
      if (auto it = byWUID_.find(entered->second); it != byWUID_.end()) {
        auto& list = it->second;
        auto found =
            std::find_if(list.begin(), list.end(), [&](const FileOpPtr& entry) { return entry->SID == operation.SID; });
        if (found != list.end()) list.erase(found);
        // An emptied list is erased so that GetAllFileOpsForWUID answers with none. Callers take
        // that answer, not an empty list, as "no operations".
        if (list.empty()) byWUID_.erase(it);
      }
      wuidOf_.erase(entered);
    }
  }
  if (!file) return false;

  const bool local = IsFileOpFromLocalWorkspace(operation);
  SetFileOpFlags(*file, operation, local, false);
  // The ByOther flags are shared by all other users. If operations 7 and 9 are both edits by
  // others, removing 7 clears the flag and the loop sets it again for 9. Operation 7 has already
  // left the by-file list, so it cannot set its own flag again.
  if (!local) {
    // Another user's operation of the same kind may still be pending on the file.
    for (const auto& other : GetAllFileOpsForWUID(file->WUID()).value_or(FileOperationArray()))
      if (other->Op == operation.Op && !IsFileOpFromLocalWorkspace(*other)) SetFileOpFlags(*file, *other, false, true);
  }
  // Nothing holds such a file any more, for example a dropped own add whose disk file is gone. The
  // shared pointer keeps the node valid for the tests below, even if the host takes it out of the
  // model.
  if (!file->Has(kPresentOnDepot) && !file->Has(kPresentOnWorkspace) && !file->Has(kMarkedForAddByOther))
    host_.RemoveWorkspaceFileIfNecessary(file);
  // The flags decide here, after this operation's own were cleared. A file with an own add and an
  // own edit that loses the edit is still marked for add, so it keeps its place in the change
  // list.
  if (file->Has(kMarkedForAdd) || file->Has(kMarkedForDelete) || file->Has(kCheckedOut) || !local) return false;
  host_.RemoveFileFromWorkspaceCLs(file->WUID());
  return true;
}

void FileOperationTable::RemoveAllFileOpsOfRepositoryLink(RepositoryLink& link) {
  // Loops over a copy, because RemoveFileOp takes the lock itself and erases from the very map the
  // operations come from.
  for (const auto& operation : CopyFileOpsOfRepositoryLink(link.UID()))
    if (operation) RemoveFileOp(link, *operation);
}

void FileOperationTable::OnSuccessfullySubmittedFileOperation(RepositoryLink& link, std::uint64_t operationId,
                                                              std::optional<std::int64_t> lastWriteTicks) {
  // This shared pointer keeps the record alive until the end. RemoveFileOp drops the tables'
  // references while it still reads the operation passed to it.
  const auto operation = GetFileOpById(operationId);
  if (!operation) return;
  const auto file = link.GetWorkspaceFileByRUID(operation->RUID);
  if (!file) return;
  const std::uint64_t wuid = file->WUID();
  auto recordWriteTime = [&] {
    // The time the submit saw before the upload: a file written to during the upload does not
    // pass for the revision it no longer holds, and is looked at again by the next reconcile.
    if (lastWriteTicks) {
      host_.SetLastAccessTimeByWUID(wuid, *lastWriteTicks);
      return;
    }
    // Without a time from the submit the disk is asked now. A name that is refused or a file that
    // is not found records 0.
    const auto path = host_.Confine(file->Name(), "the file");
    const auto info = path ? host_.Disk().Stat(*path) : std::nullopt;
    host_.SetLastAccessTimeByWUID(wuid, info ? info->lastWriteTicks : 0);
  };
  if (IsTableOp(*operation, "add")) {
    // The mark for add stays for RemoveFileOp at the end, which clears it for an own add together
    // with the move-destination flag.
    file->SetFlag(kPresentOnDepot, true);
    file->SetFlag(kNewRevisionAvailable, false);
    file->SetFlag(kDeletedAtHead, false);
    file->SetFlag(kModified, false);
    host_.SetFileNotAtLatestRevision(wuid, false);
    host_.SetFileDeletedAtHead(wuid, false);
    recordWriteTime();
  } else if (IsTableOp(*operation, "edit")) {
    file->SetFlag(kPresentOnDepot, true);
    file->SetFlag(kNewRevisionAvailable, false);
    file->SetFlag(kCheckedOut, false);
    file->SetFlag(kDeletedAtHead, false);
    file->SetFlag(kModified, false);
    host_.SetFileNotAtLatestRevision(wuid, false);
    recordWriteTime();
  } else if (IsTableOp(*operation, "delete")) {
    // A submitted delete still has its revisions on the depot. The flag also keeps RemoveFileOp
    // from offering the node for removal from the model.
    file->SetFlag(kPresentOnDepot, true);
    file->SetFlag(kNewRevisionAvailable, false);
    file->SetFlag(kCheckedOut, false);
    file->SetFlag(kMarkedForDelete, false);
    file->SetFlag(kDeletedAtHead, true);
    file->SetFlag(kModified, false);
    host_.SetFileNotAtLatestRevision(wuid, false);
    // The workspace counts as being at the delete itself: with 4 revisions the current one becomes
    // 4.
    host_.SetCurrentFileRevisionNumberByWorkspaceFile(*file, file->RevisionCount());
    host_.SetLastAccessTimeByWUID(wuid, 0);
  } else {
    // Only logged: the operation still leaves the tables below, like a submitted one of a known
    // kind.
    DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_OnSuccessfullySubmittedFileOperationOp,
                                 file->Name(), OpName(*operation));
  }
  file->RemoveReconcileHints();
  // Must come last, since RemoveFileOp reads the depot and workspace flags set above to decide
  // whether the file stays in the model and in its change list.
  RemoveFileOp(link, *operation);
}

// ---- Lookups ----
// Each takes a copy under the lock and looks at it after: the settings the ownership tests read
// have a lock of their own, which is never taken under this one.

std::shared_ptr<FileOperation> FileOperationTable::GetFileOpById(std::uint64_t id) const {
  MutexLock guard(lock_);
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

std::optional<FileOperationArray> FileOperationTable::GetAllFileOpsForWUID(std::uint64_t wuid) const {
  MutexLock guard(lock_);
  auto it = byWUID_.find(wuid);
  if (it == byWUID_.end()) return std::nullopt;
  return it->second;
}

FileOperationArray FileOperationTable::GetAllLocalFileOpsForWUID(std::uint64_t wuid) const {
  FileOperationArray out;
  const auto file = host_.GetWorkspaceFileByWUID(wuid);
  if (!file) return out;
  // A file without a folder, or in a folder without a link, has no link to compare with and yields
  // an empty list.
  const RepositoryLink* link = file->Parent() ? file->Parent()->Link() : nullptr;
  if (!link) return out;
  for (const auto& operation : GetAllFileOpsForWUID(wuid).value_or(FileOperationArray()))
    if (IsFileOpFromLocalWorkspaceRepository(*operation, *link)) out.push_back(operation);
  return out;
}

std::shared_ptr<FileOperation> FileOperationTable::GetFileOpFromLocalUserForWUID(std::uint64_t wuid,
                                                                                 std::string_view op) const {
  // The first match in order of entry wins. Unlike GetAllLocalFileOpsForWUID, the link is not
  // compared.
  for (const auto& operation : GetAllFileOpsForWUID(wuid).value_or(FileOperationArray()))
    if (IsTableOp(*operation, op) && IsFileOpFromLocalWorkspace(*operation)) return operation;
  return nullptr;
}

bool FileOperationTable::AreThereFileOpsByLocalUserForWorkspaceFile(const WorkspaceFile& file) const {
  const std::optional<std::string> user = host_.UserName();
  if (!user) return false;
  const auto operations = GetAllFileOpsForWUID(file.WUID());
  if (!operations) return false;
  // Only the user is compared, not the workspace, so an operation the same user made in another
  // workspace counts as well.
  return std::any_of(operations->begin(), operations->end(), [&](const FileOpPtr& operation) {
    return operation->U == user && !IsTableOp(*operation, "lock");
  });
}

FileOperationArray FileOperationTable::CopyListOfActiveFileOperations() const {
  // The links are copied before the lock is taken, because the host must not be called under it.
  // Operations of a link the host no longer lists are left out.
  const auto links = host_.CopyListOfRepositoryLinks();
  FileOperationArray out;
  MutexLock guard(lock_);
  for (const auto& link : links) {
    auto it = byLink_.find(link->UID());
    if (it == byLink_.end()) continue;
    for (const auto& [id, operation] : it->second) out.push_back(operation);
  }
  return out;
}

std::map<std::uint64_t, FileOperationArray> FileOperationTable::CopyListOfActiveFileOperationsPerRepository() const {
  const auto links = host_.CopyListOfRepositoryLinks();
  std::map<std::uint64_t, FileOperationArray> copy;
  MutexLock guard(lock_);
  for (const auto& link : links) {
    // Indexing comes before the lookup on purpose: a link without operations still gets its key,
    // with an empty list.
    auto& out = copy[link->UID()];
    auto it = byLink_.find(link->UID());
    if (it == byLink_.end()) continue;
    for (const auto& [id, operation] : it->second) out.push_back(operation);
  }
  return copy;
}

FileOperationArray FileOperationTable::CopyFileOpsOfRepositoryLink(std::uint64_t linkUID) const {
  FileOperationArray out;
  MutexLock guard(lock_);
  // Uses find and not the index operator, which would add an entry for an unknown link. Such a
  // link gives an empty result.
  auto it = byLink_.find(linkUID);
  if (it == byLink_.end()) return out;
  for (const auto& [id, operation] : it->second) out.push_back(operation);
  return out;
}

std::vector<std::uint64_t> FileOperationTable::GetFileOpIDsOfRepositoryLink(std::uint64_t linkUID) const {
  std::vector<std::uint64_t> out;
  MutexLock guard(lock_);
  auto it = byLink_.find(linkUID);
  if (it == byLink_.end()) return out;
  for (const auto& [id, operation] : it->second) out.push_back(id);
  return out;
}

}  // namespace tavrin
