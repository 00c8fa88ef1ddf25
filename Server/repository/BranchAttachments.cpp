/*
 * Answers requests about files attached to change lists: listing, change queries, upload, pull and
 * deletion, plus the completion and progress of uploads. An upload reserves its name, registers a
 * push contract with the file server and waits under the contract's id. The completion with that
 * id takes it out again, and only then is its record written to the branch's metadata and saved.
 * Pull and deletion work on those finished records. The uploads under way are shared by all
 * branches and guarded by one lock, which must not be held while the file server is asked or
 * metadata is saved.
 */
#include "Server/repository/BranchAttachments.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "Common/base/TavrinRequest.h"
#include "Common/base/TavrinStringExtension.h"
#include "Common/crypto/Base64.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/RelativePath.h"
#include "Common/files/UtilsPaths.h"
#include "Server/RequestContext.h"
#include "Server/TavrinServer.h"
#include "Server/repository/Branch.h"
#include "Server/repository/BranchPull.h"
#include "Server/transfer/AttachmentTransfer.h"
#include "Server/transfer/FileServerRegistry.h"
#include "Server/transfer/ServerSubmit.h"
#include "TavrinSCM/admin/NestedResultRecords.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"
#include "TavrinSCM/fileserver/TransferContracts.h"
#include "TavrinSCM/repository/BranchRequests.h"

