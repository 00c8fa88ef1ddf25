#pragma once
// The history and revision commands of tavcli: history (of files, a folder or the workspace root),
// show-revision (one submitted change list with its operations) and undo-revision (the inverse
// operations of a submitted change list in a workspace change list). Each checks its options
// first, binds the workspace, sends its request through the status runner, unloads the workspace on
// every path after binding and returns the exit code.
#include <optional>
#include <string>

#include "WorkspaceHelper/WorkspaceHelper.h"
#include "tavcli/Tavcli.h"

namespace tavrin::history_commands {

int ExecuteHistory(TAVCLI& program, const TAVCLI::ParsedArgs& args);
int ExecuteShowRevision(TAVCLI& program, const TAVCLI::ParsedArgs& args);
int ExecuteUndoRevision(TAVCLI& program, const TAVCLI::ParsedArgs& args);

void PrintHelpHistory();
void PrintHelpShowRevision();
void PrintHelpUndoRevision();

// One line of a history listing; `detailed` adds the operation and the revision.
std::string FormatHistoryEntry(const WorkspaceHelper::GetHistoryResult::HistoryEntry& entry, bool detailed);

// Adds the three commands to the command table.
void AddCommands(TAVCLI& program, TAVCLI::CommandMap& map);

}  // namespace tavrin::history_commands
