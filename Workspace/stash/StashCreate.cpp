// Making, editing and deleting stashes (types 49 to 51).
//
// A stash holds the state of a workspace change list's own operations with the content of its added
// and edited files. A local stash copies those files below "<stash root>/Local/<GUID>/"; the
// stash named by the target GUID becomes the new one's earlier revision (or goes, with replace).
// A remote stash copies them to a staging folder of the workspace first, so that the bytes pushed
// to the file server are exactly the ones whose size and MD5 the record carries; the server then
// stores the record and hands out a push contract for the copies.
#include <fcntl.h>

#include <algorithm>
#include <filesystem>

#include "Client/TavrinClient.h"
#include "Common/base/TavrinStringExtension.h"
#include "Common/files/ConfinedFolder.h"
#include "Common/files/ScopedFolder.h"
#include "Common/text/Text.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/disk/WorkspaceDisk.h"
#include "Workspace/stash/StashHost.h"
#include "Workspace/stash/WorkspaceStashes.h"

namespace fs = std::filesystem;

namespace tavrin {

namespace {

// The one test for operations that carry file content. BuildStashOperations hashes by it,
// CopyFilesToFolder copies by it and SubmitRemoteStash stages by it, so a further kind of content
// operation belongs here and not in those methods. An operation without a kind counts as having no
// content.
bool IsStashedContentOp(const std::optional<std::string>& op) { return op && (*op == "add" || *op == "edit"); }

// Local clock ticks (without the kind bits), as a stash's Timestamp carries them.
std::int64_t LocalTicksNow() {
  // The offset is asked for the same instant that is converted, so the daylight saving in force
  // then applies. With an offset of 120 minutes, 120 * 60 = 7200 seconds' worth of ticks is added;
  // the cast keeps that product in 64 bits.
  const std::int64_t utc = DateTime::UtcNow().Ticks;
  return utc + std::int64_t(DateTime::LocalOffsetMinutesAtUtc(utc)) * 60 * DateTime::TicksPerSecond;
}

}  // namespace

// Copies the content of the added and edited entries below the folder, keeping their
// workspace-relative paths, and corrects the stash's records to match the copies. StashOperations
// must be set. The first file that fails ends the copying with false; what was copied before it
// stays in the folder, and StoreLocalStash deletes it through DeleteLocalStashFiles.
bool WorkspaceStashes::CopyFilesToFolder(StashChangeList& stash, const std::string& folder, Request& request) {
  const auto* logger = host_.Logger();
  std::error_code error;
  const ConfinedFolder target = ConfinedFolder::Open(folder, true, error);
  if (!target.IsOpen()) {
    DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToCreateDirectoryException, folder,
                                 ConfinedFolder::Describe(error));
    return false;
  }
  auto& operations = *stash.StashOperations;
  const auto count = static_cast<std::int64_t>(operations.size());
  for (std::int64_t index = 0; index < count; ++index) {
    auto& operation = operations[static_cast<std::size_t>(index)];
    // Entries of other kinds stay in the record but have no file in the folder.
    if (!IsStashedContentOp(operation->Op)) continue;
    const std::string name = operation->WorkspaceFile.value_or("");
    request.OverrideStatusMessage(
        true, Text::Get(UserTextId::Workspace_Status_StashingFiles),
        Text::Get(UserTextId::Workspace_Status_ProgressCountTotal, index, count) + " " + name);
    // The name is turned into a checked relative path before it is used on either side: the same
    // path finds the source in the workspace and the place of the copy below the folder.
    const auto path = host_.Confine(name, "the stashed file");
    if (!path || path->empty()) {
      DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToStashFileBecauseItDoesNotExist, name);
      return false;
    }
    UniqueFd parent = target.OpenFolder(path->Parent(), true, error);
    UniqueFd out;
    if (parent) {
      const std::string leaf(path->FileName());
      // The file is opened relative to the parent's descriptor, so the folder's path is not
      // resolved a second time. O_NOFOLLOW makes the open fail when the last component is a
      // symbolic link, and O_TRUNC empties a file that is already there.
      out = UniqueFd(::openat(parent.Get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
      // errno is taken at once, before another call can overwrite it. When the parent could not be
      // opened this is skipped, and the log below shows the error handed to OpenFolder.
      if (!out) error = std::error_code(errno, std::generic_category());
    }
    if (!out) {
      DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToCreateDirectoryException,
                                   path->Parent().JoinTo(folder), ConfinedFolder::Describe(error));
      return false;
    }
    std::int64_t size = 0;
    UInt128 md5 = 0;
    std::string reason;
    const auto outcome = host_.Disk().CopyTo(*path, out.Get(), size, md5, reason);
    // The file can vanish after BuildStashOperations has hashed it; that is logged like a name
    // that could not be confined, while other copy failures carry their own reason.
    if (outcome == WorkspaceDisk::CopyOutcome::Missing) {
      DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToStashFileBecauseItDoesNotExist, name);
      return false;
    }
    if (outcome != WorkspaceDisk::CopyOutcome::Copied) {
      DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToCreateDirectoryException,
                                   path->Parent().JoinTo(folder), reason);
      return false;
    }
    // A file changed since it was checked: the stash records what it holds.
    if (operation->FS != size || operation->MD5 != md5) {
      // The reference points into the stash's list, so the assignment below swaps the entry for
      // the corrected copy and leaves the old record object as it was. If BuildStashOperations saw
      // 10 bytes and the copy gave 12, the new entry has FS = 12 and the copy's MD5.
      auto copied = std::make_shared<StashChangeList::Operation>(*operation);
      copied->FS = size;
      copied->MD5 = md5;
      operation = std::move(copied);
    }
  }
  return true;
}

