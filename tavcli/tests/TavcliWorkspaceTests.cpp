// The workspace commands of tavcli run as separate processes: the workspace taken from the
// current folder, the local descriptions (list, show, delete, edit refusals), option refusals
// before any workspace is touched, and a workspace created, loaded, marked and listed against a
// server that `tavcli host-server` hosts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "Common/Json/JsonUtils.h"
#include "Common/crypto/X509Certificate.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "tavcli/tests/TavcliTestSupport.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using tavcli_testing::HostServer;
using tavcli_testing::RunResult;
using tavcli_testing::RunSteps;
using tavcli_testing::Step;
using tavcli_testing::TempFolder;

// tavcli run to its end in the given current folder; standard input empty and redirected.
RunResult RunIn(const std::string& appData, const std::string& folder, std::vector<std::string> args) {
  return tavcli_testing::RunTavcli(appData, std::move(args), {}, folder);
}

// The steps run with the given folder as the current directory.
void RunSteps(const std::string& appData, const std::string& folder, const std::vector<Step>& steps) {
  // The qualified name picks the helper that takes a runner. Each step lists the arguments, the
  // exit code, and the exact standard output and standard error expected. The lambda's references
  // only need to last for this call.
  tavcli_testing::RunSteps([&](const std::vector<std::string>& args) { return RunIn(appData, folder, args); }, steps);
}

// Writes a workspace description as the workspace engine keeps it.
void WriteDescription(const std::string& appData, const std::string& name, const std::string& root,
                      bool withMap = false) {
  WorkspaceDesc desc;
  desc.Name = name;
  desc.WorkspacePath = root;
  desc.Username = "alice";
  desc.ServerName = "TAVRIN";
  desc.ServerGUID = "0f0e0d0c-0000-4000-8000-000000000001";
  if (withMap) {
    RepositoryMap map(std::string("Game-main"));
    map.Set("/", "Game", "main");
    map.Set("/tools", "Tools", "dev");
    desc.RepositoryMap = map;
    desc.PrimaryFS = WorkspaceDesc::PreferredEndpoint{std::string("FS-DEFAULT"), std::string("srv01:8667")};
  }
  // The output stream does not create folders, so this one must exist before the file is opened.
  fs::create_directories(appData + "/workspaces");
  // The stream is a temporary: it is flushed and closed at the end of this statement, before a
  // tavcli process can read the file.
  std::ofstream(appData + "/workspaces/" + name + ".json") << Utils::SerializeObjectToJsonString(desc, true);
}

