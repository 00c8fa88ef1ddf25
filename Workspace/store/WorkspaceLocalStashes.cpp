// Local stashes: the state of a workspace change list's own operations with copies of its added and
// edited files, kept on this machine only. A saved revision of a workspace change list is such a
// stash, marked as a change-list revision; saving again keeps the earlier state as the new stash's
// previous revision.
//
// Each stash revision's files lie below "<stash root>/Local/<GUID>/" at their workspace-relative
// names. A GUID reaches a path only as one checked path component, and files are written beneath
// that folder only (no ".." and no link leads out).
#include <fcntl.h>

#include <algorithm>
#include <filesystem>

#include "Common/files/ConfinedFolder.h"
#include "Common/text/Text.h"
#include "TavrinSCM/TavrinStringExtension.h"
#include "Workspace/Workspace.h"

namespace fs = std::filesystem;

namespace tavrin {

namespace {

// Only adds and edits have file content to copy. Every other operation, or one without an Op, is
// listed in the stash with no size, MD5 or copied file.
bool IsContentOp(const std::optional<std::string>& op) { return op && (*op == "add" || *op == "edit"); }

// Local clock ticks (without the kind bits), as a stash's Timestamp carries them.
std::int64_t LocalTicksNow() {
  const std::int64_t utc = DateTime::UtcNow().Ticks;
  // The offset is widened to 64 bits before it is multiplied, as the ticks of a few hours can
  // exceed 32 bits. An offset of 120 minutes adds 7200 seconds' worth of ticks.
  return utc + std::int64_t(DateTime::LocalOffsetMinutesAtUtc(utc)) * 60 * DateTime::TicksPerSecond;
}

}  // namespace

// Gives nothing when there is no stash root or the GUID is not a single path component, so callers
// must check before touching the disk. A missing GUID is tested as empty text.
std::optional<std::string> Workspace::GetPathToLocalStash(const StashChangeList& stash) const {
  const auto root = StashRootPath();
  std::string reason;
  const auto guid = PathComponent::Make(stash.GUID.value_or(""), &reason);
  if (!root || !guid) {
    // StashRootPath logs its own refusal, so this warning is only for a bad GUID under a good
    // root.
    if (logger_ && root) logger_->Warn("A stash GUID that is no file name is refused: " + reason);
    return std::nullopt;
  }
  return *root + "/Local/" + guid->str();
}

// Removes the stash's folder and its entry in the table in memory, but does not write the list;
// the caller saves it. The recursion passes false because the history is flat: the stash holds all
// its earlier revisions directly. The caller must hold its own reference to the stash, since
// erasing the entry may release the table's.
void Workspace::DeleteLocalStashFiles(const StashChangeList& stash, bool withEarlierRevisions) {
  if (withEarlierRevisions)
    for (const auto& earlier : stash.PreviousRevisions.value_or(StashChangeList::RevisionList()))
      if (earlier) DeleteLocalStashFiles(*earlier, false);
  if (const auto folder = GetPathToLocalStash(stash)) {
    std::error_code error;
    // remove_all never follows a symbolic link it meets; it removes the link itself.
    fs::remove_all(*folder, error);
    if (error)
      DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_FailedToDeleteStashItemDirectoryAtException,
                                   *folder, error.message());
  }
  // This runs even when no folder path could be built, so a stash with an unusable path can still
  // leave the table.
  if (stash.GUID) {
    std::lock_guard guard(stashLock_);
    localStashes_.erase(*stash.GUID);
  }
}