// Makes up the operation a file would have if the user had opened it, for BuildStashOperations to
// treat like a real one. The result is null when the file has no link or is not present in the
// workspace, and the file is then left out of the backup.
std::shared_ptr<FileOperation> WorkspaceStashes::UnopenedFileOperation(const WorkspaceFile& file) const {
  const RepositoryLink* link = file.Parent() ? file.Parent()->Link() : nullptr;
  if (!link || !file.Has(kPresentOnWorkspace)) return nullptr;
  const WorkspaceDesc settings = host_.Settings();
  // A file the depot has but whose head revision is deleted becomes an "add", since there is no
  // live head to edit. The revision is held at 0 or above before the cast: -1 would otherwise turn
  // into 4294967295.
  auto operation = std::make_shared<FileOperation>(
      link->Repository(), link->Branch(), link->UID(), settings.Name.value_or(""),
      link->WorkspaceNameToRepositoryName(file.Name()), file.RUID(),
      file.Has(kPresentOnDepot) && !file.Has(kDeletedAtHead) ? "edit" : "add",
      static_cast<std::uint32_t>(std::max(0, host_.GetCurrentFileRevisionNumberByWUID(file.WUID()))));
  // BuildStashOperations keeps only operations of the settings' user, so without this name the
  // made-up operation would be filtered out again.
  operation->U = settings.Username;
  return operation;
}

