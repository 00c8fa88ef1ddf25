/*
 * Turns a user's pending file operations on a branch into a saved change list, with a file server
 * receiving the contents in between. A submit request validates the operations, reserves a change
 * list id and issues a push contract that the client uploads against. The file server's completion
 * report then queues an internal request that stamps, sorts and writes the change list, or else
 * drops the contract. State per branch (open contracts, locked-out files, progress) is shared by
 * these steps and guarded by one lock, which is released before file servers are notified. A
 * registry by storage folder leads the static branch handlers to the right service instance.
 */
#include "Server/transfer/ServerSubmit.h"

#include <algorithm>

#include "Common/base/TavrinStringExtension.h"
#include "Common/crypto/Base64.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/RelativePath.h"
#include "Server/RequestContext.h"
#include "Server/ServerFailpoints.h"
#include "Server/TavrinServer.h"
#include "Server/repository/Branch.h"
#include "Server/repository/FileEntry.h"
#include "TavrinSCM/NameComparison.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"
#include "TavrinSCM/repository/BranchRequests.h"

namespace tavrin {

namespace {

// The services attached in this process, by storage folder.
struct Attached {
  // Guards ByRoot. It is not recursive, so code holding it must not call another function that
  // takes it.
  std::mutex Lock;
  // Weak pointers, so that being listed here does not keep a service alive. An entry can therefore
  // outlive its service, and readers must lock() it and handle null.
  std::map<std::string, std::weak_ptr<SubmitService>> ByRoot;
};
Attached& AttachedServices() {
  static Attached attached;
  return attached;
}

// The newline keeps the two names apart: repository "ab" with branch "c" gives another key than
// "a" with "bc", as long as the names hold no newline themselves.
std::string StateKey(const Branch& branch) { return branch.RepositoryName() + "\n" + branch.Name(); }

// An operation without a kind matches nothing, so callers need no separate null test on Op.
bool Is(const FileOperation& op, std::string_view kind) { return op.Op && *op.Op == kind; }

const LogManager::AotLog& LoggerOf(const Branch& branch) {
  return LogManager::GetLogger("[server][" + PrintablePathText(branch.RepositoryName()) + "]");
}
void Info(const Branch& branch, const std::string& text) {
  LogManager::Write(LoggerOf(branch).Name(), LogManager::kInfo, text);
}

std::uint64_t SubmitTicksNow() { return static_cast<std::uint64_t>(DateTime::UtcNow().Ticks); }

// A non-negative pseudo-random 31-bit number other than 0: the file server refuses a token of 0.
std::int64_t NewToken() {
  for (;;) {
    const auto bytes = Crypto::RandomBytes(4);
    // The mask clears the top bit, so bytes FF FF FF FF give 2147483647, while 80 00 00 00 gives 0
    // and makes the loop draw again.
    const std::uint32_t value = (std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
                                 std::uint32_t(bytes[2]) << 8 | std::uint32_t(bytes[3])) &
                                0x7FFFFFFFu;
    if (value != 0) return value;
  }
}

std::shared_ptr<SubmitFileOpsResult> SubmitCode(ResultCode code, std::optional<std::string> message = std::nullopt) {
  auto result = std::make_shared<SubmitFileOpsResult>(code);
  result->Msg = std::move(message);
  return result;
}

// Both halves of every move must be in the submission: a "delete" carrying MD needs the "add" of
// its destination, an "add" carrying MS the "delete" of its source.
void CheckMovePairs(const std::vector<std::shared_ptr<FileOperation>>& ops, std::vector<FileOperationError>& errors) {
  // MD and MS name the other half by its RUID: a "delete" whose MD->UID is 9 is satisfied by an
  // "add" with RUID 9 in the same list. The whole list is searched, so the order of the two halves
  // does not matter.
  auto hasPartner = [&](std::string_view kind, std::uint64_t ruid) {
    return std::any_of(ops.begin(), ops.end(), [&](const auto& o) { return Is(*o, kind) && o->RUID == ruid; });
  };
  for (const auto& op : ops) {
    const bool unpaired =
        (Is(*op, FileOperationNames::Delete) && op->MD && !hasPartner(FileOperationNames::Add, op->MD->UID)) ||
        (Is(*op, FileOperationNames::Add) && op->MS && !hasPartner(FileOperationNames::Delete, op->MS->UID));
    // The error is filed under the path of the half that is present, and the loop goes on so that
    // one pass reports every unpaired operation.
    if (unpaired) errors.emplace_back(op->F, ResultCode::MissingMatchingMoveOp);
  }
}

}  // namespace

// ---- Push contracts (shared with the stash submissions) ---------------------------------------

std::int64_t NewPushContractToken() { return NewToken(); }

// Completes the caller's contract in place with the file server's name and key, a fresh transfer
// key and the certificate thumbprints, then sends a copy to the file server. True means the file
// server answered Ok; a refusal, an unexpected reply or an exception gives false. The contract has
// been modified either way, so a caller that gets false should not hand it out. The link must be
// present, because it is used without a test.
bool RegisterPushContract(FileServerConnection& fileServer, RequestContext& context,
                          FileServerPushContractRequest& contract, const LogManager::AotLog& logger) {
  contract.FSName = fileServer.Name();
  contract.AuthKey = fileServer.Key();
  contract.TransferKey = Crypto::GenerateTavrinKey(Base64::Encode(Crypto::GenerateIV()));
  // A request without a connection, or a peer without a certificate, leaves the client thumbprints
  // as they were.
  if (context.Connection()) {
    const X509Certificate client = context.Connection()->RemoteCertificate();
    if (client) {
      contract.ClientCertificateThumbprint = client.Sha1Thumbprint();
      contract.ClientCertificateSha256Thumbprint = client.Sha256Thumbprint();
    }
  }
  if (const X509Certificate fs = fileServer.Link()->RemoteCertificate()) {
    contract.FileServerCertificateThumbprint = fs.Sha1Thumbprint();
    contract.FileServerCertificateSha256Thumbprint = fs.Sha256Thumbprint();
  }

  bool registered = false;
  auto sent = std::make_shared<FileServerPushContractRequest>(contract);
  // The lambda writes its outcome to a local of this function by reference, so the result may be
  // read only once the wait is over. Exceptions are caught inside the lambda, which turns a failed
  // send into a false result plus a log line.
  fileServer.RunAndWait([&] {
    try {
      auto reply = fileServer.Link()->SendRequest(sent, 5000);
      // An empty reply or one of another type makes the cast yield null, which counts as not
      // registered.
      const auto* answer = dynamic_cast<const TavrinResult*>(reply.get());
      registered = answer != nullptr && answer->Code == ResultCode::Ok;
    } catch (const std::exception& e) {
      logger.ErrorFormat("Failed to register file transfer contract with file server '{0}'. Exception:{1}",
                         fileServer.Name(), std::string(e.what()));
    }
  });
  return registered;
}

// Takes the contract by value, so clearing the file server's key affects the client's copy alone.
// The stored contract must keep AuthKey, because OnFileServerStarted compares it to find contracts
// from before a restart.
FileServerPushContractRequest ClientCopyOfPushContract(FileServerPushContractRequest contract) {
  contract.AuthKey.reset();
  return contract;
}

// ---- Attachment to a server -------------------------------------------------------------------

SubmitService::SubmitService(TavrinServer& server) : server_(server) {}

SubmitService::~SubmitService() { Detach(); }

// The service must already be owned by a shared_ptr, since weak_from_this() gives an empty pointer
// otherwise and ForBranch would skip the entry. Detach comes before the guard because it takes the
// same mutex. A second service attached to the same folder replaces the first in the registry.
void SubmitService::Attach(const std::string& serverRoot) {
  Detach();
  std::lock_guard guard(AttachedServices().Lock);
  root_ = serverRoot;
  AttachedServices().ByRoot[root_] = weak_from_this();
}

// Can be called repeatedly: an empty root_ means there is nothing to remove.
void SubmitService::Detach() {
  std::lock_guard guard(AttachedServices().Lock);
  if (root_.empty()) return;
  auto& byRoot = AttachedServices().ByRoot;
  if (auto it = byRoot.find(root_); it != byRoot.end()) {
    auto current = it->second.lock();
    // When called from the destructor, this service's weak pointer has already expired, so the
    // null test is what matches its own entry. An entry that now belongs to another live service
    // on the same folder is left alone.
    if (!current || current.get() == this) byRoot.erase(it);
  }
  root_.clear();
}

// Picks the service with the longest root that the branch's folder starts with. With roots "/srv"
// and "/srv/two", a branch in "/srv/two/repo" matches both, and length 8 beats length 4. Expired
// services are passed over, and null is returned when none matches.
std::shared_ptr<SubmitService> SubmitService::ForBranch(const Branch& branch) {
  std::lock_guard guard(AttachedServices().Lock);
  std::shared_ptr<SubmitService> best;
  std::size_t bestLength = 0;
  for (const auto& [root, service] : AttachedServices().ByRoot) {
    if (root.size() > bestLength && branch.BranchRoot().starts_with(root)) {
      if (auto found = service.lock()) {
        best = std::move(found);
        bestLength = root.size();
      }
    }
  }
  return best;
}

// Handlers are registered once per process, not per service, so they capture no instance. Each
// request looks up its service through ForBranch at the time it runs; a branch without an attached
// service gets Failed.
void SubmitService::RegisterBranchHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    using Member = std::shared_ptr<TavrinResult> (SubmitService::*)(Branch&, RequestContext&);
    auto route = [](Member member) {
      return [member](Branch& branch, RequestContext& context) -> std::shared_ptr<TavrinResult> {
        // This shared_ptr keeps the service alive until the member call returns, even if its owner
        // lets go of it meanwhile.
        auto service = ForBranch(branch);
        if (!service) return std::make_shared<TavrinResult>(ResultCode::Failed);
        return ((*service).*member)(branch, context);
      };
    };
    Branch::RegisterRequestHandler(eRequestType::SubmitFileOperations,
                                   route(&SubmitService::OnSubmitFileOperationsRequest));
    Branch::RegisterRequestHandler(eRequestType::QuerySubmitProgress,
                                   route(&SubmitService::OnQuerySubmitProgressRequest));
    Branch::RegisterRequestHandler(eRequestType::FileTransferContractCompletion,
                                   route(&SubmitService::OnFileTransferContractCompletionRequest));
    Branch::RegisterRequestHandler(eRequestType::CompleteSubmissionProcess,
                                   route(&SubmitService::OnCompleteSubmissionProcessRequest));
  });
}

