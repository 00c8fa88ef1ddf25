// The stash commands of tavcli run as separate processes against a server that `tavcli host-server`
// hosts, with two accounts (alice, who stashes, and bobby, who is shown her stash): local stashes
// made, revised, shown, edited, replaced and deleted; a server stash with bobby as viewer, listed,
// shown and retrieved by him into a new change list after his own work is backed up; the usage
// errors and refusals with their exact texts and exit codes; and a retrieval ended at each of its
// steps, which the next command undoes or completes.
#include <gtest/gtest.h>

#include "Client/TavrinClient.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsPaths.h"
#include "tavcli/tests/TavcliTestSupport.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using tavcli_testing::HostedAccount;
using tavcli_testing::MaskTimes;
using tavcli_testing::ReadWhole;
using tavcli_testing::RunResult;
using tavcli_testing::RunSteps;
using tavcli_testing::RunTavcli;
using tavcli_testing::Step;
using tavcli_testing::TempFolder;
using tavcli_testing::ValueAfter;
using tavcli_testing::WriteBytes;

// SetUp gives this to create-user as the account's password and then to login as --pass, so both
// commands must read the same constant.
constexpr const char* kBobbyPassword = "Bobby.Pass-1";

// A refusal after the workspace was bound: the live status and the "Result: " line come first on
// standard error, the command's own message last.
void ExpectRefused(const TempFolder& data, const std::vector<std::string>& args, int exitCode,
                   const std::string& lastLine) {
  // No password or server is passed here: the command runs on the login saved in the given data
  // folder, and a refusal must therefore come from the command itself and not from logging in.
  const RunResult run = RunTavcli(data.str(), args);
  EXPECT_EQ(run.exitCode, exitCode) << args.front() << ": " << run.err;
  EXPECT_EQ(run.out, "") << args.front();
  // Only the end of standard error is compared, so callers give as many closing lines as matter,
  // for example "Result: Ok\nStash not found.\n". The size check has to come first: with a shorter
  // text the unsigned subtraction would wrap round and compare would throw out_of_range instead of
  // reporting a failed expectation.
  EXPECT_TRUE(run.err.size() >= lastLine.size() &&
              run.err.compare(run.err.size() - lastLine.size(), lastLine.size(), lastLine) == 0)
      << args.front() << ": " << run.err;
}

// Files a transfer left beside their targets.
std::vector<std::string> TemporaryFiles(const fs::path& folder) {
  std::vector<std::string> found;
  // With an error code, a folder that cannot be opened yields an empty walk rather than an
  // exception from the constructor.
  std::error_code ec;
  // rfind with position 0 can match only at the start of the name, so it is a prefix test. The
  // walk is recursive because a retrieval also writes into subfolders such as "docs".
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
    if (entry.path().filename().string().rfind(".tavrin-", 0) == 0) found.push_back(entry.path().string());
  return found;
}

