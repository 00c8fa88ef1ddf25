#pragma once
// host-workspace: tavcli as a long-lived workspace host for programs that integrate with a
// workspace. One JSON line in (a TAVCLI::HostCommand), one compact JSON reply line out, strictly
// in turn on one thread, until "exit" or "stop" or the end of input; the workspace is unloaded at
// the end. Standard output carries nothing but reply lines.
#include <optional>
#include <string>
#include <string_view>

#include "tavcli/Tavcli.h"
#include "tavcli/integration/LineChannel.h"

namespace tavrin {
class WorkspaceHelper;
}

namespace tavrin::workspace_host {

int ExecuteHostWorkspace(TAVCLI& program, const TAVCLI::ParsedArgs& args);
void PrintHelpHostWorkspace();

// What one input line gives: whether a reply is to be written, the reply, whether to stop.
struct LineOutcome {
  bool HasReply = false;
  std::string Reply;
  bool Stop = false;
};
LineOutcome TryProcessHostWorkspaceInputLine(WorkspaceHelper& helper, const line_channel::LineReader::Line& line);

// The text a "Received " log line shows for an input line: the line with the values of every
// member named Password or ClientCertificatePFXPwd (any case, at any depth, inside the JSON text
// of its Payload too) masked; nothing when the line or its payload is not JSON, so that its
// content cannot be shown safely.
std::optional<std::string> MaskedLineForLog(std::string_view line);

// The reply to a line that is not a request: InvalidParameters, "Invalid command format.".
std::string InvalidCommandFormatReply();

// Adds the command to the command table.
void AddCommands(TAVCLI& program, TAVCLI::CommandMap& map);

}  // namespace tavrin::workspace_host
