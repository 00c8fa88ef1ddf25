// host-workspace: the line loop, the built-in commands, the dispatch to the WorkspaceHelper and the
// log lines with their secrets masked.
#include "tavcli/integration/WorkspaceHost.h"

#include <exception>

#include "Common/Json/JsonElement.h"
#include "Common/Json/JsonUtils.h"
#include "Common/base/LogManager.h"
#include "Common/base/Version.h"
#include "Common/text/WhiteSpace.h"
#include "WorkspaceHelper/WorkspaceHelper.h"
#include "tavcli/TavcliConsole.h"
#include "tavcli/TavcliSettings.h"

namespace tavrin {

// Each input line goes through TryProcessHostWorkspaceInputLine, which sorts it into end of input,
// over-long, blank, stop word or request and returns a LineOutcome that the loop in
// ExecuteHostWorkspace acts on. A request is logged in masked form, deserialized into a
// HostCommand through the contract below and handed to Dispatch, whose string becomes the reply
// line. A line that does not deserialize and a standard exception from a command become replies
// too, so the loop goes on after them. The single WorkspaceHelper carries the loaded workspace
// from one request to the next, so it is initialised before the first read.
TAVRIN_JSON_CONTRACT(TAVCLI::HostCommand) {
  using R = TAVCLI::HostCommand;
  // Built once, on the first call, and kept until the process ends, so the returned reference
  // stays valid.
  static const json::TypeInfo& info =
      json::RecordContract<R>("HostCommand").Member("Command", &R::Command).Member("Payload", &R::Payload).Build();
  return info;
}

namespace workspace_host {

namespace {

constexpr std::string_view kSecretMask = "***";

void Log(std::string_view level, std::string_view message) { LogManager::Write(TAVCLI::kLoggerName, level, message); }

bool IsSecretName(std::string_view name) {
  return json::EqualsIgnoreCase(name, "Password") || json::EqualsIgnoreCase(name, "ClientCertificatePFXPwd");
}

// Masks the values of secret members at every depth.
void MaskSecrets(json::Element& element) {
  for (auto& item : element.Items()) MaskSecrets(item);
  for (auto& member : element.Members()) {
    // A secret's whole value is replaced, even an object or array, so nothing beneath it needs a
    // visit.
    if (IsSecretName(member.Name))
      member.Value = json::Element::String(std::string(kSecretMask));
    else
      MaskSecrets(member.Value);
  }
}

// Compares the whole trimmed line before any JSON is parsed: the stop words are bare words, not
// requests.
bool IsStopWord(std::string_view trimmed) {
  return json::EqualsIgnoreCase(trimmed, "exit") || json::EqualsIgnoreCase(trimmed, "stop");
}

// Command names are matched exactly, case included. Some helper calls return a result that is
// serialized here, others return the reply text itself.
std::string Dispatch(WorkspaceHelper& helper, const TAVCLI::HostCommand& command) {
  const std::string name = command.Command.value_or(std::string());
  const std::string payload = command.Payload.value_or(std::string());
  if (command.Command) {
    if (name == "hello") return WorkspaceHelper::SerializeReply(TavrinResult(ResultCode::Ok, "Hello there!"));
    if (name == "LoadWorkspace" || name == "Connect")
      return WorkspaceHelper::SerializeReply(helper.LoadWorkspace(payload));
    if (name == "version") return Utils::SerializeObjectToJsonString(Version());
    if (name == "UnloadWorkspace") return helper.UnloadWorkspace();
    if (name == "GetAvailableWorkspacesByPath") return helper.GetAvailableWorkspacesByPath_S(payload);
  }
  // Every other name is the helper's to answer; a missing Command reaches it as an empty name.
  return WorkspaceHelper::SerializeReply(*helper.ProcessRequest(name, payload));
}

}  // namespace

// The payload is JSON inside a JSON string, so it is parsed, masked and put back as text before
// the outer pass: a Payload of {"Password":"p"} is logged as {"Password":"***"}.
std::optional<std::string> MaskedLineForLog(std::string_view line) {
  auto element = json::Element::TryParse(line);
  if (!element) return std::nullopt;
  for (auto& member : element->Members()) {
    if (!json::EqualsIgnoreCase(member.Name, "Payload") || member.Value.IsNull()) continue;
    if (!member.Value.IsString()) continue;  // not a request; masked below like the rest
    auto payload = json::Element::TryParse(member.Value.Text());
    // One unreadable payload withholds the whole line, since a secret in plain text could not be
    // found by member name.
    if (!payload) return std::nullopt;
    MaskSecrets(*payload);
    member.Value = json::Element::String(payload->ToJson());
  }
  // Covers the members beside Payload, and a Payload sent as an object instead of a string.
  MaskSecrets(*element);
  return element->ToJson();
}

std::string InvalidCommandFormatReply() {
  return WorkspaceHelper::SerializeReply(TavrinResult(ResultCode::InvalidParameters, "Invalid command format."));
}

LineOutcome TryProcessHostWorkspaceInputLine(WorkspaceHelper& helper, const line_channel::LineReader::Line& line) {
  using Kind = line_channel::LineReader::Line::Kind;
  LineOutcome outcome;
  if (line.Type == Kind::End) {
    outcome.Stop = true;
    return outcome;
  }
  // Only the length is used here; the reply keeps the client's count of requests and replies in
  // step.
  if (line.Type == Kind::TooLong) {
    Log(LogManager::kError, "Received a line of " + std::to_string(line.Length) + " bytes, longer than the limit");
    outcome.HasReply = true;
    outcome.Reply = InvalidCommandFormatReply();
    return outcome;
  }
  const std::string_view trimmed = TrimBlank(line.Text);
  if (trimmed.empty()) {
    Log(LogManager::kInfo, "Ignored an empty line");
    return outcome;
  }
  if (IsStopWord(trimmed)) {
    Log(LogManager::kInfo, "Received " + std::string(trimmed));
    Log(LogManager::kInfo, "Exiting Host-Workspace (exit called)");
    outcome.Stop = true;
    return outcome;
  }
  // Logged before the command runs, so the request is on record even if the command fails.
  if (auto masked = MaskedLineForLog(line.Text))
    Log(LogManager::kInfo, "Received " + *masked);
  else
    Log(LogManager::kInfo, "Received a line of " + std::to_string(line.Length) + " bytes");

  // From here on every path answers, with a result or an error.
  outcome.HasReply = true;
  auto command = Utils::DeserializeFromJsonString<TAVCLI::HostCommand>(trimmed);
  if (!command) {
    Log(LogManager::kError, "Failed to de-serialize command");
    outcome.Reply = InvalidCommandFormatReply();
    return outcome;
  }
  Log(LogManager::kInfo, "Command name: " + command->Command.value_or(std::string()));
  try {
    outcome.Reply = Dispatch(helper, *command);
  } catch (const std::exception& e) {
    outcome.Reply = WorkspaceHelper::SerializeReply(TavrinResult(ResultCode::Exception, std::string(e.what())));
  }
  Log(LogManager::kInfo, "Returning: " + outcome.Reply);
  return outcome;
}

int ExecuteHostWorkspace(TAVCLI&, const TAVCLI::ParsedArgs&) {
  Log(LogManager::kInfo, "Entering Host-Workspace");
  WorkspaceHelper& helper = WorkspaceHelper::GetInstance();
  helper.Init();
  {
    // The reader uses the input's descriptor, so it is declared after the input and destroyed
    // before it. The block closes all three before the workspace is unloaded.
    line_channel::ProtocolInput input;
    line_channel::ProtocolOutput output;
    line_channel::LineReader reader(input.Descriptor(), TavcliSettings::MaxProtocolLineBytes());
    for (;;) {
      const LineOutcome outcome = TryProcessHostWorkspaceInputLine(helper, reader.Next());
      if (outcome.Stop) break;
      if (outcome.HasReply) output.WriteLine(outcome.Reply);
    }
  }
  if (helper.LoadedWorkspace()) helper.UnloadWorkspace();
  return 0;
}

void PrintHelpHostWorkspace() {
  Console::OutLines({"Usage:", "  TAVCLI host-workspace", "",
                     "Notes:", "  - Legacy long-lived JSONL protocol kept for existing integrations.",
                     "  - Reads JSONL requests from stdin and writes JSONL responses to stdout.",
                     "  - Runs until a request with command 'exit' or 'stop' is received.",
                     "  - For new long-lived integrations, prefer 'mcp'.", ""});
}

void AddCommands(TAVCLI& program, TAVCLI::CommandMap& map) {
  program.AddCommand(map, "host-workspace", &ExecuteHostWorkspace, &PrintHelpHostWorkspace,
                     TAVCLI::SharedOptions::None);
}

}  // namespace workspace_host
}  // namespace tavrin
