#include "Workspace/transfer/PushClient.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "Client/TavrinClient.h"
#include "Common/ThreadStarter.h"
#include "Common/base/ThreadSafety.h"
#include "Common/crypto/UtilsCertificates.h"
#include "Common/files/FileStreamSplitter.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"
#include "Workspace/WorkspaceFailpoints.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/WorkspaceRequest.h"

namespace tavrin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kInitiateTimeoutMilliseconds = 10000;
constexpr auto kResponseWait = std::chrono::milliseconds(1000);
constexpr auto kNoProgressLimit = std::chrono::seconds(30);
constexpr auto kProgressQueryStep = std::chrono::milliseconds(1000);
// How long a submit whose end was not answered waits to be logged in again and ask.
constexpr auto kLandingQuestionLimit = std::chrono::minutes(2);
constexpr std::int64_t kReadAheadBlocks = 15;

bool Continues(ResultCode code) { return code == ResultCode::Ok || code == ResultCode::FileTransferContinue; }

// What the file server last said, written by the link's read thread and read by the worker.
class PushState {
 public:
  void OnCommand(const std::shared_ptr<json::Record>& record) TAVRIN_EXCLUDES(lock_) {
    MutexLock guard(lock_);
    ++responses_;
    signal_.NotifyAll();
    // The first failure stands: the blocks sent behind it only find the contract ended.
    if (!Continues(lastCode_)) return;
    if (auto* response = dynamic_cast<const PushFileTransferBlockResponse*>(record.get())) {
      lastCode_ = response->Code;
      window_ = response->CanReceivedUpToBlockId;
      if (!Continues(lastCode_)) message_ = response->Msg;
    } else {
      lastCode_ = ResultCode::Failed;
    }
  }
  // The push started: blocks below the id may be sent.
  void Start(std::int64_t window) TAVRIN_EXCLUDES(lock_) {
    MutexLock guard(lock_);
    window_ = window;
    lastCode_ = ResultCode::FileTransferContinue;
  }
  // Waits up to the step for an answer after `seen`; gives the number of answers now.
  std::uint64_t WaitForResponse(std::uint64_t seen) TAVRIN_EXCLUDES(lock_) {
    UniqueMutexLock guard(lock_);
    signal_.WaitFor(guard, kResponseWait, [&]() TAVRIN_REQUIRES(lock_) { return responses_ != seen; });
    return responses_;
  }
  ResultCode Last() TAVRIN_EXCLUDES(lock_) {
    MutexLock guard(lock_);
    return lastCode_;
  }
  TavrinResult Failure() TAVRIN_EXCLUDES(lock_) {
    MutexLock guard(lock_);
    return TavrinResult(lastCode_, message_);
  }
  void SetLast(ResultCode code) TAVRIN_EXCLUDES(lock_) {
    MutexLock guard(lock_);
    lastCode_ = code;
  }
  std::int64_t Window() TAVRIN_EXCLUDES(lock_) {
    MutexLock guard(lock_);
    return window_;
  }
  std::uint64_t Responses() TAVRIN_EXCLUDES(lock_) {
    MutexLock guard(lock_);
    return responses_;
  }

 private:
  Mutex lock_;
  ConditionVariable signal_;
  std::uint64_t responses_ TAVRIN_GUARDED_BY(lock_) = 0;  // answers received so far (the worker waits for it to grow)
  std::int64_t window_ TAVRIN_GUARDED_BY(lock_) = 0;      // blocks below this id may be sent
  ResultCode lastCode_ TAVRIN_GUARDED_BY(lock_) = ResultCode::FileTransferContinue;
  // The file server's words on the failure, when it gave some.
  std::optional<std::string> message_ TAVRIN_GUARDED_BY(lock_);
};

std::string WithoutLeadingSlashes(const std::string& path) {
  std::size_t start = 0;
  while (start < path.size() && (path[start] == '/' || path[start] == '\\')) ++start;
  return path.substr(start);
}

}  // namespace

// ---- A link opened ahead ----

