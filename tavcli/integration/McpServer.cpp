// The tool server's protocol: the reader and its bounded queue, the methods and their errors, the
// one running tool call with its progress and cancellation, and the writing of messages.
#include "tavcli/integration/McpServer.h"

#include <pthread.h>

#include <exception>
#include <thread>

#include "Common/base/LogManager.h"
#include "Common/base/Version.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/WhiteSpace.h"
#include "WorkspaceHelper/WorkspaceHelper.h"
#include "tavcli/TavcliConsole.h"
#include "tavcli/TavcliSettings.h"

namespace tavrin::mcp {

using json::Element;
using Line = line_channel::LineReader::Line;

namespace {

// Runs the tool server's message loop. Run starts a reader thread that passes input lines through
// LineQueue to the loop, and the loop parses each one and dispatches it by method. At most one
// tool call is active: StartToolCall puts it on its own task, and the loop then polls it between
// lines, sending progress until FinishToolCallIfDone writes the answer and clears call_. That
// member is what makes the server busy, and only the loop's thread touches it. The task shares
// just the cancellation flag and the program object with the loop, and every message leaves
// through WriteMcpMessage.
constexpr auto kLoopWait = std::chrono::milliseconds(100);
// The least time between two progress checks of a call. The loop comes round about every 100 ms
// without input, so after a check at 0 ms the passes near 100, 200 and 300 ms are skipped and the
// one near 400 ms checks again.
constexpr auto kProgressInterval = std::chrono::milliseconds(350);

void Log(std::string_view level, std::string_view message) { LogManager::Write(TAVCLI::kLoggerName, level, message); }

// A member that counts as given: present and not JSON null.
const Element* Given(const Element* object, std::string_view name) {
  // Accepts a null object, so lookups can be chained: Given(GivenObject(params, "_meta"),
  // "progressToken") simply yields null when params or "_meta" is absent.
  if (!object || !object->IsObject()) return nullptr;
  const Element* member = object->Find(name);
  return member && !member->IsNull() ? member : nullptr;
}

// A member of another JSON type counts as absent. A tools/call whose "params" is an array is
// therefore answered as one without params.
const Element* GivenObject(const Element* object, std::string_view name) {
  const Element* member = Given(object, name);
  return member && member->IsObject() ? member : nullptr;
}

}  // namespace

// ---- LineQueue --------------------------------------------------------------------------------

bool LineQueue::Push(Line line) {
  std::unique_lock guard(lock_);
  // Close must wake this wait as well as a Pop that makes room. Otherwise a reader blocked on a
  // full queue could never be joined once the loop has stopped taking lines.
  changed_.wait(guard, [this] { return closed_ || lines_.size() < capacity_; });
  if (closed_) return false;
  lines_.push_back(std::move(line));
  // One condition variable serves both the waiting reader and the waiting loop, so each change
  // wakes all waiters and their predicates decide who goes on.
  changed_.notify_all();
  return true;
}

std::optional<Line> LineQueue::Pop(std::chrono::milliseconds wait, bool& ended) {
  std::unique_lock guard(lock_);
  // Wakes early for a line or for the end of input; a timeout just returns nothing, which gives
  // the loop its turn to look after the running call.
  changed_.wait_for(guard, wait, [this] { return !lines_.empty() || completed_; });
  ended = false;
  if (lines_.empty()) {
    // The end is reported only once the queue is empty. With three lines queued when Complete is
    // called, three Pops return them with ended false, and the fourth returns nothing with ended
    // true.
    ended = completed_;
    return std::nullopt;
  }
  Line line = std::move(lines_.front());
  lines_.pop_front();
  changed_.notify_all();  // room for the reader again
  return line;
}

void LineQueue::Complete() {
  std::lock_guard guard(lock_);
  completed_ = true;
  changed_.notify_all();
}

void LineQueue::Close() {
  std::lock_guard guard(lock_);
  closed_ = true;
  changed_.notify_all();
}

// ---- McpServer --------------------------------------------------------------------------------

McpServer::McpServer(TAVCLI& program) : program_(program) {}

// Declaration order matters here: the input outlives the reader that uses its descriptor, and both
// the reader and the queue outlive the thread that holds references to them, which is joined
// before Run returns.
int McpServer::Run() {
  Log(LogManager::kInfo, "Entering MCP mode");
  line_channel::ProtocolInput input;
  output_.emplace();
  LineQueue queue(kQueueCapacity);
  line_channel::LineReader reader(input.Descriptor(), TavcliSettings::MaxProtocolLineBytes());
  std::thread readerThread([&reader, &queue] {
    ::pthread_setname_np(::pthread_self(), "tavcli MCP input");
    for (;;) {
      Line line = reader.Next();
      // An over-long line is queued like a text line so that the loop, the sole writer, can answer
      // it. The end of input is not queued but signalled by Complete below.
      if (line.Type == Line::Kind::End || !queue.Push(std::move(line))) break;
    }
    queue.Complete();
  });

  while (!stop_ || call_) {
    bool ended = false;
    const auto line = queue.Pop(kLoopWait, ended);
    // The end of input does not cut off a running call: the loop stays until the call has been
    // answered and call_ is empty.
    if (!line && ended && !call_) break;
    if (line) HandleLine(*line);
    if (call_) {
      // A cancelled call keeps asking: a workspace request that starts after the cancellation
      // arrived (the command was still binding its workspace) is cancelled too.
      if (call_->Cancelled->load()) program_.CancelCommand();
      EmitMcpProgress();
      FinishToolCallIfDone();
    }
  }

  // Both calls are needed before the join, because the reader thread may be waiting in either of
  // two places: Stop ends a Next that waits for input, and Close ends a Push that waits for room.
  reader.Stop();
  queue.Close();
  readerThread.join();
  if (WorkspaceHelper* helper = program_.BoundWorkspaceHelper(); helper && !program_.InToolCall())
    helper->UnloadWorkspace();
  // Descriptor 1 is given back only after the workspace is unloaded, so anything the unloading
  // prints to standard output still cannot reach the protocol channel.
  output_.reset();
  Log(LogManager::kInfo, "Leaving MCP mode");
  return 0;
}

void McpServer::HandleLine(const Line& line) {
  if (line.Type == Line::Kind::TooLong) {
    // The text of the line was dropped, so its id cannot be known and the error goes out without
    // one.
    SendMcpError(nullptr, -32700, "Parse error",
                 "The MCP message is longer than the limit of " +
                     std::to_string(TavcliSettings::MaxProtocolLineBytes()) + " bytes.");
    return;
  }
  if (IsBlank(line.Text)) return;
  Element message;
  try {
    message = Element::Parse(line.Text);
  } catch (const json::JsonException& e) {
    SendMcpError(nullptr, -32700, "Parse error", e.what());
    return;
  }
  // A top-level array is refused here too, so JSON-RPC batches are not served.
  if (!message.IsObject()) {
    SendMcpError(nullptr, -32700, "Parse error", "The MCP message must be a JSON object.");
    return;
  }
  HandleMessage(message);
}

// The order of the checks is part of the behaviour. A cancellation is handled before the busy
// check, since it matters only during a call; everything after that check, ping and shutdown
// included, is refused while a call runs. A refused request without an id gets no reply.
void McpServer::HandleMessage(const Element& message) {
  const Element* id = Given(&message, "id");
  const Element* methodMember = Given(&message, "method");
  const std::string method = methodMember ? methodMember->AsText() : std::string();
  const Element* params = GivenObject(&message, "params");

  if (method.empty()) {
    if (id) SendMcpError(id, -32600, "Invalid Request", "Missing 'method'.");
    return;
  }
  if (method == "notifications/cancelled") {
    HandleMcpCancellationNotification(params);
    return;
  }
  if (call_) {
    if (id) SendMcpError(id, -32000, "Server busy", "A tool call is already in progress.");
    return;
  }
  if (method == "initialize") {
    // The initialize request itself opens the tool methods; the later "notifications/initialized"
    // is accepted but changes nothing.
    initialized_ = true;
    Element result = Element::Object();
    result.Set("protocolVersion", Element::String(kProtocolVersion));
    // Set returns the member just stored, so the second Set nests inside it and the result holds
    // "capabilities":{"tools":{}}.
    result.Set("capabilities", Element::Object()).Set("tools", Element::Object());
    Element& info = result.Set("serverInfo", Element::Object());
    info.Set("name", Element::String("tavcli"));
    info.Set("version", Element::String(Version::Current().ToString()));
    SendMcpResult(id, std::move(result));
    return;
  }
  if (method == "notifications/initialized") return;
  if (method == "ping") {
    SendMcpResult(id, Element::Object());
    return;
  }
  if (method == "shutdown") {
    SendMcpResult(id, Element::Object());
    // Set after the answer is written; the loop then ends before it takes another line, even if
    // more are queued.
    stop_ = true;
    return;
  }
  if (method == "tools/list" || method == "tools/call") {
    if (!initialized_) {
      SendMcpError(id, -32002, "Not initialized", "Call initialize first.");
      return;
    }
    if (method == "tools/list") {
      SendMcpResult(id, BuildMcpToolsListResult(program_));
      return;
    }
    if (!id) {
      SendMcpError(nullptr, -32600, "Invalid Request", "tools/call must include an id.");
      return;
    }
    if (!params) {
      SendMcpError(id, -32602, "Invalid params", "Missing params object.");
      return;
    }
    StartToolCall(*id, params);
    return;
  }
  if (id) SendMcpError(id, -32601, "Method not found", method);
}

// Needs call_ to be empty, which the busy check in HandleMessage ensures. The answer comes later
// from FinishToolCallIfDone, except for a blank tool name, which is refused at once.
void McpServer::StartToolCall(const Element& id, const Element* params) {
  const Element* nameMember = Given(params, "name");
  const std::string name = nameMember ? nameMember->AsText() : std::string();
  const Element* argumentsMember = GivenObject(params, "arguments");
  // Copied, because params points into the message that HandleLine destroys on return, while the
  // task goes on using the arguments.
  Element arguments = argumentsMember ? *argumentsMember : Element::Object();
  const Element* token = Given(GivenObject(params, "_meta"), "progressToken");
  if (!token) token = Given(GivenObject(&arguments, "_meta"), "progressToken");
  if (IsBlank(name)) {
    SendMcpError(&id, -32602, "Invalid params", "Missing tool name.");
    return;
  }
  Log(LogManager::kInfo, "Tool call: " + name);
  ActiveToolCall& call = call_.emplace();
  call.RequestId = id;
  call.ToolName = name;
  if (token) call.ProgressToken = *token;
  // Shared ownership lets the loop set the flag while the task, which captures its own copy of the
  // pointer, reads it.
  call.Cancelled = std::make_shared<std::atomic<bool>>(false);
  call.Task =
      std::async(std::launch::async, [this, name, arguments = std::move(arguments), cancelled = call.Cancelled] {
        return ExecuteMcpToolCall(program_, name, arguments, cancelled);
      });
  if (call.ProgressToken) SendProgress(*call.ProgressToken, 0, "Started " + name);
}

void McpServer::HandleMcpCancellationNotification(const Element* params) {
  if (!call_) return;
  const Element* target = Given(params, "requestId");
  if (!target) target = Given(params, "id");
  if (!target) return;
  const std::string text = target->AsText();
  // Ids are compared by their text. A cancellation for a call that was already answered, or for
  // another id, is ignored, so a late one cannot hit the current call.
  if (IsBlank(text) || text != call_->RequestId.AsText()) return;
  Log(LogManager::kInfo, "Tool call cancelled: " + call_->ToolName);
  // The flag is set first, so the cancellation is recorded even if CancelCommand throws. The call
  // is not dropped: it still ends through its task and gets an answer.
  call_->Cancelled->store(true);
  try {
    // A log-in or workspace load under way ends too, a TLS handshake that waits included.
    program_.CancelCommand();
  } catch (const std::exception& e) {
    Log(LogManager::kWarn, std::string("The running workspace request could not be cancelled: ") + e.what());
  }
}

void McpServer::EmitMcpProgress() {
  if (!call_->ProgressToken) return;
  const auto now = std::chrono::steady_clock::now();
  if (call_->LastProgressTime && now - *call_->LastProgressTime < kProgressInterval) return;
  // Recorded even when the text turns out unchanged below, so the interval also limits how often
  // the workspace status is asked for.
  call_->LastProgressTime = now;
  std::string text;
  try {
    if (WorkspaceHelper* helper = program_.BoundWorkspaceHelper())
      if (const auto details = helper->GetWorkspaceStatusDetails()) {
        text = Utils::ReplaceEOLWithSpaces(details->Status.value_or(std::string()));
        const std::string additional = Utils::ReplaceEOLWithSpaces(details->AdditionalInfo.value_or(std::string()));
        if (!IsBlank(additional)) text += " " + additional;
      }
  } catch (const std::exception&) {
    text.clear();
  }
  if (IsBlank(text)) text = "Running " + call_->ToolName;
  // An unchanged status is not sent again; the client hears only of changes.
  if (call_->LastProgressText == text) return;
  call_->LastProgressText = text;
  SendProgress(*call_->ProgressToken, 50, text);
}

void McpServer::FinishToolCallIfDone() {
  // A zero wait only polls, so the loop never blocks on the task.
  if (call_->Task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  McpToolResult result;
  try {
    // get rethrows what escaped the task. The handler below turns it into an error result, so the
    // request is still answered and the loop goes on.
    result = call_->Task.get();
  } catch (const std::exception& e) {
    result = McpToolResult();
    result.IsError = true;
    result.Summary = "Unhandled exception while running tool";
    result.Structured.Set("ok", Element::Bool(false));
    result.Structured.Set("error", Element::String(line_channel::ToValidUtf8(e.what())));
  }
  Log(LogManager::kInfo, "Tool call ended: " + result.Summary);
  // The last progress goes out before the response, because the token belongs to a request that
  // the response finishes.
  if (call_->ProgressToken)
    SendProgress(*call_->ProgressToken, 100,
                 call_->ToolName + (result.IsError ? " finished with errors" : " completed"));
  SendMcpToolCallResponse(call_->RequestId, result);
  // Ends the busy state. It comes last, since the response still reads the request id held in the
  // call.
  call_.reset();
}

// ---- Writing ----------------------------------------------------------------------------------

void McpServer::SendMcpResult(const Element* id, Element result) {
  Element message = Element::Object();
  message.Set("jsonrpc", Element::String("2.0"));
  message.Set("id", id ? *id : Element());
  message.Set("result", std::move(result));
  WriteMcpMessage(message);
}

void McpServer::SendMcpError(const Element* id, int code, const std::string& text, const std::string& data) {
  Element message = Element::Object();
  message.Set("jsonrpc", Element::String("2.0"));
  message.Set("id", id ? *id : Element());
  Element& error = message.Set("error", Element::Object());
  error.Set("code", Element::Integer(code));
  error.Set("message", Element::String(text.empty() ? "Error" : text));
  if (!IsBlank(data)) error.Set("data", Element::String(data));
  WriteMcpMessage(message);
}

void McpServer::SendMcpNotification(const std::string& method, Element params) {
  Element message = Element::Object();
  message.Set("jsonrpc", Element::String("2.0"));
  message.Set("method", Element::String(method));
  message.Set("params", params.IsObject() ? std::move(params) : Element::Object());
  WriteMcpMessage(message);
}

// The numbers mark stages, not measured work: 0 when the call starts, 50 for each status text
// while it runs, and 100 at its end.
void McpServer::SendProgress(const Element& token, int progress, const std::string& text) {
  Element params = Element::Object();
  params.Set("progressToken", token);
  params.Set("progress", Element::Integer(progress));
  params.Set("total", Element::Integer(100));
  params.Set("message", Element::String(text));
  SendMcpNotification("notifications/progress", std::move(params));
}

// The text content carries only the one-line summary; the captured streams, exit code and parsed
// result travel in structuredContent. A failed command is thus a normal JSON-RPC result marked
// isError, not a protocol error.
void McpServer::SendMcpToolCallResponse(const Element& id, const McpToolResult& result) {
  Element response = Element::Object();
  Element text = Element::Object();
  text.Set("type", Element::String("text"));
  text.Set("text", Element::String(result.Summary));
  response.Set("content", Element::Array()).Add(std::move(text));
  response.Set("structuredContent", result.Structured.IsObject() ? result.Structured : Element::Object());
  if (result.IsError) response.Set("isError", Element::Bool(true));
  SendMcpResult(&id, std::move(response));
  // The loop repeats CancelCommand while the flag is set, even just before it finds the task done,
  // so the request is cleared after the answer and does not linger into later work.
  if (const Element* cancelled = result.Structured.Find("cancelled"); cancelled && cancelled->IsTrue())
    program_.ClearCancelRequested();
}

void McpServer::WriteMcpMessage(const Element& message) {
  // The output exists only while Run holds the channel; outside that time a message is dropped.
  if (!output_) return;
  std::string text;
  try {
    text = message.ToJson();
  } catch (const std::exception& e) {
    Log(LogManager::kError, std::string("An MCP message could not be written: ") + e.what());
    return;
  }
  // A closed output is only logged here; the loop itself ends through shutdown or the end of
  // input.
  if (!output_->WriteLine(text)) Log(LogManager::kWarn, "The MCP client closed standard output");
}

// ---- The command ------------------------------------------------------------------------------

int ExecuteMcp(TAVCLI& program, const TAVCLI::ParsedArgs&) { return McpServer(program).Run(); }

void PrintHelpMcp() {
  Console::OutLines(
      {"Usage:", "  TAVCLI mcp", "", "Notes:", "  - Preferred long-lived integration mode for MCP-compatible clients.",
       "  - Runs TAVCLI as a stdio MCP server (JSON-RPC over stdin/stdout).",
       "  - Exposes TAVCLI commands as MCP tools using command names.", "  - Processes one tool call at a time.",
       "  - Loads a workspace on first workspace-scoped tool call.",
       "  - Keeps only one workspace loaded; switches by unloading and reloading.",
       "  - Reuses the loaded workspace for repeated compatible calls.",
       "  - Runs until stdin closes, or after MCP shutdown and client exit.", ""});
}

void AddCommands(TAVCLI& program, TAVCLI::CommandMap& map) {
  // GetMcpToolSpecs compares against this same name to keep the server from being started as one
  // of its own tools, so the two must change together.
  program.AddCommand(map, "mcp", &ExecuteMcp, &PrintHelpMcp, TAVCLI::SharedOptions::None);
}

}  // namespace tavrin::mcp