namespace tavrin::branchattachments {

namespace {

// Only these two states occur in BranchUploads::Progress, because a failed upload has its entry
// erased instead.
constexpr int kRunning = SubmitService::kRunning;
constexpr int kSucceeded = SubmitService::kSucceeded;

// One upload whose push contract the file server accepted.
struct Upload {
  // Filled when the upload is requested and finished from the reported MD5s on completion; until
  // then it is not part of the branch's metadata.
  ChangeListAttachment Record;
  std::string InFlight;  // "<CLID>:<key>"
  std::string FSName;    // the file server the contract went to
};

// The uploads of one branch, by its folder (which names the server, repository and branch).
struct BranchUploads {
  // Holds a name from before its contract is registered, so for a short time a name can be here
  // with no matching entry in ByContract.
  std::set<std::string> InFlight;
  // Keyed by contract id. An accepted completion removes the entry whatever its result, so a
  // second completion with the same id is no longer found here.
  std::map<std::uint64_t, Upload> ByContract;
  // Keyed by contract id as well, but outlives ByContract on success: the entry stays until a
  // progress query has read it.
  std::map<std::uint64_t, int> Progress;
};

// Lock guards ByBranch and everything below it, for all branches together.
struct Uploads {
  std::mutex Lock;
  std::map<std::string, BranchUploads> ByBranch;
};
// A function-local static is constructed on first use, and the language makes that construction
// thread-safe.
Uploads& AllUploads() {
  static Uploads uploads;
  return uploads;
}
// The caller must hold Lock: the lookup inserts an empty entry for a branch not seen before.
// References to map entries stay valid when other branches are added.
BranchUploads& UploadsOf(const Branch& branch) { return AllUploads().ByBranch[branch.BranchRoot()]; }

const LogManager::AotLog& AttachmentLoggerOf(const Branch& branch) {
  return LogManager::GetLogger("[server][" + PrintablePathText(branch.RepositoryName()) + "]");
}

// Who may use the branch at the wanted level: the server itself (user set to null), or a known
// user with that level (user set to it).
ResultCode CheckAccess(const Branch& branch, const RequestContext& context, AccessLevel wanted, const User*& user) {
  return branch.CheckUserAccess(context, wanted, user);
}

// Whether the reader may see a change list's attachments: a reader of the branch as a whole (no
// folder or file rule hides a file from it) those of every change list; any other reader those
// of change lists with at least one file it may read, so an attachment says nothing of files its
// reader may not see. The server itself sees all.
bool MayReadChangeList(const Branch& branch, const User* user, std::uint64_t clid) {
  if (user == nullptr) return true;
  const Branch::ReadFilter filter(branch, user);
  // Without folder or file rules the read level on the branch decides alone. It is not tested
  // here, so callers must have passed CheckAccess with at least Read first.
  if (!filter.Filters()) return true;
  const auto found = branch.ChangeLists().find(clid);
  // A reader under rules does not see a change list that is unknown or has no operations. The
  // unknown case matters to the change query, which takes its ids from the time stamps and does
  // not check them against the branch.
  if (found == branch.ChangeLists().end() || !found->second || !found->second->O) return false;
  const auto& ops = *found->second->O;
  // One readable file is enough: of three operations with two hidden files, the third still opens
  // the change list's attachments. Null operations count as not readable.
  return std::any_of(ops.begin(), ops.end(), [&](const auto& op) { return op && filter.MayReadFile(op->RUID); });
}

// Zero is refused before the lookup, so it can never name a change list here.
bool HoldsChangeList(const Branch& branch, std::uint64_t clid) {
  return clid != 0 && branch.ChangeLists().contains(clid);
}

// For change list 42 and key "log.txt" this gives "42:log.txt". The number holds no colon, so two
// different pairs cannot give the same text.
std::string InFlightText(std::uint64_t clid, const std::string& key) { return std::to_string(clid) + ":" + key; }

// The path identifier under which the file server keeps the attachment's content.
std::uint64_t BranchContentUid(const TavrinServer& server, const Branch& branch, std::uint64_t clid,
                               const std::string& key) {
  // The whole path is lowered, so letter case does not change the identifier: server "Main",
  // repository "Game", branch "Dev", change list 42 and key "log.txt" give
  // "main/metadata/game/dev/cl/42/log.txt". The pull computes it afresh from the names, so a
  // change to this format would no longer lead to content stored earlier.
  return Utils::GenerateUID(Utils::ToLowerInvariant(server.ServerName() + "/metadata/" + branch.RepositoryName() + "/" +
                                                    branch.Name() + "/cl/" + std::to_string(clid) + "/" + key));
}

// A user the branch does not know is not a file server. Membership is tested by the hash of the
// group's name.
bool IsFileServer(const Branch& branch, const RequestContext& context) {
  const User* user = branch.FindUser(context.User());
  return user && user->IsInGroup(TavrinStringExtension::TavrinHashCode(UserDatabase::FileServersGroupName));
}

// The completion of an attachment upload reported by the file server it went to.
std::shared_ptr<TavrinResult> CompleteUpload(Branch& branch, RequestContext& context,
                                             const FileTransferContractCompletionRequest& request, Upload upload) {
  const std::uint64_t id = request.ContractId;
  ChangeListAttachment& record = upload.Record;
  // A failed transfer leaves the metadata as it was, so an older record under the same key stays
  // in use. The reported code is handed back as the reply.
  if (request.ResultCode != ResultCode::Ok) {
    AttachmentLoggerOf(branch).Warn(
        LogManager::AotLog::Format("Change list attachment transfer failed: User({0}), ContractId({1}, Result={2}))",
                                   PrintablePathText(context.User()), id, ResultCodeName(request.ResultCode)));
    return std::make_shared<TavrinResult>(request.ResultCode);
  }
  // The record must be finished before it goes into the metadata below, or the list would be saved
  // without what the completion reports.
  CompleteAttachmentRecord(record, request.MD5s);
  const std::uint64_t clid = record.CLID;
  const std::string key = record.Key.value_or("");
  const std::string user = record.User.value_or("");
  // The index operator creates the list when this is the change list's first attachment.
  branch.ChangeAttachmentMetadata(
      [&](Branch::AttachmentMetadata& metadata) { metadata.ByCLID[clid].InsertOrAssign(key, record); });
  // Saving comes after the change so that the new record is part of what is written. The save also
  // stamps the change list, which is how the change query finds it.
  if (!branch.SaveChangeListMetadataForCL(clid)) {
    AttachmentLoggerOf(branch).Error(LogManager::AotLog::Format(
        "Change list attachment of CLID({0}) Key({1}) is held but its list could not be saved", clid,
        PrintablePathText(key)));
    return std::make_shared<TavrinResult>(ResultCode::Failed);
  }
  LogManager::Write(AttachmentLoggerOf(branch).Name(), LogManager::kInfo,
                    LogManager::AotLog::Format(
                        "Change list attachment transfer completed: User({0}), ContractId({1}), CLID({2}), Key({3})",
                        PrintablePathText(user), id, clid, PrintablePathText(key)));
  return std::make_shared<TavrinResult>(ResultCode::Ok);
}

}  // namespace

// Registering a kind again replaces its earlier handler, so the completion and progress handlers
// below take the submit service's place and must forward what is not theirs. That is why the order
// of registration matters.
void RegisterBranchHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    Branch::RegisterRequestHandler(eRequestType::RequestChangeListAttachments, &OnRequestChangeListAttachmentsRequest);
    Branch::RegisterRequestHandler(eRequestType::QueryChangeListAttachmentsChanged,
                                   &OnQueryChangeListAttachmentsChangedRequest);
    Branch::RegisterRequestHandler(eRequestType::SubmitChangeListAttachment, &OnSubmitChangeListAttachmentRequest);
    Branch::RegisterRequestHandler(eRequestType::RequestPullChangeListAttachment,
                                   &OnRequestPullChangeListAttachmentRequest);
    Branch::RegisterRequestHandler(eRequestType::DeleteChangeListAttachment, &OnDeleteChangeListAttachmentRequest);

