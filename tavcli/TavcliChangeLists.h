#pragma once
// The workspace change-list and submit commands of tavcli: create-workspace-cl, list-workspace-cls,
// show-workspace-cl, edit-workspace-cl, delete-workspace-cl, submit-changelist and submit-files.
// Each checks its options (usage errors on standard error, exit 2, before any workspace is
// touched), binds the workspace through the program's binding step, sends its request through the
// status runner, unloads the workspace on every path after binding and returns the exit code.
#include "tavcli/Tavcli.h"

namespace tavrin::changelist_commands {

int ExecuteCreateChangelist(TAVCLI& program, const TAVCLI::ParsedArgs& args);
int ExecuteListChangelists(TAVCLI& program, const TAVCLI::ParsedArgs& args);
int ExecuteShowChangelist(TAVCLI& program, const TAVCLI::ParsedArgs& args);
int ExecuteEditChangelist(TAVCLI& program, const TAVCLI::ParsedArgs& args);
int ExecuteDeleteChangelist(TAVCLI& program, const TAVCLI::ParsedArgs& args);
int ExecuteSubmitWorkspaceChangelist(TAVCLI& program, const TAVCLI::ParsedArgs& args);
int ExecuteSubmitWorkspaceFiles(TAVCLI& program, const TAVCLI::ParsedArgs& args);

void PrintHelpCreateChangelist();
void PrintHelpListChangelists();
void PrintHelpShowChangelist();
void PrintHelpEditChangelist();
void PrintHelpDeleteChangelist();
void PrintHelpSubmitWorkspaceChangelist();
void PrintHelpSubmitWorkspaceFiles();

// Adds the seven commands to the command table.
void AddCommands(TAVCLI& program, TAVCLI::CommandMap& map);

}  // namespace tavrin::changelist_commands
