// The workspace refresh: one request carries every repository link of a workspace and its stash
// time stamp. Each entry becomes the refresh of one branch on that branch's repository thread
// (change-list page, file-operation time stamp and the operations the workspace lacks, with the
// branch's own read check); all entries are handed out before any is awaited, so different
// repositories work at the same time. The stash part runs the stash service's own queries for the
// same user. Failures are per entry and in StashResult; the request itself answers Ok.
//
// Runs on the server worker, which waits until every repository thread involved has answered.
#include <memory>
#include <string>
#include <vector>

#include "Common/text/Text.h"
#include "Server/TavrinServer.h"
#include "Server/transfer/ServerStashes.h"
#include "TavrinSCM/admin/NestedResultRecords.h"
#include "TavrinSCM/repository/BranchRequests.h"
#include "TavrinSCM/repository/StashRequests.h"

namespace tavrin {

namespace {

// A nested request of the same caller, without a link (no reply is sent for it, no ping).
std::shared_ptr<RequestContext> SameCaller(const RequestContext& context, std::shared_ptr<TavrinRequest> request) {
  return context.Internal() ? RequestContext::ForServer(std::move(request))
                            : RequestContext::ForConnection(context.User(), std::move(request), nullptr, nullptr);
}

}  // namespace

void TavrinServer::RegisterWorkspaceRefreshHandlers() {
  handlers_[eRequestType::RefreshWorkspace] = [this](RequestContext& context) {
    return OnRefreshWorkspaceRequest(context);
  };
}

std::shared_ptr<TavrinResult> TavrinServer::OnRefreshWorkspaceRequest(RequestContext& context) {
  const auto* request = dynamic_cast<const RefreshWorkspaceRequest*>(context.OriginalRequest().get());
  if (!request || !request->RepositoryBranches)
    return std::make_shared<RefreshWorkspaceResult>(ResultCode::InvalidParameters);
  const RefreshEntryList& entries = *request->RepositoryBranches;
  if (entries.size() > kMaxWorkspaceRefreshEntries) {
    logger_->Warn("RefreshWorkspaceRequest from '" + PrintableName(context.User()) +
                  "' refused: " + std::to_string(entries.size()) + " entries, at most " +
                  std::to_string(kMaxWorkspaceRefreshEntries) + " are served.");
    return std::make_shared<RefreshWorkspaceResult>(ResultCode::InvalidParameters);
  }

  auto result = std::make_shared<RefreshWorkspaceResult>(ResultCode::Ok);
  std::vector<RefreshWorkspaceRepositoryBranchResult>& answers = *result->RepositoryBranches;
  answers.reserve(entries.size());
  std::vector<std::shared_ptr<RequestContext>> handedOut(entries.size());

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const std::string repositoryName = entry ? entry->RepositoryName.value_or("") : "";
    const std::string branchName = entry ? entry->BranchName.value_or("") : "";
    auto repository = FindRepository(repositoryName);
    if (!entry || !repository || !repository->HasBranch(branchName)) {
      DiagLogExtensions::DiagError(logger_, DiagTextId::TavrinServer_Log_UserAttemptedToAccessInvalidRepository,
                                   PrintableName(context.User()), PrintableName(repositoryName));
      answers.emplace_back(ResultCode::InvalidRepository);
      continue;
    }
    answers.emplace_back(ResultCode::Ok);
    auto branchRequest = std::make_shared<RefreshWorkspaceRepositoryBranchRequest>(
        entry->RepositoryName, entry->BranchName, entry->StartCLID, entry->FileOpsTimeStamp, entry->KnownFileOpIDs);
    branchRequest->SettledCLID = entry->SettledCLID;
    handedOut[i] = SameCaller(context, std::move(branchRequest));
    repository->AddRequest(handedOut[i]);
  }

  for (std::size_t i = 0; i < handedOut.size(); ++i) {
    if (!handedOut[i]) continue;
    const auto answer = handedOut[i]->WaitForResult();
    if (const auto branch = std::dynamic_pointer_cast<RefreshWorkspaceRepositoryBranchResult>(answer)) {
      answers[i] = *branch;
    } else {
      answers[i] = RefreshWorkspaceRepositoryBranchResult(answer ? answer->Code : ResultCode::Failed);
    }
  }

  PopulateRefreshWorkspaceStashes(context, request->StashTimeStamp, *result);
  return result;
}

void TavrinServer::PopulateRefreshWorkspaceStashes(const RequestContext& context, std::uint64_t timeStamp,
                                                   RefreshWorkspaceResult& result) {
  auto changedContext = SameCaller(context, std::make_shared<QueryStashChangedRequest>(timeStamp));
  const auto changed =
      std::dynamic_pointer_cast<QueryStashChangedResult>(stashes_->OnQueryStashChangedRequest(*changedContext));
  if (!changed || changed->Code != ResultCode::Ok) {
    result.StashResult = changed ? TavrinResult(*changed) : TavrinResult(ResultCode::Failed);
    return;
  }
  result.StashTimeStamp = changed->TimeStamp;
  result.StashesChanged = changed->TimeStamp != timeStamp;
  if (!result.StashesChanged) return;
  result.StashGUIDs = changed->StashGUIDs.value_or(StringList());
  if (result.StashGUIDs->empty()) return;  // nothing to read: the caller drops every stash it holds

  std::vector<std::optional<std::string>> guids(result.StashGUIDs->begin(), result.StashGUIDs->end());
  auto stashContext = SameCaller(context, std::make_shared<QueryStashRequest>(std::move(guids)));
  const auto stashes = std::dynamic_pointer_cast<QueryStashResult>(stashes_->OnQueryStashRequest(*stashContext));
  if (!stashes || stashes->Code != ResultCode::Ok) {
    result.StashResult = stashes ? TavrinResult(*stashes) : TavrinResult(ResultCode::Failed);
    return;
  }
  result.StashesAsJson = stashes->StashesAsJson.value_or(StringList());
}

}  // namespace tavrin