// Four descriptions cover the cases of inference: wsB's root lies inside wsA's, wsC and wsD share
// one root, and the folder d belongs to none. The steps run in order, since the deletions near the
// end change which workspaces match.
TEST(TavcliWorkspace, WorkspaceIsInferredFromTheCurrentFolderAndLocalDescriptionsAreManaged) {
  TempFolder appData;
  TempFolder roots;
  const std::string root = roots.str();
  for (const char* sub : {"a/b/x", "c", "d"}) fs::create_directories(roots.path() / sub);
  WriteDescription(appData.str(), "wsA", root + "/a");
  WriteDescription(appData.str(), "wsB", root + "/a/b", true);
  WriteDescription(appData.str(), "wsC", root + "/c");
  WriteDescription(appData.str(), "wsD", root + "/c");

  const std::string settingsB =
      "Workspace Settings:\n"
      "  Name       : wsB\n"
      "  Path       : " +
      root +
      "/a/b\n"
      "  User       : alice\n"
      "  Server     : TAVRIN\n"
      "  Server GUID: 0f0e0d0c-0000-4000-8000-000000000001\n"
      "Repository Map:\n"
      "  Name   : Game-main\n"
      "  Entries: 2\n"
      "  Links:\n"
      "    / -> Game@main\n"
      "    /tools -> Tools@dev\n"
      "File Servers:\n"
      "  Primary name      : FS-DEFAULT\n"
      "  Primary endpoint  : srv01:8667\n"
      "  Secondary name    : <none>\n"
      "  Secondary endpoint: <none>\n"
      "Display Options:\n"
      "  Show ignored files     : False\n"
      "  Show only ignored files: False\n"
      "  Show deleted files     : False\n"
      "  Show access rights     : False\n"
      "  Show repository names  : False\n"
      "  Hard reset requested   : False\n";

  // The current folder is no root itself but lies beneath both /a and /a/b, so wsA and wsB both
  // hold it. The blanks around " wsB " are trimmed before the lookup. An unknown name and a
  // malformed one are refused with different messages, and only the unknown one lists the known
  // workspaces.
  RunSteps(appData.str(), root + "/a/b/x",
           {
               // The deepest root that holds the folder wins.
               {{"show-workspace-settings"}, 0, settingsB, ""},
               {{"show-workspace-settings", "--workspace: wsB "}, 0, settingsB, ""},
               {{"show-workspace-settings", "--workspace:wsX"},
                2,
                "",
                "Workspace not found: wsX\nKnown workspaces: wsA, wsB, wsC, wsD\n"},
               {{"show-workspace-settings", "--workspace:../wsB"}, 2, "", "Invalid workspace name: ../wsB\n"},
           });
  // Only roots at or above the current folder count: wsB lies below /a and does not compete here.
  // Without a map the block is a single name line, with no entry count or links.
  RunSteps(appData.str(), root + "/a",
           {{{"show-workspace-settings"},
             0,
             "Workspace Settings:\n"
             "  Name       : wsA\n"
             "  Path       : " +
                 root +
                 "/a\n"
                 "  User       : alice\n"
                 "  Server     : TAVRIN\n"
                 "  Server GUID: 0f0e0d0c-0000-4000-8000-000000000001\n"
                 "Repository Map:\n"
                 "  Name: <none>\n"
                 "File Servers:\n"
                 "  Primary name      : <none>\n"
                 "  Primary endpoint  : <none>\n"
                 "  Secondary name    : <none>\n"
                 "  Secondary endpoint: <none>\n"
                 "Display Options:\n"
                 "  Show ignored files     : False\n"
                 "  Show only ignored files: False\n"
                 "  Show deleted files     : False\n"
                 "  Show access rights     : False\n"
                 "  Show repository names  : False\n"
                 "  Hard reset requested   : False\n",
             ""}});
  // Two roots of the same depth cannot be ranked, so the command refuses instead of picking one,
  // and names both candidates. The lines within the list end in CR LF and the last one in LF
  // alone, so the expected text must keep that mix.
  RunSteps(appData.str(), root + "/c",
           {{{"show-workspace-settings"},
             2,
             "",
             "Missing required option: workspace (multiple workspaces match current directory; specify --workspace).\n"
             "Current directory: " +
                 root +
                 "/c\r\n"
                 "  wsC  (" +
                 root +
                 "/c)\r\n"
                 "  wsD  (" +
                 root + "/c)\n"},
            {{"refresh"},
             2,
             "",
             "Missing required option: workspace (multiple workspaces match current directory; specify --workspace).\n"
             "Current directory: " +
                 root +
                 "/c\r\n"
                 "  wsC  (" +
                 root +
                 "/c)\r\n"
                 "  wsD  (" +
                 root + "/c)\n"}});
  // The login block for a data folder in which nobody has logged in. The status steps below expect
  // it both on its own and ahead of the workspace part.
  const std::string kNoLogin =
      "Login Status:\n"
      "  User               : <none>\n"
      "  Server             : <none>\n"
      "  Server address     : <none>\n"
      "  Trusted server cert: False\n"
      "  Client cert        : <none>\n"
      "  Expires (local)    : <none>\n";
  // The longer message of commands that try the current folder first. delete-workspace and
  // edit-workspace-settings answer with the short form without the folder.
  const std::string noMatch =
      "Missing required option: workspace (and no workspace matches current directory: " + root + "/d)\n";
  const std::string known = "Known workspaces: wsA, wsB, wsC, wsD\n";
  // No root holds this folder. Commands that need a workspace fail with 2, while status succeeds
  // with a note. With an unknown name, status has already printed the login block to standard
  // output by the time the refusal goes to standard error. The value "c:x" arrives whole, so an
  // option is split at its first colon only and the name check sees the second one.
  RunSteps(appData.str(), root + "/d",
           {
               {{"show-workspace-settings"}, 2, "", noMatch},
               {{"reconcile"}, 2, "", noMatch},
               {{"list-ops"}, 2, "", noMatch},
               {{"add", "--file:a.txt"}, 2, "", noMatch},
               // Without a binding and a workspace: the login block and the note.
               {{"status"},
                0,
                kNoLogin + "Workspace Status:\n"
                           "  Workspace: <none>\n"
                           "  Note     : No workspace was specified or inferred.\n",
                ""},
               {{"status", "--workspace:nope"},
                2,
                kNoLogin,
                "Result: InvalidParameters: Workspace not found: nope\n" + known},
               {{"list-workspaces"},
                0,
                "Available workspaces:\n"
                " wsA  " +
                    root +
                    "/a  (alice)\n"
                    " wsB  " +
                    root +
                    "/a/b  (alice)\n"
                    " wsC  " +
                    root +
                    "/c  (alice)\n"
                    " wsD  " +
                    root + "/c  (alice)\n",
                ""},
               {{"delete-workspace"}, 2, "", "Missing required option: workspace\n"},
               {{"delete-workspace", "--workspace:a\\b"}, 2, "", "Invalid workspace name: a\\b\n"},
               {{"delete-workspace", "--workspace:c:x"}, 2, "", "Invalid workspace name: c:x\n"},
               {{"delete-workspace", "--workspace:nope"}, 2, "", "Workspace not found: nope\n" + known},
               {{"edit-workspace-settings", "--primaryfsname:FS2"}, 2, "", "Missing required option: workspace\n"},
               {{"edit-workspace-settings", "--workspace:x/y", "--primaryfsname:FS2"},
                2,
                "",
                "Invalid workspace name: x/y\n"},
               {{"edit-workspace-settings", "--workspace:nope", "--primaryfsname:FS2"},
                2,
                "",
                "Workspace not found: nope\n" + known},
               {{"edit-workspace-settings", "--workspace:wsA"},
                2,
                "",
                "No edit options specified (expected one of: primaryfsname, primaryfsendpoint, secondaryfsname, "
                "secondaryfsendpoint)\n"},
           });

  // Deleting removes the description and the data folder, never the workspace folder itself.
  fs::create_directories(appData.path() / "workspaces" / "wsA" / "cache");
  // Run from the parent of all the roots, so the name must come from the option; its leading blank
  // is trimmed.
  RunSteps(appData.str(), root, {{{"delete-workspace", "--workspace: wsA"}, 0, "", ""}});
  EXPECT_FALSE(fs::exists(appData.path() / "workspaces" / "wsA.json"));
  EXPECT_FALSE(fs::exists(appData.path() / "workspaces" / "wsA"));
  // This folder lies inside the roots of both wsA and wsB, so it also shows that a nested
  // workspace's files survive the deletion.
  EXPECT_TRUE(fs::exists(roots.path() / "a" / "b" / "x"));
  // A workspace without a data folder loses only its description.
  RunSteps(appData.str(), root, {{{"delete-workspace", "--workspace:wsC"}, 0, "", ""}});
  // With wsC gone, wsD is the only workspace left at /c, and the folder that was ambiguous before
  // is now inferred.
  RunResult onlyD = RunIn(appData.str(), root + "/c", {"show-workspace-settings"});
  EXPECT_EQ(onlyD.exitCode, 0) << onlyD.err;
  EXPECT_EQ(onlyD.out.rfind("Workspace Settings:\n  Name       : wsD\n", 0), 0u) << onlyD.out;
  // A workspace whose load fails (no server to reach): the login block only, the load's exit code.
  RunResult unloadable = RunIn(appData.str(), root + "/c", {"status"});
  // The exact code depends on how the load failed, so only success is ruled out.
  EXPECT_NE(unloadable.exitCode, 0);
  // A search from the end that is limited to position 0 matches only at the very start, so this is
  // a prefix test.
  EXPECT_EQ(unloadable.out.rfind("Login Status:\n", 0), 0u) << unloadable.out;
  EXPECT_EQ(unloadable.out.find("Workspace Status:"), std::string::npos) << unloadable.out;

  TempFolder empty;
  // This data folder has no workspaces folder at all; that counts as an empty list and not as an
  // error.
  RunSteps(empty.str(), root, {{{"list-workspaces"}, 0, "No workspaces found.\n", ""}});
}