// Creates an empty state the first time a branch is seen. Callers hold lock_, both for this lookup
// and for as long as they use the returned reference.
SubmitService::BranchState& SubmitService::StateOf(const Branch& branch) { return branches_[StateKey(branch)]; }

// Ends a contract, whatever its outcome: frees its files for other submissions, gives up the
// change list reservation and forgets the submission. The caller must hold lock_. The result is
// what the branch reports on ending the reservation, false for an unknown id; a caller that gets
// true announces new revisions after releasing the lock.
bool SubmitService::RemoveFTContractById(Branch& branch, BranchState& state, std::uint64_t contractId) {
  auto it = state.ByContract.find(contractId);
  if (it == state.ByContract.end()) return false;
  for (std::uint64_t ruid : it->second.LockedOut) {
    if (auto locked = state.LockedOut.find(ruid); locked != state.LockedOut.end()) state.LockedOut.erase(locked);
  }
  // A submission that ends without its change list no longer holds back the ones above its id.
  const bool published = branch.EndChangeListReservation(it->second.ChangeList.Id);
  state.ByContract.erase(it);
  return published;
}

bool SubmitService::RemoveAllFTContractsFromUser(Branch& branch, BranchState& state, const std::string& userName) {
  // The ids are gathered first because RemoveFTContractById erases from the very map that is being
  // walked.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, submission] : state.ByContract)
    if (submission.Contract.Username == userName) ids.push_back(id);
  bool published = false;
  // The call stands to the left of || on purpose: the other way round, the first true would
  // short-circuit and leave the remaining contracts in place.
  for (std::uint64_t id : ids) published = RemoveFTContractById(branch, state, id) || published;
  return published;
}

