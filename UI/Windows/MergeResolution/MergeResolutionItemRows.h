#pragma once
// MergeResolutionItemRows: how the merge-resolution window turns a session item into a row: the
// texts of states, intents, resolutions and planners, the compare and merge tool chosen for a
// file, and the rules that decide which actions a row offers. Everything here reads the session
// copy, the user's tool list and the workspace folder it is given and nothing else, so the rules
// can be checked on their own.
//
// Thread contract: any thread (texts are looked up in the language in force).
#include <QString>

#include <optional>
#include <string>

#include "TavrinSCM/repository/DiffMergeTools.h"
#include "TavrinSCM/repository/MergeResolution.h"
#include "UI/Windows/MergeResolution/SessionItemView.h"

namespace tavrin {

class MergeResolutionItemRows {
 public:
  // What a row is built against: the session copy the window shows (may be null), the user's
  // compare and merge tools (may be null) and the workspace folder ("" without a workspace).
  struct Context {
    const MergeResolutionSession* Session = nullptr;
    const DiffMergeTools* Tools = nullptr;
    std::string WorkspaceRoot;
  };

  static SessionItemView BuildItemView(const MergeResolutionSessionItem& item, const Context& context);

  // The plan item of the session's active plan for the session item; null without a session, for
  // the all-zero id or when the plan has none.
  static const MergeResolutionPlanItem* GetActivePlanItem(const MergeResolutionSession* session, const Guid& itemId);

  // The planner's tool: the one for ".txt", else the favourite; null without tools.
  static const Tool* GetSelectedPlannerTool(const DiffMergeTools* tools);
  // The tool for the file: the one listing its extension, else the planner's tool (also for a
  // blank path); null without tools.
  static const Tool* GetPreferredMergeToolForFile(const DiffMergeTools* tools, const std::optional<std::string>& path);
  // A tool with a merge program and merge arguments that are not blank.
  static bool CanAttemptMerge(const Tool* tool);
  // A compare tool by the rule every view shares (DeskClientUtils::IsCompareTool: a program that
  // is not blank, arguments present though they may be empty).
  static bool CanAttemptCompare(const Tool* tool);
  // True when the tool's compare arguments name %FILE2% before %FILE1% (ignoring case).
  static bool DoesCompareToolUseFile2AsLeft(const Tool* tool);

  // The item's file under the workspace folder (leading "/" and "\" removed); "" without a
  // folder or for a blank path.
  static std::string GetWorkspaceFilePath(const std::string& workspaceRoot, const std::optional<std::string>& relative);
  // Which comparisons an item allows, from its revisions and the files that exist now.
  static bool CanShowCompareWorkspaceCurrentVsTarget(const MergeResolutionSessionItem& item,
                                                     const std::string& workspaceRoot);
  static bool CanShowCompareMergedVsTarget(const MergeResolutionSessionItem& item);
  static bool CanShowCompareMergedVsWorkspaceCurrent(const MergeResolutionSessionItem& item,
                                                     const std::string& workspaceRoot);

  // Texts; a value without a text of its own shows as its number.
  static QString GetStatusText(MergeResolutionItemStatus status);
  static QString GetOperationIntentText(MergeResolutionOperationIntent intent);
  // "" for None and for values above MergeContent.
  static QString GetStructuralResolutionText(MergeResolutionStructuralResolution resolution);
  // "-" for an item not resolved, else the text of the strategy that resolved it.
  static QString GetResolutionText(const MergeResolutionSessionItem& item);
  static QString GetPlannerText(MergeResolutionSessionSourceType sourceType);
};

}  // namespace tavrin