PushLinkAhead::PushLinkAhead(const PushClientHost& host, std::string endpoint) : endpoint_(std::move(endpoint)) {
  thread_ = TryStartThread(nullptr, [this, &host] { opened_ = host.OpenPushLinkAhead(endpoint_, stop_.get_token()); });
}

PushLinkAhead::~PushLinkAhead() {
  stop_.request_stop();
  Finish();
  if (opened_ && opened_->link) opened_->link->Close();
}

void PushLinkAhead::Finish() {
  if (thread_ && thread_->joinable()) thread_->join();
}

std::optional<FileServerLinkAhead> PushLinkAhead::Take(const std::string& endpoint) {
  if (endpoint != endpoint_) stop_.request_stop();
  Finish();
  std::optional<FileServerLinkAhead> taken;
  if (endpoint == endpoint_) taken.swap(opened_);
  return taken;
}

std::unique_ptr<PushLinkAhead> PushClient::OpenLinkAhead(const RepositoryLink& link) {
  std::string endpoint = host_.PrimaryFileServerEndpoint(link);
  if (endpoint.empty()) return nullptr;
  auto ahead = std::make_unique<PushLinkAhead>(host_, std::move(endpoint));
  if (ahead->Empty()) return nullptr;
  return ahead;
}

// ---- A push ----

