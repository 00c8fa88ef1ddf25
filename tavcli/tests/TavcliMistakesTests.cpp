// The mistakes users and agents make, each run as the real program with its exact output and exit
// code: options written another way than --name:value, options a command does not take, values
// that cannot work; and, against a hosted server, the failures that must say why (nothing to
// submit, an unknown change list, a file not on the server yet, a move onto a file, a sync that
// keeps local changes, a workspace root inside another), through the command line, the line host
// and the official tool-server client.
#include <gtest/gtest.h>

#include "Common/Json/JsonElement.h"
#include "tavcli/tests/TavcliTestSupport.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using json::Element;
using tavcli_testing::LineProcess;
using tavcli_testing::ReadWhole;
using tavcli_testing::RunResult;
using tavcli_testing::RunTavcli;
using tavcli_testing::Step;
using tavcli_testing::TempFolder;
using tavcli_testing::WriteBytes;

// Standard error without the live status line: each of its redraws starts with a carriage return
// and it ends with one line end, before the "Result: " line.
std::string WithoutStatus(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    if (line.find('\r') == std::string::npos) out += line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// Runs the steps with the status line taken out of standard error.
void RunStepsWithoutStatus(const std::string& data, const std::string& folder, const std::vector<Step>& steps) {
  tavcli_testing::RunSteps(
      [&](const std::vector<std::string>& args) {
        RunResult run = RunTavcli(data, args, {}, folder);
        run.err = WithoutStatus(run.err);
        return run;
      },
      steps);
}

TEST(TavcliMistakes, TyposAndValuesThatCannotWorkAreRefusedBeforeAnythingRuns) {
  TempFolder data;
  TempFolder files;
  const fs::path folder = files.path() / "folder";
  const fs::path link = files.path() / "link.txt";
  fs::create_directories(folder);
  WriteBytes(files.path() / "real.txt", "real\n");
  fs::create_symlink(files.path() / "real.txt", link);
  const std::string tooLong(8192, 'x');
  const std::string unknownWorkspace =
      "Workspace not found: thrid\nNo workspaces yet: tavcli create-workspace makes one\n";
  const std::string noPort = "Invalid value for: server (expected <host:port>; the port is missing)\n";
  const std::string notLoggedIn = "Not logged in: run tavcli login --server:<host:port> --user:<name>\n";
  const std::string badStashId = "Invalid value for: id (expected a stash ID such as 1001 or ST-1001)\n";
  RunStepsWithoutStatus(
      data.str(), files.str(),
      {
          // Options a command does not take, however they are written.
          {{"sync", "--bogus"}, 2, "", "Unknown option for sync: bogus\n"},
          {{"sync", "--bogus=1"}, 2, "", "Unknown option for sync: bogus\n"},
          {{"sync", "-bogus:1", "--other"}, 2, "", "Unknown options for sync: bogus, other\n"},
          {{"hello-agents", "--bogus:1"}, 2, "", "Unknown option for hello-agents: bogus\n"},
          // Options the command takes, written another way: how to write them.
          {{"create-workspace", "--name=third", "--path:p", "--repomap:m"},
           2,
           "",
           "Invalid option format: --name=third (use --name:third)\n"},
          {{"create-workspace", "--name", "third", "--path:p", "--repomap:m"},
           2,
           "",
           "Invalid option format: --name third (use --name:third)\n"},
          {{"create-workspace", "-name:third", "--path:p", "--repomap:m"},
           2,
           "",
           "Invalid option format: -name:third (use --name:third)\n"},
          {{"create-workspace", "--path:p", "--name", "--repomap:m"},
           2,
           "",
           "Invalid option format: --name (use --name:<workspace-name>)\n"},
          {{"create-workspace", "--name=third:x", "--path:p", "--repomap:m"},
           2,
           "",
           "Invalid option format: --name=third:x (use --name:third:x)\n"},
          {{"show-workspace-cl", "--clid:1", "--ops"}, 2, "", "Invalid option format: --ops (use --ops:true)\n"},
          {{"sync", "-h"}, 2, "", "Invalid option format: -h (use --h)\n"},
          // A word no command reads.
          {{"sync", "a.txt"}, 2, "", "Unexpected argument for sync: a.txt (options are written --name:<value>)\n"},
          {{"sync", "--", "-a.txt"},
           2,
           "",
           "Unexpected argument for sync: -a.txt (give it as an option's value, such as --file:-a.txt)\n"},
          // Values that cannot work.
          {{"submit-changelist", "--clid:0", "--description:" + tooLong},
           2,
           "",
           "Invalid value for: description (expected at most 4096 characters; it has 8192)\n"},
          {{"create-workspace-cl", "--description:" + tooLong},
           2,
           "",
           "Invalid value for: description (expected at most 4096 characters; it has 8192)\n"},
          {{"add", "--file:folder"},
           2,
           "",
           "Invalid value for: file (" + folder.string() + " is a folder: --directory:" + folder.string() +
               " takes it)\n"},
          {{"edit", "--file:link.txt"},
           2,
           "",
           "Invalid value for: file (" + link.string() + " is a symbolic link: links are not followed or stored)\n"},
          {{"show-stash", "--id:ST-x"}, 2, "", badStashId},
          {{"sync", "--workspace:thrid"}, 2, "", unknownWorkspace},
          {{"sync", "--workspace:thrid", "--server:127.0.0.1"}, 2, "", noPort},
          {{"login", "--server:127.0.0.1", "--user:alice", "--servercertthumbprint:accept"}, 1, "", noPort},
          // Without a saved login: what to run.
          {{"list-users"}, 1, "", "Server not set\n" + notLoggedIn},
          {{"list-users", "--server:127.0.0.1:1"}, 1, "", "User not set\n" + notLoggedIn},
      });
}

// A hosted server with the workspaces "first" and "second" of alice.
class TavcliMistakesHosted : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hosted_.account.Ready()) << hosted_.account.Failure();
    for (const auto& [name, root] : {std::pair{"first", First()}, std::pair{"second", Second()}}) {
      const RunResult made = hosted_.account.CreateWorkspace(Data(), name, root);
      ASSERT_EQ(made.exitCode, 0) << made.err;
    }
  }
  std::string Data() const { return hosted_.Data(); }
  fs::path First() const { return hosted_.Root("first"); }
  fs::path Second() const { return hosted_.Root("second"); }
  void Run(const fs::path& folder, const std::vector<Step>& steps) {
    RunStepsWithoutStatus(Data(), folder.string(), steps);
  }

  tavcli_testing::HostedFolders hosted_;
};