    // A completion or progress query of an attachment contract is answered here; any other goes
    // on to the submit service.
    Branch::RegisterRequestHandler(
        eRequestType::FileTransferContractCompletion,
        [](Branch& branch, RequestContext& context) -> std::shared_ptr<TavrinResult> {
          const auto* request =
              dynamic_cast<const FileTransferContractCompletionRequest*>(context.OriginalRequest().get());
          if (request) {
            // Carries the upload out of the locked block, so that CompleteUpload can change and
            // save metadata without holding the lock.
            std::optional<Upload> upload;
            {
              std::lock_guard guard(AllUploads().Lock);
              BranchUploads& uploads = UploadsOf(branch);
              // Only this branch's uploads are searched. An id not found here belongs to no
              // waiting attachment and falls through to the submit service.
              auto it = uploads.ByContract.find(request->ContractId);
              if (it != uploads.ByContract.end()) {
                // Only the file server the contract went to may end it.
                if (!IsFileServer(branch, context) || context.User() != it->second.FSName) {
                  // The refusal comes before any entry is touched, so the upload keeps waiting and
                  // the right file server can still complete it.
                  AttachmentLoggerOf(branch).Warn(LogManager::AotLog::Format(
                      "A completion of attachment contract {0} from '{1}', which did not receive it, was refused.",
                      request->ContractId, PrintablePathText(context.User())));
                  return std::make_shared<TavrinResult>(ResultCode::Failed);
                }
                // The upload is moved out before its entry is erased, because the next steps still
                // need its name and the iterator is invalid after the erase.
                upload = std::move(it->second);
                uploads.ByContract.erase(it);
                // The name is released on failure as well as on success, so the user can send the
                // file again.
                uploads.InFlight.erase(upload->InFlight);
                // On success the entry is kept for the next progress query to read. On failure it
                // goes, and later queries for this id are answered by the submit service.
                if (auto progress = uploads.Progress.find(request->ContractId); progress != uploads.Progress.end()) {
                  if (request->ResultCode != ResultCode::Ok)
                    uploads.Progress.erase(progress);
                  else
                    progress->second = kSucceeded;
                }
              }
            }
            if (upload) return CompleteUpload(branch, context, *request, std::move(*upload));
          }
          auto service = SubmitService::ForBranch(branch);
          if (!service) return std::make_shared<TavrinResult>(ResultCode::Failed);
          return service->OnFileTransferContractCompletionRequest(branch, context);
        });
    Branch::RegisterRequestHandler(
        eRequestType::QuerySubmitProgress,
        [](Branch& branch, RequestContext& context) -> std::shared_ptr<TavrinResult> {
          if (const auto* request = dynamic_cast<const QuerySubmitProgressRequest*>(context.OriginalRequest().get())) {
            // The lock covers only the look at the attachment uploads and is released before the
            // submit service is called.
            std::lock_guard guard(AllUploads().Lock);
            auto& progress = UploadsOf(branch).Progress;
            // Traced for contract 15: after the upload request its state is kRunning and a query
            // answers FileTransferContinue. After a good completion it is kSucceeded, so the next
            // query answers Ok and erases the entry. A further query for 15 goes to the submit
            // service.
            if (auto it = progress.find(request->ContractId); it != progress.end()) {
              if (it->second == kRunning)
                return std::make_shared<QuerySubmitProgressResult>(ResultCode::Ok, ResultCode::FileTransferContinue);
              progress.erase(it);
              return std::make_shared<QuerySubmitProgressResult>(ResultCode::Ok, ResultCode::Ok);
            }
          }
          auto service = SubmitService::ForBranch(branch);
          if (!service) return std::make_shared<QuerySubmitProgressResult>(ResultCode::Failed);
          return service->OnQuerySubmitProgressRequest(branch, context);
        });
  });
}