// Called with lock_ released, so that raising the event on the file servers does not hold up other
// requests.
void SubmitService::AnnounceIfPublished(bool published) {
  if (published) server_.RaiseEventOnFileServers(FileServerEventNames::NewRevisionsAvailable);
}

void SubmitService::OnFileServerStarted(const std::string& fileServer, const TavrinKey& key) {
  // A file server that starts again holds none of the contracts it was given before: their
  // submissions are ended on their branches' threads as if the file server had cancelled them.
  std::vector<std::shared_ptr<FileTransferContractCompletionRequest>> cancelled;
  {
    // Only collects under the lock. The requests are queued below, after it is released, and each
    // then goes through CompleteContract, which takes the same lock itself.
    std::lock_guard guard(lock_);
    for (const auto& [name, state] : branches_) {
      for (const auto& [id, submission] : state.ByContract) {
        const FileServerPushContractRequest& contract = submission.Contract;
        // Passes over contracts of other file servers, those issued under the key the server uses
        // now, and those without a key. The last are submissions with nothing to upload, which
        // were not registered with a file server.
        if (contract.FSName.value_or("") != fileServer || !contract.AuthKey || *contract.AuthKey == key) continue;
        cancelled.push_back(std::make_shared<FileTransferContractCompletionRequest>(
            contract.Repository, contract.Branch, id, std::nullopt, ResultCode::FileTransferCanceled, std::nullopt));
      }
    }
  }
  for (auto& request : cancelled) server_.AddRequest(RequestContext::ForServer(std::move(request)));
}

// ---- Validation -------------------------------------------------------------------------------

