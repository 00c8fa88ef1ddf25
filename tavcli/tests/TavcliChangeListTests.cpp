// The workspace change-list commands of tavcli run as separate processes against a server that
// `tavcli host-server` hosts: create, list (with a tag filter), show, edit, move and delete
// workspace change lists, the usage errors before any workspace is touched, and the refusals of
// the requests with their exit codes.
#include <gtest/gtest.h>

#include <fstream>

#include "tavcli/tests/TavcliTestSupport.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using tavcli_testing::HostServer;
using tavcli_testing::RunResult;
using tavcli_testing::RunSteps;
using tavcli_testing::RunTavcli;
using tavcli_testing::Step;
using tavcli_testing::TempFolder;

// Runs against an empty application data folder with no server, so these answers must come from
// the options alone. A command that looked for its workspace first would report something else.
TEST(TavcliChangeLists, UsageErrorsComeBeforeAnyWorkspaceIsTouched) {
  TempFolder appData;
  // A blank description counts as missing. A bare --ops is refused with a hint to write a value,
  // while --ops:maybe fails as a boolean. The tag list [1] is valid JSON but holds a number
  // instead of a string. For submit-files, a directory does not replace the required file. The
  // last step shows that --h wins over missing required options and ends with exit code 0.
  RunSteps(appData.str(),
           {
               {{"create-workspace-cl"}, 2, "", "Missing required option: description\n"},
               {{"create-workspace-cl", "--description: "}, 2, "", "Missing required option: description\n"},
               {{"delete-workspace-cl"}, 2, "", "Missing required option: clid\n"},
               {{"edit-workspace-cl", "--description:x"}, 2, "", "Missing required option: clid\n"},
               {{"edit-workspace-cl", "--clid:5"}, 2, "", "Missing required option: description\n"},
               {{"show-workspace-cl"}, 2, "", "Missing required option: clid\n"},
               {{"show-workspace-cl", "--clid:5", "--ops:maybe"},
                2,
                "",
                "Invalid boolean value for: ops (expected true/false or 1/0)\n"},
               {{"show-workspace-cl", "--clid:5", "--ops"}, 2, "", "Invalid option format: --ops (use --ops:true)\n"},
               {{"list-workspace-cls", "--tags:[1]"},
                2,
                "",
                "Invalid value for: tags (expected CSV like a,b or JSON list [\"a\",\"b\"])\n"},
               {{"submit-changelist", "--description:x"}, 2, "", "Missing required option: clid\n"},
               {{"submit-changelist", "--clid:5"}, 2, "", "Missing required option: description\n"},
               {{"submit-files", "--directory:src", "--description:x"}, 2, "", "Missing required option: file/files\n"},
               {{"submit-files", "--file:a.txt"}, 2, "", "Missing required option: description\n"},
               {{"edit-workspace-cl", "--h"},
                0,
                "Usage:\n  TAVCLI edit-workspace-cl --clid:<id> --description:<text> [options]\n\n"
                "Required options:\n"
                "  --clid:<id>                     Workspace changelist id (or name like 'default')\n"
                "  --description:<text>            Description\n\n"
                "Options:\n  --workspace:<name>              Workspace name (optional if inferred)\n\n"
                "Notes:\n  - The default changelist cannot be modified.\n  - A description holds at most 4096 "
                "characters.\n\n",
                ""},
           });
}

