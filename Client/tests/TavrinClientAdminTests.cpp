// Administration of repositories, access rules and repository maps, and the server information
// queries, through TavrinClient against a real server engine: the refusals of every request, rules
// saved and found again after a restart, who sees which repository, identifiers that stay unique
// across a restart, hostile names, and the deletion of a repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Client/tests/ClientTestSupport.h"
#include "Common/Json/JsonUtils.h"
#include "Common/base/TavrinStringExtension.h"
#include "TavrinSCM/admin/AccessRules.h"
#include "TavrinSCM/admin/ServerQueries.h"
#include "TavrinSCM/admin/ServerRecords.h"
#include "TavrinSCM/repository/RepositoryRecords.h"

namespace tavrin::clienttest {
namespace {

// Runs administration requests through TavrinClient and judges them by the returned code, by what
// a second, ordinary user may then do, and by the files the server leaves behind: Rules.json,
// RepositoryMaps.json and the Repos folder. The fixture holds the server as `host_` and a
// logged-in administrator as `admin_`; its helpers read the saved files, add the ordinary user,
// and restart the server so that its state has to come back from disk. Tests create repositories,
// branches and groups before rules, because a rule that names an unknown one is refused. Folder
// and file identifiers need no such preparation.
constexpr const char* kGroup = "Coders";
constexpr const char* kUser = "coder";
constexpr const char* kUserPassword = "Coder.Pass1";

// Rules store a group under the hash of its name and not under the name itself, so a lookup in
// saved rules has to go through the same hash function.
std::int32_t GroupId(const std::string& name) { return TavrinStringExtension::TavrinHashCode(name); }

// The group's entry in a rule holder's levels, nothing when there is none.
std::optional<AccessLevel> EntryOf(const std::optional<AccessPerGroupMap>& levels, std::int32_t groupId) {
  // A holder without any levels and a holder whose levels lack this group both end as nothing. A
  // stored NoAccess is different: it comes back as a value, so a test can tell an explicit denial
  // from no entry.
  const AccessLevel* level = levels ? levels->Find(groupId) : nullptr;
  return level ? std::optional<AccessLevel>(*level) : std::nullopt;
}

// Builds a map with a single entry that ties the root path "/" to one branch. Tests also call it
// to build the expected value, so comparing a saved map with a second call checks name, path,
// repository and branch together.
RepositoryMap MakeMap(const std::string& name, const std::string& repository, const std::string& branch) {
  RepositoryMap map{std::string(name)};
  map.Entries->push_back(RepositoryMap::Entry{"/", repository, branch});
  return map;
}

// Adds to the administrator session the helpers that look behind the client's back: they read the
// server's own folder, so a test can check what was really saved and not only what the server
// answers.
class TavrinClientAdminTest : public AdminSessionTest {
 protected:
  // The path is asked of the running server at each call and not kept, so it stays right after a
  // restart.
  fs::path Root() const { return fs::path(host_->Server().RootPath()); }
  std::string RulesPath() const { return (Root() / "Rules.json").string(); }

  // Reads the file on disk, not the rules the server holds in memory, so it shows only what has
  // been saved.
  ServerRules SavedRules() const {
    auto rules = Utils::LoadAndDeserializeFromFile<ServerRules>(RulesPath(), std::nullopt, false);
    EXPECT_TRUE(rules) << "Rules.json loads";
    // A failed load is already recorded as a failure above. Returning empty rules lets the test
    // continue without dereferencing nothing, but later checks then run against empty rules and
    // may fail as a consequence.
    return rules ? *rules : ServerRules();
  }

  // Works like SavedRules: a map counts only once it is in the file, and a file that does not load
  // gives a recorded failure and an empty set.
  OrderedMap<std::string, RepositoryMap> SavedMaps() const {
    auto maps = Utils::LoadAndDeserializeFromFile<OrderedMap<std::string, RepositoryMap>>(
        (Root() / "RepositoryMaps.json").string(), std::nullopt, false);
    EXPECT_TRUE(maps) << "RepositoryMaps.json loads";
    return maps ? *maps : OrderedMap<std::string, RepositoryMap>();
  }

  // A group and a user that is a member of it, logged in.
  std::unique_ptr<TavrinClient> MakeCoder() {
    // The group has to come first, since the user is created as a member of it. The checks are
    // EXPECT and not ASSERT because a fatal googletest assertion can only be used in a function
    // that returns void.
    EXPECT_EQ(admin_->CreateUserGroup(kGroup).Code, ResultCode::Ok);
    EXPECT_EQ(admin_
                  ->CreateUser(kUser, kUser, "Password", std::string(kUserPassword), false, std::nullopt, kGroup,
                               NullableStringList{std::string(kGroup)})
                  .Code,
              ResultCode::Ok);
    // The user gets a client of its own beside `admin_`, so a test can change a rule through one
    // and watch its effect through the other while both stay logged in.
    auto coder = LogIn(*host_, kUser, kUserPassword);
    EXPECT_TRUE(coder->IsLoggedIn());
    return coder;
  }