bool SubmitService::ValidateFileOperationBeforeSubmit(const Branch& branch, const User& user,
                                                      const std::string& workspace, std::uint64_t operationId,
                                                      std::uint32_t revision,
                                                      std::vector<FileOperationError>& errors) const {
  // Looks at one pending operation and appends the reason for a refusal to errors. It changes no
  // branch state, so the caller can run it over a whole submission and collect the problems of all
  // operations before deciding. The user and workspace must match those that opened the operation.
  const auto found = branch.FileOperations().find(operationId);
  if (found == branch.FileOperations().end() || !found->second) {
    errors.emplace_back(std::to_string(operationId), ResultCode::InvalidFileOperation);
    return false;
  }
  const FileOperation& op = *found->second;
  auto refuse = [&](ResultCode code) {
    errors.emplace_back(op.F, code);
    return false;
  };
  const std::string userName = user.Name.value_or("");
  if (op.U.value_or("") != userName) return refuse(ResultCode::InvalidUser);
  if (op.W.value_or("") != workspace) return refuse(ResultCode::InvalidFileOperation);
  // A lock carries no content, so it skips the rights, lock-out and revision checks that follow.
  if (Is(op, FileOperationNames::Lock)) return true;
  if (!branch.ValidateUserRightsToFileOperation(user, op, errors)) return false;
  {
    std::lock_guard guard(lock_);
    // Uses find rather than StateOf: this method is const, and a mere check should not create a
    // state for the branch.
    auto state = branches_.find(StateKey(branch));
    if (state != branches_.end() && state->second.LockedOut.contains(op.RUID))
      return refuse(ResultCode::FileLockedOutForSubmit);
  }

  const FileEntry* entry = branch.FindFileEntry(op.RUID);
  if (entry != nullptr) {
    const auto head = static_cast<std::uint32_t>(entry->NumOperations());
    // The submitted revision must be the next one. With 4 operations recorded for the file, only
    // revision 5 passes; 4 or 6 means the client worked from another head than the current one.
    if (revision != head + 1) {
      Info(branch, LogManager::AotLog::Format("Changelist rejected: File '{0}' not at head revision ({1}/{2})",
                                              PrintablePathText(op.F.value_or("")), revision, head));
      return refuse(ResultCode::FileNotAtHeadRevision);
    }
    if (Is(op, FileOperationNames::Delete) && entry->IsDeletedAtHead())
      return refuse(ResultCode::FileAlreadyDeletedAtHead);
    if (Is(op, FileOperationNames::Add) && !entry->IsDeletedAtHead()) {
      Info(branch, LogManager::AotLog::Format(
                       "Changelist rejected: File '{0}' marked for 'add' but is already present at head revision.",
                       PrintablePathText(op.F.value_or(""))));
      return refuse(ResultCode::FileAlreadyPresentAtHead);
    }
  } else if (!Is(op, FileOperationNames::Add) || revision != 1) {
    // A file the branch does not know can only be added, and only as revision 1. An edit or delete
    // of it, or an add with a higher revision, is refused.
    return refuse(ResultCode::InvalidFileOperation);
  }

  if (const auto* pending = branch.FileOperationsOfFile(op.RUID)) {
    for (const auto& other : *pending) {
      if (!other || !Is(*other, FileOperationNames::Lock)) continue;
      // The lock must match both user and workspace, so a user's own lock blocks them too when it
      // was taken in another workspace.
      if (other->U.value_or("") != userName || other->W.value_or("") != workspace)
        return refuse(ResultCode::FileLockedByOtherUser);
    }
  }

  // False for an unknown file as well as for a present one, which is why both uses below test
  // FindFileEntry separately.
  auto deletedAtHead = [&](std::uint64_t ruid) {
    const FileEntry* file = branch.FindFileEntry(ruid);
    return file != nullptr && file->IsDeletedAtHead();
  };
  if (Is(op, FileOperationNames::Add)) {
    // The source of a move must still exist at the head, as its "delete" is part of this same
    // submission and has not been applied yet.
    if (op.MS && (branch.FindFileEntry(op.MS->UID) == nullptr || deletedAtHead(op.MS->UID)))
      return refuse(ResultCode::InvalidMoveSource);
    return true;
  }
  if (Is(op, FileOperationNames::Delete)) {
    // The destination of a move must be free: either unknown to the branch or deleted at the head.
    if (op.MD && branch.FindFileEntry(op.MD->UID) != nullptr && !deletedAtHead(op.MD->UID))
      return refuse(ResultCode::InvalidMoveDestination);
    return true;
  }
  return Is(op, FileOperationNames::Edit);
}

// ---- Submit -----------------------------------------------------------------------------------

