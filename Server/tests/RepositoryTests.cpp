// Repositories inside the engine: the thread of each repository, start-up loading from "Repos/"
// (folders whose description names another repository are skipped), and the identifier sequence
// raised above the change lists the branches hold.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "Common/base/TavrinStringExtension.h"
#include "Common/files/UtilsFiles.h"
#include "Server/repository/Branch.h"
#include "ServerTestSupport.h"
#include "TavrinSCM/admin/AdminRequests.h"
#include "TavrinSCM/repository/BranchRequests.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::TestParams;
using testing::ThreadNames;
using Status = TavrinServer::Status;

// Loads branches of one repository straight from the storage folder, as a repository would.
class FolderHost : public BranchHost {
 public:
  explicit FolderHost(std::string root) : root_(std::move(root)) {}
  std::string ServerRoot() const override { return root_; }
  // No other branch is loaded here. That is enough for main, whose Initialize succeeds without a
  // parent being found.
  const Branch* FindLoadedBranch(std::string_view) const override { return nullptr; }

 private:
  std::string root_;
};

// Gives each test its own storage folder that outlives the servers run on it. A restart is a
// Shutdown followed by another Start on the same folder, and tests edit the JSON files between the
// two, while no server is using them.
class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::QuietLog(); }

  std::unique_ptr<TavrinServer> Start() {
    // Each call makes a new server object, so nothing but the files in the folder carries over
    // from an earlier run.
    auto server = std::make_unique<TavrinServer>();
    server->Initialize(TestParams(folder_.Path()));
    // EXPECT is used because the function returns a value. A failed start is recorded with the
    // server's status message, and the server is returned anyway.
    EXPECT_EQ(server->WaitUntilStarted(std::chrono::seconds(60)), Status::Running)
        << server->CurrentStatusMessage().value_or("");
    return server;
  }

  // The trailing slash is part of the value: callers append relative paths such as
  // "Repos/Game/Game.json" directly.
  std::string Root() const { return folder_.Path() + "/TestServer/"; }

  // Creates the repository Game on a server that then stops, and writes the given change lists
  // into Game/main as the branch writes them.
  void CreateGameWithChangeLists(std::initializer_list<std::uint64_t> clids) {
    {
      // The inner block destroys the server before the change lists are written, so two writers
      // never work on the same branch folder.
      auto server = Start();
      // In a helper, ASSERT leaves only the helper. That is why callers test HasFatalFailure
      // before they go on.
      ASSERT_EQ(server->ExecuteHostRequest(std::make_shared<CreateRepositoryRequest>("Game"))->Code, ResultCode::Ok);
      server->Shutdown(true);
    }
    FolderHost host(Root());
    // The real Branch class writes the files, so their format is the one the server reads at its
    // next start.
    Branch main;
    BranchDesc desc;
    desc.Name = "main";
    desc.RepositoryName = "Game";
    desc.ParentBranchName = "root";
    ASSERT_TRUE(main.Initialize(host, desc).Succeeded());
    for (std::uint64_t clid : clids) {
      auto cl = std::make_shared<ChangeList>();
      cl->Id = clid;
      cl->R = "Game";
      cl->B = "main";
      // The change list is added to the branch before it is saved, and a failed save ends the
      // helper.
      main.AddChangeList(cl);
      ASSERT_TRUE(main.SaveChangeList(cl, true));
    }
  }

  TempFolder folder_;
};

TEST_F(RepositoryTest, EachRepositoryRunsOnItsOwnNamedThreadUntilShutdown) {
  auto server = Start();
  // "Tavrin::" takes 8 of the 15 bytes and "Artwork" the other 7, so this name just fits. A longer
  // repository name would be cut off and the comparison below would fail.
  ASSERT_EQ(server->ExecuteHostRequest(std::make_shared<CreateRepositoryRequest>("Artwork"))->Code, ResultCode::Ok);
  ASSERT_EQ(server->ExecuteHostRequest(std::make_shared<CreateRepositoryRequest>("Audio"))->Code, ResultCode::Ok);
  const auto names = ThreadNames();
  // The kernel keeps 15 bytes of "Tavrin::<name>".
  EXPECT_TRUE(names.count("Tavrin::Artwork")) << "thread of Artwork";
  EXPECT_TRUE(names.count("Tavrin::Audio")) << "thread of Audio";
  server->Shutdown(true);
  // The names are read straight after Shutdown returns, without waiting, so the threads must have
  // ended by then.
  const auto after = ThreadNames();
  EXPECT_FALSE(after.count("Tavrin::Artwork") || after.count("Tavrin::Audio")) << "the threads are joined";
}

