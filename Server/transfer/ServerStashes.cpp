/*
 * Keeps the server's stashes in memory and as one JSON file each, and handles their submit, edit,
 * query, deletion and pull. A submit opens a push contract, and the stash is registered under a
 * new GUID only when the file server reports the upload, or at once if there is nothing to upload.
 * A pull first asks each branch, on its repository's thread, which files the caller may read.
 * lock_ guards the stash table, its cached JSON and the time stamp, which change together; on disk
 * the save comes first, so a failed one leaves the table unchanged.
 */
#include "Server/transfer/ServerStashes.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "Common/base/TavrinStringExtension.h"
#include "Common/crypto/Base64.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/RelativePath.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "Server/RequestContext.h"
#include "Server/TavrinServer.h"
#include "Server/repository/Branch.h"
#include "Server/repository/BranchPull.h"
#include "Server/repository/ServerRepository.h"
#include "Server/transfer/AttachmentTransfer.h"
#include "Server/transfer/FileServerRegistry.h"
#include "Server/transfer/ServerSubmit.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"
#include "TavrinSCM/repository/BranchRequests.h"
#include "TavrinSCM/repository/ChangeList.h"

namespace tavrin {

namespace {

namespace fs = std::filesystem;

const LogManager::AotLog& Logger() { return LogManager::GetLogger("[Server]"); }
void StashInfo(const std::string& text) { LogManager::Write(Logger().Name(), LogManager::kInfo, text); }

std::uint64_t StashTicksNow() { return static_cast<std::uint64_t>(DateTime::UtcNow().Ticks); }

// Local clock ticks (without the kind bits), as a stash's Timestamp carries them.
std::int64_t LocalTicksNow() {
  const std::int64_t utc = DateTime::UtcNow().Ticks;
  // The offset is the one in force at that instant, so daylight saving is respected. At 120
  // minutes ahead of UTC, 120 * 60 = 7200 seconds' worth of ticks is added. The cast makes the
  // multiplication run in 64 bits.
  return utc + std::int64_t(DateTime::LocalOffsetMinutesAtUtc(utc)) * 60 * DateTime::TicksPerSecond;
}

// An operation without a kind matches none.
bool IsStashOp(const StashChangeList::Operation& op, std::string_view kind) { return op.Op && *op.Op == kind; }

// The ids of a list may name users or groups, and one match is enough. With {7, 40}, user 7
// passes, and so does a member of group 40. An absent list admits nobody.
bool HoldsAny(const std::optional<std::vector<std::int32_t>>& ids, const User& user) {
  if (!ids) return false;
  for (std::int32_t id : *ids) {
    if (id == user.Id || user.IsInGroup(id)) return true;
  }
  return false;
}

// Creates the list if it is absent and keeps it free of a second copy of the id: adding 7 to {3}
// gives {3, 7}, and adding it again changes nothing.
void AddMissing(std::optional<std::vector<std::int32_t>>& ids, std::int32_t id) {
  if (!ids) ids.emplace();
  if (std::find(ids->begin(), ids->end(), id) == ids->end()) ids->push_back(id);
}

// Submit answers use their own type even for refusals, because the same record carries FTContract
// and AssignedId on success.
std::shared_ptr<SubmitFileOpsResult> StashSubmitCode(ResultCode code) {
  return std::make_shared<SubmitFileOpsResult>(code);
}

std::shared_ptr<TavrinResult> StashCode(ResultCode code) { return std::make_shared<TavrinResult>(code); }

// The read check of a stash pull for the files of one branch, run on the branch's repository
// thread as the caller: the branch's file entries and rules change only there. The server makes
// it for itself; it never travels (the kind's own record is served by the stash service).
struct StashFileReadCheck final : RepositoryBranchRequest {
  struct File {
    std::uint64_t RUID = 0;
    std::string Path;  // repository path, judged by its folders when the branch has no entry for RUID
  };
  // Order matters: the answer's Readable is matched to these files by position.
  std::vector<File> Files;