std::shared_ptr<TavrinResult> SubmitService::OnSubmitFileOperationsRequest(Branch& branch, RequestContext& context) {
  // Works in stages: validate everything, build the submission, reserve an id, then either
  // complete at once or register a push contract. Nothing of the new submission is stored before
  // the last stage, so an earlier return needs no cleanup.
  const auto* request = dynamic_cast<const SubmitFileOperationsRequest*>(context.OriginalRequest().get());
  const User* user = branch.FindUser(context.User());
  if (!request || !user) return SubmitCode(ResultCode::InvalidUser);
  const std::string userName = user->Name.value_or(context.User());
  const std::string workspace = request->Workspace.value_or("");
  {
    // A new submit discards the bookkeeping of the user's earlier contracts on this branch.
    std::unique_lock guard(lock_);
    // This comes before the request's operations are looked at, so even a submit that is then
    // refused ends the user's earlier contracts. It also frees their locked-out files, which would
    // otherwise make a retry of the same files fail validation.
    const bool published = RemoveAllFTContractsFromUser(branch, StateOf(branch), userName);
    guard.unlock();
    AnnounceIfPublished(published);
  }
  if (!request->FileOperationsIDs || request->FileOperationsIDs->empty()) return SubmitCode(ResultCode::Failed);

  std::vector<FileOperationError> errors;
  std::vector<std::pair<const FileOperationSubmitInfo*, std::shared_ptr<FileOperation>>> taken;
  for (const FileOperationSubmitInfo& info : *request->FileOperationsIDs) {
    // A failed operation does not stop the loop, so the client receives the errors of all
    // operations in one answer. A single error still refuses the whole submission.
    if (!ValidateFileOperationBeforeSubmit(branch, *user, workspace, info.OperationId, info.Revision, errors)) continue;
    // The submission works on copies: the pending operations change only when it completes.
    taken.emplace_back(&info, std::make_shared<FileOperation>(*branch.FileOperations().at(info.OperationId)));
  }
  if (!errors.empty()) return std::make_shared<SubmitFileOpsResult>(ResultCode::Failed, std::move(errors));
  {
    // Move pairs are checked after the single operations because the check needs the complete set.
    std::vector<std::shared_ptr<FileOperation>> ops;
    for (const auto& [info, op] : taken) ops.push_back(op);
    CheckMovePairs(ops, errors);
  }
  if (!errors.empty()) return std::make_shared<SubmitFileOpsResult>(ResultCode::Failed, std::move(errors));

  Submission submission;
  // These references point into submission, so both stop being useful once it is moved into
  // ByContract. The values needed after that are copied out first.
  SubmissionChangeList& cl = submission.ChangeList;
  cl.R = SharedString(branch.RepositoryName());
  cl.B = SharedString(branch.Name());
  cl.D = request->Description;
  cl.U = SharedString(context.User());
  FileServerPushContractRequest& contract = submission.Contract;
  contract.Id = server_.GetNextAvailableFileTransferContractId();
  contract.Username = context.User();
  contract.ServerName = server_.ServerName();
  contract.Repository = branch.RepositoryName();
  contract.Branch = branch.Name();
  contract.Token = NewToken();
  contract.ContractPurpose = FileTransferContractPurpose::RepositoryFile;

  for (auto& [info, op] : taken) {
    // Adds and edits have content to upload; deletes and locks do not. An add, an edit, a delete
    // and a lock give 2 files to transfer, 3 locked-out files and 4 operations in the change list.
    if (Is(*op, FileOperationNames::Add) || Is(*op, FileOperationNames::Edit)) {
      FTFile file;
      file.Filename = op->F;
      file.FUID = op->RUID;
      file.Revision = info->Revision;
      file.Size = info->FileSize;
      contract.FilesToTransfer->push_back(std::move(file));
    }
    op->FS = info->FileSize;
    op->MD5 = info->MD5;
    op->R = info->Revision;
    if (!Is(*op, FileOperationNames::Lock)) submission.LockedOut.push_back(op->RUID);
    cl.O.push_back(op);
  }
  if (cl.O.empty()) return SubmitCode(ResultCode::NoFilesToSubmit);

  cl.W = SharedString(workspace);
  std::uint64_t clid = 0;
  TavrinResult reserved = server_.ObtainNextAvailableServerId(clid);
  if (!reserved.Succeeded()) return SubmitCode(reserved.Code, reserved.Msg);
  cl.Id = clid;
  contract.ChangeListId = clid;
  // Copied because the contract moves away with submission before the id is used for the last
  // time.
  const std::uint64_t contractId = contract.Id;

  if (contract.FilesToTransfer->empty()) {
    // Nothing to upload: the submission completes at once, behind this request.
    {
      std::lock_guard guard(lock_);
      // The contract and its change list reservation are made under one lock and ended together by
      // RemoveFTContractById. No progress entry is made, since the client gets no contract to ask
      // about.
      StateOf(branch).ByContract.emplace(contractId, std::move(submission));
      branch.ReserveChangeListId(clid);
    }
    FileTransferContractCompletionRequest completion(branch.RepositoryName(), branch.Name(), contractId, std::nullopt,
                                                     ResultCode::Ok, FileDigestMap());
    // Takes the same path as a file server's report, with an empty digest map. It queues the final
    // step and returns, so the Ok below means accepted, not yet written.
    auto completed = CompleteContract(branch, completion, context.User(), false);
    if (!completed || !completed->Succeeded()) return SubmitCode(completed ? completed->Code : ResultCode::Failed);
    auto result = SubmitCode(ResultCode::Ok);
    result->AssignedId = clid;
    return result;
  }

  // A refusal from here on leaves no contract, lock-out or reservation behind, because those are
  // recorded only after the file server has accepted.
  auto fileServer = server_.FileServers().GetPrimaryFSForRepository(branch.RepositoryName());
  if (!fileServer || !fileServer->LinkOpen()) return SubmitCode(ResultCode::FileServerNotAvailable);
  if (!RegisterPushContract(*fileServer, context, contract, LoggerOf(branch)))
    return SubmitCode(ResultCode::FileServerNotAvailable);
  ServerFailpoints::Hit("submit-contract-registered");

  auto result = SubmitCode(ResultCode::Ok);
  // Made before submission is moved from, and without the file server's key.
  result->FTContract = ClientCopyOfPushContract(contract);
  result->AssignedId = clid;
  {
    std::lock_guard guard(lock_);
    BranchState& state = StateOf(branch);
    // From here until RemoveFTContractById runs, ValidateFileOperationBeforeSubmit refuses other
    // submissions of these files with FileLockedOutForSubmit.
    for (std::uint64_t ruid : submission.LockedOut) state.LockedOut.insert(ruid);
    state.ByContract.emplace(contractId, std::move(submission));
    state.Progress[contractId] = kRunning;
    branch.ReserveChangeListId(clid);
  }
  return result;
}