TEST_F(RepositoryTest, StartUpLoadsRepositoriesAndRaisesTheIdentifiersAboveTheirChangeLists) {
  CreateGameWithChangeLists({1500});
  if (HasFatalFailure()) return;
  // A folder whose description names another repository is not a repository.
  {
    // The folder and file are both called Stray, as the storage layout expects, and only the name
    // inside differs. It is written while no server runs, so the next start finds it.
    RepositoryDesc stray;
    stray.Name = "Elsewhere";
    ASSERT_TRUE(Utils::SerializeAndSaveToFile(stray, Root() + "Repos/Stray/Stray.json", std::nullopt, true));
  }

  auto server = Start();
  // The file is read while the server is running, so the raised sequence must have been saved
  // during start-up and not left for shutdown.
  auto sequence =
      Utils::LoadAndDeserializeFromFile<ServerIdContainer>(Root() + "ServerIdSequence.json", std::nullopt, false);
  ASSERT_TRUE(sequence);
  // The highest change list is 1500, so the next free identifier is 1500 + 1.
  EXPECT_EQ(sequence->NextAvailableId, 1501u);
  std::uint64_t id = 0;
  ASSERT_TRUE(server->ObtainNextAvailableServerId(id).Succeeded());
  // The first identifier handed out equals the saved one, so start-up itself used none up.
  EXPECT_EQ(id, 1501u);

  // Game came back with its branch; the stray folder was not loaded under either name.
  EXPECT_EQ(server->ExecuteHostRequest(std::make_shared<CreateRepositoryRequest>("game"))->Code,
            ResultCode::RepositoryAlreadyExists);
  // Passes the identifier of the change list written before the start. Ok shows that main came
  // back with the repository.
  EXPECT_EQ(server->ExecuteHostRequest(std::make_shared<CreateBranchRequest>("Game", "main", "dev", 1500))->Code,
            ResultCode::Ok);
  EXPECT_EQ(server->ExecuteHostRequest(std::make_shared<CreateBranchRequest>("Stray", "main", "dev", 0))->Code,
            ResultCode::InvalidRepository);
  // The name in the stray description is still free, so creating a repository with it succeeds.
  EXPECT_EQ(server->ExecuteHostRequest(std::make_shared<CreateRepositoryRequest>("Elsewhere"))->Code, ResultCode::Ok);
  server->Shutdown(true);
}

TEST_F(RepositoryTest, ChildBranchesLoadAgainAndAreDeletedLeavesFirst) {
  CreateGameWithChangeLists({1000, 1001});
  if (HasFatalFailure()) return;
  auto server = Start();
  // Children load after their parents at every start, in the order they were created.
  ASSERT_EQ(server->ExecuteHostRequest(std::make_shared<CreateBranchRequest>("Game", "main", "dev", 1000))->Code,
            ResultCode::Ok);
  // Main, dev and fix now form a chain three deep, so after a restart fix can load only once dev
  // has.
  ASSERT_EQ(server->ExecuteHostRequest(std::make_shared<CreateBranchRequest>("Game", "dev", "fix", 1001))->Code,
            ResultCode::Ok);
  server->Shutdown(true);
  // The identifiers count every branch, children included, after a restart.
  auto again = Start();
  auto sequence =
      Utils::LoadAndDeserializeFromFile<ServerIdContainer>(Root() + "ServerIdSequence.json", std::nullopt, false);
  ASSERT_TRUE(sequence);
  // One above the higher of 1000 and 1001. The two child branches do not disturb the result.
  EXPECT_EQ(sequence->NextAvailableId, 1002u);
  // Refused because fix still hangs below dev. The next line deletes fix, which has no children.
  EXPECT_EQ(again->ExecuteHostRequest(std::make_shared<DeleteBranchRequest>("Game", "dev"))->Code,
            ResultCode::BranchHasChildBranches);
  EXPECT_EQ(again->ExecuteHostRequest(std::make_shared<DeleteBranchRequest>("Game", "fix"))->Code, ResultCode::Ok);
  // Main still has dev as a child here, yet the answer is not BranchHasChildBranches: main is
  // refused for being main, whatever hangs below it.
  EXPECT_EQ(again->ExecuteHostRequest(std::make_shared<DeleteBranchRequest>("Game", "main"))->Code,
            ResultCode::BranchCannotBeDeleted);
  again->Shutdown(true);
}

TEST_F(RepositoryTest, ABranchThatFailsToLoadStaysInTheDescriptionAndKeepsItsName) {
  {
    auto server = Start();
    ASSERT_EQ(server->ExecuteHostRequest(std::make_shared<CreateRepositoryRequest>("Game"))->Code, ResultCode::Ok);
    server->Shutdown(true);
  }
  // The description is edited by hand after the server has stopped, and the next start reads it.
  const std::string path = Root() + "Repos/Game/Game.json";
  auto desc = Utils::LoadAndDeserializeFromFile<RepositoryDesc>(path, std::nullopt, false);
  ASSERT_TRUE(desc);
  BranchDesc orphan;
  orphan.Name = "orphan";
  orphan.RepositoryName = "Game";
  // No branch has this name, so the orphan can never find its parent and fails to load.
  orphan.ParentBranchName = "missing";
  desc->Branches->push_back(orphan);
  ASSERT_TRUE(Utils::SerializeAndSaveToFile(*desc, path, std::nullopt, true));

  auto server = Start();
  // The orphan is not running, but its name is still taken. Allowing it again would leave two
  // entries with one name in the description.
  EXPECT_EQ(server->ExecuteHostRequest(std::make_shared<CreateBranchRequest>("Game", "main", "orphan", 0))->Code,
            ResultCode::BranchAlreadyExists);
  // Adding a branch makes the server write its description again, which is the moment an entry
  // that failed to load could be lost.
  ASSERT_EQ(server->ExecuteHostRequest(std::make_shared<CreateBranchRequest>("Game", "main", "dev", 0))->Code,
            ResultCode::Ok);
  server->Shutdown(true);
  auto saved = Utils::LoadAndDeserializeFromFile<RepositoryDesc>(path, std::nullopt, false);
  ASSERT_TRUE(saved);
  std::vector<std::string> names;
  for (const auto& branch : *saved->Branches) names.push_back(branch.Name.value_or(""));
  // The orphan keeps its place between the branch before it and the one added later, so the list
  // is extended rather than rebuilt from the loaded branches.
  EXPECT_EQ(names, (std::vector<std::string>{"main", "orphan", "dev"}));
}

