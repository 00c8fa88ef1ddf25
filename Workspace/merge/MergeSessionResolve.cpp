// Resolving the items of a merge-resolution session (request types 39 to 42): merge attempts with
// the external merge tool, the target revision taken as it is, the current content kept, a choice
// between the sides of a structural conflict, and the reset of an item to its planned state. Only
// the reset changes a workspace file (it copies the checkpoint back); everything else stays in
// the session's storage until the session is applied.
#include <filesystem>

#include "Common/Localization/DiagTextId.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/merge/FetchedRevision.h"
#include "Workspace/merge/MergeSessions.h"

namespace tavrin {

namespace fs = std::filesystem;

using Intent = MergeResolutionOperationIntent;
using Strategy = MergeResolutionStrategy;
using Structural = MergeResolutionStructuralResolution;

namespace {

// Uses the error_code overload, so an unreadable path gives false instead of throwing. A folder or
// an empty path gives false too.
bool ResolvePathExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// Request strategies arrive as plain integers. Values 0 to 4 are cast and the rest, such as -1 or
// 5, become ManualCompare, so later code never compares an enum value outside that range.
Strategy ResolveMergeResolutionStrategy(std::int32_t value) {
  return value >= 0 && value <= 4 ? static_cast<Strategy>(value) : Strategy::ManualCompare;
}

// Sets only the status and the error. The other fields keep what the attempt wrote before it
// failed, such as the strategy and the revisions.
void FailItem(MergeResolutionSessionItem& item, ResultCode code, std::optional<std::string> message) {
  item.Status = MergeResolutionItemStatus::Failed;
  item.LastErrorCode = code;
  item.LastErrorMessage = std::move(message);
}

// Clears the last error and stores the fingerprint of the content the resolution started from, not
// of the merge output. Callers pass values captured before the fetch or merge ran, so a later edit
// of that content can be told apart.
void Settle(MergeResolutionSessionItem& item, UInt128 md5, std::int64_t size) {
  item.LastErrorCode = ResultCode::Ok;
  item.LastErrorMessage.reset();
  item.ResolvedSourceMD5 = md5;
  item.ResolvedSourceFileSize = size;
}

// Reads what the merge did from its flags, not what was requested. AutoMerged wins over ThreeWay,
// so a merge with both flags set counts as Auto, and one with neither counts as ManualCompare.
Strategy StrategyOfMerge(const RequestMergeAgainst& merge) {
  return merge.AutoMerged ? Strategy::Auto : merge.ThreeWay ? Strategy::ThreeWay : Strategy::ManualCompare;
}

// Clamps negative revision numbers to 0. A plain cast would turn -1 into 4294967295, which would
// pass for a revision newer than any target.
std::uint32_t ResolveUnsigned(std::int32_t value) { return value < 0 ? 0u : static_cast<std::uint32_t>(value); }

// The choices of a structural conflict, by its (local, incoming) pair; empty for other pairs.
std::vector<Structural> AllowedStructuralChoices(Intent local, Intent incoming) {
  // MergeContent appears in none of these lists, so a caller cannot choose it through request type
  // 41. It is set by a merge attempt that has stored its output.
  if (local == Intent::Edit && incoming == Intent::Delete)
    return {Structural::KeepDeletion, Structural::PreserveLocalAsAdd};
  if (local == Intent::Delete && incoming == Intent::Edit) return {Structural::KeepDeletion, Structural::KeepServer};
  // The same pairs that AdvanceMergeResolutionItem treats as an add collision. Such an item can be
  // merged there, or settled here by picking one side.
  if (local == Intent::Add && (incoming == Intent::Add || incoming == Intent::Edit))
    return {Structural::PreserveLocalAsEdit, Structural::KeepServer};
  if (local == Intent::Add && incoming == Intent::Delete)
    return {Structural::PreserveLocalAsAdd, Structural::KeepServer};
  // With an empty list the caller's search finds nothing, so every choice is refused for the
  // remaining pairs, for example a local Rename against an incoming Delete.
  return {};
}

}  // namespace

// Finds the repository link from the file's workspace name and pulls the revision by the file's
// RUID. The result lands in the caller's FetchedRevision, and callers still check that its path
// exists, even after an Ok code.
TavrinResult MergeResolutionSessions::FetchRevision(Request& request, const WorkspaceFile& file, std::uint32_t revision,
                                                    FetchedRevision& fetched) {
  const auto link = host_.LinkForPath(file.Name());
  if (!link) return TavrinResult(ResultCode::Failed);
  return fetched.Pull(host_, *link, file.Name(), file.RUID(), revision, request);
}

// Runs the merge as a nested request of the outer one, with the owner set before it starts. The
// caller keeps its own pointer to the merge and reads the outcome and the output path from it
// afterwards. A run that yields no result counts as Failed.
TavrinResult MergeResolutionSessions::RunMerge(Request& outer, const std::shared_ptr<RequestMergeAgainst>& merge) {
  merge->Owner = &outer;
  const auto result = host_.RunNested(outer, merge);
  return result ? *result : TavrinResult(ResultCode::Failed);
}

// ---- Type 39 ----

TavrinResult MergeResolutionSessions::AdvanceMergeResolutionItem(RequestAdvanceMergeResolutionItem& request) {
  // Works in three steps: check and copy the item under the lock, run the attempt on the copy
  // without the lock, then take the lock again and write the copy back. Checks that fail in the
  // first step leave the session untouched.
  if (request.SessionId.IsEmpty() || request.ItemId.IsEmpty()) return TavrinResult(ResultCode::InvalidParameters);
  MergeResolutionSessionItem worked;
  std::optional<MergeResolutionSession> sessionCopy;
  {
    RecursiveMutexLock guard(lock_);
    SessionPtr session;
    if (!TryGetInProgressMergeResolutionSessionLocked(request.SessionId, session))
      return TavrinResult(ResultCode::Failed);
    auto* item = FindMergeResolutionSessionItemById(session.get(), request.ItemId);
    if (!item) return TavrinResult(ResultCode::Failed);
    // A resolved item is not merged a second time. ResetMergeResolutionItem puts it back to
    // Pending, after which it can be advanced again.
    if (item->Status == MergeResolutionItemStatus::Resolved) return TavrinResult(ResultCode::FailedParameterValidation);
    const auto* plan = FindActivePlanItem(*session, request.ItemId);
    if (!plan) return TavrinResult(ResultCode::FailedParameterValidation);
    // Both sides brought content for the same path without a shared earlier revision. This counts
    // as mergeable even though the plan may ask for a structural choice instead of a content
    // merge.
    const bool addCollision = plan->LocalIntent == Intent::Add &&
                              (plan->IncomingIntent == Intent::Add || plan->IncomingIntent == Intent::Edit);
    const bool moveMerge = plan->LocalIntent == Intent::Move && plan->IncomingIntent == Intent::Edit;
    // Lets through planned content merges and add collisions. Other structural conflicts have to
    // go through ResolveStructuralMergeResolutionItem.
    if (plan->RequiredAction != MergeResolutionRequiredAction::ContentMerge && !addCollision)
      return TavrinResult(ResultCode::FailedParameterValidation);
    // A copy by value, because the pointer into the session must not be used once the lock is
    // released.
    worked = *item;
    request.IsAddCollision = addCollision;
    request.IsMoveMerge = moveMerge;
    // The reverse attempt looks up its plan item again, so it needs a private copy of the whole
    // session. The presence of this copy also selects the reverse attempt below.
    if (session->SourceType == MergeResolutionSessionSourceType::ReverseCherryPick) sessionCopy = session->CloneMe();
  }
  // The tool may run for a long time: no lock is held meanwhile.
  const TavrinResult attempt =
      sessionCopy ? ReverseCherryPick_RunMergeAttempt(request, request.SessionId, *sessionCopy, worked)
                  : AdvanceMergeResolutionItem_RunMergeAttempt(request, request.SessionId, worked,
                                                               request.IsAddCollision, request.IsMoveMerge);
  // The session may have been cancelled or otherwise ended while the tool ran, so session and item
  // are looked up afresh. If either is gone, the request fails and the result of the attempt is
  // not recorded.
  RecursiveMutexLock guard(lock_);
  SessionPtr session;
  if (!TryGetInProgressMergeResolutionSessionLocked(request.SessionId, session))
    return TavrinResult(ResultCode::Failed);
  auto* item = FindMergeResolutionSessionItemById(session.get(), request.ItemId);
  if (!item) return TavrinResult(ResultCode::Failed);
  // Done for failed attempts too, so that the Failed status and its error message are saved and
  // reach the caller. The code returned at the end is still that of the attempt.
  CopyMergeResolutionSessionItemMutableState(*item, worked);
  Touch(*session);
  SaveMergeResolutionSessionsLocked();
  request.Item = *item;
  request.Session = session->CloneMe();
  return attempt;
}

// Brings one item to its target revision. It works on the caller's copy of the item without the
// session lock and reports through that copy as well as the returned code. The order matters: the
// content is fingerprinted first, before any fetch or tool can take time.
TavrinResult MergeResolutionSessions::AdvanceMergeResolutionItem_RunMergeAttempt(
    RequestAdvanceMergeResolutionItem& request, const Guid& sessionId, MergeResolutionSessionItem& item,
    bool isAddCollision, bool isMoveMerge) {
  const auto file = host_.FileByWUID(item.WUID);
  if (!file || !item.WorkspaceRelativePath || IsBlank(*item.WorkspaceRelativePath)) {
    FailItem(item, ResultCode::FailedParameterValidation,
             Text::Get(UserTextId::Workspace_MergeResolution_Error_UnableResolveWorkspaceFile));
    return TavrinResult(ResultCode::Failed);
  }
  UInt128 md5 = 0;
  std::int64_t size = 0;
  const auto content = storage_.ContentPath(item);
  if (!content || !storage_.TryCaptureFileFingerprint(*content, md5, size)) {
    FailItem(item, ResultCode::Failed,
             Text::Get(UserTextId::Workspace_MergeResolution_Error_UnableFingerprintWorkspaceFile));
    return TavrinResult(ResultCode::Failed);
  }
  // Read from the host again instead of trusting the planned value, since the file may have moved
  // to another revision after planning.
  const std::uint32_t current = ResolveUnsigned(host_.CurrentRevision(item.WUID));
  std::uint32_t target = item.TargetRevision;
  // A target of 0 or one past the end means the newest revision. With 7 revisions, 0 and 9 both
  // become 7, while 5 stays 5.
  if (target == 0 || target > ResolveUnsigned(file->RevisionCount())) target = ResolveUnsigned(file->RevisionCount());
  item.CurrentRevision = current;
  item.TargetRevision = target;
  // Nothing is left to bring in, for example at current 7 and target 7, so the item resolves
  // without output or accept step. An add collision skips this shortcut, because its two contents
  // must be combined whatever the revision numbers say.
  if (!isAddCollision && current >= target) {
    item.Status = MergeResolutionItemStatus::Resolved;
    item.NeedsAcceptStep = false;
    item.MergeOutputFile.reset();
    item.ResolvedOutputMD5 = 0;
    item.ResolvedOutputFileSize = 0;
    Settle(item, md5, size);
    return TavrinResult(ResultCode::Ok);
  }
  const Strategy strategy = ResolveMergeResolutionStrategy(request.Strategy);
  item.StrategyUsed = strategy;
  item.Status = MergeResolutionItemStatus::InProgress;
  // Drops the output of an earlier attempt before the new one starts, so a failure below cannot
  // leave the item pointing at a stale result.
  item.MergeOutputFile.reset();
  item.ResolvedOutputMD5 = 0;
  item.ResolvedOutputFileSize = 0;
  // Takes the target revision whole, without a merge tool. That is why this branch comes before
  // the check for a configured tool.
  if (strategy == Strategy::ForcedRevision) {
    const TavrinResult staged = StageTargetRevisionAsMergeOutput(request, sessionId, item, target);
    if (staged.Code != ResultCode::Ok) {
      FailItem(item, staged.Code,
               Text::Get(UserTextId::Workspace_MergeResolution_Error_FailedStageTargetRevision, target));
      return staged;
    }
    item.CurrentRevision = ResolveUnsigned(host_.CurrentRevision(item.WUID));
    item.Status = MergeResolutionItemStatus::Resolved;
    item.NeedsAcceptStep = true;
    Settle(item, md5, size);
    return TavrinResult(ResultCode::Ok);
  }
  if (!request.MergeTool) {
    FailItem(item, ResultCode::CannotFindDiffTool, Text::Get(UserTextId::Workspace_MergeResolution_Error_NoMergeTool));
    return TavrinResult(ResultCode::CannotFindDiffTool);
  }

  auto merge = std::make_shared<RequestMergeAgainst>();
  const std::string extension = MergeSessionStorage::ExtensionOf(item.WorkspaceRelativePath);
  // Two independent adds have no common ancestor. The server's target revision is therefore
  // fetched and used as the ancestor side too, and the merge is marked two-way only.
  if (isAddCollision) {
    std::string serverBase;
    try {
      const std::string bases = storage_.BasesDirectory(sessionId);
      fs::create_directories(bases);
      const std::string workspaceCopy = bases + "/" + item.ItemId.ToString() + ".workspace" + extension;
      fs::copy_file(*content, workspaceCopy, fs::copy_options::overwrite_existing);
      // The exception is caught by the handler below, so a missing link ends the same way as a
      // failed copy or folder creation: logged, with the item marked Failed.
      if (!host_.LinkForPath(file->Name()))
        throw std::runtime_error("Unable to find the repository link for the incoming file.");
      FetchedRevision pulled;
      const TavrinResult pull = FetchRevision(request, *file, target, pulled);
      if (pull.Code != ResultCode::Ok || !ResolvePathExists(pulled.Path())) {
        const ResultCode code = pull.Code != ResultCode::Ok ? pull.Code : ResultCode::Failed;
        FailItem(item, code, Text::Get(UserTextId::Workspace_MergeResolution_Error_UnableMaterializeServerFile));
        return pull.Code != ResultCode::Ok ? pull : TavrinResult(ResultCode::Failed);
      }
      // Copied into the session's bases folder because the FetchedRevision goes out of scope with
      // this block, while the merge needs the file later.
      serverBase = bases + "/" + item.ItemId.ToString() + ".server" + extension;
      fs::copy_file(pulled.Path(), serverBase, fs::copy_options::overwrite_existing);
      merge->WorkspaceSide = {workspaceCopy, false, 0};
    } catch (const std::exception& e) {
      DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_Exception, e.what());
      FailItem(item, ResultCode::Failed, Text::Get(UserTextId::Workspace_MergeResolution_Error_UnableCreateServerBase));
      return TavrinResult(ResultCode::Failed);
    }
    merge->TargetSide = {*item.WorkspaceRelativePath, true, static_cast<std::int32_t>(target)};
    merge->CommonAncestorSide = {serverBase, false, 0};
    merge->TwoWayOnly = true;
  } else {
    // An ordinary three-way merge. With current 3 and target 7, revision 3 is the ancestor, so the
    // changes from 3 to 7 are combined with the local changes made on top of 3.
    merge->WorkspaceSide = {*content, false, 0};
    merge->TargetSide = {*item.WorkspaceRelativePath, true, static_cast<std::int32_t>(target)};
    merge->CommonAncestorSide = {*item.WorkspaceRelativePath, true, static_cast<std::int32_t>(current)};
  }
  // The output starts as the workspace's side: a tool that merges into its output file (git
  // merge-file) then keeps the local changes; tools that write the whole output are unaffected.
  merge->MergeSeedPath = merge->WorkspaceSide.Path;
  merge->MergeTool = request.MergeTool;
  // Automatic merging needs both the caller's flag and the Auto strategy. It is off for add
  // collisions, whose ancestor is only the server's own content: the local side would look like
  // the sole change and win without a question.
  merge->TryAutoMerge = !isAddCollision && request.TryAutoMerge && strategy == Strategy::Auto;
  const TavrinResult merged = RunMerge(request, merge);
  if (merged.Code != ResultCode::Ok) {
    FailItem(item, merged.Code, merged.Msg);
    return merged;
  }
  // An Ok code alone does not resolve the item. The outcome must be 0 and the output file must
  // exist, otherwise the item fails below for lack of an accepted output.
  if (merge->MergeOutcome == 0 && ResolvePathExists(merge->MergedOutputPath)) {
    if (!storage_.StoreOutput(sessionId, item, merge->MergedOutputPath)) {
      FailItem(item, ResultCode::Failed, Text::Get(UserTextId::Workspace_MergeResolution_Error_FailedPreserveOutput));
      return TavrinResult(ResultCode::Failed);
    }
    // Replaces the requested strategy with the one that took place. A request for Auto that ended
    // as a manual three-way merge is recorded as ThreeWay.
    item.StrategyUsed = StrategyOfMerge(*merge);
    item.NeedsAcceptStep = true;
    // Records that the structural side of the conflict was settled by merging. An ordinary content
    // merge leaves this field alone.
    if (isAddCollision || isMoveMerge) item.StructuralResolution = Structural::MergeContent;
    item.Status = MergeResolutionItemStatus::Resolved;
    Settle(item, md5, size);
    return TavrinResult(ResultCode::Ok);
  }
  FailItem(item, ResultCode::Failed, Text::Get(UserTextId::Workspace_MergeResolution_Error_NoAcceptedOutput));
  return TavrinResult(ResultCode::Failed);
}