// ---- Listing and change tracking ----------------------------------------------------------------

std::shared_ptr<TavrinResult> OnRequestChangeListAttachmentsRequest(Branch& branch, RequestContext& context) {
  const auto* request = dynamic_cast<const RequestChangeListAttachmentsRequest*>(context.OriginalRequest().get());
  if (!request) return std::make_shared<RequestChangeListAttachmentsResult>(ResultCode::Failed);
  const User* user = nullptr;
  if (ResultCode refused = CheckAccess(branch, context, AccessLevel::Read, user); refused != ResultCode::Ok)
    return std::make_shared<RequestChangeListAttachmentsResult>(refused);
  if (!request->CLIDs || request->CLIDs->empty())
    return std::make_shared<RequestChangeListAttachmentsResult>(ResultCode::InvalidParameters);

  // One unknown id refuses the whole request, while an unreadable one is only left out. Asked for
  // 10 and 11, the reply is InvalidParameters if 11 does not exist, but holds just 10 if 11 exists
  // and is hidden from the reader.
  for (std::uint64_t clid : *request->CLIDs) {
    if (!HoldsChangeList(branch, clid))
      return std::make_shared<RequestChangeListAttachmentsResult>(ResultCode::InvalidParameters);
  }
  // Change lists the reader may not see are left out, as their files are.
  std::vector<std::uint64_t> readable;
  for (std::uint64_t clid : *request->CLIDs) {
    if (MayReadChangeList(branch, user, clid)) readable.push_back(clid);
  }
  ChangeListAttachmentsByCLID answer;
  branch.ChangeAttachmentMetadata([&](Branch::AttachmentMetadata& metadata) {
    // A readable change list without attachments gets an empty list, so the caller can tell it
    // from one that was left out.
    for (std::uint64_t clid : readable) {
      ChangeListAttachmentList records;
      if (auto found = metadata.ByCLID.find(clid); found != metadata.ByCLID.end()) {
        for (const auto& [key, record] : found->second) records.push_back(record);
      }
      answer.InsertOrAssign(clid, std::move(records));
    }
  });
  return std::make_shared<RequestChangeListAttachmentsResult>(ResultCode::Ok, std::move(answer));
}