TavrinResult PushClient::Execute(RepositoryLink* link, const FileServerPushContractRequest& contract, Request& request,
                                 const std::optional<std::string>& rootFolder, PushLinkAhead* ahead) {
  const auto* logger = host_.Logger();
  TavrinClient* client = host_.SessionClient();
  const std::vector<FTFile>& files = contract.FilesToTransfer ? *contract.FilesToTransfer : std::vector<FTFile>();
  const auto fileCount = static_cast<std::int64_t>(files.size());
  request.Current = 0;
  request.Total = static_cast<float>(fileCount);

  // 1-2. The link to the file server, presenting the contract; its certificate must be the one the
  // contract names.
  const std::string fsName = contract.FSName.value_or(std::string());
  if (!client) return TavrinResult(ResultCode::ConnectionLost);
  const std::string endpoint = host_.EndpointForFileServer(fsName);
  request.OverrideStatusMessage(
      true, Text::Get(UserTextId::Workspace_Status_ConnectingToFileServerPreferredEndpoint, fsName), std::nullopt);
  auto state = std::make_shared<PushState>();
  TcpConnection::Ptr connection;
  const ResultCode connected = host_.ConnectForPush(
      endpoint, contract.Id, contract.FileServerCertificateSha256Thumbprint, contract.FileServerCertificateThumbprint,
      contract.ClientCertificateSha256Thumbprint,
      [state](std::shared_ptr<json::Record> record) { state->OnCommand(record); },
      ahead ? ahead->Take(endpoint) : std::nullopt, connection);
  if (connected != ResultCode::Ok) return TavrinResult(connected);
  request.SetConnection(connection);
  struct CloseAtEnd {
    TcpConnection::Ptr link;
    ~CloseAtEnd() {
      if (link) link->Close();
    }
  } closer{connection};
  if (!Utils::MatchesPinnedThumbprint(connection->RemoteCertificate(), contract.FileServerCertificateSha256Thumbprint,
                                      contract.FileServerCertificateThumbprint)) {
    DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToConnectToFileServerAt, endpoint);
    return TavrinResult(ResultCode::InvalidServerCertificate);
  }

  // 3. Start the push.
  request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_InitiatingTransfer), std::nullopt);
  std::map<std::string, const FTFile*> byListedPath;
  std::vector<std::string> listed;
  for (const FTFile& file : files) {
    std::string path = WithoutLeadingSlashes(file.Filename.value_or(std::string()));
    // The contract names a file by the path of its pending operation; after a case-only rename the
    // workspace file carries the new spelling, and that is the one on disk.
    if (link && !rootFolder)
      if (const auto node = link->GetWorkspaceFileByRUID(file.FUID)) {
        std::string spelled = WithoutLeadingSlashes(link->WorkspaceNameToRepositoryName(node->Name()));
        if (spelled != path && Utils::GenerateUID("/" + spelled) == Utils::GenerateUID("/" + path))
          path = std::move(spelled);
      }
    if (byListedPath.emplace(path, &file).second) listed.push_back(std::move(path));
  }
  std::shared_ptr<json::Record> initiated =
      connection->SendRequest(std::make_shared<InitiatePushRequest>(contract.Id), kInitiateTimeoutMilliseconds);
  const auto* start = dynamic_cast<const InitiatePushResult*>(initiated.get());
  if (!start) return TavrinResult(ResultCode::ConnectionToFileServerFailed);
  if (start->Code != ResultCode::Ok) return static_cast<const TavrinResult&>(*start);
  const std::int64_t blockSize = start->DesiredBlockSize;
  state->Start(start->CanReceivedUpToBlockId);
  const std::int64_t readAhead = std::max<std::int64_t>(1, std::min(start->CanReceivedUpToBlockId, kReadAheadBlocks));

  // 4. Read the files below the root as blocks; record the file server's answers.
  std::string root = rootFolder ? *rootFolder : host_.WorkspacePath() + (link ? link->WorkspacePath() : std::string());
  if (root.empty() || root.back() != '/') root += '/';
  FileStreamSplitter splitter;
  splitter.InitializeAndGo(root, listed, blockSize, readAhead, logger);
  request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_TransferringFiles), std::nullopt);

  // Tells the file server the push is given up (no raw data goes with it).
  bool cancelSent = false;
  auto sendCancel = [&]() {
    if (cancelSent || connection->Terminated()) return;
    cancelSent = true;
    connection->SendCommand(
        std::make_shared<PushFileTransferBlockRequest>(contract.Id, 0, FileStreamBlock::SegmentList(), false, true));
  };

  // 5. Send each block once the window allows it.
  std::int64_t filesSent = 0;
  FileStreamBlock block;
  bool leftEarly = false;
  while (!leftEarly && splitter.FetchNextAvailableBlock(block)) {
    if (request.Cancel) {
      state->SetLast(ResultCode::FileTransferCanceled);
      sendCancel();
      break;
    }
    const auto taken = Clock::now();
    std::uint64_t seen = state->Responses();
    while (block.BlockId >= state->Window()) {
      seen = state->WaitForResponse(seen);
      if (!Continues(state->Last())) {
        leftEarly = true;
        break;
      }
      if (block.BlockId < state->Window()) break;
      if (request.Cancel) {
        state->SetLast(ResultCode::FileTransferCanceled);
        sendCancel();
        leftEarly = true;
        break;
      }
      if (connection->Terminated()) {
        state->SetLast(ResultCode::ConnectionToFileServerFailed);
        leftEarly = true;
        break;
      }
      if (Clock::now() - taken > kNoProgressLimit) {
        state->SetLast(ResultCode::Timeout);
        leftEarly = true;
        break;
      }
    }
    if (leftEarly) break;

    std::string lastName;
    for (auto& segment : *block.Segments) {
      if (!segment) continue;
      auto found = byListedPath.find(segment->F.value_or(std::string()));
      if (found != byListedPath.end()) {
        segment->F = found->second->Filename;
        segment->R = found->second->Revision;
      }
      lastName = segment->F.value_or(std::string());
      if (segment->I == segment->C) {
        request.Current = request.Current + 1.0f;
        ++filesSent;
      }
    }
    const bool sent = connection->SendRawData(*block.Data, block.DataUsed) &&
                      connection->SendCommand(std::make_shared<PushFileTransferBlockRequest>(
                          contract.Id, block.BlockId, std::move(block.Segments), block.LastBlock, false));
    FileStreamBuffers::Release(block);
    if (!sent) {
      state->SetLast(ResultCode::ConnectionToFileServerFailed);
      break;
    }
    WorkspaceFailpoints::Hit("push-after-block-sent");
    WorkspaceFailpoints::HoldUntil("push-after-block-sent", [&] { return request.Cancel.load(); });
    host_.PingServerIfNecessary();
    request.OverrideStatusMessage(
        true, Text::Get(UserTextId::Workspace_Status_SendingFiles),
        Text::Get(UserTextId::Workspace_Status_ProgressCountTotal, filesSent, fileCount) + "\n" + lastName);
  }

  // 6. A push that ended early: the splitter stops and the file server is told.
  const FileStreamStatus splitterStatus = splitter.Status();
  if (splitterStatus != FileStreamStatus::Completed || request.Cancel || !Continues(state->Last())) {
    const ResultCode splitterResult = splitter.Result();
    splitter.CancelAndWaitForCompletion();
    sendCancel();
    if (request.Cancel) return TavrinResult(ResultCode::FileTransferCanceled);
    if (splitterStatus == FileStreamStatus::Failed) return TavrinResult(splitterResult);
    return Continues(state->Last()) ? TavrinResult(ResultCode::Failed) : state->Failure();
  }

  // From here every block is sent: a submission whose answer is lost may have landed all the same.
  const bool submitsFileOperations = link && contract.ContractPurpose == FileTransferContractPurpose::RepositoryFile;
  auto unanswered = [&](ResultCode failure) {
    return submitsFileOperations ? AskWhetherSubmissionLanded(*link, contract, request, failure)
                                 : TavrinResult(failure);
  };

  // 7. The file server's confirmation: every answer restarts the wait.
  std::optional<TavrinResult> settled;  // the end, once a lost answer was asked about
  auto lastProgress = Clock::now();
  std::uint64_t seen = state->Responses();
  while (state->Last() == ResultCode::FileTransferContinue) {
    const std::uint64_t now = state->WaitForResponse(seen);
    if (now != seen) {
      seen = now;
      lastProgress = Clock::now();
      continue;
    }
    if (request.Cancel) {
      sendCancel();
      return TavrinResult(ResultCode::FileTransferCanceled);
    }
    if (connection->Terminated()) {
      settled = unanswered(ResultCode::ConnectionToFileServerFailed);
      break;
    }
    if (Clock::now() - lastProgress > kNoProgressLimit) {
      settled = unanswered(ResultCode::Timeout);
      break;
    }
  }
  if (!settled && state->Last() != ResultCode::Ok) return state->Failure();
  if (!settled) host_.KeepFileServerSession(connection);
  connection->Close();

  // 8. The server's processing of the submission.
  for (std::int32_t queries = 1; !settled; ++queries) {
    QuerySubmitProgressResult progress(ResultCode::Failed);
    if (contract.ContractPurpose == FileTransferContractPurpose::ChangeListMetadata)
      progress = client->QuerySubmissionProgress(contract.Repository.value_or(std::string()),
                                                 contract.Branch.value_or(std::string()), contract.Id);
    else if (link && contract.ContractPurpose != FileTransferContractPurpose::StashMetadata)
      progress = client->QuerySubmissionProgress(link->Repository(), link->Branch(), contract.Id);
    else
      progress = client->QueryStashSubmissionProgress(contract.Id);
    if (progress.Code != ResultCode::Ok) {
      DiagLogExtensions::DiagError(logger,
                                   DiagTextId::Workspace_Log_FailedToQueryTheServerToConfirmSubmissionStatusResult,
                                   ResultCodeName(progress.Code));
      settled = unanswered(progress.Code);
      break;
    }
    if (progress.ActualResult == ResultCode::FileTransferContinue) {
      request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_ServerProcessingChangeList),
                                    Text::Get(UserTextId::Workspace_Status_QueryingEverySecond, queries));
      std::this_thread::sleep_for(kProgressQueryStep);
      continue;
    }
    if (progress.ActualResult != ResultCode::Ok) return TavrinResult(progress.ActualResult);
    break;
  }
  if (settled && settled->Code != ResultCode::Ok) return *settled;
  if (link) {
    for (const FTFile& file : files) {
      if (auto workspaceFile = link->GetWorkspaceFileByRUID(file.FUID))
        host_.NoteSubmittedRevision(workspaceFile->WUID(), static_cast<std::int32_t>(file.Revision));
    }
  }
  return settled ? *settled : TavrinResult(ResultCode::Ok);
}

