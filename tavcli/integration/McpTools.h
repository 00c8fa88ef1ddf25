#pragma once
// The tools of the tool server: every command of the command table but the two hosting modes,
// with a description and option list each, and the run of one tool call: a command line built
// from the call's JSON arguments, the command's own handler run with its console captured, and the
// outcome as structured JSON.
//
// Thread contract: ExecuteMcpToolCall runs on the tool server's call thread, one call at a time
// (it changes the process's console descriptors and current folder while the handler runs). The
// catalogue functions may be called from any thread.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Json/JsonElement.h"
#include "tavcli/Tavcli.h"

namespace tavrin::mcp {

struct McpOptionSpec {
  std::string Name;
  bool Required = false;
};

struct McpToolSpec {
  std::string Name;  // the command name as the table holds it
  std::string Description;
  std::vector<McpOptionSpec> Options;
  bool Invokable = true;
};

// The outcome of one call.
struct McpToolResult {
  json::Element Structured = json::Element::Object();
  std::string Summary;
  bool IsError = false;
};

// Set by a cancellation of the call; read by the call before the command starts and when it ends.
using CancellationFlag = std::shared_ptr<std::atomic<bool>>;

// The catalogue, built anew from the program's command table, ordered by name ignoring case.
std::vector<McpToolSpec> GetMcpToolSpecs(TAVCLI& program);
// The tools/list result: {"tools":[...]} with the invokable tools in catalogue order.
json::Element BuildMcpToolsListResult(TAVCLI& program);
// Runs one tools/call.
McpToolResult ExecuteMcpToolCall(TAVCLI& program, const std::string& name, const json::Element& arguments,
                                 const CancellationFlag& cancelled);

// The command line of a call: options from "options" and from the top-level members (which win),
// positionals from "positionals".
TAVCLI::ParsedArgs BuildParsedArgsForMcpTool(const std::string& name, const json::Element& arguments);
// An argument's option text: a string's value, "" for null, the compact JSON of anything else.
std::string TokenToOptionValue(const json::Element& value);
// The last line of the output that parses as JSON: an object as it is, any other value as
// {"value": V}; nothing when no line does.
std::optional<json::Element> TryExtractJsonFromOutput(const std::string& output);

}  // namespace tavrin::mcp
