// Attachments of stored stashes: listed, uploaded to "FS-DEFAULT" under a push contract, recorded
// once the file server reports the upload, pulled back under a pull contract, and deleted. Each
// stash's list lives in "<root>Stashes/Attachments/<GUID>.json" (safe save).
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "Common/base/TavrinRequest.h"
#include "Common/crypto/Base64.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/RelativePath.h"
#include "Common/files/UtilsPaths.h"
#include "Server/RequestContext.h"
#include "Server/TavrinServer.h"
#include "Server/repository/BranchPull.h"
#include "Server/transfer/AttachmentTransfer.h"
#include "Server/transfer/FileServerRegistry.h"
#include "Server/transfer/ServerStashes.h"
#include "Server/transfer/ServerSubmit.h"
#include "TavrinSCM/admin/NestedResultRecords.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"

namespace tavrin {

namespace {

namespace fs = std::filesystem;

const LogManager::AotLog& StashAttachmentLogger() { return LogManager::GetLogger("[Server]"); }
void StashAttachmentInfo(const std::string& text) {
  LogManager::Write(StashAttachmentLogger().Name(), LogManager::kInfo, text);
}

// Builds a result of the handler's own answer type that holds just a code, so a refusal reaches
// the client in the same record type as a success.
template <class R>
std::shared_ptr<R> Answer(ResultCode code) {
  return std::make_shared<R>(code);
}

// Drops the map keys, so each record has to carry its own Key for LoadStashAttachments to find it
// again. The list comes out in the map's key order, both on disk and in answers.
ChangeListAttachmentList ListOf(const std::map<std::string, ChangeListAttachment>& records) {
  ChangeListAttachmentList list;
  for (const auto& [key, record] : records) list.push_back(record);
  return list;
}

// The path identifier under which "FS-DEFAULT" keeps an attachment's content.
std::uint64_t StashContentUid(const std::string& serverName, const std::string& guid, const std::string& key) {
  // The whole path is lowered before it is hashed, so the letter case of the server name or GUID
  // does not change the identifier. Server "Main", GUID "AB" and key "notes.txt" give
  // "main/stashes/ab/attachments/notes.txt".
  return Utils::GenerateUID(Utils::ToLowerInvariant(serverName + "/stashes/" + guid + "/attachments/" + key));
}

}  // namespace

// ---- Table and files ------------------------------------------------------------------------------

void StashService::LoadStashAttachments() {
  // The table is filled aside, without the lock, and swapped in at the end. Readers see either the
  // old table or the complete new one, and they do not wait for the disk.
  std::map<std::string, AttachmentsByKey> loaded;
  std::error_code ec;
  const fs::path folder = server_.storage_.StashAttachmentsPath();
  // With the error_code overload a missing folder gives false instead of an exception, and the
  // table then ends up empty.
  if (fs::is_directory(folder, ec)) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      std::error_code typeError;
      if (entry.is_regular_file(typeError) && entry.path().extension() == ".json") files.push_back(entry.path());
    }
    // Directory iteration has no defined order. Sorting makes the load and its warnings come in
    // the same order at each start.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      const std::string guid = file.stem().string();
      // The file name without its extension is the stash's GUID. It must pass the same two checks
      // that SaveStashAttachmentsForStash makes, so a list that could not be written back is not
      // loaded.
      if (!TavrinRequest::Validation::IsValidString(guid, 1, 64) || !AttachmentListPath(guid)) continue;
      auto records = server_.storage_.Load<ChangeListAttachmentList>(file.string());
      if (!records) {
        StashAttachmentLogger().Warn("The stash attachment list '" + PrintablePathText(file.string()) +
                                     "' cannot be read; it is left alone.");
        continue;
      }
      AttachmentsByKey kept;
      for (ChangeListAttachment& record : *records) {
        // Requests look attachments up by their normalised key, so keys from disk are brought to
        // the same form. A record whose key cannot be normalised is left out of the table, while
        // its file stays as it is.
        const std::optional<std::string> key = NormaliseAttachmentKey(record.Key);
        if (!key) continue;
        record.Key = *key;
        if (TavrinRequest::Validation::IsBlank(record.OriginalFilename)) record.OriginalFilename = *key;
        // If two records normalise to the same key, the later one in the file wins.
        kept.insert_or_assign(*key, std::move(record));
      }
      // A stash without records gets no entry, the same state OnDeleteStashAttachmentRequest
      // leaves after the last attachment is removed.
      if (!kept.empty()) loaded[guid] = std::move(kept);
    }
  }
  std::lock_guard guard(attachmentLock_);
  attachments_ = std::move(loaded);
}