// Turns the change list's files into stash entries, one for each operation of this user in this
// workspace. Nothing is returned, with refusal set, on a cancel or when one or more files failed;
// an empty list is a success. Failures are gathered over the whole change list first, so that they
// are reported together.
std::optional<StashChangeList::OperationList> WorkspaceStashes::BuildStashOperations(const WorkspaceCL& source,
                                                                                     bool withUnopenedFiles,
                                                                                     Request& request,
                                                                                     ResultCode& refusal) {
  const WorkspaceDesc settings = host_.Settings();
  const std::string user = settings.Username.value_or("");
  const std::string workspaceName = settings.Name.value_or("");
  StashChangeList::OperationList operations;
  std::vector<FileOperationError> errors;
  const auto wuids = source.GetCopyOfAllFileWUIDs();
  const auto total = static_cast<std::int64_t>(wuids.size());
  std::int64_t n = 0;
  for (const std::uint64_t wuid : wuids) {
    // Asked before each file, since hashing the files can take long. A cancel drops the entries
    // built so far and raises no file errors, not even those already gathered.
    if (request.Cancel) {
      refusal = ResultCode::FileTransferCanceled;
      return std::nullopt;
    }
    auto fileOperations = host_.GetAllFileOpsForWUID(wuid);
    const auto file = host_.GetWorkspaceFileByWUID(wuid);
    // Both the user and the workspace must match: an operation the same user has on the file in
    // another workspace does not make it opened here. Operations of others may be replaced by the
    // made-up one below, because the loop over the operations would skip them anyway.
    const bool own = fileOperations && std::any_of(fileOperations->begin(), fileOperations->end(), [&](const auto& op) {
                       return op && op->U.value_or("") == user && op->W.value_or("") == workspaceName;
                     });
    if (!own && withUnopenedFiles && file) {
      // A backup keeps a changed file the user never opened as an edit of it (an add when the
      // depot does not have it), so that its content is not lost.
      if (const auto unopened = UnopenedFileOperation(*file)) fileOperations = FileOperationArray{unopened};
    }
    // A file without operations is passed over silently. One that has operations but no node is an
    // error, and refuses the stash in the end.
    if (!fileOperations) continue;
    if (!file) {
      errors.emplace_back(std::string("Invalid WUID"), ResultCode::InvalidParameters);
      continue;
    }
    // Counts files, not entries, and leaves out those skipped above. With 5 files of which one has
    // no operations, the status ends at 4 of 5.
    ++n;
    for (const auto& operation : *fileOperations) {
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
      // This is the revision the workspace has now, not one taken from the operation; negative
      // values become 0 before the unsigned cast.
      entry->R = static_cast<std::uint32_t>(std::max(0, host_.GetCurrentFileRevisionNumberByWUID(wuid)));
      // Other operations are entered without a look at the disk, so a file that is no longer there
      // does not hold them up.
      if (IsStashedContentOp(operation->Op)) {
        const auto path = host_.Confine(file->Name(), "the stashed file");
        // Each step runs only if the one before gave a value: no checked path or no presence flag
        // means no Stat, and no Stat means no Hash. The single test of md5 below therefore covers
        // all these failures.
        const auto onDisk = path && file->Has(kPresentOnWorkspace) ? host_.Disk().Stat(*path) : std::nullopt;
        const auto md5 = onDisk ? host_.Disk().Hash(*path) : std::nullopt;
        if (!md5) {
          errors.emplace_back(operation->F.value_or(""), ResultCode::FileDoesNotExist);
          DiagLogExtensions::DiagError(host_.Logger(),
                                       DiagTextId::Workspace_Log_FileOperationsOnFileIsInvalidBecauseTheFileIsMissing,
                                       operation->Op.value_or(""), operation->F.value_or(""));
          continue;
        }
        entry->FS = onDisk->size;
        entry->MD5 = *md5;
      }
      request.OverrideStatusMessage(
          true, Text::Get(UserTextId::Workspace_Status_PreparingStashFiles),
          Text::Get(UserTextId::Workspace_Status_ProgressCountTotal, n, total) + " " + file->Name());
      operations.push_back(std::move(entry));
    }
  }
  // One failed file refuses the whole stash, so that a stash never silently lacks part of its
  // change list.
  if (!errors.empty()) {
    host_.RaiseFileOperationErrors(errors);
    for (const FileOperationError& error : errors)
      DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_FileOperationErrorCode,
                                   error.File.value_or(std::string()), ResultCodeName(error.ErrorCode));
    DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_OperationFailedOnFiles,
                                 static_cast<std::int64_t>(errors.size()));
    refusal = ResultCode::Failed;
    return std::nullopt;
  }
  return operations;
}