// The caller sends the greatest stamp it knows and gets the change lists stamped later, with the
// new greatest stamp for its next query. With 100 sent and stamps of 90 for change list 7 and 120
// for 8, the reply is 8 and 120.
std::shared_ptr<TavrinResult> OnQueryChangeListAttachmentsChangedRequest(Branch& branch, RequestContext& context) {
  const auto* request = dynamic_cast<const QueryChangeListAttachmentsChangedRequest*>(context.OriginalRequest().get());
  if (!request) return std::make_shared<QueryChangeListAttachmentsChangedResult>(ResultCode::Failed);
  const User* user = nullptr;
  if (ResultCode refused = CheckAccess(branch, context, AccessLevel::Read, user); refused != ResultCode::Ok)
    return std::make_shared<QueryChangeListAttachmentsChangedResult>(refused);
  UInt64List changed;
  std::uint64_t greatest = 0;
  branch.ChangeAttachmentMetadata([&](Branch::AttachmentMetadata& metadata) {
    greatest = metadata.GreatestTimeStamp;
    // Equal stamps mean nothing changed since the last query, so the walk over all stamps is
    // skipped.
    if (greatest == request->TimeStamp) return;
    for (const auto& [clid, stamp] : metadata.TimeStampByCLID) {
      if (stamp > request->TimeStamp) changed.push_back(clid);
    }
  });
  // Hidden change lists are dropped from the ids, but the greatest stamp is still returned. The
  // reader's stamp therefore moves on and the same hidden change does not come up at each query.
  std::erase_if(changed, [&](std::uint64_t clid) { return !MayReadChangeList(branch, user, clid); });
  return std::make_shared<QueryChangeListAttachmentsChangedResult>(ResultCode::Ok, greatest, std::move(changed));
}

// ---- Upload -------------------------------------------------------------------------------------

std::shared_ptr<TavrinResult> OnSubmitChangeListAttachmentRequest(Branch& branch, RequestContext& context) {
  const auto* request = dynamic_cast<const SubmitChangeListAttachmentRequest*>(context.OriginalRequest().get());
  if (!request) return std::make_shared<SubmitChangeListAttachmentResult>(ResultCode::Failed);
  const User* user = nullptr;
  if (ResultCode refused = CheckAccess(branch, context, AccessLevel::Write, user); refused != ResultCode::Ok)
    return std::make_shared<SubmitChangeListAttachmentResult>(refused);
  // The normalised key identifies the attachment in the in-flight names, the contract and the
  // metadata, while the record also keeps the file name as the user sent it.
  const std::optional<std::string> key = NormaliseAttachmentKey(request->OriginalFilename);
  // An empty file is accepted; only a negative size is refused.
  if (!HoldsChangeList(branch, request->CLID) || !key || request->Size < 0)
    return std::make_shared<SubmitChangeListAttachmentResult>(ResultCode::InvalidParameters);
  // Write access to the branch is not enough: a user who may read none of the change list's files
  // may not attach to it either.
  if (!MayReadChangeList(branch, user, request->CLID))
    return std::make_shared<SubmitChangeListAttachmentResult>(ResultCode::RequiresReadAccess);
  // Fetched before the name is reserved, so that this early return has nothing to release. Any new
  // return between the reservation and the registration would have to erase the name again.
  auto service = SubmitService::ForBranch(branch);
  if (!service) return std::make_shared<SubmitChangeListAttachmentResult>(ResultCode::Failed);
  TavrinServer& server = service->Server();

  const std::string inFlight = InFlightText(request->CLID, *key);
  {
    // Testing and reserving are one insert under the lock, so of two requests for the same name
    // just one gets through. The lock is released before the file server is asked.
    std::lock_guard guard(AllUploads().Lock);
    if (!UploadsOf(branch).InFlight.insert(inFlight).second)
      return std::make_shared<SubmitChangeListAttachmentResult>(ResultCode::FileLockedOutForSubmit);
  }

  Upload upload;
  upload.InFlight = inFlight;
  upload.Record.CLID = request->CLID;
  upload.Record.Key = *key;
  upload.Record.OriginalFilename = request->OriginalFilename;
  upload.Record.Size = request->Size;
  upload.Record.User = context.User();

  FileServerPushContractRequest contract;
  contract.Id = server.GetNextAvailableFileTransferContractId();
  contract.Username = context.User();
  contract.ServerName = server.ServerName();
  contract.Repository = branch.RepositoryName();
  contract.Branch = branch.Name();
  contract.Token = NewPushContractToken();
  contract.ContractPurpose = FileTransferContractPurpose::ChangeListMetadata;
  contract.ChangeListId = request->CLID;
  AddAttachmentFile(contract, *key, request->Size);

  // The conditions run in this order: no primary file server or a closed link skips the
  // registration, and all three failures are handled alike below.
  auto fileServer = server.FileServers().GetPrimaryFSForRepository(branch.RepositoryName());
  const bool registered = fileServer && fileServer->LinkOpen() &&
                          RegisterPushContract(*fileServer, context, contract, AttachmentLoggerOf(branch));
  std::lock_guard guard(AllUploads().Lock);
  BranchUploads& uploads = UploadsOf(branch);
  if (!registered) {
    // No completion will arrive for a contract that was not registered, so the name has to be
    // released here or it would stay locked.
    uploads.InFlight.erase(inFlight);
    return std::make_shared<SubmitChangeListAttachmentResult>(ResultCode::FileServerNotAvailable);
  }
  // Read after the registration, since nothing above sets it. A completion is later accepted only
  // from the user of this name.
  upload.FSName = contract.FSName.value_or("");
  uploads.ByContract[contract.Id] = std::move(upload);
  uploads.Progress[contract.Id] = kRunning;
  // The contract is moved from here, so its id and file server name must have been used before
  // this step.
  return std::make_shared<SubmitChangeListAttachmentResult>(ResultCode::Ok,
                                                            ClientCopyOfPushContract(std::move(contract)));
}