ChangeListAttachmentMetadata StashService::StashAttachmentsMetadata() const {
  // The lists are copied while the lock is held, so the caller gets a snapshot that later uploads
  // and deletions do not change.
  std::lock_guard guard(attachmentLock_);
  ChangeListAttachmentMetadata metadata;
  for (const auto& [guid, records] : attachments_) metadata.InsertOrAssign(guid, ListOf(records));
  return metadata;
}

// Writes the given records as the stash's whole list and leaves attachments_ alone. Callers pass a
// changed copy and put it in the table only when this returns true. It takes no lock itself; both
// callers hold attachmentLock_ around the save and the table change, which keeps file and table in
// step.
bool StashService::SaveStashAttachmentsForStash(const std::string& guid, const AttachmentsByKey& records) {
  const auto path = AttachmentListPath(guid);
  if (!path || !TavrinRequest::Validation::IsValidString(guid, 1, 64)) {
    StashAttachmentLogger().Error("The stash GUID '" + PrintablePathText(guid) + "' cannot name an attachment list.");
    return false;
  }
  std::error_code ec;
  // An error here is not examined, because a folder that could not be made shows up as a failed
  // save just below.
  fs::create_directories(server_.storage_.StashAttachmentsPath(), ec);
  if (!server_.storage_.Save(ListOf(records), *path)) {
    StashAttachmentLogger().Error("Failed to save stash attachment list '" + *path +
                                  "': " + ServerStorage::LastSaveError());
    return false;
  }
  return true;
}

// Clears the memory side only; DeleteStashItem removes the file. It is called there with lock_
// held, which fixes the order as lock_ first, then attachmentLock_. Code holding attachmentLock_
// must therefore not call anything that takes lock_, such as GetStashItemByGuid.
void StashService::ForgetStashAttachments(const std::string& guid) {
  std::lock_guard guard(attachmentLock_);
  attachments_.erase(guid);
}

// Resolves the caller and the stash and hands both back through the reference parameters. They may
// be used only after Ok, because an earlier return can leave either one null. Owners pass in both
// modes; reviewers pass only when viewing is true, which the listing and the pull ask for, while
// upload and deletion do not.
ResultCode StashService::CheckAttachmentAccess(RequestContext& context, const std::optional<std::string>& guid,
                                               bool viewing, const User*& user,
                                               std::shared_ptr<const StashChangeList>& stash) const {
  user = FindUser(context.User());
  if (!user) return ResultCode::InvalidUser;
  stash = guid ? GetStashItemByGuid(*guid) : nullptr;
  if (!stash) return ResultCode::InvalidParameters;
  if (DoesUserHaveOwnerAccessToStash(*user, *stash)) return ResultCode::Ok;
  if (viewing && DoesUserHaveViewerAccessToStash(*user, *stash)) return ResultCode::Ok;
  return ResultCode::NoStashAccess;
}

// ---- Listing --------------------------------------------------------------------------------------

std::shared_ptr<TavrinResult> StashService::OnRequestStashAttachmentsRequest(RequestContext& context) {
  const auto* request = dynamic_cast<const RequestStashAttachmentsRequest*>(context.OriginalRequest().get());
  if (!request) return Answer<RequestStashAttachmentsResult>(ResultCode::Failed);
  const User* user = nullptr;
  std::shared_ptr<const StashChangeList> stash;
  if (ResultCode refused = CheckAttachmentAccess(context, request->StashGUID, true, user, stash);
      refused != ResultCode::Ok)
    return Answer<RequestStashAttachmentsResult>(refused);
  // Ok from the access check means a stash was found, which needs a GUID, so the optional holds a
  // value here. The other attachment handlers rely on the same rule.
  const std::string guid = *request->StashGUID;
  ChangeListAttachmentMetadata answer;
  {
    std::lock_guard guard(attachmentLock_);
    auto found = attachments_.find(guid);
    // A stash without attachments answers with an empty list under its GUID, not with an error.
    answer.InsertOrAssign(guid, found == attachments_.end() ? ChangeListAttachmentList() : ListOf(found->second));
  }
  return std::make_shared<RequestStashAttachmentsResult>(ResultCode::Ok, std::move(answer));
}

// ---- Upload ---------------------------------------------------------------------------------------