// Builds the record from the change list and the settings, then lets StoreLocalStash or
// SubmitRemoteStash complete and keep it. The change list must belong to the settings' user. Only
// after the stash is stored are the change list's description and the workspace's settings
// touched.
StashChangeListResult WorkspaceStashes::StashWorkspaceChangeList(RequestStashChangeList& request) {
  const WorkspaceDesc settings = host_.Settings();
  const std::string user = settings.Username.value_or("");
  if (!request.SourceChangeList || request.SourceChangeList->User.value_or("") != user)
    return StashChangeListResult(ResultCode::InvalidParameters);
  const WorkspaceCL& source = *request.SourceChangeList;

  // Read only when no operations came back; BuildStashOperations sets it on each of those paths,
  // so the initial Ok is never returned.
  ResultCode refusal = ResultCode::Ok;
  auto operations = BuildStashOperations(source, request.BackupOfUnopenedFiles, request, refusal);
  if (!operations) return StashChangeListResult(refusal);

  auto stash = std::make_shared<StashChangeList>();
  stash->StashOperations = std::move(*operations);
  stash->Workspace = settings.Name;
  stash->User = user;
  stash->Description = request.Description;
  stash->Timestamp = LocalTicksNow();
  stash->IsLocal = request.Local;
  // Final for a local stash, where it also names the folder. SubmitRemoteStash gives the record
  // another GUID.
  stash->GUID = NewGuidString();
  stash->RepositoryMap = settings.RepositoryMap;
  // The binding ties the stash to its change list: GetAssociatedStashItemsForLocalChangeList finds
  // the stashes of a list by comparing it.
  stash->StashBinding = source.StashBinding;
  stash->IsChangeListRevision = request.ChangeListRevision;
  stash->Owners = request.Owners;
  stash->Reviewers = request.Reviewers;
  // Owners are held as hash codes of user names. The user is added unless already among them, so
  // the code is not listed twice.
  const std::int32_t self = TavrinStringExtension::TavrinHashCode(user);
  if (std::find(stash->Owners->begin(), stash->Owners->end(), self) == stash->Owners->end())
    stash->Owners->push_back(self);

  StashChangeListResult result = request.Local ? StoreLocalStash(request, stash) : SubmitRemoteStash(request, stash);
  if (result.Code != ResultCode::Ok) return result;

  if (request.UpdateChangeListDescription && source.Id != 0) {
    // The list is looked up again by its id because the description must go to the live record.
    // Nothing is changed when the workspace no longer has it.
    if (const auto live = host_.GetWorkspaceCL(source.Id))
      host_.ChangeWorkspaceCLs([&] { host_.SetWorkspaceCLDescription(*live, request.Description); });
  }
  host_.RaiseChangeListsUpdated();
  host_.Save();
  return result;
}

