#include "Workspace/transfer/ServerRefresh.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "Client/TavrinClient.h"
#include "Common/Json/JsonUtils.h"
#include "Common/files/UtilsPaths.h"
#include "Common/net/TcpConnection.h"
#include "Common/text/Text.h"
#include "TavrinSCM/admin/NestedResultRecords.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/WorkspaceRequest.h"
#include "Workspace/store/ReceivedChangeLists.h"
#include "Workspace/store/RepositoryChangeLists.h"
#include "Workspace/store/RevisionTables.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// The status names the repositories of a pass: each once, or "repositories" past three.
std::string RepositoriesText(const RefreshWorkspaceRequest& request) {
  std::vector<std::string> names;
  for (const auto& entry : *request.RepositoryBranches) {
    const std::string name = entry ? entry->RepositoryName.value_or("") : "";
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  if (names.size() > 3) return "repositories";
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

std::shared_ptr<FileOperation> DecodeFileOperation(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto decoded = Utils::DeserializeFromJsonString<FileOperation>(*text);
  return decoded ? std::shared_ptr<FileOperation>(std::move(decoded)) : nullptr;
}

}  // namespace

// ---- Refresh (type 26) ----

TavrinResult ServerRefresh::RefreshWorkspace(Request* request) {
  // The first pass may have been asked ahead: taken now, whatever comes of this refresh.
  std::optional<RefreshAhead> ahead = std::exchange(ahead_, std::nullopt);
  TavrinClient* client = host_.SessionClient();
  if (!client || !client->IsLoggedIn()) return TavrinResult(ResultCode::UserNotLoggedIn);
  const LogManager::AotLog* logger = host_.Logger();
  const auto links = host_.Links();
  // The notes of files a process submitted and ended before its refresh took them.
  if (host_.SavesMetadata()) revisions_.ReadKeptJustSubmitted();
  // A process ended while it settled the change lists it received left them kept and its link's
  // (or the workspace's) most recent Id behind: they are settled first, as it would have, since
  // the server sends only what lies above that Id.
  try {
    for (const auto& link : links)
      if (!link->IsFaulted()) received_.FinishEndedProcessing(*link, request);
  } catch (const std::exception& e) {
    DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_Exception, std::string(e.what()));
    return TavrinResult(ResultCode::Failed, std::string("The received change lists could not be kept: ") + e.what());
  }
  // Where each link's next page starts (raised by every change list received), and up to where it
  // holds every change list: a change list landing above an upload still running comes at once,
  // and the server sends the one below it again once it landed too (RequestChangeListsRequest).
  Points startPoints;
  Points settledPoints;
  DescribedPoints(links, startPoints, settledPoints);
  auto holds = [this](const RepositoryLink& link, std::uint64_t id) { return store_.Holds(link, id); };

  bool fileOpsChanged = false;
  bool morePages = true;
  while (morePages) {
    morePages = false;
    std::vector<RepositoryLink*> asked;
    const RefreshWorkspaceRequest pass = MakePass(links, startPoints, settledPoints, &asked);
    if (request)
      request->OverrideStatusMessage(
          true, Text::Get(UserTextId::Workspace_Status_RetrievingChangeListsForRepository, RepositoriesText(pass)),
          std::nullopt);

    std::optional<RefreshWorkspaceResult> answered;
    if (ahead) {
      if (AnswerAheadUsable(*ahead, client) && ahead->requestText == Utils::SerializeJson(pass))
        answered = std::move(ahead->answer);
      ahead.reset();
    }
    const RefreshWorkspaceResult reply = answered ? std::move(*answered) : client->RefreshWorkspace(pass);
    if (reply.Code != ResultCode::Ok) return TavrinResult(reply);

    const auto& answers = reply.RepositoryBranches;
    for (std::size_t i = 0; i < asked.size(); ++i) {
      RepositoryLink& link = *asked[i];
      const RefreshWorkspaceRepositoryBranchResult* answer = answers && i < answers->size() ? &(*answers)[i] : nullptr;
      if (!answer || answer->Code != ResultCode::Ok) {
        if (logger)
          logger->Warn("Repository link " + link.Repository() + "/" + link.Branch() +
                       " refused by the server: " + ResultCodeName(answer ? answer->Code : ResultCode::Failed));
        SetLinkFaulted(link);
        continue;
      }
      std::uint64_t& start = startPoints[link.UID()];
      std::uint64_t& settled = settledPoints[link.UID()];
      const std::uint64_t startBefore = start;
      const std::uint64_t settledBefore = settled;
      if (answer->ChangeLists && answer->ChangeLists->ChangeLists) {
        for (const auto& changeList : *answer->ChangeLists->ChangeLists) {
          if (!changeList) continue;
          // One that landed below a newer one may come again until the link is settled past it.
          if (!holds(link, changeList->Id)) store_.AddReceived(link, changeList);
          start = std::max(start, changeList->Id);
        }
      }
      // A server that does not keep settled points pages in id order only: what it sent is settled.
      const std::optional<std::uint64_t> answered =
          answer->ChangeLists ? answer->ChangeLists->SettledCLID : std::nullopt;
      settled = std::max(settled, std::min(answered.value_or(start), start));
      fileOpsChanged |= ApplyRefreshAnswer(link, *answer);
      // Another pass only when this one moved on: a server that claims more without sending any
      // would otherwise be asked for ever.
      if (answer->HasMoreChangeLists && (start > startBefore || settled > settledBefore)) morePages = true;
    }
    host_.ApplyRefreshStashes(reply);
  }

  bool anyProcessed = false;
  try {
    for (const auto& link : links) {
      if (link->IsFaulted()) continue;
      // Written with the link's description when the change lists are kept, never before them.
      const std::uint64_t settled = settledPoints[link->UID()];
      RepositoryLinkDesc& desc = link->Description();
      const std::optional<std::uint64_t> settledBefore = desc.SettledCLID;
      desc.SettledCLID = settled;
      if (request && !store_.CopyPending(*link).empty() && host_.SavesMetadata())
        request->OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_SavingRepositoryDigest),
                                       std::nullopt);
      // Batches, digest, then the link's and the workspace's most recent Ids, in that order.
      anyProcessed |= received_.ProcessPending(*link, request);
      if (desc.SettledCLID == desc.MostRecentCLID) desc.SettledCLID.reset();
      if (desc.SettledCLID != settledBefore && host_.SavesMetadata() && !link->Save())
        throw std::runtime_error("The description of repository link " + std::to_string(link->UID()) +
                                 " could not be saved.");
    }
  } catch (const std::exception& e) {
    DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_Exception, std::string(e.what()));
    return TavrinResult(ResultCode::Failed, std::string("The received change lists could not be kept: ") + e.what());
  }
  if ((anyProcessed || fileOpsChanged) && host_.SavesMetadata()) {
    if (request)
      request->OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_SavingWorkspaceFiles), std::nullopt);
    host_.SaveFileRevisions();
    host_.SaveWorkspaceChangeLists();
  }
  // Every change list came: the notes left for this refresh were taken, or were of change lists
  // settled before.
  if (host_.SavesMetadata() &&
      std::none_of(links.begin(), links.end(), [](const auto& link) { return link->IsFaulted(); }))
    revisions_.SettleKeptJustSubmitted();

  host_.SetFileOperationsKnown();
  // Files whose operations are no longer pending (a change list carried them, or another program
  // reverted them) leave their workspace change lists, on disk too: a later command that does
  // not refresh reads the lists as saved.
  if (host_.RemoveInvalidFileOpsFromWorkspaceChangeLists() && host_.SavesMetadata()) host_.SaveWorkspaceChangeLists();
  ClearRefreshCache();
  host_.RaiseChangeListsUpdated();
  return TavrinResult(ResultCode::Ok);
}

