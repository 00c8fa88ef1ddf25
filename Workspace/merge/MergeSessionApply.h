#pragma once
// Applying a merge-resolution session: the steps that carry each resolved item into the workspace
// and its change list (merged outputs accepted, kept files recorded at their targets, structural
// choices turned into file operations, automatically settled files reverted to their targets,
// the reverse of a submitted change list). The file operations are the workspace's own, through
// MergeHost, as the undo of a revision runs them; the recovery stash that keeps the change list
// while the steps run is MergeApplyRecovery's.
//
// Thread contract: worker only, inside the request being served (the steps run other requests of
// the workspace inline on its behalf). Nothing here takes the merge-session lock: the steps work
// on a copy of the session.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TavrinSCM/repository/MergeResolution.h"
#include "TavrinSCM/repository/Stash.h"
#include "Workspace/merge/MergeHost.h"
#include "Workspace/merge/MergeSessionPlanners.h"
#include "Workspace/merge/MergeSessionStorage.h"

namespace tavrin {

// One step of an apply, made from one session item and its plan item in the active plan.
struct MergeResolutionApplyAction {
  Guid ItemId;
  std::uint64_t WUID = 0;
  std::optional<std::string> WorkspaceRelativePath;
  std::optional<std::string> MergeOutputFile;
  std::uint32_t TargetRevision = 0;
  MergeResolutionStrategy StrategyUsed = MergeResolutionStrategy::ManualCompare;
  MergeResolutionRequiredAction RequiredAction = MergeResolutionRequiredAction::None;  // None without a plan item
  MergeResolutionStructuralResolution StructuralResolution = MergeResolutionStructuralResolution::None;
  bool NeedsAcceptStep = false;
};

// The outcome of one step.
struct MergeResolutionApplyActionResult {
  std::shared_ptr<const TavrinResult> Result = std::make_shared<TavrinResult>(ResultCode::Ok);
  std::uint32_t Revision = 0;  // the workspace's revision of the file after the step
  bool Applied = false;
  Guid ItemId;
};

class MergeSessionApplier {
 public:
  MergeSessionApplier(MergeHost& host, MergeSessionStorage& storage) : host_(host), storage_(storage) {}

  // One action per item, in item order (none for an absent session).
  static std::vector<MergeResolutionApplyAction> BuildMergeResolutionApplyActions(
      const MergeResolutionSession* session);
  // Runs one step on behalf of the request, by the session's planner.
  MergeResolutionApplyActionResult ExecuteMergeResolutionApplyAction(Request& request,
                                                                     const MergeResolutionSession& session,
                                                                     const MergeResolutionApplyAction* action);

 private:
  using Outcome = MergeResolutionApplyActionResult;

  TavrinResult ApplyMergeResolutionAutomaticNoOp(Request& request, const MergeResolutionApplyAction& action);
  TavrinResult AdvanceMergeResolutionItem_AcceptMergeResult(Request& request, const MergeResolutionApplyAction& item);
  TavrinResult ApplyMergeResolutionItem_UseCurrent(Request& request, const MergeResolutionApplyAction& item);
  Outcome ApplyAdvanceToLatestStructuralResolution(Request& request, const MergeResolutionSession& session,
                                                   const MergeResolutionApplyAction& action);
  Outcome ApplyReverseCherryPickResolution(Request& request, const MergeResolutionSession& session,
                                           const MergeResolutionApplyAction& action);

  // Brings the content of the file's revision into the workspace file; false with the reason.
  bool RestoreRevisionContent(Request& request, const WorkspaceFile& file, std::uint32_t revision, std::string& reason);
  // Records the file at the revision without touching its content; whether it is at it now.
  bool ForceRevision(Request& request, std::uint64_t wuid, std::uint32_t revision);
  // Copies a stored output over a workspace file; false (logged) when it could not.
  bool CopyOutputOver(const std::string& output, const std::string& workspaceName);
  TavrinResult Mark(Request& request, MergeHost::MarkKind marking, std::uint64_t wuid, std::uint64_t changeListId);
  std::uint32_t RevisionOf(std::uint64_t wuid) const;

  MergeHost& host_;
  MergeSessionStorage& storage_;
};

}  // namespace tavrin
