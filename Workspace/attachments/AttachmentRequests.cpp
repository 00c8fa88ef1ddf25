// The twelve attachment requests (types 53 to 64): list, upload, download and delete the
// attachments of a submitted change list, of a workspace change list and of a stash.
//
// An upload to the server copies the file to a staging folder first, asks the server for a push
// contract and pushes the copy; only once the push succeeded is a local record kept, and the copy
// is removed in every case. A download asks for a pull contract and receives the file into the
// cache folder, checked against the size and MD5 the server records, before it is copied to its
// target (through a temporary file beside it); a failed transfer never writes the target.
#include <filesystem>

#include "Client/TavrinClient.h"
#include "Common/base/TavrinRequest.h"
#include "Common/files/ConfinedFolder.h"
#include "Common/files/ScopedFolder.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"
#include "Workspace/attachments/AttachmentFiles.h"
#include "Workspace/attachments/AttachmentHost.h"
#include "Workspace/attachments/WorkspaceAttachments.h"

namespace fs = std::filesystem;

namespace tavrin {

namespace {

using Validation = TavrinRequest::Validation;
using Ptr = std::shared_ptr<const TavrinResult>;

// An empty message selects the constructor without a message, so the result carries the code
// alone.
Ptr Refuse(std::string message = {}) {
  return message.empty() ? std::make_shared<TavrinResult>(ResultCode::InvalidParameters)
                         : std::make_shared<TavrinResult>(ResultCode::InvalidParameters, std::move(message));
}
// Wraps a bare code in the shared result type that the handlers return.
Ptr AttachmentCode(ResultCode code) { return std::make_shared<TavrinResult>(code); }

// The key of an upload: the file's name, trimmed and lower-cased; a key given must be blank or that
// name (ignoring case).
std::optional<std::string> UploadKey(const std::string& path, const std::string& given) {
  // Two trims are needed: for "/tmp/ Plan.txt " the inner one drops the blank at the end, the cut
  // leaves " Plan.txt", and the outer one gives "Plan.txt". A given key "PLAN.TXT" then matches,
  // while "other.txt" is rejected.
  const std::string name(TrimBlank(attachments::FileNameOf(TrimBlank(path))));
  if (!IsBlank(given) && Utils::ToLowerInvariant(TrimBlank(given)) != Utils::ToLowerInvariant(name))
    return std::nullopt;
  return attachments::NormalizeKey(name);
}

// The record of the key in a list the server answered, if any.
std::optional<ChangeListAttachment> RecordOf(const std::optional<ChangeListAttachmentList>& list,
                                             const std::string& key) {
  // The record's key is normalised before the comparison, so the server's letter case does not
  // matter. A record whose key is missing or invalid gives an empty optional, which equals no key.
  for (const auto& record : list.value_or(ChangeListAttachmentList()))
    if (attachments::NormalizeKey(record.Key.value_or("")) == key) return record;
  return std::nullopt;
}

// A trimmed stash GUID of 1 to 64 characters.
std::optional<std::string> StashGuid(const std::string& text) {
  // Trimming first means that surrounding blanks do not count towards the 64 characters.
  std::string guid(TrimBlank(text));
  if (!Validation::IsValidString(guid, 1, 64)) return std::nullopt;
  return guid;
}

}  // namespace

// ---- Shared steps ----

Ptr WorkspaceAttachments::PullAndCopy(const RequestPullFilesResult& contract, const std::string& cacheFolder,
                                      const std::string& key, const ChangeListAttachment& record,
                                      const std::string& target, Request& request) {
  // PullFile receives exactly one file. Both callers have already ended an empty grant with Ok, so
  // here this stops a contract that names two or more.
  if (contract.UIDsToRetrieve.value_or(UInt64List()).size() != 1) return AttachmentCode(ResultCode::FileTransferError);
  std::error_code error;
  const ConfinedFolder cache = ConfinedFolder::Open(cacheFolder, true, error);
  if (!cache.IsOpen()) {
    if (auto* logger = host_.Logger())
      logger->Error("Cannot open the folder " + cacheFolder + ": " + ConfinedFolder::Describe(error));
    return AttachmentCode(ResultCode::FileTransferError);
  }
  // Both callers pass a key that went through NormalizeKey, which is what makes it fit to be a
  // single path component.
  const PathComponent name = PathComponent::Checked(key);
  // Size and hash come from the server's record, not from the contract, which is why the callers
  // insist on having a record. A failed pull is returned with its own code and message.
  const TavrinResult pulled = host_.PullFile(contract, cache, name, record.Size, record.MD5, request);
  if (!pulled.Succeeded()) return std::make_shared<TavrinResult>(pulled);
  std::string reason;
  // The file is copied out and not moved, so the received one stays in the cache folder.
  if (!attachments::CopyAttachmentFile(RelativePath(name).JoinTo(cacheFolder), target, reason)) {
    if (auto* logger = host_.Logger()) logger->Error("Failed to copy the attachment to " + target + ": " + reason);
    return AttachmentCode(ResultCode::Failed);
  }
  return AttachmentCode(ResultCode::Ok);
}

// ---- Submitted change lists ----

Ptr WorkspaceAttachments::ListChangeListAttachments(RequestListChangeListAttachments& request) {
  const auto changeList = host_.SubmittedChangeList(request.CLID);
  // A change list the workspace does not hold is refused before the server is asked. Otherwise the
  // server's reply is returned as it came, failures included.
  if (!changeList) return Refuse();
  TavrinClient* client = host_.SessionClient();
  if (!client) return AttachmentCode(ResultCode::ConnectionLost);
  return std::make_shared<RequestChangeListAttachmentsResult>(
      client->RequestChangeListAttachments(changeList->R.value_or(""), changeList->B.value_or(""), {request.CLID}));
}

Ptr WorkspaceAttachments::UploadChangeListAttachment(RequestUploadChangeListAttachment& request) {
  if (request.CLID == 0 || IsBlank(request.LocalFilePath) || !attachments::IsExistingFile(request.LocalFilePath))
    return Refuse();
  const auto key = UploadKey(request.LocalFilePath, request.Key);
  // An unusable key skips the lookup and leaves the pointer null, so one test covers both a bad
  // key and an unknown change list.
  const auto changeList = key ? host_.SubmittedChangeList(request.CLID) : nullptr;
  if (!changeList) return Refuse();
  // The staging folder must stay in scope until PushFiles has returned, because the push reads the
  // copy from it. The return statement below finishes the push before this object is destroyed.
  const ScopedFolder staging(host_.MetadataRoot() + "CLMetaUploads/" + std::to_string(request.CLID));
  std::int64_t size = 0;
  UInt128 md5 = 0;
  std::string reason;
  // The size is measured on the staged copy, so the number sent to the server matches the bytes
  // pushed even if the user's file changes in the meantime.
  if (!attachments::CopyIntoFolder(request.LocalFilePath, staging.Path(), *key, size, md5, reason)) {
    if (auto* logger = host_.Logger()) logger->Error("Failed to stage the attachment: " + reason);
    return AttachmentCode(ResultCode::Failed);
  }
  TavrinClient* client = host_.SessionClient();
  if (!client) return AttachmentCode(ResultCode::ConnectionLost);
  const SubmitChangeListAttachmentResult submitted =
      client->SubmitChangeListAttachment(changeList->R.value_or(""), changeList->B.value_or(""), request.CLID,
                                         attachments::FileNameOf(TrimBlank(request.LocalFilePath)), size);
  if (submitted.Code != ResultCode::Ok) return std::make_shared<TavrinResult>(submitted);
  // Without a contract there is nothing to transfer, and the accepted submission counts as
  // success.
  if (!submitted.FTContract) return AttachmentCode(ResultCode::Ok);
  return std::make_shared<TavrinResult>(host_.PushFiles(*submitted.FTContract, request, staging.Path()));
}

Ptr WorkspaceAttachments::DownloadChangeListAttachment(RequestDownloadChangeListAttachment& request) {
  const auto key = attachments::NormalizeKey(request.Key);
  if (request.CLID == 0 || IsBlank(request.TargetPath) || !key) return Refuse();
  const auto changeList = host_.SubmittedChangeList(request.CLID);
  if (!changeList) return Refuse();
  const std::string repository = changeList->R.value_or(""), branch = changeList->B.value_or("");
  // Both names become folders of the cache path below, so each has to be a single path component.
  // This is checked before the server is contacted.
  const auto repositoryName = PathComponent::Make(repository);
  const auto branchName = PathComponent::Make(branch);
  if (!repositoryName || !branchName)
    return Refuse("The change list names no repository and branch of this workspace.");
  TavrinClient* client = host_.SessionClient();
  if (!client) return AttachmentCode(ResultCode::ConnectionLost);
  const RequestChangeListAttachmentsResult listed =
      client->RequestChangeListAttachments(repository, branch, {request.CLID});
  if (listed.Code != ResultCode::Ok) return std::make_shared<TavrinResult>(listed);
  // The pointer stays null if the reply has no map, no entry for this change list, or an entry
  // without a list. Otherwise it points into the reply, which therefore has to stay alive while it
  // is used.
  const ChangeListAttachmentList* list = nullptr;
  if (listed.Attachments)
    if (const auto* entry = listed.Attachments->Find(request.CLID); entry && *entry) list = &**entry;
  const auto record = RecordOf(list ? std::optional<ChangeListAttachmentList>(*list) : std::nullopt, *key);
  const RequestPullFilesResult contract =
      client->RequestPullChangeListAttachment(repository, branch, request.CLID, *key);
  if (contract.Code != ResultCode::Ok) return std::make_shared<TavrinResult>(contract);
  // An empty grant ends the request before the target is resolved, so no folder is made and no
  // file is written.
  if (contract.UIDsToRetrieve.value_or(UInt64List()).empty()) return AttachmentCode(ResultCode::Ok);
  // Without a record there is no size or hash to check the received file against.
  if (!record) return Refuse();
  std::string reason;
  // The target is resolved before the transfer, so a folder that cannot be made fails the request
  // without pulling anything.
  const auto target = attachments::ResolveDownloadTarget(std::string(TrimBlank(request.TargetPath)), *key, reason);
  if (!target) return std::make_shared<TavrinResult>(ResultCode::Failed, reason);
  // For change list 42 the path ends in "/cl/42". DeleteChangeListAttachment builds the same path
  // to drop the cached file, so the two have to change together.
  const std::string cache = host_.MetadataRoot() + "metadata/" + repositoryName->str() + "/" + branchName->str() +
                            "/cl/" + std::to_string(request.CLID);
  return PullAndCopy(contract, cache, *key, *record, *target, request);
}

Ptr WorkspaceAttachments::DeleteChangeListAttachment(RequestDeleteChangeListAttachment& request) {
  const auto key = attachments::KeyFromName(request.Key);
  if (request.CLID == 0 || !key) return Refuse();
  const auto changeList = host_.SubmittedChangeList(request.CLID);
  if (!changeList) return Refuse();
  TavrinClient* client = host_.SessionClient();
  if (!client) return AttachmentCode(ResultCode::ConnectionLost);
  const TavrinResult deleted =
      client->DeleteChangeListAttachment(changeList->R.value_or(""), changeList->B.value_or(""), request.CLID, *key);
  // The cached file is left alone unless the server has confirmed the delete.
  if (deleted.Code != ResultCode::Ok) return std::make_shared<TavrinResult>(deleted);
  const auto repository = PathComponent::Make(changeList->R.value_or(""));
  const auto branch = PathComponent::Make(changeList->B.value_or(""));
  // Dropping the cached file is a best effort: the server has already deleted the attachment, so a
  // name that fits no path or a failed removal does not change the result.
  if (repository && branch) {
    std::error_code ignored;
    fs::remove(host_.MetadataRoot() + "metadata/" + repository->str() + "/" + branch->str() + "/cl/" +
                   std::to_string(request.CLID) + "/" + *key,
               ignored);
  }
  return AttachmentCode(ResultCode::Ok);
}

// ---- Workspace change lists ----

Ptr WorkspaceAttachments::ListWorkspaceChangeListAttachments(RequestListWorkspaceChangeListAttachments& request) {
  if (!host_.HasWorkspaceChangeList(request.CLID)) return Refuse();
  auto result = std::make_shared<RequestChangeListAttachmentsResult>(ResultCode::Ok);
  // The answer has the shape of the server's reply for submitted change lists: one entry under the
  // id that was asked for.
  result->Attachments->InsertOrAssign(request.CLID, CopyWorkspaceCLAttachments(request.CLID));
  return result;
}

Ptr WorkspaceAttachments::UploadWorkspaceChangeListAttachment(RequestUploadWorkspaceChangeListAttachment& request) {
  if (IsBlank(request.LocalFilePath) || !attachments::IsExistingFile(request.LocalFilePath)) return Refuse();
  // With no key given, the file's own name alone decides the key.
  const auto key = UploadKey(request.LocalFilePath, std::string());
  if (!key || !host_.HasWorkspaceChangeList(request.CLID)) return Refuse();
  // The default change list has a code of its own, so a caller can tell this case from bad input.
  // The test comes after the lookup, so an id the workspace lacks is still refused as invalid.
  if (request.CLID == 0) return AttachmentCode(ResultCode::NoAttachmentsOnDefaultCL);
  ChangeListAttachment record;
  std::string reason;
  // There is no staging here because the file goes straight to its final folder. The copy also
  // fills in the size and hash of the record.
  if (!attachments::CopyIntoFolder(request.LocalFilePath, GetWorkspaceCLAttachmentsRoot(request.CLID), *key,
                                   record.Size, record.MD5, reason)) {
    if (auto* logger = host_.Logger()) logger->Error("Failed to copy the attachment: " + reason);
    return AttachmentCode(ResultCode::Failed);
  }
  record.CLID = request.CLID;
  record.Key = *key;
  record.OriginalFilename = attachments::FileNameOf(TrimBlank(request.LocalFilePath));
  record.User = host_.UserName();
  record.Timestamp = static_cast<std::uint64_t>(DateTime::UtcNow().Ticks);
  {
    // The record is added after the copy succeeded, so a failed copy leaves the table as it was.
    // Uploading the same key again replaces the earlier record. The lock covers just this change
    // and is released before the table is saved.
    std::lock_guard guard(workspaceCLLock_);
    workspaceCL_[request.CLID][*key] = record;
  }
  return AttachmentCode(SaveWorkspaceCLAttachmentsForCL(request.CLID) ? ResultCode::Ok : ResultCode::Failed);
}

Ptr WorkspaceAttachments::DownloadWorkspaceChangeListAttachment(RequestDownloadWorkspaceChangeListAttachment& request) {
  if (IsBlank(request.Key) || IsBlank(request.TargetPath)) return Refuse();
  const auto key = attachments::KeyFromName(request.Key);
  if (!key || !host_.HasWorkspaceChangeList(request.CLID)) return Refuse();
  // The key is appended directly, so the root has to end with a separator.
  const std::string source = GetWorkspaceCLAttachmentsRoot(request.CLID) + *key;
  if (!attachments::IsExistingFile(source)) return Refuse();
  std::string reason;
  const auto target = attachments::ResolveDownloadTarget(std::string(TrimBlank(request.TargetPath)), *key, reason);
  // The order matters: an empty target stops the test before it is dereferenced. Whichever step
  // failed has filled in the reason.
  if (!target || !attachments::CopyAttachmentFile(source, *target, reason))
    return std::make_shared<TavrinResult>(ResultCode::Failed, reason);
  return AttachmentCode(ResultCode::Ok);
}

Ptr WorkspaceAttachments::DeleteWorkspaceChangeListAttachment(RequestDeleteWorkspaceChangeListAttachment& request) {
  const auto key = attachments::KeyFromName(request.Key);
  if (!key || !host_.HasWorkspaceChangeList(request.CLID)) return Refuse();
  bool removed = false;
  {
    std::lock_guard guard(workspaceCLLock_);
    if (auto table = workspaceCL_.find(request.CLID); table != workspaceCL_.end()) {
      removed = table->second.erase(*key) != 0;
      // Dropping a table that became empty means a change list without attachments leaves no entry
      // behind.
      if (table->second.empty()) workspaceCL_.erase(table);
    }
  }
  // The table decides what exists, so a key it does not hold is refused before any file is
  // touched.
  if (!removed) return Refuse();
  // Saving before removing the file means that an interruption between the two leaves an unlisted
  // file and not a record whose file is gone.
  SaveWorkspaceCLAttachmentsForCL(request.CLID);
  std::error_code ignored;
  fs::remove(GetWorkspaceCLAttachmentsRoot(request.CLID) + *key, ignored);
  return AttachmentCode(ResultCode::Ok);
}

// ---- Stashes ----

Ptr WorkspaceAttachments::ListStashAttachments(RequestListStashAttachments& request) {
  const auto guid = StashGuid(request.StashGUID);
  // An invalid GUID leaves the pointer null, so it is refused in the same way as an unknown stash.
  const auto stash = guid ? host_.Stash(*guid) : nullptr;
  if (!stash) return Refuse();
  // A local stash is answered from the workspace's own table, without a session.
  if (stash->IsLocal) {
    auto result = std::make_shared<RequestStashAttachmentsResult>(ResultCode::Ok);
    result->Attachments->InsertOrAssign(*guid, CopyStashAttachments(*guid));
    return result;
  }
  TavrinClient* client = host_.SessionClient();
  if (!client) return AttachmentCode(ResultCode::Failed);
  auto result = std::make_shared<RequestStashAttachmentsResult>(client->RequestStashAttachments(*guid));
  const auto* entry = result->Attachments ? result->Attachments->Find(*guid) : nullptr;
  // A failed reply, or one without a list for this stash, goes back to the caller and leaves the
  // cached table untouched.
  if (result->Code != ResultCode::Ok || !entry || !*entry) return result;
  // The server's list becomes the cache's table, each record under its normalised key.
  Table table;
  // Each record is copied because the list belongs to the reply that is returned below, and the
  // changes and the move must not alter it.
  for (ChangeListAttachment record : **entry) {
    // A blank key falls back to the original file name, so a record with only "Notes.TXT" is filed
    // under "notes.txt" if that is valid. A record with no usable name is left out of the cache
    // but stays in the reply. If two records share a key, the later one wins.
    const std::string name = record.Key && !IsBlank(*record.Key) ? *record.Key : record.OriginalFilename.value_or("");
    const auto key = attachments::NormalizeKey(name);
    if (!key) continue;
    record.Key = *key;
    if (!record.OriginalFilename || IsBlank(*record.OriginalFilename)) record.OriginalFilename = *key;
    table[*key] = std::move(record);
  }
  {
    std::lock_guard guard(stashLock_);
    // The new table replaces the old one instead of being merged into it, so records the server no
    // longer lists disappear from the cache.
    if (table.empty())
      stash_.erase(*guid);
    else
      stash_[*guid] = std::move(table);
  }
  SaveStashAttachmentsForStash(*guid);
  return result;
}

Ptr WorkspaceAttachments::UploadStashAttachment(RequestUploadStashAttachment& request) {
  const auto guid = StashGuid(request.StashGUID);
  if (!guid || IsBlank(request.LocalFilePath) || !attachments::IsExistingFile(request.LocalFilePath)) return Refuse();
  const auto key = UploadKey(request.LocalFilePath, request.Key);
  const auto stash = key ? host_.Stash(*guid) : nullptr;
  // The stash folder may have no usable path. Testing this together with the stash refuses the
  // request before anything is copied or sent.
  const auto files = GetStashAttachmentsRoot(*guid);
  if (!stash || !files) return Refuse();
  ChangeListAttachment record;
  record.Key = *key;
  record.OriginalFilename = attachments::FileNameOf(TrimBlank(request.LocalFilePath));
  record.User = host_.UserName();
  std::string reason;
  // A local stash keeps the file in its own folder. For a remote one the bytes go to the server
  // and only the record stays here, until a download fetches the file.
  if (stash->IsLocal) {
    if (!attachments::CopyIntoFolder(request.LocalFilePath, *files, *key, record.Size, record.MD5, reason)) {
      if (auto* logger = host_.Logger()) logger->Error("Failed to copy the attachment: " + reason);
      return AttachmentCode(ResultCode::Failed);
    }
  } else {
    // This folder lives until the end of the else block, which covers the push. Its early returns
    // remove the staged copy as well.
    const ScopedFolder staging(host_.MetadataRoot() + "StashMetaUploads/" + PathComponent::Checked(*guid).str());
    if (!attachments::CopyIntoFolder(request.LocalFilePath, staging.Path(), *key, record.Size, record.MD5, reason)) {
      if (auto* logger = host_.Logger()) logger->Error("Failed to stage the attachment: " + reason);
      return AttachmentCode(ResultCode::Failed);
    }
    TavrinClient* client = host_.SessionClient();
    if (!client) return AttachmentCode(ResultCode::ConnectionLost);
    const SubmitStashAttachmentResult submitted =
        client->SubmitStashAttachment(*guid, *key, *record.OriginalFilename, record.Size);
    if (submitted.Code != ResultCode::Ok) return std::make_shared<TavrinResult>(submitted);
    // A missing contract means no bytes have to be sent, and the record is still kept. A failed
    // push returns before the table is changed.
    if (submitted.FTContract) {
      const TavrinResult pushed = host_.PushFiles(*submitted.FTContract, request, staging.Path());
      if (!pushed.Succeeded()) return std::make_shared<TavrinResult>(pushed);
    }
  }
  // The time is taken after the copy or push has succeeded, in UTC ticks.
  record.Timestamp = static_cast<std::uint64_t>(DateTime::UtcNow().Ticks);
  {
    std::lock_guard guard(stashLock_);
    stash_[*guid][*key] = record;
  }
  return AttachmentCode(SaveStashAttachmentsForStash(*guid) ? ResultCode::Ok : ResultCode::Failed);
}

Ptr WorkspaceAttachments::DownloadStashAttachment(RequestDownloadStashAttachment& request) {
  const auto guid = StashGuid(request.StashGUID);
  const auto key = attachments::KeyFromName(request.Key);
  if (!guid || !key || IsBlank(request.TargetPath)) return Refuse();
  const auto stash = host_.Stash(*guid);
  const auto files = GetStashAttachmentsRoot(*guid);
  if (!stash || !files) return Refuse();
  std::string reason;
  // A local stash needs no transfer: its own file is the source, and a key without a file is
  // refused.
  if (stash->IsLocal) {
    const std::string source = *files + *key;
    if (!attachments::IsExistingFile(source)) return Refuse();
    const auto target = attachments::ResolveDownloadTarget(std::string(TrimBlank(request.TargetPath)), *key, reason);
    if (!target || !attachments::CopyAttachmentFile(source, *target, reason))
      return std::make_shared<TavrinResult>(ResultCode::Failed, reason);
    return AttachmentCode(ResultCode::Ok);
  }
  TavrinClient* client = host_.SessionClient();
  if (!client) return AttachmentCode(ResultCode::ConnectionLost);
  const RequestStashAttachmentsResult listed = client->RequestStashAttachments(*guid);
  if (listed.Code != ResultCode::Ok) return std::make_shared<TavrinResult>(listed);
  const auto* entry = listed.Attachments ? listed.Attachments->Find(*guid) : nullptr;
  const auto record = RecordOf(entry ? *entry : std::nullopt, *key);
  const RequestPullFilesResult contract = client->RequestPullStashAttachment(*guid, *key);
  if (contract.Code != ResultCode::Ok) return std::make_shared<TavrinResult>(contract);
  // As for change lists, an empty grant ends with Ok before any target folder is made.
  if (contract.UIDsToRetrieve.value_or(UInt64List()).empty()) return AttachmentCode(ResultCode::Ok);
  if (!record) return Refuse();
  const auto target = attachments::ResolveDownloadTarget(std::string(TrimBlank(request.TargetPath)), *key, reason);
  if (!target) return std::make_shared<TavrinResult>(ResultCode::Failed, reason);
  // The cache for a remote stash is the same folder in which a local stash keeps its files, so
  // DeleteStashAttachment can clear either kind with one path.
  return PullAndCopy(contract, *files, *key, *record, *target, request);
}

Ptr WorkspaceAttachments::DeleteStashAttachment(RequestDeleteStashAttachment& request) {
  const auto guid = StashGuid(request.StashGUID);
  const auto key = attachments::KeyFromName(request.Key);
  if (!guid || !key) return Refuse();
  const auto stash = host_.Stash(*guid);
  const auto files = GetStashAttachmentsRoot(*guid);
  if (!stash || !files) return Refuse();
  // For a remote stash the server goes first, so a failed delete leaves both the cached record and
  // the cached file in place.
  if (!stash->IsLocal) {
    TavrinClient* client = host_.SessionClient();
    if (!client) return AttachmentCode(ResultCode::ConnectionLost);
    const TavrinResult deleted = client->DeleteStashAttachment(*guid, *key);
    if (deleted.Code != ResultCode::Ok) return std::make_shared<TavrinResult>(deleted);
  }
  bool removed = false;
  {
    std::lock_guard guard(stashLock_);
    if (auto table = stash_.find(*guid); table != stash_.end()) {
      // For a remote stash a key missing from the table is no error, since the cache may not have
      // listed it.
      removed = table->second.erase(*key) != 0;
      if (table->second.empty()) stash_.erase(table);
    }
  }
  // A local stash's table is its only record: a key it does not hold is refused.
  if (!removed && stash->IsLocal) return Refuse();
  // The table is written again only if a record was taken out of it.
  if (removed) SaveStashAttachmentsForStash(*guid);
  std::error_code ignored;
  // This runs even when no record was removed, because a download leaves a file in this folder
  // without adding a record to the table.
  fs::remove(*files + *key, ignored);
  return AttachmentCode(ResultCode::Ok);
}

}  // namespace tavrin