std::shared_ptr<TavrinResult> StashService::OnSubmitStashAttachmentRequest(RequestContext& context) {
  const auto* request = dynamic_cast<const SubmitStashAttachmentRequest*>(context.OriginalRequest().get());
  if (!request) return Answer<SubmitStashAttachmentResult>(ResultCode::Failed);
  const User* user = nullptr;
  std::shared_ptr<const StashChangeList> stash;
  if (ResultCode refused = CheckAttachmentAccess(context, request->StashGUID, false, user, stash);
      refused != ResultCode::Ok)
    return Answer<SubmitStashAttachmentResult>(refused);
  const std::optional<std::string> key = NormaliseAttachmentKey(request->OriginalFilename);
  // An empty file is accepted, since only a negative size is refused.
  if (!key || request->Size < 0) return Answer<SubmitStashAttachmentResult>(ResultCode::InvalidParameters);
  const std::string guid = *request->StashGUID;
  const std::string userName = user->Name.value_or(context.User());

  // One attachment of one stash can have a single upload open at a time. GUID "ab" and key
  // "notes.txt" reserve "ab:notes.txt"; a second request for the same pair is refused until the
  // first ends, while other keys of that stash go ahead.
  const std::string inFlight = guid + ":" + *key;
  {
    // The reservation is made before the file server is contacted, and the lock is released again,
    // so a slow registration does not hold up other uploads.
    std::lock_guard guard(uploadLock_);
    if (!uploadsInFlight_.insert(inFlight).second)
      return Answer<SubmitStashAttachmentResult>(ResultCode::FileLockedOutForSubmit);
  }

  // Everything the completion will need is collected here, because the report from the file server
  // brings only the contract id, the result and the digests. Key holds the normalised form,
  // OriginalFilename the name as the client sent it.
  AttachmentUpload upload;
  upload.StashGuid = guid;
  upload.InFlight = inFlight;
  upload.Record.CLID = 0;
  upload.Record.Key = *key;
  upload.Record.OriginalFilename = request->OriginalFilename;
  upload.Record.Size = request->Size;
  upload.Record.User = userName;

  FileServerPushContractRequest contract;
  contract.Id = server_.GetNextAvailableFileTransferContractId();
  contract.Username = userName;
  contract.ServerName = server_.ServerName();
  // Repository and Branch both hold the stash constant in place of real names; StashGUID tells
  // which stash the upload belongs to.
  contract.Repository = std::string(kStashContractName);
  contract.Branch = std::string(kStashContractName);
  contract.Token = NewPushContractToken();
  contract.ContractPurpose = FileTransferContractPurpose::StashMetadata;
  contract.StashGUID = guid;
  contract.ChangeListId = 0;
  AddAttachmentFile(contract, *key, request->Size);

  auto fileServer = server_.FileServers().GetFSConnectionByName(kStashFileServerName);
  // The && chain matters: registration is tried only with a file server that exists and whose link
  // is open.
  const bool registered = fileServer && fileServer->LinkOpen() &&
                          RegisterPushContract(*fileServer, context, contract, StashAttachmentLogger());
  std::lock_guard guard(uploadLock_);
  if (!registered) {
    // Without this release the attachment would stay locked out, since no completion will arrive
    // for a contract that was not registered.
    uploadsInFlight_.erase(inFlight);
    return Answer<SubmitStashAttachmentResult>(ResultCode::FileServerNotAvailable);
  }
  // Copied before the contract is moved into the answer below. CompleteAttachmentUpload compares
  // this name with the server that reports.
  upload.FSName = contract.FSName.value_or("");
  attachmentUploads_[contract.Id] = std::move(upload);
  // The entry goes into the same table that stash submits use, so the client follows the upload
  // with the stash progress query.
  progress_[contract.Id] = SubmitService::kRunning;
  return std::make_shared<SubmitStashAttachmentResult>(ResultCode::Ok, ClientCopyOfPushContract(std::move(contract)));
}