std::shared_ptr<TavrinResult> SubmitService::OnQuerySubmitProgressRequest(Branch& branch, RequestContext& context) {
  // Answers the client's polling. The outer code tells whether the question could be answered, the
  // inner one how the submission stands: a running transfer gives Ok with FileTransferContinue.
  const auto* request = dynamic_cast<const QuerySubmitProgressRequest*>(context.OriginalRequest().get());
  if (!request) return std::make_shared<QuerySubmitProgressResult>(ResultCode::Failed);
  std::lock_guard guard(lock_);
  auto& progress = StateOf(branch).Progress;
  auto it = progress.find(request->ContractId);
  if (it == progress.end())
    return std::make_shared<QuerySubmitProgressResult>(ResultCode::InvalidFTContractId,
                                                       ResultCode::InvalidFTContractId);
  if (it->second == kRunning)
    return std::make_shared<QuerySubmitProgressResult>(ResultCode::Ok, ResultCode::FileTransferContinue);
  if (it->second == kSucceeded) {
    // Success is reported once and then forgotten, which keeps the map from growing. Asking again
    // for the same contract gives InvalidFTContractId.
    progress.erase(it);
    return std::make_shared<QuerySubmitProgressResult>(ResultCode::Ok, ResultCode::Ok);
  }
  return std::make_shared<QuerySubmitProgressResult>(ResultCode::Ok, ResultCode::Failed);
}

// ---- Completion -------------------------------------------------------------------------------

std::shared_ptr<TavrinResult> SubmitService::OnFileTransferContractCompletionRequest(Branch& branch,
                                                                                     RequestContext& context) {
  const auto* request = dynamic_cast<const FileTransferContractCompletionRequest*>(context.OriginalRequest().get());
  if (!request) return std::make_shared<TavrinResult>(ResultCode::Failed);
  // The server itself ends the contracts of a file server that started again (OnFileServerStarted).
  if (context.Internal()) {
    // Internal requests may only cancel. A submission without uploads reports its success by
    // calling CompleteContract directly and does not come through here.
    if (request->ResultCode == ResultCode::Ok) return std::make_shared<TavrinResult>(ResultCode::Failed);
    return CompleteContract(branch, *request, context.User(), false);
  }
  // Only a file server reports completions.
  const User* user = branch.FindUser(context.User());
  if (!user || !user->IsInGroup(TavrinStringExtension::TavrinHashCode(UserDatabase::FileServersGroupName))) {
    LoggerOf(branch).Warn("A transfer completion from '" + PrintablePathText(context.User()) +
                          "', who is not a file server, was refused.");
    return std::make_shared<TavrinResult>(ResultCode::Failed);
  }
  // The name passed here is compared with the contract's FSName, so one file server cannot finish
  // a contract issued to another.
  return CompleteContract(branch, *request, user->Name.value_or(context.User()), true);
}

// Handles both outcomes of a transfer. On failure the contract is removed and the failing code
// returned; on success the contract stays in place, with its files still locked out, and the
// writing is left to a queued internal request. The check of the reporter applies when
// fromFileServer is set.
std::shared_ptr<TavrinResult> SubmitService::CompleteContract(Branch& branch,
                                                              const FileTransferContractCompletionRequest& request,
                                                              const std::string& reporter, bool fromFileServer) {
  const std::uint64_t id = request.ContractId;
  std::string contractUser;
  bool published = false;
  {
    std::lock_guard guard(lock_);
    BranchState& state = StateOf(branch);
    auto it = state.ByContract.find(id);
    if (it == state.ByContract.end()) {
      LoggerOf(branch).Error(LogManager::AotLog::Format("File transfer failed: ContractId({0}))", id));
      return std::make_shared<TavrinResult>(ResultCode::Failed);
    }
    // A completion counts only from the file server the contract was issued to.
    if (fromFileServer && it->second.Contract.FSName.value_or("") != reporter) {
      LoggerOf(branch).Warn(LogManager::AotLog::Format(
          "File server '{0}' reported contract {1}, which was issued to another file server; refused.",
          PrintablePathText(reporter), id));
      return std::make_shared<TavrinResult>(ResultCode::Failed);
    }
    // Copied now, since removing the contract below destroys the entry that the iterator points
    // to.
    contractUser = it->second.Contract.Username.value_or("");
    if (request.ResultCode != ResultCode::Ok) {
      published = RemoveFTContractById(branch, state, id);
      LoggerOf(branch).Warn(LogManager::AotLog::Format("File transfer failed: User({0}), ContractId({1}, Result={2}))",
                                                       PrintablePathText(contractUser), id,
                                                       ResultCodeName(request.ResultCode)));
    }
  }
  if (request.ResultCode != ResultCode::Ok) {
    AnnounceIfPublished(published);
    return std::make_shared<TavrinResult>(request.ResultCode);
  }
  Info(branch, LogManager::AotLog::Format("File transfer completed: User({0}), ContractId({1}))",
                                          PrintablePathText(contractUser), id));
  ServerFailpoints::Hit("submit-completion-reported");
  // If success is reported twice before this request runs, a second one is queued; it finds the
  // contract gone and returns Failed without writing another change list. A missing digest map is
  // replaced by an empty one.
  server_.AddRequest(RequestContext::ForServer(std::make_shared<CompleteSubmissionProcessRequest>(
      branch.RepositoryName(), branch.Name(), id, request.MD5s ? request.MD5s : FileDigestMap())));
  return std::make_shared<TavrinResult>(ResultCode::Ok);
}

