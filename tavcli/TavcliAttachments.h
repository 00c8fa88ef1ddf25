#pragma once
// The attachment commands of tavcli: list-attachments, upload-attachment, download-attachment and
// delete-attachment. Each reads its target (repo: a submitted change list, workspace-cl: a
// workspace change list, stash: a stash revision) and hands over to the handler of that target,
// which checks its options in a fixed order (usage errors on standard error, exit 2, before any
// workspace is touched), binds the workspace, runs one request through the status runner,
// unloads the workspace and returns the exit code.
#include "tavcli/Tavcli.h"

namespace tavrin::attachment_commands {

int ExecuteListAttachments(TAVCLI& program, const TAVCLI::ParsedArgs& args);
int ExecuteUploadAttachment(TAVCLI& program, const TAVCLI::ParsedArgs& args);
int ExecuteDownloadAttachment(TAVCLI& program, const TAVCLI::ParsedArgs& args);
int ExecuteDeleteAttachment(TAVCLI& program, const TAVCLI::ParsedArgs& args);

void PrintHelpListAttachments();
void PrintHelpUploadAttachment();
void PrintHelpDownloadAttachment();
void PrintHelpDeleteAttachment();

// Adds the four commands to the command table.
void AddCommands(TAVCLI& program, TAVCLI::CommandMap& map);

}  // namespace tavrin::attachment_commands