// alice (an administrator; saved login in her own application-data folder) and bobby (a writer of
// "Game" who may only read "/docs"; saved login in his), each with a workspace of the map
// "Game-main"; alice has submitted "/base.txt" and "/docs/readme.txt".
class TavcliStashes : public ::testing::Test {
 protected:
  // The order matters: the server and alice's login come first, then the group, bobby in that
  // group, the group's rights, bobby's login, the two workspaces, and last the files alice
  // submits. A failed ASSERT here ends SetUp, and GoogleTest then skips the test body; a failure
  // inside Ok is recorded but lets SetUp go on.
  void SetUp() override {
    account_ = std::make_unique<HostedAccount>(serverData_.str(), aliceData_.str());
    ASSERT_TRUE(account_->Ready()) << account_->Failure();
    // The group is made before the user because create-user names it as bobby's group.
    Ok(aliceData_, {"create-user-group", "--group:Writers"});
    Ok(aliceData_, {"create-user", "--username:bobby", "--loginname:bobby", "--auth:password",
                    std::string("--password:") + kBobbyPassword, "--group:Writers"});
    // The access rights are set through a client inside the test process, logged in as alice's
    // account. Unlike the command line, which takes the plain password, Login is handed the key
    // that Crypto derives from it.
    TavrinClient admin;
    admin.Initialize("stash-test-admin", account_->Endpoint());
    admin.Login(HostedAccount::kUser, Crypto::GenerateTavrinKey(HostedAccount::kPassword), false, {}, nullptr, {},
                300000, account_->Thumbprint());
    ASSERT_TRUE(admin.IsLoggedIn());
    // Rights are given to the group, and bobby has them through his membership: write on the whole
    // repository, then read only on "/docs" of "main", where the folder is named by the UID
    // generated from its path. The viewer test depends on this narrower right: without it, bobby's
    // retrieval of "readme.txt" would open an operation.
    ASSERT_EQ(admin.SetRepositoryAccess("Writers", "Game", AccessLevel::Write, false).Code, ResultCode::Ok);
    ASSERT_EQ(
        admin.SetFolderAccess("Writers", "Game", "main", Utils::GenerateUID("/docs"), AccessLevel::Read, false).Code,
        ResultCode::Ok);
    admin.LogOut("done");
    // This saves bobby's login in bobData_, so every later command run with that folder acts as
    // bobby without naming a user or a password.
    Ok(bobData_, {"login", "--server:" + account_->Endpoint(), "--user:bobby", std::string("--pass:") + kBobbyPassword,
                  "--servercertthumbprint:" + account_->Thumbprint()});
    fs::create_directories(aliceRoot());
    fs::create_directories(bobRoot());
    Ok(aliceData_, {"create-workspace", "--name:ws-a", "--path:" + aliceRoot().string(), "--repomap:Game-main",
                    "--secondaryfsname:NONE", account_->PrimaryFileServerOption()});
    Ok(bobData_, {"create-workspace", "--name:ws-b", "--path:" + bobRoot().string(), "--repomap:Game-main",
                  "--secondaryfsname:NONE", account_->PrimaryFileServerOption()});
    // These contents become the depot's state that each test starts from. The two add commands
    // name no change list, so the files land in the default one, which is why the submit names
    // "--clid:0".
    WriteBytes(aliceRoot() / "base.txt", "base v1\n");
    WriteBytes(aliceRoot() / "docs" / "readme.txt", "readme v1\n");
    Ok(aliceData_, {"add", kAlice, "--file:" + (aliceRoot() / "base.txt").string()});
    Ok(aliceData_, {"add", kAlice, "--file:" + (aliceRoot() / "docs" / "readme.txt").string()});
    Ok(aliceData_, {"submit-changelist", kAlice, "--clid:0", "--description:base"});
  }

  // Both roots lie side by side in one temporary folder but belong to different workspaces, so
  // alice's content can appear under "b" only by way of the server.
  fs::path aliceRoot() const { return roots_.path() / "a"; }
  fs::path bobRoot() const { return roots_.path() / "b"; }

  // Runs a command that has to succeed and returns its standard output for parsing. It uses EXPECT
  // because a fatal ASSERT cannot be used in a function that returns a value; after a failure the
  // caller goes on with whatever was printed. Standard error is shown only when the exit code is
  // wrong, so a test that needs it calls RunTavcli directly.
  static std::string Ok(const TempFolder& data, const std::vector<std::string>& args) {
    const RunResult run = RunTavcli(data.str(), args);
    EXPECT_EQ(run.exitCode, 0) << args.front() << ": " << run.out << run.err;
    return run.out;
  }

  // alice's workspace change list holding an edit of "/base.txt" and a new "/new.txt"; its id.
  std::string AliceWork(const std::string& baseContent, const std::string& description) {
    // The new change list's id is read back from the listing rather than from the output of the
    // command that made it.
    Ok(aliceData_, {"create-workspace-cl", kAlice, "--description:" + description});
    const std::string listed = Ok(aliceData_, {"list-workspace-cls", kAlice});
    std::string clid;
    // Each round overwrites clid, so the last "CL-" in the listing wins: with an entry for the
    // default list followed by the new one, clid first holds the default's id and ends with the
    // new one's. This relies on the newest list being printed last and on descriptions that do not
    // contain "CL-" themselves.
    for (std::size_t at = listed.find("CL-"); at != std::string::npos; at = listed.find("CL-", at + 1))
      clid = ValueAfter(listed.substr(at), "CL-");
    // The existing file is opened for edit before its content changes, whereas "new.txt" has to be
    // written first, because add refuses a path that is not in the workspace. The change list ends
    // with two operations, which the tests see as "ops:2".
    Ok(aliceData_, {"edit", kAlice, "--clid:" + clid, "--file:" + (aliceRoot() / "base.txt").string()});
    WriteBytes(aliceRoot() / "base.txt", baseContent);
    WriteBytes(aliceRoot() / "new.txt", "new by alice\n");
    Ok(aliceData_, {"add", kAlice, "--clid:" + clid, "--file:" + (aliceRoot() / "new.txt").string()});
    return clid;
  }

  // Each option goes with its own data folder: ws-a was created under aliceData_ and ws-b under
  // bobData_.
  static constexpr const char* kAlice = "--workspace:ws-a";
  static constexpr const char* kBob = "--workspace:ws-b";
  // Members are destroyed in reverse order of declaration, so account_, declared last, goes first,
  // while the folders it was given still exist.
  TempFolder serverData_, aliceData_, bobData_, roots_;
  std::unique_ptr<HostedAccount> account_;
};

