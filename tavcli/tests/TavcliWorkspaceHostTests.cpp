// host-workspace driven as a separate process over pipes, line by line: the built-in commands, the
// replies to bad lines, the line limit, the end of the host; against a hosted server a connect with
// a wrong password, file operations, a submit and a sync, and a log without the passwords sent.
// Also the pieces in process: the line reader and the masked log form of a line.
#include <gtest/gtest.h>

#include <unistd.h>

#include "Common/Json/JsonElement.h"
#include "Common/base/Version.h"
#include "tavcli/integration/LineChannel.h"
#include "tavcli/integration/WorkspaceHost.h"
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

constexpr const char* kInvalidFormat = R"({"Code":-2080374784,"Msg":"Invalid command format."})";
constexpr const char* kNotLoaded = R"({"Code":-1,"Msg":"Workspace not loaded."})";

// One request line: the command and the JSON text of its parameters as a JSON string.
std::string RequestLine(const std::string& command, const std::optional<std::string>& payload = std::nullopt) {
  Element line = Element::Object();
  line.Set("Command", Element::String(command));
  if (payload) line.Set("Payload", Element::String(*payload));
  return line.ToJson();
}

// Sends a line and reads the reply line.
std::string Ask(LineProcess& host, const std::string& line) {
  host.WriteLine(line);
  return host.ReadLine().value_or("<no reply>");
}

Element AskJson(LineProcess& host, const std::string& command, const std::string& payload) {
  const std::string reply = Ask(host, RequestLine(command, payload));
  auto parsed = Element::TryParse(reply);
  EXPECT_TRUE(parsed.has_value()) << reply;
  return parsed.value_or(Element());
}

std::int64_t CodeOf(const Element& reply) {
  const Element* code = reply.Find("Code");
  return code ? std::stoll(code->Text()) : 0;
}

TEST(TavcliWorkspaceHost, AnswersEachLineInTurnAndNeverEndsOnBadInput) {
  TempFolder data;
  LineProcess host(data.str(), {"host-workspace"}, {"TAVCLI_MAX_LINE_BYTES=200"});
  const Version version;
  const std::string versionReply = R"({"ReleaseName":")" + version.ReleaseName.value_or("") + R"(","Major":)" +
                                   std::to_string(version.Major) + R"(,"Minor":)" + std::to_string(version.Minor) +
                                   R"(,"Patch":)" + std::to_string(version.Patch) + "}";
  const std::vector<std::pair<std::string, std::string>> exchanges = {
      {R"({"Command":"hello"})", R"({"Msg":"Hello there!"})"},
      {R"({"command":"hello","PAYLOAD":null})", R"({"Msg":"Hello there!"})"},
      {R"({"Command":"version"})", versionReply},
      {R"({"Command":"Hello"})", kNotLoaded},  // not a built-in: a request name, and nothing is loaded
      {"{}", kNotLoaded},
      {R"({"Command":"UnloadWorkspace"})", "{}"},
      {RequestLine("GetAvailableWorkspacesByPath", "not json"), R"({"Code":-1})"},
      {RequestLine("GetAvailableWorkspacesByPath", R"({"ProjectPath":"/nowhere"})"), R"({"WorkspaceDescriptions":[]})"},
      // Lines that are not a request.
      {"not json", kInvalidFormat},
      {"exit now", kInvalidFormat},
      {"null", kInvalidFormat},
      {"[1]", kInvalidFormat},
      {R"({"Command":"hello","Payload":{"x":1}})", kInvalidFormat},
      {R"({"Command":5})", kInvalidFormat},
      {R"({"Command":"hello"} {})", kInvalidFormat},
      {"{\"Command\":\"hello\",\"Payload\":\"" + std::string(300, 'x') + "\"}", kInvalidFormat},  // over the limit
      // Blank lines get no reply: the next reply is the hello's.
      {"\n   \n\t", R"({"Msg":"Hello there!"})"},
  };
  for (const auto& [line, reply] : exchanges) {
    SCOPED_TRACE(line);
    if (line.front() == '\n')
      host.Write(line + "\n" + R"({"Command":"hello"})" + "\n");
    else
      host.WriteLine(line);
    EXPECT_EQ(host.ReadLine().value_or("<no reply>"), reply);
  }

  // A load of a workspace that does not exist writes its reason on standard error, never between
  // the reply lines.
  const Element load = AskJson(host, "LoadWorkspace", R"({"Workspace":"nowhere"})");
  EXPECT_EQ(CodeOf(load), -2080374784) << load.ToJson();
  EXPECT_EQ(Ask(host, R"({"Command":"hello"})"), R"({"Msg":"Hello there!"})");

  host.WriteLine("  ExIt  ");
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_EQ(host.PendingOutput(), "");
  EXPECT_NE(host.Errors().find("Failed to read workspace file 'nowhere'"), std::string::npos) << host.Errors();
  const std::string log = ReadWhole(fs::path(data.str()) / "logs" / "TAVCLI.log");
  EXPECT_NE(log.find("Exiting Host-Workspace (exit called)"), std::string::npos);
  EXPECT_NE(log.find("longer than the limit"), std::string::npos);

  // The end of input ends it too, like "stop" in any case.
  for (const char* last : {"", "STOP"}) {
    LineProcess quiet(data.str(), {"host-workspace"});
    if (*last) quiet.WriteLine(last);
    quiet.CloseInput();
    EXPECT_EQ(quiet.Wait(), 0);
    EXPECT_EQ(quiet.PendingOutput(), "");
  }
}

