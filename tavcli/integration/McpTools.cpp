// The tool catalogue (descriptions and options by command name), the tools/list form, and one
// tool call: arguments to a command line, the handler run with its console captured.
#include "tavcli/integration/McpTools.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>

#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "tavcli/integration/LineChannel.h"

namespace tavrin::mcp {

namespace fs = std::filesystem;
using json::Element;

namespace {

// One row of the tool table: a trailing "!" marks a required option. The local workspace commands
// (delete-workspace, list-workspaces, show-workspace-settings) take no log-in options, which a call
// would have refused; delete-workspace uses only the saved log-in, to close what the workspace left
// open on its server.
struct ToolRow {
  const char* Description;
  // True adds every name of TAVCLI::LoginOptionNames() in front of the row's own options, so login
  // options are not repeated in the rows.
  bool Login;
  // Option names as the command line spells them. The mark is stripped by OptionsOf: "clid!"
  // becomes the required option clid, and "clid" an optional one.
  std::vector<std::string> Options;
};

// Built once, on first use, and only read afterwards. Keys compare without regard to case, as the
// lookups by command name need. A row only describes a command to clients: whether the command
// exists, and which options it accepts, is decided by the command map, so a new or renamed option
// has to be changed here as well.
const std::map<std::string, ToolRow, IgnoreCaseLess>& ToolTable() {
  static const std::map<std::string, ToolRow, IgnoreCaseLess> table = {
      {"add", {"Mark files and directories for add.", true, {"workspace", "file", "files", "directory", "clid"}}},
      {"clean-workspace", {"Clean workspace to a revision.", true, {"workspace", "clid"}}},
      {"create-repo", {"Create a repository.", true, {"repository!"}}},
      {"create-repomap", {"Create a repository map.", true, {"name!", "path!", "repository!", "branch!", "overwrite"}}},
      {"create-user",
       {"Create a user account. requirecert enables trusted-chain validation; usercertthumbprint requires an exact "
        "SHA-256 certificate match independently of chain trust.",
        true,
        {"username!", "loginname!", "auth!", "group!", "groups", "password", "requirecert", "usercertthumbprint"}}},
      {"create-user-group", {"Create a user group.", true, {"group!"}}},
      {"create-workspace",
       {"Create a workspace.",
        true,
        {"name!", "path!", "repomap!", "primaryfsname", "primaryfsendpoint", "secondaryfsname",
         "secondaryfsendpoint"}}},
      {"create-workspace-cl", {"Create a workspace changelist.", true, {"workspace", "description!"}}},
      {"delete", {"Mark files and directories for delete.", true, {"workspace", "file", "files", "directory", "clid"}}},
      {"delete-attachment",
       {"Delete attachment for target.", true, {"workspace", "target!", "clid", "id", "stash-scope", "key!"}}},
      {"delete-stash", {"Delete a stash.", true, {"workspace", "id!", "scope"}}},
      {"delete-user", {"Delete a user account.", true, {"username!"}}},
      {"delete-workspace", {"Delete a local workspace.", false, {"workspace!"}}},
      {"delete-workspace-cl", {"Delete a workspace changelist.", true, {"workspace", "clid!"}}},
      {"download-attachment",
       {"Download attachment for target.",
        true,
        {"workspace", "target!", "clid", "id", "stash-scope", "key!", "out", "output"}}},
      {"edit",
       {"Mark files and directories for edit.", true, {"workspace", "file", "files", "directory", "clid", "lock"}}},
      {"edit-oidc",
       {"Edit server OpenID Connect (OIDC) configuration.",
        true,
        {"authority", "clientid", "audience", "scopes", "authorizeendpoint", "tokenendpoint", "redirecturi",
         "requirepkce", "usernameclaim", "issuer", "clockskewseconds", "clear"}}},
      {"edit-repomap", {"Edit a repository map.", true, {"name!", "path", "repository", "branch", "delete-path"}}},
      {"edit-stash",
       {"Edit stash description/access/tags.",
        true,
        {"workspace", "id!", "description", "replace-tag", "tag-value", "scope", "owners", "viewers"}}},
      {"edit-user",
       {"Edit a user account's login name, authentication method, password, or certificate settings. requirecert "
        "changes chain validation; usercertthumbprint independently sets or clears the exact SHA-256 certificate "
        "pin. The display name and group memberships stay unchanged.",
        true,
        {"username!", "loginname", "auth", "password", "requirecert", "usercertthumbprint"}}},
      {"edit-user-groups", {"Edit a user's group memberships.", true, {"username!", "add-groups", "remove-groups"}}},
      {"edit-workspace-cl", {"Edit workspace changelist description.", true, {"workspace", "clid!", "description!"}}},
      {"edit-workspace-settings",
       {"Edit local workspace settings.",
        true,
        {"workspace!", "primaryfsname", "primaryfsendpoint", "secondaryfsname", "secondaryfsendpoint"}}},
      {"export-skills", {"Export embedded TAVCLI skill files to a directory.", false, {"destination!"}}},
      {"hello-agents", {"Show onboarding guidance for AI agents using TAVCLI.", false, {}}},
      {"history", {"List revision history.", true, {"workspace", "file", "files", "directory", "count"}}},
      {"host-workspace", {"Run long-lived workspace JSONL host process.", false, {}}},
      {"list-attachments",
       {"List attachments for target.", true, {"workspace", "target!", "clid", "id", "stash-scope"}}},
      {"list-ops", {"List active file operations.", true, {"workspace", "user", "users", "contains"}}},
      {"list-repomaps", {"List repository maps.", true, {}}},
      {"list-repos", {"List repositories and branches.", true, {}}},
      {"list-stashes", {"List stashed changelists.", true, {"workspace", "scope", "createdby", "repomap", "tags"}}},
      {"list-user-groups", {"List user groups.", true, {}}},
      {"list-users", {"List user accounts.", true, {}}},
      {"list-workspace-cls", {"List workspace changelists.", true, {"workspace", "tags"}}},
      {"list-workspaces", {"List available workspaces.", false, {}}},
      {"login", {"Authenticate and save a binding.", true, {}}},
      {"logout", {"Remove saved login.", false, {}}},
      {"mcp", {"Run TAVCLI as a stdio MCP server.", false, {}}},
      {"move", {"Move one file or directory.", true, {"workspace", "file", "directory", "destination!", "clid"}}},
      {"reconcile",
       {"Reconcile workspace file state.", true, {"workspace", "modified", "missing", "extra", "notlatest"}}},
      {"refresh", {"Refresh a workspace.", true, {"workspace"}}},
      {"retrieve-stash",
       {"Retrieve a stashed changelist.", true, {"workspace", "id!", "boundcl!", "conflicts!", "scope", "revision"}}},
      {"revert",
       {"Revert file and directory operations.", true, {"workspace", "file", "files", "directory", "unchanged"}}},
      {"show-oidc", {"Show server OpenID Connect (OIDC) configuration.", true, {}}},
      {"show-revision", {"Show revision changelist details.", true, {"workspace", "clid!"}}},
      {"show-stash", {"Show stash details.", true, {"workspace", "id!", "scope", "revision"}}},
      {"show-user", {"Show one user account.", true, {"username!"}}},
      {"show-workspace-cl", {"Show workspace changelist details.", true, {"workspace", "clid!"}}},
      {"show-workspace-settings", {"Show local workspace settings.", false, {"workspace"}}},
      {"stash-changelist",
       {"Stash a workspace changelist.",
        true,
        {"workspace", "clid!", "description!", "scope", "id", "owners", "viewers"}}},
      {"status", {"Show login/workspace status.", true, {}}},
      {"submit-changelist", {"Submit a workspace changelist.", true, {"workspace", "clid!", "description!"}}},
      {"submit-files", {"Submit specified files.", true, {"workspace", "file", "files", "description!"}}},
      {"sync", {"Sync files to a revision.", true, {"workspace", "clid", "clfiles", "directory", "destination"}}},
      {"undo-revision",
       {"Create inverse workspace operations for a revision changelist.",
        true,
        {"workspace", "clid!", "target-clid", "description"}}},
      {"upload-attachment",
       {"Upload attachment for target.", true, {"workspace", "target!", "clid", "id", "stash-scope", "file!", "key"}}},
  };
  return table;
}

std::vector<McpOptionSpec> OptionsOf(std::string_view tool, const ToolRow& row) {
  std::vector<McpOptionSpec> options;
  if (row.Login) {
    // Only the login tool itself must name the server and the user; for the other tools these stay
    // optional like the rest of the login options.
    const bool login = NameComparison::EqualsIgnoreCase(tool, "login");
    // A tool takes all of the login options or none.
    for (const auto& name : TAVCLI::LoginOptionNames())
      options.push_back({name, login && (name == "server" || name == "user")});
  }
  for (const auto& option : row.Options) {
    // For example "repository!" gives {repository, true} and "overwrite" gives {overwrite, false}.
    // The empty check must come first, because back() on an empty string is undefined.
    const bool required = !option.empty() && option.back() == '!';
    options.push_back({required ? option.substr(0, option.size() - 1) : option, required});
  }
  return options;
}

Element TypedProperty(const char* type, const char* description) {
  Element property = Element::Object();
  property.Set("type", Element::String(type));
  property.Set("description", Element::String(description));
  return property;
}

// A list of types lets a client send a number or a boolean as it is; TokenToOptionValue later
// turns it into the text a command line would carry. Null is not offered, since a null member is
// treated as not given.
Element AnyValueProperty() {
  Element types = Element::Array();
  for (const char* type : {"string", "number", "boolean", "array", "object"}) types.Add(Element::String(type));
  Element property = Element::Object();
  property.Set("type", std::move(types));
  return property;
}

// A required option may come at the top level or inside "options", which a schema's "required"
// list cannot say: the property says it instead, and the call refuses an omission by name.
Element RequiredProperty() {
  Element property = AnyValueProperty();
  property.Set("description", Element::String("Required (here or inside options)."));
  return property;
}

// These members steer the call itself. BuildParsedArgsForMcpTool must not pass them on as options,
// or the unknown-option check would refuse them. The comparison ignores case, so "CWD" is held
// back as well.
bool IsReservedArgument(std::string_view name) {
  for (const char* reserved : {"cwd", "options", "positionals", "_meta"})
    if (json::EqualsIgnoreCase(name, reserved)) return true;
  return false;
}

// Makes the result for a call that is turned down before its command runs. It has no exit code or
// streams, which tells it apart from a command that ran and failed.
McpToolResult Refusal(std::string summary) {
  McpToolResult result;
  result.IsError = true;
  result.Summary = std::move(summary);
  result.Structured.Set("ok", Element::Bool(false));
  // Reads the text back from the result, because the parameter was moved from two lines above.
  result.Structured.Set("error", Element::String(result.Summary));
  return result;
}

}  // namespace

// The catalogue is derived from the command map at each call, with the table only adding
// descriptions and options. It serves both BuildMcpToolsListResult and the name check in
// ExecuteMcpToolCall.
std::vector<McpToolSpec> GetMcpToolSpecs(TAVCLI& program) {
  std::vector<McpToolSpec> specs;
  for (const auto& [name, entry] : program.BuildCommandMap()) {
    // The two server hosts are left out altogether, so a call to one is answered as an unknown
    // tool.
    if (NameComparison::EqualsIgnoreCase(name, "host-server") ||
        NameComparison::EqualsIgnoreCase(name, "host-file-server"))
      continue;
    McpToolSpec spec;
    spec.Name = name;
    // These two stay in the catalogue but are marked, so that a call gets the more exact "not
    // invokable in MCP mode" while tools/list leaves them out.
    spec.Invokable =
        !NameComparison::EqualsIgnoreCase(name, "mcp") && !NameComparison::EqualsIgnoreCase(name, "host-workspace");
    const auto row = ToolTable().find(name);
    if (row != ToolTable().end()) {
      spec.Description = row->second.Description;
      spec.Options = OptionsOf(name, row->second);
    } else {
      // A command without a table row is still listed and callable. Its schema names no options,
      // yet the call accepts those the command takes, because that check uses the command map and
      // not the catalogue.
      spec.Description = "Run '" + name + "'.";
    }
    specs.push_back(std::move(spec));
  }
  // The command table is already ordered by name ignoring case.
  return specs;
}

Element BuildMcpToolsListResult(TAVCLI& program) {
  Element tools = Element::Array();
  for (const auto& spec : GetMcpToolSpecs(program)) {
    if (!spec.Invokable) continue;
    Element properties = Element::Object();
    properties.Set("cwd", TypedProperty("string", "Optional working directory for the command."));
    properties.Set("_meta", TypedProperty("object", "Optional MCP metadata (for example, progressToken)."));
    properties.Set("options", TypedProperty("object", "Optional option map using command option names as keys."));
    for (const auto& option : spec.Options)
      if (!properties.Find(option.Name))
        properties.Set(option.Name, option.Required ? RequiredProperty() : AnyValueProperty());
    Element schema = Element::Object();
    schema.Set("type", Element::String("object"));
    schema.Set("properties", std::move(properties));
    Element tool = Element::Object();
    tool.Set("name", Element::String(spec.Name));
    tool.Set("description", Element::String(spec.Description));
    tool.Set("inputSchema", std::move(schema));
    tools.Add(std::move(tool));
  }
  Element result = Element::Object();
  result.Set("tools", std::move(tools));
  return result;
}

// A string is used without JSON quotes, and other values become their JSON text: "main" gives
// main, true gives true, 42 gives 42. Arrays and objects arrive as JSON text, which the command
// has to interpret.
std::string TokenToOptionValue(const Element& value) {
  if (value.IsString()) return value.Text();
  if (value.IsNull()) return std::string();
  return value.ToJson();
}

// Collects the options and positionals without judging them; ExecuteMcpToolCall refuses unknown
// names and positionals afterwards. A null value leaves its option out instead of setting it to an
// empty text.
TAVCLI::ParsedArgs BuildParsedArgsForMcpTool(const std::string& name, const Element& arguments) {
  TAVCLI::ParsedArgs args;
  args.Command = name;
  if (!arguments.IsObject()) return args;
  // A later value replaces an earlier one, where emplace alone would keep the first. This matters
  // when an option comes both ways.
  auto setOption = [&args](const std::string& option, const Element& value) {
    auto found = args.Options.find(option);
    if (found != args.Options.end())
      found->second = TokenToOptionValue(value);
    else
      args.Options.emplace(option, TokenToOptionValue(value));
  };
  // Read before the top-level members, so those win: {"options":{"clid":5},"clid":7} sets clid to
  // 5 and then to 7.
  if (const Element* options = arguments.Find("options"); options && options->IsObject())
    for (const auto& member : options->Members())
      if (!member.Value.IsNull()) setOption(member.Name, member.Value);
  for (const auto& member : arguments.Members())
    if (!member.Value.IsNull() && !IsReservedArgument(member.Name)) setOption(member.Name, member.Value);
  if (const Element* positionals = arguments.Find("positionals"); positionals && positionals->IsArray())
    for (const auto& item : positionals->Items())
      if (const std::string text = item.AsText(); !IsBlank(text)) args.Positionals.push_back(text);
  return args;
}

// Finds the result a command printed as JSON among its other output. Only a document that fits on
// one line is found, and the last such line counts, so progress or log lines around it do no harm.
std::optional<Element> TryExtractJsonFromOutput(const std::string& output) {
  if (IsBlank(output)) return std::nullopt;
  std::vector<std::string_view> lines;
  std::string_view rest = output;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimBlank(line);
    if (!line.empty()) lines.push_back(line);
    // A last line without a line end has been added by now. Without this break, end + 1 would wrap
    // to 0, nothing would be removed and the loop would not end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    // Bare values such as 42 or "done" are also valid JSON but are skipped, since ordinary output
    // could look like that. The front() call is allowed because blank lines were not collected.
    if (line->front() != '{' && line->front() != '[') continue;
    auto parsed = Element::TryParse(*line);
    // A line that merely starts like JSON, such as "[done]", fails to parse, and the search goes
    // on with the line before it.
    if (!parsed) continue;
    if (parsed->IsObject()) return parsed;
    // Clients get an object in every case: the array [1,2] becomes {"value":[1,2]}.
    Element wrapped = Element::Object();
    wrapped.Set("value", std::move(*parsed));
    return wrapped;
  }
  return std::nullopt;
}