std::shared_ptr<TavrinResult> StashService::CompleteAttachmentUpload(std::uint64_t contractId, ResultCode resultCode,
                                                                     const std::optional<FileDigestMap>& md5s,
                                                                     const std::string& reporter) {
  AttachmentUpload upload;
  {
    std::lock_guard guard(uploadLock_);
    auto it = attachmentUploads_.find(contractId);
    // Since the entry is removed below, a second report of the same contract also ends here.
    if (it == attachmentUploads_.end()) return Answer<TavrinResult>(ResultCode::Failed);
    // Only the file server the contract went to may end it.
    if (it->second.FSName != reporter) {
      StashAttachmentLogger().Warn(LogManager::AotLog::Format(
          "File server '{0}' reported stash attachment contract {1}, which was issued to another file server; "
          "refused.",
          PrintablePathText(reporter), contractId));
      // Nothing has been erased yet, so the report of the rightful file server is still accepted
      // afterwards.
      return Answer<TavrinResult>(ResultCode::Failed);
    }
    // The upload is moved out and both entries are erased under one lock. From here the same
    // attachment may be uploaded again, whether this transfer succeeded or not, and the rest runs
    // without uploadLock_.
    upload = std::move(it->second);
    attachmentUploads_.erase(it);
    uploadsInFlight_.erase(upload.InFlight);
  }
  // This iterator is used until the end of the method, so nothing called below may erase the
  // entry. It can be end(), hence the check before each use.
  auto progress = progress_.find(contractId);
  if (resultCode != ResultCode::Ok) {
    // A failed transfer loses its progress entry, so a later query answers InvalidFTContractId.
    // The failures handled by the lambda below keep the entry with -1, which the query answers
    // with Failed.
    if (progress != progress_.end()) progress_.erase(progress);
    StashAttachmentLogger().Warn(LogManager::AotLog::Format(
        "Stash attachment transfer failed: User({0}), ContractId({1}), StashGuid({2}), Result={3})",
        PrintablePathText(reporter), contractId, PrintablePathText(upload.StashGuid), ResultCodeName(resultCode)));
    return Answer<TavrinResult>(resultCode);
  }
  auto fail = [&](ResultCode code, const std::string& reason) {
    StashAttachmentLogger().Error(reason);
    if (progress != progress_.end()) progress->second = -1;
    return std::make_shared<TavrinResult>(code, reason);
  };
  // A stash deleted or revised while its attachment was uploading takes no new records: its list
  // would outlive it.
  if (!GetStashItemByGuid(upload.StashGuid)) {
    // A revised stash counts as gone because CompleteContract registers the revision under a new
    // GUID and deletes the old one.
    return fail(ResultCode::InvalidParameters, "The stash '" + PrintablePathText(upload.StashGuid) +
                                                   "' is no longer stored; its attachment upload is dropped.");
  }

  ChangeListAttachment& record = upload.Record;
  CompleteAttachmentRecord(record, md5s);
  const std::string key = record.Key.value_or("");
  {
    // The lock covers reading, saving and storing the list. If it were released in between, two
    // completions for the same stash could start from the same old list and one record would be
    // lost.
    std::lock_guard guard(attachmentLock_);
    auto found = attachments_.find(upload.StashGuid);
    AttachmentsByKey updated = found == attachments_.end() ? AttachmentsByKey() : found->second;
    // An upload under a key that is already listed replaces the earlier record.
    updated.insert_or_assign(key, record);
    if (!SaveStashAttachmentsForStash(upload.StashGuid, updated))
      return fail(ResultCode::Failed, "The attachment '" + PrintablePathText(key) + "' of stash '" +
                                          PrintablePathText(upload.StashGuid) + "' could not be saved.");
    // Reached only after the file is written, so a failed save leaves the table as it was. The
    // first attachment of a stash creates its entry here.
    attachments_[upload.StashGuid] = std::move(updated);
  }
  // Success is set last, so a client that polls is told of it only once the record is stored.
  if (progress != progress_.end()) progress->second = SubmitService::kSucceeded;
  StashAttachmentInfo(
      LogManager::AotLog::Format("Stash attachment transfer completed: User({0}), ContractId({1}), StashGuid({2}), "
                                 "Key({3})",
                                 PrintablePathText(record.User.value_or("")), contractId,
                                 PrintablePathText(upload.StashGuid), PrintablePathText(key)));
  return Answer<TavrinResult>(ResultCode::Ok);
}

// ---- Pull -----------------------------------------------------------------------------------------