// ---- A submission whose end was not answered ----

TavrinResult PushClient::AskWhetherSubmissionLanded(RepositoryLink& link, const FileServerPushContractRequest& contract,
                                                    Request& request, ResultCode failure) {
  const auto* logger = host_.Logger();
  const std::string clid = std::to_string(contract.ChangeListId);
  request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_ServerProcessingChangeList), std::nullopt);
  const auto deadline = Clock::now() + kLandingQuestionLimit;
  std::optional<TavrinResult> answer;
  // Nothing of the workspace changes while the server is asked: other processes may use it.
  const bool relocked = host_.WaitWithoutRequestLock([&] {
    if (logger)
      logger->Warn("The end of the submission of change list " + clid + " was not answered (" +
                   ResultCodeName(failure) + "); the server is asked once logged in again.");
    while (!request.Cancel && !host_.IsTerminating()) {
      TavrinClient* client = host_.SessionClient();
      if (client && client->IsConnectionOpened() && host_.IsLoggedIn()) {
        const QuerySubmitProgressResult progress =
            client->QuerySubmissionProgress(link.Repository(), link.Branch(), contract.Id);
        if (progress.Code == ResultCode::Ok && progress.ActualResult != ResultCode::FileTransferContinue) {
          answer.emplace(progress.ActualResult);
          return;
        }
        if (progress.Code == ResultCode::InvalidFTContractId) {
          // The server no longer knows the contract: it started again since, or dropped it.
          const bool landed = ServerHoldsChangeList(link, contract.ChangeListId);
          if (logger)
            logger->Warn("Change list " + clid + (landed ? " landed on the server." : " is not on the server."));
          answer.emplace(landed ? ResultCode::Ok : failure);
          return;
        }
        if (progress.Code == ResultCode::Ok) {
          // Still in progress (or stuck: an upload that failed leaves the progress as it was).
          if (Clock::now() > deadline) return;
          std::this_thread::sleep_for(kProgressQueryStep);
          continue;
        }
        // Refused on a link that still stands: the server will not tell.
        if (client->IsConnectionOpened()) {
          if (logger)
            logger->Warn("The server refused to tell how change list " + clid +
                         " ended: " + ResultCodeName(progress.Code));
          return;
        }
      }
      if (Clock::now() > deadline) return;
      if (!host_.TryLogIn()) std::this_thread::sleep_for(kProgressQueryStep);
    }
  });
  if (answer && relocked) {
    if (answer->Code == ResultCode::Ok) {
      answer->Msg = "Change list " + clid + " landed.";
    } else {
      answer->Msg = "Change list " + clid + " did not land (" + ResultCodeName(answer->Code) +
                    "); its file operations are still pending: submit them again.";
    }
    return *answer;
  }
  // No answer: the change list may have landed or not.
  TavrinResult unknown(request.Cancel ? ResultCode::FileTransferCanceled : failure);
  unknown.Msg = "Whether change list " + clid +
                " landed is not known: the server gave no answer after the upload. Run 'tavcli history' once the "
                "server answers: when the change list is listed, its file operations leave the workspace at that "
                "refresh; when it is not, they are still pending and can be submitted again.";
  if (logger) logger->Warn(*unknown.Msg);
  return unknown;
}

bool PushClient::ServerHoldsChangeList(RepositoryLink& link, std::uint64_t clid) {
  if (host_.HoldsChangeList(clid)) return true;
  TavrinClient* client = host_.SessionClient();
  // From where the link holds every change list, as they landed: the one asked about may have
  // landed above an upload still running, or below change lists the link already holds.
  std::uint64_t start = link.Description().Settled();
  while (client && start < clid) {
    const RequestChangeListsResult page = client->RequestChangeLists(link.Repository(), link.Branch(), start, start);
    if (page.Code != ResultCode::Ok || !page.ChangeLists || page.ChangeLists->empty()) return false;
    for (const auto& changeList : *page.ChangeLists) {
      if (!changeList) continue;
      if (changeList->Id == clid) return true;
      start = std::max(start, changeList->Id);
    }
  }
  return false;
}

}  // namespace tavrin