// Undoes a submitted change with a three-way merge in which the submitted revision is the ancestor
// and the one before it is the target. If revision 5 is undone while the file is at 8, the
// ancestor is 5 and the target 4: the step from 5 back to 4 is applied to the current content, and
// the work of 6 to 8 is kept where it does not conflict.
TavrinResult MergeResolutionSessions::ReverseCherryPick_RunMergeAttempt(RequestAdvanceMergeResolutionItem& request,
                                                                        const Guid& sessionId,
                                                                        const MergeResolutionSession& session,
                                                                        MergeResolutionSessionItem& item) {
  const auto* plan = FindActivePlanItem(session, item.ItemId);
  // The conditional yields a temporary optional, which this const reference keeps alive until the
  // end of the method. With no plan item it is empty and the check below refuses the request.
  const auto& context = plan ? plan->ReverseCherryPick : std::nullopt;
  const auto file = host_.FileByWUID(item.WUID);
  // Only an edit, rename or move with an earlier revision has content to go back to. These
  // refusals return before the item is changed, so its status stays as it was.
  if (!plan || !context || !plan->Base || context->SourcePreviousRevision == 0 || !file ||
      (context->SourceOperationIntent != Intent::Edit && context->SourceOperationIntent != Intent::Rename &&
       context->SourceOperationIntent != Intent::Move))
    return TavrinResult(ResultCode::FailedParameterValidation);
  UInt128 md5 = 0;
  std::int64_t size = 0;
  const auto content = storage_.ContentPath(item);
  if (!content || !storage_.TryCaptureFileFingerprint(*content, md5, size)) return TavrinResult(ResultCode::Failed);
  const Strategy strategy = ResolveMergeResolutionStrategy(request.Strategy);
  item.StrategyUsed = strategy;
  item.Status = MergeResolutionItemStatus::InProgress;
  item.MergeOutputFile.reset();
  // Stages the whole revision before the undone change. Unlike the merge below, this leaves out
  // what later revisions added: in the example of 5 undone at 8, the output is plain revision 4.
  if (strategy == Strategy::ForcedRevision) {
    const TavrinResult staged =
        StageTargetRevisionAsMergeOutput(request, sessionId, item, context->SourcePreviousRevision);
    if (staged.Code != ResultCode::Ok) {
      FailItem(item, staged.Code,
               Text::Get(UserTextId::Workspace_MergeResolution_Error_FailedStageTargetRevision,
                         context->SourcePreviousRevision));
      return staged;
    }
    item.Status = MergeResolutionItemStatus::Resolved;
    item.NeedsAcceptStep = true;
    item.ResolvedSourceMD5 = md5;
    item.ResolvedSourceFileSize = size;
    return TavrinResult(ResultCode::Ok);
  }
  if (!request.MergeTool) {
    FailItem(item, ResultCode::CannotFindDiffTool,
             Text::Get(UserTextId::Workspace_MergeResolution_Error_NoMergeToolReverse));
    return TavrinResult(ResultCode::CannotFindDiffTool);
  }
  // Marks the item Failed with the message of the failed fetch, or with the fallback text when
  // that message is missing or blank, so the user is always given a reason.
  auto failWith = [&](const TavrinResult& result, UserTextId fallback) {
    FailItem(item, result.Code, !result.Msg || IsBlank(*result.Msg) ? Text::Get(fallback) : *result.Msg);
    return result;
  };
  std::string previousPath, sourcePath;
  // The label and the revision become part of the file name, so the two materialized inputs of one
  // item do not overwrite each other.
  const TavrinResult previous = MaterializeReverseCherryPickRevision(
      request, sessionId, item, *file, context->SourcePreviousRevision, "previous", previousPath);
  if (previous.Code != ResultCode::Ok)
    return failWith(previous, UserTextId::Workspace_MergeResolution_Error_UnableRetrievePriorRevision);
  const TavrinResult source =
      MaterializeReverseCherryPickRevision(request, sessionId, item, *file, plan->Base->Revision, "source", sourcePath);
  if (source.Code != ResultCode::Ok)
    return failWith(source, UserTextId::Workspace_MergeResolution_Error_UnableRetrieveSourceRevision);

  auto merge = std::make_shared<RequestMergeAgainst>();
  merge->WorkspaceSide = {*content, false, 0};
  merge->TargetSide = {previousPath, false, 0};
  merge->CommonAncestorSide = {sourcePath, false, 0};
  merge->MergeSeedPath = *content;
  merge->MergeTool = request.MergeTool;
  merge->TryAutoMerge = request.TryAutoMerge && strategy == Strategy::Auto;
  const TavrinResult merged = RunMerge(request, merge);
  // StoreOutput comes last in the condition, so nothing is stored unless the merge ended Ok with
  // an existing output and outcome 0. If storing fails, the item is not resolved.
  if (merged.Code == ResultCode::Ok && ResolvePathExists(merge->MergedOutputPath) && merge->MergeOutcome == 0 &&
      storage_.StoreOutput(sessionId, item, merge->MergedOutputPath)) {
    item.StrategyUsed = StrategyOfMerge(*merge);
    item.Status = MergeResolutionItemStatus::Resolved;
    item.NeedsAcceptStep = true;
    item.ResolvedSourceMD5 = md5;
    item.ResolvedSourceFileSize = size;
    item.LastErrorCode = ResultCode::Ok;
    item.LastErrorMessage.reset();
    return TavrinResult(ResultCode::Ok);
  }
  item.Status = MergeResolutionItemStatus::Failed;
  item.LastErrorCode = merged.Code;
  item.LastErrorMessage = merged.Msg && !IsBlank(*merged.Msg)
                              ? *merged.Msg
                              : Text::Get(UserTextId::Workspace_MergeResolution_Error_ReverseNoAcceptedOutput);
  return merged;
}

