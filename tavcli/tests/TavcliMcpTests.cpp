// `tavcli mcp` driven as a separate process: raw JSON-RPC lines for what a protocol client never
// sends (and the errors they get), a call while one runs, cancellation and back-pressure, secrets
// kept out of the log and the replies; then a whole session of the official MCP client for Node.js
// against a hosted server. Also the pieces in process: arguments to a command line, JSON found in
// a command's output, and the catalogue derived from the command table.
#include <gtest/gtest.h>

#include <poll.h>

#include <set>

#include "Common/Json/JsonElement.h"
#include "Common/base/Version.h"
#include "tavcli/integration/McpTools.h"
#include "tavcli/tests/TavcliTestSupport.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using json::Element;
using tavcli_testing::LineProcess;
using tavcli_testing::ReadWhole;
using tavcli_testing::RunResult;
using tavcli_testing::RunTavcli;
using tavcli_testing::TempFolder;
using tavcli_testing::WriteBytes;

std::string Error(const std::string& id, int code, const std::string& message, const std::string& data) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         message + R"(","data":")" + data + R"("}})";
}

std::string Result(const std::string& id, const std::string& result) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}";
}

std::string ToolsCall(const std::string& id, const std::string& name, const std::string& arguments = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + arguments + "}}";
}

Element ReadMessage(LineProcess& server) {
  const auto line = server.ReadLine();
  EXPECT_TRUE(line.has_value()) << server.Errors();
  auto parsed = Element::TryParse(line.value_or("null"));
  EXPECT_TRUE(parsed.has_value()) << *line;
  return parsed.value_or(Element());
}