void ServerRefresh::DescribedPoints(const std::vector<std::shared_ptr<RepositoryLink>>& links, Points& startPoints,
                                    Points& settledPoints) {
  for (const auto& link : links) {
    startPoints[link->UID()] = link->Description().MostRecentCLID;
    settledPoints[link->UID()] = link->Description().Settled();
  }
}

RefreshWorkspaceRequest ServerRefresh::MakePass(const std::vector<std::shared_ptr<RepositoryLink>>& links,
                                                const Points& startPoints, const Points& settledPoints,
                                                std::vector<RepositoryLink*>* asked) const {
  auto pointOf = [](const Points& points, std::uint64_t uid) {
    const auto it = points.find(uid);
    return it == points.end() ? std::uint64_t{0} : it->second;
  };
  RefreshWorkspaceRequest pass;
  pass.StashTimeStamp = host_.RemoteStashTimeStamp();
  for (const auto& link : links) {
    if (link->IsFaulted()) continue;
    WorkspaceRefreshRepositoryBranchRequestEntry entry;
    entry.RepositoryName = link->Repository();
    entry.BranchName = link->Branch();
    entry.StartCLID = pointOf(startPoints, link->UID());
    entry.SettledCLID = pointOf(settledPoints, link->UID());
    entry.FileOpsTimeStamp = TimeStamp(link->UID());
    entry.KnownFileOpIDs = host_.FileOpIdsOfLink(link->UID());
    pass.RepositoryBranches->push_back(std::move(entry));
    if (asked) asked->push_back(link.get());
  }
  return pass;
}

