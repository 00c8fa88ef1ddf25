// tavcli against a server that `tavcli host-server` hosts in its own process: the temporary
// administrator of a new server, login and the binding it saves, administration commands with
// their exact output and exit codes, and a stop through the process-exit path followed by a
// restart that finds everything saved.
#include <gtest/gtest.h>

#include "Common/crypto/LogInToken.h"
#include "Common/files/UtilsFiles.h"
#include "tavcli/tests/TavcliTestSupport.h"

namespace tavrin {
namespace {

using tavcli_testing::HostServer;
using tavcli_testing::RunResult;
using tavcli_testing::RunSteps;
using tavcli_testing::RunTavcli;
using tavcli_testing::Step;
using tavcli_testing::TempFolder;

// What a first start prints for its temporary administrator, plus the thumbprint of the server's
// certificate. ReadCredentials fills it from the host's output. The restart test keeps it beyond
// the first host's life, to show afterwards that the thumbprint is still the same while the user
// and password no longer work.
struct Credentials {
  std::string user;
  std::string password;
  std::string thumbprint;
};

// Waits for the credentials block of a new (or restarted) server and the certificate line.
Credentials ReadCredentials(HostServer& host) {
  Credentials credentials;
  // The password label comes after the start-up lines and the user name, so waiting for it gives a
  // text in which the checks below can look for all of them. It starts with a line break so that
  // only a label at the start of a line ends the wait.
  const std::string output = host.WaitForOutput("\nPassword: ");
  // The checks here are EXPECT and not ASSERT because a gtest ASSERT returns without a value,
  // which a function returning Credentials cannot do. The caller therefore gets a result even
  // after a failed check.
  EXPECT_NE(output.find("Starting Tavrin server host...\n  Name: TAVRIN\n  Server endpoint: localhost:"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("[host-server] Running - Requires admin\n"), std::string::npos) << output;
  EXPECT_NE(output.find("\n\n\nCreated a temporary admin user.\nUsername: "), std::string::npos) << output;
  // A label that is not found gives an empty string instead of an exception, and the size checks
  // below then report it as 0 against 24 or 64.
  credentials.user = host.ValueAfter("Username: ").value_or("");
  credentials.password = host.ValueAfter("Password: ").value_or("");
  credentials.thumbprint = host.ValueAfter("ServerCertificateSha256Thumbprint: ").value_or("");
  EXPECT_EQ(credentials.user.size(), 24u);
  EXPECT_EQ(credentials.password.size(), 24u);
  // A SHA-256 digest has 32 bytes, written as two hexadecimal digits each: 64 characters.
  EXPECT_EQ(credentials.thumbprint.size(), 64u) << output;
  // Redirected standard input: no Ctrl-C line.
  EXPECT_EQ(output.find("Press Ctrl-C to stop."), std::string::npos);
  return credentials;
}

TEST(TavcliHostedServer, AdministrationThroughTheSavedBindingSurvivesARestart) {
  // The two folders outlive both hosts: serverData carries the server's state over the restart,
  // and clientData carries the saved binding from one tavcli process to the next. Nothing else
  // links the processes, so a new folder in the middle of the test would lose the state the later
  // checks rely on.
  TempFolder serverData;
  TempFolder clientData;
  // The port is chosen once and used for both starts. The log-ins after the restart give no
  // --server, so the endpoint saved with the binding has to stay valid.
  const int port = tavcli_testing::FreeLoopbackPort();
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  // Declared outside the block because the restarted server is checked against it. The block
  // itself ends the first host's life before a second one opens the same folder, which serves one
  // server at a time.
  Credentials admin;
  {
    HostServer host(serverData.str(), port);
    admin = ReadCredentials(host);

    // A refused log-in reports the server's code; nothing is saved.
    RunResult refused =
        RunTavcli(clientData.str(), {"login", "--server:" + endpoint, "--user:" + admin.user, "--pass:wrong-password",
                                     "--servercertthumbprint:" + admin.thumbprint});
    EXPECT_EQ(refused.exitCode, 1);
    // rfind with position 0 can match only at the very start, so this is a prefix test: text after
    // the result code is not compared. The same form is used for the other outputs whose endings
    // vary.
    EXPECT_EQ(refused.err.rfind("Failed to log in\nLogin result code: InvalidCredentials\n", 0), 0u) << refused.err;
    // This has to come before the successful log-in below, which creates the file.
    EXPECT_FALSE(std::filesystem::exists(clientData.path() / "token"));

    // A pinned thumbprint of another certificate is refused by the connection.
    RunResult pinnedElsewhere =
        RunTavcli(clientData.str(), {"login", "--server:" + endpoint, "--user:" + admin.user,
                                     "--pass:" + admin.password, "--servercertthumbprint:" + std::string(64, 'A')});
    // User and password are right here and the thumbprint has the proper length of 64, so the
    // certificate mismatch is the one thing left to refuse.
    EXPECT_EQ(pinnedElsewhere.exitCode, 1);

    // The command name is in capitals on purpose: it has to be accepted like the lower-case form
    // used elsewhere.
    RunResult login =
        RunTavcli(clientData.str(), {"LOGIN", "--server:" + endpoint, "--user:" + admin.user,
                                     "--pass:" + admin.password, "--servercertthumbprint:" + admin.thumbprint});
    // An ASSERT, since every later command in this block depends on the binding saved here.
    ASSERT_EQ(login.exitCode, 0) << login.err;
    EXPECT_EQ(login.out, "");
    ASSERT_TRUE(std::filesystem::exists(clientData.path() / "token"));
    // The raw bytes are kept, so that the comparison after the steps notices a rewritten file even
    // if it would still log in.
    const std::string savedBinding = testsupport::ReadFile(clientData.path() / "token");

    // Every later command logs in with the saved binding alone.
    RunSteps(
        clientData.str(),
        {
            {{"create-user-group", "--group:Artists"}, 0, "User group created: Artists\n", ""},
            {{"create-user", "--username:alice", "--loginname:alice.l", "--auth:password", "--password:Alice.Pass-1",
              "--group:Artists", "--groups:artists,Admin"},
             0,
             "User created: alice  login-name:alice.l\n",
             ""},
            {{"create-user", "--username:bobby", "--loginname:bobby", "--auth:SSO", "--group:Artists",
              "--password:secret1"},
             2,
             "",
             "Invalid option combination: password must not be provided when auth=sso\n"},
            {{"create-user", "--username:bo", "--loginname:bob", "--auth:sso", "--group:Artists"},
             2,
             "",
             "Invalid value for: username (expected 4 to 64 characters of A-Z, a-z, 0-9, '.', '_', '@', '-')\n"},
            {{"create-user", "--username:carol", "--loginname:carol", "--auth:sso", "--group:Nobody"}, 1, "", "*"},
            {{"create-user", "--username:dave", "--loginname:dave", "--auth:sso", "--group:Artists"},
             0,
             "User created: dave  login-name:dave\n",
             ""},
            {{"edit-user-groups", "--username:ALICE", "--add-groups:artists"},
             2,
             "",
             "User already in group: artists\n"},
            {{"edit-user-groups", "--username:dave", "--remove-groups:Admin"}, 2, "", "User is not in group: Admin\n"},
            {{"edit-user-groups", "--username:dave", "--add-groups:Guests"}, 2, "", "Unknown group: Guests\n"},
            {{"edit-user-groups", "--username:nobody", "--add-groups:Admin"}, 1, "", "User not found: nobody\n"},
            {{"edit-user-groups", "--username:dave", "--add-groups:[\"Admin\"]"},
             0,
             "User groups updated: dave  added:Admin  removed:<none>\n",
             ""},
            {{"edit-user", "--username:alice", "--loginname:alice2"}, 0, "User updated: alice\n", ""},
            {{"delete-user", "--username:dave"}, 0, "User deleted: dave\n", ""},
            {{"delete-user", "--username:dave"}, 1, "", "*"},
            {{"create-repo", "--repository:Game"}, 0, "", ""},
            {{"create-repo"}, 2, "", "Missing required option: repository\n"},
            {{"delete-branch", "--repository:Game"}, 2, "", "Missing required option: branch\n"},
        });
    // Commands run soon after the log-in leave the binding it saved as it is.
    EXPECT_EQ(testsupport::ReadFile(clientData.path() / "token"), savedBinding);

    // The OpenID Connect settings start as defaults and take a patch.
    RunResult oidc = RunTavcli(clientData.str(), {"show-oidc"});
    // A server that was never configured prints fixed values, so the whole text can be compared.
    // The two defaults to remember for the patch below are PKCE required and a clock skew of 120.
    EXPECT_EQ(oidc.exitCode, 0) << oidc.err;
    EXPECT_EQ(oidc.out,
              "OIDC Configuration:\n"
              "  Authority         : \n"
              "  Client ID         : \n"
              "  Audience          : \n"
              "  Scopes            : \n"
              "  Authorize endpoint: \n"
              "  Token endpoint    : \n"
              "  Redirect URI      : \n"
              "  Require PKCE      : True\n"
              "  User name claim   : preferred_username\n"
              "  Issuer            : \n"
              "  Clock skew seconds: 120\n");
    // The clock skew is both set to 30 and named in --clear. Clearing wins: the listing afterwards
    // shows 0, neither the given 30 nor the default 120. The client id is given with spaces around
    // it and is shown without them.
    RunSteps(clientData.str(), {{{"edit-oidc", "--authority:https://login.example.com", "--clientid: tavrin ",
                                  "--requirepkce:false", "--clockskewseconds:30", "--clear:[\"ClockSkewSeconds\"]"},
                                 0,
                                 "OIDC configuration updated.\n",
                                 ""}});
    oidc = RunTavcli(clientData.str(), {"show-oidc"});
    EXPECT_NE(oidc.out.find("  Authority         : https://login.example.com\n  Client ID         : tavrin\n"),
              std::string::npos)
        << oidc.out;
    EXPECT_NE(oidc.out.find("  Require PKCE      : False\n"), std::string::npos) << oidc.out;
    EXPECT_NE(oidc.out.find("  Clock skew seconds: 0\n"), std::string::npos) << oidc.out;

    // A file server the server does not know is refused at its log-in: the host ends with 1.
    RunResult fileServer =
        RunTavcli(clientData.str(), {"host-file-server", "--server:" + endpoint, "--fsname:FS1", "--fspass:secret1",
                                     "--servercertthumbprint:" + admin.thumbprint,
                                     "--port:" + std::to_string(tavcli_testing::FreeLoopbackPort())});
    // RunTavcli returns the exit code of a finished process, so this also shows that the file
    // server host gives up by itself after the refusal and does not keep running or retrying for
    // good.
    EXPECT_EQ(fileServer.exitCode, 1);
    EXPECT_NE(fileServer.out.find("Starting Tavrin file server host...\n  Tavrin server endpoint: " + endpoint + "\n"),
              std::string::npos)
        << fileServer.out;
    EXPECT_NE(fileServer.out.find("[host-file-server] status: FailedToConnect\n"), std::string::npos) << fileServer.out;

    // Repository maps: the map made with the repository, a new one, edits and listings.
    RunSteps(clientData.str(),
             {
                 {{"list-repos"}, 0, "Repositories:\n  Game\n    main\n", ""},
                 {{"list-repomaps"}, 0, "Repository maps:\n  Game-main  entries:1\n", ""},
                 {{"list-repomaps", "--mappings"}, 2, "", "Invalid option format: --mappings (use --mappings:true)\n"},
                 {{"create-repomap", "--name:game-MAIN", "--path:/", "--repository:Game", "--branch:main"},
                  1,
                  "",
                  "Repository map already exists: Game-main\n"},
                 {{"create-repomap", "--name:Tools", "--path:/src", "--repository:Game", "--branch:main"},
                  2,
                  "",
                  "Invalid repository map: root mapping '/' is required\n"},
                 {{"create-repomap", "--name:Tools", "--path:\\", "--repository:Game", "--branch:main"}, 0, "", ""},
                 {{"edit-repomap", "--name:tools", "--path:/src", "--repository:Game", "--branch:main"}, 0, "", ""},
                 {{"edit-repomap", "--name:tools", "--path:/art", "--repository:Game", "--branch:main"}, 0, "", ""},
                 {{"edit-repomap", "--name:Tools", "--delete-path:src,/"},
                  2,
                  "",
                  "Invalid option value: delete-path '/' is not allowed\n"},
                 {{"edit-repomap", "--name:Nope", "--delete-path:src"}, 1, "", "Unknown repository map: Nope\n"},
                 {{"edit-repomap", "--name:Tools", "--delete-path:art"}, 0, "", ""},
                 {{"list-repomaps", "--mappings:true"},
                  0,
                  "Repository maps:\n  Game-main  entries:1\n    / -> Game@main\n"
                  "  Tools  entries:2\n    / -> Game@main\n    /src -> Game@main\n",
                  ""},
             });

    // Deleting main is refused by the server: the command prints nothing of its own, so the front
    // end says what the result was.
    RunResult deleteMain = RunTavcli(clientData.str(), {"delete-branch", "--repository:Game", "--branch:main"});
    EXPECT_EQ(deleteMain.exitCode, 1);
    EXPECT_EQ(deleteMain.out, "");
    EXPECT_EQ(deleteMain.err, "delete-branch failed: Branch cannot be deleted (BranchCannotBeDeleted)\n");

    // The name is given as ALICE and printed as alice, the spelling it was created with. The login
    // name is the one set by edit-user.
    RunResult show = RunTavcli(clientData.str(), {"show-user", "--username:ALICE"});
    EXPECT_EQ(show.exitCode, 0) << show.err;
    // The text ends at the id, and the next search ends at the creation time, because those values
    // differ from run to run.
    EXPECT_EQ(show.out.rfind("User:\n"
                             "  name       : alice\n"
                             "  login-name : alice2\n"
                             "  id         : ",
                             0),
              0u)
        << show.out;
    // Alice was created with --group:Artists and --groups:artists,Admin. The two spellings of
    // Artists count as one group, so two names are listed and not three.
    EXPECT_NE(show.out.find("  auth       : Password\n"
                            "  cert       : optional\n"
                            "  groups     : Admin,Artists\n"
                            "  created    : "),
              std::string::npos)
        << show.out;
    EXPECT_NE(show.out.find("\n  last-access: "), std::string::npos) << show.out;

    // The host is stopped before its output is searched, so that the shutdown line has been
    // written by then. Exit code 0 tells an orderly stop from a crash.
    EXPECT_EQ(host.Stop(), 0);
    EXPECT_NE(host.Output().find("[host-server] ShuttingDown"), std::string::npos);
  }

  // The restarted server keeps what was saved, its own certificate included: alice is an
  // administrator now, so no temporary one is made, and the pinned thumbprint still fits.
  HostServer host(serverData.str(), port);
  // The wait uses only the part that "Running - Requires admin" and "Running - Ok" have in common,
  // so a server in the wrong state fails at the next check, with its output shown. ReadCredentials
  // does not fit here, because it expects a credentials block.
  const std::string output = host.WaitForOutput("[host-server] Running");
  EXPECT_NE(output.find("[host-server] Running - Ok\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("Created a temporary admin user."), std::string::npos);
  const std::string thumbprint = host.ValueAfter("ServerCertificateSha256Thumbprint: ").value_or("");
  EXPECT_EQ(thumbprint, admin.thumbprint);

  // The temporary administrator of the first start was never saved: the binding made with it, and
  // a new log-in with its password, are refused.
  RunResult stale = RunTavcli(clientData.str(), {"list-users"});
  // list-users is given no credentials, so it logs in with the binding of the first server's
  // temporary administrator, which is still in clientData. The refusal reads the same as for a
  // wrong password.
  EXPECT_EQ(stale.exitCode, 1);
  EXPECT_EQ(stale.err.rfind("Failed to log in\nLogin result code: InvalidCredentials\n", 0), 0u) << stale.err;

  RunResult gone =
      RunTavcli(clientData.str(), {"login", "--pass:" + admin.password, "--servercertthumbprint:" + thumbprint});
  EXPECT_EQ(gone.exitCode, 1);

  RunResult login = RunTavcli(
      clientData.str(), {"login", "--user:alice2", "--pass:Alice.Pass-1", "--servercertthumbprint:" + thumbprint});
  // This log-in replaces the stale binding, and the commands below run as alice. It also shows
  // that her changed login name and her password were kept over the restart.
  ASSERT_EQ(login.exitCode, 0) << login.err;

  RunResult users = RunTavcli(clientData.str(), {"list-users"});
  EXPECT_EQ(users.exitCode, 0) << users.err;
  EXPECT_EQ(users.out.rfind("Users:\n", 0), 0u) << users.out;
  // The leading line break ties the match to the start of a row, and the text stops before the
  // last-access value, which varies.
  EXPECT_NE(users.out.find("\n  alice  login-name:alice2  auth:Password  cert:optional  groups:Admin,Artists  "
                           "last-access:"),
            std::string::npos)
      << users.out;
  // Dave was deleted before the restart, so his absence shows that deletions are saved as well as
  // additions.
  EXPECT_EQ(users.out.find("dave"), std::string::npos);
  EXPECT_EQ(users.out.find(admin.user), std::string::npos);

  // A command with the same user and password keeps the binding just saved; once it is older than
  // a few minutes, the next command saves it again with a new expiry.
  {
    const std::filesystem::path tokenPath = clientData.path() / "token";
    const std::string fresh = testsupport::ReadFile(tokenPath);
    RunResult same = RunTavcli(clientData.str(), {"list-repos", "--user:alice2", "--pass:Alice.Pass-1"});
    EXPECT_EQ(same.exitCode, 0) << same.err;
    EXPECT_EQ(testsupport::ReadFile(tokenPath), fresh);

    std::string error;
    // The test process now reads and writes the token file itself, so it is first pointed at the
    // application data folder that the tavcli processes use.
    ASSERT_TRUE(Utils::SetApplicationDataPathPathOverride(clientData.str(), error)) << error;
    auto token = Utils::LoadAndDeserializeFromProtectedFile<LogInToken>(tokenPath.string());
    ASSERT_TRUE(token);
    // Takes eleven minutes off the stamp, at 10,000,000 units to the second: 11 * 60 * 10,000,000
    // = 6,600,000,000. That is more than 32 bits hold, hence the LL on the first factor, which
    // makes the whole product 64 bits wide.
    const std::int64_t aged = token->TimeStamp - 11LL * 60 * 10'000'000;
    token->TimeStamp = aged;
    ASSERT_TRUE(Utils::SerializeToProtectedFile(*token, tokenPath.string()));
    RunResult later = RunTavcli(clientData.str(), {"list-repos"});
    EXPECT_EQ(later.exitCode, 0) << later.err;
    token = Utils::LoadAndDeserializeFromProtectedFile<LogInToken>(tokenPath.string());
    // Undoes the override for the rest of the test process. It stands before the ASSERT, which
    // would leave the function early on a token that could not be loaded.
    Utils::ResetApplicationDataPathCache();
    ASSERT_TRUE(token);
    // A file left alone would still hold the aged stamp. A newly saved one lies about eleven
    // minutes or more after it, so asking for more than ten leaves a minute of margin.
    EXPECT_GT(token->TimeStamp, aged + 10LL * 60 * 10'000'000);
    EXPECT_EQ(token->User, "alice2");
    EXPECT_EQ(token->ServerName, "TAVRIN");
  }

  // The value 1 is accepted like true, and the listing equals the one taken before the restart, so
  // both maps and their entries were saved.
  RunSteps(clientData.str(), {{{"list-repomaps", "--mappings:1"},
                               0,
                               "Repository maps:\n  Game-main  entries:1\n    / -> Game@main\n"
                               "  Tools  entries:2\n    / -> Game@main\n    /src -> Game@main\n",
                               ""}});

  RunResult groups = RunTavcli(clientData.str(), {"list-user-groups"});
  EXPECT_EQ(groups.exitCode, 0) << groups.err;
  EXPECT_NE(groups.out.find("\n  Artists  id:"), std::string::npos) << groups.out;
  // One member fits Artists now: alice is left, and dave was deleted.
  EXPECT_NE(groups.out.find("  members:1  created:"), std::string::npos) << groups.out;

  // The repository made before the restart is refused as a duplicate.
  RunResult again = RunTavcli(clientData.str(), {"create-repo", "--repository:Game"});
  EXPECT_NE(again.exitCode, 0);

  // A second logout is not an error: it ends with 0 and only its text differs. This comes last
  // because the commands above need the binding that the first logout gives up.
  RunSteps(clientData.str(), {{{"logout"}, 0, "Logged out.\n", ""}, {{"logout"}, 0, "Not logged in.\n", ""}});
  EXPECT_EQ(host.Stop(), 0);
}

// One server folder serves one server: a second host on it ends at once, naming the folder, and
// so does a file server started on the folder of the first host's default file server. The first
// host goes on serving.
TEST(TavcliHostedServer, ASecondHostOnTheSameFoldersEndsAndTheFirstServesOn) {
  TempFolder serverData;
  TempFolder clientData;
  tavcli_testing::HostedAccount account(serverData.str(), clientData.str());
  ASSERT_TRUE(account.Ready()) << account.Failure();

  HostServer::Launch withErrors;
  withErrors.withErrors = true;
  // It shares the server folder with the running host but gets free ports of its own, so a port
  // conflict cannot be what ends it.
  HostServer second(serverData.str(),
                    {"host-server", "--serverport:" + std::to_string(tavcli_testing::FreeLoopbackPort()),
                     "--defaultfsport:" + std::to_string(tavcli_testing::FreeLoopbackPort())},
                    withErrors);
  // Waits for the process to end by itself before its output is read, so the error text is
  // complete.
  EXPECT_EQ(second.Wait(), 1);
  // The message prints the folder with a closing slash and the lock file directly after it, as in
  // ".../Servers/TAVRIN/Server.lock", so the slash is added here once for both.
  const std::string root = (serverData.path() / "Servers" / "TAVRIN").string() + "/";
  EXPECT_NE(second.Output().find("\n[host-server] ErrorInitializing - Server directory '" + root +
                                 "' cannot be prepared: it is in use by another process (which holds the lock file '" +
                                 root + "Server.lock')\n"),
            std::string::npos)
      << second.Output();

  // The path and the name together give FileServers/FS-DEFAULT, the folder that the first host's
  // default file server holds. Endpoint and thumbprint are those of the running server.
  HostServer fileServer(
      serverData.str(),
      {"host-file-server", "--server:" + account.Endpoint(), "--fsname:FS-DEFAULT", "--fspass:unused",
       "--servercertthumbprint:" + account.Thumbprint(), "--path:" + (serverData.path() / "FileServers").string(),
       "--port:" + std::to_string(tavcli_testing::FreeLoopbackPort())},
      withErrors);
  EXPECT_EQ(fileServer.Wait(), 1);
  const std::string fsRoot = (serverData.path() / "FileServers" / "FS-DEFAULT").string() + "/";
  EXPECT_NE(fileServer.Output().find("The file server folder '" + fsRoot +
                                     "' cannot be prepared: it is in use by another process (which holds the lock "
                                     "file '" +
                                     fsRoot + "FileServer.lock')"),
            std::string::npos)
      << fileServer.Output();
  // FailedToInitialize, where a refused log-in gives FailedToConnect: the host stopped at its
  // folder, so the made-up password does not decide the result.
  EXPECT_NE(fileServer.Output().find("[host-file-server] status: FailedToInitialize\n"), std::string::npos)
      << fileServer.Output();

  // Checked after both refusals. That the process is alive is not enough, so a command with the
  // account's binding must still be answered, and the final stop must still end with 0.
  EXPECT_FALSE(account.Host().Ended());
  RunResult users = RunTavcli(clientData.str(), {"list-users"});
  EXPECT_EQ(users.exitCode, 0) << users.err;
  EXPECT_NE(users.out.find(tavcli_testing::HostedAccount::kUser), std::string::npos) << users.out;
  EXPECT_EQ(account.Host().Stop(), 0);
}
}  // namespace
}  // namespace tavrin