// This uses neither the fixture nor a server, and the data folder starts empty. A command that
// looked for a login or a workspace before checking its options would fail with a different
// message, so the exact texts also prove the order of the checks.
TEST(TavcliStashUsage, BadOptionsAreRefusedBeforeAnyWorkspaceIsTouched) {
  TempFolder appData;
  // The two texts divide the cases: noId is for an id that is absent or empty ("--id:"), badId for
  // one that is given but is no stash number, such as 0, "x12" or a bare "ST-".
  const std::string noId = "Missing required option: id (expected a numeric stash ID)\n";
  const std::string badId = "Invalid value for: id (expected a stash ID such as 1001 or ST-1001)\n";
  // Each row holds the arguments, the exit code, standard output and standard error. Several rows
  // pin finer rules: a blank description counts as missing, "--scope:all" is accepted for listing
  // and showing but not for commands that change one stash, and a malformed owners list is
  // reported under the name "users". The row with "--boundcl:NEW" complains only about conflicts,
  // which shows that boundcl was accepted regardless of case and is checked first.
  RunSteps(
      appData.str(),
      {
          {{"list-stashes", "--scope:everything"}, 2, "", "Invalid value for: scope (expected: all|local|remote)\n"},
          {{"list-stashes", "--tags:[1]"},
           2,
           "",
           "Invalid value for: tags (expected CSV like a,b or JSON list [\"a\",\"b\"])\n"},
          {{"stash-changelist", "--description:x"}, 2, "", "Missing required option: clid\n"},
          {{"stash-changelist", "--clid:5", "--description: "}, 2, "", "Missing required option: description\n"},
          {{"stash-changelist", "--clid:5", "--description:x", "--scope:all"},
           2,
           "",
           "Invalid value for: scope (expected: local|remote)\n"},
          {{"stash-changelist", "--clid:5", "--description:x", "--id:0"}, 2, "", badId},
          {{"stash-changelist", "--clid:5", "--description:x", "--replace:maybe"},
           2,
           "",
           "Invalid boolean value for: replace (expected true/false or 1/0)\n"},
          {{"stash-changelist", "--clid:5", "--description:x", "--updatecldesc:2"},
           2,
           "",
           "Invalid boolean value for: updatecldesc (expected true/false or 1/0)\n"},
          {{"stash-changelist", "--clid:5", "--description:x", "--owners:[1]"},
           2,
           "",
           "Invalid value for: users (expected CSV like alice,bob or JSON list [\"alice\",\"bob\"])\n"},
          {{"show-stash"}, 2, "", noId},
          {{"show-stash", "--id:"}, 2, "", noId},
          {{"show-stash", "--id:0"}, 2, "", badId},
          {{"show-stash", "--id:x12"}, 2, "", badId},
          {{"show-stash", "--id:ST-"}, 2, "", badId},
          {{"show-stash", "--id:12", "--revision:-1"},
           2,
           "",
           "Invalid value for: revision (expected an integer >= 0)\n"},
          {{"show-stash", "--id:12", "--revision:two"},
           2,
           "",
           "Invalid value for: revision (expected an integer >= 0)\n"},
          {{"show-stash", "--id:12", "--scope:remotes"},
           2,
           "",
           "Invalid value for: scope (expected: all|local|remote)\n"},
          {{"edit-stash", "--description:x"}, 2, "", noId},
          {{"edit-stash", "--id:3"}, 2, "", "Missing required option: description or replace-tag\n"},
          {{"edit-stash", "--id:3", "--description:x", "--replace-tag:build"},
           2,
           "",
           "Invalid options: use either description or replace-tag (not both)\n"},
          {{"edit-stash", "--id:3", "--description:x", "--scope:all"},
           2,
           "",
           "Invalid value for: scope (expected: local|remote)\n"},
          {{"delete-stash"}, 2, "", noId},
          {{"delete-stash", "--id:3", "--scope:everywhere"},
           2,
           "",
           "Invalid value for: scope (expected: local|remote)\n"},
          {{"retrieve-stash", "--boundcl:new", "--conflicts:backup"}, 2, "", noId},
          {{"retrieve-stash", "--id:3", "--conflicts:backup"},
           2,
           "",
           "Missing required option: boundcl (expected: replace|new)\n"},
          {{"retrieve-stash", "--id:3", "--boundcl:merge", "--conflicts:backup"},
           2,
           "",
           "Invalid value for: boundcl (expected: replace|new)\n"},
          {{"retrieve-stash", "--id:3", "--boundcl:NEW"},
           2,
           "",
           "Missing required option: conflicts (expected: backup|overwrite)\n"},
          {{"retrieve-stash", "--id:3", "--boundcl:new", "--conflicts:keep"},
           2,
           "",
           "Invalid value for: conflicts (expected: backup|overwrite)\n"},
      });
  // The commands are in the table and the global help.
  const RunResult help = RunTavcli(appData.str(), {});
  // Run without arguments, tavcli prints the global help on standard output. The expected rows
  // include their column padding, so changing the width of the command column means changing them
  // too.
  for (const char* line : {"    list-stashes             List stashed changelists",
                           "    retrieve-stash           Retrieve a stashed changelist"})
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  // Asking for help wins over the missing required id: the same command without "--help" exits
  // with 2. The whole text is compared, so any change to the wording or the alignment of this
  // command's help has to be repeated here.
  const RunResult own = RunTavcli(appData.str(), {"delete-stash", "--help"});
  EXPECT_EQ(own.exitCode, 0);
  EXPECT_EQ(own.out,
            "Usage:\n  TAVCLI delete-stash --id:<number> [options]\n\nRequired options:\n"
            "  --id:<number>                 Numeric stash ID\n\nOptions:\n"
            "  --workspace:<name>            Workspace name (optional if inferred)\n"
            "  --scope:local|remote          Restrict search to a stash scope (default: local)\n\nNotes:\n"
            "  - Always refreshes remote stashes from the server before deleting remotely.\n\n");
}