  // Drops the administrator's client before the server goes down and logs in anew afterwards.
  // Other clients are left alone: a test that wants to go on using one has to log it in again. The
  // ASSERT at the end leaves only this helper, so the calling test continues even when the login
  // failed.
  void RestartAndLogIn() {
    admin_.reset();
    host_->Restart();
    admin_ = LogIn(*host_, kAdminName, kAdminPassword);
    ASSERT_TRUE(admin_->IsLoggedIn());
  }

  // Collects paths only, so two lists differ when an entry was added, removed or renamed, but not
  // when a file's content changed.
  std::vector<std::string> ListServerFolder() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(Root())) {
      if (entry.path().filename() == "logs") continue;
      names.push_back(entry.path().string());
    }
    // Directory iteration has no defined order; without sorting, two lists of the same folder
    // could compare unequal.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Needs no server, hence a plain TEST without the fixture: the client is initialized with an
// address but never logs in.
TEST(TavrinClientAdminOperations, WithoutALinkEachAnswersItsOwnCodeAndLogsItsCommand) {
  TavrinClient client;
  client.Initialize(UniqueClientName("offline"), "127.0.0.1:1");
  // The calls run while this table is built, from top to bottom, because braced initializers are
  // evaluated in order. The log lines compared at the end depend on that order: twelve calls give
  // eleven lines, as AllocateServerId writes none. Identifiers appear in decimal, and the branch
  // rule's `true` for clearing leaves no trace in its line.
  const struct {
    const char* What;
    TavrinResult Outcome;
    ResultCode Expected;
  } cases[] = {
      {"delete repository", client.DeleteRepository("Game"), ResultCode::UserNotLoggedIn},
      {"repository rule", client.SetRepositoryAccess(kGroup, "Game", AccessLevel::Read, false),
       ResultCode::UserNotLoggedIn},
      {"branch rule", client.SetBranchAccess(kGroup, "Game", "dev", AccessLevel::Write, true),
       ResultCode::UserNotLoggedIn},
      {"folder rule", client.SetFolderAccess(kGroup, "Game", "main", 4660, AccessLevel::NoAccess, false),
       ResultCode::UserNotLoggedIn},
      {"file rule", client.SetFileAccess(kGroup, "Game", "main", 22136, AccessLevel::SuperUser, false),
       ResultCode::UserNotLoggedIn},
      {"revisions", client.SetFileMaximumRevisions("Game", "main", 22136, 4, false), ResultCode::UserNotLoggedIn},
      {"map", client.UploadRepositoryMap(MakeMap("Shared", "Game", "main"), false), ResultCode::UserNotLoggedIn},
      {"identifier", client.AllocateServerId(), ResultCode::UserNotLoggedIn},
      {"file-server database", client.GetFSDatabase(), ResultCode::UserNotLoggedIn},
      // These do not look for a link first: the send fails.
      {"server information", client.GetServerInfo(), ResultCode::Failed},
      {"repository information", client.GetRepositoryInfo("Game"), ResultCode::Failed},
      {"branch information", client.GetRepositoryBranchInfo("Game", "dev"), ResultCode::Failed},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Outcome.Code, c.Expected) << c.What;
  // Identifiers are drawn without a log line.
  EXPECT_EQ(ResultLines(client), (std::vector<std::string>{
                                     "ERROR|DeleteRepository Game. (*ms) UserNotLoggedIn",
                                     "ERROR|SetRepositoryAccess Coders Game Read. (*ms) UserNotLoggedIn",
                                     "ERROR|SetBranchAccess Coders Game dev Write. (*ms) UserNotLoggedIn",
                                     "ERROR|SetFolderAccess Coders Game main 4660 NoAccess. (*ms) UserNotLoggedIn",
                                     "ERROR|SetFileAccess Coders Game main 22136 SuperUser. (*ms) UserNotLoggedIn",
                                     "ERROR|SetFileMaximumRevisions Game main 22136 4. (*ms) UserNotLoggedIn",
                                     "ERROR|Upload repository map 'Shared'. (*ms) UserNotLoggedIn",
                                     "ERROR|GetFSDatabase. (*ms) UserNotLoggedIn",
                                     "ERROR|GetServerInfo. (*ms) Failed",
                                     "ERROR|GetRepositoryInfo Game. (*ms) Failed",
                                     "ERROR|GetRepositoryBranchInfo Game dev. (*ms) Failed",
                                 }));
}

// The rows share one server and run in order, so a row sees what the rows before it did. Most must
// change nothing, and the saved files are checked at the end to prove it.
TEST_F(TavrinClientAdminTest, EveryAdministrationRequestRefusesWithItsCode) {
  ASSERT_EQ(admin_->CreateRepository("Game").Code, ResultCode::Ok);
  ASSERT_EQ(admin_->CreateBranch("Game", "main", "dev", 0).Code, ResultCode::Ok);
  auto coder = MakeCoder();
  // Gives the "map exists" row something to collide with. That row sends the same name with branch
  // dev, so a wrongly accepted upload would show up as dev in the saved map.
  ASSERT_EQ(admin_->UploadRepositoryMap(MakeMap("Shared", "Game", "main"), false).Code, ResultCode::Ok);
  // Has a name but no entry. It is sent with the replace flag set, which shows that the flag does
  // not get round the check for entries.
  RepositoryMap empty{std::string("Empty")};

  // A level the server accepts, so that a row using it is refused for its names or its sender and
  // not for its level.
  const auto A = AccessLevel::Read;
  // Group and branch names must match in letter case: "coders" and "Dev" are refused although
  // "Coders" and "dev" exist. Unknown names do not share one code either: a rule on an unknown
  // repository gives InvalidParameters, while deleting one gives InvalidRepository. The last two
  // rows belong together, since "map replaced" needs the map uploaded by the row before it.
  const struct {
    const char* What;
    TavrinResult Outcome;
    ResultCode Expected;
  } cases[] = {
      {"unknown group", admin_->SetRepositoryAccess("Nobody", "Game", A, false), ResultCode::InvalidUserGroup},
      {"group name differs in case", admin_->SetRepositoryAccess("coders", "Game", A, false),
       ResultCode::InvalidUserGroup},
      {"unknown repository", admin_->SetRepositoryAccess(kGroup, "Nope", A, false), ResultCode::InvalidParameters},
      {"level above SuperUser", admin_->SetRepositoryAccess(kGroup, "Game", AccessLevel::Admin, false),
       ResultCode::FailedParameterValidation},
      {"unknown branch", admin_->SetBranchAccess(kGroup, "Game", "nope", A, false), ResultCode::InvalidParameters},
      {"branch name differs in case", admin_->SetBranchAccess(kGroup, "Game", "Dev", A, false),
       ResultCode::InvalidParameters},
      {"folder of unknown branch", admin_->SetFolderAccess(kGroup, "Game", "nope", 7, A, false),
       ResultCode::InvalidParameters},
      {"file in unknown repository", admin_->SetFileAccess(kGroup, "Nope", "main", 7, A, false),
       ResultCode::InvalidParameters},
      {"file of unknown group", admin_->SetFileAccess("Nobody", "Game", "main", 7, A, false),
       ResultCode::InvalidUserGroup},
      {"revisions off main", admin_->SetFileMaximumRevisions("Game", "dev", 7, 3, false), ResultCode::InvalidBranch},
      {"revisions in unknown repository", admin_->SetFileMaximumRevisions("Nope", "main", 7, 3, false),
       ResultCode::InvalidParameters},
      {"map exists", admin_->UploadRepositoryMap(MakeMap("Shared", "Game", "dev"), false),
       ResultCode::RepositoryMapAlreadyExists},
      {"map without entries", admin_->UploadRepositoryMap(empty, true), ResultCode::FailedParameterValidation},
      {"delete unknown repository", admin_->DeleteRepository("Nope"), ResultCode::InvalidRepository},
      {"repository information", admin_->GetRepositoryInfo("Nope"), ResultCode::InvalidRepository},
      {"branch information of unknown repository", admin_->GetRepositoryBranchInfo("Nope", "main"),
       ResultCode::InvalidParameters},
      {"branch information of unknown branch", admin_->GetRepositoryBranchInfo("Game", "Main"),
       ResultCode::InvalidBranch},
      // Administrators only.
      {"user sets repository rule", coder->SetRepositoryAccess(kGroup, "Game", A, false), ResultCode::AdminError},
      {"user sets branch rule", coder->SetBranchAccess(kGroup, "Game", "main", A, false), ResultCode::AdminError},
      {"user sets folder rule", coder->SetFolderAccess(kGroup, "Game", "main", 7, A, false), ResultCode::AdminError},
      {"user sets file rule", coder->SetFileAccess(kGroup, "Game", "main", 7, A, false), ResultCode::AdminError},
      {"user sets revisions", coder->SetFileMaximumRevisions("Game", "main", 7, 3, false), ResultCode::AdminError},
      {"user deletes repository", coder->DeleteRepository("Game"), ResultCode::AdminError},
      // Open to every user: a map of one's own, and replacing one on purpose.
      {"user uploads a map", coder->UploadRepositoryMap(MakeMap("Mine", "Game", "dev"), false), ResultCode::Ok},
      {"map replaced", coder->UploadRepositoryMap(MakeMap("Mine", "Game", "main"), true), ResultCode::Ok},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Outcome.Code, c.Expected) << c.What << ": " << c.Outcome.ToString();

  // Nothing refused reached the rules; the maps hold what was accepted.
  const ServerRules rules = SavedRules();
  // Not even an empty holder for "Game" may be left: no rule request in this test succeeds, so the
  // file must list no repository at all.
  EXPECT_EQ(rules.Repositories->size(), 0u);
  const auto maps = SavedMaps();
  ASSERT_TRUE(maps.contains("Mine"));
  // "Mine" was uploaded for dev and then replaced with one for main, so the saved entry must be
  // the second.
  EXPECT_EQ(*maps.Find("Mine"), MakeMap("Mine", "Game", "main"));
  // Still points at main, so the refused upload for dev did not overwrite it.
  EXPECT_EQ(*maps.Find("Shared"), MakeMap("Shared", "Game", "main"));
  EXPECT_FALSE(maps.contains("Empty"));
}

// Sets one rule of each kind, compares the saved file with what the restarted server answers, then
// repeats, clears and rebuilds rules to see when a save happens and when an empty holder
// disappears.
TEST_F(TavrinClientAdminTest, RulesAtEveryLevelAreSavedAndFoundAgainAfterARestart) {
  ASSERT_EQ(admin_->CreateRepository("Game").Code, ResultCode::Ok);
  ASSERT_EQ(admin_->CreateBranch("Game", "main", "dev", 0).Code, ResultCode::Ok);
  auto coder = MakeCoder();
  // Plain numbers; no such folder or file is ever created, and the rules are accepted all the
  // same. The log shows them in decimal: 0x1234 as 4660 and 0x5678 as 22136.
  const std::uint64_t folder = 0x1234, file = 0x5678;
  // Written in lower case on purpose: repository names are matched in any letter case, and the
  // rule must still be stored under "Game".
  ASSERT_EQ(admin_->SetRepositoryAccess(kGroup, "game", AccessLevel::Read, false).Code, ResultCode::Ok);
  ASSERT_EQ(admin_->SetBranchAccess(kGroup, "Game", "dev", AccessLevel::Write, false).Code, ResultCode::Ok);
  // Branch main gets a folder rule and file rules but no level of its own. The "absent branch
  // entry" row further down relies on that.
  ASSERT_EQ(admin_->SetFolderAccess(kGroup, "Game", "main", folder, AccessLevel::NoAccess, false).Code, ResultCode::Ok);
  ASSERT_EQ(admin_->SetFileAccess(kGroup, "Game", "main", file, AccessLevel::SuperUser, false).Code, ResultCode::Ok);
  ASSERT_EQ(admin_->SetFileMaximumRevisions("Game", "main", file, 4, false).Code, ResultCode::Ok);

  // Each change is logged with the administrator who made it.
  EXPECT_TRUE(TestLog::Instance().Has(
      "[Server]", " INFO|User 'root' set the access of group 'Coders' on folder 4660 of branch 'Game/main' to 0"));
  // The server's lines give a level as its number, so the folder's NoAccess reads 0, whereas the
  // client's own log lines spell out the level's name.
  EXPECT_TRUE(TestLog::Instance().Has("[Server]",
                                      " INFO|User 'root' set the revisions kept of file 22136 of 'Game/main' to 4"));

  const std::int32_t coders = GroupId(kGroup);
  // Kept as a copy across the restart, to be compared as a whole with what the new server process
  // state answers.
  ServerRules expected = SavedRules();
  {
    // The rules sit under the repository's own name, whatever letter case the request used.
    const RepositoryRules* game = expected.FindRepositoryRules("Game");
    ASSERT_NE(game, nullptr);
    EXPECT_EQ(game->Name, "Game");
    EXPECT_EQ(EntryOf(game->AccessPerGroup, coders), AccessLevel::Read);
    const BranchRules* dev = expected.FindBranchRules("Game", "dev");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->Name, "dev");
    EXPECT_EQ(EntryOf(dev->AccessPerGroup, coders), AccessLevel::Write);
    const BranchRules* main = expected.FindBranchRules("Game", "main");
    ASSERT_NE(main, nullptr);
    // Find returns a null pointer for an unknown identifier. These fatal checks stop the test
    // before the lines below dereference one.
    ASSERT_NE(main->Directories->Find(folder), nullptr);
    ASSERT_NE(main->Files->Find(file), nullptr);
    // NoAccess is kept as a real entry. If the server dropped it as equal to no rule, EntryOf
    // would return nothing here.
    EXPECT_EQ(EntryOf(main->Directories->Find(folder)->AccessPerGroup, coders), AccessLevel::NoAccess);
    // The limit and the access level came from two separate requests but share one record for the
    // file, so the later request must not have wiped out the earlier one.
    EXPECT_EQ(main->Files->Find(file)->MaxRevisions, 4);
    EXPECT_EQ(EntryOf(main->Files->Find(file)->AccessPerGroup, coders), AccessLevel::SuperUser);
  }

