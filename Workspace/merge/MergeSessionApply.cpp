// The steps of applying a merge-resolution session and its recovery stash.
#include "Workspace/merge/MergeSessionApply.h"

#include <filesystem>

#include "Common/Json/JsonContract.h"
#include "Common/Localization/DiagTextId.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/merge/FetchedRevision.h"
#include "Workspace/merge/MergeTools.h"

namespace tavrin {

namespace fs = std::filesystem;

using Intent = MergeResolutionOperationIntent;
using Action = MergeResolutionRequiredAction;
using Structural = MergeResolutionStructuralResolution;
using Marking = MergeHost::MarkKind;

namespace {

// A path counts only when it names an existing regular file; a folder, an unset or blank path
// gives false. The error_code overload keeps a disk error from throwing, so such an error reads as
// "not there".
bool ApplyPathExists(const std::optional<std::string>& path) {
  std::error_code ec;
  return path && !IsBlank(*path) && fs::is_regular_file(*path, ec);
}

bool Blank(const std::optional<std::string>& text) { return !text || IsBlank(*text); }

std::shared_ptr<const TavrinResult> ApplyCode(ResultCode code, std::optional<std::string> message = std::nullopt) {
  return std::make_shared<TavrinResult>(code, std::move(message));
}

// The host gives revisions as signed numbers. A negative one becomes 0, "no revision": -1 gives 0
// here, where a bare cast would give 4294967295 and pass for a huge revision.
std::uint32_t ApplyUnsigned(std::int32_t value) { return value < 0 ? 0u : static_cast<std::uint32_t>(value); }

// The outcome of an operation run inline (Failed when it gave none).
TavrinResult ResultOf(const std::shared_ptr<const TavrinResult>& result) {
  return result ? *result : TavrinResult(ResultCode::Failed);
}

// The last component of a workspace-relative or repository path.
std::string ApplyFileNameOf(const std::string& path) {
  // "src/a.txt" gives "a.txt", and a name without "/" comes back whole. A path ending in "/" gives
  // an empty name, which is why the rename step tests both of its names for blank.
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Asked of the host anew on each call, so a call made after a nested request sees what that
// request recorded. 0 stands for a file that has no revision.
std::uint32_t MergeSessionApplier::RevisionOf(std::uint64_t wuid) const {
  return ApplyUnsigned(host_.CurrentRevision(wuid));
}

// Makes one action for each item that is not null, in the session's order; a null session or one
// without items gives an empty list. The required action is worked out from the whole session at
// this moment, so the actions have to be built again if the session changes before they are run.
std::vector<MergeResolutionApplyAction> MergeSessionApplier::BuildMergeResolutionApplyActions(
    const MergeResolutionSession* session) {
  std::vector<MergeResolutionApplyAction> actions;
  if (!session || !session->Items) return actions;
  for (const auto& item : *session->Items) {
    if (!item) continue;
    MergeResolutionApplyAction action;
    action.ItemId = item->ItemId;
    action.WUID = item->WUID;
    action.WorkspaceRelativePath = item->WorkspaceRelativePath;
    action.MergeOutputFile = item->MergeOutputFile;
    action.TargetRevision = item->TargetRevision;
    action.StrategyUsed = item->StrategyUsed;
    action.RequiredAction = GetMergeResolutionRequiredAction(*session, item->ItemId);
    action.StructuralResolution = item->StructuralResolution;
    action.NeedsAcceptStep = item->NeedsAcceptStep;
    actions.push_back(std::move(action));
  }
  return actions;
}

// Picks the one step that carries out the action. The order of the tests matters: a reversal goes
// to its own method whatever its required action says, then structural choices are taken out, and
// only what remains reaches the plain steps below.
MergeResolutionApplyActionResult MergeSessionApplier::ExecuteMergeResolutionApplyAction(
    Request& request, const MergeResolutionSession& session, const MergeResolutionApplyAction* action) {
  Outcome outcome;
  if (!action) {
    outcome.Result = ApplyCode(ResultCode::InvalidParameters);
    return outcome;
  }
  outcome.ItemId = action->ItemId;
  if (session.SourceType == MergeResolutionSessionSourceType::ReverseCherryPick)
    return ApplyReverseCherryPickResolution(request, session, *action);
  if (AdvanceToLatestPlanner::CanApply(static_cast<std::int32_t>(action->RequiredAction),
                                       static_cast<std::int32_t>(action->StructuralResolution)))
    return ApplyAdvanceToLatestStructuralResolution(request, session, *action);

  // The first matching case wins, so an item that needs an accept step is accepted even when its
  // strategy is to keep the current content. When no case matches, Result is not set here.
  if (action->RequiredAction == Action::AutomaticNoOp) {
    outcome.Result = std::make_shared<TavrinResult>(ApplyMergeResolutionAutomaticNoOp(request, *action));
    outcome.Applied = true;
  } else if (action->NeedsAcceptStep) {
    outcome.Result = std::make_shared<TavrinResult>(AdvanceMergeResolutionItem_AcceptMergeResult(request, *action));
    outcome.Applied = outcome.Result->Code == ResultCode::Ok;
  } else if (action->StrategyUsed == MergeResolutionStrategy::UseCurrent) {
    outcome.Result = std::make_shared<TavrinResult>(ApplyMergeResolutionItem_UseCurrent(request, *action));
  }
  // Read after the step, so it tells where the file stands now, also when the step failed.
  outcome.Revision = RevisionOf(action->WUID);
  return outcome;
}

// ---- Plain steps ----

TavrinResult MergeSessionApplier::ApplyMergeResolutionAutomaticNoOp(Request& request,
                                                                    const MergeResolutionApplyAction& action) {
  // Checked before the revert because the revert drops the user's operations on the file; with no
  // file id or no target revision there is nothing to bring it to.
  if (action.RequiredAction != Action::AutomaticNoOp || action.WUID == 0 || action.TargetRevision == 0)
    return TavrinResult(ResultCode::InvalidParameters);
  return ResultOf(host_.RevertFileToRevision(request, action.WUID, action.TargetRevision, false));
}

// Accepting and keeping the current content say why they failed (the texts of the session item).
TavrinResult MergeSessionApplier::AdvanceMergeResolutionItem_AcceptMergeResult(Request& request,
                                                                               const MergeResolutionApplyAction& item) {
  // Both codes carry the same user text, so only the code tells bad input apart from a step that
  // did not work.
  const auto failed = [](ResultCode code) {
    return TavrinResult(code, Text::Get(UserTextId::Workspace_MergeResolution_Error_FailedAcceptMergedResult));
  };
  if (!ApplyPathExists(item.MergeOutputFile) || Blank(item.WorkspaceRelativePath))
    return failed(ResultCode::InvalidParameters);
  const auto file = host_.FileByWUID(item.WUID);
  if (!file) return failed(ResultCode::Failed);
  // A target of 0 means the latest revision: with 7 revisions, 0 becomes 7. A target that is set
  // is taken as it stands, without the cap that keeping the current content applies.
  const std::uint32_t target = item.TargetRevision != 0 ? item.TargetRevision : ApplyUnsigned(file->RevisionCount());
  auto accept = std::make_shared<RequestAcceptMergeResult>();
  accept->FileName = *item.WorkspaceRelativePath;
  accept->MergedOutputPath = *item.MergeOutputFile;
  accept->CurrentRevision = host_.CurrentRevision(item.WUID);
  accept->Revision = static_cast<std::int32_t>(target);
  // The nested request's own result is not looked at; the recorded revision decides. If the target
  // is 7 and the file is still at 5 afterwards, the step reports Failed.
  host_.RunNested(request, accept);
  return RevisionOf(item.WUID) == target ? TavrinResult(ResultCode::Ok) : failed(ResultCode::Failed);
}

TavrinResult MergeSessionApplier::ApplyMergeResolutionItem_UseCurrent(Request& request,
                                                                      const MergeResolutionApplyAction& item) {
  const auto failed = [](ResultCode code) {
    return TavrinResult(code, Text::Get(UserTextId::Workspace_MergeResolution_Error_FailedUseCurrent));
  };
  if (Blank(item.WorkspaceRelativePath)) return failed(ResultCode::InvalidParameters);
  const auto file = host_.FileByWUID(item.WUID);
  if (!file) return failed(ResultCode::Failed);
  const std::uint32_t count = ApplyUnsigned(file->RevisionCount());
  // Both 0 and a target above the revision count fall back to the count: of 7 revisions, 0 and 9
  // give 7, while 5 stays 5. The comparison after the request is made with this capped number.
  const std::uint32_t target = item.TargetRevision == 0 || item.TargetRevision > count ? count : item.TargetRevision;
  auto force = std::make_shared<RequestForceRevisionOnFile>();
  force->FileName = *item.WorkspaceRelativePath;
  force->Revision = static_cast<std::int32_t>(target);
  host_.RunNested(request, force);
  return RevisionOf(item.WUID) == target ? TavrinResult(ResultCode::Ok) : failed(ResultCode::Failed);
}

// Enters one operation on the file in the given change list. A request that gave no result counts
// as Failed, so callers can test the code without a null check.
TavrinResult MergeSessionApplier::Mark(Request& request, Marking marking, std::uint64_t wuid,
                                       std::uint64_t changeListId) {
  return ResultOf(host_.MarkFile(request, marking, wuid, changeListId));
}

// Records the file at the revision through a nested request and judges success by reading the
// revision back, not by the request's result. False also when the file id is unknown.
bool MergeSessionApplier::ForceRevision(Request& request, std::uint64_t wuid, std::uint32_t revision) {
  const auto file = host_.FileByWUID(wuid);
  if (!file) return false;
  auto force = std::make_shared<RequestForceRevisionOnFile>();
  force->FileName = file->Name();
  force->Revision = static_cast<std::int32_t>(revision);
  host_.RunNested(request, force);
  return RevisionOf(wuid) == revision;
}

// The reason for a failed copy goes to the log only; callers see false and report a plain Failed
// without a message.
bool MergeSessionApplier::CopyOutputOver(const std::string& output, const std::string& workspaceName) {
  std::string reason;
  if (host_.CopyFileIntoWorkspace(output, workspaceName, reason)) return true;
  DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_Exception,
                               reason + " (" + workspaceName + ")");
  return false;
}

// ---- Structural choices of an advance-to-latest session ----

MergeResolutionApplyActionResult MergeSessionApplier::ApplyAdvanceToLatestStructuralResolution(
    Request& request, const MergeResolutionSession& session, const MergeResolutionApplyAction& action) {
  Outcome outcome;
  outcome.ItemId = action.ItemId;
  // Each refusal in this method comes before the first change to the workspace. Keep it so when
  // adding a case: FailedParameterValidation then means that the file and its operations are as
  // they were.
  const auto refuse = [&] {
    outcome.Result = ApplyCode(ResultCode::FailedParameterValidation);
    return outcome;
  };
  // The change list has to exist up front because the marks below enter their operations in it,
  // after a revert has already dropped the old ones.
  const auto* plan = FindActivePlanItem(session, action.ItemId);
  const auto changeList = host_.WorkspaceChangeList(session.WorkspaceCLId);
  if (!plan || !changeList || action.StructuralResolution == Structural::None) return refuse();
  // The pair of intents selects the block below, and the user's choice selects the step within it;
  // a pair or choice that no block handles ends in a refusal.
  const Intent local = plan->LocalIntent, incoming = plan->IncomingIntent;
  const Structural choice = action.StructuralResolution;
  const std::uint32_t target = action.TargetRevision;
  const std::uint64_t wuid = action.WUID;
  const std::uint64_t clid = session.WorkspaceCLId;
  const auto finish = [&](TavrinResult result) {
    outcome.Result = std::make_shared<TavrinResult>(std::move(result));
    outcome.Revision = RevisionOf(wuid);
    outcome.Applied = outcome.Result->Code == ResultCode::Ok;
    return outcome;
  };
  // Records the file at T. With keepOnDisk the user's content stays in the folder; without it the
  // content of T replaces it.
  const auto revertToTarget = [&](bool keepOnDisk) {
    return ResultOf(host_.RevertFileToRevision(request, wuid, target, keepOnDisk));
  };
  const auto plainRevert = [&] { return ResultOf(host_.RevertFiles(request, {wuid})); };
  // The mark depends on the revert: if that failed, its result is passed on and no new operation
  // is entered on top of the old ones.
  const auto thenMark = [&](const TavrinResult& reverted, Marking marking) {
    return reverted.Code == ResultCode::Ok ? Mark(request, marking, wuid, clid) : reverted;
  };
  // After a revert that succeeded: pulls revision T of the file into the workspace and records it.
  const auto takeServersRevision = [&](const TavrinResult& reverted) {
    if (reverted.Code != ResultCode::Ok) return reverted;
    const auto file = host_.FileByWUID(wuid);
    const auto link = file ? host_.LinkForPath(file->Name()) : nullptr;
    if (!file || !link) return TavrinResult(ResultCode::Failed);
    // The pull runs for a request of its own, so that it writes into the workspace.
    auto own = std::make_shared<RequestRefreshMergeResolutionSession>();
    const TavrinResult pulled =
        host_.PullRevision(*link, link->WorkspaceNameToRepositoryName(file->Name()), file->RUID(), target, *own, false);
    if (pulled.Code == ResultCode::Ok) ForceRevision(request, wuid, target);
    return pulled;
  };
  // Both readiness checks are made before any revert, so that a case needing the merge output or
  // the checkpoint can refuse while the local operations are still in place.
  const bool outputReady = ApplyPathExists(action.MergeOutputFile) && !Blank(action.WorkspaceRelativePath);
  const auto* sessionItem = FindSessionItem(session, action.ItemId);
  const bool checkpointReady = sessionItem && ApplyPathExists(sessionItem->CheckpointRef);

  // Edited here, deleted on the server. Kept as an add, the local content stays on disk while the
  // file is recorded at T: an edit of 3 against a deletion at 5 becomes an add on top of 5. The
  // other choices accepted here bring the file to T.
  if (local == Intent::Edit && incoming == Intent::Delete) {
    if (choice == Structural::KeepServer) return refuse();
    if (choice == Structural::PreserveLocalAsAdd) return finish(thenMark(revertToTarget(true), Marking::Add));
    return finish(revertToTarget(false));
  }
  // Deleted here, edited on the server. To keep the deletion, the file is first brought to T and
  // then marked, so a delete made at 3 against an edit at 5 becomes a delete of 5.
  if (local == Intent::Delete && incoming == Intent::Edit) {
    if (choice == Structural::PreserveLocalAsAdd) return refuse();
    if (choice == Structural::KeepDeletion) return finish(thenMark(revertToTarget(false), Marking::Delete));
    if (choice != Structural::KeepServer) return finish(revertToTarget(false));
    return finish(takeServersRevision(revertToTarget(false)));
  }
  if (local == Intent::Add && (incoming == Intent::Add || incoming == Intent::Edit || incoming == Intent::Delete)) {
    const bool deleted = incoming == Intent::Delete;
    // Keeping the server's side of a file added locally: the revert of the add alone would leave
    // the local content at no revision where the server has one; the file takes revision T, as
    // content, or as its absence when the server deleted it there.
    if (choice == Structural::KeepServer && !deleted) return finish(takeServersRevision(plainRevert()));
    if (choice == Structural::KeepServer) {
      const TavrinResult reverted = plainRevert();
      if (reverted.Code != ResultCode::Ok) return finish(reverted);
      const auto file = host_.FileByWUID(wuid);
      if (!file) return finish(TavrinResult(ResultCode::Failed));
      // The revert drops the add but may leave its content in the folder. That content has to go
      // before T is recorded, since T is the server's deletion and stands for a file that is not
      // there.
      if (host_.FileExistsInWorkspace(file->Name()))
        if (TavrinResult removed = host_.DeleteFileInWorkspace(file->Name()); !removed.Succeeded())
          return finish(std::move(removed));
      return finish(ForceRevision(request, wuid, target) ? TavrinResult(ResultCode::Ok)
                                                         : TavrinResult(ResultCode::Failed));
    }
    // Kept as an edit, the file is first recorded at the server's revision T: a plain revert of
    // the local add leaves it at none, and an edit of none is no edit of T (it could not be
    // submitted). Recording the revision leaves the content as it is.
    const auto editOfTarget = [&] {
      // Stops before the mark when T was not recorded, as the edit would otherwise be entered
      // against another revision.
      if (!ForceRevision(request, wuid, target)) return TavrinResult(ResultCode::Failed);
      return Mark(request, Marking::Edit, wuid, clid);
    };
    if (!deleted && choice == Structural::PreserveLocalAsEdit) {
      // The revert comes next and drops the local add, so a missing checkpoint is refused here,
      // while nothing is lost yet.
      if (!checkpointReady) return refuse();
      const TavrinResult reverted = plainRevert();
      if (reverted.Code != ResultCode::Ok) return finish(reverted);
      // The order is revert, content, revision, mark. Restoring before the revert would let the
      // revert act on the restored content.
      if (!storage_.RestoreCheckpoint(*sessionItem)) return finish(TavrinResult(ResultCode::Failed));
      return finish(editOfTarget());
    }
    if (!deleted && choice == Structural::MergeContent) {
      if (!sessionItem || !outputReady) return refuse();
      const TavrinResult reverted = plainRevert();
      if (reverted.Code != ResultCode::Ok) return finish(reverted);
      // Copied after the revert for the same reason as the checkpoint: the merged content must be
      // the last thing written before the edit is marked.
      if (!CopyOutputOver(*action.MergeOutputFile, *action.WorkspaceRelativePath))
        return finish(TavrinResult(ResultCode::Failed));
      return finish(editOfTarget());
    }
    // Added again over the server's deletion: the add is one of the deleted revision T (an add of
    // none would not be accepted by the submit).
    if (deleted && choice == Structural::PreserveLocalAsAdd) {
      if (!checkpointReady) return refuse();
      const TavrinResult reverted = plainRevert();
      if (reverted.Code != ResultCode::Ok) return finish(reverted);
      // The second call runs only if the first succeeded, so T is not recorded for a file whose
      // content could not be put back.
      if (!storage_.RestoreCheckpoint(*sessionItem) || !ForceRevision(request, wuid, target))
        return finish(TavrinResult(ResultCode::Failed));
      return finish(Mark(request, Marking::Add, wuid, clid));
    }
    // Reached by a choice that does not fit the pair, such as merging content with a file the
    // server has deleted.
    return refuse();
  }
  if (local == Intent::Move && incoming == Intent::Edit && choice == Structural::MergeContent) {
    // No revert in this case: the local move stays pending, and only the content at its
    // destination and the source's revision change.
    if (!sessionItem || !outputReady) return refuse();
    const auto destination = storage_.MoveDestinationOf(wuid);
    if (!destination) return refuse();
    if (!CopyOutputOver(*action.MergeOutputFile, destination->Name())) return finish(TavrinResult(ResultCode::Failed));
    // The moved file (the source, which has the revisions) is now merged up to T.
    const auto moved = host_.FileByWUID(wuid);
    // The host refuses a revision above the file's revision count. By then the output is already
    // at the destination, so this failure, unlike a refusal, leaves a changed file behind.
    if (!moved || !host_.SetCurrentRevision(*moved, static_cast<std::int32_t>(target)))
      return finish(TavrinResult(ResultCode::Failed));
    // Set once the revision is accepted, and followed by SaveFileRevisions, so that what is saved
    // already holds the new revision.
    host_.SetAtLatest(*moved, true);
    destination->SetDirty();
    host_.SaveFileRevisions();
    outcome.Result = ApplyCode(ResultCode::Ok);
    outcome.Revision = target;
    outcome.Applied = true;
    return outcome;
  }
  return refuse();
}

// ---- Reversing a submitted change list ----

bool MergeSessionApplier::RestoreRevisionContent(Request& request, const WorkspaceFile& file, std::uint32_t revision,
                                                 std::string& reason) {
  // Cleared first so that the caller can tell the failures apart: false with a blank reason means
  // that the link, the revision or its operation was not there, and otherwise the reason comes
  // from the fetch, if it gave one, or from the copy.
  reason.clear();
  const auto link = host_.LinkForPath(file.Name());
  if (!link || revision == 0 || !MergeSessionPlanning::OperationOfRevision(file, revision)) return false;
  FetchedRevision fetched;
  const TavrinResult pulled = fetched.Fetch(host_, *link, file, revision, request);
  if (pulled.Code != ResultCode::Ok) {
    reason = pulled.Msg.value_or("");
    return false;
  }
  return host_.CopyFileIntoWorkspace(fetched.Path(), file.Name(), reason);
}

MergeResolutionApplyActionResult MergeSessionApplier::ApplyReverseCherryPickResolution(
    Request& request, const MergeResolutionSession& session, const MergeResolutionApplyAction& action) {
  Outcome outcome;
  outcome.ItemId = action.ItemId;
  const auto refuse = [&](std::optional<UserTextId> text = std::nullopt) {
    outcome.Result = ApplyCode(ResultCode::FailedParameterValidation,
                               text ? std::optional<std::string>(Text::Get(*text)) : std::nullopt);
    return outcome;
  };
  const auto* plan = FindActivePlanItem(session, action.ItemId);
  const bool listed = FindSessionItem(session, action.ItemId) != nullptr;
  const auto changeList = host_.WorkspaceChangeList(session.WorkspaceCLId);
  const auto file = host_.FileByWUID(action.WUID);
  // Everything the cases below read without a further check is tested here: the plan with its
  // reversal context and base, the session item, the change list and the file.
  if (!plan || !plan->ReverseCherryPick || !plan->Base || !listed || !changeList || !file) return refuse();
  const auto& context = *plan->ReverseCherryPick;
  // s is the operation being reversed and h is what the plan holds as incoming; together they
  // select the case.
  const Intent s = context.SourceOperationIntent, h = plan->IncomingIntent;
  const std::uint32_t previous = context.SourcePreviousRevision;
  const std::uint32_t base = plan->Base->Revision;
  // True when nothing was submitted on the file after the base: base 6 of 6 revisions is at the
  // head, base 6 of 8 is not.
  const bool atHead = base == ApplyUnsigned(file->RevisionCount());
  const std::uint64_t wuid = action.WUID, clid = session.WorkspaceCLId;
  const std::string path = file->Name();

  const auto finish = [&](TavrinResult result) {
    outcome.Result = std::make_shared<TavrinResult>(std::move(result));
    outcome.Revision = RevisionOf(wuid);
    outcome.Applied = outcome.Result->Code == ResultCode::Ok;
    return outcome;
  };
  // For cases where the file already stands as wanted: reported as applied, with no operation
  // entered and no content touched.
  const auto done = [&] {
    outcome.Result = ApplyCode(ResultCode::Ok);
    outcome.Revision = RevisionOf(wuid);
    outcome.Applied = true;
    return outcome;
  };
  // Restores revision P, reconciles the file and marks it for add.
  const auto restoreAndAdd = [&](std::optional<UserTextId> fallback) {
    // The message prefers the reason of the failed fetch or copy, then the caller's text, and
    // stays unset when there is neither.
    std::string reason;
    if (!RestoreRevisionContent(request, *file, previous, reason)) {
      std::optional<std::string> message;
      if (!IsBlank(reason))
        message = reason;
      else if (fallback)
        message = Text::Get(*fallback);
      return finish(TavrinResult(ResultCode::Failed, message));
    }
    // The file on disk has just been replaced, so it is flagged and reconciled before the mark;
    // the add is then entered against the restored content.
    file->SetDirty();
    host_.ReconcileFile(*file);
    return finish(Mark(request, Marking::Add, wuid, clid));
  };
  // A merged case: the step's operation, then the output over the file at `destination`.
  const bool merged = action.NeedsAcceptStep && ApplyPathExists(action.MergeOutputFile);
  const auto thenOutput = [&](const TavrinResult& stepped, const std::string& destination) {
    // The operation runs first because a move or rename decides where the file lies; the output is
    // then written to that place. A failed step is returned as it is and the output is not copied.
    if (stepped.Code != ResultCode::Ok) return finish(stepped);
    if (!CopyOutputOver(*action.MergeOutputFile, destination)) return finish(TavrinResult(ResultCode::Failed));
    // After a move or rename the destination may have no node yet, so one is made where needed;
    // reconciling it lets the workspace take note of the merged content.
    if (const auto target = host_.GetOrCreateFile(destination)) {
      target->SetDirty();
      host_.ReconcileFile(*target);
    }
    return finish(stepped);
  };

  // Later revisions exist. Reversing a delete that was followed by a delete or edit, or an add
  // followed by an add or delete, needs no change. An add that was edited later is the user's
  // choice, because deleting it would drop those edits too.
  if (!atHead) {
    if (s == Intent::Delete && (h == Intent::Delete || h == Intent::Edit)) return done();
    if (s == Intent::Add && (h == Intent::Add || h == Intent::Delete)) return done();
    if (s == Intent::Add && h == Intent::Edit) {
      if (action.StructuralResolution == Structural::KeepDeletion)
        return finish(Mark(request, Marking::Delete, wuid, clid));
      if (action.StructuralResolution == Structural::KeepServer) return done();
      return refuse(UserTextId::Workspace_MergeResolution_Error_ChooseDeleteOrKeepCurrent);
    }
    // After this block an add or delete is known to be at the head, which the two short cases
    // further down rely on. Edits, moves and renames go on whether or not they are at the head.
    if (s == Intent::Add || s == Intent::Delete) return refuse();
  }
  // The edit to reverse belongs to a file that has since been deleted, so there is no content to
  // merge into: either the deletion stands, or the revision before the edit comes back as an add.
  if (s == Intent::Edit && plan->LocalIntent == Intent::Edit && h == Intent::Delete) {
    if (action.StructuralResolution == Structural::KeepDeletion) return done();
    if (action.StructuralResolution == Structural::PreserveLocalAsAdd)
      return restoreAndAdd(UserTextId::Workspace_MergeResolution_Error_UnableRestorePriorRevision);
    return refuse(UserTextId::Workspace_MergeResolution_Error_ChooseKeepDeletionOrRestoreContent);
  }
  // At the head the inverse is direct: an add is reversed by a delete, and a delete by bringing
  // back the revision before it. For a delete at 5 whose previous revision is 4, the content of 4
  // is restored and marked for add.
  if (s == Intent::Add) return finish(Mark(request, Marking::Delete, wuid, clid));
  if (s == Intent::Delete) return restoreAndAdd(std::nullopt);
  if (s != Intent::Move && s != Intent::Rename && s != Intent::Edit) return refuse();
  if (!merged) return refuse();
  if (s == Intent::Edit) return thenOutput(Mark(request, Marking::Edit, wuid, clid), path);

  const auto source = host_.SubmittedChangeList(context.SourceChangeListId);
  // Null when the workspace does not hold the source change list or no operation in it matches the
  // file, base revision and intent. Both cases below then refuse, since the old path or name would
  // be unknown.
  const ChangeList::Operation* operation =
      source ? MergeSessionPlanning::FindSourceOperation(*source, plan->Base->FileRUID, base, s) : nullptr;
  if (s == Intent::Move) {
    const auto link = host_.LinkForPath(path);
    const auto back = operation && operation->MS
                          ? MergeSessionPlanning::GetReverseMoveSourceWorkspacePath(operation, link.get())
                          : std::nullopt;
    if (!back || IsBlank(*back)) return refuse(UserTextId::Workspace_MergeResolution_Error_MoveSourcePathUnavailable);
    // The path comes from the server: it reaches the disk only once confined to the workspace.
    if (!host_.Confine(*back, nullptr))
      return refuse(UserTextId::Workspace_MergeResolution_Error_MoveSourcePathUnavailable);
    const TavrinResult moved = ResultOf(host_.MoveFile(request, wuid, path, *back, clid));
    if (moved.Code != ResultCode::Ok) return finish(moved);
    // Checked before the output is copied: the copy creates folders and files as needed, so it
    // would put a file at the destination and hide that the move brought none there.
    if (!host_.FileExistsInWorkspace(*back))
      return finish(TavrinResult(ResultCode::Failed,
                                 Text::Get(UserTextId::Workspace_MergeResolution_Error_InverseMoveNoDestination)));
    return thenOutput(moved, *back);
  }
  // A rename back to the name the reversed change list renamed from.
  const std::string current = ApplyFileNameOf(path);
  const std::string wanted = operation && operation->F ? ApplyFileNameOf(std::string(*operation->F)) : std::string();
  // Only a change of letter case passes: "Readme.txt" back to "README.txt" is accepted, while
  // "a.txt" to "b.txt" and two equal names are refused.
  if (!operation || !operation->MD || IsBlank(current) || IsBlank(wanted) || !json::EqualsIgnoreCase(current, wanted) ||
      current == wanted)
    return refuse(UserTextId::Workspace_MergeResolution_Error_RenameSourceIncompatible);
  const TavrinResult renamed = ResultOf(host_.RenameFile(request, wuid, current, wanted, clid));
  // Cutting the name off the end keeps the "/": "src/Readme.txt" has 14 characters and its name
  // 10, which leaves "src/". A file at the top gives an empty folder, so the destination is the
  // bare name.
  const std::string folder = path.substr(0, path.size() - current.size());
  return thenOutput(renamed, folder + wanted);
}

}  // namespace tavrin
