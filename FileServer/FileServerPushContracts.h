#pragma once
// The push side of a file server: contracts the server registers over the callback link, and the
// client links that push a contract's files in numbered blocks.
//
// A registered contract gets a worker ("Push Contract <id>") that takes its blocks one at a time
// in arrival order, and a FileStreamCombiner that writes the files into the contract's staging
// folder and computes their MD5. Each block is checked against the contract before any byte of it
// is written (ValidateAndAdvance); files that the combiner has finished are moved into the depot
// and registered there; the last block ends the contract with a report to the server (the MD5 of
// every file on success, the failure's code otherwise). A contract also ends when a block is
// refused or cancelled, and after a minute without blocks.
//
// Thread contract: the public members may be called from any thread. Locks (never nested): the
// push lock (contracts and their state), the combiner lock. Reports to the server run on the
// contract's worker through the reporter, never under a lock of this object. Shutdown ends every
// contract and joins every worker; no callback of this object runs after it returns.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Common/Json/JsonTypes.h"
#include "Common/ThreadWorker.h"
#include "Common/base/LogManager.h"
#include "Common/files/FileStreamCombiner.h"
#include "Common/net/TcpConnection.h"
#include "FileServer/FileServerDepot.h"
#include "TavrinSCM/fileserver/FileServerAuth.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"
#include "TavrinSCM/fileserver/TransferContracts.h"

namespace tavrin {

class FileServerPushContracts {
 public:
  static constexpr std::int64_t kDesiredBlockSize = 10485760;  // 10 MiB
  static constexpr std::int64_t kBlockWindow = 15;             // blocks ahead of the last one written
  static constexpr std::chrono::seconds kIdleLimit{60};        // a contract without blocks expires
  // Blocks of one contract waiting for its worker. A sender that keeps to the window never has
  // more; one that floods is refused rather than followed into memory.
  static constexpr std::int32_t kMaximumPendingBlocks = 2 * kBlockWindow + 2;

  // Sends a completion report (FileTransferContractCompletionRequest or
  // StashFileTransferContractCompletionRequest) to the server and gives its answer.
  using Reporter = std::function<TavrinResult(std::shared_ptr<const TavrinRequest> report)>;

  FileServerPushContracts(FileServerDepot& depot, const LogManager::AotLog& logger, Reporter reporter);
  ~FileServerPushContracts();
  FileServerPushContracts(const FileServerPushContracts&) = delete;
  FileServerPushContracts& operator=(const FileServerPushContracts&) = delete;

  // The server registers a contract: Ok, or Failed ("Invalid file transfer!") for a contract
  // without files, token or user, or whose folder would not lie beneath the root.
  TavrinResult RegisterContract(const FileServerPushContractRequest& contract);

  // A link presents the contract: true when it is registered and the link's client certificate is
  // the one the contract names (SHA-256, else SHA-1).
  bool AuthenticateLink(const TcpConnection::Ptr& link, const FileServerAuthPush& auth);

  // Commands of an authenticated link (its receive thread). The raw frame is the one the link
  // received before the command, if any.
  std::shared_ptr<InitiatePushResult> InitiatePush(const TcpConnection::Ptr& link, const InitiatePushRequest& request);
  void ReceiveBlock(const TcpConnection::Ptr& link, const std::string& linkUser,
                    std::shared_ptr<const PushFileTransferBlockRequest> request, std::optional<Bytes> raw);

  // Removes the contracts idle for longer than the limit, each with a report. Also joins the
  // workers of contracts that ended on their own thread.
  void ExpireContracts();
  // Ends every contract (without report) and joins the workers.
  void Shutdown();

  std::size_t ContractCount() const;
  bool IsRegistered(std::uint64_t contractId) const;
  // Tests: a shorter idle limit.
  void SetIdleLimit(std::chrono::steady_clock::duration limit);

 private:
  enum class Kind { Submit, Stash, ChangeListAttachment, StashAttachment };

  struct ValidationState {
    std::int64_t NextBlockId = 0;
    std::int64_t BytesReceived = 0;  // of the current file
    std::int32_t FileIndex = 0;
    std::int32_t SegmentIndex = 1;  // expected next
    std::int32_t SegmentCount = 0;  // 0 while not known
  };