  RestartAndLogIn();
  // The restarted server holds the same rules: it answers them and saves them unchanged.
  auto database = admin_->GetUserDatabase();
  ASSERT_EQ(database.Code, ResultCode::Ok);
  auto served = Utils::DeserializeFromJsonString<ServerRules>(database.jsonServerRules.value_or(""));
  ASSERT_TRUE(served);
  // Compares the complete rule sets, so a rule that was lost, added or altered on the way through
  // disk and JSON is noticed.
  EXPECT_EQ(*served, expected);

  // Setting a level a group already has, or clearing an entry that does not exist, saves nothing.
  ASSERT_TRUE(fs::remove(RulesPath()));
  // The first three rows repeat values already stored. The other three clear entries that are
  // missing: main has no level of its own, the folder rule lies on main and not on dev, and the
  // file has an entry for "Coders" but none for "Admin".
  const struct {
    const char* What;
    TavrinResult Outcome;
  } unchanged[] = {
      {"same repository level", admin_->SetRepositoryAccess(kGroup, "Game", AccessLevel::Read, false)},
      {"same file level", admin_->SetFileAccess(kGroup, "Game", "main", file, AccessLevel::SuperUser, false)},
      {"same revisions", admin_->SetFileMaximumRevisions("Game", "main", file, 4, false)},
      {"absent branch entry", admin_->SetBranchAccess(kGroup, "Game", "main", AccessLevel::Read, true)},
      {"absent folder entry", admin_->SetFolderAccess(kGroup, "Game", "dev", folder, AccessLevel::Read, true)},
      {"absent file entry", admin_->SetFileAccess("Admin", "Game", "main", file, AccessLevel::Read, true)},
  };
  for (const auto& c : unchanged) EXPECT_EQ(c.Outcome.Code, ResultCode::Ok) << c.What;
  // Every row answers Ok just as a real change would, so only the missing file shows that they did
  // nothing.
  EXPECT_FALSE(fs::exists(RulesPath())) << "no change was saved";

