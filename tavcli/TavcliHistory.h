#pragma once
// The history and revision commands of tavcli: history (of files, a folder or the workspace root)
// and show-revision (one submitted change list with its operations). Both check their options
// first, bind the workspace, send their request through the status runner, unload the workspace on
// every path after binding and return the exit code.
#include <optional>
#include <string>

#include "WorkspaceHelper/WorkspaceHelper.h"
#include "tavcli/Tavcli.h"

namespace tavrin::history_commands {

int ExecuteHistory(TAVCLI& program, const TAVCLI::ParsedArgs& args);
int ExecuteShowRevision(TAVCLI& program, const TAVCLI::ParsedArgs& args);

void PrintHelpHistory();
void PrintHelpShowRevision();

// UTC ticks as local "yyyy-MM-dd HH:mm:ss"; nothing for 0 or a stamp that cannot be shown.
std::optional<std::string> LocalTimeText(std::uint64_t ticks);

// One line of a history listing; `detailed` adds the operation and the revision.
std::string FormatHistoryEntry(const WorkspaceHelper::GetHistoryResult::HistoryEntry& entry, bool detailed);

// Adds the two commands to the command table.
void AddCommands(TAVCLI& program, TAVCLI::CommandMap& map);

}  // namespace tavrin::history_commands