RefreshWorkspaceRequest ServerRefresh::FirstRequest() const {
  const auto links = host_.Links();
  Points startPoints;
  Points settledPoints;
  DescribedPoints(links, startPoints, settledPoints);
  return MakePass(links, startPoints, settledPoints, nullptr);
}

void ServerRefresh::KeepAnswerAhead(RefreshAhead ahead) { ahead_ = std::move(ahead); }

bool ServerRefresh::HoldsUsableAnswerAhead() {
  if (ahead_ && !AnswerAheadUsable(*ahead_, host_.SessionClient())) ahead_.reset();
  return ahead_.has_value();
}

void ServerRefresh::DropAnswerAhead() { ahead_.reset(); }

bool ServerRefresh::AnswerAheadUsable(const RefreshAhead& ahead, const TavrinClient* client) const {
  // Answered, within the hold of the request lock that still lasts, on a link with nothing sent on
  // it since: the session's link once the log-in took the attempt over (the session has no client
  // before).
  if (ahead.answer.Code != ResultCode::Ok || host_.RequestLockHold() != ahead.lockHold) return false;
  const TcpConnection::Ptr link = ahead.link.lock();
  if (!link || (client && link != client->Connection())) return false;
  return link->FramesSent() == ahead.framesSent;
}

void ServerRefresh::ClearRefreshCache() {
  const LogManager::AotLog* logger = host_.Logger();
  const std::string path = host_.MetadataRoot() + host_.Name() + ".reset.json";
  revisions_.ClearRefreshCache();
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  if (!fs::remove(path, ec) || ec) {
    if (logger) logger->Warn("Failed to remove refresh cache file");
    if (logger && ec) logger->Warn(path + ": " + ec.message());
  }
}

// ---- Active file operations (type 27) ----

void ServerRefresh::UpdateActiveFileOperations() {
  TavrinClient* client = host_.SessionClient();
  if (!client || !client->IsLoggedIn()) return;
  bool changed = false;
  for (const auto& link : host_.Links()) {
    if (link->IsFaulted()) continue;
    const std::vector<std::uint64_t> known = host_.FileOpIdsOfLink(link->UID());
    const std::uint64_t stamp = TimeStamp(link->UID());
    const QueryFileOpsChangedResult query = client->QueryFileOpsChanged(link->Repository(), link->Branch(), stamp);
    if (query.Code != ResultCode::Ok) {
      SetLinkFaulted(*link);
      continue;
    }
    if (query.TimeStamp == stamp) continue;
    SetTimeStamp(link->UID(), query.TimeStamp);
    const RequestFileOpsResult ops = client->RequestFileOps(link->Repository(), link->Branch(), known);
    if (ops.Code == ResultCode::InvalidBranch || ops.Code == ResultCode::Timeout ||
        ops.Code == ResultCode::ConnectionLost) {
      SetLinkFaulted(*link);
      continue;
    }
    if (ops.Code != ResultCode::Ok || !ops.FileOpIDs) continue;
    changed |= ReplaceLinkFileOps(*link, ops);
  }
  host_.SetFileOperationsKnown();
  if (changed) host_.RaiseChangeListsUpdated();
}

