/*
 * Runs file pushes from registration to the files' arrival in the depot. A registered contract
 * gets a table entry, a worker thread and a combiner that writes its files beneath a staging
 * folder. Receive threads count and queue blocks; the worker checks each block against the
 * contract's file list, hands it to the combiner, moves finished files into the depot and reports
 * the end to the server. pushLock_ guards the contract table and combinerLock_ the combiners, and
 * neither is held while the other is taken. A contract must be registered before its link
 * authenticates and initiates the push.
 */
#include "FileServer/FileServerPushContracts.h"

#include <limits>
#include <system_error>

#include "Common/Localization/DiagTextId.h"
#include "Common/crypto/UtilsCertificates.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "TavrinSCM/fileserver/FileServerAuth.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"

namespace tavrin {

namespace {

using Validation = TavrinRequest::Validation;

void WriteInfo(const LogManager::AotLog& logger, const std::string& text) {
  LogManager::Write(logger.Name(), LogManager::kInfo, text);
}

std::string TextOf(const std::optional<std::string>& text) { return text.value_or(std::string()); }

std::shared_ptr<PushFileTransferBlockResponse> BlockResponse(ResultCode code, std::int64_t canReceiveUpTo = 0) {
  auto response = std::make_shared<PushFileTransferBlockResponse>(code);
  response->CanReceivedUpToBlockId = canReceiveUpTo;
  return response;
}

// The path beneath the base folder must be strictly inside it.
bool IsBeneath(const RelativePath& path, const std::string& base) {
  // Trailing slashes are dropped, since attachment folders end with one and the folders of submits
  // and stashes do not.
  std::string folder = base;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  // The slash after the folder is compared too: for the base "srv/repos/game/main" the path
  // "srv/repos/game/main/a,1" passes, while "srv/repos/game/main2/a,1" has a "2" in that place and
  // is refused. The size check asks for at least one character after the slash.
  return path.str().size() > folder.size() + 1 && path.str().compare(0, folder.size(), folder) == 0 &&
         path.str()[folder.size()] == '/';
}

}  // namespace

FileServerPushContracts::FileServerPushContracts(FileServerDepot& depot, const LogManager::AotLog& logger,
                                                 Reporter reporter)
    : depot_(depot), logger_(logger), reporter_(std::move(reporter)) {}

FileServerPushContracts::~FileServerPushContracts() { Shutdown(); }

// ---- Names --------------------------------------------------------------------------------------

std::string FileServerPushContracts::WrittenName(Kind kind, const FileStreamBlock::Segment& segment) const {
  // A submitted "/Src/A.cpp" at revision 3 becomes "/src/a.cpp,3", so revisions of one file get
  // different names. Attachments of a change list keep their case here and are lowered only in
  // DepotPath.
  const std::string name = TextOf(segment.F);
  switch (kind) {
    case Kind::Submit:
      return Utils::ToLowerInvariant(name + "," + std::to_string(segment.R));
    case Kind::Stash:
    case Kind::StashAttachment:
      return Utils::ToLowerInvariant(name);
    case Kind::ChangeListAttachment:
      break;
  }
  return name;
}

// Gives the file's final place. For server Srv, repository Game and branch Main, a submitted
// "/Src/A.cpp" at revision 3 gives "srv/repos/game/main/src/a.cpp,3". Submit and stash names must
// bring their own leading slash, as none is added between the folder and the name; attachment
// names get one. An attachment "Notes.txt" of change list 7 gives
// "srv/metadata/game/main/cl/7/notes.txt".
std::string FileServerPushContracts::DepotPath(const Contract& contract, const FTFile& file) const {
  const auto& c = *contract.Request;
  const std::string server = TextOf(c.ServerName);
  const std::string name = TextOf(file.Filename);
  std::string path;
  switch (contract.ContractKind) {
    case Kind::Submit:
      path = server + "/repos/" + TextOf(c.Repository) + "/" + TextOf(c.Branch) + name + "," +
             std::to_string(file.Revision);
      break;
    case Kind::Stash:
      path = server + "/stashes/" + TextOf(c.StashGUID) + name;
      break;
    case Kind::ChangeListAttachment:
      path = server + "/metadata/" + TextOf(c.Repository) + "/" + TextOf(c.Branch) + "/cl/" +
             std::to_string(c.ChangeListId) + "/" + name;
      break;
    case Kind::StashAttachment:
      path = server + "/stashes/" + TextOf(c.StashGUID) + "/attachments/" + name;
      break;
  }
  return Utils::ToLowerInvariant(path);
}

// Chooses where beneath the staging folder a file is written. In a flat contract, a file whose
// depot folder already exists gets a short numbered name; a file of a new folder keeps the
// mirrored path, so that its folder can come in whole. The block handling and CommitFinishedFiles
// both ask here, and they must get the same answer for the same index.
std::string FileServerPushContracts::StagedPath(const Contract& contract, std::size_t index,
                                                std::string mirrored) const {
  StagedNames* names = contract.Staged.get();
  if (!names || !names->Flat || index >= names->Decided.size()) return mirrored;
  // 0 is undecided, 1 flat, 2 mirrored. The choice is kept because the depot folder may come into
  // being between writing and commit, and a second look would then name a file that was not
  // written. Copies of a Contract share this table through the pointer; after registration it is
  // used on the contract's worker, so it has no lock.
  std::uint8_t& decided = names->Decided[index];
  if (decided == 0) {
    const std::string depot = DepotPath(contract, (*contract.Request->FilesToTransfer)[index]);
    const std::size_t slash = depot.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : depot.substr(0, slash);
    auto found = names->DepotFolderExists.find(folder);
    if (found == names->DepotFolderExists.end()) {
      std::error_code ignored;
      const auto relative = RelativePath::Make(folder);
      const bool there = relative && depot_.OpenedRoot().OpenFolder(*relative, false, ignored).IsOpen();
      found = names->DepotFolderExists.emplace(folder, there).first;
    }
    decided = found->second ? 1 : 2;
  }
  if (decided == 2) return mirrored;
  // The run is rounded up so that the folder numbers stay below kFlatFolderCount, and neighbouring
  // files share a folder. With a count of 4 and 10 files, run is (10 + 3) / 4 = 3, and file 7
  // becomes "2/7" beneath the flat folder.
  const std::size_t run = (names->Decided.size() + kFlatFolderCount - 1) / kFlatFolderCount;
  return std::string(kFlatFolder) + "/" + std::to_string(index / run) + "/" + std::to_string(index);
}

// ---- Registration -------------------------------------------------------------------------------

TavrinResult FileServerPushContracts::RegisterContract(const FileServerPushContractRequest& contract) {
  if (!contract.FilesToTransfer || contract.FilesToTransfer->empty() || contract.Token == 0 || !contract.Username ||
      contract.Username->empty()) {
    logger_.Error("Invalid file transfer!");
    return TavrinResult(ResultCode::Failed);
  }
  // The token is the contract's secret: it is not written to the log.
  WriteInfo(logger_, "Received file transfer contract: id='" + std::to_string(contract.Id) + "', username='" +
                         *contract.Username + "', token='***', num files='" +
                         std::to_string(contract.FilesToTransfer->size()) + "'");

  Contract entry;
  entry.Request = std::make_shared<const FileServerPushContractRequest>(contract);
  const std::string server = Utils::ToLowerInvariant(TextOf(contract.ServerName));
  const std::string repository = Utils::ToLowerInvariant(TextOf(contract.Repository));
  const std::string branch = Utils::ToLowerInvariant(TextOf(contract.Branch));
  const bool hasStash = !Validation::IsBlank(contract.StashGUID);
  switch (contract.ContractPurpose) {
    case FileTransferContractPurpose::ChangeListMetadata:
      entry.ContractKind = Kind::ChangeListAttachment;
      entry.BaseFolder =
          server + "/metadata/" + repository + "/" + branch + "/cl/" + std::to_string(contract.ChangeListId) + "/";
      break;
    case FileTransferContractPurpose::StashMetadata:
      entry.ContractKind = Kind::StashAttachment;
      entry.BaseFolder = server + "/stashes/" + TextOf(contract.StashGUID) + "/attachments/";
      break;
    // Other purposes are told apart by the stash GUID: one that is not blank makes the contract a
    // stash, otherwise it is a submit.
    default:
      if (hasStash) {
        entry.ContractKind = Kind::Stash;
        entry.BaseFolder = server + "/stashes/" + TextOf(contract.StashGUID);
        WriteInfo(logger_, "STASH GUID = " + TextOf(contract.StashGUID));
      } else {
        entry.ContractKind = Kind::Submit;
        entry.BaseFolder = server + "/repos/" + repository + "/" + branch;
      }
      break;
  }
  // Every file of the contract is written beneath this folder, which must itself lie beneath the
  // root: names from the contract cannot climb out of it.
  std::string trimmed = entry.BaseFolder;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  std::string reason;
  if (!RelativePath::Make(trimmed, &reason)) {
    logger_.Error("Invalid file transfer! The folder '" + PrintablePathText(entry.BaseFolder) + "' of contract " +
                  std::to_string(contract.Id) + " is refused: " + reason);
    return TavrinResult(ResultCode::Failed);
  }

  const std::uint64_t id = contract.Id;
  {
    std::lock_guard guard(pushLock_);
    // Shutdown sets shutDown_ under this lock in the same step that lists the contracts, so a new
    // contract is either refused here or on that list.
    if (shutDown_) return TavrinResult(ResultCode::Failed);
    if (contracts_.count(id) != 0) {
      logger_.Error("Invalid file transfer! Contract " + std::to_string(id) + " is already registered.");
      return TavrinResult(ResultCode::Failed);
    }
    entry.LastActivity = std::chrono::steady_clock::now();
    try {
      entry.Worker = std::make_shared<ThreadWorker>("Push Contract " + std::to_string(id));
    } catch (const std::system_error& e) {
      logger_.Error("File transfer contract " + std::to_string(id) + " refused: no thread for it. " + e.what());
      return TavrinResult(ResultCode::Failed);
    }
    entry.Staged = std::make_shared<StagedNames>();
    // Only submits of at most kSyncEachUpTo files use flat names. Each of their files gets its own
    // slot, undecided at first because resize fills with zeros.
    entry.Staged->Flat =
        entry.ContractKind == Kind::Submit && contract.FilesToTransfer->size() <= FileServerDepot::kSyncEachUpTo;
    if (entry.Staged->Flat) entry.Staged->Decided.resize(contract.FilesToTransfer->size());
    contracts_.emplace(id, std::move(entry));
  }
  auto combiner = std::make_shared<FileStreamCombiner>();
  // The callback carries the id and not the entry, because the contract may be gone when a block
  // is written; OnBlockWritten looks it up again.
  combiner->SetBlockWrittenCallback([this, id](const FileStreamBlock& block) { OnBlockWritten(id, block.BlockId); });
  // A few files are synced one by one as they go into the depot: their write-back starts as each is
  // written, so the commit mostly waits for the journal.
  combiner->SetStartWriteBack(contract.FilesToTransfer &&
                              contract.FilesToTransfer->size() <= FileServerDepot::kSyncEachUpTo);
  try {
    combiner->Initialize(depot_.StagingFolder(id), true, &logger_);
  } catch (const std::system_error& e) {
    logger_.Error("File transfer contract " + std::to_string(id) + " refused: no thread to write its files. " +
                  e.what());
    // The entry is already in the table, so RemoveContract takes it out again and stops its
    // worker. Nothing is reported, as the caller gets Failed.
    RemoveContract(id, false);
    return TavrinResult(ResultCode::Failed);
  }
  {
    // Published only after Initialize has succeeded. Until then InitiatePush finds no combiner and
    // answers InvalidFTContractId, although IsRegistered is already true.
    std::lock_guard guard(combinerLock_);
    combiners_[id] = std::move(combiner);
  }
  return TavrinResult(ResultCode::Ok);
}

bool FileServerPushContracts::IsRegistered(std::uint64_t contractId) const {
  std::lock_guard guard(pushLock_);
  return contracts_.count(contractId) != 0;
}

std::size_t FileServerPushContracts::ContractCount() const {
  std::lock_guard guard(pushLock_);
  return contracts_.size();
}

void FileServerPushContracts::SetIdleLimit(std::chrono::steady_clock::duration limit) {
  std::lock_guard guard(pushLock_);
  idleLimit_ = limit;
}

// The returned pointer keeps the combiner alive after the lock is released, even when another
// thread takes it from the table.
std::shared_ptr<FileStreamCombiner> FileServerPushContracts::GetCombiner(std::uint64_t id) const {
  std::lock_guard guard(combinerLock_);
  auto found = combiners_.find(id);
  return found == combiners_.end() ? nullptr : found->second;
}

// Whoever gets the combiner here is the one to finish or cancel it; later callers get null.
// FinishContract relies on this to keep RemoveContract from cancelling a combiner it has already
// dealt with.
std::shared_ptr<FileStreamCombiner> FileServerPushContracts::TakeCombiner(std::uint64_t id) {
  std::lock_guard guard(combinerLock_);
  auto found = combiners_.find(id);
  if (found == combiners_.end()) return nullptr;
  auto combiner = std::move(found->second);
  combiners_.erase(found);
  return combiner;
}

// ---- Links --------------------------------------------------------------------------------------

bool FileServerPushContracts::AuthenticateLink(const TcpConnection::Ptr& link, const FileServerAuthPush& auth) {
  const std::string user = TextOf(auth.User);
  std::shared_ptr<const FileServerPushContractRequest> contract;
  {
    std::lock_guard guard(pushLock_);
    auto found = contracts_.find(auth.ContractId);
    if (found == contracts_.end()) {
      DiagLogExtensions::DiagError(logger_, DiagTextId::TavrinFileServer_Log_UserTryingToExecuteAnInvalidPushContract,
                                   user, auth.ContractId);
      return false;
    }
    contract = found->second.Request;
  }
  if (Utils::MatchesClientPin(link->RemoteCertificate(), *contract)) return true;
  DiagLogExtensions::DiagError(logger_,
                               DiagTextId::TavrinFileServer_Log_UserTryingToExecutePushContractWithAnInvalidCertificate,
                               user, auth.ContractId);
  return false;
}

std::shared_ptr<InitiatePushResult> FileServerPushContracts::InitiatePush(const TcpConnection::Ptr& link,
                                                                          const InitiatePushRequest& request) {
  if (!GetCombiner(request.ContractId))
    return std::make_shared<InitiatePushResult>(ResultCode::InvalidFTContractId, kDesiredBlockSize, 0);
  std::lock_guard guard(pushLock_);
  auto found = contracts_.find(request.ContractId);
  if (found == contracts_.end())
    return std::make_shared<InitiatePushResult>(ResultCode::InvalidFTContractId, kDesiredBlockSize, 0);
  // A contract is initiated once. A second request gets InvalidParameters with a window of 0 and
  // leaves the first link in place.
  if (found->second.Initiated)
    return std::make_shared<InitiatePushResult>(ResultCode::InvalidParameters, kDesiredBlockSize, 0);
  found->second.Initiated = true;
  found->second.Link = link;
  return std::make_shared<InitiatePushResult>(ResultCode::Ok, kDesiredBlockSize, kBlockWindow);
}

// Widens the client's window when the combiner has written a block. The answer goes through the
// contract's worker, and the contract and its link are looked up again there, since either may end
// between queueing and running. With a window of 8, writing block 3 lets the client send up to
// block 11.
void FileServerPushContracts::OnBlockWritten(std::uint64_t id, std::int64_t blockId) {
  std::shared_ptr<ThreadWorker> worker;
  {
    std::lock_guard guard(pushLock_);
    auto found = contracts_.find(id);
    if (found == contracts_.end() || !found->second.Initiated) return;
    worker = found->second.Worker;
  }
  worker->AddTask([this, id, blockId] {
    TcpConnection::Ptr link;
    {
      std::lock_guard guard(pushLock_);
      auto found = contracts_.find(id);
      if (found == contracts_.end()) return;
      link = found->second.Link.lock();
    }
    if (!link) return;
    try {
      if (!link->SendCommand(BlockResponse(ResultCode::FileTransferContinue, blockId + kBlockWindow)))
        throw std::runtime_error("the link did not take the response");
    } catch (const std::exception& e) {
      logger_.ErrorFormat("Failed to send push progress update for contract '{0}'. Exception: {1}", id,
                          std::string(e.what()));
      link->Close();
    }
  });
}

// Runs on the link's receive thread and leaves the work to the contract's worker.
// ValidateAndAdvance accepts blocks only in the order of their ids, so a contract has a single
// worker. PendingBlocks goes up here before queueing and down in ProcessBlock, so it counts blocks
// queued or in work.
void FileServerPushContracts::ReceiveBlock(const TcpConnection::Ptr& link, const std::string& linkUser,
                                           std::shared_ptr<const PushFileTransferBlockRequest> request,
                                           std::optional<Bytes> raw) {
  if (!raw) link->SendCommand(BlockResponse(ResultCode::InvalidParameters));
  const std::uint64_t id = request->ContractId;
  std::shared_ptr<ThreadWorker> worker;
  bool flooded = false;
  {
    std::lock_guard guard(pushLock_);
    auto found = contracts_.find(id);
    if (found != contracts_.end()) {
      // Bounds the block data waiting in memory for one contract. At the limit the new block is
      // not queued, and the whole contract ends.
      if (found->second.PendingBlocks >= kMaximumPendingBlocks) {
        flooded = true;
      } else {
        worker = found->second.Worker;
        ++found->second.PendingBlocks;
      }
    }
  }
  if (flooded) {
    logger_.Error("Push contract '" + std::to_string(id) + "' received more blocks than its window allows from '" +
                  link->Name() + "'; the contract is ended.");
    link->SendCommand(BlockResponse(ResultCode::InvalidParameters));
    RemoveContract(id, true);
    return;
  }
  const bool queued =
      worker && worker->AddTask([this, id, link, linkUser, request = std::move(request),
                                 raw = std::move(raw)]() mutable { ProcessBlock(id, link, linkUser, request, raw); });
  if (!queued) link->SendCommand(BlockResponse(ResultCode::InvalidFTContractId));
}

// ---- Blocks ---------------------------------------------------------------------------------------

void FileServerPushContracts::ProcessBlock(std::uint64_t id, const TcpConnection::Ptr& link,
                                           const std::string& linkUser,
                                           const std::shared_ptr<const PushFileTransferBlockRequest>& request,
                                           std::optional<Bytes>& raw) {
  Response response;
  std::string failure;
  try {
    response = OnPushFileTransferBlock(id, linkUser, request, raw);
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "unknown failure";
  }
  {
    std::lock_guard guard(pushLock_);
    // Looked up again, as the contract may have been removed while the block was handled. The
    // count goes down whether the block succeeded or threw.
    if (auto found = contracts_.find(id); found != contracts_.end() && found->second.PendingBlocks > 0)
      --found->second.PendingBlocks;
  }
  if (!failure.empty()) {
    logger_.ErrorFormat("Failed to process push block for contract '{0}'. Exception: {1}", id, failure);
    try {
      if (!link->Terminated()) link->SendCommand(BlockResponse(ResultCode::Failed));
      RemoveContract(id, true);
    } catch (const std::exception& e) {
      logger_.ErrorFormat("Failed to clean up push contract '{0}' after a block-processing exception. Exception: {1}",
                          id, std::string(e.what()));
      link->Close();
    }
    return;
  }
  if (!link->Terminated()) link->SendCommand(response);
  // Any code other than FileTransferContinue ends the contract. After Ok no further report is due,
  // because FinishContract has sent the completion; other codes make RemoveContract report the
  // transfer as cancelled.
  if (response->Code != ResultCode::FileTransferContinue) RemoveContract(id, response->Code != ResultCode::Ok);
}

FileServerPushContracts::Response FileServerPushContracts::OnPushFileTransferBlock(
    std::uint64_t id, const std::string& linkUser, const std::shared_ptr<const PushFileTransferBlockRequest>& request,
    std::optional<Bytes>& raw) {
  if (!request) return BlockResponse(ResultCode::Failed);
  if (request->Cancelled) return BlockResponse(ResultCode::FileTransferCanceled);

  Contract contract;  // a copy of what the block needs; the table may change meanwhile
  {
    std::lock_guard guard(pushLock_);
    auto found = contracts_.find(id);
    if (found == contracts_.end()) return BlockResponse(ResultCode::InvalidFTContractId);
    found->second.LastActivity = std::chrono::steady_clock::now();
    contract.Request = found->second.Request;
    contract.Staged = found->second.Staged;
    contract.ContractKind = found->second.ContractKind;
    contract.BaseFolder = found->second.BaseFolder;
    contract.RegisteredCount = found->second.RegisteredCount;
  }
  const auto combiner = GetCombiner(id);
  if (!combiner) return BlockResponse(ResultCode::InvalidFTContractId);
  // The link was authenticated for the contract in its first record, while the block names its own
  // contract id, so the user is compared for that contract.
  if (TextOf(contract.Request->Username) != linkUser) return BlockResponse(ResultCode::InvalidParameters);
  if (!raw) {
    DiagLogExtensions::DiagInfo(logger_,
                                DiagTextId::TavrinFileServer_Log_RemovingPushContractBecauseItWasCanceledByTheUser, id);
    return BlockResponse(ResultCode::FileTransferCanceled);
  }
  std::size_t fileIndex = 0;  // of the block's first segment
  {
    std::lock_guard guard(pushLock_);
    auto found = contracts_.find(id);
    if (found == contracts_.end()) return BlockResponse(ResultCode::InvalidFTContractId);
    // A copy is advanced and stored only when the whole block is accepted, so a refused block
    // leaves no half-advanced state. fileIndex is read before that, because it must name the file
    // of the block's first segment.
    ValidationState state = found->second.State;
    fileIndex = static_cast<std::size_t>(state.FileIndex);
    std::string reason;
    if (!ValidateAndAdvance(contract, state, *request, static_cast<std::int64_t>(raw->size()), reason)) {
      logger_.Warn("Push contract '" + std::to_string(id) + "': block " + std::to_string(request->BlockId) +
                   " is refused: " + reason);
      return BlockResponse(ResultCode::InvalidParameters);
    }
    found->second.State = state;
  }

  FileStreamBlock block;
  block.BlockId = request->BlockId;
  block.DataUsed = static_cast<std::int64_t>(raw->size());
  block.LastBlock = request->ContractCompletion;
  block.Segments.emplace();
  block.Segments->reserve(request->Segments->size());
  for (const auto& sent : *request->Segments) {
    FileStreamBlock::Segment segment = *sent;
    segment.FWR = sent->F;
    segment.F = StagedPath(contract, fileIndex, contract.BaseFolder + WrittenName(contract.ContractKind, *sent));
    // The last segment of a file moves on to the next one. A block holding segment 2 of 2 of file
    // 0 and segment 1 of 1 of file 1 stages them under indexes 0 and 1.
    if (sent->I == sent->C) ++fileIndex;
    block.Segments->push_back(std::move(segment));
  }
  block.Data = std::move(*raw);
  raw.reset();
  combiner->AddBlock(std::move(block));

  // The combiner can stop on a failure, so its status ends the transfer as well as the completion
  // mark. Finish comes before the commit, which reads the number of completed files.
  const bool ended = request->ContractCompletion || combiner->Status() != FileStreamStatus::Running;
  if (ended) combiner->Finish();
  if (TavrinResult committed = CommitFinishedFiles(id, contract, *combiner, ended); !committed.Succeeded()) {
    logger_.Error("Push contract '" + std::to_string(id) + "': " + committed.Msg.value_or("the depot refused a file"));
    combiner->CancelAndWaitForCompletion();
    TakeCombiner(id);
    return BlockResponse(ResultCode::FileTransferError);
  }
  // The answer counts from the last block written, not the last one received, so a slow disk holds
  // the client back.
  if (!request->ContractCompletion && combiner->Status() == FileStreamStatus::Running)
    return BlockResponse(ResultCode::FileTransferContinue, combiner->LastWrittenBlockId() + kBlockWindow);
  return FinishContract(id, contract, combiner);
}

// Moves the files completed since the last call into the depot. RegisteredCount is how many files
// from the start of the list are there already: with 2 of them and 5 completed, files 2, 3 and 4
// are offered. If the depot moves only 2, the count becomes 4 and file 4 is offered again with the
// next call.
TavrinResult FileServerPushContracts::CommitFinishedFiles(std::uint64_t id, const Contract& contract,
                                                          FileStreamCombiner& combiner, bool ended) {
  const auto& files = *contract.Request->FilesToTransfer;
  const std::int32_t finished =
      std::min<std::int32_t>(combiner.FilesCompleted(), static_cast<std::int32_t>(files.size()));
  if (finished <= contract.RegisteredCount) return TavrinResult(ResultCode::Ok);
  std::vector<FileServerDepot::StagedFile> staged;
  std::vector<std::string> depotPaths;
  staged.reserve(static_cast<std::size_t>(finished - contract.RegisteredCount));
  depotPaths.reserve(staged.capacity());
  for (std::int32_t i = contract.RegisteredCount; i < finished; ++i) {
    const FTFile& file = files[static_cast<std::size_t>(i)];
    // Rebuilds the segment from the contract's file. ValidateAndAdvance has made sure that name
    // and revision equal those the client sent, so the path below is the one the combiner was
    // given.
    FileStreamBlock::Segment named;
    named.F = file.Filename;
    named.R = file.Revision;
    std::string reason;
    auto written = RelativePath::Make(StagedPath(contract, static_cast<std::size_t>(i),
                                                 contract.BaseFolder + WrittenName(contract.ContractKind, named)),
                                      &reason);
    auto depotPath = DepotPath(contract, file);
    auto depot = RelativePath::Make(depotPath, &reason);
    if (!written || !depot)
      return TavrinResult(ResultCode::Failed, "the file '" + PrintablePathText(TextOf(file.Filename)) +
                                                  "' cannot be placed in the depot: " + reason);
    staged.push_back({std::move(*written), std::move(*depot)});
    depotPaths.push_back(std::move(depotPath));
  }
  // Files of new folders wait for the end of the transfer, when their folders come in whole.
  std::size_t moved = 0;
  TavrinResult committed = depot_.CommitStagedFiles(depot_.StagingFolder(id), staged, ended, &moved);
  if (!committed.Succeeded()) return committed;
  // moved counts from the front of the list, so the paths kept are those of files now in the
  // depot, and only these are registered.
  depotPaths.resize(moved);
  depot_.RegisterFileRevisions(depotPaths);
  // contract is a copy made for this block; the count must go into the table for the next block to
  // start from it.
  std::lock_guard guard(pushLock_);
  if (auto found = contracts_.find(id); found != contracts_.end())
    found->second.RegisteredCount = contract.RegisteredCount + static_cast<std::int32_t>(moved);
  return committed;
}

// Checks a block against the contract's list: files must come in order and each file's segments in
// order, possibly over several blocks. For a 10-byte file in two segments, segment 1 of 2 with 6
// bytes leaves BytesReceived 6 and SegmentIndex 2; segment 2 of 2 with 4 bytes reaches 10 and
// moves FileIndex on. On refusal s may be partly advanced, so the caller passes a copy.
bool FileServerPushContracts::ValidateAndAdvance(const Contract& contract, ValidationState& s,
                                                 const PushFileTransferBlockRequest& request, std::int64_t rawSize,
                                                 std::string& reason) const {
  auto refuse = [&reason](std::string why) {
    reason = std::move(why);
    return false;
  };
  const auto& files = *contract.Request->FilesToTransfer;
  if (files.empty()) return refuse("the contract has no files");
  if (!request.Segments || request.Segments->empty()) return refuse("the block has no segments");
  if (rawSize <= 0) return refuse("the block has no data");
  if (contract.BaseFolder.empty()) return refuse("the contract has no folder");
  if (request.BlockId < 0 || request.BlockId != s.NextBlockId)
    return refuse("block " + std::to_string(s.NextBlockId) + " was expected");
  if (s.NextBlockId == std::numeric_limits<std::int64_t>::max()) return refuse("the contract has no block ids left");

  std::int64_t offset = 0;
  for (const auto& segment : *request.Segments) {
    if (!segment) return refuse("a segment is null");
    if (s.FileIndex < 0 || static_cast<std::size_t>(s.FileIndex) >= files.size())
      return refuse("the block carries more files than the contract");
    const FTFile& file = files[static_cast<std::size_t>(s.FileIndex)];
    const std::size_t length = segment->F ? Validation::Utf16Length(*segment->F) : 0;
    if (length < 1 || length > 4096) return refuse("a segment's file name is empty or too long");
    if (segment->I != s.SegmentIndex) return refuse("segment " + std::to_string(s.SegmentIndex) + " was expected");
    if (segment->C < 1 || segment->C < segment->I) return refuse("a segment count is out of range");
    if (segment->DP != offset) return refuse("a segment does not start where the previous one ended");
    // DP equals offset here, which does not pass rawSize, so the subtraction cannot go negative,
    // while adding DP and DS could overflow.
    if (segment->DS < 0 || segment->DS > rawSize - segment->DP) return refuse("a segment passes the end of the data");
    if (!file.Filename || file.Filename->empty() || file.Size < 0) return refuse("the contract's file is invalid");
    if (*segment->F != *file.Filename) return refuse("the segment names another file than the contract's next one");
    if (segment->R != static_cast<std::int64_t>(file.Revision)) return refuse("the segment's revision differs");
    if (s.SegmentCount != 0 && segment->C != s.SegmentCount) return refuse("the segment count changed");
    if (file.Size == 0) {
      if (segment->I != 1 || segment->C != 1 || segment->DS != 0)
        return refuse("an empty file must be one empty segment");
    } else if (segment->DS <= 0) {
      return refuse("a segment of a file with data is empty");
    }
    // Compared by subtraction again: BytesReceived stays at or below the size, and a huge DS
    // cannot wrap around.
    if (segment->DS > file.Size - s.BytesReceived) return refuse("the file receives more bytes than its size");
    std::string pathReason;
    const auto path =
        RelativePath::Make(contract.BaseFolder + WrittenName(contract.ContractKind, *segment), &pathReason);
    if (!path) return refuse("the file name is refused: " + pathReason);
    if (!IsBeneath(*path, contract.BaseFolder)) return refuse("the file name leads out of the contract's folder");

    offset += segment->DS;
    s.BytesReceived += segment->DS;
    // 0 stands for not known yet; the first segment of a file fixes the count, and the later ones
    // must repeat it.
    if (s.SegmentCount == 0) s.SegmentCount = segment->C;
    if (segment->I == segment->C) {
      if (s.BytesReceived != file.Size) return refuse("the file's last segment leaves it short of its size");
      ++s.FileIndex;
      s.SegmentIndex = 1;
      s.SegmentCount = 0;
      s.BytesReceived = 0;
    } else {
      // More segments are still to come and each needs at least one byte, so the file must have
      // room left.
      if (s.BytesReceived >= file.Size) return refuse("the file is complete before its last segment");
      ++s.SegmentIndex;
    }
  }
  // A block of empty files alone has no segment data, yet a block without data is refused above;
  // it may carry 4 bytes that belong to no segment. That is the one case in which data and
  // segments may differ.
  if (rawSize != offset && !(offset == 0 && rawSize == 4)) return refuse("the data is longer than its segments");
  const bool complete = static_cast<std::size_t>(s.FileIndex) == files.size() && s.SegmentIndex == 1 &&
                        s.SegmentCount == 0 && s.BytesReceived == 0;
  if (request.ContractCompletion != complete)
    return refuse(complete ? "the last block is not marked as the contract's completion"
                           : "the block is marked as the completion but files remain");
  ++s.NextBlockId;
  return true;
}

// Reports the outcome to the server and answers the client. The combiner is taken from the table
// first, so the RemoveContract that follows in ProcessBlock does not cancel it.
FileServerPushContracts::Response FileServerPushContracts::FinishContract(
    std::uint64_t id, const Contract& contract, const std::shared_ptr<FileStreamCombiner>& combiner) {
  TakeCombiner(id);
  const auto& c = *contract.Request;
  const std::string user = TextOf(c.Username);
  const std::size_t fileCount = c.FilesToTransfer->size();
  if (combiner->Status() != FileStreamStatus::Completed) {
    ResultCode code = combiner->Result();
    // A combiner that did not complete must not be answered with Ok, even if it recorded no error
    // code.
    if (code == ResultCode::Ok) code = ResultCode::FileTransferError;
    const TavrinResult answer = Report(std::make_shared<FileTransferContractCompletionRequest>(
        c.Repository, c.Branch, id, c.StashGUID, code, std::nullopt));
    logger_.ErrorFormat(
        "File transfer contract FAILED: user='{0}', ContractId={1}, num files={2}, ResultCode({3}), "
        "Error={4}",
        user, id, static_cast<std::int64_t>(fileCount), ResultCodeName(answer.Code), combiner->ErrorText());
    auto response = BlockResponse(code);
    // The client learns why when the file server's own file system is full.
    if (auto full = Utils::DescribeFullFileSystem(combiner->SystemError(), depot_.StagingFolder(id)))
      response->Msg = "The file server could not store the files: " + *full + ".";
    return response;
  }
  const auto started = std::chrono::steady_clock::now();
  FileDigestMap md5s = combiner->Md5Table();
  std::shared_ptr<const TavrinRequest> report;
  if (!Validation::IsBlank(c.StashGUID))
    report =
        std::make_shared<StashFileTransferContractCompletionRequest>(id, c.StashGUID, ResultCode::Ok, std::move(md5s));
  else
    report = std::make_shared<FileTransferContractCompletionRequest>(c.Repository, c.Branch, id, c.StashGUID,
                                                                     ResultCode::Ok, std::move(md5s));
  const TavrinResult answer = Report(report);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  WriteInfo(logger_, "File transfer contract completed: user='" + user + "', ContractId=" + std::to_string(id) +
                         ", num files=" + std::to_string(fileCount) + ", TavrinServer ResultCode(" +
                         ResultCodeName(answer.Code) + ") in " + std::to_string(seconds) + " seconds");
  // The client sees Ok only when the server accepted the report; files already in the depot are
  // not enough.
  return BlockResponse(answer.Code);
}

// Turns a missing or failing reporter into a result: without one the answer is UserNotLoggedIn, so
// a push cannot end in Ok, and an exception derived from std::exception becomes
// ResultCode::Exception.
TavrinResult FileServerPushContracts::Report(std::shared_ptr<const TavrinRequest> report) {
  if (!reporter_) return TavrinResult(ResultCode::UserNotLoggedIn);
  try {
    return reporter_(std::move(report));
  } catch (const std::exception& e) {
    logger_.Error("The report of a push contract to the server failed: " + LogManager::ExceptionText(e));
    return TavrinResult(ResultCode::Exception);
  }
}

// ---- Ending -----------------------------------------------------------------------------------

void FileServerPushContracts::RemoveContract(std::uint64_t id, bool report) {
  // Only the caller that erases the entry gets a request. Others still cancel a combiner they
  // find, but return before the staging folder and the report, so neither is handled twice.
  std::shared_ptr<const FileServerPushContractRequest> request;
  std::shared_ptr<ThreadWorker> worker;
  {
    std::lock_guard guard(pushLock_);
    auto found = contracts_.find(id);
    if (found != contracts_.end()) {
      request = found->second.Request;
      worker = std::move(found->second.Worker);
      contracts_.erase(found);
      // A contract ended by its own worker: the worker cannot join itself, so it is retired in the
      // same step that takes it from the table. A shutdown that no longer finds the contract finds
      // the worker among the retired ones and joins it, which waits for the rest of this call.
      if (worker && worker->IsCurrentThread()) {
        worker->RequestStop();
        retired_.push_back(std::move(worker));
      }
    }
  }
  // The combiner first: a block task waiting for room in its queue is released by the cancel.
  if (auto combiner = TakeCombiner(id)) combiner->CancelAndWaitForCompletion();
  // Joined without pushLock_, which the worker's tasks take themselves; holding it here would
  // deadlock.
  if (worker) worker->Stop();
  if (!request) return;
  // The folder goes only after the combiner has ended, since that is what writes into it.
  depot_.RemoveStagingFolder(depot_.StagingFolder(id));
  if (report)
    Report(std::make_shared<FileTransferContractCompletionRequest>(
        request->Repository, request->Branch, id, request->StashGUID, ResultCode::FileTransferCanceled, std::nullopt));
}

// Joins workers that ended their own contract. The list is swapped out so that the joins run
// without pushLock_, which a finishing worker may still need. A worker that finds itself on the
// list goes back onto it for a later call.
void FileServerPushContracts::JoinRetiredWorkers() {
  std::vector<std::shared_ptr<ThreadWorker>> retired;
  {
    std::lock_guard guard(pushLock_);
    retired.swap(retired_);
  }
  for (auto& worker : retired) {
    if (worker->IsCurrentThread()) {
      std::lock_guard guard(pushLock_);
      retired_.push_back(std::move(worker));
    } else {
      worker->Stop();
    }
  }
}

void FileServerPushContracts::ExpireContracts() {
  JoinRetiredWorkers();
  std::vector<std::uint64_t> expired;
  {
    std::lock_guard guard(pushLock_);
    const auto now = std::chrono::steady_clock::now();
    // Only ids are collected, because RemoveContract takes pushLock_ itself and changes the table.
    // A contract idle for exactly the limit stays, and one that ends before its turn is simply not
    // found.
    for (const auto& [id, contract] : contracts_)
      if (now - contract.LastActivity > idleLimit_) expired.push_back(id);
  }
  for (std::uint64_t id : expired) {
    DiagLogExtensions::DiagInfo(logger_, DiagTextId::TavrinFileServer_Log_RemovingPushContractBecauseItTimedOut, id);
    RemoveContract(id, true);
  }
}

// Ends the contracts without reporting them. A second call, as from the destructor after an
// earlier shutdown, finds an empty table. The retired workers are joined last, which also catches
// contracts that removed themselves while this was running.
void FileServerPushContracts::Shutdown() {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard guard(pushLock_);
    shutDown_ = true;
    for (const auto& [id, contract] : contracts_) ids.push_back(id);
  }
  for (std::uint64_t id : ids) RemoveContract(id, false);
  JoinRetiredWorkers();
}

}  // namespace tavrin
