/*
 * Turns one session item into the texts and action flags of a row. BuildItemView is the entry
 * point: it finds the item's plan entry, picks a tool by the file's path, tests which files exist
 * on disk, and combines the three into a SessionItemView. The other methods are the single rules
 * it applies. No state is kept between calls, so a row shows the session and the disk as they were
 * when it was built and must be built again after either changes.
 */
#include "UI/Windows/MergeResolution/MergeResolutionItemRows.h"

#include <filesystem>

#include "Common/text/WhiteSpace.h"
#include "UI/DeskClientUtils.h"
#include "UI/Localization/UIText.h"
#include "Workspace/merge/MergeSessionStorage.h"

namespace tavrin {

namespace {

namespace fs = std::filesystem;
using Intent = MergeResolutionOperationIntent;
using Structural = MergeResolutionStructuralResolution;

// Callers rely on this test before they dereference the optional: false means there is a value and
// it is not blank.
bool BlankOrAbsent(const std::optional<std::string>& text) { return !text || IsBlank(*text); }

// The error_code overload makes a path that cannot be examined count as missing instead of
// throwing. A folder does not count as a file.
bool IsExistingWorkspaceFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

QString Key(const char* key) { return QString::fromStdString(UIText::GetByKey(key)); }

// Fallback for a value with no text of its own: an unlisted value 9 shows as "9". The cast is
// needed because a scoped enum does not convert to a number by itself.
template <typename Enum>
QString Number(Enum value) {
  return QString::number(static_cast<std::int32_t>(value));
}

}  // namespace

const MergeResolutionPlanItem* MergeResolutionItemRows::GetActivePlanItem(const MergeResolutionSession* session,
                                                                          const Guid& itemId) {
  // The empty id is refused before the search, so an item without an id cannot match a plan item
  // that also lacks one.
  if (!session || itemId.IsEmpty()) return nullptr;
  return FindActivePlanItem(*session, itemId);
}

const Tool* MergeResolutionItemRows::GetSelectedPlannerTool(const DiffMergeTools* tools) {
  if (!tools) return nullptr;
  if (const Tool* tool = tools->GetDiffTool(".txt")) return tool;
  // The list may be absent or empty, and its first entry may be unset, so each is tested in turn.
  // The result points at the entry inside the list and must not be used after the list is changed
  // or freed.
  if (tools->DiffTools && !tools->DiffTools->empty() && tools->DiffTools->front()) return &*tools->DiffTools->front();
  return nullptr;
}

const Tool* MergeResolutionItemRows::GetPreferredMergeToolForFile(const DiffMergeTools* tools,
                                                                  const std::optional<std::string>& path) {
  if (!tools) return nullptr;
  if (BlankOrAbsent(path)) return GetSelectedPlannerTool(tools);
  // Example: for "art/logo.png" with no tool listing that extension, the result is the tool for
  // ".txt", or failing that the first tool in the list.
  if (const Tool* tool = tools->GetDiffTool(*path)) return tool;
  return GetSelectedPlannerTool(tools);
}

bool MergeResolutionItemRows::CanAttemptMerge(const Tool* tool) {
  return tool && !BlankOrAbsent(tool->MergeExecutable) && !BlankOrAbsent(tool->MergeArguments);
}

bool MergeResolutionItemRows::CanAttemptCompare(const Tool* tool) { return DeskClientUtils::IsCompareTool(tool); }

// Example: "%FILE2% %FILE1%" gives second = 0 and first = 8, so true; the reverse order gives
// false. Both must be found: a missing name gives -1, which would otherwise compare as coming
// first.
bool MergeResolutionItemRows::DoesCompareToolUseFile2AsLeft(const Tool* tool) {
  if (!tool || BlankOrAbsent(tool->CompareArguments)) return false;
  const QString arguments = QString::fromStdString(*tool->CompareArguments);
  const auto first = arguments.indexOf(QStringLiteral("%FILE1%"), 0, Qt::CaseInsensitive);
  const auto second = arguments.indexOf(QStringLiteral("%FILE2%"), 0, Qt::CaseInsensitive);
  return first >= 0 && second >= 0 && second < first;
}

std::string MergeResolutionItemRows::GetWorkspaceFilePath(const std::string& workspaceRoot,
                                                          const std::optional<std::string>& relative) {
  if (workspaceRoot.empty() || BlankOrAbsent(relative)) return {};
  // Leading separators have to go because joining a folder with an absolute path discards the
  // folder: "/ws" joined with "/src/a.txt" would give "/src/a.txt". Stripped, it gives
  // "/ws/src/a.txt".
  const std::size_t start = relative->find_first_not_of("/\\");
  const std::string inner = start == std::string::npos ? std::string() : relative->substr(start);
  // The normalising works on the text alone, so the file need not exist; callers test for that
  // separately.
  return (fs::path(workspaceRoot) / inner).lexically_normal().string();
}

// A target revision of 0 rules the comparison out. The cheap tests come first, so the disk is read
// only when they pass.
bool MergeResolutionItemRows::CanShowCompareWorkspaceCurrentVsTarget(const MergeResolutionSessionItem& item,
                                                                     const std::string& workspaceRoot) {
  return item.TargetRevision != 0 && !BlankOrAbsent(item.WorkspaceRelativePath) &&
         IsExistingWorkspaceFile(GetWorkspaceFilePath(workspaceRoot, item.WorkspaceRelativePath));
}

// The merge output path is used as it stands and is not joined to the workspace folder.
bool MergeResolutionItemRows::CanShowCompareMergedVsTarget(const MergeResolutionSessionItem& item) {
  return item.TargetRevision != 0 && !BlankOrAbsent(item.MergeOutputFile) &&
         IsExistingWorkspaceFile(*item.MergeOutputFile);
}

// Compares two files on disk, so unlike the other two rules it does not ask for a target revision.
bool MergeResolutionItemRows::CanShowCompareMergedVsWorkspaceCurrent(const MergeResolutionSessionItem& item,
                                                                     const std::string& workspaceRoot) {
  return !BlankOrAbsent(item.MergeOutputFile) && IsExistingWorkspaceFile(*item.MergeOutputFile) &&
         !BlankOrAbsent(item.WorkspaceRelativePath) &&
         IsExistingWorkspaceFile(GetWorkspaceFilePath(workspaceRoot, item.WorkspaceRelativePath));
}

// The switch has no default, so a compiler that checks enum switches can point out a new state
// that lacks a text. Until it has one, the number below is shown.
QString MergeResolutionItemRows::GetStatusText(MergeResolutionItemStatus status) {
  switch (status) {
    case MergeResolutionItemStatus::Pending:
      return Key("MergeResolutionSessionWnd_State_Pending");
    case MergeResolutionItemStatus::InProgress:
      return Key("MergeResolutionSessionWnd_State_InProgress");
    case MergeResolutionItemStatus::Resolved:
      return Key("MergeResolutionSessionWnd_State_Resolved");
    case MergeResolutionItemStatus::Failed:
      return Key("MergeResolutionSessionWnd_State_Failed");
  }
  return Number(status);
}

QString MergeResolutionItemRows::GetOperationIntentText(MergeResolutionOperationIntent intent) {
  switch (intent) {
    case Intent::Unknown:
      return Key("MergeResolutionSessionWnd_Intent_Unknown");
    case Intent::NoOp:
      return Key("MergeResolutionSessionWnd_Intent_NoOp");
    case Intent::Add:
      return Key("MergeResolutionSessionWnd_Intent_Add");
    case Intent::Edit:
      return Key("MergeResolutionSessionWnd_Intent_Edit");
    case Intent::Delete:
      return Key("MergeResolutionSessionWnd_Intent_Delete");
    case Intent::Rename:
      return Key("MergeResolutionSessionWnd_Intent_Rename");
    case Intent::Move:
      return Key("MergeResolutionSessionWnd_Intent_Move");
  }
  return Number(intent);
}

// An empty result tells BuildItemView that no structural choice was made, and it then shows the
// strategy text instead.
QString MergeResolutionItemRows::GetStructuralResolutionText(MergeResolutionStructuralResolution resolution) {
  switch (resolution) {
    case Structural::KeepDeletion:
      return Key("MergeResolutionSessionWnd_Resolution_KeepDeletion");
    case Structural::PreserveLocalAsAdd:
      return Key("MergeResolutionSessionWnd_Resolution_PreserveLocal");
    case Structural::PreserveLocalAsEdit:
      return Key("MergeResolutionSessionWnd_Resolution_PreserveLocalContent");
    case Structural::KeepServer:
      return Key("MergeResolutionSessionWnd_Resolution_KeepServer");
    case Structural::MergeContent:
      return Key("MergeResolutionSessionWnd_Resolution_MergedContent");
    case Structural::None:
      break;
  }
  return {};
}

QString MergeResolutionItemRows::GetResolutionText(const MergeResolutionSessionItem& item) {
  // StrategyUsed is read only for a resolved item; in other states it says nothing about an
  // outcome.
  if (item.Status != MergeResolutionItemStatus::Resolved) return QStringLiteral("-");
  switch (item.StrategyUsed) {
    case MergeResolutionStrategy::Auto:
      return Key("MergeResolutionSessionWnd_Strategy_Auto");
    case MergeResolutionStrategy::ThreeWay:
      return Key("MergeResolutionSessionWnd_Strategy_ThreeWay");
    case MergeResolutionStrategy::ManualCompare:
      return Key("MergeResolutionSessionWnd_Button_Merge");
    case MergeResolutionStrategy::ForcedRevision:
      return Key("MergeResolutionSessionWnd_Button_UseTarget");
    case MergeResolutionStrategy::UseCurrent:
      return Key("MergeResolutionSessionWnd_Button_UseCurrent");
  }
  return Number(item.StrategyUsed);
}

QString MergeResolutionItemRows::GetPlannerText(MergeResolutionSessionSourceType sourceType) {
  switch (sourceType) {
    case MergeResolutionSessionSourceType::ReverseCherryPick:
      return Key("MergeResolutionSessionWnd_Planner_ReverseCherryPick");
    case MergeResolutionSessionSourceType::AdvanceToLatest:
      return Key("MergeResolutionSessionWnd_Planner_AdvanceToLatest");
    case MergeResolutionSessionSourceType::ManualAdHoc:
      return Key("MergeResolutionSessionWnd_Planner_ManualAdHoc");
  }
  return Number(sourceType);
}

// Three inputs decide the row: the status, which hides the resolving actions once the item is
// resolved; the plan, which says what kind of conflict it is; and the tool, which limits the
// merges and comparisons that can be run.
SessionItemView MergeResolutionItemRows::BuildItemView(const MergeResolutionSessionItem& item, const Context& context) {
  const bool resolved = item.Status == MergeResolutionItemStatus::Resolved;
  const MergeResolutionPlanItem* plan = GetActivePlanItem(context.Session, item.ItemId);
  // An item the plan does not describe is treated as a plain content merge.
  const bool contentMerge = !plan || plan->RequiredAction == MergeResolutionRequiredAction::ContentMerge;
  // The order matters: local intent first, incoming second. Edit against Delete means the file was
  // edited here and deleted by the incoming side. Without a plan item every pair is false, so the
  // actions for structural conflicts stay hidden.
  auto conflict = [plan](Intent local, Intent incoming) {
    return plan && plan->LocalIntent == local && plan->IncomingIntent == incoming;
  };
  const bool editVsDelete = conflict(Intent::Edit, Intent::Delete);
  const bool deleteVsEdit = conflict(Intent::Delete, Intent::Edit);
  const bool addVsAddOrEdit = conflict(Intent::Add, Intent::Add) || conflict(Intent::Add, Intent::Edit);
  const bool addVsDelete = conflict(Intent::Add, Intent::Delete);

  const Tool* tool = GetPreferredMergeToolForFile(context.Tools, item.WorkspaceRelativePath);
  const bool threeWay = DiffMergeTools::CanAttemptThreeWayMerge(tool);
  const bool canMerge = CanAttemptMerge(tool);
  const bool canCompare = CanAttemptCompare(tool);
  // canCompare is tested first, so no file is looked up on disk when the tool cannot compare. One
  // possible comparison is enough to show the menu.
  const bool anyCompare = canCompare && (CanShowCompareWorkspaceCurrentVsTarget(item, context.WorkspaceRoot) ||
                                         CanShowCompareMergedVsTarget(item) ||
                                         CanShowCompareMergedVsWorkspaceCurrent(item, context.WorkspaceRoot));

  SessionItemView row;
  row.ItemId = item.ItemId;
  row.File = QString::fromStdString(item.WorkspaceRelativePath.value_or(std::string()));
  if (plan)
    row.Intent = GetOperationIntentText(plan->LocalIntent) + QStringLiteral(" / ") +
                 GetOperationIntentText(plan->IncomingIntent);
  row.State = GetStatusText(item.Status);
  // The first text that applies wins: the plan's automatic no-op, then a structural choice, then
  // the strategy. An unresolved item with neither of the first two ends up as "-".
  if (plan && plan->RequiredAction == MergeResolutionRequiredAction::AutomaticNoOp)
    row.Resolution = Key("MergeResolutionSessionWnd_Resolution_NoActionRequired");
  else if (const QString structural = GetStructuralResolutionText(item.StructuralResolution); !structural.isEmpty())
    row.Resolution = structural;
  else
    row.Resolution = GetResolutionText(item);
  row.CurrentRevision = QString::number(item.CurrentRevision);
  row.TargetRevision = QString::number(item.TargetRevision);

  const bool reverseCherryPick =
      context.Session && context.Session->SourceType == MergeResolutionSessionSourceType::ReverseCherryPick;
  row.ShowActionAutoMerge = !resolved && contentMerge && DiffMergeTools::CanAttemptAutoMerge(tool);
  row.ShowActionThreeWayMerge = !resolved && contentMerge && threeWay;
  // For a content merge the plain merge only stands in for a tool that cannot merge three ways, so
  // the two buttons never appear together on that ground. Add against Add or Edit offers it even
  // when the tool can merge three ways.
  row.ShowActionMerge = !resolved && canMerge && ((contentMerge && !threeWay) || addVsAddOrEdit);
  // Offered only when the target is newer: current 7 and target 9 show it, 9 and 9 do not.
  row.ShowActionUseTarget = !resolved && contentMerge && item.TargetRevision > item.CurrentRevision;
  // Not offered in a reverse cherry-pick session, whatever the item's plan says.
  row.ShowActionUseCurrent = !resolved && contentMerge && !reverseCherryPick;
  row.ShowActionCompareMenu = anyCompare;
  // Does not depend on the status: a resolved item can still be reset as long as it has a
  // checkpoint.
  row.ShowActionReset = !BlankOrAbsent(item.CheckpointRef);
  // Each structural conflict gets two of these three choices. Edit against Delete: keep the
  // deletion or preserve the local file. Delete against Edit: keep the deletion or the server's
  // file. Add against Add, Edit or Delete: preserve the local file or keep the server's. Other
  // pairs get none of them.
  row.ShowActionKeepDeletion = !resolved && (editVsDelete || deleteVsEdit);
  row.ShowActionPreserveLocal = !resolved && (editVsDelete || addVsAddOrEdit || addVsDelete);
  row.ShowActionKeepServer = !resolved && (deleteVsEdit || addVsAddOrEdit || addVsDelete);
  return row;
}

}  // namespace tavrin