bool ServerRefresh::ApplyRefreshAnswer(RepositoryLink& link, const RefreshWorkspaceRepositoryBranchResult& result) {
  if (!result.FileOperations) return false;
  const RequestFileOpsResult& ops = *result.FileOperations;
  if (ops.Code != ResultCode::Ok || !ops.FileOpIDs) {
    SetLinkFaulted(link);
    return false;
  }
  SetTimeStamp(link.UID(), result.FileOpsTimeStamp);
  return ReplaceLinkFileOps(link, ops);
}

// Operations the server no longer lists leave (and their files are looked at again), the texts
// it sent enter.
bool ServerRefresh::ReplaceLinkFileOps(RepositoryLink& link, const RequestFileOpsResult& ops) {
  // Stamped once the table is whole: a view that copies the operations while they enter keeps
  // the stamp it read before its copy, and copies them again when it sees this one.
  struct StampAtEnd {
    std::atomic<std::int64_t>& stamp;
    ~StampAtEnd() { stamp = DateTime::UtcNow().Ticks; }
  } stampAtEnd{lastRefreshTicks_};
  std::vector<std::shared_ptr<WorkspaceFile>> toReconcile;
  const std::unordered_set<std::uint64_t> listed(ops.FileOpIDs->begin(), ops.FileOpIDs->end());
  bool changed = host_.RemoveFileOpsOfLink(link, listed, toReconcile) > 0;
  // Once every unlisted operation left: the files are looked at with the table as the server has it.
  for (const auto& file : toReconcile) host_.ReconcileFile(*file);
  std::vector<std::shared_ptr<FileOperation>> entering;
  entering.reserve(ops.JsonFileOps ? ops.JsonFileOps->size() : 0);
  for (const auto& text : ops.JsonFileOps.value_or(StringList())) {
    auto operation = DecodeFileOperation(text);
    if (!operation) continue;  // a text that does not decode is skipped
    const std::string workspaceName = link.WorkspacePath() + operation->F.value_or("");
    if (link.DoesFileBelongToASubRepository(workspaceName)) {
      DiagLogExtensions::DiagWarn(host_.Logger(),
                                  DiagTextId::Workspace_Log_RepositoryIsIgnoringFileSinceItBelongsToASubRepository,
                                  link.WorkspacePath(), operation->F.value_or(""));
      continue;
    }
    entering.push_back(std::move(operation));
  }
  if (!entering.empty() && host_.AddFileOps(link, entering)) changed = true;
  return changed;
}

std::uint64_t ServerRefresh::TimeStamp(std::uint64_t linkUID) const {
  MutexLock guard(lock_);
  auto it = timeStamps_.find(linkUID);
  return it == timeStamps_.end() ? 0 : it->second;
}

void ServerRefresh::SetTimeStamp(std::uint64_t linkUID, std::uint64_t stamp) {
  MutexLock guard(lock_);
  timeStamps_[linkUID] = stamp;
}

// ---- Faulted links ----

void ServerRefresh::SetLinkFaulted(RepositoryLink& link) {
  if (link.IsFaulted()) return;
  hasFaultedLink_ = true;
  link.SetFaulted(true);
  std::vector<std::shared_ptr<WorkspaceFile>> ignored;
  host_.RemoveFileOpsOfLink(link, {}, ignored);
  WorkspaceDirectory* top = link.Root();
  std::shared_ptr<WorkspaceDirectory> found;
  if (!top) {
    found = host_.DirectoryByWUID(Utils::GenerateUID(link.WorkspacePath()));
    top = found.get();
  }
  if (top) SetDirectoriesFaulted(link, *top);
  for (RepositoryLink* nested : link.NestedLinks())
    if (nested) SetLinkFaulted(*nested);
}

void ServerRefresh::SetDirectoriesFaulted(RepositoryLink& link, WorkspaceDirectory& directory) {
  directory.SetRepoLinkFaulted(true);
  std::vector<std::shared_ptr<WorkspaceFile>> files;
  std::vector<std::shared_ptr<WorkspaceDirectory>> folders;
  {
    std::lock_guard guard(directory.ChildrenLock());
    files = directory.Files();
    folders = directory.SubDirectories();
  }
  for (const auto& file : files) {
    file->SetFlag(kRepoLinkFaulted, true);
    file->RemoveReconcileHints();
  }
  for (const auto& folder : folders)
    if (folder && folder->Link() == &link) SetDirectoriesFaulted(link, *folder);
}

}  // namespace tavrin