// Works in an order that can be undone: files first, then the table, then the list on disk, and
// the replaced stash's files last. Until the list is saved, the old stash still has its files and
// can be put back.
StashChangeListResult WorkspaceStashes::StoreLocalStash(RequestStashChangeList& request,
                                                        std::shared_ptr<StashChangeList> stash) {
  TavrinClient* client = host_.SessionClient();
  if (!client) return StashChangeListResult(ResultCode::ConnectionLost);
  // A local stash takes its id from the server too, so it cannot be made without a connection.
  // Asking first means a refusal leaves no files behind.
  const AllocateServerIdResult id = client->AllocateServerId();
  if (id.Code != ResultCode::Ok) return StashChangeListResult(id.Code);
  stash->Id = id.Id;

  const auto folder = GetPathToLocalStash(*stash);
  if (!folder || !CopyFilesToFolder(*stash, *folder, request)) {
    DeleteLocalStashFiles(*stash, false);
    return StashChangeListResult(ResultCode::Failed);
  }

  // The stash named by the target GUID becomes the new one's earlier revision, or goes with replace.
  const auto existing = request.TargetStashGUID.empty() ? nullptr : GetLocalStashByGUID(request.TargetStashGUID);
  // The table as it was, for the case that the save fails. Restoring it puts back the whole table,
  // so nothing else may change local_ in between. The copy shares the records, which stays correct
  // because they are replaced and not changed in place.
  StashChangeListMap before;
  {
    std::lock_guard guard(lock_);
    before = local_;
  }
  if (existing && !request.Replace) {
    // The chain is kept flat, oldest first: if B has the earlier revision A, the new stash C gets
    // A and then a copy of B with an empty list. DeleteLocalStashFiles goes only one level down
    // and relies on this. The copy keeps B's GUID, by which its folder is found.
    auto earlier = std::make_shared<StashChangeList>(*existing);
    earlier->PreviousRevisions = StashChangeList::RevisionList();
    stash->PreviousRevisions = existing->PreviousRevisions.value_or(StashChangeList::RevisionList());
    stash->PreviousRevisions->push_back(std::move(earlier));
  }
  {
    std::lock_guard guard(lock_);
    // The old entry leaves and the new one enters under one lock, so a reader never sees both or
    // neither.
    if (existing) local_.erase(request.TargetStashGUID);
    local_[*stash->GUID] = stash;
  }
  if (!SaveLocalStashItems()) {
    // The list on disk still names the old stash: so does the table, and the new files go.
    {
      std::lock_guard guard(lock_);
      local_ = std::move(before);
    }
    DeleteLocalStashFiles(*stash, false);
    return StashChangeListResult(ResultCode::Failed);
  }
  // Only once the list no longer names them are the replaced stash's files removed.
  if (existing && request.Replace) DeleteLocalStashFiles(*existing, true);
  return StashChangeListResult(ResultCode::Ok, stash);
}

// Stages the files, submits the record, pushes the copies under the contract the server returned,
// and refreshes the remote table. A failure of the copying, submitting or pushing ends it there,
// with the server's code and message where there are any.
StashChangeListResult WorkspaceStashes::SubmitRemoteStash(RequestStashChangeList& request,
                                                          std::shared_ptr<StashChangeList> stash) {
  stash->Id = 0;
  // With a target GUID the stash is submitted under that very GUID; the one made in
  // StashWorkspaceChangeList is dropped in either case.
  stash->GUID = request.TargetStashGUID.empty() ? NewGuidString() : request.TargetStashGUID;
  // The files are pushed from copies, so that what reaches the file server is what was hashed.
  const bool withContent =
      std::any_of(stash->StashOperations->begin(), stash->StashOperations->end(),
                  [](const auto& operation) { return operation && IsStashedContentOp(operation->Op); });
  // Declared at this level because PushFiles still reads the copies near the end. A stash with no
  // added or edited file needs no staging folder, and its path stays empty.
  const ScopedFolder staging(withContent ? host_.MetadataRoot() + "StashUploads/" + NewGuidString() : "");
  // The copying has to come before SubmitStash: it may correct sizes and MD5s in the record, and
  // the server must be sent the corrected ones.
  if (withContent && !CopyFilesToFolder(*stash, staging.Path(), request))
    return StashChangeListResult(ResultCode::Failed);

  request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_SubmittingStashToServer), std::nullopt);
  TavrinClient* client = host_.SessionClient();
  if (!client) return StashChangeListResult(ResultCode::ConnectionLost);
  const SubmitFileOpsResult submitted = client->SubmitStash(*stash, request.Replace);
  if (submitted.Code != ResultCode::Ok) {
    StashChangeListResult refused(submitted.Code);
    refused.Msg = submitted.Msg;
    return refused;
  }
  stash->Id = submitted.AssignedId;
  if (submitted.FTContract) {
    const TavrinResult pushed = host_.PushFiles(*submitted.FTContract, request, staging.Path());
    if (!pushed.Succeeded()) {
      StashChangeListResult failed(pushed.Code);
      failed.Msg = pushed.Msg;
      return failed;
    }
  }
  // Brings the new stash into the remote table for the search below. That search goes through both
  // tables, which is why it skips local stashes before comparing ids.
  UpdateActiveRemoteStashes();
  // The server keeps each submitted revision under a GUID of its own: the stash as it now lists it.
  for (const auto& held : GetAllLocalStashes())
    if (held && !held->IsLocal && held->Id == submitted.AssignedId) return StashChangeListResult(ResultCode::Ok, held);
  // Reached when the refreshed table does not hold the assigned id, for example because the
  // refresh failed. The caller then gets the record as submitted, with the GUID chosen here.
  return StashChangeListResult(ResultCode::Ok, stash);
}