// One stash is followed through its life, and its number changes on the way: first is the
// original, second the revision made from it, third the replacement. Later steps use the number
// that the step before printed, so the order cannot be changed.
TEST_F(TavcliStashes, LocalStashesAreMadeRevisedShownEditedReplacedAndDeleted) {
  const std::string clid = AliceWork("base v2 by alice\n", "wip");
  const std::string header = "Workspace: ws-a  (" + aliceRoot().string() + ")\n";

  const std::string made = Ok(aliceData_, {"stash-changelist", kAlice, "--clid:" + clid, "--description:wip #build 1"});
  const std::string first = ValueAfter(made, "id:ST-");
  ASSERT_FALSE(first.empty()) << made;
  // The expected line is built from the id and guid parsed out of that same line, so it fixes the
  // layout and the counts but not the generated values. The two operations are the edit of
  // "/base.txt" and the add of "/new.txt".
  EXPECT_EQ(made, "Stash: local  id:ST-" + first + "  guid:" + ValueAfter(made, "guid:") + "  ops:2  revs:1\n");
  // Times are masked so that the complete listing can be compared. The tag is taken from the
  // description: "wip #build 1" yields the tag "build", and the description itself is still shown
  // unchanged.
  EXPECT_EQ(MaskTimes(Ok(aliceData_, {"list-stashes", kAlice})),
            header + "Stashes:\nlocal  <time>  id:ST-" + first +
                "  user:alice  map:Game-main  ops:2  revs:1  tags:build  wip #build 1\n");

  // A revision: the earlier state stays as revision 1; its number still finds the stash.
  const std::string revised =
      Ok(aliceData_, {"stash-changelist", kAlice, "--clid:" + clid, "--description:second", "--id:" + first});
  const std::string second = ValueAfter(revised, "id:ST-");
  // Passing "--id" adds a revision to the existing stash, and the revision gets a number of its
  // own.
  EXPECT_NE(second, first);
  EXPECT_NE(revised.find("  ops:2  revs:2\n"), std::string::npos) << revised;
  // Asked for by its old number, the stash is shown in its latest state: "Selected revision" is 2
  // and the ID is the new one. The tags are gone because they follow the current description, and
  // "second" has none.
  const std::string shown = MaskTimes(Ok(aliceData_, {"show-stash", kAlice, "--id:" + first}));
  const std::string secondGuid = ValueAfter(revised, "guid:");
  EXPECT_EQ(shown, "Workspace:\n  Name: ws-a\n  Path: " + aliceRoot().string() +
                       "\nStash:\n"
                       "  ID               : ST-" +
                       second +
                       "\n"
                       "  GUID             : " +
                       secondGuid +
                       "\n"
                       "  Scope            : local\n"
                       "  User             : alice\n"
                       "  Repository map   : Game-main\n"
                       "  Timestamp        : <time>\n"
                       "  Owners           : alice\n"
                       "  Viewers          : <none>\n"
                       "  Operations       : 2\n"
                       "  Revisions        : 2\n"
                       "  Selected revision: 2\n"
                       "  Tags             : <none>\n"
                       "  Description      : second\n"
                       "\nRevisions:\n"
                       "* <time>  rev:2  (latest)  id:ST-" +
                       second + "  guid:" + secondGuid +
                       "  ops:2\n"
                       "  <time>  rev:1  id:ST-" +
                       first + "  guid:" + ValueAfter(made, "guid:") +
                       "  ops:2\n"
                       "\nOperations:\n  edit  /base.txt  (Game/main)\n  add  /new.txt  (Game/main)\n");
  // The reverse lookup: the newest number together with "--revision:1" gives the guid and the
  // description of the stash as it was first made.
  const std::string older = MaskTimes(Ok(aliceData_, {"show-stash", kAlice, "--id:" + second, "--revision:1"}));
  EXPECT_NE(older.find("Revision:\n  Revision   : 1\n  GUID       : " + ValueAfter(made, "guid:") +
                       "\n  Timestamp  : <time>\n  Operations : 2\n  Description: wip #build 1\n"),
            std::string::npos)
      << older;

  // Edits: a tag of the description, then the description and the viewers (set, then cleared).
  ExpectRefused(aliceData_, {"show-stash", kAlice, "--id:" + second, "--revision:3"}, 2,
                "Result: Ok\nInvalid value for: revision (expected 0..2)\n");
  // show-stash reports "Result: Ok" and then refuses with a message of its own, while edit-stash
  // and delete-stash below carry the refusal in the "Result: " line itself. All of them exit with
  // 2.
  ExpectRefused(aliceData_, {"show-stash", kAlice, "--id:999999"}, 2, "Result: Ok\nStash not found.\n");
  // A "#" with no name after it is not a tag. The usage test accepts any replace-tag text as an
  // option, so this is refused only once the workspace is bound.
  ExpectRefused(aliceData_, {"edit-stash", kAlice, "--id:" + second, "--replace-tag:#"}, 2,
                "Result: InvalidParameters: invalid replace-tag\n");
  ExpectRefused(aliceData_, {"edit-stash", kAlice, "--id:999999", "--description:x"}, 2,
                "Result: InvalidParameters: stash not found.\n");
  // A local stash is not found among the server's.
  ExpectRefused(aliceData_, {"delete-stash", kAlice, "--id:" + second, "--scope:remote"}, 2,
                "Result: InvalidParameters: stash not found.\n");
  // The description "second" holds no build tag at this point, so there is nothing to replace and
  // the tag is appended with its value, giving "second #build 2". The leading "#" in the option is
  // optional in effect: the tag is listed as plain "build".
  Ok(aliceData_, {"edit-stash", kAlice, "--id:" + second, "--replace-tag:#build", "--tag-value:2"});
  // The filter is given in capitals to show that tags are matched without regard to case.
  EXPECT_NE(
      Ok(aliceData_, {"list-stashes", kAlice, "--tags:BUILD", "--scope:local"}).find("tags:build  second #build 2\n"),
      std::string::npos);
  Ok(aliceData_, {"edit-stash", kAlice, "--id:" + second, "--description:third", "--viewers:bobby"});
  const std::string edited = Ok(aliceData_, {"show-stash", kAlice, "--id:" + second});
  EXPECT_NE(edited.find("  Owners           : alice\n  Viewers          : bobby\n"), std::string::npos) << edited;
  EXPECT_NE(edited.find("  Description      : third\n"), std::string::npos) << edited;
  // An empty JSON list clears the viewers. The unchanged description is passed again because
  // edit-stash demands either a description or a replace-tag.
  Ok(aliceData_, {"edit-stash", kAlice, "--id:" + second, "--description:third", "--viewers:[]"});
  EXPECT_NE(Ok(aliceData_, {"show-stash", kAlice, "--id:" + second}).find("  Viewers          : <none>\n"),
            std::string::npos);

  // Replacing drops the earlier revisions; deleting leaves nothing.
  const std::string replaced = Ok(aliceData_, {"stash-changelist", kAlice, "--clid:" + clid, "--description:fresh",
                                               "--id:" + second, "--replace:true"});
  // The replacement has a new number again, and with the history dropped its revision count is
  // back to 1, so the very first number no longer leads anywhere.
  const std::string third = ValueAfter(replaced, "id:ST-");
  EXPECT_NE(replaced.find("  ops:2  revs:1\n"), std::string::npos) << replaced;
  ExpectRefused(aliceData_, {"show-stash", kAlice, "--id:" + first}, 2, "Result: Ok\nStash not found.\n");
  // The deletion names no scope and so works on the local one, the default given in the command's
  // help. Standard error is not compared in these rows, since a command bound to a workspace
  // writes its live status there.
  RunSteps(aliceData_.str(), {
                                 {{"delete-stash", kAlice, "--id:" + third}, 0, "Stash deleted.\n", "*"},
                                 {{"list-stashes", kAlice, "--scope:LOCAL"}, 0, header + "No stashes found.\n", "*"},
                             });
  // The work itself stayed pending in alice's change list all along.
  EXPECT_EQ(ReadWhole(aliceRoot() / "base.txt"), "base v2 by alice\n");
}