// Runs on the call's task, in three stages: checks that refuse without side effects, the command
// with its console captured, and the building of the result. Calls must not overlap, because the
// working directory and descriptors 1 and 2 belong to the whole process.
McpToolResult ExecuteMcpToolCall(TAVCLI& program, const std::string& name, const Element& arguments,
                                 const CancellationFlag& cancelled) {
  const auto specs = GetMcpToolSpecs(program);
  const auto spec = std::find_if(specs.begin(), specs.end(), [&name](const McpToolSpec& s) {
    return NameComparison::EqualsIgnoreCase(s.Name, name);
  });
  if (spec == specs.end()) return Refusal("Unknown tool: " + name);
  if (!spec->Invokable) return Refusal("Tool '" + name + "' is not invokable in MCP mode.");
  // A cancellation that arrived before this point ends the call before anything runs. The
  // "cancelled" member makes SendMcpToolCallResponse clear the program's cancel request.
  if (cancelled && cancelled->load()) {
    McpToolResult result;
    result.IsError = true;
    result.Summary = "Cancelled";
    result.Structured.Set("ok", Element::Bool(false));
    result.Structured.Set("cancelled", Element::Bool(true));
    return result;
  }
  const TAVCLI::ParsedArgs args = BuildParsedArgsForMcpTool(name, arguments);
  std::string cwd;
  // A null cwd becomes an empty text and then counts as not given, so the command runs in the
  // current directory.
  if (const Element* given = arguments.Find("cwd")) cwd = TokenToOptionValue(*given);
  const TAVCLI::CommandMap commands = program.BuildCommandMap();
  const auto command = commands.find(name);
  if (command == commands.end()) return Refusal("Unknown command: " + name);
  // An argument the command does not take is refused by name, as the command line refuses it.
  if (const auto unknown = TAVCLI::UnknownOptions(command->second, args); !unknown.empty()) {
    std::string names;
    for (const auto& option : unknown) names += (names.empty() ? "" : ", ") + option;
    return Refusal((unknown.size() == 1 ? "Unknown option for " : "Unknown options for ") + name + ": " + names);
  }
  // Only the first positional is named in the refusal; blank ones were already dropped and do not
  // cause it.
  if (!args.Positionals.empty())
    return Refusal("Unexpected argument for " + name + ": " + args.Positionals.front() +
                   " (the command takes options by name only)");

  std::error_code ec;
  // With the error code this does not throw. If the directory cannot be read the path stays empty,
  // and the step back after the command is skipped.
  const fs::path previousFolder = fs::current_path(ec);
  int exitCode = 1;
  bool wasCancelled = false;
  std::string output;
  std::string errors;
  std::string failure;
  {
    std::optional<line_channel::ConsoleCapture> capture;
    try {
      // Created inside the try block, so a failure to capture becomes a failed call. Protocol
      // messages still go out meanwhile, as the loop writes them to a private copy of descriptor
      // 1.
      capture.emplace();
      if (!IsBlank(cwd) && ::chdir(cwd.c_str()) != 0)
        throw std::runtime_error("Cannot use the working directory " + cwd + ": " + std::strerror(errno));
      // Removes a request left over from earlier work. Should it also wipe one meant for this
      // call, nothing is lost: the call's own flag stays set, and the loop keeps calling
      // CancelCommand while it is.
      program.ClearCancelRequested();
      program.SetInToolCall(true);
      exitCode = command->second.Execute(args);
      // Either sign is enough: the program's own request, or the call's flag set by the client. A
      // command that returned 0 is still reported as cancelled then.
      wasCancelled = program.CancelRequested() || (cancelled && cancelled->load());
    } catch (const std::exception& e) {
      failure = e.what();
      exitCode = 1;
    }
    // Stands after the handler, so the mark is taken back whether the command returned or threw.
    program.SetInToolCall(false);
    // Empty when the capture itself could not be made; the output then stays empty and the failure
    // text alone explains the result.
    if (capture) {
      capture->Restore();
      output = capture->Output();
      errors = capture->Errors();
    }
  }
  // The server outlives the call, so a directory set by cwd or by the command must not carry over
  // to the next one. Failure to go back is ignored.
  if (!previousFolder.empty()) fs::current_path(previousFolder, ec);
  // Appended after what the command wrote, and converted because an exception text may hold bytes
  // that are not UTF-8, which the captured texts no longer do.
  if (!failure.empty()) errors += line_channel::ToValidUtf8(failure) + "\n";

  McpToolResult result;
  Element& structured = result.Structured;
  // Both conditions count. A sync that returned 0 after a cancellation gives ok false, exitCode 0,
  // cancelled true, the summary "sync cancelled" and an error result.
  structured.Set("ok", Element::Bool(exitCode == 0 && !wasCancelled));
  structured.Set("tool", Element::String(name));
  structured.Set("exitCode", Element::Integer(exitCode));
  structured.Set("cancelled", Element::Bool(wasCancelled));
  structured.Set("stdout", Element::String(output));
  structured.Set("stderr", Element::String(errors));
  // The member is present only when a JSON line was found; standard output is passed on unchanged
  // either way.
  if (auto found = TryExtractJsonFromOutput(output)) structured.Set("result", std::move(*found));
  // Cancellation is tested before the exit code, so a cancelled command is not reported as
  // succeeded or failed.
  if (wasCancelled)
    result.Summary = name + " cancelled";
  else if (exitCode == 0)
    result.Summary = name + " succeeded";
  else
    result.Summary = name + " failed (exit " + std::to_string(exitCode) + ")";
  result.IsError = exitCode != 0 || wasCancelled;
  return result;
}

}  // namespace tavrin::mcp
