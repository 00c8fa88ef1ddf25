#pragma once
// The recovery stash of a change of many files to a workspace change list (applying a
// merge-resolution session, undoing a revision): before the first file changes, the change list's
// own operations and files are kept in a local stash described "Merge resolution recovery "
// followed by the session's id; when a later step fails, the stash is retrieved into the change
// list to put it back, and once the change is complete (or put back) the stash is deleted. A
// stash whose retrieval did not succeed is left behind, so that the user can still retrieve it.
//
// Thread contract: worker only, inside the request that makes the change.
#include <memory>
#include <string>

#include "TavrinSCM/repository/MergeResolution.h"
#include "Workspace/merge/MergeHost.h"

namespace tavrin {

class MergeApplyRecovery {
 public:
  explicit MergeApplyRecovery(MergeHost& host) : host_(host) {}

  // "Merge resolution recovery " and the session's id (hyphenated).
  static std::string Description(const MergeResolutionSession& session);

  // Of the session only WorkspaceCLId and SessionId are read. Ok with the new stash record; the
  // stash's refusal otherwise (InvalidParameters for an unknown change list), and Failed when the
  // stash kept none of the operations of a change list that has files (it is deleted again).
  TavrinResult CreateMergeResolutionApplyRecovery(Request& outer, const MergeResolutionSession& session,
                                                  std::shared_ptr<StashChangeList>& stash);
  // Retrieves the stash into the session's change list, which keeps its description: the
  // retrieval's result (InvalidParameters when the change list or the stash is gone).
  TavrinResult RestoreMergeResolutionApplyRecovery(Request& outer, const MergeResolutionSession& session,
                                                   const std::shared_ptr<StashChangeList>& stash);
  // Nothing for an absent stash; the outcome is not looked at.
  void DeleteMergeResolutionApplyRecovery(Request& outer, const std::shared_ptr<StashChangeList>& stash);

 private:
  MergeHost& host_;
};

}  // namespace tavrin