// Fetches one revision and stores it as the item's output, as if a merge had produced it. Both
// attempt methods use it for ForcedRevision. Status, accept step and error are left to the caller.
TavrinResult MergeResolutionSessions::StageTargetRevisionAsMergeOutput(Request& request, const Guid& sessionId,
                                                                       MergeResolutionSessionItem& item,
                                                                       std::uint32_t revision) {
  if (sessionId.IsEmpty() || !item.WorkspaceRelativePath || IsBlank(*item.WorkspaceRelativePath) || revision == 0)
    return TavrinResult(ResultCode::InvalidParameters);
  const auto link = host_.LinkForPath(*item.WorkspaceRelativePath);
  if (!link) return TavrinResult(ResultCode::Failed);
  // The UID is generated from the repository path, so the workspace path has to be translated
  // through the link first.
  const std::string repositoryPath = link->WorkspaceNameToRepositoryName(*item.WorkspaceRelativePath);
  FetchedRevision fetched;
  const TavrinResult pulled =
      fetched.Pull(host_, *link, *item.WorkspaceRelativePath, Utils::GenerateUID(repositoryPath), revision, request);
  if (pulled.Code != ResultCode::Ok) return pulled;
  if (!ResolvePathExists(fetched.Path())) return TavrinResult(ResultCode::Failed);
  return storage_.StoreOutput(sessionId, item, fetched.Path()) ? TavrinResult(ResultCode::Ok)
                                                               : TavrinResult(ResultCode::Failed);
}