  // Clearing the last entries removes their holders; a file's revision limit goes with its rules.
  ASSERT_EQ(admin_->SetFileAccess(kGroup, "Game", "main", file, AccessLevel::Read, true).Code, ResultCode::Ok);
  ASSERT_EQ(admin_->SetFolderAccess(kGroup, "Game", "main", folder, AccessLevel::Read, true).Code, ResultCode::Ok);
  ASSERT_EQ(admin_->SetBranchAccess(kGroup, "Game", "dev", AccessLevel::Read, true).Code, ResultCode::Ok);
  // Loading works again because the clearing requests were real changes and wrote the file that
  // was removed above.
  const ServerRules cleared = SavedRules();
  // Main held one folder rule and one file rule, and dev held one level. With those gone neither
  // branch has anything left to store, so both holders are removed. The repository keeps its
  // holder, because its own Read entry was never cleared.
  EXPECT_EQ(cleared.FindBranchRules("Game", "main"), nullptr);
  EXPECT_EQ(cleared.FindBranchRules("Game", "dev"), nullptr);
  ASSERT_NE(cleared.FindRepositoryRules("Game"), nullptr);
  EXPECT_EQ(EntryOf(cleared.FindRepositoryRules("Game")->AccessPerGroup, coders), AccessLevel::Read);