TEST(TavcliWorkspace, OptionRefusalsComeBeforeAnyWorkspaceIsTouched) {
  TempFolder appData;
  TempFolder folder;
  // Every case names a workspace that does not exist: a refusal that passed its checks would fail
  // differently (at the load).
  const std::string ws = "--workspace:ghost";
  // Shared by add, delete, edit and revert. A blank value, an empty list, and bracketed text that
  // is not a list of paths all count as no source given.
  const std::string missingSource = "Missing required option: file/files/directory\n";
  // Zero is the smallest number allowed. A blank value and the word "default" are refused too, so
  // a blank clid is not the same as leaving the option out.
  const std::string badClid = "Invalid value for: clid (expected an integer >= 0)\n";
  // Each case breaks one rule and keeps the others, so the message shows which check answered. For
  // create-workspace the name is checked first, then path, repomap, the booleans, and last the
  // rule that refresh needs load:true. A bad directory list gets its own message from sync, while
  // add reports a missing source. With clfiles:true a blank clid is reported as required and not
  // as a bad number. The two help cases exit with 0 and print to standard output.
  RunSteps(
      appData.str(), folder.str(),
      {
          {{"create-workspace"}, 2, "", "Missing required option: name\n"},
          {{"create-workspace", "--name:a:b", "--path:x", "--repomap:m"}, 2, "", "Invalid workspace name: a:b\n"},
          {{"create-workspace", "--name:w/1", "--path:x", "--repomap:m"}, 2, "", "Invalid workspace name: w/1\n"},
          {{"create-workspace", "--name:w1", "--repomap:m"}, 2, "", "Missing required option: path\n"},
          {{"create-workspace", "--name:w1", "--path:x"}, 2, "", "Missing required option: repomap\n"},
          {{"create-workspace", "--name:w1", "--path:x", "--repomap:m", "--load:maybe"},
           2,
           "",
           "Invalid boolean value for: load (expected true/false or 1/0)\n"},
          {{"create-workspace", "--name:w1", "--path:x", "--repomap:m", "--refresh:2"},
           2,
           "",
           "Invalid boolean value for: refresh (expected true/false or 1/0)\n"},
          {{"create-workspace", "--name:w1", "--path:x", "--repomap:m", "--refresh:true"},
           2,
           "",
           "Invalid options: refresh requires load:true\n"},
          {{"add", ws}, 2, "", missingSource},
          {{"add", ws, "--directory:[oops]"}, 2, "", missingSource},
          {{"delete", ws, "--directory:{a}"}, 2, "", missingSource},
          {{"edit", ws, "--directory:  "}, 2, "", missingSource},
          {{"delete", ws, "--files:"}, 2, "", missingSource},
          {{"revert", ws}, 2, "", missingSource},
          {{"add", ws, "--file:a.txt", "--clid:"}, 2, "", badClid},
          {{"delete", ws, "--file:a.txt", "--clid:default"}, 2, "", badClid},
          {{"edit", ws, "--file:a.txt", "--clid:-3"}, 2, "", badClid},
          {{"edit", ws, "--file:a.txt", "--lock:maybe"},
           2,
           "",
           "Invalid boolean value for: lock (expected true/false or 1/0)\n"},
          {{"move", ws, "--files:a,b", "--destination:c"},
           2,
           "",
           "Move requires exactly one source --file or --directory option.\n"},
          {{"move", ws, "--file:a", "--directory:d", "--destination:c"},
           2,
           "",
           "Move requires exactly one source --file or --directory option.\n"},
          {{"move", ws, "--file:a"}, 2, "", "Missing required option: destination\n"},
          {{"move", ws, "--file:a", "--destination:c", "--clid: "}, 2, "", badClid},
          {{"revert", ws, "--file:a", "--unchanged:sometimes"},
           2,
           "",
           "Invalid boolean value for: unchanged (expected true/false or 1/0)\n"},
          {{"sync", ws, "--directory:[a b]"},
           2,
           "",
           "Invalid value for: directory (expected a path or JSON list of paths)\n"},
          {{"sync", ws, "--clid:x"}, 2, "", badClid},
          {{"sync", ws, "--force:x"}, 2, "", "Invalid boolean value for: force (expected true/false or 1/0)\n"},
          {{"sync", ws, "--clfiles:x"}, 2, "", "Invalid boolean value for: clfiles (expected true/false or 1/0)\n"},
          {{"sync", ws, "--clfiles:true"}, 2, "", "Invalid value for: clid (required when clfiles is true)\n"},
          {{"sync", ws, "--clfiles:true", "--clid: "},
           2,
           "",
           "Invalid value for: clid (required when clfiles is true)\n"},
          {{"sync", ws, "--destination: "}, 2, "", "Invalid value for: destination (expected a non-empty path)\n"},
          {{"clean-workspace", ws, "--clid:abc"}, 2, "", badClid},
          {{"reconcile", ws, "--modified:false"},
           2,
           "",
           "Invalid filter selection: at least one of modified, missing, extra, or notlatest must be true.\n"},
          {{"reconcile", ws, "--missing:x"},
           2,
           "",
           "Invalid boolean value for: missing (expected true/false or 1/0)\n"},
          {{"reconcile", ws, "--summary:x"},
           2,
           "",
           "Invalid boolean value for: summary (expected true/false or 1/0)\n"},
          {{"list-ops", ws, "--refresh:x"}, 2, "", "Invalid boolean value for: refresh (expected true/false or 1/0)\n"},
          {{"list-workspaces", "--help"},
           0,
           "Usage:\n  TAVCLI list-workspaces\n\nNotes:\n  - Lists all available local workspaces.\n"
           "  - Attempts to infer the current workspace from the current folder.\n\n",
           ""},
          {{"refresh", "--h"},
           0,
           "Usage:\n  TAVCLI refresh [options]\n\nOptions:\n"
           "  --workspace:<name>              Workspace name (optional if inferred)\n\n",
           ""},
      });
}

