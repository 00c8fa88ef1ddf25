#pragma once
// mcp: tavcli as a Model Context Protocol tool server. JSON-RPC 2.0 over standard input and
// output, one JSON object per line; the commands are the tools (McpTools.h), one call at a time.
//
// Threads: a reader thread turns standard input into lines and hands them to the protocol loop
// through a bounded queue (a full queue stops the reader: back-pressure, nothing dropped); the
// loop runs on the command's thread and is the only writer of protocol messages; each tool call
// runs on a task of its own while the loop goes on answering, reporting progress and forwarding a
// cancellation. Standard output belongs to the protocol alone for the whole run.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "Common/Json/JsonElement.h"
#include "tavcli/Tavcli.h"
#include "tavcli/integration/LineChannel.h"
#include "tavcli/integration/McpTools.h"

namespace tavrin::mcp {

// Lines between the reader and the protocol loop. Push blocks while the queue is full.
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

  // False once Close was called (the line is not queued then).
  bool Push(line_channel::LineReader::Line line);
  // The next line, waiting at most the time; nothing when none came. `ended` tells whether the
  // queue is then empty for good (the input ended and every line was taken).
  std::optional<line_channel::LineReader::Line> Pop(std::chrono::milliseconds wait, bool& ended);
  // No more lines will come (the end of input).
  void Complete();
  // Ends the queue for the reader: a blocked Push returns false.
  void Close();

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<line_channel::LineReader::Line> lines_;
  std::size_t capacity_;
  bool completed_ = false;
  bool closed_ = false;
};

class McpServer {
 public:
  static constexpr const char* kProtocolVersion = "2025-06-18";
  // Lines read ahead of the loop; with the line limit this bounds what a client can make the
  // server hold.
  static constexpr std::size_t kQueueCapacity = 16;

  explicit McpServer(TAVCLI& program);
  // Serves until "shutdown" or the end of input (after a running call has answered); exit code 0.
  int Run();

 private:
  struct ActiveToolCall {
    json::Element RequestId;
    std::string ToolName;
    std::optional<json::Element> ProgressToken;
    std::future<McpToolResult> Task;
    CancellationFlag Cancelled;
    std::optional<std::string> LastProgressText;
    std::optional<std::chrono::steady_clock::time_point> LastProgressTime;
  };

  void HandleLine(const line_channel::LineReader::Line& line);
  void HandleMessage(const json::Element& message);
  void StartToolCall(const json::Element& id, const json::Element* params);
  void HandleMcpCancellationNotification(const json::Element* params);
  void EmitMcpProgress();
  void FinishToolCallIfDone();

  void SendMcpResult(const json::Element* id, json::Element result);
  void SendMcpError(const json::Element* id, int code, const std::string& message, const std::string& data);
  void SendMcpNotification(const std::string& method, json::Element params);
  void SendMcpToolCallResponse(const json::Element& id, const McpToolResult& result);
  void SendProgress(const json::Element& token, int progress, const std::string& message);
  void WriteMcpMessage(const json::Element& message);

  TAVCLI& program_;
  std::optional<line_channel::ProtocolOutput> output_;
  bool initialized_ = false;
  bool stop_ = false;
  std::optional<ActiveToolCall> call_;
};

int ExecuteMcp(TAVCLI& program, const TAVCLI::ParsedArgs& args);
void PrintHelpMcp();

// Adds the command to the command table.
void AddCommands(TAVCLI& program, TAVCLI::CommandMap& map);

}  // namespace tavrin::mcp