// One long scenario in which each part builds on the one before: the ids read from the first
// listing are used for the filter, show, edit and delete steps, so the blocks cannot be reordered
// or run alone.
TEST(TavcliChangeLists, ChangeListsAreCreatedListedShownEditedAndDeleted) {
  TempFolder serverData;
  TempFolder clientData;
  TempFolder roots;
  // The command server and the file server each need their own port, and asking for free ones
  // keeps parallel runs from colliding on a fixed number.
  const int port = tavcli_testing::FreeLoopbackPort();
  const int fsPort = tavcli_testing::FreeLoopbackPort();
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  HostServer host(serverData.str(),
                  {"host-server", "--serverport:" + std::to_string(port), "--defaultfsport:" + std::to_string(fsPort)});
  // The server runs as a separate process, so its output arrives over time. Reading the
  // credentials before the password prompt line has appeared could give empty values.
  host.WaitForOutput("\nPassword: ");
  const std::string adminUser = host.ValueAfter("Username: ").value_or("");
  const std::string adminPassword = host.ValueAfter("Password: ").value_or("");
  const std::string thumbprint = host.ValueAfter("ServerCertificateSha256Thumbprint: ").value_or("");
  // A SHA-256 hash is 32 bytes, so 64 hex digits. Stopping here shows the server's own output,
  // instead of letting every later login fail for a less obvious reason.
  ASSERT_EQ(thumbprint.size(), 64u) << host.Output();
  const std::string wsRoot = roots.str() + "/ws01";
  fs::create_directories(wsRoot + "/src");
  const std::string ws = "--workspace:ws01";
  // The order is fixed by what each step needs: the administrator logs in to create the repository
  // and the user, then alice logs in and takes over the client's session, so the workspace and its
  // change lists are hers. The show command later prints her name.
  RunSteps(clientData.str(), {
                                 {{"login", "--server:" + endpoint, "--user:" + adminUser, "--pass:" + adminPassword,
                                   "--servercertthumbprint:" + thumbprint},
                                  0,
                                  "",
                                  ""},
                                 {{"create-repo", "--repository:Game"}, 0, "", ""},
                                 {{"create-user", "--username:alice", "--loginname:alice", "--auth:password",
                                   "--password:Alice.Pass-1", "--group:Admin"},
                                  0,
                                  "User created: alice  login-name:alice\n",
                                  ""},
                                 {{"login", "--server:" + endpoint, "--user:alice", "--pass:Alice.Pass-1",
                                   "--servercertthumbprint:" + thumbprint},
                                  0,
                                  "",
                                  ""},
                                 {{"create-workspace", "--name:ws01", "--path:" + wsRoot, "--repomap:Game-main",
                                   "--secondaryfsname:NONE", "--primaryfsendpoint:127.0.0.1:" + std::to_string(fsPort)},
                                  0,
                                  "",
                                  ""},
                             });

  const std::string header = "Workspace: ws01  (" + wsRoot + ")\n";
  // The text holds one tag, #review. The word "high" has no hash sign and is there to prove that
  // the filter does not search plain words.
  RunResult created =
      RunTavcli(clientData.str(), {"create-workspace-cl", ws, "--description:Fix the door #review high"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_NE(created.err.find("Result: Ok"), std::string::npos) << created.err;
  // The line break in the description is deliberate: the listing prints it as stored, while the
  // show command turns it into a space.
  RunResult second = RunTavcli(clientData.str(), {"create-workspace-cl", ws, "--description:line one\nline two"});
  ASSERT_EQ(second.exitCode, 0) << second.err;

  RunResult listed = RunTavcli(clientData.str(), {"list-workspace-cls", ws});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  // The default list first and marked; the others by id, each with its description as stored.
  const auto firstLine = listed.out.find("\n  CL-");
  ASSERT_NE(firstLine, std::string::npos) << listed.out;
  // The searched text "\n  CL-" is 6 characters long, so the id starts 6 after the match and runs
  // to the next space. With a match at 100 and the space at 109, it is the 3 characters from 106.
  const std::string firstId = listed.out.substr(firstLine + 6, listed.out.find(' ', firstLine + 6) - firstLine - 6);
  // Starting one character further on keeps the search from finding the first entry again.
  const auto secondLine = listed.out.find("\n  CL-", firstLine + 1);
  ASSERT_NE(secondLine, std::string::npos) << listed.out;
  const std::string secondId = listed.out.substr(secondLine + 6, listed.out.find(' ', secondLine + 6) - secondLine - 6);
  // The ids are compared as numbers, because as text "10" would sort before "9".
  EXPECT_LT(std::stoull(firstId), std::stoull(secondId));
  // Each creation printed the id it got.
  EXPECT_EQ(created.out, "Changelist created: " + firstId + "\n");
  EXPECT_EQ(second.out, "Changelist created: " + secondId + "\n");
  // The exact text also fixes the marks: the default list has an asterisk and no number, the
  // others are indented and carry the CL- prefix.
  EXPECT_EQ(listed.out, header + "Changelists:\n* default  ops:0  <default change list>\n  CL-" + firstId +
                            "  ops:0  Fix the door #review high\n  CL-" + secondId + "  ops:0  line one\nline two\n");

  // Tag filter: tag names only, ignoring case; a filter that leaves nothing.
  RunSteps(clientData.str(),
           {
               {{"list-workspace-cls", ws, "--tags:REVIEW"},
                0,
                header + "Changelists:\n  CL-" + firstId + "  ops:0  Fix the door #review high\n",
                "*"},
               {{"list-workspace-cls", ws, "--tags:[\"high\",\"urgent\"]"}, 0, header + "No changelists found.\n", "*"},
           });

  // A file marked for add in the second list, shown with its operations.
  std::ofstream(wsRoot + "/src/a.txt") << "alpha";
  // The stream that wrote the file was a temporary and closed at the end of its statement, so the
  // content is complete on disk before this process reads it.
  RunResult add = RunTavcli(clientData.str(), {"add", ws, "--clid:" + secondId, "--file:" + wsRoot + "/src/a.txt"});
  ASSERT_EQ(add.exitCode, 0) << add.err;
  RunResult shown = RunTavcli(clientData.str(), {"show-workspace-cl", ws, "--clid:" + secondId, "--ops:true"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  // The date cannot be predicted, so the output is compared in two pieces, before the user line
  // and after the date line.
  const auto userLine = shown.out.find("  User       : alice\n  Date       : ");
  ASSERT_NE(userLine, std::string::npos) << shown.out;
  // The two labels with the name alice and its line break are 36 characters, so the search starts
  // at the date's value and finds the end of that line. Another user name would need another
  // number.
  const auto dateEnd = shown.out.find('\n', userLine + 36);
  EXPECT_EQ(shown.out.substr(0, userLine), "Workspace:\n  Name: ws01\n  Path: " + wsRoot +
                                               "\nChangelist:\n  ID         : CL-" + secondId +
                                               "\n  Ops        : 1\n  Files      : 1\n");
  // The stored line break appears here as a space. The operation is printed with its path from the
  // workspace root and with the repository and branch it maps to.
  EXPECT_EQ(shown.out.substr(dateEnd + 1),
            "  Description: line one line two\n\nOperations:\n  add  /src/a.txt  (Game/main)\n");
  RunResult noOps = RunTavcli(clientData.str(), {"show-workspace-cl", ws, "--clid:" + firstId, "--ops:true"});
  ASSERT_EQ(noOps.exitCode, 0) << noOps.err;
  EXPECT_NE(noOps.out.find("  Ops        : 0\n  Files      : 0\n"), std::string::npos) << noOps.out;
  // The expected ending is exactly 22 characters long, so the last 22 of the output are compared
  // and nothing may follow it.
  EXPECT_EQ(noOps.out.substr(noOps.out.size() - 22), "\nOperations:\n  <none>\n");

  // Edit; the default list cannot be edited; unknown numbers and bad text refused with their codes.
  RunSteps(clientData.str(),
           {
               {{"edit-workspace-cl", ws, "--clid:" + firstId, "--description:Door fixed"}, 0, "", "*"},
               {{"edit-workspace-cl", ws, "--clid:0", "--description:x"}, 2, "", "*"},
               {{"edit-workspace-cl", ws, "--clid:987654321", "--description:x"}, 2, "", "*"},
               {{"show-workspace-cl", ws, "--clid:abc"}, 2, "", "*"},
               {{"show-workspace-cl", ws, "--clid:987654321"}, 2, "", "*"},
               {{"delete-workspace-cl", ws, "--clid:abc"}, 2, "", "*"},
               {{"submit-changelist", ws, "--clid:987654321", "--description:x"}, 2, "", "*"},
               {{"submit-files", ws, "--file:" + roots.str() + "/outside.txt", "--description:x"}, 2, "", "*"},
           });
  // The same refused edit as in the steps above, run again to look for the reason within the
  // message, which also proves that a refusal can be repeated without side effects on the list.
  RunResult refused = RunTavcli(clientData.str(), {"edit-workspace-cl", ws, "--clid:0", "--description:x"});
  EXPECT_NE(refused.err.find("default changelist cannot be modified"), std::string::npos) << refused.err;

  // Deleting the second list moves its file into the default list; nothing is lost.
  RunResult deleted = RunTavcli(clientData.str(), {"delete-workspace-cl", ws, "--clid:" + secondId});
  ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
  RunResult after = RunTavcli(clientData.str(), {"list-workspace-cls", ws});
  // The default list goes from ops:0 to ops:1 and the second list is gone. The first list shows
  // the edited text, so the refused edits in between did not change it.
  EXPECT_EQ(after.out, header + "Changelists:\n* default  ops:1  <default change list>\n  CL-" + firstId +
                           "  ops:0  Door fixed\n");
}

}  // namespace
}  // namespace tavrin