// Filled by position from the host's output, so the order of the fields matters: swapping two of
// these strings would still compile and only show up as a failed login.
struct AdminCredentials {
  std::string user;
  std::string password;
  std::string thumbprint;
};

// One long scenario in which every step builds on the state left by the ones before: accounts and
// a repository, the workspace, pending operations, a second workspace, and at last a stopped
// server. Moving a step changes what the later ones should see.
TEST(TavcliWorkspace, WorkspaceCreatedOnAHostedServerIsLoadedMarkedAndListed) {
  TempFolder serverData;
  TempFolder clientData;
  TempFolder roots;
  // The ports are chosen here and passed to the host, so the test knows both endpoints in advance.
  // The file server's port is needed again for --primaryfsendpoint.
  const int port = tavcli_testing::FreeLoopbackPort();
  const int fsPort = tavcli_testing::FreeLoopbackPort();
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  HostServer host(serverData.str(),
                  {"host-server", "--serverport:" + std::to_string(port), "--defaultfsport:" + std::to_string(fsPort)});
  // The credentials can only be read once the host has printed them. The leading newline ties the
  // match to the start of a line.
  host.WaitForOutput("\nPassword: ");
  // A value that is not found becomes an empty string, so a missing thumbprint is caught by the
  // size check that follows.
  AdminCredentials admin{host.ValueAfter("Username: ").value_or(""), host.ValueAfter("Password: ").value_or(""),
                         host.ValueAfter("ServerCertificateSha256Thumbprint: ").value_or("")};
  // A SHA-256 digest has 32 bytes, which is 64 hexadecimal digits. Nothing below can work without
  // it, so the test stops here and shows the host's output.
  ASSERT_EQ(admin.thumbprint.size(), 64u) << host.Output();
  const std::string root = roots.str();
  const std::string wsRoot = root + "/ws01";
  // The folder src is used later as a current folder and for the files to be marked. The workspace
  // root itself is named by the relative path ws01, which resolves against the current folder.
  fs::create_directories(wsRoot + "/src");
  // The temporary administrator creates the repository and alice, then alice logs in and owns what
  // follows. The refused attempts come before the successful one and use the same name, so they
  // also show that a refusal does not reserve it. "game-MAIN" finds the map Game-main regardless
  // of case. The trailing slash of "ws01/" is gone from the listed path. A taken name is refused
  // even for another folder.
  RunSteps(
      clientData.str(), root,
      {
          {{"login", "--server:" + endpoint, "--user:" + admin.user, "--pass:" + admin.password,
            "--servercertthumbprint:" + admin.thumbprint},
           0,
           "",
           ""},
          {{"create-repo", "--repository:Game"}, 0, "", ""},
          // Workspaces belong to real accounts (the temporary administrator is refused by the links).
          {{"create-user", "--username:alice", "--loginname:alice", "--auth:password", "--password:Alice.Pass-1",
            "--group:Admin"},
           0,
           "User created: alice  login-name:alice\n",
           ""},
          {{"login", "--server:" + endpoint, "--user:alice", "--pass:Alice.Pass-1",
            "--servercertthumbprint:" + admin.thumbprint},
           0,
           "",
           ""},
          {{"create-workspace", "--name:ws01", "--path:ws01", "--repomap:nope"},
           2,
           "",
           "Invalid or unknown repository map: nope\n"},
          {{"create-workspace", "--name:ws01", "--path:ws01", "--repomap:game-MAIN", "--primaryfsname:FS-X"},
           2,
           "",
           "Unknown primary file server: FS-X\n"},
          {{"create-workspace", "--name:ws01", "--path:ws01", "--repomap:game-MAIN", "--primaryfsendpoint:127.0.0.1:1"},
           2,
           "",
           "Invalid primary file server endpoint: 127.0.0.1:1\n"},
          {{"create-workspace", "--name:ws01", "--path:ws01/", "--repomap:game-MAIN", "--secondaryfsname:NONE",
            "--primaryfsendpoint:127.0.0.1:" + std::to_string(fsPort)},
           0,
           "",
           ""},
          {{"create-workspace", "--name:ws01", "--path:other", "--repomap:Game-main"},
           2,
           "",
           "Workspace name is already in use.\n"},
          {{"list-workspaces"}, 0, "Available workspaces:\n ws01  " + wsRoot + "  (alice)\n", ""},
      });
  // Run from a subfolder without --workspace, so the name is inferred from the description that
  // create-workspace has just written.
  RunResult settings = RunIn(clientData.str(), wsRoot + "/src", {"show-workspace-settings"});
  EXPECT_EQ(settings.exitCode, 0) << settings.err;
  EXPECT_NE(settings.out.find("Repository Map:\n  Name   : Game-main\n  Entries: 1\n  Links:\n    / -> Game@main\n"
                              "File Servers:\n  Primary name      : FS-DEFAULT\n  Primary endpoint  : 127.0.0.1:" +
                              std::to_string(fsPort) + "\n  Secondary name    : <none>\n"),
            std::string::npos)
      << settings.out;

  // status loads the workspace (with a refresh) and reports what the description holds.
  RunResult status = RunIn(clientData.str(), wsRoot, {"status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(status.out.find("Login Status:\n  User               : alice\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("  Server address     : " + endpoint + "\n  Trusted server cert: False\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("Workspace Status:\n"
                            "  Name                  : ws01\n"
                            "  Path                  : " +
                            wsRoot +
                            "\n"
                            "  User                  : alice\n"),
            std::string::npos)
      << status.out;
  // One entry, because the map of the new repository holds only the link from the root to its main
  // branch.
  EXPECT_NE(status.out.find("  Repository map        : Game-main\n  Repo map entries      : 1\n"
                            "  In use (other process): False\n"),
            std::string::npos)
      << status.out;

  // A client certificate that cannot be loaded stops the load, naming the bundle and why.
  const std::string broken = root + "/broken.p12";
  // Plain text is no PKCS#12 bundle, so reading the certificate fails whatever the password is.
  std::ofstream(broken) << "not a bundle";
  RunResult refused = RunIn(clientData.str(), wsRoot, {"status", "--certpfx:" + broken, "--certpfxpwd:Pfx-Pass-31"});
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE(refused.out.find("Failed to load client certificate\nFailed to load certificate from file '" + broken +
                             "'. " + X509Certificate::kNotAPkcs12Bundle + "\n"),
            std::string::npos)
      << refused.out << refused.err;
  // The password was passed on the command line and must not be echoed on either stream, even when
  // the bundle is refused.
  EXPECT_EQ((refused.out + refused.err).find("Pfx-Pass-31"), std::string::npos);

  // New files show as extra; once marked they are active add operations.
  std::ofstream(wsRoot + "/src/a.txt") << "alpha";
  std::ofstream(wsRoot + "/src/b.txt") << "beta";
  RunResult reconcile = RunIn(clientData.str(), wsRoot, {"reconcile", "--extra:true"});
  EXPECT_EQ(reconcile.exitCode, 0) << reconcile.err;
  // The whole output is compared, so the order of the files counts too. Paths are shown from the
  // workspace root with a leading slash. The listing goes to standard output and the result line
  // to standard error.
  EXPECT_EQ(reconcile.out, "Workspace: ws01  (" + wsRoot +
                               ")\n"
                               "Files:\n"
                               "  /src/a.txt  [extra]\n"
                               "  /src/b.txt  [extra]\n"
                               "Summary:\n  Files: 2\n  Modified: 0\n  Missing: 0\n  Extra: 2\n  Not latest: 0\n");
  EXPECT_NE(reconcile.err.find("Result: Ok"), std::string::npos) << reconcile.err;

  // The deepest folders a workspace can hold (a path beneath it opens whole, up to the system's
  // 4 KiB) are walked by the command's threads as any others.
  {
    // Each round adds two characters, so the folder's path ends at 4000 or 4001. With "/z.txt" the
    // file's path has at most 4007 characters, which stays below the limit of 4096.
    std::string deep = "/deep";
    while (wsRoot.size() + deep.size() < 4000) deep += "/d";
    // Made a level at a time beneath the one before (the library's walk of the whole path refuses
    // one this long).
    int folder = ::open(wsRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Starts at 1 to skip the leading slash. For "/deep/d" the first round takes "deep" from 1 to
    // 5 and the second takes "d" from 6 to 7. No slash follows that last part, so the search
    // result is clamped to the length, and the next start of 8 ends the loop.
    for (std::size_t at = 1; folder >= 0 && at < deep.size();) {
      const std::size_t end = std::min(deep.find('/', at), deep.size());
      const std::string name = deep.substr(at, end - at);
      at = end + 1;
      ASSERT_EQ(::mkdirat(folder, name.c_str(), 0777), 0) << name;
      // Opening relative to the parent keeps every path given to the system one name long. The
      // parent is closed only after the child is open, so no more than two of these descriptors
      // are held at once. A failed open gives -1, which ends the loop and fails the check after
      // it.
      const int below = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(folder);
      folder = below;
    }
    ASSERT_GE(folder, 0);
    const int file = ::openat(folder, "z.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "zeta", 4), 4);
    ::close(file);
    ::close(folder);
    // Without the summary the output holds the listing alone, which is enough to look for the deep
    // file.
    RunResult walked = RunIn(clientData.str(), wsRoot, {"reconcile", "--extra:true", "--summary:false"});
    EXPECT_EQ(walked.exitCode, 0) << walked.err;
    // The two leading blanks and the tag pin down a whole listing row. The path has about 4000
    // characters, so a failure prints only the first 300 characters of the output.
    EXPECT_NE(walked.out.find("  " + deep + "/z.txt  [extra]\n"), std::string::npos) << walked.out.substr(0, 300);
    // Removed so that the later commands work on the small tree again.
    fs::remove_all(wsRoot + "/deep");
  }

  // Relative names resolve against the current folder and not the workspace root: a.txt given in
  // src becomes /src/a.txt in the operations listed next.
  RunResult add = RunIn(clientData.str(), wsRoot + "/src", {"add", "--files:a.txt,b.txt"});
  EXPECT_EQ(add.exitCode, 0) << add.err;
  RunResult ops = RunIn(clientData.str(), wsRoot, {"list-ops", "--workspace:ws01"});
  EXPECT_EQ(ops.exitCode, 0) << ops.err;
  // Each row gives the kind of operation, the path from the workspace root, the user, and the
  // repository with its branch.
  EXPECT_EQ(ops.out, "Workspace: ws01  (" + wsRoot +
                         ")\n"
                         "Operations:\n"
                         "  add  /src/a.txt  user:alice  (Game/main)\n"
                         "  add  /src/b.txt  user:alice  (Game/main)\n");
  // The filter matches any part of the path: "b.t" occurs in /src/b.txt but not in /src/a.txt.
  RunResult filtered = RunIn(clientData.str(), wsRoot, {"list-ops", "--contains:b.t"});
  EXPECT_EQ(filtered.exitCode, 0) << filtered.err;
  EXPECT_NE(filtered.out.find("Operations:\n  add  /src/b.txt"), std::string::npos) << filtered.out;
  EXPECT_EQ(filtered.out.find("a.txt"), std::string::npos) << filtered.out;

  // A path outside the workspace is refused by the request, never cut into a workspace name.
  std::ofstream(root + "/outside.txt") << "x";
  // The file exists but lies beside ws01, so the refusal is about its place and not about a
  // missing file.
  RunResult outside = RunIn(clientData.str(), wsRoot, {"add", "--file:" + root + "/outside.txt"});
  EXPECT_NE(outside.exitCode, 0);
  EXPECT_NE(outside.err.find("Result: "), std::string::npos) << outside.err;
  RunResult opsAfter = RunIn(clientData.str(), wsRoot, {"list-ops"});
  // Comparing with the full earlier output shows that the refused request left no operation behind
  // and did not disturb the existing two.
  EXPECT_EQ(opsAfter.out, ops.out);

  // Reverting an add leaves the file on disk and drops its operation.
  RunResult revert = RunIn(clientData.str(), wsRoot, {"revert", "--file:src/a.txt"});
  EXPECT_EQ(revert.exitCode, 0) << revert.err;
  EXPECT_NE(revert.err.find("Result: Ok\n"), std::string::npos) << revert.err;
  EXPECT_TRUE(fs::exists(wsRoot + "/src/a.txt"));
  // Alice's operation is listed although --users names only bobby, so a row need not match both
  // options. The add of a.txt is gone after the revert.
  RunResult opsReverted = RunIn(clientData.str(), wsRoot, {"list-ops", "--user:alice", "--users:bobby"});
  EXPECT_EQ(opsReverted.out, "Workspace: ws01  (" + wsRoot +
                                 ")\n"
                                 "Operations:\n"
                                 "  add  /src/b.txt  user:alice  (Game/main)\n");
  RunResult refresh = RunIn(clientData.str(), wsRoot, {"refresh"});
  EXPECT_EQ(refresh.exitCode, 0) << refresh.err;

  // Whatever the request answers, the exit code follows its result line.
  for (std::vector<std::string> args : {std::vector<std::string>{"sync"}, std::vector<std::string>{"clean-workspace"},
                                        std::vector<std::string>{"edit", "--file:src/b.txt"}}) {
    RunResult run = RunIn(clientData.str(), wsRoot, args);
    // Names the command in any failure inside the loop, since the checks are the same for all
    // three.
    SCOPED_TRACE(args.front());
    // The last result line counts, as other text may come before it on standard error.
    const std::size_t at = run.err.rfind("Result: ");
    // Must stop here when nothing is found: taking a substring from npos would throw.
    ASSERT_NE(at, std::string::npos) << run.err;
    const std::string line = run.err.substr(at);
    // Ok gives 0, InvalidParameters gives 2 and every other result 1. Only the start of the line
    // is compared, so a message after the result's name, as in "Result: InvalidParameters: ...",
    // does not matter.
    const int expected = line.rfind("Result: Ok", 0) == 0 ? 0 : line.rfind("Result: InvalidParameters", 0) == 0 ? 2 : 1;
    EXPECT_EQ(run.exitCode, expected) << run.err;
  }

  // The settings request refuses an edit whose values are all blank.
  RunResult edit = RunIn(clientData.str(), root, {"edit-workspace-settings", "--workspace:ws01", "--primaryfsname:"});
  EXPECT_EQ(edit.exitCode, 2) << edit.err;
  EXPECT_NE(edit.err.find("Result: InvalidParameters"), std::string::npos) << edit.err;

  // A second workspace of the branch lists the first one's pending add until the first is deleted:
  // the deletion closes it on the server.
  const std::string otherRoot = root + "/ws02";
  fs::create_directories(otherRoot);
  // ws02 uses the same map as ws01, so both work on Game/main and can see each other's operations
  // there.
  RunSteps(clientData.str(), root,
           {{{"create-workspace", "--name:ws02", "--path:ws02", "--repomap:Game-main", "--secondaryfsname:NONE",
              "--primaryfsendpoint:127.0.0.1:" + std::to_string(fsPort)},
             0,
             "",
             ""}});
  // Run from ws02's root, so that workspace is the one inferred. It is called before and after the
  // deletion to compare the two states. The check inside is an EXPECT because a fatal assertion
  // cannot be used in a function that returns a value.
  const auto branchOps = [&] {
    RunResult listed = RunIn(clientData.str(), otherRoot, {"list-ops"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    return listed.out;
  };
  const std::string pending = branchOps();
  // ws02 has no operations of its own at this point; this row comes from ws01.
  EXPECT_NE(pending.find("  add  /src/b.txt  user:alice  (Game/main)\n"), std::string::npos) << pending;
  // The server is still running here, so the deletion can reach it to close the pending add.
  RunSteps(clientData.str(), root, {{{"delete-workspace", "--workspace:ws01"}, 0, "", ""}});
  // Deleting the workspace leaves the user's files in place, both this reverted one and the marked
  // one beside it.
  EXPECT_TRUE(fs::exists(wsRoot + "/src/a.txt"));
  const std::string left = branchOps();
  EXPECT_EQ(left.find("/src/b.txt"), std::string::npos) << left;

  // With the server gone, the workspace is deleted locally all the same, and says what it left.
  std::ofstream(otherRoot + "/c.txt") << "gamma";
  // The add has to come before the server stops: it gives ws02 a pending operation, which the
  // offline deletion then cannot close.
  RunResult added = RunIn(clientData.str(), otherRoot, {"add", "--file:c.txt"});
  EXPECT_EQ(added.exitCode, 0) << added.err;
  // Besides taking the server away, this checks that the host ends with exit code 0.
  EXPECT_EQ(host.Stop(), 0);
  RunResult offline = RunIn(clientData.str(), root, {"delete-workspace", "--workspace:ws02"});
  // An unreachable server does not fail the deletion. The note about the operations left behind
  // goes to standard error, and standard output stays empty as in a deletion with the server
  // running.
  EXPECT_EQ(offline.exitCode, 0) << offline.err;
  EXPECT_EQ(offline.out, "");
  EXPECT_NE(offline.err.find("The workspace's pending file operations were left on the server.\n"), std::string::npos)
      << offline.err;
  EXPECT_TRUE(fs::exists(otherRoot + "/c.txt"));
  // Both descriptions are gone, and listing them works from local data with no server running.
  RunSteps(clientData.str(), root, {{{"list-workspaces"}, 0, "No workspaces found.\n", ""}});
}

}  // namespace
}  // namespace tavrin