// Alice stashes four operations on the server, and bobby's workspace is arranged so that each of
// them meets a different situation: a file he is editing himself, a file new to him, a file he has
// submitted meanwhile, and a file he may only read.
TEST_F(TavcliStashes, AServerStashIsShownToItsViewerWhoRetrievesIt) {
  const std::string clid = AliceWork("base v2 by alice\n", "for bobby");
  // Also an edit of a file bobby may only read, and a new file he will have submitted by then.
  Ok(aliceData_, {"edit", kAlice, "--clid:" + clid, "--file:" + (aliceRoot() / "docs" / "readme.txt").string()});
  WriteBytes(aliceRoot() / "docs" / "readme.txt", "readme v2 by alice\n");
  WriteBytes(aliceRoot() / "later.txt", "later by alice\n");
  Ok(aliceData_, {"add", kAlice, "--clid:" + clid, "--file:" + (aliceRoot() / "later.txt").string()});
  const std::string shared =
      ValueAfter(Ok(aliceData_, {"stash-changelist", kAlice, "--clid:" + clid, "--description:for bobby #review",
                                 "--scope:remote", "--viewers:bobby"}),
                 "id:ST-");
  // The same change list is stashed a second time without an id, which makes a separate stash
  // rather than a revision. It names no viewers, so it serves as the one bobby must not see.
  const std::string privateOne = ValueAfter(
      Ok(aliceData_, {"stash-changelist", kAlice, "--clid:" + clid, "--description:mine", "--scope:remote"}), "id:ST-");
  ASSERT_FALSE(shared.empty());
  ASSERT_FALSE(privateOne.empty());

  // bobby sees the stash shared with him, not alice's own.
  const std::string bobHeader = "Workspace: ws-b  (" + bobRoot().string() + ")\n";
  // Comparing the complete listing also proves that the private stash is absent. The four
  // operations are the two from AliceWork plus the edit of "readme.txt" and the add of
  // "later.txt".
  EXPECT_EQ(MaskTimes(Ok(bobData_, {"list-stashes", kBob})),
            bobHeader + "Stashes:\nremote  <time>  id:ST-" + shared +
                "  user:alice  map:Game-main  ops:4  revs:1  tags:review  for bobby #review\n");
  const std::string shown = Ok(bobData_, {"show-stash", kBob, "--id:" + shared});
  EXPECT_NE(shown.find("  Owners           : alice\n  Viewers          : bobby\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  Scope            : remote\n"), std::string::npos) << shown;
  // For bobby, a stash not shared with him gives the same answer as a number that does not exist,
  // so the refusal does not reveal that it is there.
  ExpectRefused(bobData_, {"show-stash", kBob, "--id:" + privateOne}, 2, "Result: Ok\nStash not found.\n");
  // retrieve-stash repeats the refusal's message on a line of its own.
  ExpectRefused(bobData_,
                {"retrieve-stash", kBob, "--id:" + shared, "--scope:local", "--boundcl:new", "--conflicts:backup"}, 2,
                "Result: InvalidParameters: stash not found.\nstash not found.\n");
  ExpectRefused(bobData_, {"retrieve-stash", kBob, "--id:" + privateOne, "--boundcl:new", "--conflicts:backup"}, 2,
                "Result: InvalidParameters: stash not found.\nstash not found.\n");
  // "replace" needs a local change list already bound to the stash, and bobby has not retrieved it
  // yet. The same option succeeds at the end of this test, after "new" has made that change list.
  ExpectRefused(bobData_, {"retrieve-stash", kBob, "--id:" + shared, "--boundcl:replace", "--conflicts:backup"}, 2,
                "Result: InvalidParameters: stash is not bound to a local changelist.\n"
                "stash is not bound to a local changelist.\n");
  // Restricted to local stashes, the deletion must not reach the server's stash, which the steps
  // below still retrieve.
  ExpectRefused(bobData_, {"delete-stash", kBob, "--id:" + shared, "--scope:local"}, 2,
                "Result: InvalidParameters: stash not found.\n");

  // bobby submits "/later.txt" himself; his own edit of "/base.txt" is backed up before the
  // stash's content replaces it.
  Ok(bobData_, {"sync", kBob});
  WriteBytes(bobRoot() / "later.txt", "later by bobby\n");
  // Once bobby has submitted this file, the depot holds it. What was an add in alice's stash
  // therefore has to become an edit in his workspace.
  Ok(bobData_, {"add", kBob, "--file:" + (bobRoot() / "later.txt").string()});
  Ok(bobData_, {"submit-changelist", kBob, "--clid:0", "--description:later"});
  Ok(bobData_, {"edit", kBob, "--file:" + (bobRoot() / "base.txt").string()});
  WriteBytes(bobRoot() / "base.txt", "bobby's own edit\n");
  Ok(bobData_, {"retrieve-stash", kBob, "--id:" + shared, "--boundcl:new", "--conflicts:backup"});
  EXPECT_EQ(ReadWhole(bobRoot() / "base.txt"), "base v2 by alice\n");
  EXPECT_EQ(ReadWhole(bobRoot() / "new.txt"), "new by alice\n");
  EXPECT_EQ(ReadWhole(bobRoot() / "later.txt"), "later by alice\n");
  EXPECT_EQ(ReadWhole(bobRoot() / "docs" / "readme.txt"), "readme v2 by alice\n");
  // The depot decides add or edit; the file he may only read is copied without an operation.
  EXPECT_EQ(Ok(bobData_, {"list-ops", kBob, "--users:bobby"}),
            "Workspace: ws-b  (" + bobRoot().string() +
                ")\nOperations:\n  edit  /base.txt  user:bobby  (Game/main)\n  edit  /later.txt  user:bobby  "
                "(Game/main)\n  add  /new.txt  user:bobby  (Game/main)\n");
  // The backup holds one operation, the edit of "/base.txt": "/later.txt" had already been
  // submitted and was no longer pending. Its description names the stash it was made for.
  const std::string local = Ok(bobData_, {"list-stashes", kBob, "--scope:local"});
  EXPECT_NE(local.find("user:bobby  map:Game-main  ops:1  revs:1  tags:<none>  Files that were backed up in order "
                       "to retrieve stash 'ST-" +
                       shared + "'\n"),
            std::string::npos)
      << local;
  const std::string changeLists = Ok(bobData_, {"list-workspace-cls", kBob});
  // The new change list takes the stash's description and adds a "#Stash" line with its number. It
  // counts three operations although the stash has four, because the read-only "readme.txt" was
  // copied without one.
  EXPECT_NE(changeLists.find("ops:3  for bobby #review\n#Stash ST-" + shared + "\n"), std::string::npos) << changeLists;

  // A second retrieval into the change list bound to the stash replaces its content there.
  Ok(bobData_, {"retrieve-stash", kBob, "--id:" + shared, "--boundcl:replace", "--conflicts:overwrite"});
  EXPECT_EQ(ReadWhole(bobRoot() / "base.txt"), "base v2 by alice\n");
}

