#pragma once
// SubmitService: the submissions of one server's branches. A submit turns pending file operations
// of a workspace into a new change list: the operations are checked against the branch's head and
// the other users' locks, a change-list id is reserved and a push contract is registered with the
// repository's primary file server; when that file server reports the finished upload, the change
// list is written, the pending operations are retired and every file server hears
// "NewRevisionsAvailable".
//
// The branch handlers are registered once per process (Branch::RegisterRequestHandler) and find
// the service of their branch's server by the server's storage folder.
//
// Thread contract: the handlers run on the branch's repository thread; the bookkeeping of each
// branch is guarded by the service's lock, so a progress query may run on any thread.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/base/TavrinResult.h"
#include "Server/transfer/SubmissionChangeList.h"
#include "TavrinSCM/admin/Users.h"
#include "TavrinSCM/fileserver/TransferContracts.h"

namespace tavrin {

class Branch;
class FileServerConnection;
class RequestContext;
class TavrinServer;
struct FileTransferContractCompletionRequest;

// A fresh token for a push contract (never 0: the file server refuses that).
std::int64_t NewPushContractToken();
// Completes a push contract for the file server (its name and key, a new transfer key, the
// thumbprints of the caller's and of the file server's certificates) and registers it there,
// waiting at most 5000 ms. False when it was not accepted; a failed send is logged on `logger`.
bool RegisterPushContract(FileServerConnection& fileServer, RequestContext& context,
                          FileServerPushContractRequest& contract, const LogManager::AotLog& logger);
// The contract as its client is given it: without the key the file server registered with, which
// no client reads (a push is authenticated by the contract id and the client's certificate).
FileServerPushContractRequest ClientCopyOfPushContract(FileServerPushContractRequest contract);

class SubmitService : public std::enable_shared_from_this<SubmitService> {
 public:
  // Progress of a submission, as the progress query reports it.
  static constexpr int kRunning = 0;
  static constexpr int kSucceeded = 1;
  // The most operations one change list holds; larger submissions are split.
  static constexpr std::size_t kMaxOperationsPerChangeList = 1000000;

  explicit SubmitService(TavrinServer& server);
  ~SubmitService();
  SubmitService(const SubmitService&) = delete;
  SubmitService& operator=(const SubmitService&) = delete;

  // Serves the branches below this storage folder ("<root>/"); Detach ends it.
  void Attach(const std::string& serverRoot);
  void Detach();

  // Registers the branch handlers of submit (once per process; later calls do nothing).
  static void RegisterBranchHandlers();
  // The service of the server that holds the branch; null when none is attached.
  static std::shared_ptr<SubmitService> ForBranch(const Branch& branch);
  // The server the service belongs to (the pull contracts of its branches are made with it).
  TavrinServer& Server() const { return server_; }

  // ---- Handlers (repository thread) ----
  std::shared_ptr<TavrinResult> OnSubmitFileOperationsRequest(Branch& branch, RequestContext& context);
  std::shared_ptr<TavrinResult> OnQuerySubmitProgressRequest(Branch& branch, RequestContext& context);
  std::shared_ptr<TavrinResult> OnFileTransferContractCompletionRequest(Branch& branch, RequestContext& context);
  std::shared_ptr<TavrinResult> OnCompleteSubmissionProcessRequest(Branch& branch, RequestContext& context);

  // A file server registered with the key: the contracts given to it under an earlier key were
  // lost when it started again, so their submissions end as cancelled. Any thread.
  void OnFileServerStarted(const std::string& fileServer, const TavrinKey& key);

  // Whether one pending operation may be submitted by the user from the workspace at that
  // revision; on refusal one error is appended (none for a kind that cannot be submitted).
  bool ValidateFileOperationBeforeSubmit(const Branch& branch, const User& user, const std::string& workspace,
                                         std::uint64_t operationId, std::uint32_t revision,
                                         std::vector<FileOperationError>& errors) const;

 private:
  // One submission whose contract is registered (or completing at once, without files).
  struct Submission {
    FileServerPushContractRequest Contract;
    SubmissionChangeList ChangeList;
    std::vector<std::uint64_t> LockedOut;  // the RUIDs this submission locks out
  };
  // The submit bookkeeping of one branch.
  struct BranchState {
    std::map<std::uint64_t, Submission> ByContract;
    std::multiset<std::uint64_t> LockedOut;
    std::map<std::uint64_t, int> Progress;
  };

  BranchState& StateOf(const Branch& branch);  // under lock_
  // Forget a submission (or every one of the user) and end its change-list id's reservation on the
  // branch; true when that let held-back change lists be seen (AnnounceIfPublished, after lock_).
  bool RemoveFTContractById(Branch& branch, BranchState& state, std::uint64_t contractId);
  bool RemoveAllFTContractsFromUser(Branch& branch, BranchState& state, const std::string& userName);
  // Tells the file servers that change lists became visible, so that secondaries catch up.
  void AnnounceIfPublished(bool published);
  std::shared_ptr<TavrinResult> CompleteContract(Branch& branch, const FileTransferContractCompletionRequest& request,
                                                 const std::string& reporter, bool fromFileServer);
  // Writes the change lists of a completed submission; false (logged) when a save failed.
  bool WriteChangeLists(Branch& branch, SubmissionChangeList& submission);

  TavrinServer& server_;
  mutable std::mutex lock_;
  std::map<std::string, BranchState> branches_;  // "<repository>\n<branch>"
  std::string root_;
};

}  // namespace tavrin