// Stops at the first failure and leaves what it has copied so far; the caller then clears the
// folder with DeleteLocalStashFiles. StashOperations must be set and hold no null entries.
bool Workspace::CopyFilesToLocalStash(StashChangeList& stash, Request& request) {
  const auto folder = GetPathToLocalStash(stash);
  if (!folder) return false;
  std::error_code error;
  const ConfinedFolder target = ConfinedFolder::Open(*folder, true, error);
  if (!target.IsOpen()) {
    DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_FailedToCreateDirectoryException, *folder,
                                 ConfinedFolder::Describe(error));
    return false;
  }
  auto& operations = *stash.StashOperations;
  const auto count = static_cast<std::int64_t>(operations.size());
  for (std::int64_t index = 0; index < count; ++index) {
    // A reference into the list, because the entry itself may be swapped for a corrected one
    // below.
    auto& operation = operations[static_cast<std::size_t>(index)];
    if (!IsContentOp(operation->Op)) continue;
    const std::string name = operation->WorkspaceFile.value_or("");
    // The position counts all operations, not just the copied ones: for edit, delete, add it
    // reports 0 and then 2, out of 3.
    request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_StashingFiles),
                                  Text::Get(UserTextId::Workspace_Status_ProgressCountTotal, index, count) + " " + name);
    const auto path = Confine(name, "the stashed file");
    // An empty path has no file name to create, so it is refused like one that cannot be confined.
    if (!path || path->empty()) {
      DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_FailedToStashFileBecauseItDoesNotExist, name);
      return false;
    }
    UniqueFd parent = target.OpenFolder(path->Parent(), true, error);
    UniqueFd out;
    if (parent) {
      const std::string leaf(path->FileName());
      // O_NOFOLLOW makes the open fail if the last name is a symbolic link, rather than write
      // through it. O_TRUNC drops any content already there, and the process's umask narrows the
      // 0666 mode.
      out = UniqueFd(::openat(parent.Get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!out) error = std::error_code(errno, std::generic_category());
    }
    // Reached both when the parent folder could not be opened and when the file could not; error
    // holds the cause of whichever failed.
    if (!out) {
      DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_FailedToCreateDirectoryException,
                                   path->Parent().JoinTo(*folder), ConfinedFolder::Describe(error));
      return false;
    }
    std::int64_t size = 0;
    UInt128 md5 = 0;
    std::string reason;
    const auto outcome = disk_.CopyTo(*path, out.Get(), size, md5, reason);
    if (outcome == WorkspaceDisk::CopyOutcome::Missing) {
      DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_FailedToStashFileBecauseItDoesNotExist, name);
      return false;
    }
    if (outcome != WorkspaceDisk::CopyOutcome::Copied) {
      DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_FailedToCreateDirectoryException,
                                   path->Parent().JoinTo(*folder), reason);
      return false;
    }
    // A file changed since it was checked: the stash records what it holds.
    if (operation->FS != size || operation->MD5 != md5) {
      // The entry is replaced by a changed copy, so other holders of the old one see no change. If
      // a file had 120 bytes when it was hashed and 150 when it was copied, the new entry says 150
      // with the MD5 of the copy.
      auto copied = std::make_shared<StashChangeList::Operation>(*operation);
      copied->FS = size;
      copied->MD5 = md5;
      operation = std::move(copied);
    }
  }
  return true;
}