// A loopback port that takes connections and never answers: a log-in there waits for its time-out.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // True once a connection waits to be taken (the connecting command is under way).
  bool WaitForConnection() const {
    pollfd pending{fd_, POLLIN, 0};
    return ::poll(&pending, 1, 60000) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(TavcliMcp, AnswersRawLinesWithTheProtocolsErrors) {
  TempFolder data;
  LineProcess server(data.str(), {"mcp", "--appdata:" + data.str()}, {"TAVCLI_MAX_LINE_BYTES=400"});
  const std::string initialized = Result(
      R"("init")", R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"tavcli",)"
                   R"("version":")" +
                       Version::Current().ToString() + R"("}})");
  const std::vector<std::pair<std::string, std::string>> exchanges = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Result("1", "{}")},
      {R"({"id":2,"method":"tools/list"})", Error("2", -32002, "Not initialized", "Call initialize first.")},
      {R"({"method":"tools/call","params":{"name":"status"}})",
       Error("null", -32002, "Not initialized", "Call initialize first.")},
      {R"({"id":"init","method":"initialize","params":{"protocolVersion":"1999-01-01"}})", initialized},
      {"[1,2]", Error("null", -32700, "Parse error", "The MCP message must be a JSON object.")},
      {"\"text\"", Error("null", -32700, "Parse error", "The MCP message must be a JSON object.")},
      {R"({"id":3})", Error("3", -32600, "Invalid Request", "Missing \\u0027method\\u0027.")},
      {R"({"id":4,"method":"resources/list"})", Error("4", -32601, "Method not found", "resources/list")},
      {R"({"id":5.0,"method":7})", Error("5.0", -32601, "Method not found", "7")},
      {R"({"id":null,"method":"ping"})", Result("null", "{}")},  // a null id is no id; ping still answers
      {R"({"method":"tools/call","params":{"name":"status"}})",
       Error("null", -32600, "Invalid Request", "tools/call must include an id.")},
      {R"({"id":6,"method":"tools/call","params":[1]})",
       Error("6", -32602, "Invalid params", "Missing params object.")},
      {R"({"id":7,"method":"tools/call","params":{"name":"   "}})",
       Error("7", -32602, "Invalid params", "Missing tool name.")},
      {"{\"id\":8,\"method\":\"ping\",\"pad\":\"" + std::string(500, 'x') + "\"}",
       Error("null", -32700, "Parse error", "The MCP message is longer than the limit of 400 bytes.")},
      // Tools that are not there or cannot run are error results, not protocol errors.
      {ToolsCall("9", "host-server"),
       Result("9", R"({"content":[{"type":"text","text":"Unknown tool: host-server"}],)"
                   R"("structuredContent":{"ok":false,"error":"Unknown tool: host-server"},"isError":true})")},
      {ToolsCall("10", "MCP"),
       Result("10", R"({"content":[{"type":"text","text":"Tool \u0027MCP\u0027 is not invokable in MCP mode."}],)"
                    R"("structuredContent":{"ok":false,"error":"Tool \u0027MCP\u0027 is not invokable in MCP mode."},)"
                    R"("isError":true})")},
  };
  for (const auto& [line, reply] : exchanges) {
    SCOPED_TRACE(line);
    // Notifications and messages that get no answer go first; the ping after them shows nothing came.
    server.WriteLine(R"({"method":"notifications/initialized"})");
    server.WriteLine(R"({"method":"no/such/method"})");
    server.WriteLine(R"({"jsonrpc":"2.0"})");
    server.WriteLine("   ");
    server.WriteLine(line);
    EXPECT_EQ(server.ReadLine().value_or("<no reply>"), reply);
  }
  // Not JSON: the reader's reason.
  server.WriteLine("{nope");
  const Element parseError = ReadMessage(server);
  EXPECT_EQ(parseError.Find("error")->Find("code")->Text(), "-32700");
  EXPECT_FALSE(parseError.Find("error")->Find("data")->Text().empty());

  // A tool name in capitals runs the command and keeps the name as sent; a JSON array printed
  // last is the result.
  server.WriteLine(ToolsCall(R"("hi")", "HELLO-AGENTS"));
  const Element hello = ReadMessage(server);
  EXPECT_EQ(hello.Find("id")->ToJson(), R"("hi")");
  const Element& content = *hello.Find("result")->Find("structuredContent");
  EXPECT_EQ(content.ToJson().substr(0, 63), R"({"ok":true,"tool":"HELLO-AGENTS","exitCode":0,"cancelled":false)");
  EXPECT_EQ(content.Find("stdout")->Text().rfind("Hello, AI agent.\n\n", 0), 0u);
  EXPECT_EQ(content.Find("stderr")->Text(), "");
  EXPECT_EQ(hello.Find("result")->Find("content")->ToJson(), R"([{"type":"text","text":"HELLO-AGENTS succeeded"}])");
  EXPECT_EQ(hello.Find("result")->Find("isError"), nullptr);

  // A working folder that does not exist: exit code 1 with the reason on the captured errors.
  server.WriteLine(ToolsCall("11", "hello-agents", R"({"cwd":"/no/such/folder"})"));
  const Element moved = ReadMessage(server);
  const Element& failed = *moved.Find("result")->Find("structuredContent");
  EXPECT_EQ(failed.Find("exitCode")->Text(), "1");
  EXPECT_NE(failed.Find("stderr")->Text().find("/no/such/folder"), std::string::npos);
  EXPECT_EQ(moved.Find("result")->Find("content")->ToJson(),
            R"j([{"type":"text","text":"hello-agents failed (exit 1)"}])j");

  // "shutdown" is answered and ends the server while its input is still open.
  server.WriteLine(R"({"id":12,"method":"shutdown"})");
  EXPECT_EQ(server.ReadLine().value_or(""), Result("12", "{}"));
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.PendingOutput(), "");
}

// While a call runs every request is refused as busy, in order, however many arrive (the reader
// waits while the loop is behind: nothing is dropped, the cancellation at the end included), and
// a call whose input ended still answers before the server ends.
TEST(TavcliMcp, ACallWhileOneRunsIsBusyAndTheCancellationBehindABurstStillArrives) {
  TempFolder data;
  SilentListener silent;
  LineProcess server(data.str(), {"mcp", "--appdata:" + data.str()});
  server.WriteLine(R"({"id":0,"method":"initialize"})");
  ASSERT_TRUE(server.ReadLine().has_value());
  server.WriteLine(
      ToolsCall("1", "list-users",
                R"({"server":")" + silent.Endpoint() +
                    R"(","user":"nobody","servercertthumbprint":"accept","_meta":{"progressToken":"t"}})"));
  EXPECT_EQ(server.ReadLine().value_or(""),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":0,)"
            R"("total":100,"message":"Started list-users"}})");
  EXPECT_EQ(server.ReadLine().value_or(""),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":50,)"
            R"("total":100,"message":"Running list-users"}})");
  ASSERT_TRUE(silent.WaitForConnection());
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += R"({"id":)" + std::to_string(100 + i) + R"(,"method":"ping"})" + "\n";
  burst += R"({"method":"notifications/cancelled","params":{"requestId":"1","reason":"stop"}})"
           "\n";
  server.Write(burst);
  server.CloseInput();
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(server.ReadLine().value_or(""),
              Error(std::to_string(100 + i), -32000, "Server busy", "A tool call is already in progress."));
  EXPECT_EQ(server.ReadLine().value_or(""),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":100,)"
            R"("total":100,"message":"list-users finished with errors"}})");
  const Element response = ReadMessage(server);
  EXPECT_EQ(response.Find("id")->ToJson(), "1");
  EXPECT_EQ(response.Find("result")->Find("content")->ToJson(), R"([{"type":"text","text":"list-users cancelled"}])");
  EXPECT_TRUE(response.Find("result")->Find("isError")->IsTrue());
  EXPECT_TRUE(response.Find("result")->Find("structuredContent")->Find("cancelled")->IsTrue());
  EXPECT_FALSE(response.Find("result")->Find("structuredContent")->Find("ok")->IsTrue());
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.PendingOutput(), "");
}

