/*
 * Turns a pending change list, or the reversal of a submitted one, into merge-session items plus a
 * plan snapshot that says for each file what is merged with what and which action it needs.
 * Operations are first reduced to intents; a pair of intents then decides between content merge,
 * structural choice and automatic settlement. Both planning paths fill session.Items, append a
 * snapshot and make it the active one, and items and plan entries are tied together by item id.
 * ValidateActivePlan later compares that snapshot with the live workspace, so it must run after
 * planning and before the plan is relied on.
 */
#include "Workspace/merge/MergeSessionPlanners.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"
#include "Workspace/WorkspaceNodes.h"

namespace tavrin {

using Intent = MergeResolutionOperationIntent;
using Action = MergeResolutionRequiredAction;

namespace {

// A move is stored as two operations: an "add" that names its source and a "delete" that names its
// destination, and both map to Move. An "edit" with a destination is a Rename. A missing or
// unfamiliar op gives Unknown, which is distinct from the NoOp that callers return for a null
// operation.
Intent IntentOf(std::string_view op, bool hasSource, bool hasDestination) {
  if (op == "add") return hasSource ? Intent::Move : Intent::Add;
  if (op == "delete") return hasDestination ? Intent::Move : Intent::Delete;
  if (op == "edit") return hasDestination ? Intent::Rename : Intent::Edit;
  return Intent::Unknown;
}

TavrinResult Refused(ResultCode code) { return TavrinResult(code); }

// Revision counters can arrive signed. A negative value becomes 0, meaning no revision, instead of
// wrapping to a huge unsigned number that would pass "greater than" checks.
std::uint32_t PlannerUnsigned(std::int32_t value) { return value < 0 ? 0u : static_cast<std::uint32_t>(value); }

}  // namespace

MergeResolutionOperationIntent GetMergeResolutionOperationIntent(const FileOperation* operation) {
  if (!operation) return Intent::NoOp;
  return IntentOf(operation->Op.value_or(""), operation->MS != nullptr, operation->MD != nullptr);
}

MergeResolutionOperationIntent GetMergeResolutionOperationIntent(const ChangeList::Operation* operation) {
  if (!operation) return Intent::NoOp;
  // An absent op becomes an empty view and so ends up as Unknown, the same result the
  // local-operation overload gets from value_or.
  return IntentOf(operation->Op ? std::string_view(*operation->Op) : std::string_view(), operation->MS != nullptr,
                  operation->MD != nullptr);
}

// The order of the arguments matters. A local Move against an incoming Edit is a content merge,
// because the local side changes the path and the incoming side the content, while a local Edit
// against an incoming Move falls through to a manual structural choice. Add against Add, and pairs
// holding NoOp or Unknown, fall through as well.
MergeResolutionRequiredAction GetMergeResolutionRequiredAction(Intent local, Intent incoming) {
  if (local == Intent::Edit && (incoming == Intent::Add || incoming == Intent::Edit)) return Action::ContentMerge;
  if (local == Intent::Delete && incoming == Intent::Delete) return Action::AutomaticNoOp;
  if ((local == Intent::Rename || local == Intent::Move) && incoming == Intent::Edit) return Action::ContentMerge;
  return Action::ManualStructuralResolution;
}

std::string MergeResolutionIntentName(Intent intent) {
  switch (intent) {
    case Intent::Unknown:
      return "Unknown";
    case Intent::NoOp:
      return "NoOp";
    case Intent::Add:
      return "Add";
    case Intent::Edit:
      return "Edit";
    case Intent::Delete:
      return "Delete";
    case Intent::Rename:
      return "Rename";
    case Intent::Move:
      return "Move";
  }
  // Reached for a value outside the enumeration, for example one cast from a stored integer; it is
  // shown as its number. Leaving out a default case lets compilers warn when a new intent has no
  // name here.
  return std::to_string(static_cast<std::int32_t>(intent));
}

// Counts from zero each time, so it can be called again after any status change. Total includes
// empty entries and items whose status has no counter, so it can exceed the sum of the other
// counters.
void RecalculateMergeResolutionSessionStats(MergeResolutionSession& session) {
  MergeResolutionSessionStats stats;
  for (const auto& item : ElementsOf(session.Items)) {
    ++stats.Total;
    if (!item) continue;
    switch (item->Status) {
      case MergeResolutionItemStatus::Pending:
        ++stats.Pending;
        break;
      case MergeResolutionItemStatus::Resolved:
        // The conditional picks the counter itself, not a copy, so the increment lands in stats.
        ++(item->StrategyUsed == MergeResolutionStrategy::Auto ? stats.AutoMerged : stats.ManualMerged);
        break;
      case MergeResolutionItemStatus::Failed:
        ++stats.Failed;
        break;
      default:
        break;
    }
  }
  session.Stats = stats;
}

// Takes raw integers, so the enum values are cast for the comparison. Either condition is enough:
// choosing MergeContent qualifies an item even if its required action is not structural.
bool AdvanceToLatestPlanner::CanApply(std::int32_t requiredAction, std::int32_t structuralResolution) {
  return requiredAction == static_cast<std::int32_t>(Action::ManualStructuralResolution) ||
         structuralResolution == static_cast<std::int32_t>(MergeResolutionStructuralResolution::MergeContent);
}

std::unique_ptr<IMergeResolutionSessionPlanner> GetMergeResolutionSessionPlanner(
    MergeResolutionSessionSourceType sourceType, MergeSessionPlanning& planning) {
  // ReverseCherryPick is the one type tested for; any other value, including an unknown number
  // cast by Plan, gets the advance-to-latest planner.
  if (sourceType == MergeResolutionSessionSourceType::ReverseCherryPick)
    return std::make_unique<ReverseCherryPickPlanner>(planning);
  return std::make_unique<AdvanceToLatestPlanner>(planning);
}

// ---- Workspace facts ----

const ChangeList::Operation* MergeSessionPlanning::OperationOfRevision(const WorkspaceFile& file,
                                                                       std::int64_t revision) {
  // Revisions count from 1 while the history is indexed from 0, so revision 3 is entry 2. Revision
  // 0 and revisions past the end give null, which the intent functions read as NoOp. The pointer
  // belongs to the file's history and must not outlive it.
  if (revision < 1 || revision > file.RevisionCount()) return nullptr;
  return file.History()[static_cast<std::size_t>(revision - 1)].get();
}

// File id and revision alone are not trusted to identify the operation; the intent must match too,
// so a plan made for an edit does not accept a move at the same revision. The pointer is owned by
// the change list, which the caller has to keep alive.
const ChangeList::Operation* MergeSessionPlanning::FindSourceOperation(const ChangeList& changeList, std::uint64_t ruid,
                                                                       std::uint32_t revision, Intent intent) {
  for (const auto& operation : ElementsOf(changeList.O))
    if (operation && operation->RUID == ruid && operation->R == revision &&
        GetMergeResolutionOperationIntent(operation.get()) == intent)
      return operation.get();
  return nullptr;
}

std::shared_ptr<RepositoryLink> MergeSessionPlanning::LinkOf(const std::optional<std::string>& repository,
                                                             const std::optional<std::string>& branch) const {
  // Both names must be present and equal exactly. A missing repository or branch matches no link,
  // so callers treat null as a plan that cannot go on.
  for (const auto& link : host_.Links())
    if (link && repository && branch && link->Repository() == *repository && link->Branch() == *branch) return link;
  return nullptr;
}

// Decides whether a file with local operations needs an item. Being behind the newest revision is
// enough. A file already at the newest revision qualifies only if it is being added locally
// although the repository history ends in an add, edit or delete of it.
bool MergeSessionPlanning::RequiresAdvanceToLatestMergeResolution(const WorkspaceFile* file,
                                                                  const FileOperationArray& localOps) const {
  if (!file || localOps.empty()) return false;
  if (file->Has(kNewRevisionAvailable) || host_.CurrentRevision(file->WUID()) < file->RevisionCount()) return true;
  // With no revisions there is no repository content for a local add to collide with.
  if (file->RevisionCount() == 0) return false;
  const auto* last = OperationOfRevision(*file, file->RevisionCount());
  const std::string_view op = last && last->Op ? std::string_view(*last->Op) : std::string_view();
  if (op != "add" && op != "edit" && op != "delete") return false;
  // A plain add is meant here: an add that has a source counts as Move and does not match.
  for (const auto& operation : localOps)
    if (GetMergeResolutionOperationIntent(operation.get()) == Intent::Add) return true;
  return false;
}

// Gives both halves of a move one shared id, so that they can be checked as a pair. Operations
// whose op is "edit" get none, which leaves renames outside the groups.
std::optional<std::string> MergeSessionPlanning::GetMergeResolutionDependencyGroupId(
    const WorkspaceFile* file, const FileOperation* operation) const {
  if (!operation || !file || operation->Op.value_or("") == "edit") return std::nullopt;
  const auto& move = operation->MS ? operation->MS : operation->MD;
  if (!move) return std::nullopt;
  const auto link = host_.LinkForPath(file->Name());
  // The other half is looked up through the link of this file, since its id is a repository id and
  // has to be mapped to a workspace file first.
  const auto other = link ? link->GetWorkspaceFileByRUID(move->UID) : nullptr;
  if (!other) return std::nullopt;
  // Ordering the two ids makes the result the same from either side: files 42 and 17 both yield
  // "move:17:42". ValidateMoveDependencyGroups depends on this symmetry.
  const std::uint64_t a = std::min(file->WUID(), other->WUID()), b = std::max(file->WUID(), other->WUID());
  return "move:" + std::to_string(a) + ":" + std::to_string(b);
}

std::optional<std::string> MergeSessionPlanning::GetReverseMoveSourceWorkspacePath(
    const ChangeList::Operation* operation, const RepositoryLink* link) {
  if (!operation || !operation->MS || !operation->MS->File || IsBlank(*operation->MS->File) || !link)
    return std::nullopt;
  // Separators are stripped from the end of the root and the start of the file so that exactly one
  // joins them: "C:/work/" and "/src/a.cpp" give "C:/work/src/a.cpp".
  std::string root = link->WorkspacePath();
  while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  std::string file = *operation->MS->File;
  while (!file.empty() && (file.front() == '/' || file.front() == '\\')) file.erase(0, 1);
  return root + "/" + file;
}

MergeResolutionContentReference MergeSessionPlanning::BuildContentReference(
    const WorkspaceFile& file, MergeResolutionContentSourceKind kind, std::uint32_t revision,
    MergeResolutionContentExistence existence) const {
  MergeResolutionContentReference reference;
  reference.SourceKind = kind;
  reference.Revision = revision;
  reference.Existence = existence;
  // Repository and Branch stay unset when no link covers the path. LinkOf then finds nothing for
  // such a reference.
  if (const auto link = host_.LinkForPath(file.Name())) {
    reference.Repository = link->Repository();
    reference.Branch = link->Branch();
  }
  reference.FileRUID = file.RUID();
  reference.Path = file.Name();
  return reference;
}

// The neutral starting state shared by both planners: pending, to be compared by hand, with
// nothing to accept. Callers overwrite status and strategy afterwards if the item is carried over
// or settled at once.
MergeResolutionSessionItem MergeSessionPlanning::BuildPlannedItem(const WorkspaceFile& file,
                                                                  std::uint32_t currentRevision,
                                                                  std::uint32_t targetRevision) const {
  MergeResolutionSessionItem item;
  item.WorkspaceRelativePath = file.Name();
  item.WUID = file.WUID();
  item.CurrentRevision = currentRevision;
  item.TargetRevision = targetRevision;
  item.Status = MergeResolutionItemStatus::Pending;
  item.NeedsAcceptStep = false;
  item.StrategyUsed = MergeResolutionStrategy::ManualCompare;
  return item;
}

// ---- Planning ----

TavrinResult MergeSessionPlanning::Plan(MergeResolutionSession& session,
                                        const RequestCreateMergeResolutionSession& request, bool requireItems,
                                        bool preserveExisting) {
  auto planner =
      GetMergeResolutionSessionPlanner(static_cast<MergeResolutionSessionSourceType>(request.SourceType), *this);
  return planner->Plan(session, request, requireItems, preserveExisting);
}

TavrinResult MergeSessionPlanning::PlanAdvanceToLatest(MergeResolutionSession& session,
                                                       const RequestCreateMergeResolutionSession& request,
                                                       bool requireItems, bool preserveExisting) {
  // Old items are copied out by workspace id before session.Items is emptied below. If an id
  // occurs twice the first item wins, and items with id 0 are not carried over.
  std::unordered_map<std::uint64_t, MergeResolutionSessionItem> previous;
  if (preserveExisting && session.Items)
    for (const auto& item : *session.Items)
      if (item && item->WUID != 0 && !previous.contains(item->WUID)) previous.emplace(item->WUID, *item);
  session.Items = std::vector<std::optional<MergeResolutionSessionItem>>();
  const auto changeList = request.WorkspaceCLId == 0 ? nullptr : host_.WorkspaceChangeList(request.WorkspaceCLId);
  if (!changeList) return Refused(ResultCode::InvalidParameters);
  for (const std::uint64_t wuid : changeList->GetCopyOfAllFileWUIDs()) {
    const auto file = host_.FileByWUID(wuid);
    if (!file) continue;
    const FileOperationArray localOps = host_.LocalFileOps(wuid);
    // Files without local operations, or already level with the repository, have nothing to merge
    // and get no item.
    if (localOps.empty() || !RequiresAdvanceToLatestMergeResolution(file.get(), localOps)) continue;
    MergeResolutionSessionItem item =
        BuildPlannedItem(*file, PlannerUnsigned(host_.CurrentRevision(wuid)), PlannerUnsigned(file->RevisionCount()));
    if (const auto found = previous.find(wuid); found != previous.end()) {
      const MergeResolutionSessionItem& old = found->second;
      // The item id and checkpoint survive replanning even if the resolution does not, so
      // references to the item and its saved state stay valid.
      item.ItemId = old.ItemId;
      item.CheckpointRef = old.CheckpointRef;
      // A resolved item stays tied to the revision it was resolved against. Resolved at target 7
      // with the file now at 9, it keeps 7 and its output; a pending item in the same position
      // gets target 9 and starts afresh. Fingerprints and output are copied together with the
      // target because they describe that one result.
      const bool keepTarget = old.Status == MergeResolutionItemStatus::Resolved && old.TargetRevision != 0;
      if (old.TargetRevision == item.TargetRevision || keepTarget) {
        if (keepTarget) item.TargetRevision = old.TargetRevision;
        item.Status = old.Status;
        item.StrategyUsed = old.StrategyUsed;
        item.StructuralResolution = old.StructuralResolution;
        item.LastErrorCode = old.LastErrorCode;
        item.LastErrorMessage = old.LastErrorMessage;
        item.MergeOutputFile = old.MergeOutputFile;
        item.NeedsAcceptStep = old.NeedsAcceptStep;
        item.ResolvedSourceMD5 = old.ResolvedSourceMD5;
        item.ResolvedSourceFileSize = old.ResolvedSourceFileSize;
        item.ResolvedOutputMD5 = old.ResolvedOutputMD5;
        item.ResolvedOutputFileSize = old.ResolvedOutputFileSize;
      }
    }
    // A carried-over checkpoint is kept, not retaken, so a new one is saved just for items that
    // have none.
    if (!item.CheckpointRef || IsBlank(*item.CheckpointRef)) storage_.SaveCheckpoint(session, item);
    session.Items->push_back(std::move(item));
  }
  RecalculateMergeResolutionSessionStats(session);
  if (requireItems && session.Items->empty()) return Refused(ResultCode::FailedParameterValidation);
  MergeResolutionPlanSnapshot snapshot = BuildAdvanceToLatestSnapshot(session);
  if (!session.PlanSnapshots) session.PlanSnapshots.emplace();
  // The id has to be read before the snapshot is moved into the list. Earlier snapshots stay
  // there; the active id selects the current one.
  session.ActivePlanSnapshotId = snapshot.SnapshotId;
  session.PlanSnapshots->push_back(std::move(snapshot));
  // Building the snapshot can settle items, so the counts taken above may be out of date by now.
  RecalculateMergeResolutionSessionStats(session);
  return TavrinResult(ResultCode::Ok);
}

// Expects session.Items to be set and takes the session by mutable reference because it settles
// items that need no decision. Items whose file can no longer be found get no plan entry.
MergeResolutionPlanSnapshot MergeSessionPlanning::BuildAdvanceToLatestSnapshot(MergeResolutionSession& session) const {
  using Kind = MergeResolutionContentSourceKind;
  using Existence = MergeResolutionContentExistence;
  MergeResolutionPlanSnapshot snapshot;
  snapshot.SourceType = session.SourceType;
  snapshot.SourceRef = session.SourceRef;
  for (auto& entry : *session.Items) {
    if (!entry) continue;
    MergeResolutionSessionItem& item = *entry;
    const auto file = host_.FileByWUID(item.WUID);
    if (!file) continue;
    const FileOperationArray localOps = host_.LocalFileOps(item.WUID);
    // The first local operation alone decides the local intent and the dependency group; the ids
    // of the others are still recorded below.
    const FileOperation* local = localOps.empty() ? nullptr : localOps.front().get();
    // Target 0 means there is no incoming operation. Its intent is then NoOp, which leads to a
    // manual structural choice.
    const ChangeList::Operation* incoming =
        item.TargetRevision == 0 ? nullptr : OperationOfRevision(*file, item.TargetRevision);
    const bool incomingDelete = incoming && incoming->Op && *incoming->Op == "delete";
    MergeResolutionPlanItem plan;
    plan.SessionItemId = item.ItemId;
    plan.WorkspaceFileWUID = item.WUID;
    // Three-way merge inputs: with the workspace at revision 5 and the target at 8, Base is
    // revision 5, Ours the workspace file as edited on top of 5, and Theirs revision 8.
    plan.Base = BuildContentReference(*file, Kind::RepositoryRevision, item.CurrentRevision, Existence::Present);
    plan.Ours = BuildContentReference(*file, Kind::Workspace, item.CurrentRevision, Existence::Present);
    plan.Theirs = BuildContentReference(*file, Kind::RepositoryRevision, item.TargetRevision,
                                        incomingDelete ? Existence::Deleted : Existence::Present);
    plan.Result = BuildContentReference(*file, Kind::SessionCheckpoint, 0, Existence::Absent);
    plan.LocalIntent = GetMergeResolutionOperationIntent(local);
    plan.IncomingIntent = GetMergeResolutionOperationIntent(incoming);
    plan.RequiredAction = GetMergeResolutionRequiredAction(plan.LocalIntent, plan.IncomingIntent);
    plan.WorkspaceChangeListId = session.WorkspaceCLId;
    plan.DependencyGroupId = GetMergeResolutionDependencyGroupId(file.get(), local);
    plan.LocalOperationIds = std::vector<std::uint64_t>();
    for (const auto& operation : localOps)
      if (operation && operation->SID != 0) plan.LocalOperationIds->push_back(operation->SID);
    // Both sides deleted the file, so there is nothing to decide. Output, error and fingerprints
    // are cleared because the item may have inherited them from an earlier plan.
    if (plan.RequiredAction == Action::AutomaticNoOp) {
      item.Status = MergeResolutionItemStatus::Resolved;
      item.NeedsAcceptStep = false;
      item.MergeOutputFile.reset();
      item.LastErrorCode = ResultCode::Ok;
      item.LastErrorMessage.reset();
      MergeSessionStorage::ClearResolvedItemFingerprints(item);
    }
    snapshot.Items->push_back(std::move(plan));
  }
  return snapshot;
}

TavrinResult MergeSessionPlanning::PlanReverseCherryPick(MergeResolutionSession& session,
                                                         const RequestCreateMergeResolutionSession& request,
                                                         bool requireItems) {
  using Kind = MergeResolutionContentSourceKind;
  using Existence = MergeResolutionContentExistence;
  if (request.SourceChangeListId == 0 || request.WorkspaceCLId == 0) return Refused(ResultCode::InvalidParameters);
  const auto source = host_.SubmittedChangeList(request.SourceChangeListId);
  const auto changeList = host_.WorkspaceChangeList(request.WorkspaceCLId);
  // The link depends on the source change list, so it is looked up only if that was found; the
  // check below then covers a missing source and a missing link alike.
  const auto link = source ? LinkOf(source->R.ToOptional(), source->B.ToOptional()) : nullptr;
  if (!source || !changeList || !link) return Refused(ResultCode::FailedParameterValidation);

  session.Items = std::vector<std::optional<MergeResolutionSessionItem>>();
  MergeResolutionPlanSnapshot snapshot;
  snapshot.SourceType = MergeResolutionSessionSourceType::ReverseCherryPick;
  snapshot.SourceRef = session.SourceRef;
  // An empty filter selects the whole change list.
  const std::unordered_set<std::uint64_t> filter(request.FileWUIDs.begin(), request.FileWUIDs.end());
  for (const auto& operation : ElementsOf(source->O)) {
    if (!operation || !operation->Op) continue;
    const std::string_view op = *operation->Op;
    if (op != "add" && op != "edit" && op != "delete") continue;
    const Intent s = GetMergeResolutionOperationIntent(operation.get());
    // The destination half, an "add" with a source, stands for the whole move. Planning this half
    // too would give one move two items.
    if (s == Intent::Move && operation->MD) continue;  // the source half of a move
    const auto file = link->GetWorkspaceFileByRUID(operation->RUID);
    if (!file) return Refused(ResultCode::FailedParameterValidation);
    const std::uint32_t r = operation->R;
    // Operations must name a revision the file really has, since it becomes the merge base and
    // history index.
    if (r == 0 || r > PlannerUnsigned(file->RevisionCount())) return Refused(ResultCode::FailedParameterValidation);
    if (!filter.empty() && !filter.contains(file->WUID())) continue;
    // Reversal starts from files without local operations; one selected file with pending work
    // refuses the whole plan. ValidateReverseCherryPickPlan repeats this check later.
    if (!host_.LocalFileOps(file->WUID()).empty()) return Refused(ResultCode::FailedParameterValidation);
    // The revision to return to: reversing an edit made in revision 6 targets 5, and reversing an
    // add in revision 1 targets 0, meaning no earlier content. A move keeps its own revision r.
    const std::uint32_t previous = s == Intent::Move ? r : (r < 2 ? 0 : r - 1);
    const std::uint32_t current = PlannerUnsigned(host_.CurrentRevision(file->WUID()));
    // What the workspace's current revision did to the file decides whether the reversal is
    // supported. At revision 0 this is NoOp, which every case of the switch below refuses, as it
    // does Rename, Move and Unknown.
    const Intent h = GetMergeResolutionOperationIntent(OperationOfRevision(*file, current));
    const auto refuseUnsupported = [&](const char* text) {
      TavrinResult refused(ResultCode::FailedParameterValidation);
      refused.Msg = Text::Get(UserTextId::Workspace_MergeResolution_Error_CannotReverseOperationUnsupported, text,
                              file->Name(), MergeResolutionIntentName(h));
      return refused;
    };
    switch (s) {
      case Intent::Edit:
        if (h != Intent::Add && h != Intent::Edit && h != Intent::Delete) return refuseUnsupported("edit");
        break;
      case Intent::Delete:
        if (h != Intent::Delete && h != Intent::Edit) return refuseUnsupported("delete");
        break;
      case Intent::Rename:
        if (h != Intent::Edit) return refuseUnsupported("rename");
        break;
      case Intent::Add:
        if (h != Intent::Add && h != Intent::Edit && h != Intent::Delete) return refuseUnsupported("add");
        break;
      case Intent::Move:
        if (h != Intent::Edit) {
          TavrinResult refused(ResultCode::FailedParameterValidation);
          refused.Msg =
              Text::Get(UserTextId::Workspace_MergeResolution_Error_CannotReverseMoveUnsupported, file->Name());
          return refused;
        }
        break;
      default:
        return Refused(ResultCode::FailedParameterValidation);
    }
    MergeResolutionSessionItem item = BuildPlannedItem(*file, current, previous);
    // Items that need a decision or a content merge stay pending. Undoing a delete, or an add
    // whose file has not been edited at the current revision, is settled here as Auto. This
    // condition must agree with the required action chosen below: waiting items get ContentMerge
    // or ManualStructuralResolution, the rest AutomaticNoOp.
    const bool waits =
        s == Intent::Edit || s == Intent::Rename || s == Intent::Move || (s == Intent::Add && h == Intent::Edit);
    if (!waits) {
      item.Status = MergeResolutionItemStatus::Resolved;
      item.StrategyUsed = MergeResolutionStrategy::Auto;
    }
    storage_.SaveCheckpoint(session, item);

    MergeResolutionPlanItem plan;
    plan.SessionItemId = item.ItemId;
    plan.WorkspaceFileWUID = file->WUID();
    plan.WorkspaceChangeListId = session.WorkspaceCLId;
    // The source operation's intent is stored so that validation can find the same operation
    // again.
    plan.ReverseCherryPick = MergeResolutionReverseCherryPickContext{source->Id, s, previous};
    // The local intent is the inverse of the source operation, as the reversal is what will be
    // done locally: an add is undone by a delete and a delete by an add. An edit or rename is
    // undone by an edit.
    plan.LocalIntent = s == Intent::Move ? Intent::Move
                       : op == "add"     ? Intent::Delete
                       : op == "delete"  ? Intent::Add
                                         : Intent::Edit;
    plan.IncomingIntent = h;
    // Two cases need a structural choice: undoing an edit in a file that is now deleted, and
    // undoing an add in a file that was edited since, where deleting it would lose that edit.
    if ((s == Intent::Edit && h == Intent::Delete) || (s == Intent::Add && h == Intent::Edit))
      plan.RequiredAction = Action::ManualStructuralResolution;
    else if (s == Intent::Add || s == Intent::Delete)
      plan.RequiredAction = Action::AutomaticNoOp;
    else
      plan.RequiredAction = Action::ContentMerge;
    // The merge runs backwards. To undo revision 6 in a workspace at 9, Base is 6, Ours is 9 and
    // Theirs is 5, so the step from 6 back to 5 is applied on top of 9 and later changes are kept.
    plan.Base = BuildContentReference(*file, Kind::RepositoryRevision, r,
                                      op == "delete" ? Existence::Deleted : Existence::Present);
    plan.Ours = BuildContentReference(*file, Kind::Workspace, current,
                                      file->Has(kDeletedAtHead) ? Existence::Deleted : Existence::Present);
    plan.Theirs = BuildContentReference(*file, Kind::RepositoryRevision, previous,
                                        op == "add" ? Existence::Absent : Existence::Present);
    plan.Result = BuildContentReference(*file, Kind::SessionCheckpoint, 0, Existence::Absent);
    session.Items->push_back(std::move(item));
    snapshot.Items->push_back(std::move(plan));
  }
  if (requireItems && session.Items->empty()) return Refused(ResultCode::FailedParameterValidation);
  if (!session.PlanSnapshots) session.PlanSnapshots.emplace();
  // The session's active plan changes only once the whole source list has been accepted; a refusal
  // above leaves the previous id in place.
  session.ActivePlanSnapshotId = snapshot.SnapshotId;
  session.PlanSnapshots->push_back(std::move(snapshot));
  RecalculateMergeResolutionSessionStats(session);
  return TavrinResult(ResultCode::Ok);
}

// ---- Plan checks ----

bool MergeSessionPlanning::ValidateActivePlan(const MergeResolutionSession& session) const {
  if (session.ActivePlanSnapshotId.IsEmpty() || !session.PlanSnapshots) return false;
  // Reversal plans cover files that have no local operations yet, so membership in the change list
  // cannot be demanded of them and they have their own check.
  if (session.SourceType == MergeResolutionSessionSourceType::ReverseCherryPick)
    return ValidateReverseCherryPickPlan(session);
  const auto* snapshot = FindActivePlanSnapshot(session);
  const auto changeList = host_.WorkspaceChangeList(session.WorkspaceCLId);
  if (!snapshot || !changeList) return false;
  const auto wuids = changeList->GetCopyOfAllFileWUIDs();
  const std::unordered_set<std::uint64_t> files(wuids.begin(), wuids.end());
  for (const auto& plan : ElementsOf(snapshot->Items)) {
    if (!plan) continue;
    // A plan is stale once it belongs to another change list or one of its files has left the
    // list.
    if (plan->WorkspaceChangeListId != session.WorkspaceCLId || !files.contains(plan->WorkspaceFileWUID)) return false;
  }
  return ValidateMoveDependencyGroups(*snapshot);
}

// Recomputes the group id from the present local operations instead of relying on the stored one.
// Both halves must still produce it, so a move that was reverted or redirected on one side fails
// the check.
bool MergeSessionPlanning::ValidateMoveDependencyGroups(const MergeResolutionPlanSnapshot& snapshot) const {
  for (const auto& plan : ElementsOf(snapshot.Items)) {
    if (!plan || !plan->DependencyGroupId || IsBlank(*plan->DependencyGroupId)) continue;
    const auto file = host_.FileByWUID(plan->WorkspaceFileWUID);
    if (!file) return false;
    const FileOperation* operation = nullptr;
    const FileOperationArray ops = host_.LocalFileOps(file->WUID());
    for (const auto& candidate : ops)
      if (GetMergeResolutionDependencyGroupId(file.get(), candidate.get()) == plan->DependencyGroupId) {
        operation = candidate.get();
        break;
      }
    if (!operation) return false;
    const auto& move = operation->MS ? operation->MS : operation->MD;
    const auto link = host_.LinkForPath(file->Name());
    const auto other = move && link ? link->GetWorkspaceFileByRUID(move->UID) : nullptr;
    if (!other) return false;
    bool matched = false;
    // Seen from the other file, the same pair of ids has to come out, which shows that its own
    // operation still points back.
    for (const auto& candidate : host_.LocalFileOps(other->WUID()))
      if (GetMergeResolutionDependencyGroupId(other.get(), candidate.get()) == plan->DependencyGroupId) matched = true;
    if (!matched) return false;
  }
  return true;
}

bool MergeSessionPlanning::ValidateReverseCherryPickPlan(const MergeResolutionSession& session) const {
  const auto* snapshot = FindActivePlanSnapshot(session);
  if (!snapshot || !host_.WorkspaceChangeList(session.WorkspaceCLId)) return false;
  for (const auto& plan : ElementsOf(snapshot->Items)) {
    if (!plan) continue;
    const MergeResolutionSessionItem* item = FindSessionItem(session, plan->SessionItemId);
    if (!item || !plan->ReverseCherryPick || !plan->Base) return false;
    const auto source = host_.SubmittedChangeList(plan->ReverseCherryPick->SourceChangeListId);
    const auto link = LinkOf(plan->Base->Repository, plan->Base->Branch);
    if (!source || !link) return false;
    // The base reference holds the file id and revision of the reversed operation, which together
    // with the intent locate it again in the submitted list.
    const ChangeList::Operation* operation = FindSourceOperation(*source, plan->Base->FileRUID, plan->Base->Revision,
                                                                 plan->ReverseCherryPick->SourceOperationIntent);
    const auto file = operation ? link->GetWorkspaceFileByRUID(plan->Base->FileRUID) : nullptr;
    if (!operation || !file) return false;
    // Ours was planned at this revision. If the file has since been synced to another one, the
    // merge inputs and the supported-case checks no longer apply.
    if (PlannerUnsigned(host_.CurrentRevision(file->WUID())) != item->CurrentRevision) return false;
    if (!host_.LocalFileOps(file->WUID()).empty()) return false;
  }
  return true;
}

// Produces a request that can be handed to Plan again for the same session. The planner tool and
// the auto-merge flag come from the caller, because they are not read from the session.
std::shared_ptr<RequestCreateMergeResolutionSession> MergeSessionPlanning::BuildPlannerRequestFromSession(
    const MergeResolutionSession& session, const std::optional<Tool>& plannerTool, bool tryAutoMerge) {
  auto request = std::make_shared<RequestCreateMergeResolutionSession>();
  request->SourceType = static_cast<std::int32_t>(session.SourceType);
  request->WorkspaceCLId = session.WorkspaceCLId;
  request->Summary = session.Summary;
  request->PlannerTool = plannerTool;
  request->TryAutoMerge = tryAutoMerge;
  if (session.SourceType == MergeResolutionSessionSourceType::ReverseCherryPick)
    if (const auto* snapshot = FindActivePlanSnapshot(session))
      for (const auto& plan : ElementsOf(snapshot->Items))
        if (plan && plan->ReverseCherryPick) {
          // One planning run writes the same source change list into all its entries, so the first
          // one found is enough.
          request->SourceChangeListId = plan->ReverseCherryPick->SourceChangeListId;
          break;
        }
  return request;
}

}  // namespace tavrin