std::shared_ptr<TavrinResult> StashService::OnRequestPullStashAttachmentRequest(RequestContext& context) {
  const auto* request = dynamic_cast<const RequestPullStashAttachmentRequest*>(context.OriginalRequest().get());
  if (!request) return Answer<RequestPullFilesResult>(ResultCode::Failed);
  const User* user = nullptr;
  std::shared_ptr<const StashChangeList> stash;
  if (ResultCode refused = CheckAttachmentAccess(context, request->StashGUID, true, user, stash);
      refused != ResultCode::Ok)
    return Answer<RequestPullFilesResult>(refused);
  const std::optional<std::string> key = NormaliseAttachmentKey(request->Key);
  if (!key) return Answer<RequestPullFilesResult>(ResultCode::InvalidParameters);
  const std::string guid = *request->StashGUID;
  {
    // The attachment must be listed before a contract is made for it. The lock ends with this
    // block and is not held while the file server is asked.
    std::lock_guard guard(attachmentLock_);
    auto found = attachments_.find(guid);
    if (found == attachments_.end() || !found->second.contains(*key))
      return Answer<RequestPullFilesResult>(ResultCode::InvalidParameters);
  }

  auto fileServer = server_.FileServers().GetFSConnectionByName(kStashFileServerName);
  if (!fileServer || !fileServer->LinkOpen()) return Answer<RequestPullFilesResult>(ResultCode::FileServerNotAvailable);
  // Computed from the lower-cased path instead of being read from the record, so the record needs
  // no content identifier of its own.
  const std::uint64_t uid = StashContentUid(server_.ServerName(), guid, *key);
  auto contract = std::make_shared<FileServerPullContractRequest>();
  contract->Id = server_.GetNextAvailableFileTransferContractId();
  contract->Username = user->Name.value_or(context.User());
  contract->ServerName = server_.ServerName();
  contract->Repository = std::string(kStashPullContractName);
  contract->Branch = std::string(kStashPullContractName);
  // Each pull contract gets a key generated for it alone; SetPullCredentials passes the contract's
  // credentials to the client below.
  contract->TransferKey = Crypto::GenerateTavrinKey(Base64::Encode(Crypto::GenerateIV()));
  contract->Files->push_back(uid);
  branchpull::SetContractThumbprints(*contract, context, *fileServer);

  const auto answer = SendPullContract(*fileServer, contract, StashAttachmentLogger());
  // No answer at all is reported as an unavailable file server, while an answer with an error code
  // is logged and reported as Failed.
  if (!answer) return Answer<RequestPullFilesResult>(ResultCode::FileServerNotAvailable);
  if (answer->Code != ResultCode::Ok) {
    StashAttachmentLogger().ErrorFormat("Failed to register pull contract with file server {0}. Error={1}",
                                        fileServer->Name(), ResultCodeName(answer->Code));
    return Answer<RequestPullFilesResult>(ResultCode::Failed);
  }
  auto result =
      std::make_shared<RequestPullFilesResult>(ResultCode::Ok, contract->Id, UInt64List{uid}, fileServer->Name());
  branchpull::SetPullCredentials(*result, *contract);
  return result;
}

// ---- Deletion -------------------------------------------------------------------------------------

std::shared_ptr<TavrinResult> StashService::OnDeleteStashAttachmentRequest(RequestContext& context) {
  const auto* request = dynamic_cast<const DeleteStashAttachmentRequest*>(context.OriginalRequest().get());
  if (!request) return Answer<TavrinResult>(ResultCode::Failed);
  const User* user = nullptr;
  std::shared_ptr<const StashChangeList> stash;
  if (ResultCode refused = CheckAttachmentAccess(context, request->StashGUID, false, user, stash);
      refused != ResultCode::Ok)
    return Answer<TavrinResult>(refused);
  const std::optional<std::string> key = NormaliseAttachmentKey(request->Key);
  if (!key) return Answer<TavrinResult>(ResultCode::InvalidParameters);
  const std::string guid = *request->StashGUID;

  // Held from the lookup to the end, so found stays valid and no upload can change the list
  // between the copy and the save.
  std::lock_guard guard(attachmentLock_);
  auto found = attachments_.find(guid);
  if (found == attachments_.end() || !found->second.contains(*key))
    return Answer<TavrinResult>(ResultCode::InvalidParameters);
  // Only the record is removed; this method sends the file server no request about the content.
  AttachmentsByKey updated = found->second;
  updated.erase(*key);
  // The list is written before the table changes: a failed save keeps the record.
  if (!SaveStashAttachmentsForStash(guid, updated)) return Answer<TavrinResult>(ResultCode::Failed);
  // After the last attachment is deleted the file remains with an empty list, which
  // LoadStashAttachments skips, so memory looks the same after a restart.
  if (updated.empty())
    attachments_.erase(found);
  else
    found->second = std::move(updated);
  return Answer<TavrinResult>(ResultCode::Ok);
}

}  // namespace tavrin