  // Where a contract's files are written beneath its staging folder. The files of a small submission
  // whose depot folders exist are written side by side beneath kFlatFolder, each under its index
  // in the contract, in kFlatFolderCount runs of consecutive indices with a folder each (the
  // combiner's writers take one folder's run each): the staging folder then needs no copy of the
  // depot folders they go to.
  // Every other file mirrors its depot path, so that a new depot folder comes in whole. Each file's
  // way is decided once, when its first piece arrives (on the contract's worker only).
  struct StagedNames {
    bool Flat = false;                  // a small submission
    std::vector<std::uint8_t> Decided;  // per file of the contract: 0 not yet, 1 flat, 2 mirrored
    std::unordered_map<std::string, bool> DepotFolderExists;
  };
  // Beneath a staging folder: no server name begins with "~" (see FileServerDepot::kIncomingFolder).
  static constexpr std::string_view kFlatFolder = "~files";
  static constexpr std::size_t kFlatFolderCount = 8;
  struct Contract {
    std::shared_ptr<const FileServerPushContractRequest> Request;
    std::shared_ptr<StagedNames> Staged;
    Kind ContractKind = Kind::Submit;
    std::string BaseFolder;  // beneath the root, as built from the contract ("srv/repos/repo/main")
    ValidationState State;
    std::weak_ptr<TcpConnection> Link;  // the link that initiated the push
    bool Initiated = false;
    std::chrono::steady_clock::time_point LastActivity;
    std::int32_t RegisteredCount = 0;
    std::int32_t PendingBlocks = 0;
    std::shared_ptr<ThreadWorker> Worker;
  };

  using Response = std::shared_ptr<PushFileTransferBlockResponse>;

  void ProcessBlock(std::uint64_t id, const TcpConnection::Ptr& link, const std::string& linkUser,
                    const std::shared_ptr<const PushFileTransferBlockRequest>& request, std::optional<Bytes>& raw);
  Response OnPushFileTransferBlock(std::uint64_t id, const std::string& linkUser,
                                   const std::shared_ptr<const PushFileTransferBlockRequest>& request,
                                   std::optional<Bytes>& raw);
  // Checks the block against the contract's state and, only when the whole block passes, moves the
  // state past it. Under the push lock.
  bool ValidateAndAdvance(const Contract& contract, ValidationState& state, const PushFileTransferBlockRequest& request,
                          std::int64_t rawSize, std::string& reason) const;
  Response FinishContract(std::uint64_t id, const Contract& contract,
                          const std::shared_ptr<FileStreamCombiner>& combiner);
  void RemoveContract(std::uint64_t id, bool report);
  void OnBlockWritten(std::uint64_t id, std::int64_t blockId);
  // Moves the files the combiner has finished since the last call into the depot (those of new
  // depot folders once the combiner has ended: ended).
  TavrinResult CommitFinishedFiles(std::uint64_t id, const Contract& contract, FileStreamCombiner& combiner,
                                   bool ended);
  TavrinResult Report(std::shared_ptr<const TavrinRequest> report);
  void JoinRetiredWorkers();

  std::string WrittenName(Kind kind, const FileStreamBlock::Segment& segment) const;
  std::string DepotPath(const Contract& contract, const FTFile& file) const;
  // Where file `index` of the contract is written beneath the staging folder; mirrored is its path
  // mirroring the depot (the contract's folder and WrittenName). The contract's worker only.
  std::string StagedPath(const Contract& contract, std::size_t index, std::string mirrored) const;
  std::shared_ptr<FileStreamCombiner> GetCombiner(std::uint64_t id) const;
  std::shared_ptr<FileStreamCombiner> TakeCombiner(std::uint64_t id);

  FileServerDepot& depot_;
  const LogManager::AotLog& logger_;
  Reporter reporter_;

  mutable std::mutex pushLock_;
  std::map<std::uint64_t, Contract> contracts_;
  std::vector<std::shared_ptr<ThreadWorker>> retired_;  // stopped, to be joined off their thread
  std::chrono::steady_clock::duration idleLimit_ = kIdleLimit;
  bool shutDown_ = false;

  mutable std::mutex combinerLock_;
  std::map<std::uint64_t, std::shared_ptr<FileStreamCombiner>> combiners_;
};

}  // namespace tavrin
