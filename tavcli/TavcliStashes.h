#pragma once
// The stash commands of tavcli: list-stashes, stash-changelist, show-stash, edit-stash,
// delete-stash and retrieve-stash. Each checks its options (usage errors on standard error, exit 2,
// before any workspace is touched), binds the workspace through the program's binding step, sends
// its request through the status runner, unloads the workspace on every path after binding and
// returns the exit code. Also the choice of one stash revision from the id, scope and revision
// options, which the stash-attachment commands share.
#include <string>

#include "TavrinSCM/repository/Stash.h"
#include "tavcli/Tavcli.h"

namespace tavrin {
class WorkspaceHelper;
}

namespace tavrin::stash_commands {

int ExecuteListStashes(TAVCLI& program, const TAVCLI::ParsedArgs& args);
int ExecuteStashChangelist(TAVCLI& program, const TAVCLI::ParsedArgs& args);
int ExecuteShowStash(TAVCLI& program, const TAVCLI::ParsedArgs& args);
int ExecuteEditStash(TAVCLI& program, const TAVCLI::ParsedArgs& args);
int ExecuteDeleteStash(TAVCLI& program, const TAVCLI::ParsedArgs& args);
int ExecuteRetrieveStash(TAVCLI& program, const TAVCLI::ParsedArgs& args);

void PrintHelpListStashes();
void PrintHelpStashChangelist();
void PrintHelpShowStash();
void PrintHelpEditStash();
void PrintHelpDeleteStash();
void PrintHelpRetrieveStash();

// The stash revision the options scope, id and revision (a number: 0 the latest) choose, on the
// workspace the caller loaded: 0 with the revision, else the exit code (the reason written on
// standard error). Neither binds nor unloads the workspace.
int ResolveStashRevisionFromArgs(const TAVCLI::ParsedArgs& args, WorkspaceHelper* helper, StashChangeList& revision);

// The placeholder-aware texts the stash listings share.
std::string FormatStashTime(std::int64_t ticks);
std::string ScopeLabel(const StashChangeList& stash);

// Adds the six commands to the command table.
void AddCommands(TAVCLI& program, TAVCLI::CommandMap& map);

}  // namespace tavrin::stash_commands