TEST_F(RepositoryTest, CreatingABranchNeedsWriteAccessToItsParentWithTheBranchRuleBeforeTheRepositoryRule) {
  // The rules are keyed by the hash of a group, repository or branch name, not by the name itself,
  // so entries written by hand need the same function.
  const auto hash = [](std::string_view name) { return TavrinStringExtension::TavrinHashCode(name); };
  {
    auto server = Start();
    ASSERT_EQ(server->ExecuteHostRequest(std::make_shared<CreateRepositoryRequest>("Game"))->Code, ResultCode::Ok);
    ASSERT_EQ(server->ExecuteHostRequest(std::make_shared<CreateBranchRequest>("Game", "main", "dev", 0))->Code,
              ResultCode::Ok);
    // Each group gets one user named after it, for example "Readers-user", so a case's user also
    // tells which rule applies.
    for (const char* group : {"Writers", "Readers", "Nobodies"}) {
      ASSERT_TRUE(server->ExecuteHostRequest(std::make_shared<CreateUserGroupRequest>(group))->Succeeded());
      const std::string user = std::string(group) + "-user";
      ASSERT_TRUE(server
                      ->ExecuteHostRequest(std::make_shared<CreateUserRequest>(user, user, "Password", "pw-user", false,
                                                                               std::nullopt, group,
                                                                               NullableStringList{std::string(group)}))
                      ->Succeeded());
    }
    // The rules file is changed only after this shutdown, and the server started below reads it.
    server->Shutdown(true);
  }
  // Write on the repository for Writers and Readers; on main, Readers are held to Read.
  const std::string path = Root() + "Rules.json";
  auto rules = Utils::LoadAndDeserializeFromFile<ServerRules>(path, std::nullopt, false);
  ASSERT_TRUE(rules);
  // Nobodies gets no entry anywhere, which has to mean no write access.
  RepositoryRules game;
  game.Name = "Game";
  (*game.AccessPerGroup)[hash("Writers")] = AccessLevel::Write;
  (*game.AccessPerGroup)[hash("Readers")] = AccessLevel::Write;
  // Only Readers have an entry on main. Writers have none there and fall back to the repository's
  // Write, so a branch rule binds only the groups it lists.
  BranchRules main;
  main.Name = "main";
  (*main.AccessPerGroup)[hash("Readers")] = AccessLevel::Read;
  (*game.Branches)[hash("main")] = main;
  (*rules->Repositories)[hash("Game")] = game;
  ASSERT_TRUE(Utils::SerializeAndSaveToFile(*rules, path, std::nullopt, true));

  auto server = Start();
  // Runs the request as the named user, where ExecuteHostRequest names none. The request is queued
  // on the server, and the call blocks until its result is there.
  const auto createAs = [&](const std::string& user, const std::string& parent, const std::string& name) {
    auto context = RequestContext::ForConnection(user, std::make_shared<CreateBranchRequest>("Game", parent, name, 0),
                                                 nullptr, nullptr);
    server->AddRequest(context);
    return context->WaitForResult()->Code;
  };
  // Readers-user appears twice with opposite results, and the parent branch is the only
  // difference. The unknown user gets InvalidUser rather than a missing right, so the user is
  // looked up before access is judged.
  const struct {
    const char* User;
    const char* Parent;
    ResultCode Expected;
  } cases[] = {
      {"Writers-user", "main", ResultCode::Ok},
      {"Readers-user", "main", ResultCode::RequiresWriteAccess},  // the branch rule decides
      {"Readers-user", "dev", ResultCode::Ok},                    // no branch rule: the repository's
      {"Nobodies-user", "main", ResultCode::RequiresWriteAccess},
      {"ghost", "main", ResultCode::InvalidUser},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives the branches the names b1 to b5, so a name that is already taken can never
    // be the reason for a result.
    EXPECT_EQ(createAs(c.User, c.Parent, "b" + std::to_string(++n)), c.Expected) << c.User << " from " << c.Parent;
  }
  server->Shutdown(true);
}

}  // namespace
}  // namespace tavrin
