// The front end of tavcli run as a process: help, unknown commands, option refusals that come
// before any connection, and the log-in refusals that need no server.
#include <gtest/gtest.h>

#include "tavcli/Tavcli.h"
#include "tavcli/tests/TavcliTestSupport.h"

namespace tavrin {
namespace {

using tavcli_testing::RunTavcli;
using tavcli_testing::TempFolder;

// One row of the table of command lines: the arguments a tavcli process gets and what it must
// answer. The first test runs the rows one after another in a shared data folder and compares exit
// code, standard error and the start of standard output. The second asks the command map
// in-process which options each command accepts, and the last compares pieces of the global help.
// None of them starts a server, so a row has to be decided without one.
struct Case {
  std::vector<std::string> args;
  int exitCode;
  std::string err;            // exact standard error
  std::string outStartsWith;  // prefix of standard output
};

// Stops right before the version number, so a new version does not break the rows that use it.
const char* const kGlobalHelpStart = "\nTAVCLI - Tavrin SCM command line client\nVersion: ";

// In these rows a malformed command line exits with 2, while a well-formed one that cannot go on,
// for want of a log-in or a loadable certificate, exits with 1. An unknown command prints its
// error and the global help as well.
TEST(TavcliFrontEnd, DispatchHelpAndRefusalsBeforeAnyConnection) {
  const std::string notLoggedIn = "Not logged in: run tavcli login --server:<host:port> --user:<name>\n";
  // Some rows fix matching rules. LIST-USERS is found whatever its case, but list_users is not
  // taken for list-users. --help:1 works ahead of the command name. Adding dev,Ops while removing
  // ops is a conflict, so group names compare without case, and the message keeps the spelling
  // from add-groups.
  const std::vector<Case> cases = {
      {{}, 0, "", kGlobalHelpStart},
      {{"--h"}, 0, "", kGlobalHelpStart},
      {{"frobnicate"}, 2, "Unknown command: frobnicate\n", kGlobalHelpStart},
      {{"frobnicate", "--help"}, 2, "Unknown command: frobnicate\n", kGlobalHelpStart},
      {{"list_users"}, 2, "Unknown command: list_users\n", kGlobalHelpStart},
      {{"LIST-USERS", "--h"}, 0, "", "Usage:\n  TAVCLI list-users [options]\n\nAuth options (if no saved"},
      {{"--help:1", "logout"},
       0,
       "",
       "Usage:\n  TAVCLI logout\n\nNotes:\n  - Removes the saved login (if present).\n\n"},
      {{"mcp", "--appdata:"}, 2, "Invalid option value: appdata (path cannot be empty)\n", ""},
      {{"host-server", "--serverport:0"},
       2,
       "Invalid option value: serverport must be an integer between 1 and 65535\n",
       ""},
      {{"host-server", "--serverport:65536"},
       2,
       "Invalid option value: serverport must be an integer between 1 and 65535\n",
       ""},
      {{"host-server", "--defaultfsport:abc"},
       2,
       "Invalid option value: defaultfsport must be an integer between 1 and 65535\n",
       ""},
      {{"edit-user", "--username:alice"},
       2,
       "At least one edit option is required: loginname, auth, password, requirecert, or usercertthumbprint\n",
       ""},
      {{"edit-user", "--username:alice", "--requirecert:yes"},
       2,
       "Invalid boolean value for: requirecert (expected true/false or 1/0)\n",
       ""},
      {{"edit-user", "--username:alice", "--usercertthumbprint:abc"},
       2,
       "Invalid value for: usercertthumbprint (expected a SHA-256 thumbprint with 64 hexadecimal characters)\n",
       ""},
      {{"edit-user", "--username:a/b", "--loginname:x"},
       2,
       "Invalid value for: username (expected 4 to 64 characters of A-Z, a-z, 0-9, '.', '_', '@', '-')\n",
       ""},
      {{"edit-user-groups", "--username:alice", "--add-groups:dev,Ops", "--remove-groups:ops"},
       2,
       "Invalid option combination: group(s) present in both add-groups and remove-groups: Ops\n",
       ""},
      {{"edit-user-groups", "--username:alice", "--add-groups:[dev"}, 2, "", ""},
      {{"edit-user-groups", "--username:alice", "--add-groups:[a,b]"},
       2,
       "Invalid value for: add-groups (Invalid value for: groups (expected CSV like dev,artists or JSON list "
       "[\"dev\",\"artists\"]))\n",
       ""},
      {{"edit-user-groups", "--username:alice"}, 2, "Missing required option: add-groups and/or remove-groups\n", ""},
      {{"create-user", "--username:alice"}, 1, "Server not set\n" + notLoggedIn, ""},
      {{"list-users", "--server:127.0.0.1:1"}, 1, "User not set\n" + notLoggedIn, ""},
      {{"login", "--server:127.0.0.1:1", "--user:alice"},
       1,
       "The server certificate is not known. Provide --servercertthumbprint:<sha256> or use "
       "--servercertthumbprint:accept to trust it without a prompt.\n",
       ""},
      {{"login", "--server:127.0.0.1:1", "--user:alice", "--trustedservercert:true", "--servercertthumbprint:AB"},
       1,
       "Trusted server certificate validation cannot be combined with --servercertthumbprint.\n",
       ""},
      {{"logout"}, 0, "", "Not logged in.\n"},
      {{"edit-repomap", "--name:Tools", "--path:/src", "--repository:Game"},
       2,
       "Invalid options: path, repository, and branch must be provided together\n",
       ""},
      {{"edit-repomap", "--name:Tools"},
       2,
       "No edit options specified (expected path/repository/branch and/or delete-path)\n",
       ""},
      {{"create-repomap", "--name:Tools", "--path:/", "--repository:Game"}, 2, "Missing required option: branch\n", ""},
      {{"list-repomaps", "--mappings"}, 2, "Invalid option format: --mappings (use --mappings:true)\n", ""},
      {{"edit-oidc"},
       2,
       "No edit options specified (expected one of: authority, clientid, audience, scopes, authorizeendpoint, "
       "tokenendpoint, redirecturi, requirepkce, usernameclaim, issuer, clockskewseconds, clear)\n",
       ""},
      {{"edit-oidc", "--clockskewseconds:-1"}, 2, "Invalid value for: clockskewseconds\n", ""},
      {{"edit-oidc", "--requirepkce:maybe"},
       2,
       "Invalid boolean value for: requirepkce (expected true/false or 1/0)\n",
       ""},
      {{"edit-oidc", "--clear:authority,nonce"}, 2, "Invalid value for: clear (unknown field: nonce)\n", ""},
      {{"host-file-server", "--server:127.0.0.1:1", "--fsname:FS1"}, 2, "Missing required option: fspass\n", ""},
      {{"host-file-server", "--server:127.0.0.1:1", "--fsname:FS1", "--fspass:secret", "--port:70000"},
       2,
       "Invalid option value: port must be an integer between 1 and 65535\n",
       ""},
      {{"host-file-server", "--server:127.0.0.1:1", "--fsname:FS1", "--fspass:secret"},
       2,
       "Missing required option: servercertthumbprint (the server certificate's SHA-256 thumbprint, which "
       "host-server prints when it runs; or --trustedservercert:true to require a trusted certificate chain)\n",
       ""},
      {{"host-file-server", "--server:127.0.0.1:1", "--fsname:FS1", "--fspass:secret", "--trustedservercert:true",
        "--certpfx:x.pfx"},
       2,
       "Invalid options: certpfx and certpfxpwd must be provided together\n",
       ""},
      {{"host-file-server", "--server:127.0.0.1:1", "--fsname:FS1", "--fspass:secret", "--trustedservercert:true",
        "--certthumbprint:AB", "--certpfxpwd:x"},
       2,
       "Invalid options: use either certthumbprint or certpfx/certpfxpwd (not both)\n",
       ""},
      // A named certificate that cannot be loaded stops the host before it starts.
      {{"host-file-server", "--server:127.0.0.1:1", "--fsname:FS1", "--fspass:secret", "--trustedservercert:true",
        "--certpfx:missing.pfx", "--certpfxpwd:x"},
       1,
       "Failed to load certificate from file 'missing.pfx'. Could not find file 'missing.pfx'.\n",
       ""},
  };
  // One folder serves all the rows, and some expect that nobody is logged in, such as logout with
  // its "Not logged in." A row that saved a binding would change the answer of those after it.
  TempFolder appData;
  for (const auto& c : cases) {
    // The joined arguments label a failure, since the rows have no names of their own.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    auto run = RunTavcli(appData.str(), c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    // An empty err means two things. With exit code 0 standard error must be empty; with another
    // code it is not compared, as for --add-groups:[dev, where only the exit code 2 counts.
    if (!c.err.empty() || c.exitCode == 0) {
      EXPECT_EQ(run.err, c.err);
    }
    // An empty prefix matches whatever was printed, so a row with "" here does not claim that
    // standard output stayed empty.
    EXPECT_EQ(run.out.substr(0, c.outStartsWith.size()), c.outStartsWith);
  }
  // Every run, help included, makes the log folder.
  EXPECT_TRUE(std::filesystem::is_directory(appData.path() / "logs"));
}

// The options a command accepts come from its help text and the shared set its table entry names.
TEST(TavcliFrontEnd, EveryCommandDeclaresTheOptionsItReads) {
  // No process is run here: the map is built and queried directly, so a new command is covered as
  // soon as it is in the map.
  TAVCLI program;
  const TAVCLI::CommandMap commands = program.BuildCommandMap();
  for (const auto& [name, entry] : commands) {
    SCOPED_TRACE(name);
    // An entry still marked Unchecked fails here, so each command has to state which shared set it
    // uses.
    EXPECT_NE(entry.Shared, TAVCLI::SharedOptions::Unchecked);
    const TAVCLI::OptionNames accepted = TAVCLI::AcceptedOptions(entry);
    for (const char* everywhere : {"help", "h", "appdata"}) EXPECT_TRUE(accepted.count(everywhere)) << everywhere;
  }
  // Builds a line such as "sync --clid:x" and accepts it when no option is reported as unknown.
  // Only the name matters, so x need not be a valid value. A command missing from the map makes
  // at() throw, which fails the test.
  const auto accepts = [&](const char* command, const char* option) {
    const auto args = TAVCLI::ParsedArgs::Parse({command, std::string("--") + option + ":x"});
    return TAVCLI::UnknownOptions(commands.at(command), args).empty();
  };
  EXPECT_TRUE(accepts("sync", "clid"));
  // The upper-case spelling also shows that option names match without regard to case.
  EXPECT_TRUE(accepts("sync", "PASS"));                        // the workspace binding's log-in options
  EXPECT_TRUE(accepts("list-repos", "servercertthumbprint"));  // the log-in's, missing from the help
  EXPECT_TRUE(accepts("move", "files"));
  EXPECT_TRUE(accepts("submit-files", "directory"));
  EXPECT_TRUE(accepts("edit-repomap", "delete-path"));
  EXPECT_TRUE(accepts("upload-attachment", "key"));  // refused by the command itself, with its reason
  EXPECT_FALSE(accepts("hello-agents", "anything"));
  EXPECT_FALSE(accepts("show-workspace-settings", "server"));
  // An option that other commands take, such as submit-changelist's description, is still unknown
  // to a command that does not declare it.
  EXPECT_FALSE(accepts("sync", "description"));
  EXPECT_FALSE(accepts("logout", "user"));
}

// Running with no arguments prints the global help. The pieces below include their spaces and line
// breaks, so they fix the layout as well as the words: headings are indented by two, commands by
// four, and names are padded to 25 characters, as "login" is with 20 spaces.
TEST(TavcliFrontEnd, GlobalHelpListsTheBuiltCommandsInColumns) {
  TempFolder appData;
  auto run = RunTavcli(appData.str(), {});
  ASSERT_EQ(run.exitCode, 0);
  // Starting at "Commands:" also fixes that this group comes first and that login leads it.
  EXPECT_NE(
      run.out.find("Commands:\n  Auth & Session:\n    login                    Authenticate and save a binding\n"),
      std::string::npos);
  EXPECT_NE(run.out.find("    host-server              Host a Tavrin server process\n"), std::string::npos);
  EXPECT_NE(run.out.find("  Users & Groups:\n    list-users               List all user accounts\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("    --trustedservercert:true|false   Require server to provide a trusted certificate\n"),
            std::string::npos);
  // The blank line at the end closes the group, so it holds exactly these three commands in this
  // order; adding another one means changing this text.
  EXPECT_NE(
      run.out.find("  History & Inspection:\n    history                  List revision history\n"
                   "    show-revision            Show a revision changelist\n"
                   "    undo-revision            Create inverse workspace operations for a revision changelist\n\n"),
      std::string::npos);
  EXPECT_NE(run.out.find("  Submit:\n    submit-changelist        Submit a workspace changelist\n"), std::string::npos);
  const std::string tail =
      "If you need to pass a path that begins with '-', use the `--` terminator then provide it as a positional.\n\n";
  // Has to stop the test on short output: the unsigned subtraction below would wrap round, and
  // substr would throw for a start past the end.
  ASSERT_GE(run.out.size(), tail.size());
  // Comparing the end, rather than searching for the text, makes sure nothing is printed after it.
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
}

}  // namespace
}  // namespace tavrin