// Puts a revision into the session's bases folder as a merge input. On failure the path stays
// empty and the item is not marked, which the caller does. A revision of 0 is refused here, which
// also covers the source revision that the caller passes on unchecked.
TavrinResult MergeResolutionSessions::MaterializeReverseCherryPickRevision(
    Request& request, const Guid& sessionId, const MergeResolutionSessionItem& item, const WorkspaceFile& file,
    std::uint32_t revision, const std::string& label, std::string& path) {
  path.clear();
  if (!host_.LinkForPath(file.Name()) || revision == 0 || IsBlank(label))
    return TavrinResult(ResultCode::InvalidParameters);
  FetchedRevision pulled;
  const TavrinResult pull = FetchRevision(request, file, revision, pulled);
  if (pull.Code != ResultCode::Ok) return pull;
  if (!ResolvePathExists(pulled.Path()))
    return TavrinResult(ResultCode::Failed,
                        Text::Get(UserTextId::Workspace_MergeResolution_Error_UnableMaterializeRevision, revision));
  try {
    const std::string bases = storage_.BasesDirectory(sessionId);
    fs::create_directories(bases);
    // For example, label "previous" and revision 4 give the item id followed by ".previous.4" and
    // the extension of the workspace file. Repeating the attempt overwrites the same file.
    const std::string copy = bases + "/" + item.ItemId.ToString() + "." + label + "." + std::to_string(revision) +
                             MergeSessionStorage::ExtensionOf(item.WorkspaceRelativePath);
    fs::copy_file(pulled.Path(), copy, fs::copy_options::overwrite_existing);
    path = copy;
    return TavrinResult(ResultCode::Ok);
  } catch (const std::exception& e) {
    DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_Exception, e.what());
    return TavrinResult(ResultCode::Failed,
                        Text::Get(UserTextId::Workspace_MergeResolution_Error_UnablePrepareReverseInput));
  }
}