// A retrieval ended at each of its steps (the failpoint build ends the process there): the next
// command settles it before anything else and says how. Until every file is copied it is undone
// from the backup it took (bobby's edit and its operation back, the empty change list gone);
// afterwards it is completed. No half-written file stays behind.
TEST_F(TavcliStashes, ARetrievalEndedAtEachOfItsStepsIsUndoneOrCompletedAtTheNextLoad) {
  // Two large files, so that the pull and the copy each have a middle.
  const std::string big(3u << 20, 'a');
  const std::string added(2u << 20, 'n');
  const std::string clid = AliceWork(big, "big");
  // AliceWork has already written and added a short "new.txt"; it is overwritten before the stash
  // is made, so the stash carries the 2 MiB content.
  WriteBytes(aliceRoot() / "new.txt", added);
  const std::string id = ValueAfter(Ok(aliceData_, {"stash-changelist", kAlice, "--clid:" + clid, "--description:big",
                                                    "--scope:remote", "--viewers:bobby"}),
                                    "id:ST-");
  ASSERT_FALSE(id.empty());
  // Bobby syncs once, before the loop. From then on the clean-up at the end of each row restores
  // the state the next one starts from.
  Ok(bobData_, {"sync", kBob});
  const fs::path base = bobRoot() / "base.txt";

  // Untouched means that the process ended before the workspace was changed, so the next command
  // has nothing to settle and says nothing. The other two are settled by the next command, which
  // announces what it did.
  enum class After { Untouched, Undone, Completed };
  // The rows follow the order in which a retrieval reaches these points. The number after "#"
  // selects which time the point is reached: "#2" ends the process before the second file is
  // replaced, with one already copied. The outcome turns from undone to completed once the copying
  // is finished.
  const struct {
    const char* Point;
    After Outcome;
  } rows[] = {
      {"pull-after-file-replaced#1", After::Untouched},  // the stash's files still on their way
      {"retrieve-after-backup", After::Undone},
      {"retrieve-after-revert", After::Undone},  // bobby's edit only in the backup stash
      {"retrieve-after-changelist", After::Undone},
      {"copy-before-file-replaced#2", After::Undone},  // one file copied, the next not yet
      {"retrieve-after-copy", After::Completed},
      {"retrieve-after-operations-opened", After::Completed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Point);
    Ok(bobData_, {"edit", kBob, "--file:" + base.string()});
    WriteBytes(base, "bobby's own edit\n");
    // HostServer serves here to start an arbitrary tavcli command and wait for it. Only this one
    // process runs the failpoint program; the commands before and after it use the ordinary one.
    tavcli_testing::HostServer::Launch launch;
    launch.program = TAVCLI_FAILPOINT_PROGRAM;
    launch.environment = {std::string("TAVRIN_WORKSPACE_FAILPOINT=") + row.Point};
    tavcli_testing::HostServer retrieval(
        bobData_.str(), {"retrieve-stash", kBob, "--id:" + id, "--boundcl:new", "--conflicts:backup"}, launch);
    // This is the exit code of a process ended at its failpoint. A retrieval that never reached
    // the point would end with another code and fail here, so a renamed point cannot pass
    // unnoticed.
    EXPECT_EQ(retrieval.Wait(), 87);

    // Listing operations is enough to trigger the recovery, because loading the workspace does it.
    // This must be the first command after the interruption, since the notice appears on its
    // standard error, and RunTavcli is called directly because Ok would discard that text.
    const RunResult next = RunTavcli(bobData_.str(), {"list-ops", kBob, "--users:bobby"});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(TemporaryFiles(bobRoot()), std::vector<std::string>());
    const std::string lists = Ok(bobData_, {"list-workspace-cls", kBob});
    const std::string retrieved = "The retrieval of stash 'ST-" + id + "' was interrupted";
    switch (row.Outcome) {
      case After::Untouched:
        EXPECT_EQ(next.err.find(retrieved), std::string::npos) << next.err;
        EXPECT_EQ(ReadWhole(base), "bobby's own edit\n");
        EXPECT_NE(next.out.find("edit  /base.txt  user:bobby"), std::string::npos) << next.out;
        EXPECT_EQ(lists.find("#Stash ST-" + id), std::string::npos) << lists;
        break;
      // After "retrieve-after-revert" neither bobby's content nor his open operation is left in
      // the workspace, so finding both here shows that they were restored from the backup stash.
      case After::Undone:
        EXPECT_NE(next.err.find(retrieved + "; it was undone: the files it had replaced are back"), std::string::npos)
            << next.err;
        EXPECT_EQ(ReadWhole(base), "bobby's own edit\n");
        EXPECT_NE(next.out.find("edit  /base.txt  user:bobby"), std::string::npos) << next.out;
        EXPECT_EQ(next.out.find("/new.txt"), std::string::npos) << next.out;
        EXPECT_EQ(lists.find("#Stash ST-" + id), std::string::npos) << "the empty change list went: " << lists;
        break;
      case After::Completed:
        EXPECT_NE(next.err.find(retrieved + "; it was completed."), std::string::npos) << next.err;
        // Contents of several megabytes are compared inside EXPECT_TRUE, because EXPECT_EQ would
        // print both strings on a failure.
        EXPECT_TRUE(ReadWhole(base) == big);
        EXPECT_TRUE(ReadWhole(bobRoot() / "new.txt") == added);
        EXPECT_NE(next.out.find("edit  /base.txt  user:bobby"), std::string::npos) << next.out;
        EXPECT_NE(next.out.find("add  /new.txt  user:bobby"), std::string::npos) << next.out;
        EXPECT_NE(lists.find("ops:2  big\n#Stash ST-" + id + "\n"), std::string::npos) << lists;
        break;
    }
    // Back to the depot's content, nothing open, for the next row.
    Ok(bobData_, {"revert", kBob, "--directory:" + bobRoot().string()});
    std::error_code ec;
    // Whether "new.txt" is on disk depends on the row, so it is removed here to keep one row's
    // copy out of the next. The error code keeps a failed removal from throwing.
    fs::remove(bobRoot() / "new.txt", ec);
  }
  // Every backup stash is kept, with bobby's edit.
  const std::string local = Ok(bobData_, {"list-stashes", kBob, "--scope:local"});
  EXPECT_NE(local.find("ops:1  revs:1  tags:<none>  Files that were backed up"), std::string::npos) << local;
  // And the retrieval goes through once nothing stops it.
  Ok(bobData_, {"retrieve-stash", kBob, "--id:" + id, "--boundcl:new", "--conflicts:overwrite"});
  // The last row's revert put the depot's short "base.txt" back and "new.txt" was removed, so the
  // large contents can only come from this final retrieval.
  EXPECT_TRUE(ReadWhole(base) == big);
  EXPECT_TRUE(ReadWhole(bobRoot() / "new.txt") == added);
}

}  // namespace
}  // namespace tavrin
