#include "FileServer/FilePullContracts.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <span>

#include "Common/Localization/DiagTextId.h"
#include "Common/ParallelFor.h"
#include "Common/crypto/UtilsCertificates.h"
#include "Common/files/RelativePath.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"

namespace tavrin {

namespace {

using Validation = TavrinRequest::Validation;

// A contract's files are found and looked at on disk in runs of this many, on up to kLookThreads
// threads.
constexpr std::size_t kLookRun = 256;
constexpr std::size_t kLookThreads = 8;

std::string PullTextOf(const std::optional<std::string>& text) { return text.value_or(std::string()); }

TavrinResult NotAvailable(std::string message) {
  TavrinResult result(ResultCode::FileServerNotAvailable);
  result.Msg = std::move(message);
  return result;
}

}  // namespace

FilePullContracts::FilePullContracts(FileServerDepot& depot, const LogManager::AotLog& logger)
    : depot_(depot), logger_(logger) {}

FilePullContracts::~FilePullContracts() { Shutdown(); }

void FilePullContracts::SetWaitCheck(WaitCheck check) {
  std::lock_guard guard(pullLock_);
  waitCheck_ = std::move(check);
}

void FilePullContracts::SetLimits(std::chrono::steady_clock::duration idle, std::chrono::steady_clock::duration send) {
  std::lock_guard guard(pullLock_);
  idleLimit_ = idle;
  sendLimit_ = send;
}

std::size_t FilePullContracts::ContractCount() const {
  std::lock_guard guard(pullLock_);
  return contracts_.size();
}

std::size_t FilePullContracts::ReadingEarly() const {
  std::lock_guard guard(pullLock_);
  return ReadingEarlyLocked();
}

std::size_t FilePullContracts::ReadingEarlyLocked() const {
  std::size_t reading = 0;
  for (const auto& [id, contract] : contracts_)
    if (contract.Reading && !contract.Started) ++reading;
  return reading;
}

bool FilePullContracts::IsRegistered(std::uint64_t contractId) const {
  std::lock_guard guard(pullLock_);
  return contracts_.contains(contractId);
}

std::size_t FilePullContracts::SendsInProgress() const {
  std::lock_guard guard(pullLock_);
  return sending_.size();
}

std::size_t FilePullContracts::RequestsBeingServed() const {
  std::lock_guard guard(pullLock_);
  std::size_t serving = 0;
  for (const auto& [id, contract] : contracts_) serving += static_cast<std::size_t>(contract.Serving);
  return serving;
}

std::size_t FilePullContracts::StalledLinksClosed() const {
  std::lock_guard guard(pullLock_);
  return stalledLinksClosed_;
}

// ---- Registration -------------------------------------------------------------------------------

TavrinResult FilePullContracts::RegisterContract(const std::shared_ptr<const FileServerPullContractRequest>& request) {
  if (!request) return TavrinResult(ResultCode::Failed);
  const std::string user = PullTextOf(request->Username);
  if (!request->Files) {
    logger_.ErrorFormat("Failed to register pull contract '{0}' from user '{1}' because it contains no file list.",
                        request->Id, PrintablePathText(user));
    return NotAvailable("The file server pull contract contains no file list.");
  }
  Contract contract;
  contract.Request = request;
  // Each file is found in the depot's index and looked at on disk, runs of files on a few threads
  // at once; files come grouped by folder, so each run opens its folders once and looks at its
  // files by name. A file the index does not hold is reported before one missing on disk, each
  // the first of its kind in the contract's order.
  const std::vector<std::uint64_t>& ids = *request->Files;
  const std::size_t count = ids.size();
  std::vector<std::optional<std::string>> paths(count);
  const ConfinedFolder& root = depot_.OpenedRoot();
  std::atomic<std::size_t> firstUnknown{count};
  std::atomic<std::size_t> firstMissing{count};
  std::atomic<bool> failed{false};
  auto lower = [](std::atomic<std::size_t>& first, std::size_t i) {
    for (std::size_t seen = first.load(); i < seen && !first.compare_exchange_weak(seen, i);) {
    }
  };
  const std::size_t runs = (count + kLookRun - 1) / kLookRun;
  ParallelFor(runs, static_cast<unsigned>(std::min<std::size_t>(runs, kLookThreads)), [&](std::size_t run) {
    const std::size_t begin = run * kLookRun;
    const std::size_t end = std::min(count, begin + kLookRun);
    if (begin >= firstUnknown.load() || failed.load()) return;
    try {
      std::vector<std::optional<std::string>> found =
          depot_.FindFileRevisions(std::span<const std::uint64_t>(ids).subspan(begin, end - begin));
      FolderCursor cursor(root);
      for (std::size_t i = begin; i < end; ++i) {
        std::optional<std::string>& path = found[i - begin];
        if (!path) {
          lower(firstUnknown, i);
          return;
        }
        // Past a file missing on disk, only the index is looked at.
        if (i < firstMissing.load()) {
          // The index holds only paths the depot wrote or found beneath its root; the check keeps
          // a path that could lead elsewhere from ever being joined to the root.
          const auto relative = RelativePath::Make(*path);
          struct stat info {};
          std::error_code error;
          if (!relative || !root.IsOpen() || !cursor.Stat(*relative, info, error) || !S_ISREG(info.st_mode))
            lower(firstMissing, i);
        }
        paths[i] = std::move(path);
      }
    } catch (const std::exception&) {
      failed = true;  // no memory for the paths
    }
  });
  if (failed.load()) return TavrinResult(ResultCode::Failed);
  if (const std::size_t unknown = firstUnknown.load(); unknown < count) {
    const std::uint64_t id = ids[unknown];
    logger_.ErrorFormat(
        "Failed to register pull contract '{0}' from user '{1}' because file FUID '{2}' is not available on this "
        "file server.",
        request->Id, PrintablePathText(user), id);
    return NotAvailable("File FUID '" + std::to_string(id) + "' is not available on this file server.");
  }
  if (const std::size_t missing = firstMissing.load(); missing < count) {
    const std::string full = depot_.RootFolder() + *paths[missing];
    logger_.ErrorFormat(
        "Failed to register pull contract '{0}' from user '{1}' because file '{2}' is not available "
        "on disk.",
        request->Id, PrintablePathText(user), PrintablePathText(full));
    return NotAvailable("File '" + full + "' is not available on disk.");
  }
  contract.Files.reserve(count);
  for (auto& path : paths) contract.Files.push_back(std::move(*path));
  contract.Splitter = std::make_shared<FileStreamSplitter>();
  // The depot's files are the file server's own: reading them for a pull does not write their
  // inodes again.
  contract.Splitter->LeaveAccessTimes(true);
  contract.Splitter->StartWithSmallBlocks(kFirstBlockSize);
  // The splitter starts now, while the client receives the contract and connects, unless too many
  // contracts already read ahead of a client that has not come yet, or this file server must first
  // catch up (the client is then told to wait).
  bool early = false;
  WaitCheck waitCheck;
  {
    std::lock_guard guard(pullLock_);
    if (shutDown_) return TavrinResult(ResultCode::Failed);
    early = earlyStarting_ + ReadingEarlyLocked() < kEarlyReaders;
    if (early) ++earlyStarting_;
    waitCheck = waitCheck_;
  }
  if (early) {
    if (!waitCheck || !waitCheck(*request)) {
      try {
        contract.Splitter->InitializeAndGo(depot_.RootFolder(), contract.Files, kBlockSize, kEarlyReadAhead, &logger_);
        contract.Reading = true;
      } catch (const std::exception&) {
        // Not started: the first request starts it.
      }
    }
  }
  contract.LastActivity = std::chrono::steady_clock::now();
  std::shared_ptr<FileStreamSplitter> replaced;
  {
    std::lock_guard guard(pullLock_);
    if (early) --earlyStarting_;
    if (shutDown_) return TavrinResult(ResultCode::Failed);
    auto& slot = contracts_[request->Id];
    // The server allocates unique ids; a second registration of one replaces the first.
    replaced = std::move(slot.Splitter);
    slot = std::move(contract);
  }
  if (replaced) replaced->CancelAndWaitForCompletion();
  return TavrinResult(ResultCode::Ok);
}

bool FilePullContracts::AuthenticateLink(const TcpConnection::Ptr& link, const FileServerAuthPull& auth) {
  std::shared_ptr<const FileServerPullContractRequest> contract;
  {
    std::lock_guard guard(pullLock_);
    auto found = contracts_.find(auth.ContractId);
    // An unknown session is refused without a word.
    if (found == contracts_.end()) return false;
    contract = found->second.Request;
  }
  const bool matches = Utils::MatchesClientPin(link->RemoteCertificate(), *contract);
  if (!matches) {
    DiagLogExtensions::DiagError(
        logger_, DiagTextId::TavrinFileServer_Log_UserTryingToExecutePullContractWithAnInvalidCertificate,
        PullTextOf(auth.User), auth.ContractId);
  }
  return matches;
}

// ---- Blocks -------------------------------------------------------------------------------------

ResultCode FilePullContracts::ServeBlock(const TcpConnection::Ptr& link, const PullFileTransferBlockRequest& request) {
  const std::uint64_t id = request.SessionId;
  std::shared_ptr<FileStreamSplitter> splitter;
  std::shared_ptr<const FileServerPullContractRequest> contract;
  std::vector<std::string> files;
  bool start = false;
  bool readsOn = false;  // started at registration: it now reads as far ahead as any
  WaitCheck waitCheck;
  bool found = false;
  bool terminated = false;
  {
    std::lock_guard guard(pullLock_);
    auto it = contracts_.find(id);
    found = it != contracts_.end();
    if (found) {
      Contract& c = it->second;
      c.LastActivity = std::chrono::steady_clock::now();
      if (request.Terminate && c.Started) {
        // The next expiry pass ends it.
        c.LastActivity -= idleLimit_ + std::chrono::seconds(1);
        terminated = true;
      } else {
        // Not idle while it is served: the idle time counts from the end of the answer.
        ++c.Serving;
        splitter = c.Splitter;
        contract = c.Request;
        waitCheck = waitCheck_;
        if (!c.Started) {
          c.Started = true;
          if (c.Reading) {
            readsOn = true;
          } else {
            start = true;
            files = c.Files;
          }
        }
      }
    }
  }
  if (!found) {
    logger_.ErrorFormat("Received a pull file block request for invalid pull contract '{0}'.", id);
    return Answer(link, id, PullFileTransferBlockResult(ResultCode::InvalidPullSessionId), nullptr);
  }
  if (terminated) return Answer(link, id, PullFileTransferBlockResult(ResultCode::Failed), nullptr);
  struct Served {
    FilePullContracts& pull;
    std::uint64_t id;
    ~Served() {
      std::lock_guard guard(pull.pullLock_);
      if (auto it = pull.contracts_.find(id); it != pull.contracts_.end()) {
        --it->second.Serving;
        it->second.LastActivity = std::chrono::steady_clock::now();
      }
    }
  } served{*this, id};
  if (waitCheck) {
    if (std::optional<float> progress = waitCheck(*contract)) {
      PullFileTransferBlockResult wait(ResultCode::FileTransferWaitForFS);
      wait.WaitForFSProgress = *progress;
      // Not started after all: the first data request starts it.
      if (start || readsOn) {
        std::lock_guard guard(pullLock_);
        if (auto again = contracts_.find(id); again != contracts_.end()) again->second.Started = false;
      }
      return Answer(link, id, std::move(wait), nullptr);
    }
  }
  if (start) {
    try {
      splitter->InitializeAndGo(depot_.RootFolder(), std::move(files), kBlockSize, kReadAhead, &logger_);
    } catch (const std::exception& e) {
      // The contract ended (replaced or shut down) between the look-up and the start, or no thread
      // could be had: a later request starts it again, if the contract still stands.
      {
        std::lock_guard guard(pullLock_);
        if (auto again = contracts_.find(id); again != contracts_.end()) again->second.Started = false;
      }
      logger_.ErrorFormat("Failed to provide a file transfer block for pull contract '{0}'. Result={1}", id,
                          std::string(e.what()));
      return Answer(link, id, PullFileTransferBlockResult(ResultCode::Failed), nullptr);
    }
  }
  if (readsOn) splitter->SetMaximumQueuedBlocks(kReadAhead);

  FileStreamBlock block;
  if (!splitter->FetchNextAvailableBlock(block)) {
    // The splitter failed (its Result says why) or was cancelled, which ends it failed as well; a
    // splitter answers false with Ok only once it has completed, or before it was started.
    const ResultCode code = splitter->Result();
    std::string why = ResultCodeName(code);
    if (code == ResultCode::Ok)
      why += splitter->Status() == FileStreamStatus::Completed ? " (every block had been sent)"
                                                               : " (the reading had not started)";
    logger_.ErrorFormat("Failed to provide a file transfer block for pull contract '{0}'. Result={1}", id, why);
    return Answer(link, id, PullFileTransferBlockResult(ResultCode::Failed), nullptr);
  }
  const bool last = block.LastBlock;
  if (last) Remove(id);
  PullFileTransferBlockResult result(ResultCode::Ok, block.BlockId, block.Segments, last);
  const ResultCode answered = Answer(link, id, std::move(result), &block);
  FileStreamBuffers::Release(block);
  return answered;
}

ResultCode FilePullContracts::Answer(const TcpConnection::Ptr& link, std::uint64_t contractId,
                                     PullFileTransferBlockResult result, FileStreamBlock* block) {
  const ResultCode code = result.Code;
  std::uint64_t sendId = 0;
  {
    std::lock_guard guard(pullLock_);
    sendId = nextSend_++;
    sending_[sendId] = Send{link, std::chrono::steady_clock::now()};
  }
  bool sent = link->SendCommand(std::make_shared<PullFileTransferBlockResult>(std::move(result)));
  if (sent && block) {
    static const Bytes kEmpty;
    const Bytes& data = block->Data ? *block->Data : kEmpty;
    sent = link->SendRawData(data, block->DataUsed);
  }
  {
    std::lock_guard guard(pullLock_);
    sending_.erase(sendId);
  }
  if (!sent) {
    logger_.ErrorFormat("Failed to send the answer of pull contract '{0}' on connection '{1}': {2}", contractId,
                        link->Name(), link->FaultReason());
  }
  return code;
}

// ---- Ends ---------------------------------------------------------------------------------------

void FilePullContracts::Remove(std::uint64_t id) {
  std::shared_ptr<FileStreamSplitter> splitter;
  {
    std::lock_guard guard(pullLock_);
    auto found = contracts_.find(id);
    if (found == contracts_.end()) return;
    splitter = std::move(found->second.Splitter);
    contracts_.erase(found);
  }
  // The last block has been taken: the splitter has finished or finishes at once.
  if (splitter) splitter->CancelAndWaitForCompletion();
}

void FilePullContracts::ExpireContracts() {
  std::vector<std::pair<std::string, std::shared_ptr<FileStreamSplitter>>> expired;
  std::vector<TcpConnection::Ptr> stuck;
  {
    std::lock_guard guard(pullLock_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = contracts_.begin(); it != contracts_.end();) {
      // A contract whose request is being served is not idle (a send that does not end is the
      // send limit's).
      if (it->second.Serving == 0 && now - it->second.LastActivity > idleLimit_) {
        expired.emplace_back(PullTextOf(it->second.Request->Username), std::move(it->second.Splitter));
        it = contracts_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = sending_.begin(); it != sending_.end(); ++it) {
      if (now - it->second.Since <= sendLimit_) continue;
      if (auto link = it->second.Link.lock()) stuck.push_back(std::move(link));
    }
    stalledLinksClosed_ += stuck.size();
  }
  for (const auto& link : stuck) {
    logger_.Warn("The pull connection '" + link->Name() + "' has not taken its answer in time and is closed.");
    link->SetFaulted("The client stopped reading the pull answers.");
  }
  for (auto& [user, splitter] : expired) {
    if (splitter) splitter->CancelAndWaitForCompletion();
    LogManager::Write(logger_.Name(), LogManager::kInfo,
                      "Removing pull contract from user '" + PrintablePathText(user) + "'");
  }
}

void FilePullContracts::Shutdown() {
  std::map<std::uint64_t, Contract> contracts;
  std::vector<TcpConnection::Ptr> sending;
  {
    std::lock_guard guard(pullLock_);
    shutDown_ = true;
    contracts.swap(contracts_);
    for (auto& [id, send] : sending_)
      if (auto link = send.Link.lock()) sending.push_back(std::move(link));
  }
  for (const auto& link : sending) link->SetFaulted("The file server is shutting down.");
  for (auto& [id, contract] : contracts)
    if (contract.Splitter) contract.Splitter->CancelAndWaitForCompletion();
}

}  // namespace tavrin