// Works in an order that can be undone: check and hash the files, get an id, copy the files, swap
// the table entry, save the list, and only then remove replaced files. Until the swap, a failure
// needs at most the new folder removed.
StashChangeListResult Workspace::StashWorkspaceChangeList(RequestStashChangeList& request) {
  const WorkspaceDesc settings = Settings();
  const std::string user = settings.Username.value_or("");
  const std::string workspaceName = settings.Name.value_or("");
  if (!request.SourceChangeList || request.SourceChangeList->User.value_or("") != user)
    return StashChangeListResult(ResultCode::InvalidParameters);
  if (!request.Local) {
    StashChangeListResult refused(ResultCode::Failed);
    refused.Msg = "Stashes kept on the server cannot be made by this workspace yet.";
    return refused;
  }
  const WorkspaceCL& source = *request.SourceChangeList;

  // The change list's own operations, with the size and MD5 of each added or edited file.
  auto stash = std::make_shared<StashChangeList>();
  // Errors are gathered over all files so that they are reported together; a single one still
  // fails the whole stash.
  std::vector<FileOperationError> errors;
  const auto wuids = source.GetCopyOfAllFileWUIDs();
  const auto total = static_cast<std::int64_t>(wuids.size());
  std::int64_t n = 0;
  for (const std::uint64_t wuid : wuids) {
    // Cancelling is checked before each file while nothing has been allocated or written, so there
    // is nothing to undo.
    if (request.Cancel) return StashChangeListResult(ResultCode::FileTransferCanceled);
    const auto operations = GetAllFileOpsForWUID(wuid);
    if (!operations) continue;
    const auto file = GetWorkspaceFileByWUID(wuid);
    if (!file) {
      errors.emplace_back(std::string("Invalid WUID"), ResultCode::InvalidParameters);
      continue;
    }
    ++n;
    for (const auto& operation : *operations) {
      // A file can carry operations of other users or workspaces; those do not belong in this
      // stash.
      if (!operation || operation->U.value_or("") != user || operation->W.value_or("") != workspaceName) continue;
      auto entry = std::make_shared<StashChangeList::Operation>();
      entry->Repository = operation->Repo;
      entry->Branch = operation->B;
      entry->File = operation->F;
      entry->RUID = operation->RUID;
      entry->WorkspaceFile = file->Name();
      entry->WUID = wuid;
      entry->RepositoryLinkUID = operation->RL;
      entry->Op = operation->Op;
      // R is unsigned, so a negative revision number is raised to 0; -1 would otherwise become
      // 4294967295.
      entry->R = static_cast<std::uint32_t>(std::max(0, GetCurrentFileRevisionNumberByWUID(wuid)));
      if (IsContentOp(operation->Op)) {
        const auto path = Confine(file->Name(), "the stashed file");
        // The path must be confined, the file marked present, and both Stat and Hash must succeed.
        // If any step fails, md5 is empty and the file is reported as missing, so onDisk is set
        // whenever md5 is.
        const auto onDisk = path && file->Has(kPresentOnWorkspace) ? disk_.Stat(*path) : std::nullopt;
        const auto md5 = onDisk ? disk_.Hash(*path) : std::nullopt;
        if (!md5) {
          errors.emplace_back(operation->F.value_or(""), ResultCode::FileDoesNotExist);
          DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_FileOperationsOnFileIsInvalidBecauseTheFileIsMissing,
                                       operation->Op.value_or(""), operation->F.value_or(""));
          continue;
        }
        entry->FS = onDisk->size;
        entry->MD5 = *md5;
      }
      request.OverrideStatusMessage(
          true, Text::Get(UserTextId::Workspace_Status_PreparingStashFiles),
          Text::Get(UserTextId::Workspace_Status_ProgressCountTotal, n, total) + " " + file->Name());
      stash->StashOperations->push_back(std::move(entry));
    }
  }
  if (!errors.empty()) {
    RaiseFileOperationErrors(errors);
    for (const FileOperationError& error : errors)
      DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_FileOperationErrorCode,
                                   error.File.value_or(std::string()), ResultCodeName(error.ErrorCode));
    DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_OperationFailedOnFiles,
                                 static_cast<std::int64_t>(errors.size()));
    return StashChangeListResult(ResultCode::Failed);
  }

  // Even a local stash takes its id from the server. Asking only after the checks means that a
  // stash with missing files uses up no id.
  if (!client_) return StashChangeListResult(ResultCode::ConnectionLost);
  const AllocateServerIdResult id = client_->AllocateServerId();
  if (id.Code != ResultCode::Ok) return StashChangeListResult(id.Code);
  stash->Id = id.Id;
  stash->Workspace = workspaceName;
  stash->User = user;
  stash->Description = request.Description;
  stash->Timestamp = LocalTicksNow();
  stash->IsLocal = true;
  // A fresh GUID gives each revision its own folder, so copying never overwrites the files of the
  // stash being revised.
  stash->GUID = NewGuidString();
  stash->RepositoryMap = settings.RepositoryMap;
  stash->StashBinding = source.StashBinding;
  stash->IsChangeListRevision = request.ChangeListRevision;
  stash->Owners = request.Owners;
  stash->Reviewers = request.Reviewers;
  const std::int32_t self = TavrinStringExtension::TavrinHashCode(user);
  // Owners are kept as name hashes. The user's own is added only if absent: with own hash 9, a
  // list of 5 becomes 5, 9, while 5, 9 stays as it is.
  if (std::find(stash->Owners->begin(), stash->Owners->end(), self) == stash->Owners->end())
    stash->Owners->push_back(self);

  if (!CopyFilesToLocalStash(*stash, request)) {
    DeleteLocalStashFiles(*stash, false);
    return StashChangeListResult(ResultCode::Failed);
  }

  // The stash named by the target GUID becomes the new one's earlier revision, or goes with replace.
  const auto existing = request.TargetStashGUID.empty() ? nullptr : GetLocalStashByGUID(request.TargetStashGUID);
  StashChangeListMap before;
  {
    std::lock_guard guard(stashLock_);
    before = localStashes_;
  }
  if (existing && !request.Replace) {
    // The old stash is copied without its own history, which moves to the new stash with the copy
    // added last. Saving A, B and C in turn gives C the list A, B, oldest first and never nested.
    auto earlier = std::make_shared<StashChangeList>(*existing);
    earlier->PreviousRevisions = StashChangeList::RevisionList();
    stash->PreviousRevisions = existing->PreviousRevisions.value_or(StashChangeList::RevisionList());
    stash->PreviousRevisions->push_back(std::move(earlier));
  }
  {
    std::lock_guard guard(stashLock_);
    // The old entry goes and the new one arrives under one lock, so no reader sees both or
    // neither.
    if (existing) localStashes_.erase(request.TargetStashGUID);
    localStashes_[*stash->GUID] = stash;
  }
  if (!SaveLocalStashItems()) {
    // The list on disk still names the old stash: so does the table, and the new files go.
    {
      std::lock_guard guard(stashLock_);
      localStashes_ = std::move(before);
    }
    // Earlier revisions must be left alone here: the new stash may already list the old one, whose
    // files the restored table still needs.
    DeleteLocalStashFiles(*stash, false);
    return StashChangeListResult(ResultCode::Failed);
  }
  // Only once the list no longer names them are the replaced stash's files removed.
  if (existing && request.Replace) {
    // Replacing also drops the history, so the folders of the old stash's earlier revisions go
    // too.
    DeleteLocalStashFiles(*existing, true);
  }

  if (request.UpdateChangeListDescription && source.Id != 0) {
    // The source in the request can be a clone, so the live list is looked up by its id. The
    // default list, id 0, keeps its description.
    if (const auto live = GetWorkspaceCL(source.Id))
      ChangeWorkspaceCLs([&] { live->Description = request.Description; });
  }
  Raise(kChangeListsUpdated);
  Save();
  return StashChangeListResult(ResultCode::Ok, stash);
}