// ---- Type 40 ----

TavrinResult MergeResolutionSessions::UseCurrentMergeResolutionItem(RequestUseCurrentMergeResolutionItem& request) {
  // No tool or fetch is involved, so the lock is held from the lookup to the save, unlike in
  // AdvanceMergeResolutionItem.
  if (request.SessionId.IsEmpty() || request.ItemId.IsEmpty()) return TavrinResult(ResultCode::InvalidParameters);
  RecursiveMutexLock guard(lock_);
  SessionPtr session;
  if (!TryGetInProgressMergeResolutionSessionLocked(request.SessionId, session))
    return TavrinResult(ResultCode::Failed);
  // In a reverse session, keeping the current content would mean not undoing the change at all, so
  // this resolution is refused with its own message.
  if (session->SourceType == MergeResolutionSessionSourceType::ReverseCherryPick)
    return TavrinResult(ResultCode::FailedParameterValidation,
                        Text::Get(UserTextId::Workspace_MergeResolution_Error_UseCurrentNotValidForReverse));
  auto* item = FindMergeResolutionSessionItemById(session.get(), request.ItemId);
  UInt128 md5 = 0;
  std::int64_t size = 0;
  const auto path = item ? storage_.WorkspaceFilePath(*item) : std::nullopt;
  // One check for a missing item, a missing path and an unreadable file. It comes before the first
  // change, so a failure leaves the item as it was.
  if (!item || !path || !storage_.TryCaptureFileFingerprint(*path, md5, size)) return TavrinResult(ResultCode::Failed);
  item->Status = MergeResolutionItemStatus::Resolved;
  item->StrategyUsed = Strategy::UseCurrent;
  item->NeedsAcceptStep = false;
  item->MergeOutputFile.reset();
  item->ResolvedOutputMD5 = 0;
  item->ResolvedOutputFileSize = 0;
  // Records which content was kept. There is no merge output, so the output fingerprint above is
  // zeroed.
  item->ResolvedSourceMD5 = md5;
  item->ResolvedSourceFileSize = size;
  item->LastErrorCode = ResultCode::Ok;
  item->LastErrorMessage.reset();
  // The caller's reason is stored in the message field while the error code stays Ok, so a message
  // on its own does not mean that the item failed.
  if (request.Reason && !IsBlank(*request.Reason)) item->LastErrorMessage = request.Reason;
  Touch(*session);
  SaveMergeResolutionSessionsLocked();
  request.Item = *item;
  request.Session = session->CloneMe();
  return TavrinResult(ResultCode::Ok);
}