// A remote stash is edited on the server and then read back; a local one is replaced in the table
// and saved. Neither way makes an earlier revision.
TavrinResult WorkspaceStashes::EditStash(RequestEditStashChangeList& request) {
  const auto stash = GetStashItemByGuid(request.StashGUID);
  if (!stash) {
    DiagLogExtensions::DiagWarn(host_.Logger(), DiagTextId::Workspace_Log_FailedToFindStashChangeListWithGUID,
                                request.StashGUID);
    return TavrinResult(ResultCode::InvalidParameters);
  }
  if (!stash->IsLocal) {
    TavrinClient* client = host_.SessionClient();
    if (!client) return TavrinResult(ResultCode::ConnectionLost);
    const TavrinResult edited =
        client->EditStash(request.StashGUID, request.Description, request.Owners, request.Reviewers);
    if (edited.Code != ResultCode::Ok) return edited;
    UpdateActiveRemoteStashes();
    host_.RaiseChangeListsUpdated();
    return edited;
  }
  // Records are never changed in place: the edited stash replaces the old one.
  auto edited = std::make_shared<StashChangeList>(*stash);
  // The copy keeps the GUID, id, operations and earlier revisions, so the files on disk still
  // belong to it. The untouched old record serves to undo the change if the save fails.
  edited->Description = request.Description;
  edited->Owners = request.Owners;
  edited->Reviewers = request.Reviewers;
  edited->Timestamp = LocalTicksNow();
  {
    std::lock_guard guard(lock_);
    local_[request.StashGUID] = edited;
  }
  if (!SaveLocalStashItems()) {
    std::lock_guard guard(lock_);
    local_[request.StashGUID] = stash;
    return TavrinResult(ResultCode::Failed);
  }
  host_.RaiseChangeListsUpdated();
  return TavrinResult(ResultCode::Ok);
}

TavrinResult WorkspaceStashes::DeleteStash(RequestDeleteStash& request) {
  const auto stash = GetStashItemByGuid(request.StashGUID);
  if (!stash) {
    DiagLogExtensions::DiagWarn(host_.Logger(), DiagTextId::Workspace_Log_FailedToFindStashChangeListWithGUID,
                                request.StashGUID);
    return TavrinResult(ResultCode::InvalidParameters);
  }
  if (stash->IsLocal) {
    // Also takes the stash out of the local table, so no erase stands here and the save that
    // follows writes a list without it.
    DeleteLocalStashFiles(*stash, true);
    SaveLocalStashItems();
    host_.RaiseChangeListsUpdated();
    return TavrinResult(ResultCode::Ok);
  }
  TavrinClient* client = host_.SessionClient();
  if (!client) return TavrinResult(ResultCode::ConnectionLost);
  const TavrinResult result = client->DeleteStash(request.StashGUID);
  // The refresh and the removal of attachments wait for the server's consent. The refresh may drop
  // the stash from the remote table, but the pointer held here keeps the record alive for
  // DeleteStashAttachments.
  if (result.Code == ResultCode::Ok) {
    UpdateActiveRemoteStashes();
    host_.DeleteStashAttachments(*stash, true);
  }
  host_.RaiseChangeListsUpdated();
  return result;
}

}  // namespace tavrin