TavrinResult Workspace::DeleteStash(RequestDeleteStash& request) {
  const auto stash = GetStashItemByGuid(request.StashGUID);
  if (!stash) {
    DiagLogExtensions::DiagWarn(logger_, DiagTextId::Workspace_Log_FailedToFindStashChangeListWithGUID,
                                request.StashGUID);
    return TavrinResult(ResultCode::InvalidParameters);
  }
  if (stash->IsLocal) {
    // This also takes the entry out of the table, so it has to come before the list is saved.
    DeleteLocalStashFiles(*stash, true);
    SaveLocalStashItems();
    Raise(kChangeListsUpdated);
    return TavrinResult(ResultCode::Ok);
  }
  if (!client_) return TavrinResult(ResultCode::ConnectionLost);
  const TavrinResult result = client_->DeleteStash(request.StashGUID);
  // The entry of a server stash is not erased here; the synchronisation drops it once the server
  // no longer lists it.
  if (result.Code == ResultCode::Ok) UpdateActiveRemoteStashes();
  Raise(kChangeListsUpdated);
  return result;
}

// ---- Type 7: a local revision of a change list ----

std::shared_ptr<const TavrinResult> Workspace::SaveLocalChangeListRevision(RequestSaveLocalChangeListRevision& request) {
  auto changeList = ResolveWorkspaceCL(request.ChangeList);
  if (!changeList) return std::make_shared<TavrinResult>(ResultCode::InvalidParameters);
  if (changeList->Id == 0) {
    // The default list cannot carry revisions: its files move to a new list first.
    const std::uint64_t id = FindNewChangeListId();
    if (id == 0) return std::make_shared<TavrinResult>(ResultCode::ConnectionLost);
    const auto created = CreateWorkspaceCL(id, request.Description);
    if (!created) return std::make_shared<TavrinResult>(ResultCode::ConnectionLost);
    RequestMoveFileOpsToWorkspaceCL move;
    move.TargetChangeList = created->CloneMe();
    move.FileWUIDs = changeList->GetCopyOfAllFileWUIDs();
    move.Description = request.Description;
    const TavrinResult moved = MoveFileOpsToWorkspaceCL(move);
    if (moved.Code != ResultCode::Ok) return std::make_shared<TavrinResult>(moved);
    // From here on the new list is the one being saved, and the request is updated to name it as
    // well.
    changeList = created;
    request.ChangeList = created->CloneMe();
  }

  auto stash = std::make_shared<RequestStashChangeList>();
  // On the first save the list has no revision GUID; a new one matches no stash, so the history
  // starts empty.
  stash->TargetStashGUID = changeList->RevisionStashGUID.value_or(NewGuidString());
  stash->SourceChangeList = changeList->CloneMe();
  stash->Description = request.Description;
  stash->Local = true;
  stash->ChangeListRevision = true;
  stash->Replace = false;
  stash->UpdateChangeListDescription = true;
  auto result = RunInline(request, stash, [&] {
    return std::make_shared<StashChangeListResult>(StashWorkspaceChangeList(*stash));
  });
  // A null or different kind of result makes this null, and the change list then keeps its old
  // revision data.
  const auto* stashed = dynamic_cast<const StashChangeListResult*>(result.get());
  ChangeWorkspaceCLs([&] {
    if (stashed && stashed->Code == ResultCode::Ok && stashed->NewStashChangeList) {
      changeList->Description = request.Description;
      changeList->RevisionCount = stashed->NewStashChangeList->NumRevisions();
      // Each save stores the stash under a new GUID, so the list must follow it. If it kept the
      // old one, the next save would find no stash there and start a new history.
      changeList->RevisionStashGUID = stashed->NewStashChangeList->GUID;
    }
  });
  Raise(kChangeListsUpdated);
  return result;
}

}  // namespace tavrin