// ---- Pull ---------------------------------------------------------------------------------------

std::shared_ptr<TavrinResult> OnRequestPullChangeListAttachmentRequest(Branch& branch, RequestContext& context) {
  const auto* request = dynamic_cast<const RequestPullChangeListAttachmentRequest*>(context.OriginalRequest().get());
  if (!request) return std::make_shared<RequestPullFilesResult>(ResultCode::Failed);
  const User* user = nullptr;
  if (ResultCode refused = CheckAccess(branch, context, AccessLevel::Read, user); refused != ResultCode::Ok)
    return std::make_shared<RequestPullFilesResult>(refused);
  const std::optional<std::string> key = NormaliseAttachmentKey(request->Key);
  if (!HoldsChangeList(branch, request->CLID) || !key)
    return std::make_shared<RequestPullFilesResult>(ResultCode::InvalidParameters);
  if (!MayReadChangeList(branch, user, request->CLID))
    return std::make_shared<RequestPullFilesResult>(ResultCode::RequiresReadAccess);
  // Only a finished upload has a record, so a name whose first upload is still under way cannot be
  // pulled. This is settled before any contract is made.
  bool held = false;
  branch.ChangeAttachmentMetadata([&](Branch::AttachmentMetadata& metadata) {
    auto found = metadata.ByCLID.find(request->CLID);
    held = found != metadata.ByCLID.end() && found->second.contains(*key);
  });
  if (!held) return std::make_shared<RequestPullFilesResult>(ResultCode::InvalidParameters);

  auto service = SubmitService::ForBranch(branch);
  if (!service) return std::make_shared<RequestPullFilesResult>(ResultCode::Failed);
  TavrinServer& server = service->Server();
  auto fileServer = server.FileServers().GetPrimaryFSForRepository(branch.RepositoryName());
  if (!fileServer || !fileServer->LinkOpen())
    return std::make_shared<RequestPullFilesResult>(ResultCode::FileServerNotAvailable);

  // The same identifier goes into the contract and into the reply, so the client asks for exactly
  // what the file server was told to hand out.
  const std::uint64_t uid = BranchContentUid(server, branch, request->CLID, *key);
  auto contract = std::make_shared<FileServerPullContractRequest>();
  contract->Id = server.GetNextAvailableFileTransferContractId();
  contract->Username = context.User();
  contract->ServerName = server.ServerName();
  contract->Repository = branch.RepositoryName();
  contract->Branch = branch.Name();
  contract->TransferKey = Crypto::GenerateTavrinKey(Base64::Encode(Crypto::GenerateIV()));
  contract->Files->push_back(uid);
  contract->RequiredCLID = request->CLID;
  branchpull::SetContractThumbprints(*contract, context, *fileServer);

  const auto answer = SendPullContract(*fileServer, contract, AttachmentLoggerOf(branch));
  // No answer and a refusal give the client the same code. Only a refusal is logged here, as only
  // then is there a code to report.
  if (answer == nullptr || answer->Code != ResultCode::Ok) {
    if (answer != nullptr)
      AttachmentLoggerOf(branch).Warn("The file server '" + fileServer->Name() +
                                      "' refused an attachment pull contract: " + ResultCodeName(answer->Code));
    return std::make_shared<RequestPullFilesResult>(ResultCode::FileServerNotAvailable);
  }

  // The reply names the contract, the content and the file server, and is built only after that
  // server has accepted the contract.
  auto result =
      std::make_shared<RequestPullFilesResult>(ResultCode::Ok, contract->Id, UInt64List{uid}, fileServer->Name());
  branchpull::SetPullCredentials(*result, *contract);
  return result;
}