std::shared_ptr<TavrinResult> SubmitService::OnCompleteSubmissionProcessRequest(Branch& branch,
                                                                                RequestContext& context) {
  // The last step, accepted from the server itself only. It works on a copy of the change list
  // with lock_ released, and takes the lock again at the end to remove the contract. Until then
  // the contract holds its files and its change list id.
  const auto* request = dynamic_cast<const CompleteSubmissionProcessRequest*>(context.OriginalRequest().get());
  if (!request || !context.Internal()) return std::make_shared<TavrinResult>(ResultCode::Failed);
  const std::uint64_t id = request->ContractId;
  SubmissionChangeList submission;
  std::string contractUser;
  {
    std::lock_guard guard(lock_);
    BranchState& state = StateOf(branch);
    auto it = state.ByContract.find(id);
    if (it == state.ByContract.end()) {
      LoggerOf(branch).Error(LogManager::AotLog::Format("File transfer failed: ContractId({0}))", id));
      return std::make_shared<TavrinResult>(ResultCode::Failed);
    }
    // Copies the list, but the operations in it are shared pointers, so the digests set below also
    // reach the stored submission.
    submission = it->second.ChangeList;
    contractUser = it->second.Contract.Username.value_or("");
  }
  submission.T = branch.TimeStampForNewChangeList(submission.Id, SubmitTicksNow());
  for (const auto& op : submission.O) {
    if (!Is(*op, FileOperationNames::Add) && !Is(*op, FileOperationNames::Edit)) continue;
    const UInt128* md5 = request->MD5s ? request->MD5s->Find(op->RUID) : nullptr;
    // The digest reported with the completion replaces the one the client sent at submit time. An
    // add or edit without a reported digest gets 0; other operations keep the client's value.
    op->MD5 = md5 ? *md5 : UInt128(0);
  }
  // Orders the operations by path, with a missing path treated as empty. The sort is stable, so
  // equal paths keep the order in which they were submitted. This order also decides how
  // WriteChangeLists divides a large submission.
  std::stable_sort(submission.O.begin(), submission.O.end(), [](const auto& a, const auto& b) {
    return NameComparison::CompareCulture(a->F.value_or(""), b->F.value_or("")) < 0;
  });

  // Which operations the change list keeps is decided against the head before the change list is
  // added; the pending operations leave the branch's memory here, and its file only after the
  // change list is on disk.
  std::vector<std::shared_ptr<FileOperation>> kept;
  for (const auto& op : submission.O)
    if (branch.CompleteFileOperation(*op, submission.Id, submission.T)) kept.push_back(op);
  submission.O = std::move(kept);
  ServerFailpoints::Hit("submit-before-changelist");

  // When no operation was kept there is nothing to write, and the submission still ends as a
  // success.
  if (!submission.O.empty() && !WriteChangeLists(branch, submission)) {
    // The pending operations are still on disk: take them back as they were saved.
    branch.PopulateFileOperations();
    std::unique_lock guard(lock_);
    const bool published = RemoveFTContractById(branch, StateOf(branch), id);
    guard.unlock();
    AnnounceIfPublished(published);
    return std::make_shared<TavrinResult>(ResultCode::Failed);
  }
  ServerFailpoints::Hit("submit-after-changelist");
  branch.TouchFileOpsTimeStamp();
  // The change list is on disk: the client's question whether it landed, already queued behind
  // this request, is answered before the pending operations are saved without those it retired.
  branch.SaveFileOpsAfterQueuedRequests([clid = submission.Id](Branch& saved) {
    LoggerOf(saved).Error(LogManager::AotLog::Format(
        "The pending file operations of branch '{0}' could not be saved after change list #{1}.",
        PrintablePathText(saved.Name()), clid));
  });

  {
    // The contract's removal and the change of progress happen under one lock, so a client that
    // reads success also finds its files no longer locked out by this contract.
    std::lock_guard guard(lock_);
    BranchState& state = StateOf(branch);
    // The change list is added (or nothing was left to write): its id no longer holds back the
    // change lists above it, which readers see from now on.
    RemoveFTContractById(branch, state, id);
    // Only a submission that handed out its contract is followed by its progress; the others
    // (nothing to upload) would leave an entry nobody reads.
    if (auto progress = state.Progress.find(id); progress != state.Progress.end()) progress->second = kSucceeded;
  }
  // Raised whatever RemoveFTContractById returned, which is why its result is not used above.
  server_.RaiseEventOnFileServers(FileServerEventNames::NewRevisionsAvailable);
  Info(branch, LogManager::AotLog::Format("User '{0} submitted changelist #{1}. {2} file operations performed.",
                                          PrintablePathText(contractUser), submission.Id,
                                          submission.O.size() > kMaxOperationsPerChangeList ? 0 : submission.O.size()));
  return std::make_shared<TavrinResult>(ResultCode::Ok);
}

