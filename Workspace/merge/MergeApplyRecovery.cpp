/*
 * Keeps a recovery copy of a session's workspace change list as a stash, so that the list can be
 * brought back later. One method makes the stash, one retrieves it into the change list and one
 * deletes it; the caller holds the stash pointer between these calls, while the change list is
 * looked up again by the session's WorkspaceCLId.
 */
#include "Workspace/merge/MergeApplyRecovery.h"

#include "Common/text/WhiteSpace.h"

namespace tavrin {

std::string MergeApplyRecovery::Description(const MergeResolutionSession& session) {
  return "Merge resolution recovery " + session.SessionId.ToString();
}

TavrinResult MergeApplyRecovery::CreateMergeResolutionApplyRecovery(Request& outer,
                                                                    const MergeResolutionSession& session,
                                                                    std::shared_ptr<StashChangeList>& stash) {
  // Cleared first so that no failure leaves the caller with a stash from before.
  stash.reset();
  const auto changeList = host_.WorkspaceChangeList(session.WorkspaceCLId);
  if (!changeList) return TavrinResult(ResultCode::InvalidParameters);
  StashChangeListResult result =
      host_.StashWorkspaceChangeList(outer, changeList->CloneMe(), Description(session), true);
  if (result.Code == ResultCode::Ok && result.NewStashChangeList) {
    // A stash that holds none of the change list's operations could not bring it back.
    const auto& operations = result.NewStashChangeList->StashOperations;
    // An empty change list may have an empty stash; for one with files, an empty stash is deleted
    // again and refused.
    if (!changeList->GetCopyOfAllFileWUIDs().empty() && (!operations || operations->empty())) {
      DeleteMergeResolutionApplyRecovery(outer, result.NewStashChangeList);
      return TavrinResult(ResultCode::Failed,
                          std::string("The change list's operations could not be kept in a recovery stash."));
    }
    stash = result.NewStashChangeList;
    return TavrinResult(ResultCode::Ok);
  }
  // Ok without a stash is turned into Failed; other codes pass through.
  TavrinResult refused(result.Code == ResultCode::Ok ? ResultCode::Failed : result.Code);
  refused.Msg = result.Msg;
  return refused;
}

TavrinResult MergeApplyRecovery::RestoreMergeResolutionApplyRecovery(Request& outer,
                                                                     const MergeResolutionSession& session,
                                                                     const std::shared_ptr<StashChangeList>& stash) {
  const auto changeList = host_.WorkspaceChangeList(session.WorkspaceCLId);
  if (!changeList || !stash) return TavrinResult(ResultCode::InvalidParameters);
  // A retrieval names the change list after the stash: the change list keeps its own description.
  const std::string description = changeList->Description.value_or("");
  const auto result = host_.RetrieveLocalStash(outer, *stash, changeList->CloneMe());
  // Written back whether or not the retrieval succeeded; a description that was unset comes back
  // as an empty string.
  host_.SetWorkspaceChangeListDescription(session.WorkspaceCLId, description);
  return result ? *result : TavrinResult(ResultCode::Failed);
}

void MergeApplyRecovery::DeleteMergeResolutionApplyRecovery(Request& outer,
                                                            const std::shared_ptr<StashChangeList>& stash) {
  // Without a usable GUID there is nothing to delete by, so the call does nothing.
  if (!stash || !stash->GUID || IsBlank(*stash->GUID)) return;
  host_.DeleteStash(outer, *stash->GUID);
}

}  // namespace tavrin