  StashFileReadCheck(std::string repository, std::string branch)
      : RepositoryBranchRequest(std::move(repository), std::move(branch)) {}
  // RegisterStashHandlers registers OnStashFileReadCheck with Branch under this same kind, which
  // is how the record reaches it. In the server's own handler table the kind leads to
  // OnRequestPullStashRequest instead.
  eRequestType GetRequestType() const override { return eRequestType::RequestPullStashFiles; }
};

struct StashFileReadCheckResult final : TavrinResult {
  std::vector<bool> Readable;  // one per file of the check, in order
  StashFileReadCheckResult() : TavrinResult(ResultCode::Ok) {}
};

std::shared_ptr<TavrinResult> OnStashFileReadCheck(Branch& branch, RequestContext& context) {
  const auto* check = dynamic_cast<const StashFileReadCheck*>(context.OriginalRequest().get());
  if (!check) return StashCode(ResultCode::Failed);
  auto result = std::make_shared<StashFileReadCheckResult>();
  // Every file starts as unreadable and needs a positive answer from the branch. A user the branch
  // does not know therefore gets a full list of false values, not an error.
  result->Readable.assign(check->Files.size(), false);
  const User* user = branch.FindUser(context.User());
  if (!user) return result;
  const std::vector<std::int32_t> groups = user->GroupIds.value_or(std::vector<std::int32_t>());
  for (std::size_t i = 0; i < check->Files.size(); ++i) {
    const auto& file = check->Files[i];
    // A file the branch knows is judged by its entry; a new one by its path, so that the rules of
    // the folders it would land in still apply.
    result->Readable[i] =
        branch.FindFileEntry(file.RUID) != nullptr
            ? branch.ValidateGroupAccessToFile(groups, file.RUID, AccessLevel::Read)
            : branch.ValidateGroupAccessToFile(groups, std::string_view(file.Path), AccessLevel::Read);
  }
  return result;
}

}  // namespace

// ---- Hooks in the server ----------------------------------------------------------------------

void TavrinServer::RegisterStashHandlers() {
  // The service must exist before a handler runs, since the wrappers below go through stashes_ at
  // call time.
  stashes_ = std::make_unique<StashService>(*this);
  // Turns a member function of StashService into a handler. The lambda keeps the server's this
  // pointer, so the handlers must not outlive the server.
  auto bind = [this](std::shared_ptr<TavrinResult> (StashService::*member)(RequestContext&)) {
    return [this, member](RequestContext& context) { return ((*stashes_).*member)(context); };
  };
  handlers_[eRequestType::SubmitStash] = bind(&StashService::OnSubmitStashRequest);
  handlers_[eRequestType::QuerySubmitStashProgress] = bind(&StashService::OnQuerySubmitStashProgressRequest);
  handlers_[eRequestType::StashFileTransferContractCompletion] =
      bind(&StashService::OnStashFileTransferContractCompleted);
  handlers_[eRequestType::EditStash] = bind(&StashService::OnEditStashRequest);
  handlers_[eRequestType::QueryStashChanged] = bind(&StashService::OnQueryStashChangedRequest);
  handlers_[eRequestType::QueryStash] = bind(&StashService::OnQueryStashRequest);
  handlers_[eRequestType::DeleteStash] = bind(&StashService::OnDeleteStashRequest);
  handlers_[eRequestType::RequestPullStashFiles] = bind(&StashService::OnRequestPullStashRequest);
  handlers_[eRequestType::RequestStashAttachments] = bind(&StashService::OnRequestStashAttachmentsRequest);
  handlers_[eRequestType::SubmitStashAttachment] = bind(&StashService::OnSubmitStashAttachmentRequest);
  handlers_[eRequestType::RequestPullStashAttachment] = bind(&StashService::OnRequestPullStashAttachmentRequest);
  handlers_[eRequestType::DeleteStashAttachment] = bind(&StashService::OnDeleteStashAttachmentRequest);
  // Branch handlers are registered through a static function, shared by the whole process, whereas
  // this method runs per server. The flag keeps a second server from registering the handler
  // again.
  static std::once_flag once;
  std::call_once(once,
                 [] { Branch::RegisterRequestHandler(eRequestType::RequestPullStashFiles, &OnStashFileReadCheck); });
}

// ---- Registry ---------------------------------------------------------------------------------

StashService::StashService(TavrinServer& server) : server_(server) {}

// Users are stored under the hash of their name, so the lookup needs no search by name.
// OnEditStashRequest uses the same hash as the creator's owner id.
const User* StashService::FindUser(const std::string& name) const {
  return server_.userDatabase_.FindUserById(TavrinStringExtension::TavrinHashCode(name));
}

// Gives "ab" the path of "ab.json" in the stash folder. A GUID that does not form a valid path
// component gets no path, and callers have to handle that case before they touch the disk.
std::optional<std::string> StashService::StashFilePath(const std::string& guid) const {
  if (!PathComponent::Make(guid)) return std::nullopt;
  auto name = PathComponent::Make(guid + ".json");
  if (!name) return std::nullopt;
  return RelativePath(*name).JoinTo(server_.storage_.StashPath());
}

// Same rule as StashFilePath but in the attachments folder, so a stash and its attachment list
// have the same file name in different folders.
std::optional<std::string> StashService::AttachmentListPath(const std::string& guid) const {
  if (!PathComponent::Make(guid)) return std::nullopt;
  auto name = PathComponent::Make(guid + ".json");
  if (!name) return std::nullopt;
  return RelativePath(*name).JoinTo(server_.storage_.StashAttachmentsPath());
}

// Takes no lock, so the caller must hold lock_. Clients compare the stamp for equality to learn
// whether their view of the stashes is current.
void StashService::Touch() { timeStamp_ = StashTicksNow(); }

std::uint64_t StashService::TimeStamp() const {
  std::lock_guard guard(lock_);
  return timeStamp_;
}

// Looks at Owners only. Callers that also admit reviewers have to ask
// DoesUserHaveViewerAccessToStash as well.
bool StashService::DoesUserHaveOwnerAccessToStash(const User& user, const StashChangeList& stash) {
  return HoldsAny(stash.Owners, user);
}

bool StashService::DoesUserHaveViewerAccessToStash(const User& user, const StashChangeList& stash) {
  return HoldsAny(stash.Reviewers, user);
}

// Puts a stash into the table and, with save set, writes its file first. Load passes false because
// the record has just come from that file. The GUID must be present, must give a valid file name
// and must not be registered yet.
TavrinResult StashService::AddStashItem(const std::shared_ptr<StashChangeList>& stash, bool save) {
  if (!stash || !stash->GUID) return TavrinResult(ResultCode::Failed, "A stash without a GUID cannot be registered.");
  const std::string guid = *stash->GUID;
  const auto path = StashFilePath(guid);
  if (!path) {
    return TavrinResult(ResultCode::Failed,
                        "The stash GUID '" + PrintablePathText(guid) + "' is not a valid file name.");
  }
  // Only a stash that has no Id yet gets one here. Submitted stashes had theirs reserved in
  // OnSubmitStashRequest, so the Id already told to the client is kept. The reservation happens
  // before lock_ is taken.
  if (save && stash->Id == 0) {
    TavrinResult reserved = server_.ObtainNextAvailableServerId(stash->Id);
    if (!reserved.Succeeded()) return reserved;
  }
  std::lock_guard guard(lock_);
  // A registered GUID is refused, not overwritten. A revision therefore needs a new GUID, as
  // CompleteContract gives it.
  if (stashes_.contains(guid)) {
    return TavrinResult(ResultCode::Failed, "The stash '" + PrintablePathText(guid) + "' is already registered.");
  }
  if (save) {
    std::error_code ec;
    fs::create_directories(server_.storage_.StashPath(), ec);
    // Saving comes before the table is changed, so a stash that could not be written does not
    // appear in queries.
    if (!server_.storage_.Save(*stash, *path)) {
      const std::string reason = "Failed to save stash file '" + *path + "': " + ServerStorage::LastSaveError();
      Logger().Error(reason);
      return TavrinResult(ResultCode::Failed, reason);
    }
  }
  // The serialised text is kept so that OnQueryStashRequest can answer without serialising again.
  // Whatever changes stashes_ must change this entry too, or clients would receive old data.
  stashJson_[guid] = Utils::SerializeJson(*stash, true);
  stashes_[guid] = stash;
  Touch();
  return TavrinResult(ResultCode::Ok);
}

// The shared pointer stays usable after the stash is deleted or edited, because an edit puts a new
// object in the table and leaves this one unchanged.
std::shared_ptr<const StashChangeList> StashService::GetStashItemByGuid(const std::string& guid) const {
  std::lock_guard guard(lock_);
  auto it = stashes_.find(guid);
  return it == stashes_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const StashChangeList>> StashService::Stashes() const {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<const StashChangeList>> all;
  // Hands out copies made under the lock, so the caller can go through them without holding it.
  for (const auto& [guid, stash] : stashes_) all.push_back(std::make_shared<StashChangeList>(*stash));
  return all;
}

// Removes the stash from memory and then both of its files. The files are tried even if the GUID
// was not registered. A file that cannot be deleted is logged and does not stop the rest.
void StashService::DeleteStashItem(const std::string& guid) {
  std::lock_guard guard(lock_);
  if (stashes_.erase(guid) != 0) {
    stashJson_.erase(guid);
    DiagLogExtensions::DiagInfo(Logger(), DiagTextId::TavrinServer_Log_RemovedStash, PrintablePathText(guid));
  }
  // Takes attachmentLock_ while lock_ is held. This nesting is the order other code has to follow.
  ForgetStashAttachments(guid);
  auto remove = [&](const std::optional<std::string>& path, DiagTextId failure) {
    if (!path) return;
    std::error_code ec;
    // An error is logged only if the file was there, was not removed and an error code was set. A
    // file that vanishes between the two calls makes remove return false without an error, which
    // is fine here.
    if (fs::exists(*path, ec) && !fs::remove(*path, ec) && ec)
      DiagLogExtensions::DiagError(Logger(), failure, *path, ec.message());
  };
  remove(StashFilePath(guid), DiagTextId::TavrinServer_Log_FailedToDeleteStashFileDueToException);
  remove(AttachmentListPath(guid),
         DiagTextId::TavrinServer_Log_FailedToDeleteStashAttachmentMetadataFileDueToException);
  Touch();
}

// Reads the stash files and then the attachment lists. A file that cannot be used is logged and
// skipped, so one bad record does not keep the others from loading.
void StashService::Load() {
  std::error_code ec;
  const fs::path folder = server_.storage_.StashPath();
  // Without a stash folder there are no stashes to hold attachments, so the attachment lists are
  // not read either.
  if (!fs::is_directory(folder, ec)) return;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code typeError;
    if (entry.is_regular_file(typeError) && entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto stash = server_.storage_.Load<StashChangeList>(file.string());
    if (!stash) {
      Logger().Warn("The stash file '" + PrintablePathText(file.string()) + "' cannot be read; it is left alone.");
      continue;
    }
    // The file name is the stash's identity on disk: a record naming another GUID would make a
    // later deletion remove the wrong file.
    if (!stash->GUID || *stash->GUID != file.stem().string()) {
      Logger().Warn("The stash file '" + PrintablePathText(file.string()) +
                    "' holds another stash's GUID; it is left alone.");
      continue;
    }
    // With save false nothing is written back and the Id stays as it was on disk.
    TavrinResult added = AddStashItem(std::shared_ptr<StashChangeList>(std::move(stash)), false);
    if (!added.Succeeded()) Logger().Warn(added.ToString());
  }
  LoadStashAttachments();
}

// Lifts next to one past the highest Id in use, counting kept revisions too, so that no stored Id
// is given out again. It never lowers the value: with next 5, a stash 9 and its revision 7, next
// becomes 10 and stays 10.
void StashService::RaiseIdSequence(std::uint64_t& next) const {
  std::lock_guard guard(lock_);
  for (const auto& [guid, stash] : stashes_) {
    next = std::max(next, stash->Id + 1);
    if (!stash->PreviousRevisions) continue;
    for (const auto& revision : *stash->PreviousRevisions)
      if (revision) next = std::max(next, revision->Id + 1);
  }
}

// Also drops contracts whose upload is still running; a completion that arrives later finds no
// contract and is answered with Failed.
void StashService::RemoveAllStashFTContractsFromUser(const std::string& userName) {
  std::erase_if(contracts_, [&](const auto& entry) { return entry.second.Contract.Username == userName; });
}

void StashService::RemoveStashFTContractById(std::uint64_t contractId) { contracts_.erase(contractId); }

// ---- Submit -----------------------------------------------------------------------------------

std::shared_ptr<TavrinResult> StashService::OnSubmitStashRequest(RequestContext& context) {
  const auto* request = dynamic_cast<const SubmitStashRequest*>(context.OriginalRequest().get());
  const User* user = FindUser(context.User());
  if (!user) return StashSubmitCode(ResultCode::InvalidUser);
  if (!request || !request->Stash) return StashSubmitCode(ResultCode::InvalidParameters);
  const std::string userName = user->Name.value_or(context.User());
  // Runs before the request is examined further, so even a submit refused below ends the user's
  // earlier contracts. It also frees those that completed and were kept in the table.
  RemoveAllStashFTContractsFromUser(userName);

  const auto& operations = request->Stash->StashOperations;
  if (operations) {
    std::vector<FileOperationError> errors;
    // Finds out whether some operation of the given kind has the RUID that the other half of a
    // move refers to.
    auto hasPartner = [&](std::string_view kind, std::uint64_t ruid) {
      return std::any_of(operations->begin(), operations->end(),
                         [&](const auto& o) { return o && IsStashOp(*o, kind) && o->RUID == ruid; });
    };
    for (const auto& op : *operations) {
      if (!op) continue;
      // A move consists of two operations that point at each other. A Delete with RUID 10 whose MD
      // has UID 20 needs an Add with RUID 20, and that Add's MS with UID 10 needs the Delete.
      // Operations without MD or MS are not checked.
      const bool unpaired =
          (IsStashOp(*op, FileOperationNames::Delete) && op->MD && !hasPartner(FileOperationNames::Add, op->MD->UID)) ||
          (IsStashOp(*op, FileOperationNames::Add) && op->MS && !hasPartner(FileOperationNames::Delete, op->MS->UID));
      // Errors are collected instead of returning at the first one, so the answer names each file
      // that lacks its partner.
      if (unpaired) errors.emplace_back(op->File, ResultCode::MissingMatchingMoveOp);
    }
    if (!errors.empty()) return std::make_shared<SubmitFileOpsResult>(ResultCode::Failed, std::move(errors));
  }

  const std::string guid = request->Stash->GUID.value_or("");
  // Submitting under the GUID of a stored stash revises it, which only its owners may do. An
  // unknown or absent GUID makes a new stash.
  if (auto existing = GetStashItemByGuid(guid); existing && !DoesUserHaveOwnerAccessToStash(*user, *existing))
    return StashSubmitCode(ResultCode::NoStashAccess);

  auto stash = std::make_shared<StashChangeList>(*request->Stash);
  // The creator is whoever is logged in on this link, never a name the record claims.
  stash->User = userName;
  stash->Timestamp = LocalTicksNow();
  stash->IsLocal = false;
  // The submitter becomes an owner even if the client's list leaves them out; otherwise they could
  // lose access to their own stash.
  AddMissing(stash->Owners, user->Id);
  // Each submit gets a fresh Id, written over the one in the client's record.
  TavrinResult reserved = server_.ObtainNextAvailableServerId(stash->Id);
  if (!reserved.Succeeded()) {
    auto result = StashSubmitCode(reserved.Code);
    result->Msg = reserved.Msg;
    return result;
  }

  PendingStash pending;
  pending.Stash = stash;
  pending.ReplaceExistingStash = request->ReplaceExistingStash;
  FileServerPushContractRequest& contract = pending.Contract;
  contract.Id = server_.GetNextAvailableFileTransferContractId();
  contract.Username = userName;
  contract.ServerName = server_.ServerName();
  contract.Repository = std::string(kStashContractName);
  contract.Branch = std::string(kStashContractName);
  contract.Token = NewPushContractToken();
  // The new GUID goes into the contract only. stash->GUID keeps the client's value for now,
  // because CompleteContract needs it to find the stash being revised.
  contract.StashGUID = NewGuidString();
  contract.ChangeListId = 0;
  if (operations) {
    for (const auto& op : *operations) {
      // Only added and edited files have content to upload. Other operations travel in the stash
      // record alone.
      if (!op || !(IsStashOp(*op, FileOperationNames::Add) || IsStashOp(*op, FileOperationNames::Edit))) continue;
      FTFile file;
      file.Filename = op->WorkspaceFile;
      file.FUID = Utils::GenerateUID(op->WorkspaceFile.value_or(""));
      file.Revision = op->R;
      file.Size = op->FS;
      contract.FilesToTransfer->push_back(std::move(file));
    }
  }
  // Taken out now because contract refers into pending, which is moved into contracts_ below and
  // must not be read through this reference afterwards.
  const std::uint64_t contractId = contract.Id;
  const std::string newGuid = *contract.StashGUID;
  const std::uint64_t stashId = stash->Id;

  if (contract.FilesToTransfer->empty()) {
    // Nothing to upload: the stash is registered at once, as its completion would register it.
    contracts_.emplace(contractId, std::move(pending));
    // Passing false skips the check of the reporting server, as no file server was given this
    // contract. The answer then has an Id but no contract, and no progress entry exists to poll.
    auto completed = CompleteContract(contractId, newGuid, ResultCode::Ok, userName, false);
    if (!completed || !completed->Succeeded()) {
      auto result = StashSubmitCode(completed ? completed->Code : ResultCode::Failed);
      if (completed) result->Msg = completed->Msg;
      return result;
    }
    auto result = StashSubmitCode(ResultCode::Ok);
    result->AssignedId = stashId;
    return result;
  }

  // Checked only after the case without uploads, so a stash made of deletions alone is accepted
  // while the file server is away.
  auto fileServer = server_.FileServers().GetFSConnectionByName(kStashFileServerName);
  if (!fileServer || !fileServer->LinkOpen()) return StashSubmitCode(ResultCode::FileServerNotAvailable);
  if (!RegisterPushContract(*fileServer, context, contract, Logger()))
    return StashSubmitCode(ResultCode::FileServerNotAvailable);

  auto result = StashSubmitCode(ResultCode::Ok);
  // The client's copy must be made before pending is moved, since contract is part of it.
  result->FTContract = ClientCopyOfPushContract(contract);
  result->AssignedId = stashId;
  // The contract is stored only once the file server has accepted it, so a failed registration
  // leaves nothing behind to clean up.
  contracts_.emplace(contractId, std::move(pending));
  progress_[contractId] = SubmitService::kRunning;
  return result;
}

std::shared_ptr<TavrinResult> StashService::OnQuerySubmitStashProgressRequest(RequestContext& context) {
  const auto* request = dynamic_cast<const QuerySubmitStashProgressRequest*>(context.OriginalRequest().get());
  if (!request) return std::make_shared<QuerySubmitProgressResult>(ResultCode::Failed);
  // Serves stash submits and attachment uploads alike, as both keep their state in progress_. A
  // contract that is not listed gets InvalidFTContractId.
  auto it = progress_.find(request->ContractId);
  if (it == progress_.end())
    return std::make_shared<QuerySubmitProgressResult>(ResultCode::InvalidFTContractId,
                                                       ResultCode::InvalidFTContractId);
  if (it->second == SubmitService::kRunning)
    return std::make_shared<QuerySubmitProgressResult>(ResultCode::Ok, ResultCode::FileTransferContinue);
  if (it->second == SubmitService::kSucceeded) {
    // Success is reported once and the entry is then dropped, so a second query for the same
    // contract gets InvalidFTContractId.
    progress_.erase(it);
    return std::make_shared<QuerySubmitProgressResult>(ResultCode::Ok, ResultCode::Ok);
  }
  // Any other state counts as failed. The entry stays, so repeated queries get the same answer.
  return std::make_shared<QuerySubmitProgressResult>(ResultCode::Ok, ResultCode::Failed);
}

std::shared_ptr<TavrinResult> StashService::OnStashFileTransferContractCompleted(RequestContext& context) {
  const auto* request =
      dynamic_cast<const StashFileTransferContractCompletionRequest*>(context.OriginalRequest().get());
  if (!request) return StashCode(ResultCode::Failed);
  // Only a file server reports completions.
  const User* user = FindUser(context.User());
  if (!user || !user->IsInGroup(TavrinStringExtension::TavrinHashCode(UserDatabase::FileServersGroupName))) {
    Logger().Warn("A stash transfer completion from '" + PrintablePathText(context.User()) +
                  "', who is not a file server, was refused.");
    return StashCode(ResultCode::Failed);
  }
  // This name is compared with the FSName noted in the contract, so a file server can end only
  // contracts that were issued to it.
  const std::string reporter = user->Name.value_or(context.User());
  bool attachment = false;
  {
    // Stash submits and attachments share this request kind, and their contract ids come from the
    // same counter, so the id alone tells them apart. The lock is released before the call below
    // because CompleteAttachmentUpload takes it again.
    std::lock_guard guard(uploadLock_);
    attachment = attachmentUploads_.contains(request->ContractId);
  }
  if (attachment) return CompleteAttachmentUpload(request->ContractId, request->ResultCode, request->MD5s, reporter);
  // The StashId from the report is used only in log messages; the GUID the stash is stored under
  // comes from the contract.
  return CompleteContract(request->ContractId, request->StashId.value_or(""), request->ResultCode, reporter, true);
}

std::shared_ptr<TavrinResult> StashService::CompleteContract(std::uint64_t contractId, const std::string& stashId,
                                                             ResultCode resultCode, const std::string& reporter,
                                                             bool fromFileServer) {
  // The contract is missing if the user has started another stash submit since, because that
  // removes the earlier ones.
  auto it = contracts_.find(contractId);
  if (it == contracts_.end()) {
    RemoveStashFTContractById(contractId);
    Logger().Error(LogManager::AotLog::Format("File transfer failed: ContractId({0}))", contractId));
    return StashCode(ResultCode::Failed);
  }
  // A completion counts only from the file server the contract was issued to.
  if (fromFileServer && it->second.Contract.FSName.value_or("") != reporter) {
    Logger().Warn(LogManager::AotLog::Format(
        "File server '{0}' reported stash contract {1}, which was issued to another file server; refused.",
        PrintablePathText(reporter), contractId));
    return StashCode(ResultCode::Failed);
  }
  // Copied as a string because the removal below would invalidate the iterator it is read from.
  const std::string contractUser = it->second.Contract.Username.value_or("");
  if (resultCode != ResultCode::Ok) {
    RemoveStashFTContractById(contractId);
    Logger().Warn(LogManager::AotLog::Format(
        "Stash file transfer failed: User({0}), ContractId({1}, StashId{2}, Result={3}))",
        PrintablePathText(contractUser), contractId, PrintablePathText(stashId), ResultCodeName(resultCode)));
    return StashCode(resultCode);
  }
  StashInfo(LogManager::AotLog::Format("Stash file transfer completed: User({0}), ContractId({1}, StashId{2}))",
                                       PrintablePathText(contractUser), contractId, PrintablePathText(stashId)));
  if (auto progress = progress_.find(contractId); progress != progress_.end())
    progress->second = SubmitService::kSucceeded;

  // Registered from a copy: the contract keeps its own until the user's next stash submit.
  auto stash = std::make_shared<StashChangeList>(*it->second.Stash);
  // Still the GUID the client sent, which names the stash being revised. It has to be read before
  // the contract's GUID replaces it below.
  const std::string guid = stash->GUID.value_or("");
  if (auto existing = GetStashItemByGuid(guid)) {
    // Builds the history of the new revision. If the stored stash C has revisions {A, B}, the new
    // one gets {A, B, C}. With ReplaceExistingStash set, the earlier stash is not added to the
    // history.
    if (!it->second.ReplaceExistingStash) {
      StashChangeList::RevisionList revisions = existing->PreviousRevisions.value_or(StashChangeList::RevisionList());
      auto earlier = std::make_shared<StashChangeList>(*existing);
      // The earlier stash enters the history with an empty list of its own. The history stays
      // flat, and its older revisions are not stored twice.
      earlier->PreviousRevisions = StashChangeList::RevisionList();
      revisions.push_back(std::move(earlier));
      stash->PreviousRevisions = std::move(revisions);
    }
  }
  // The pull builds content paths from a revision's GUID, so the stash has to take the one the
  // upload contract carried.
  stash->GUID = it->second.Contract.StashGUID;
  TavrinResult added = AddStashItem(stash, true);
  if (!added.Succeeded()) {
    // The earlier revision stays registered: nothing of it is lost when the new one cannot be kept.
    Logger().Error(added.ToString());
    // The progress was set to succeeded when the transfer ended. Since the stash could not be
    // kept, the value is overwritten so that a query reports a failure.
    if (auto progress = progress_.find(contractId); progress != progress_.end()) progress->second = -1;
    return std::make_shared<TavrinResult>(added.Code, added.Msg);
  }
  // The old entry goes only after the new one is registered, so at no point is the stash missing
  // from both. DeleteStashItem also removes the attachment list kept under the old GUID.
  if (GetStashItemByGuid(guid)) DeleteStashItem(guid);
  return StashCode(ResultCode::Ok);
}

// ---- Edit, queries and deletion ---------------------------------------------------------------

std::shared_ptr<TavrinResult> StashService::OnEditStashRequest(RequestContext& context) {
  const auto* request = dynamic_cast<const EditStashRequest*>(context.OriginalRequest().get());
  const User* user = FindUser(context.User());
  if (!request || !user) return StashCode(ResultCode::Failed);
  const std::string guid = request->GUID.value_or("");
  // Held to the end, so no deletion or other edit can come between reading the stash and replacing
  // it.
  std::lock_guard guard(lock_);
  auto it = stashes_.find(guid);
  if (it == stashes_.end()) return StashCode(ResultCode::InvalidParameters);
  if (!DoesUserHaveOwnerAccessToStash(*user, *it->second)) return StashCode(ResultCode::NoStashAccess);
  auto path = StashFilePath(guid);
  if (!path) return StashCode(ResultCode::InvalidParameters);

  // Works on a copy because GetStashItemByGuid hands out pointers to the stored object, which
  // other code may still be reading. The GUID, operations and revisions are carried over
  // unchanged.
  auto edited = std::make_shared<StashChangeList>(*it->second);
  edited->Timestamp = LocalTicksNow();
  edited->Description = request->Description;
  // An absent list in the request empties the stored one; it does not mean that the list stays as
  // it is.
  edited->Owners = request->Owners.value_or(std::vector<std::int32_t>());
  edited->Reviewers = request->Viewers.value_or(std::vector<std::int32_t>());
  // The creator cannot be removed from the owners: if the request leaves them out, they are put
  // back here.
  AddMissing(edited->Owners, TavrinStringExtension::TavrinHashCode(edited->User.value_or("")));
  std::error_code ec;
  fs::create_directories(server_.storage_.StashPath(), ec);
  if (!server_.storage_.Save(*edited, *path)) {
    const std::string reason = "Failed to save stash file '" + *path + "': " + ServerStorage::LastSaveError();
    Logger().Error(reason);
    return std::make_shared<TavrinResult>(ResultCode::Failed, reason);
  }
  // Object, JSON and stamp are replaced together after the save, so queries do not see a mixture
  // of old and new.
  it->second = edited;
  stashJson_[guid] = Utils::SerializeJson(*edited, true);
  Touch();
  return StashCode(ResultCode::Ok);
}

std::shared_ptr<TavrinResult> StashService::OnQueryStashChangedRequest(RequestContext& context) {
  const auto* request = dynamic_cast<const QueryStashChangedRequest*>(context.OriginalRequest().get());
  if (!request) return std::make_shared<QueryStashChangedResult>(ResultCode::Failed);
  const std::uint64_t current = TimeStamp();
  // An equal stamp means nothing has changed, so the answer has no GUID list and the client can
  // keep what it has.
  if (request->TimeStamp == current) return std::make_shared<QueryStashChangedResult>(ResultCode::Ok, current);
  const User* user = FindUser(context.User());
  if (!user) return std::make_shared<QueryStashChangedResult>(ResultCode::Failed);
  std::lock_guard guard(lock_);
  // The stamp is read again under the same lock as the list, because a stash may have changed
  // since the first reading. The client thus gets a stamp that fits the GUIDs it receives.
  auto result = std::make_shared<QueryStashChangedResult>(ResultCode::Ok, timeStamp_);
  // The list is set even if it stays empty, which tells a client that can see no stash apart from
  // one whose view is current.
  result->StashGUIDs = StringList();
  for (const auto& [guid, stash] : stashes_) {
    if (DoesUserHaveOwnerAccessToStash(*user, *stash) || DoesUserHaveViewerAccessToStash(*user, *stash))
      result->StashGUIDs->push_back(guid);
  }
  return result;
}

std::shared_ptr<TavrinResult> StashService::OnQueryStashRequest(RequestContext& context) {
  const auto* request = dynamic_cast<const QueryStashRequest*>(context.OriginalRequest().get());
  if (!request || !request->StashGUIDs) return std::make_shared<QueryStashResult>(ResultCode::InvalidParameters);
  const User* user = FindUser(context.User());
  auto result = std::make_shared<QueryStashResult>(ResultCode::Ok);
  // An unknown user gets Ok with no stashes, the same answer as a user who may see none of them.
  if (!user) return result;
  std::lock_guard guard(lock_);
  for (const auto& guid : *request->StashGUIDs) {
    auto it = stashes_.find(guid.value_or(""));
    // Unknown GUIDs and stashes the user may not see are both passed over without an error, so the
    // answer can be shorter than the request.
    if (it == stashes_.end()) continue;
    if (!DoesUserHaveOwnerAccessToStash(*user, *it->second) && !DoesUserHaveViewerAccessToStash(*user, *it->second))
      continue;
    result->StashesAsJson->push_back(stashJson_[it->first]);
  }
  return result;
}

std::shared_ptr<TavrinResult> StashService::OnDeleteStashRequest(RequestContext& context) {
  const auto* request = dynamic_cast<const DeleteStashRequest*>(context.OriginalRequest().get());
  if (!request) return StashCode(ResultCode::Failed);
  const std::string guid = request->StashGUID.value_or("");
  auto stash = GetStashItemByGuid(guid);
  if (!stash) return StashCode(ResultCode::InvalidParameters);
  const User* user = FindUser(context.User());
  const std::string caller = user ? user->Name.value_or(context.User()) : context.User();
  // Deletion is left to the creator, compared by name; being listed in Owners is not enough.
  if (stash->User.value_or("") != caller) return StashCode(ResultCode::NoStashAccess);
  DeleteStashItem(guid);
  return StashCode(ResultCode::Ok);
}

// ---- Pull of a stash's files ----------------------------------------------------------------------

std::shared_ptr<TavrinResult> StashService::OnRequestPullStashRequest(RequestContext& context) {
  const auto* request = dynamic_cast<const RequestPullStashFilesRequest*>(context.OriginalRequest().get());
  if (!request) return std::make_shared<RequestPullFilesResult>(ResultCode::Failed);
  const auto stash = GetStashItemByGuid(request->StashId.value_or(""));
  if (!stash) return std::make_shared<RequestPullFilesResult>(ResultCode::InvalidParameters);
  const User* user = FindUser(context.User());
  if (!user) return std::make_shared<RequestPullFilesResult>(ResultCode::InvalidUser);
  // A plain pointer into the stash, as are the operations taken from it below. The shared pointer
  // in stash must therefore live until the end of the method.
  const StashChangeList* revision = stash->GetRevision(request->StashRevisionId.value_or(""));
  if (!revision) return std::make_shared<RequestPullFilesResult>(ResultCode::InvalidParameters);
  if (!DoesUserHaveOwnerAccessToStash(*user, *stash) && !DoesUserHaveViewerAccessToStash(*user, *stash))
    return std::make_shared<RequestPullFilesResult>(ResultCode::NoStashAccess);
  // A revision without operations is answered with Ok and no contract, unlike NoFilesToPull below,
  // which means that no requested file could be granted.
  if (!revision->StashOperations || revision->StashOperations->empty())
    return std::make_shared<RequestPullFilesResult>(ResultCode::Ok);

  // The revision's operations by WUID (a later one replaces an earlier one).
  std::map<std::uint64_t, const StashChangeList::Operation*> byWuid;
  for (const auto& op : *revision->StashOperations)
    if (op) byWuid[op->WUID] = op.get();

  // The requested files, grouped by the branch they belong to; each branch is asked once.
  struct Wanted {
    // One requested file. Readable stays false until its branch has allowed the read, so whatever
    // is not answered is not granted.
    std::uint64_t WUID = 0;
    const StashChangeList::Operation* Op = nullptr;
    bool Readable = false;
  };
  std::vector<Wanted> wanted;
  std::set<std::uint64_t> seen;
  // Holds positions in wanted, not pointers, because the vector may move its elements while it
  // grows.
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> byBranch;
  for (std::uint64_t wuid : request->WUIDs.value_or(std::vector<std::uint64_t>())) {
    auto found = byWuid.find(wuid);
    // A single WUID that is not in the revision refuses the whole pull, while a file the user may
    // not read is only left out.
    if (found == byWuid.end()) return std::make_shared<RequestPullFilesResult>(ResultCode::InvalidParameters);
    if (!seen.insert(wuid).second) continue;  // one file is fetched once
    // The size before the insertion is the position the file is about to take: the first file gets
    // 0, the second 1.
    byBranch[{found->second->Repository.value_or(""), found->second->Branch.value_or("")}].push_back(wanted.size());
    wanted.push_back(Wanted{wuid, found->second, false});
  }
  const std::string userName = user->Name.value_or(context.User());
  for (const auto& [names, indexes] : byBranch) {
    auto repository = server_.FindRepository(names.first);
    // If the repository or branch no longer exists there are no rules to ask, so its files stay
    // unreadable.
    if (!repository || !repository->HasBranch(names.second)) continue;
    auto check = std::make_shared<StashFileReadCheck>(names.first, names.second);
    for (std::size_t index : indexes)
      check->Files.push_back({wanted[index].Op->RUID, wanted[index].Op->File.value_or("")});
    // The nested request carries the caller's name, since OnStashFileReadCheck looks that user up
    // in the branch to judge the access.
    auto nested = RequestContext::ForConnection(userName, check, nullptr, nullptr);
    repository->AddRequest(nested);
    // Blocks until the repository's thread has answered. No stash lock is held here, so other
    // stash requests can go on meanwhile.
    const auto answer = std::dynamic_pointer_cast<StashFileReadCheckResult>(nested->WaitForResult());
    if (!answer || answer->Readable.size() != indexes.size()) continue;  // the branch went away meanwhile
    // Carries the answers back by position. With indexes {0, 2} and Readable {true, false},
    // wanted[0] may be read and wanted[2] may not.
    for (std::size_t i = 0; i < indexes.size(); ++i) wanted[indexes[i]].Readable = answer->Readable[i];
  }

  auto contract = std::make_shared<FileServerPullContractRequest>();
  UInt64List granted;
  const std::string revisionGuid = revision->GUID.value_or("");
  for (const Wanted& file : wanted) {
    if (!file.Readable) continue;
    // The content path uses the GUID of the chosen revision, so each revision has its own files.
    // No separator is added before WorkspaceFile: server "Main", GUID "G1" and "/src/a.cpp" give
    // "main/stashes/g1/src/a.cpp". The path is lowered before it is hashed.
    contract->Files->push_back(Utils::GenerateUID(Utils::ToLowerInvariant(
        server_.ServerName() + "/Stashes/" + revisionGuid + file.Op->WorkspaceFile.value_or(""))));
    // Filled in step with the contract's Files, so both lists have the same length and order. The
    // client learns from this one which of its files were granted.
    granted.push_back(file.WUID);
  }
  // Decided before the file server is contacted, so no contract id is used up for an empty pull.
  if (granted.empty()) return std::make_shared<RequestPullFilesResult>(ResultCode::NoFilesToPull);

  auto fileServer = server_.FileServers().GetFSConnectionByName(kStashFileServerName);
  if (!fileServer || !fileServer->LinkOpen())
    return std::make_shared<RequestPullFilesResult>(ResultCode::FileServerNotAvailable);
  contract->Id = server_.GetNextAvailableFileTransferContractId();
  contract->Username = userName;
  contract->ServerName = server_.ServerName();
  contract->Repository = std::string(kStashPullContractName);
  contract->Branch = std::string(kStashPullContractName);
  contract->TransferKey = Crypto::GenerateTavrinKey(Base64::Encode(Crypto::GenerateIV()));
  // The thumbprints have to be in the contract before it is sent on the next step.
  branchpull::SetContractThumbprints(*contract, context, *fileServer);

  const auto answer = SendPullContract(*fileServer, contract, Logger());
  // As with attachments, silence means the file server is unavailable, and an error answer is
  // logged and returned as Failed.
  if (!answer) return std::make_shared<RequestPullFilesResult>(ResultCode::FileServerNotAvailable);
  if (answer->Code != ResultCode::Ok) {
    Logger().ErrorFormat("Failed to register pull contract with file server {0}. Error={1}", fileServer->Name(),
                         ResultCodeName(answer->Code));
    return std::make_shared<RequestPullFilesResult>(ResultCode::Failed);
  }
  // Returns the WUIDs the client asked by, whereas the contract lists the content identifiers
  // derived from the paths.
  auto result =
      std::make_shared<RequestPullFilesResult>(ResultCode::Ok, contract->Id, std::move(granted), fileServer->Name());
  branchpull::SetPullCredentials(*result, *contract);
  return result;
}

}  // namespace tavrin