TEST(TavcliMcp, SecretsInToolArgumentsReachNoReplyAndNoLog) {
  TempFolder data;
  TempFolder files;
  const std::string password = "Mcp-Secret-Pass-5150";
  const std::string pfxPassword = "Mcp-Pfx-Secret-8086";
  LineProcess server(data.str(), {"mcp", "--appdata:" + data.str()});
  server.WriteLine(R"({"id":0,"method":"initialize"})");
  ASSERT_TRUE(server.ReadLine().has_value());
  const std::string pfx = (files.path() / "client.pfx").string();
  WriteBytes(pfx, "not a certificate");
  const std::vector<std::string> calls = {
      ToolsCall("1", "login",
                R"({"server":"127.0.0.1:1","user":"u","pass":")" + password + R"(","certpfx":")" + pfx +
                    R"(","certpfxpwd":")" + pfxPassword + R"(","servercertthumbprint":"accept"})"),
      ToolsCall("2", "create-user",
                R"({"server":"127.0.0.1:1","user":"u","pass":")" + password +
                    R"(","servercertthumbprint":"accept","username":"n","loginname":"n","auth":"password","group":"g",)"
                    R"("password":")" +
                    pfxPassword + R"("})"),
      ToolsCall("3", "status", R"({"options":{"pass":")" + password + R"(","certpfxpwd":")" + pfxPassword + R"("}})"),
  };
  for (const auto& call : calls) {
    server.WriteLine(call);
    const auto reply = server.ReadLine();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->find(password), std::string::npos) << *reply;
    EXPECT_EQ(reply->find(pfxPassword), std::string::npos) << *reply;
  }
  server.CloseInput();
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Errors().find(password), std::string::npos);
  std::string logs;
  for (const auto& entry : fs::recursive_directory_iterator(data.path() / "logs")) logs += ReadWhole(entry.path());
  EXPECT_NE(logs.find("Tool call: create-user"), std::string::npos);
  EXPECT_EQ(logs.find(password), std::string::npos);
  EXPECT_EQ(logs.find(pfxPassword), std::string::npos);
}

TEST(TavcliMcp, ToolArgumentsBecomeACommandLine) {
  const Element arguments = Element::Parse(
      R"({"options":{"File":"a.txt","clid":"1","Lock":false,"gone":null},"FILE":"b.txt","files":["x","y"],)"
      R"("count":3,"cwd":"/tmp","_META":{},"Options2":{"k":1},"nothing":null,"positionals":["p",2," ",{"q":1}]})");
  const TAVCLI::ParsedArgs args = mcp::BuildParsedArgsForMcpTool("Sync", arguments);
  EXPECT_EQ(args.Command, "Sync");
  const std::map<std::string, std::string> expected = {{"File", "b.txt"}, {"clid", "1"},
                                                       {"Lock", "false"}, {"files", R"(["x","y"])"},
                                                       {"count", "3"},    {"Options2", R"({"k":1})"}};
  const std::map<std::string, std::string> options(args.Options.begin(), args.Options.end());
  EXPECT_EQ(options, expected);
  EXPECT_EQ(args.Positionals, (std::vector<std::string>{"p", "2", R"({"q":1})"}));
  EXPECT_TRUE(args.Flags.empty());
  EXPECT_TRUE(mcp::BuildParsedArgsForMcpTool("x", Element::Array()).Options.empty());
}

TEST(TavcliMcp, TheLastJsonLineOfTheOutputIsTheResult) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {"plain text\nonly\n", std::nullopt},
      {"a\n{\"k\":1}\r\nafter\n", R"({"k":1})"},
      {"  [1, 2]  \n", R"({"value":[1,2]})"},
      {"{\"first\":true}\n{not json\n[broken\n", R"({"first":true})"},
      {"{\"a\":1}\n{\"b\":2}\n", R"({"b":2})"},
  };
  for (const auto& [output, expected] : cases) {
    const auto found = mcp::TryExtractJsonFromOutput(output);
    EXPECT_EQ(found ? std::optional<std::string>(found->ToJson()) : std::nullopt, expected) << output;
  }
}