// ---- Type 41 ----

TavrinResult MergeResolutionSessions::ResolveStructuralMergeResolutionItem(
    RequestResolveStructuralMergeResolutionItem& request) {
  // Resolution 0 is the None value and cannot be chosen.
  if (request.SessionId.IsEmpty() || request.ItemId.IsEmpty() || request.Resolution == 0)
    return TavrinResult(ResultCode::InvalidParameters);
  RecursiveMutexLock guard(lock_);
  SessionPtr session;
  if (!TryGetInProgressMergeResolutionSessionLocked(request.SessionId, session))
    return TavrinResult(ResultCode::FailedParameterValidation);
  auto* item = FindMergeResolutionSessionItemById(session.get(), request.ItemId);
  const auto* plan = FindActivePlanItem(*session, request.ItemId);
  // Only items whose plan asks for a structural decision are accepted. An item planned as a
  // content merge is refused, whatever choice is given.
  if (!item || !plan || plan->RequiredAction != MergeResolutionRequiredAction::ManualStructuralResolution)
    return TavrinResult(ResultCode::FailedParameterValidation);
  const auto choice = static_cast<Structural>(request.Resolution);
  // The choice must suit the planned pair. For a local Edit against an incoming Delete,
  // PreserveLocalAsAdd passes, while KeepServer is refused. An integer that matches no enum value
  // is refused by the same search.
  const auto allowed = AllowedStructuralChoices(plan->LocalIntent, plan->IncomingIntent);
  if (std::find(allowed.begin(), allowed.end(), choice) == allowed.end())
    return TavrinResult(ResultCode::FailedParameterValidation);
  item->StructuralResolution = choice;
  item->Status = MergeResolutionItemStatus::Resolved;
  // A choice produces no merged file, so there is nothing for the user to accept.
  item->NeedsAcceptStep = false;
  item->LastErrorCode = ResultCode::Ok;
  item->LastErrorMessage.reset();
  Touch(*session);
  SaveMergeResolutionSessionsLocked();
  request.Item = *item;
  request.Session = session->CloneMe();
  return TavrinResult(ResultCode::Ok);
}