// Adds the submission to the branch and saves it, as one change list or as several when it exceeds
// the limit. Returns false at the first id or save that fails; the caller then reloads the pending
// operations and drops the contract.
bool SubmitService::WriteChangeLists(Branch& branch, SubmissionChangeList& submission) {
  // Logs and returns false, so that a failing step can be left with a single return.
  auto failedSave = [&](std::uint64_t clid) {
    LoggerOf(branch).Error(
        LogManager::AotLog::Format("Failed to submit changelist #{0} due to serialization error", clid));
    return false;
  };
  if (submission.O.size() <= kMaxOperationsPerChangeList) {
    auto cl = submission.ToChangeList();
    branch.AddChangeList(cl);
    if (!branch.SaveChangeList(cl, true)) return failedSave(submission.Id);
    return true;
  }

  // Split into parts of at most the limit, keeping the two halves of every move together.
  std::vector<std::shared_ptr<FileOperation>> remaining(submission.O.begin(), submission.O.end());
  std::vector<std::vector<std::shared_ptr<FileOperation>>> parts;
  // Everything before next has been placed in a part. Entries after it may be placed too, when
  // they were pulled forward as the partner of a move, and used marks those.
  std::size_t next = 0;
  std::vector<bool> used(remaining.size(), false);
  auto takePartner = [&](std::vector<std::shared_ptr<FileOperation>>& part, const FileOperation& op) {
    // Searching forward from next is enough: had the partner come earlier, it would have pulled
    // this operation into its own part already.
    for (std::size_t j = next; j < remaining.size(); ++j) {
      if (used[j]) continue;
      const FileOperation& other = *remaining[j];
      // An operation with MS is the destination, so its partner is the one whose MD names it;
      // otherwise it is the source, and the partner's MS names it.
      const bool partner = op.MS ? (other.MD && other.MD->UID == op.RUID) : (other.MS && other.MS->UID == op.RUID);
      if (partner) {
        used[j] = true;
        part.push_back(remaining[j]);
        return;
      }
    }
  };
  // Suppose the limit were 3 and the operations A, B, C, D, with B and D the halves of a move. The
  // first part takes A, then B, which pulls D forward, and is full. The second takes C, and D is
  // skipped because it is marked used.
  while (next < remaining.size()) {
    std::vector<std::shared_ptr<FileOperation>> part;
    while (part.size() < kMaxOperationsPerChangeList && next < remaining.size()) {
      if (used[next]) {
        ++next;
        continue;
      }
      used[next] = true;
      const auto op = remaining[next++];
      part.push_back(op);
      if (op->MS || op->MD) takePartner(part, *op);
    }
    while (next < remaining.size() && used[next]) ++next;
    if (!part.empty()) parts.push_back(std::move(part));
  }

  std::vector<std::shared_ptr<ChangeList>> lists;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SubmissionChangeList piece;
    piece.R = submission.R;
    piece.B = submission.B;
    piece.U = submission.U;
    piece.W = submission.W;
    piece.T = submission.T;
    // With two parts, the description "fix" becomes "[1/2] fix" and "[2/2] fix".
    piece.D = "[" + std::to_string(i + 1) + "/" + std::to_string(parts.size()) + "] " + submission.D.value_or("");
    piece.O = std::move(parts[i]);
    if (i == 0) {
      // The first part keeps the id reserved at submit time, which the client was given as
      // AssignedId. The later parts obtain theirs only now, when the number of parts is known.
      piece.Id = submission.Id;
    } else {
      TavrinResult reserved = server_.ObtainNextAvailableServerId(piece.Id);
      if (!reserved.Succeeded()) return failedSave(submission.Id);
    }
    auto cl = piece.ToChangeList();
    branch.AddChangeList(cl);
    if (!branch.SaveChangeList(cl, false)) return failedSave(piece.Id);
    lists.push_back(cl);
  }
  // The parts are saved with false above; only when all of them have been written is the first
  // saved again with true, the value a single change list uses straight away.
  if (!lists.empty() && !branch.SaveChangeList(lists.front(), true)) {
    LoggerOf(branch).Error("Failed to serialize change list digest due to serialization error");
    return false;
  }
  return true;
}

}  // namespace tavrin