  // A cleared revision limit keeps the file's other rules and returns it to no limit.
  ASSERT_EQ(admin_->SetFileAccess(kGroup, "Game", "main", file, AccessLevel::Write, false).Code, ResultCode::Ok);
  ASSERT_EQ(admin_->SetFileMaximumRevisions("Game", "main", file, 2, false).Code, ResultCode::Ok);
  // The 9 has no effect because the last argument asks to clear: the limit goes from 2 to
  // NoRevisionLimit, not to 9.
  ASSERT_EQ(admin_->SetFileMaximumRevisions("Game", "main", file, 9, true).Code, ResultCode::Ok);
  const ServerRules after = SavedRules();
  const BranchRules* mainRules = after.FindBranchRules("Game", "main");
  ASSERT_NE(mainRules, nullptr);
  const FileRules* limited = mainRules->Files->Find(file);
  // The record survives here, unlike after the earlier clearing, because its Write entry is still
  // in it.
  ASSERT_NE(limited, nullptr);
  EXPECT_EQ(limited->MaxRevisions, FileRules::NoRevisionLimit);
  EXPECT_EQ(EntryOf(limited->AccessPerGroup, coders), AccessLevel::Write);
}

// Checks the effect of rules and not their storage: the same request by the same user is refused
// or accepted as the administrator changes them.
TEST_F(TavrinClientAdminTest, BranchesEnforceTheRulesPushedToThem) {
  ASSERT_EQ(admin_->CreateRepository("Game").Code, ResultCode::Ok);
  auto coder = MakeCoder();
  // Creating a branch needs write access to its parent, decided by the branch's copy of the rules.
  EXPECT_EQ(coder->CreateBranch("Game", "main", "first", 0).Code, ResultCode::RequiresWriteAccess);
  ASSERT_EQ(admin_->SetBranchAccess(kGroup, "Game", "main", AccessLevel::Write, false).Code, ResultCode::Ok);
  // The user did not log in again after the rule was set, so a change has to reach the branch
  // while clients stay connected.
  EXPECT_EQ(coder->CreateBranch("Game", "main", "first", 0).Code, ResultCode::Ok);
  // The final `true` removes the entry; the Write beside it grants nothing.
  ASSERT_EQ(admin_->SetBranchAccess(kGroup, "Game", "main", AccessLevel::Write, true).Code, ResultCode::Ok);
  // Uses a new name, since "first" exists by now and a refusal could otherwise come from the
  // duplicate.
  EXPECT_EQ(coder->CreateBranch("Game", "main", "second", 0).Code, ResultCode::RequiresWriteAccess);
  // A repository rule reaches the branches too, and holds after a restart.
  ASSERT_EQ(admin_->SetRepositoryAccess(kGroup, "Game", AccessLevel::Write, false).Code, ResultCode::Ok);
  // This client's link belongs to the server about to stop, so it is released first and a new
  // login follows the restart.
  coder.reset();
  RestartAndLogIn();
  coder = LogIn(*host_, kUser, kUserPassword);
  ASSERT_TRUE(coder->IsLoggedIn());
  // "second" is still free because the earlier attempt was refused. The branch entry was cleared,
  // so the right to write can only come from the repository rule, loaded again from disk.
  EXPECT_EQ(coder->CreateBranch("Game", "main", "second", 0).Code, ResultCode::Ok);
}

// Follows one user through a series of rule changes on the same login. What it sees must change
// with each rule, both in the list of names and in the answers about a single repository.
TEST_F(TavrinClientAdminTest, UsersSeeOnlyTheRepositoriesTheirGroupsMayRead) {
  ASSERT_EQ(admin_->CreateRepository("Game").Code, ResultCode::Ok);
  ASSERT_EQ(admin_->CreateRepository("Tools").Code, ResultCode::Ok);
  ASSERT_EQ(admin_->CreateBranch("Game", "main", "dev", 0).Code, ResultCode::Ok);
  auto coder = MakeCoder();

  // The administrator sees every repository, and the server's identity.
  GetServerInfoResult info = admin_->GetServerInfo();
  ASSERT_EQ(info.Code, ResultCode::Ok) << info.ToString();
  EXPECT_EQ(info.RepositoryNames, (std::vector<std::string>{"Game", "Tools"}));
  EXPECT_EQ(info.Name, "TEST");
  // The expected GUID is read from the server's own configuration file, so the test needs no fixed
  // value.
  auto configuration = Utils::LoadAndDeserializeFromFile<ServerConfiguration>((Root() / "TavrinServer.json").string(),
                                                                              std::nullopt, false);
  ASSERT_TRUE(configuration);
  EXPECT_EQ(info.GUID, configuration->GUID);
  // The name must contain a backslash, so a bare host name would not pass.
  EXPECT_TRUE(info.MachineName && info.MachineName->find('\\') != std::string::npos) << info.MachineName.value_or("");
  ASSERT_TRUE(info.Version);
  // The server runs inside the test process, so both sides report the same version.
  EXPECT_EQ(info.Version->ToString(), Version::Current().ToString());
  ASSERT_TRUE(info.RepositoryMaps);
  // The test uploaded no maps: creating a repository makes one for its main branch, named after
  // both, such as "Game-main".
  EXPECT_TRUE(info.RepositoryMaps->contains("Game-main"));
  EXPECT_TRUE(info.RepositoryMaps->contains("Tools-main"));

  // A group without rules on a repository sees none; a branch rule does not make a reader.
  ASSERT_EQ(admin_->SetBranchAccess(kGroup, "Game", "dev", AccessLevel::Write, false).Code, ResultCode::Ok);
  info = coder->GetServerInfo();
  ASSERT_EQ(info.Code, ResultCode::Ok);
  // Write on dev alone does not list the repository, and the requests below show that it does not
  // open dev's own information either. Reading is decided by the rule on the repository.
  EXPECT_EQ(info.RepositoryNames, std::vector<std::string>{});
  EXPECT_TRUE(info.RepositoryMaps->contains("Game-main")) << "every map is listed";
  EXPECT_EQ(coder->GetRepositoryInfo("Game").Code, ResultCode::RequiresReadAccess);
  EXPECT_EQ(coder->GetRepositoryBranchInfo("Game", "dev").Code, ResultCode::RequiresReadAccess);

  ASSERT_EQ(admin_->SetRepositoryAccess(kGroup, "Game", AccessLevel::Read, false).Code, ResultCode::Ok);
  EXPECT_EQ(coder->GetServerInfo().RepositoryNames, std::vector<std::string>{"Game"});
  // Lower case again, to show that information requests find a repository in any letter case.
  GetRepositoryInfoResult repository = coder->GetRepositoryInfo("game");
  ASSERT_EQ(repository.Code, ResultCode::Ok) << repository.ToString();
  // The order matters in this comparison: main comes first, and dev, which was created later,
  // follows.
  EXPECT_EQ(repository.BranchNames, (std::vector<std::string>{"main", "dev"}));
  EXPECT_EQ(coder->GetRepositoryInfo("Tools").Code, ResultCode::RequiresReadAccess);

  GetRepositoryBranchInfoResult branch = coder->GetRepositoryBranchInfo("Game", "dev");
  ASSERT_EQ(branch.Code, ResultCode::Ok) << branch.ToString();
  EXPECT_EQ(branch.RepositoryName, "Game");
  EXPECT_EQ(branch.ParentBranchName, "main");
  // Dev was branched from main at 0 and nothing has been submitted since, so its root and its
  // latest number are both 0.
  EXPECT_EQ(branch.RootRevisionCLID, 0u);
  EXPECT_EQ(branch.LatestCLID, 0u);
  EXPECT_FALSE(branch.GUID);

  // NoAccess on the repository is no read access; clearing the entry takes the repository away.
  ASSERT_EQ(admin_->SetRepositoryAccess(kGroup, "Game", AccessLevel::NoAccess, false).Code, ResultCode::Ok);
  EXPECT_EQ(coder->GetRepositoryInfo("Game").Code, ResultCode::RequiresReadAccess);
  ASSERT_EQ(admin_->SetRepositoryAccess(kGroup, "Game", AccessLevel::Write, false).Code, ResultCode::Ok);
  // Write was the only level granted here, so it must include reading.
  EXPECT_EQ(coder->GetRepositoryInfo("Game").Code, ResultCode::Ok);
  // Clears the stored Write entry although Read is passed. Only the branch rule on dev is left,
  // and that does not make the repository visible.
  ASSERT_EQ(admin_->SetRepositoryAccess(kGroup, "Game", AccessLevel::Read, true).Code, ResultCode::Ok);
  EXPECT_EQ(coder->GetServerInfo().RepositoryNames, std::vector<std::string>{});

  // Members of "Admin" read every repository, without rules of their own.
  ASSERT_EQ(admin_->AssignUserToGroup(kUser, "Admin", false).Code, ResultCode::Ok);
  // Membership takes effect on the existing login: the user sees both repositories, although
  // "Game" has no repository level left and "Tools" never had a rule.
  EXPECT_EQ(coder->GetServerInfo().RepositoryNames, (std::vector<std::string>{"Game", "Tools"}));
}

TEST_F(TavrinClientAdminTest, IdentifiersStayUniqueAcrossARestart) {
  AllocateServerIdResult first = admin_->AllocateServerId();
  AllocateServerIdResult second = admin_->AllocateServerId();
  ASSERT_EQ(first.Code, ResultCode::Ok);
  ASSERT_EQ(second.Code, ResultCode::Ok);
  // Only a lower bound is checked for the first identifier; the later ones are compared with it.
  // If the first is 1000, the second must be 1001.
  EXPECT_GE(first.Id, 1000u);
  EXPECT_EQ(second.Id, first.Id + 1);

  // An identifier whose sequence cannot be saved is not handed out, and the sequence stays.
  // (A folder where the save writes its new file makes the save fail.)
  const fs::path blocker = Root() / "ServerIdSequence.json.tmp";
  // The folder inside makes the blocker non-empty, so it cannot be removed or replaced by a plain
  // file operation either.
  fs::create_directories(blocker / "blocked");
  AllocateServerIdResult unsaved = admin_->AllocateServerId();
  EXPECT_EQ(unsaved.Code, ResultCode::Exception);
  // A failed draw carries the identifier 0, which lies below the range that starts at 1000 and so
  // cannot be taken for a real one.
  EXPECT_EQ(unsaved.Id, 0u);
  EXPECT_EQ(unsaved.Msg, "Failed to persist the next server ID.");
  // Has to happen before the next draw, which writes the same temporary name and would fail as
  // well.
  fs::remove_all(blocker);
  AllocateServerIdResult saved = admin_->AllocateServerId();
  ASSERT_EQ(saved.Code, ResultCode::Ok);
  // The failed draw used up no number: after 1000 and 1001, the next saved identifier is 1002 and
  // not 1003.
  EXPECT_EQ(saved.Id, second.Id + 1);

  RestartAndLogIn();
  AllocateServerIdResult third = admin_->AllocateServerId();
  ASSERT_EQ(third.Code, ResultCode::Ok);
  // Asks only for a larger value and not for the next one, so the server may skip numbers over a
  // restart but must never repeat one.
  EXPECT_GT(third.Id, saved.Id);
  // Every user may draw identifiers.
  auto coder = MakeCoder();
  AllocateServerIdResult fourth = coder->AllocateServerId();
  ASSERT_EQ(fourth.Code, ResultCode::Ok);
  EXPECT_GT(fourth.Id, third.Id);
}

// Sends path-like names as a repository to delete, as a branch to set a rule on and as a branch to
// look up. None may add or remove anything below the server's folder.
TEST_F(TavrinClientAdminTest, HostileNamesAreRefusedBeforeAnyFileIsTouched) {
  // A real repository for names such as "../Safe" to lead to; without it a wrongly resolved path
  // would find nothing and the test would pass for the wrong reason.
  ASSERT_EQ(admin_->CreateRepository("Safe").Code, ResultCode::Ok);
  ASSERT_EQ(admin_->CreateUserGroup(kGroup).Code, ResultCode::Ok);
  // Taken after the set-up, so any later difference comes from the refused names.
  const auto listed = ListServerFolder();
  // The last name is built with an explicit length of 5 to keep the zero character inside it.
  // Built from the literal alone, the string would end at "nul".
  for (const std::string& name : std::vector<std::string>{"..", ".", "../Safe", "Repos/../Safe", "a/b", "a\\b", "/tmp",
                                                          std::string("nul\0x", 5)}) {
    // Two codes are accepted because a name may be turned down by the check of its form or, if it
    // passes that, by the search for a repository of that name.
    const ResultCode deleted = admin_->DeleteRepository(name).Code;
    EXPECT_TRUE(deleted == ResultCode::InvalidRepository || deleted == ResultCode::FailedParameterValidation)
        << "delete '" << name << "': " << ResultCodeName(deleted);
    // Group and repository are valid here, so the branch name is the only possible reason for a
    // refusal.
    const ResultCode ruled = admin_->SetBranchAccess(kGroup, "Safe", name, AccessLevel::Read, false).Code;
    EXPECT_TRUE(ruled == ResultCode::InvalidParameters || ruled == ResultCode::FailedParameterValidation)
        << "branch rule '" << name << "': " << ResultCodeName(ruled);
    const ResultCode info = admin_->GetRepositoryBranchInfo("Safe", name).Code;
    EXPECT_TRUE(info == ResultCode::InvalidBranch || info == ResultCode::FailedParameterValidation)
        << "branch information '" << name << "': " << ResultCodeName(info);
    // A refused name must not cost the client its session; otherwise the remaining names would
    // fail for lack of a login and prove nothing.
    ASSERT_TRUE(admin_->IsLoggedIn());
  }
  EXPECT_EQ(ListServerFolder(), listed);
  EXPECT_EQ(admin_->GetServerInfo().RepositoryNames, std::vector<std::string>{"Safe"});
}

// Sets up two repositories with the same kinds of data, deletes one, and checks each place that
// held something about it while the other must stay whole.
TEST_F(TavrinClientAdminTest, DeletingARepositoryRemovesItsFilesRulesAndMaps) {
  ASSERT_EQ(admin_->CreateRepository("Game").Code, ResultCode::Ok);
  // Its name begins with "Game", so a deletion that matched folders, maps or rules by prefix would
  // take it along and be caught below.
  ASSERT_EQ(admin_->CreateRepository("Gameplay").Code, ResultCode::Ok);
  ASSERT_EQ(admin_->CreateBranch("Game", "main", "tools", 0).Code, ResultCode::Ok);
  ASSERT_EQ(admin_->CreateUserGroup(kGroup).Code, ResultCode::Ok);
  // Uploaded by hand for the tools branch, beside the "Game-main" map that came with the
  // repository. Deletion has to find both kinds.
  ASSERT_EQ(admin_->UploadRepositoryMap(MakeMap("Game-tools", "Game", "tools"), false).Code, ResultCode::Ok);
  ASSERT_EQ(admin_->SetRepositoryAccess(kGroup, "Game", AccessLevel::Read, false).Code, ResultCode::Ok);
  ASSERT_EQ(admin_->SetRepositoryAccess(kGroup, "Gameplay", AccessLevel::Write, false).Code, ResultCode::Ok);
  // Shows that the folder exists beforehand; the check that it is gone would otherwise pass for a
  // wrong path.
  ASSERT_TRUE(fs::exists(Root() / "Repos" / "Game" / "Game.json"));
  // The file servers serving the repository (the default one, as its primary).
  const auto fileServersOf = [&](const std::string& repository) {
    // Put to the server directly and not through a client. The cast gives null for any other type
    // of answer, which is recorded as a failure and returned as an empty list.
    auto result = std::dynamic_pointer_cast<GetRepositoryFSInfoResult>(
        host_->Server().ExecuteHostRequest(std::make_shared<GetRepositoryFSInfoRequest>(repository)));
    EXPECT_TRUE(result && result->Code == ResultCode::Ok);
    std::vector<std::string> names;
    if (result && result->FileServers)
      for (const auto& info : *result->FileServers) names.push_back(info.Name.value_or(""));
    return names;
  };
  EXPECT_EQ(fileServersOf("Game"), std::vector<std::string>{"FS-DEFAULT"});

  // Upper case on purpose: the files, rules and maps stored under "Game" must be found from any
  // spelling.
  ASSERT_EQ(admin_->DeleteRepository("GAME").Code, ResultCode::Ok);
  // The lambda also expects Ok, so for a deleted repository the server must answer successfully
  // with no file servers, not with an error.
  EXPECT_EQ(fileServersOf("Game"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(Root() / "Repos" / "Game"));
  EXPECT_TRUE(fs::exists(Root() / "Repos" / "Gameplay" / "Gameplay.json"));
  const auto maps = SavedMaps();
  EXPECT_FALSE(maps.contains("Game-main"));
  EXPECT_FALSE(maps.contains("Game-tools"));
  EXPECT_TRUE(maps.contains("Gameplay-main"));
  const ServerRules rules = SavedRules();
  EXPECT_EQ(rules.FindRepositoryRules("Game"), nullptr);
  // The Write rule on "Gameplay" has to outlive the deletion of its namesake by prefix.
  EXPECT_NE(rules.FindRepositoryRules("Gameplay"), nullptr);
  EXPECT_EQ(admin_->GetServerInfo().RepositoryNames, std::vector<std::string>{"Gameplay"});
  EXPECT_EQ(admin_->GetRepositoryInfo("Game").Code, ResultCode::InvalidRepository);
  // Branch creation answers InvalidRepository for a missing repository, unlike the rule requests,
  // which answer InvalidParameters.
  EXPECT_EQ(admin_->CreateBranch("Game", "main", "x", 0).Code, ResultCode::InvalidRepository);
  auto fileServers = admin_->GetFSDatabase();
  ASSERT_EQ(fileServers.Code, ResultCode::Ok);
  auto database = Utils::DeserializeFromJsonString<FileServerDatabase>(fileServers.jsonFSDatabase.value_or(""));
  ASSERT_TRUE(database);
  // The file-server database keeps its own binding per repository, apart from the rules and maps.
  // One left behind would still tie the name to a file server.
  EXPECT_EQ(database->GetFileServerRepositoryBindings("Game"), nullptr);

  // Gone after a restart too; the name is free again and starts afresh.
  RestartAndLogIn();
  EXPECT_EQ(admin_->GetServerInfo().RepositoryNames, std::vector<std::string>{"Gameplay"});
  ASSERT_EQ(admin_->CreateRepository("Game").Code, ResultCode::Ok);
  GetRepositoryInfoResult fresh = admin_->GetRepositoryInfo("Game");
  ASSERT_EQ(fresh.Code, ResultCode::Ok);
  // Only main is listed: the tools branch of the deleted repository must not come back with the
  // reused name.
  EXPECT_EQ(fresh.BranchNames, std::vector<std::string>{"main"});
}

}  // namespace
}  // namespace tavrin::clienttest