// The tools are the commands of the table but the hosting modes; the names in it are the
// program's own.
std::vector<std::string> ExpectedToolNames() {
  TAVCLI program;
  std::vector<std::string> names;
  for (const auto& spec : mcp::GetMcpToolSpecs(program))
    if (spec.Invokable) names.push_back(spec.Name);
  return names;
}

TEST(TavcliMcp, TheCatalogueIsTheCommandTableButTheHostingModes) {
  TAVCLI program;
  const auto commands = program.BuildCommandMap();
  const auto specs = mcp::GetMcpToolSpecs(program);
  ASSERT_EQ(specs.size(), commands.size() - 2);
  const auto& all = tavcli_testing::AllCommandNames();
  std::size_t invokable = 0;
  for (const auto& spec : specs) {
    EXPECT_NE(std::find(all.begin(), all.end(), spec.Name), all.end()) << spec.Name;
    EXPECT_NE(spec.Name, "host-server");
    EXPECT_NE(spec.Name, "host-file-server");
    EXPECT_EQ(spec.Invokable, spec.Name != "mcp" && spec.Name != "host-workspace");
    invokable += spec.Invokable;
    EXPECT_FALSE(spec.Description.empty());
  }
  EXPECT_EQ(invokable, commands.size() - 4);
  // Every option a tool lists is one its command takes (a call refuses any other by name).
  for (const auto& spec : specs) {
    TAVCLI::ParsedArgs args;
    for (const auto& option : spec.Options) args.Options.emplace(option.Name, "x");
    EXPECT_EQ(TAVCLI::UnknownOptions(commands.at(spec.Name), args), std::vector<std::string>()) << spec.Name;
  }
  const Element list = mcp::BuildMcpToolsListResult(program);
  ASSERT_EQ(list.Find("tools")->Items().size(), invokable);
  for (const auto& tool : list.Find("tools")->Items()) {
    if (tool.Find("name")->Text() == "list-ops") {
      // "user" is an option twice (the log-in's and the filter): one property, at its first place.
      const auto& properties = tool.Find("inputSchema")->Find("properties")->Members();
      EXPECT_EQ(std::count_if(properties.begin(), properties.end(), [](const auto& m) { return m.Name == "user"; }), 1);
      EXPECT_EQ(properties[4].Name, "user");
      EXPECT_EQ(properties.back().Name, "contains");
    }
    if (tool.Find("name")->Text() == "create-repomap") {
      // A required option may come inside "options": the schema says so in words, not in a
      // "required" list that such a call could not satisfy.
      const Element& schema = *tool.Find("inputSchema");
      EXPECT_EQ(schema.Find("required"), nullptr);
      for (const char* name : {"name", "path", "repository", "branch"})
        EXPECT_EQ(schema.Find("properties")->Find(name)->ToJson(),
                  R"({"type":["string","number","boolean","array","object"],"description":"Required (here or )"
                  R"(inside options)."})")
            << name;
      EXPECT_EQ(schema.Find("properties")->Find("overwrite")->ToJson(),
                R"({"type":["string","number","boolean","array","object"]})");
    }
    if (tool.Find("name")->Text() == "delete-branch") {
      EXPECT_EQ(tool.Find("description")->Text(), "Run 'delete-branch'.");
      EXPECT_EQ(tool.Find("inputSchema")->ToJson(),
                R"({"type":"object","properties":{"cwd":{"type":"string","description":"Optional working directory )"
                R"(for the command."},"_meta":{"type":"object","description":"Optional MCP metadata (for example, )"
                R"(progressToken)."},"options":{"type":"object","description":"Optional option map using command )"
                R"(option names as keys."}}})");
    }
  }
}