// ---- Type 42 ----

TavrinResult MergeResolutionSessions::ResetMergeResolutionItem(RequestResetMergeResolutionItem& request) {
  // Copies the item under the lock, restores files without it, then looks the item up again and
  // resets its fields. The file work comes first, so the item is not shown as Pending before its
  // checkpoint is back.
  if (request.SessionId.IsEmpty() || request.ItemId.IsEmpty()) return TavrinResult(ResultCode::InvalidParameters);
  MergeResolutionSessionItem noted;
  {
    RecursiveMutexLock guard(lock_);
    SessionPtr session;
    if (!TryGetInProgressMergeResolutionSessionLocked(request.SessionId, session))
      return TavrinResult(ResultCode::Failed);
    const auto* item = FindMergeResolutionSessionItemById(session.get(), request.ItemId);
    if (!item) return TavrinResult(ResultCode::Failed);
    noted = *item;
  }
  // If the checkpoint cannot be restored, the request stops here and the session still holds the
  // earlier resolution and its output file.
  if (!storage_.RestoreCheckpoint(noted)) return TavrinResult(ResultCode::Failed);
  if (noted.MergeOutputFile && !IsBlank(*noted.MergeOutputFile)) {
    std::error_code ec;
    // A file that is already gone is not an error for remove. A real failure is only logged, since
    // a leftover output file does not prevent the reset.
    fs::remove(*noted.MergeOutputFile, ec);
    if (ec) DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_Exception, ec.message());
  }
  RecursiveMutexLock guard(lock_);
  SessionPtr session;
  // The lock was released during the file work, so the session may have ended. In that case the
  // checkpoint has been restored, but no item is updated.
  if (!TryGetInProgressMergeResolutionSessionLocked(request.SessionId, session))
    return TavrinResult(ResultCode::Failed);
  auto* item = FindMergeResolutionSessionItemById(session.get(), request.ItemId);
  if (!item) return TavrinResult(ResultCode::Failed);
  item->LastErrorCode = ResultCode::Ok;
  item->LastErrorMessage.reset();
  item->MergeOutputFile.reset();
  item->NeedsAcceptStep = false;
  item->Status = MergeResolutionItemStatus::Pending;
  item->StrategyUsed = Strategy::ManualCompare;
  // Read anew from the host, because the file may have changed revision after the item was planned
  // or last attempted.
  item->CurrentRevision = ResolveUnsigned(host_.CurrentRevision(item->WUID));
  MergeSessionStorage::ClearResolvedItemFingerprints(*item);
  if (const auto file = host_.FileByWUID(item->WUID)) {
    // The restore has just rewritten the file on disk. Marking it dirty before reconciling makes
    // the workspace look at the new content. A file the host no longer knows is skipped and the
    // reset still succeeds.
    file->SetDirty();
    host_.ReconcileFile(*file);
  }
  Touch(*session);
  SaveMergeResolutionSessionsLocked();
  request.Item = *item;
  request.Session = session->CloneMe();
  return TavrinResult(ResultCode::Ok);
}

}  // namespace tavrin