TEST(TavcliWorkspaceHost, DrivesAWorkspaceOfAHostedServerAndLogsNoPassword) {
  tavcli_testing::HostedFolders hosted;
  auto& account = hosted.account;
  ASSERT_TRUE(account.Ready()) << account.Failure();
  const std::string data = hosted.Data();
  const fs::path first = hosted.Root("first");
  const fs::path second = hosted.Root("second");
  for (const auto& [name, root] : {std::pair{"first", first}, std::pair{"second", second}}) {
    const RunResult made = account.CreateWorkspace(data, name, root);
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }
  const std::string wrongPassword = "Wrong-Secret-4711";
  auto connect = [](const std::string& workspace, const std::string& password) {
    Element request = Element::Object();
    request.Set("Workspace", Element::String(workspace));
    request.Set("Username", Element::String(tavcli_testing::HostedAccount::kUser));
    request.Set("Password", Element::String(password));
    return request.ToJson();
  };

  LineProcess host(data, {"host-workspace"});
  EXPECT_EQ(Ask(host, R"({"Command":"hello"})"), R"({"Msg":"Hello there!"})");
  const Element refused = AskJson(host, "Connect", connect("first", wrongPassword));
  EXPECT_EQ(CodeOf(refused), static_cast<std::int32_t>(ResultCode::InvalidCredentials)) << refused.ToJson();

  const Element loaded = AskJson(host, "Connect", connect("first", tavcli_testing::HostedAccount::kPassword));
  ASSERT_EQ(CodeOf(loaded), 0) << loaded.ToJson();
  EXPECT_EQ(loaded.Find("Description")->Find("Name")->Text(), "first");

  // A new file is found by a reconcile, then marked.
  WriteBytes(first / "notes.txt", "from the host\n");
  const Element reconciled = AskJson(host, "ReconcileStatus", "{}");
  EXPECT_EQ(reconciled.Find("ExtraCount")->Text(), "1") << reconciled.ToJson();
  Element files = Element::Array();
  files.Add(Element::String((first / "notes.txt").string()));
  Element add = Element::Object();
  add.Set("Files", files);
  const Element marked = AskJson(host, "MarkForAdd", add.ToJson());
  EXPECT_EQ(CodeOf(marked), 0) << marked.ToJson();
  const Element listed = AskJson(host, "ListOps", "{}");
  ASSERT_NE(listed.Find("OperationCount"), nullptr) << listed.ToJson();
  EXPECT_EQ(listed.Find("OperationCount")->Text(), "1");
  EXPECT_EQ(listed.Find("Operations")->Items()[0].Find("Op")->Text(), "add");

  const Element submitted = AskJson(host, "SubmitWorkspaceChangelist", R"({"CLID":"0","Description":"From the host"})");
  EXPECT_EQ(CodeOf(submitted), 0) << submitted.ToJson();
  EXPECT_NE(submitted.Find("AssignedId"), nullptr) << submitted.ToJson();
  EXPECT_EQ(AskJson(host, "ListOps", "{}").Find("OperationCount"), nullptr);  // 0 is left out

  // The second workspace replaces the first and syncs the submitted file.
  ASSERT_EQ(CodeOf(AskJson(host, "LoadWorkspace", R"({"Workspace":"second"})")), 0);
  EXPECT_EQ(Ask(host, RequestLine("Sync", "{}")), "{}");
  EXPECT_EQ(ReadWhole(second / "notes.txt"), "from the host\n");
  host.WriteLine("exit");
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_EQ(host.PendingOutput(), "");

  // The end of input unloads the loaded workspace as "exit" does.
  LineProcess again(data, {"host-workspace"});
  ASSERT_EQ(CodeOf(AskJson(again, "LoadWorkspace", R"({"Workspace":"first"})")), 0);
  again.CloseInput();
  EXPECT_EQ(again.Wait(), 0);

  const std::string log = ReadWhole(fs::path(data) / "logs" / "TAVCLI.log");
  EXPECT_NE(log.find("Unloaded workspace 'second'"), std::string::npos);
  EXPECT_NE(log.rfind("Unloaded workspace 'first'"), log.find("Unloaded workspace 'first'"));  // by both hosts
  EXPECT_NE(log.find(R"(\u0022Password\u0022:\u0022***\u0022)"), std::string::npos) << log;
  EXPECT_EQ(log.find(wrongPassword), std::string::npos);
  EXPECT_EQ(log.find(tavcli_testing::HostedAccount::kPassword), std::string::npos);
}