TEST_F(TavcliMistakesHosted, EveryFailureOfTheCommandLineSaysWhy) {
  const std::string first = First().string();
  const std::string second = Second().string();
  WriteBytes(First() / "a.txt", "one\n");
  WriteBytes(First() / "new.txt", "not yet submitted\n");
  Run(First(),
      {
          // Nothing pending, and a change list that is not there.
          {{"submit-changelist", "--clid:0", "--description:Nothing"},
           1,
           "",
           "Result: InvalidFileOperation: nothing to submit: the changelist default holds no file "
           "operations (add, edit or delete files first).\n"},
          {{"submit-changelist", "--clid:42", "--description:Nothing"},
           2,
           "",
           "Result: InvalidParameters: changelist not found: 42\n"},
          {{"add", "--file:a.txt"}, 0, "", "Result: Ok\n"},
          {{"submit-changelist", "--clid:0", "--description:First"}, 0, "", "Result: Ok\n"},
          // A file on disk that the server does not have yet.
          {{"edit", "--file:new.txt"},
           1,
           "",
           "Result: InvalidFileOperation: not on the server yet (mark it for add first): " + first + "/new.txt\n"},
          {{"delete", "--file:new.txt"},
           1,
           "",
           "Result: InvalidFileOperation: not on the server yet (mark it for add first): " + first + "/new.txt\n"},
          // A move onto a file names the file in the way.
          {{"move", "--file:a.txt", "--destination:new.txt"},
           1,
           "",
           "Result: InvalidMoveDestination: the destination is in the way: " + first + "/new.txt exists\n"},
          // One folder, one workspace.
          {{"create-workspace", "--name:inner", "--path:" + first + "/sub", "--repomap:Game-main"},
           2,
           "",
           "Invalid value for: path (" + first + "/sub is inside the folder of the workspace first: " + first + ")\n"},
          {{"create-workspace", "--name:outer", "--path:" + fs::path(first).parent_path().string(),
            "--repomap:Game-main"},
           2,
           "",
           "Invalid value for: path (" + fs::path(first).parent_path().string() +
               " holds the folder of the workspace first: " + first + ")\n"},
          {{"sync", "--workspace:thrid"}, 2, "", "Workspace not found: thrid\nKnown workspaces: first, second\n"},
      });

  // The second workspace edits a.txt while the first submits a newer one: its sync keeps the local
  // change, says so and still succeeds.
  Run(Second(), {{{"sync"}, 0, "", "Result: Ok\n"}, {{"edit", "--file:a.txt"}, 0, "", "Result: Ok\n"}});
  WriteBytes(Second() / "a.txt", "local change\n");
  WriteBytes(First() / "a.txt", "two\n");
  Run(First(), {{{"edit", "--file:a.txt"}, 0, "", "Result: Ok\n"},
                {{"submit-changelist", "--clid:0", "--description:Second"}, 0, "", "Result: Ok\n"}});
  Run(Second(), {{{"sync"},
                  0,
                  "",
                  "Result: Ok: 1 file was not updated: local changes are kept (a forced sync replaces them)\n  " +
                      second + "/a.txt\n"}});
  EXPECT_EQ(ReadWhole(Second() / "a.txt"), "local change\n");

  // A stash is shown by the id its listing prints.
  const RunResult stashed = RunTavcli(Data(), {"stash-changelist", "--clid:0", "--description:Kept aside"}, {}, second);
  ASSERT_EQ(stashed.exitCode, 0) << stashed.err;
  const RunResult listed = RunTavcli(Data(), {"list-stashes"}, {}, second);
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  const std::string id = tavcli_testing::ValueAfter(listed.out, "ST-");
  ASSERT_FALSE(id.empty()) << listed.out;
  const RunResult byNumber = RunTavcli(Data(), {"show-stash", "--id:" + id}, {}, second);
  const RunResult byName = RunTavcli(Data(), {"show-stash", "--id:ST-" + id}, {}, second);
  EXPECT_EQ(byName.exitCode, 0) << byName.err;
  EXPECT_EQ(byName.out, byNumber.out);
}