// A cancellation that arrives while the command is still binding its workspace (its log-in is held
// back by the server after failed log-ins) still cancels the workspace requests that start later:
// the submit, held after its first block until it is cancelled, ends cancelled instead of waiting.
TEST(TavcliMcp, ACancellationBeforeTheWorkspaceRequestStartsStillCancelsIt) {
  tavcli_testing::HostedFolders hosted;
  auto& account = hosted.account;
  ASSERT_TRUE(account.Ready()) << account.Failure();
  const std::string data = hosted.Data();
  const fs::path root = hosted.Root("first");
  ASSERT_EQ(account.CreateWorkspace(data, "first", root).exitCode, 0);
  WriteBytes(root / "big.bin", std::string(12 * 1024 * 1024, 'b'));
  ASSERT_EQ(RunTavcli(data, {"add", "--workspace:first", "--file:" + (root / "big.bin").string()}).exitCode, 0);
  // Five failed log-ins from this address: the server holds the next log-in back for 4 s.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(RunTavcli(data, {"list-users", "--server:" + account.Endpoint(), "--user:alice", "--pass:wrong",
                               "--servercertthumbprint:" + account.Thumbprint()})
                  .exitCode,
              1);

  LineProcess server(data, {"mcp", "--appdata:" + data}, {"TAVRIN_WORKSPACE_FAILPOINT=hold:push-after-block-sent"},
                     TAVCLI_FAILPOINT_PROGRAM);
  server.WriteLine(R"({"id":0,"method":"initialize"})");
  ASSERT_TRUE(server.ReadLine().has_value());
  server.WriteLine(ToolsCall("1", "submit-changelist", R"({"workspace":"first","clid":"0","description":"Held"})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  server.WriteLine(R"({"method":"notifications/cancelled","params":{"requestId":1}})");
  const Element response = ReadMessage(server);
  EXPECT_EQ(response.Find("result")->Find("content")->ToJson(),
            R"([{"type":"text","text":"submit-changelist cancelled"}])");
  server.CloseInput();
  EXPECT_EQ(server.Wait(), 0);
  // The cancellation came before the workspace was connected and before the submit started.
  const std::string whole = ReadWhole(fs::path(data) / "logs" / "TAVCLI.log");
  const std::string log = whole.substr(whole.rfind("Entering MCP mode"));
  const std::size_t cancelled = log.find("Tool call cancelled: submit-changelist");
  ASSERT_NE(cancelled, std::string::npos) << log;
  EXPECT_LT(cancelled, log.find("Loaded and initialized workspace 'first'")) << log;
  EXPECT_LT(cancelled, log.find("ProcessRequest SubmitWorkspaceChangelist!")) << log;
}

// The official client's session against a hosted server (see tests/mcp-client/client.mjs).
TEST(TavcliMcp, TheOfficialClientWorksAWorkspaceThroughTheToolServer) {
  const fs::path clientDir = TAVCLI_MCP_CLIENT_DIR;
  ASSERT_FALSE(fs::exists(clientDir / "install-problem.txt")) << ReadWhole(clientDir / "install-problem.txt");
  ASSERT_TRUE(fs::exists(clientDir / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json"))
      << "the MCP test client is not installed in " << clientDir << "; building tavcli_tests installs it";
  tavcli_testing::HostedFolders hosted;
  auto& account = hosted.account;
  ASSERT_TRUE(account.Ready()) << account.Failure();
  const std::string data = hosted.Data();
  const fs::path root = hosted.Root("first");
  const RunResult made = account.CreateWorkspace(data, "first", root);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  WriteBytes(root / "small.txt", "small\n");
  std::string big(25 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteBytes(root / "big.bin", big);

  Element config = Element::Object();
  config.Set("program", Element::String(TAVCLI_FAILPOINT_PROGRAM));
  config.Set("appdata", Element::String(data));
  config.Set("workspace", Element::String("first"));
  config.Set("root", Element::String(root.string()));
  Element& tools = config.Set("expectedTools", Element::Array());
  for (const auto& name : ExpectedToolNames()) tools.Add(Element::String(name));
  // The small file's push passes; the big one's is held after its first block until cancelled.
  config.Set("env", Element::Object())
      .Set("TAVRIN_WORKSPACE_FAILPOINT", Element::String("hold:push-after-block-sent#2"));
  const fs::path configFile = hosted.Root("config.json");
  WriteBytes(configFile, config.ToJson());

  const RunResult run = tavcli_testing::RunProgram("node", {(clientDir / "client.mjs").string(), configFile.string()});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("ok cancel"), std::string::npos) << run.out;

  // Every call after the first reused the loaded workspace, which the end of the server unloaded.
  const std::string log = ReadWhole(fs::path(data) / "logs" / "TAVCLI.log");
  std::size_t loads = 0;
  for (std::size_t at = log.find("Attempting to load workspace 'first'"); at != std::string::npos;
       at = log.find("Attempting to load workspace 'first'", at + 1))
    ++loads;
  EXPECT_EQ(loads, 1u) << log;
  EXPECT_NE(log.find("Unloaded workspace 'first'"), std::string::npos);
}

}  // namespace
}  // namespace tavrin