TEST(TavcliWorkspaceHost, ShowsALineInTheLogOnlyWithItsSecretsMasked) {
  struct Case {
    std::string line;
    std::optional<std::string> logged;
  };
  const std::vector<Case> cases = {
      {RequestLine("Connect", R"({"Workspace":"w","password":"p1","ClientCertificatePFXPwd":"p2"})"),
       R"({"Command":"Connect","Payload":"{\u0022Workspace\u0022:\u0022w\u0022,\u0022password\u0022:\u0022***\u0022,)"
       R"(\u0022ClientCertificatePFXPwd\u0022:\u0022***\u0022}"})"},
      // A secret anywhere, in the line itself or nested deeper in the payload.
      {R"({"Command":"x","PASSWORD":{"a":1},"Payload":"{\"Inner\":[{\"Password\":\"p\"}]}"})",
       R"({"Command":"x","PASSWORD":"***","Payload":"{\u0022Inner\u0022:[{\u0022Password\u0022:\u0022***\u0022}]}"})"},
      {R"({"Command":"hello"})", R"({"Command":"hello"})"},
      // Whatever cannot be parsed is not shown at all.
      {RequestLine("Connect", R"({"Password":"p1")"), std::nullopt},
      {R"({"Command":"Connect","Payload":"{\"Password\":\"p1\"})", std::nullopt},
      {"Password p1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(workspace_host::MaskedLineForLog(c.line), c.logged) << c.line;
}

TEST(TavcliWorkspaceHost, LineReaderDropsLinesOverTheLimitAndKeepsReading) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "short\r\n0123456789ABCDEF\nexact-ten!\n" + std::string(100000, 'y') + "\r\n\nlast";
  std::thread writer([&] {
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
  });
  line_channel::LineReader reader(fds[0], 10);
  using Kind = line_channel::LineReader::Line::Kind;
  const std::vector<std::pair<Kind, std::string>> expected = {
      {Kind::Text, "short"}, {Kind::TooLong, ""}, {Kind::Text, "exact-ten!"},
      {Kind::TooLong, ""},   {Kind::Text, ""},    {Kind::Text, "last"},
      {Kind::End, ""},       {Kind::End, ""}};
  for (const auto& [kind, text] : expected) {
    const auto line = reader.Next();
    EXPECT_EQ(line.Type, kind) << text;
    EXPECT_EQ(line.Text, text);
  }
  writer.join();
  ::close(fds[0]);
}

}  // namespace
}  // namespace tavrin