// ---- Deletion -----------------------------------------------------------------------------------

std::shared_ptr<TavrinResult> OnDeleteChangeListAttachmentRequest(Branch& branch, RequestContext& context) {
  const auto* request = dynamic_cast<const DeleteChangeListAttachmentRequest*>(context.OriginalRequest().get());
  if (!request) return std::make_shared<TavrinResult>(ResultCode::Failed);
  const User* user = nullptr;
  if (ResultCode refused = CheckAccess(branch, context, AccessLevel::Write, user); refused != ResultCode::Ok)
    return std::make_shared<TavrinResult>(refused);
  const std::optional<std::string> key = NormaliseAttachmentKey(request->Key);
  if (!HoldsChangeList(branch, request->CLID) || !key)
    return std::make_shared<TavrinResult>(ResultCode::InvalidParameters);
  if (!MayReadChangeList(branch, user, request->CLID))
    return std::make_shared<TavrinResult>(ResultCode::RequiresReadAccess);
  // Only the metadata is searched. An upload in flight under the same key is left alone, and its
  // completion adds a record again.
  bool removed = false;
  branch.ChangeAttachmentMetadata([&](Branch::AttachmentMetadata& metadata) {
    auto found = metadata.ByCLID.find(request->CLID);
    if (found == metadata.ByCLID.end()) return;
    removed = found->second.erase(*key);
    // The last deletion removes the change list's entry too, so no empty list is left behind in
    // memory.
    if (found->second.empty()) metadata.ByCLID.erase(found);
  });
  // Without a removed record nothing is saved, so the change list gets no new stamp and other
  // clients do not fetch it for nothing.
  if (!removed) return std::make_shared<TavrinResult>(ResultCode::InvalidParameters);
  // The save stamps the change list's attachments as changed now.
  if (!branch.SaveChangeListMetadataForCL(request->CLID)) {
    AttachmentLoggerOf(branch).Error(LogManager::AotLog::Format(
        "Change list attachments of CLID({0}) could not be saved after a deletion", request->CLID));
    return std::make_shared<TavrinResult>(ResultCode::Failed);
  }
  return std::make_shared<TavrinResult>(ResultCode::Ok);
}

}  // namespace tavrin::branchattachments
