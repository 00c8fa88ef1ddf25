// Refresh against the server (type 26): every healthy repository link and the remote stashes in one
// request per pass (new change lists, the branch's pending file operations of all users, the
// user's stashes). The lighter update of the pending file operations alone and the faulting of a
// link the server refuses are FileOpsRefresh's (transfer/FileOpsRefresh.h).
#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "Common/text/Text.h"
#include "Workspace/Workspace.h"
#include "Workspace/transfer/FileOpsRefresh.h"

namespace fs = std::filesystem;

namespace tavrin {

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

}  // namespace

// ---- Refresh (type 26) ----

TavrinResult Workspace::RefreshWorkspace(Request* request) {
  if (!session_->Client() || !session_->Client()->IsLoggedIn()) return TavrinResult(ResultCode::UserNotLoggedIn);
  const auto links = CopyListOfRepositoryLinks();
  // Where each link's next page starts (raised by every change list received), and up to where it
  // holds every change list: a change list landing above an upload still running comes at once,
  // and the server sends the one below it again once it landed too (RequestChangeListsRequest).
  std::unordered_map<std::uint64_t, std::uint64_t> startPoints;
  std::unordered_map<std::uint64_t, std::uint64_t> settledPoints;
  for (const auto& link : links) {
    startPoints[link->UID()] = link->Description().MostRecentCLID;
    settledPoints[link->UID()] = link->Description().Settled();
  }
  auto holds = [this](const RepositoryLink& link, std::uint64_t id) { return repositoryCLs_->Holds(link, id); };

  bool fileOpsChanged = false;
  bool morePages = true;
  while (morePages) {
    morePages = false;
    RefreshWorkspaceRequest pass;
    pass.StashTimeStamp = stashes_->RemoteStashTimeStamp();
    std::vector<RepositoryLink*> asked;
    for (const auto& link : links) {
      if (link->IsFaulted()) continue;
      WorkspaceRefreshRepositoryBranchRequestEntry entry;
      entry.RepositoryName = link->Repository();
      entry.BranchName = link->Branch();
      entry.StartCLID = startPoints[link->UID()];
      entry.SettledCLID = settledPoints[link->UID()];
      entry.FileOpsTimeStamp = fileOpsRefresh_->TimeStamp(link->UID());
      entry.KnownFileOpIDs = fileOps_->GetFileOpIDsOfRepositoryLink(link->UID());
      pass.RepositoryBranches->push_back(std::move(entry));
      asked.push_back(link.get());
    }
    if (request)
      request->OverrideStatusMessage(
          true, Text::Get(UserTextId::Workspace_Status_RetrievingChangeListsForRepository, RepositoriesText(pass)),
          std::nullopt);

    const RefreshWorkspaceResult reply = session_->Client()->RefreshWorkspace(pass);
    if (reply.Code != ResultCode::Ok) return TavrinResult(reply);

    const auto& answers = reply.RepositoryBranches;
    for (std::size_t i = 0; i < asked.size(); ++i) {
      RepositoryLink& link = *asked[i];
      const RefreshWorkspaceRepositoryBranchResult* answer = answers && i < answers->size() ? &(*answers)[i] : nullptr;
      if (!answer || answer->Code != ResultCode::Ok) {
        if (logger_)
          logger_->Warn("Repository link " + link.Repository() + "/" + link.Branch() +
                        " refused by the server: " + ResultCodeName(answer ? answer->Code : ResultCode::Failed));
        fileOpsRefresh_->SetLinkFaulted(link);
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
          if (!holds(link, changeList->Id)) AddReceivedRepositoryChangeList(link, changeList);
          start = std::max(start, changeList->Id);
        }
      }
      // A server that does not keep settled points pages in id order only: what it sent is settled.
      const std::optional<std::uint64_t> answered =
          answer->ChangeLists ? answer->ChangeLists->SettledCLID : std::nullopt;
      settled = std::max(settled, std::min(answered.value_or(start), start));
      fileOpsChanged |= fileOpsRefresh_->ApplyRefreshAnswer(link, *answer);
      // Another pass only when this one moved on: a server that claims more without sending any
      // would otherwise be asked for ever.
      if (answer->HasMoreChangeLists && (start > startBefore || settled > settledBefore)) morePages = true;
    }
    stashes_->ApplyRefreshStashesResult(reply);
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
      if (request && !CopyPendingChangeLists(*link).empty() && params_.SaveMetadata)
        request->OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_SavingRepositoryDigest),
                                       std::nullopt);
      // Batches, digest, then the link's and the workspace's most recent Ids, in that order.
      anyProcessed |= ProcessRepositoryChangeListsThatNeedProcessing(*link, request);
      if (desc.SettledCLID == desc.MostRecentCLID) desc.SettledCLID.reset();
      if (desc.SettledCLID != settledBefore && params_.SaveMetadata && !link->Save())
        throw std::runtime_error("The description of repository link " + std::to_string(link->UID()) +
                                 " could not be saved.");
    }
  } catch (const std::exception& e) {
    DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_Exception, std::string(e.what()));
    return TavrinResult(ResultCode::Failed, std::string("The received change lists could not be kept: ") + e.what());
  }
  if ((anyProcessed || fileOpsChanged) && params_.SaveMetadata) {
    if (request)
      request->OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_SavingWorkspaceFiles), std::nullopt);
    SaveFileRevisions();
    changeLists_->SaveWorkspaceChangeLists();
  }

  fileOps_->SetFileOperationsKnown();
  // Files whose operations are no longer pending (a change list carried them, or another program
  // reverted them) leave their workspace change lists, on disk too: a later command that does
  // not refresh reads the lists as saved.
  if (changeLists_->RemoveInvalidFileOpsFromWorkspaceChangeLists() && params_.SaveMetadata)
    changeLists_->SaveWorkspaceChangeLists();
  ClearRefreshCacheData();
  Raise(kChangeListsUpdated);
  return TavrinResult(ResultCode::Ok);
}

void Workspace::ClearRefreshCacheData() {
  const std::string path = metadataRoot_ + Name() + ".reset.json";
  revisionTables_->ClearRefreshCache();
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  if (!fs::remove(path, ec) || ec) {
    if (logger_) logger_->Warn("Failed to remove refresh cache file");
    if (logger_ && ec) logger_->Warn(path + ": " + ec.message());
  }
}

// ---- Active file operations (type 27) and faulted links: FileOpsRefresh ----

void Workspace::UpdateActiveFileOperations() { fileOpsRefresh_->UpdateActiveFileOperations(); }
void Workspace::SetRepositoryLinkFaulted(RepositoryLink& link) { fileOpsRefresh_->SetLinkFaulted(link); }
bool Workspace::HasFaultedRepositoryLink() const { return fileOpsRefresh_->HasFaultedLink(); }
std::uint64_t Workspace::GetRepositoryLinkFileOpsTimeStamp(std::uint64_t linkUID) const {
  return fileOpsRefresh_->TimeStamp(linkUID);
}
std::int64_t Workspace::LastFileOperationsRefreshTicks() const { return fileOpsRefresh_->LastRefreshTicks(); }

}  // namespace tavrin
