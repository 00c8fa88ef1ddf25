// File-operation bookkeeping: the pending operations of the links' branches (this workspace's and
// everybody else's) as the server last reported them, kept by id, by file and by link, and what
// their entry and exit do to the files' flags, to the disk and to the workspace change lists.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Common/files/ConfinedFolder.h"
#include "Common/text/Text.h"
#include "Workspace/Workspace.h"

namespace tavrin {

namespace {

// An operation without a kind matches no name, so it falls through every kind test below to the
// branches that log an unknown operation.
bool IsOp(const FileOperation& operation, std::string_view name) { return operation.Op && *operation.Op == name; }

std::string OpName(const FileOperation& operation) { return operation.Op.value_or(std::string()); }

std::string FileText(const FileOperation& operation) { return operation.F.value_or(std::string()); }

// Removes the file beneath the workspace folder (never through a link that leads out of it).
// False with the reason when it exists and cannot be removed; a missing file is not an error.
bool DeleteFileBeneath(const std::string& root, const RelativePath& path, std::string& reason) {
  std::error_code error;
  const ConfinedFolder folder = ConfinedFolder::Open(root, false, error);
  if (!folder.IsOpen()) {
    reason = ConfinedFolder::Describe(error);
    return false;
  }
  // The parent is opened beneath the already opened root, and the entry is then examined and
  // unlinked relative to that descriptor rather than by its full path. A missing parent means the
  // file is missing too, which counts as done.
  const UniqueFd parent = folder.OpenFolder(path.Parent(), false, error);
  if (!parent) {
    if (error == std::errc::no_such_file_or_directory) return true;
    reason = ConfinedFolder::Describe(error);
    return false;
  }
  const std::string name(path.FileName());
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW looks at the entry itself, so a link in the last position is judged and
  // removed as a link and its target stays.
  if (::fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (S_ISDIR(st.st_mode)) {
    reason = "it is a folder";
    return false;
  }
  // ENOENT here means that something else removed the file between the stat and the unlink; the
  // wanted state is reached, so it is no failure.
  if (::unlinkat(parent.Get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    reason = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

// ---- Ownership ----

bool Workspace::IsFileOpFromLocalWorkspace(const FileOperation& operation) const {
  // Lookups below call this while they hold fileOpLock_, so the order is fileOpLock_ before
  // settingsLock_. Code that holds settingsLock_ must not go on to take fileOpLock_.
  std::lock_guard guard(settingsLock_);
  // Both the user and the workspace name must be set and equal. An operation by the same user from
  // another workspace therefore counts as somebody else's.
  return operation.U && settings_.Username && *operation.U == *settings_.Username && operation.W && settings_.Name &&
         *operation.W == *settings_.Name;
}

bool Workspace::IsFileOpFromLocalWorkspaceRepository(const FileOperation& operation, const RepositoryLink& link) const {
  return operation.RL == link.UID() && IsFileOpFromLocalWorkspace(operation);
}

std::optional<std::string> Workspace::EnsureTrailingSlash(const std::optional<std::string>& text) {
  // An empty text goes back unchanged, since out.back() needs at least one character and a lone
  // "/" would turn "no path" into the root. Example: "a\b" becomes "a/b/", while "a/b/" stays as
  // it is.
  if (!text || text->empty()) return text;
  std::string out = *text;
  std::replace(out.begin(), out.end(), '\\', '/');
  if (out.back() != '/') out.push_back('/');
  return out;
}

// ---- Flags ----

void Workspace::SetFileOpFlags(WorkspaceFile& file, const FileOperation& operation, bool local, bool value) {
  if (IsOp(operation, "add")) {
    file.SetFlag(local ? kMarkedForAdd : kMarkedForAddByOther, value);
    // Entry sets the move flag only when the operation has an MS, but exit clears it whether or
    // not the operation passed in has one. The delete branch does the same with MD.
    if (local && (!value || operation.MS)) file.SetFlag(kMarkedAsMoveDestination, value);
  } else if (IsOp(operation, "edit")) {
    file.SetFlag(local ? kCheckedOut : kCheckedOutByOther, value);
    // An edit with an MD is a rename. An edit without one clears the rename flag even on entry.
    file.SetFlag(local ? kMarkedForRename : kMarkedForRenameByOther, value && operation.MD != nullptr);
  } else if (IsOp(operation, "delete")) {
    file.SetFlag(local ? kMarkedForDelete : kMarkedForDeleteByOther, value);
    if (local && (!value || operation.MD)) file.SetFlag(kMarkedAsMoveSource, value);
  } else if (IsOp(operation, "lock")) {
    file.SetFlag(local ? kLocked : kLockedByOther, value);
  } else {
    if (logger_)
      logger_->Error("Don't know how to handle file operation '" + OpName(operation) + "' on file '" +
                     FileText(operation) + "'");
  }
}

// ---- Entry and exit ----

bool Workspace::AddFileOp(RepositoryLink* link, const std::shared_ptr<FileOperation>& operation,
                          std::optional<std::uint64_t> workspaceCLId) {
  // True comes back only for a newly entered operation of this workspace on this link. False
  // covers refusals and duplicates, but also another user's operation that was entered normally,
  // so it must not be read as a failure.
  if (!operation) return false;
  if (!link) {
    DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_AddFileOpRepositoryLinkNull);
    return false;
  }
  // The server's repository path always starts with "/"; anything else names no file of the link.
  if (!operation->F || operation->F->empty() || operation->F->front() != '/') {
    if (logger_)
      logger_->Error("Refused file operation " + std::to_string(operation->SID) + ": '" +
                     PrintablePathText(FileText(*operation)) + "' is not a repository path.");
    return false;
  }
  // GetWorkspaceFile confines the name; a path that leads out of the workspace gives no file.
  const auto file = GetWorkspaceFile(link->WorkspacePath() + *operation->F);
  if (!file) return false;
  {
    // The server reports the same operations again and again; a SID already in the link's table
    // ends here, before flags or disk are touched. Otherwise a repeated own delete would remove a
    // file created anew under that name. The lock is released before the disk work below.
    std::lock_guard guard(fileOpLock_);
    const auto& linkTable = fileOpsByLink_[link->UID()];
    if (linkTable.count(operation->SID) != 0) return false;
    fileOpsById_.emplace(operation->SID, operation);
  }

  const bool local = IsFileOpFromLocalWorkspace(*operation);
  SetFileOpFlags(*file, *operation, local, true);
  if (local && IsOp(*operation, "add")) {
    const auto path = Confine(file->Name(), "the file");
    // The flag follows what is on disk now: an add whose file is missing, or whose path is
    // refused, is entered as not present.
    file->SetFlag(kPresentOnWorkspace, path && disk_.Stat(*path).has_value());
    if (operation->MS)
      DiagLogExtensions::DiagInfo(logger_, DiagTextId::Workspace_Log_FileIsMarkedAsAMoveDestination,
                                  FileText(*operation));
  } else if (local && IsOp(*operation, "edit")) {
    // This runs while the node still has its old name, which is also the name of the disk file
    // until the rename request has run. Setting the new name first would make the node point to a
    // file that is not there yet.
    ReconcileWorkspaceFile(*file);
    // A rename: the node takes the new name (the rename request then renames the disk file).
    if (operation->MD && operation->MD->File) file->SetFileName(*operation->MD->File);
  } else if (local && IsOp(*operation, "delete")) {
    // The delete is carried out on disk as the operation enters. A failure is only logged, and the
    // operation is entered all the same.
    file->SetFlag(kPresentOnWorkspace, false);
    if (const auto path = Confine(file->Name(), "the file")) {
      std::string reason;
      if (!DeleteFileBeneath(workspacePath_, *path, reason))
        DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_FailedToDeleteFile, FileText(*operation),
                                     reason);
    }
    if (operation->MD)
      DiagLogExtensions::DiagInfo(logger_, DiagTextId::Workspace_Log_FileIsMarkedAsAMoveSource, FileText(*operation));
  }

  {
    // The three tables change together under one lock. fileOpWUIDs_ remembers which file's list
    // the operation went into, so RemoveFileOp can find that list without the node. Appending
    // keeps each list in order of entry.
    std::lock_guard guard(fileOpLock_);
    fileOpsByLink_[link->UID()][operation->SID] = operation;
    fileOpsByWUID_[file->WUID()].push_back(operation);
    fileOpWUIDs_[operation->SID] = file->WUID();
  }
  if (!IsFileOpFromLocalWorkspaceRepository(*operation, *link)) return false;

  // A file that is already in a change list stays there, and workspaceCLId is ignored. Otherwise
  // it enters the given list, or the default list 0 when none is given; if 7 is asked for and list
  // 7 is gone, the target becomes 0.
  if (!GetWorkspaceCLContainingFile(file->WUID())) {
    // A change list that is gone in the meantime must not lose the file: it goes to the default one.
    std::uint64_t target = workspaceCLId.value_or(0);
    if (target != 0 && !GetWorkspaceCL(target)) target = 0;
    AddFileToWorkspaceCL(file->WUID(), target);
  }
  if (!IsOp(*operation, "lock")) file->RemoveReconcileHints();
  return true;
}

// True means that the file left the change lists, which are not saved here; false does not mean
// that the operation is still entered. The tables drop their shared pointers while the reference
// is still needed for the flags, so the caller must hold its own pointer to the operation.
bool Workspace::RemoveFileOp(RepositoryLink& link, const FileOperation& operation) {
  const auto file = link.GetWorkspaceFileByRUID(operation.RUID);
  {
    std::lock_guard guard(fileOpLock_);
    fileOpsById_.erase(operation.SID);
    auto linkTable = fileOpsByLink_.find(link.UID());
    // An operation that is not entered under this link ends here, with the file's flags and change
    // lists untouched.
    if (linkTable == fileOpsByLink_.end() || linkTable->second.erase(operation.SID) == 0) return false;
    // The list is the one the operation entered, found by its id (the file node may be gone).
    if (auto entered = fileOpWUIDs_.find(operation.SID); entered != fileOpWUIDs_.end()) {
      if (auto it = fileOpsByWUID_.find(entered->second); it != fileOpsByWUID_.end()) {
        auto& list = it->second;
        auto found =
            std::find_if(list.begin(), list.end(), [&](const FileOpPtr& entry) { return entry->SID == operation.SID; });
        if (found != list.end()) list.erase(found);
        // Empty lists are not kept, so GetAllFileOpsForWUID answers with no value rather than an
        // empty array once the last operation is gone.
        if (list.empty()) fileOpsByWUID_.erase(it);
      }
      fileOpWUIDs_.erase(entered);
    }
  }
  if (!file) return false;

  const bool local = IsFileOpFromLocalWorkspace(operation);
  SetFileOpFlags(*file, operation, local, false);
  // The operation has already left the tables, so the loop sees only what remains. If two others
  // have the file checked out and one reverts, the flag is cleared above and set again from the
  // second.
  if (!local) {
    // Another user's operation of the same kind may still be pending on the file.
    for (const auto& other : GetAllFileOpsForWUID(file->WUID()).value_or(FileOperationArray()))
      if (other->Op == operation.Op && !IsFileOpFromLocalWorkspace(*other)) SetFileOpFlags(*file, *other, false, true);
  }
  // This test needs the flags as they stand after the clearing above. An own add whose disk file
  // is gone, for example, leaves a node that nothing backs any more.
  if (!file->Has(kPresentOnDepot) && !file->Has(kPresentOnWorkspace) && !file->Has(kMarkedForAddByOther))
    RemoveWorkspaceFileIfNecessary(file);
  // The file leaves its list only when no own add, delete or edit mark is left. A lock does not
  // count: removing the lock of a checked-out file keeps it listed, while removing the edit of a
  // locked file takes it out.
  if (file->Has(kMarkedForAdd) || file->Has(kMarkedForDelete) || file->Has(kCheckedOut) || !local) return false;
  RemoveFileFromWorkspaceCLs(file->WUID());
  return true;
}

void Workspace::OnSuccessfullySubmittedFileOperation(RepositoryLink& link, std::uint64_t operationId,
                                                     std::optional<std::int64_t> lastWriteTicks) {
  // This shared pointer keeps the operation alive through RemoveFileOp at the end, which takes it
  // out of the tables.
  const auto operation = GetFileOpById(operationId);
  if (!operation) return;
  const auto file = link.GetWorkspaceFileByRUID(operation->RUID);
  if (!file) return;
  const std::uint64_t wuid = file->WUID();
  auto recordWriteTime = [&] {
    // The time the submit saw before the upload: a file written to during the upload does not
    // pass for the revision it no longer holds, and is looked at again by the next reconcile.
    if (lastWriteTicks) {
      SetLastAccessTimeByWUID(wuid, *lastWriteTicks);
      return;
    }
    const auto path = Confine(file->Name(), "the file");
    const auto info = path ? disk_.Stat(*path) : std::nullopt;
    // Without a time from the submit, the disk is asked; 0 stands for no known time, and
    // SaveNewRepositoryMap leaves such files out of its cache.
    SetLastAccessTimeByWUID(wuid, info ? info->lastWriteTicks : 0);
  };
  if (IsOp(*operation, "add")) {
    // kMarkedForAdd is not cleared here; RemoveFileOp does that through SetFileOpFlags.
    file->SetFlag(kPresentOnDepot, true);
    file->SetFlag(kNewRevisionAvailable, false);
    file->SetFlag(kDeletedAtHead, false);
    file->SetFlag(kModified, false);
    SetFileNotAtLatestRevision(wuid, false);
    SetFileDeletedAtHead(wuid, false);
    recordWriteTime();
  } else if (IsOp(*operation, "edit")) {
    file->SetFlag(kPresentOnDepot, true);
    file->SetFlag(kNewRevisionAvailable, false);
    file->SetFlag(kCheckedOut, false);
    file->SetFlag(kDeletedAtHead, false);
    file->SetFlag(kModified, false);
    SetFileNotAtLatestRevision(wuid, false);
    recordWriteTime();
  } else if (IsOp(*operation, "delete")) {
    // AddFileOp already cleared kPresentOnWorkspace for an own delete, so this flag is what stops
    // RemoveFileOp from treating the node as unneeded.
    file->SetFlag(kPresentOnDepot, true);
    file->SetFlag(kNewRevisionAvailable, false);
    file->SetFlag(kCheckedOut, false);
    file->SetFlag(kMarkedForDelete, false);
    file->SetFlag(kDeletedAtHead, true);
    file->SetFlag(kModified, false);
    SetFileNotAtLatestRevision(wuid, false);
    // The deleted file counts as being at its last known revision: with a RevisionCount of 5, the
    // current number becomes 5. No disk file is left, hence the write time 0.
    SetCurrentFileRevisionNumberByWorkspaceFile(*file, file->RevisionCount());
    SetLastAccessTimeByWUID(wuid, 0);
  } else {
    // A lock also ends up here: it is logged, and its operation is still removed below.
    DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_OnSuccessfullySubmittedFileOperationOp,
                                 file->Name(), OpName(*operation));
  }
  file->RemoveReconcileHints();
  // This comes last because RemoveFileOp decides from the flags set above whether the node stays
  // and whether the file leaves its change list.
  RemoveFileOp(link, *operation);
}

// ---- Lookups ----

std::shared_ptr<FileOperation> Workspace::GetFileOpById(std::uint64_t id) const {
  std::lock_guard guard(fileOpLock_);
  auto it = fileOpsById_.find(id);
  return it == fileOpsById_.end() ? nullptr : it->second;
}

std::optional<FileOperationArray> Workspace::GetAllFileOpsForWUID(std::uint64_t wuid) const {
  std::lock_guard guard(fileOpLock_);
  auto it = fileOpsByWUID_.find(wuid);
  if (it == fileOpsByWUID_.end()) return std::nullopt;
  return it->second;
}

FileOperationArray Workspace::GetAllLocalFileOpsForWUID(std::uint64_t wuid) const {
  FileOperationArray out;
  const auto file = GetWorkspaceFileByWUID(wuid);
  if (!file) return out;
  // The link comes from the file's parent folder; without one, no operation can be matched and the
  // result is empty.
  const RepositoryLink* link = file->Parent() ? file->Parent()->Link() : nullptr;
  std::lock_guard guard(fileOpLock_);
  auto it = fileOpsByWUID_.find(wuid);
  if (it == fileOpsByWUID_.end()) return out;
  for (const auto& operation : it->second)
    if (link && IsFileOpFromLocalWorkspaceRepository(*operation, *link)) out.push_back(operation);
  return out;
}

std::shared_ptr<FileOperation> Workspace::GetFileOpFromLocalUserForWUID(std::uint64_t wuid, std::string_view op) const {
  std::lock_guard guard(fileOpLock_);
  auto it = fileOpsByWUID_.find(wuid);
  if (it == fileOpsByWUID_.end()) return nullptr;
  // The first match in order of entry wins. Unlike GetAllLocalFileOpsForWUID, this does not
  // compare the operation's link.
  for (const auto& operation : it->second)
    if (IsOp(*operation, op) && IsFileOpFromLocalWorkspace(*operation)) return operation;
  return nullptr;
}

bool Workspace::AreThereFileOpsByLocalUserForWorkspaceFile(const WorkspaceFile& file) const {
  // The user name is copied before fileOpLock_ is taken. Only the user is compared, not the
  // workspace, so the same user's operation from another workspace counts too; locks do not.
  // CleanWorkspace keeps a file's node on the strength of this answer.
  const std::optional<std::string> user = Settings().Username;
  std::lock_guard guard(fileOpLock_);
  auto it = fileOpsByWUID_.find(file.WUID());
  if (it == fileOpsByWUID_.end() || !user) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const FileOpPtr& operation) { return operation->U == user && !IsOp(*operation, "lock"); });
}

FileOperationArray Workspace::CopyListOfActiveFileOperations() const {
  // The links are copied before fileOpLock_ is taken. Operations whose link is no longer in that
  // copy are left out, even if their table still exists.
  const auto links = CopyListOfRepositoryLinks();
  FileOperationArray out;
  std::lock_guard guard(fileOpLock_);
  for (const auto& link : links) {
    auto it = fileOpsByLink_.find(link->UID());
    if (it == fileOpsByLink_.end()) continue;
    for (const auto& [id, operation] : it->second) out.push_back(operation);
  }
  return out;
}

FileOperationArray Workspace::CopyFileOpsOfRepositoryLink(std::uint64_t linkUID) const {
  FileOperationArray out;
  std::lock_guard guard(fileOpLock_);
  auto it = fileOpsByLink_.find(linkUID);
  // A link without a table gives the same empty result as a link with no pending operations. The
  // lookup uses find because operator[] would add a table.
  if (it == fileOpsByLink_.end()) return out;
  for (const auto& [id, operation] : it->second) out.push_back(operation);
  return out;
}

std::vector<std::uint64_t> Workspace::GetFileOpIDsOfRepositoryLink(std::uint64_t linkUID) const {
  std::vector<std::uint64_t> out;
  std::lock_guard guard(fileOpLock_);
  auto it = fileOpsByLink_.find(linkUID);
  if (it == fileOpsByLink_.end()) return out;
  for (const auto& [id, operation] : it->second) out.push_back(id);
  return out;
}

}  // namespace tavrin