// One request line of the workspace host: the command and its parameters as a JSON string.
std::string HostRequestLine(const std::string& command, const std::string& payload) {
  Element line = Element::Object();
  line.Set("Command", Element::String(command));
  line.Set("Payload", Element::String(payload));
  return line.ToJson();
}

TEST_F(TavcliMistakesHosted, TheLineHostSaysWhyAndMarksWhatIsOnDisk) {
  LineProcess host(Data(), {"host-workspace"});
  const auto ask = [&host](const std::string& command, const std::string& payload) {
    host.WriteLine(HostRequestLine(command, payload));
    return host.ReadLine().value_or("<no reply>");
  };
  const Element loaded = Element::Parse(ask("LoadWorkspace", R"({"Workspace":"first"})"));
  ASSERT_EQ(loaded.Find("Code"), nullptr) << loaded.ToJson();
  EXPECT_EQ(ask("SubmitWorkspaceChangelist", R"({"CLID":"0","Description":"x"})"),
            R"({"Code":-2113929214,"Msg":"nothing to submit: the changelist default holds no file operations )"
            R"((add, edit or delete files first)."})");
  EXPECT_EQ(ask("NoSuchRequest", "{}"), R"({"Code":-1,"Msg":"unknown request: NoSuchRequest"})");
  EXPECT_EQ(ask("ShowChangelist", R"({"CLID":"77"})"), R"({"Code":-2080374784,"Msg":"unknown changelist"})");
  // A file that no reconcile has seen yet, named relative to the workspace, is marked.
  WriteBytes(First() / "sub" / "fresh.txt", "fresh\n");
  const Element marked = Element::Parse(ask("MarkForAdd", R"({"Files":["sub/fresh.txt"]})"));
  EXPECT_EQ(marked.Find("Code"), nullptr) << marked.ToJson();
  const Element listed = Element::Parse(ask("ListOps", "{}"));
  ASSERT_NE(listed.Find("Operations"), nullptr) << listed.ToJson();
  ASSERT_EQ(listed.Find("Operations")->Items().size(), 1u) << listed.ToJson();
  EXPECT_EQ(listed.Find("Operations")->Items()[0].Find("F")->Text(), "/sub/fresh.txt");
  host.WriteLine("exit");
  EXPECT_EQ(host.Wait(), 0);
}

// The official client's session of mistakes (see tests/mcp-client/mistakes.mjs).
TEST_F(TavcliMistakesHosted, TheOfficialClientIsToldWhatItGotWrong) {
  const fs::path clientDir = TAVCLI_MCP_CLIENT_DIR;
  ASSERT_FALSE(fs::exists(clientDir / "install-problem.txt")) << ReadWhole(clientDir / "install-problem.txt");
  Element config = Element::Object();
  config.Set("program", Element::String(TAVCLI_PROGRAM));
  config.Set("appdata", Element::String(Data()));
  config.Set("workspace", Element::String("first"));
  const fs::path configFile = hosted_.Root("mistakes.json");
  WriteBytes(configFile, config.ToJson());
  const RunResult run =
      tavcli_testing::RunProgram("node", {(clientDir / "mistakes.mjs").string(), configFile.string()});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("ok cancelled handshake"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace tavrin
