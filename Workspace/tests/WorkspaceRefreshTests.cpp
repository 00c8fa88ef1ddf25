// Refresh against a live server: files submitted by another user reach the workspace's model, its
// folder history and its tags; pending file operations of another user appear and vanish with the
// refresh (type 26) and the file-operation update (type 27); a link the server refuses is faulted
// while the others go on; the remote stash list follows the server and is kept on disk; the first
// refresh of a one-shot command takes the answer its request got ahead, while the model loaded,
// only when nothing could have made it stale, and asks again otherwise.
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "Common/base/TavrinStringExtension.h"
#include "Common/files/UtilsFiles.h"
#include "FileServer/tests/PushTestClient.h"
#include "Server/repository/Branch.h"
#include "TavrinSCM/admin/AdminRequests.h"
#include "Workspace/NamedMutex.h"
#include "Workspace/model/WorkspaceModel.h"
#include "Workspace/ops/FileOpRequests.h"
#include "Workspace/ops/FileOperationTable.h"
#include "Workspace/session/ServerSession.h"
#include "Workspace/stash/WorkspaceStashes.h"
#include "Workspace/store/RepositoryChangeLists.h"
#include "Workspace/tests/WorkspaceLiveServer.h"
#include "Workspace/transfer/ServerRefresh.h"

namespace tavrin::workspacetest {
namespace {

constexpr const char* kAlicePassword = "Alice.Pass-1";
constexpr const char* kBobPassword = "Bob.Pass-1";

// A protocol client of its own certificate (the push contract names it), logged in as the user.
struct Submitter {
  X509Certificate certificate = Crypto::GenerateSelfSignedCertificate();
  TavrinClient client;
  std::string user;

  Submitter(LiveServer& server, const std::string& userName, const std::string& password) : user(userName) {
    client.Initialize(clienttest::UniqueClientName("submitter"), server.Endpoint());
    client.Login(user, Crypto::GenerateTavrinKey(password), false, certificate, nullptr, {}, 300000,
                 server.Thumbprint(), nullptr);
  }

  // Opens the operations, submits them and pushes the contents to FS-DEFAULT; the change list's Id.
  std::uint64_t Submit(LiveServer& server, const std::string& repository, const std::string& description,
                       const std::map<std::string, std::string>& files, const char* op = "add",
                       std::uint32_t revision = 0) {
    const testsupport::TempFolder localFolder("refresh-submit");
    const fs::path& local = localFolder.path();
    FileOperationList list;
    for (const auto& [name, content] : files) {
      fs::create_directories((local / name.substr(1)).parent_path());
      std::ofstream(local / name.substr(1), std::ios::binary) << content;
      list.FileOps->push_back(std::make_shared<FileOperation>(repository, "main", 1, "ws-submit", name,
                                                              Utils::GenerateUID(name), op, revision));
    }
    const FileOpResult opened = client.FileOp(repository, "main", list);
    EXPECT_EQ(opened.Code, ResultCode::Ok) << opened.ToString();
    if (opened.Code != ResultCode::Ok) return 0;
    std::vector<FileOperationSubmitInfo> infos;
    std::vector<testing::PushTestClient::File> pushed;
    for (const auto& added : *opened.FileOpsToAdd) {
      const std::string onDisk = (local / added->F->substr(1)).string();
      infos.emplace_back(added->SID, revision + 1, static_cast<std::int64_t>(fs::file_size(onDisk)),
                         Utils::CalculateMD5(onDisk));
      pushed.push_back({added->F->substr(1), *added->F, revision + 1});
    }
    const SubmitFileOpsResult submitted =
        client.SubmitFileOperations("ws-submit", repository, "main", description, infos);
    EXPECT_EQ(submitted.Code, ResultCode::Ok) << submitted.ToString();
    if (submitted.Code != ResultCode::Ok || !submitted.FTContract) return 0;
    const FileServerPushContractRequest& contract = *submitted.FTContract;
    testing::PushTestClient pusher(certificate);
    EXPECT_TRUE(pusher.Connect("127.0.0.1", server.FileServer()->ListeningPort(),
                               contract.FileServerCertificateSha256Thumbprint.value_or(""), contract.Id, user));
    EXPECT_EQ(pusher.PushFiles(contract.Id, local.string() + "/", pushed), ResultCode::Ok);
    EXPECT_TRUE(WaitUntil(
        [&] { return client.QuerySubmissionProgress(repository, "main", contract.Id).ActualResult == ResultCode::Ok; },
        30s));
    return submitted.AssignedId;
  }

  // Opens one operation of this client's user; its id.
  std::uint64_t Open(const std::string& repository, const std::string& file, const char* op, std::uint32_t revision) {
    FileOperationList list;
    list.FileOps->push_back(std::make_shared<FileOperation>(repository, "main", 1, "ws-other", file,
                                                            Utils::GenerateUID(file), op, revision));
    const FileOpResult opened = client.FileOp(repository, "main", list);
    EXPECT_EQ(opened.Code, ResultCode::Ok) << opened.ToString();
    return opened.Code == ResultCode::Ok ? opened.FileOpsToAdd->front()->SID : 0;
  }
};

TavrinResult Refresh(Workspace& workspace) {
  auto request = std::make_shared<RequestRefreshWorkspace>();
  if (!RunRequest(workspace, request)) return TavrinResult(ResultCode::Timeout);
  return request->Result() ? *request->Result() : TavrinResult(ResultCode::Failed);
}

bool UpdateFileOperations(Workspace& workspace) {
  return RunRequest(workspace, std::make_shared<RequestRefreshFileOperations>());
}

std::shared_ptr<RepositoryLink> LinkOf(Workspace& workspace, const std::string& repository) {
  for (const auto& link : workspace.Model().CopyListOfRepositoryLinks())
    if (link->Repository() == repository) return link;
  return nullptr;
}

// A live server with "Game" (Writers may write) and "Vault" (Writers may read until a test takes
// it away), the users alice and bobby in Writers, and alice's protocol client.
class WorkspaceRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitUntil([&] { return server_.FileServer() != nullptr; }, 30s));
    ASSERT_TRUE(
        WaitUntil([&] { return server_.Server().FileServers().GetFSConnectionByName("FS-DEFAULT") != nullptr; }, 30s));
    server_.CreateUser("alice", kAlicePassword);
    server_.CreateUser("bobby", kBobPassword);
    auto admin = server_.Admin();
    ASSERT_EQ(admin->CreateRepository("Vault").Code, ResultCode::Ok);
    ASSERT_EQ(admin->SetRepositoryAccess("Writers", "Game", AccessLevel::Write, false).Code, ResultCode::Ok);
    ASSERT_EQ(admin->SetRepositoryAccess("Writers", "Vault", AccessLevel::Write, false).Code, ResultCode::Ok);
    alice_ = std::make_unique<Submitter>(server_, "alice", kAlicePassword);
    ASSERT_TRUE(alice_->client.IsLoggedIn());
  }

  LiveServer server_;
  std::unique_ptr<Submitter> alice_;
};

TEST_F(WorkspaceRefreshTest, SubmittedFilesReachTheModelFolderHistoryAndTags) {
  LiveWorkspace bob(server_, "bobby", kBobPassword);
  ASSERT_TRUE(bob.Ready());
  const std::uint64_t first =
      alice_->Submit(server_, "Game", "first drop #art", {{"/src/a.txt", "alpha"}, {"/docs/readme.txt", "read me"}});
  ASSERT_NE(first, 0u);
  // A refresh cache left by a hard reset ends with the next successful refresh.
  const std::string cache = bob->MetadataRoot() + bob.Name() + ".reset.json";
  std::ofstream(cache) << "{}";

  ASSERT_EQ(Refresh(*bob).Code, ResultCode::Ok);
  for (const char* path : {"/src/a.txt", "/docs/readme.txt"}) {
    SCOPED_TRACE(path);
    auto file = bob.File(path);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->Has(kPresentOnDepot));
    EXPECT_FALSE(file->Has(kPresentOnWorkspace));
    EXPECT_EQ(file->RevisionCount(), 1);
  }
  EXPECT_EQ(bob->SubmittedChangeLists().FolderHistory(Utils::GenerateUID("/src")), std::vector<std::uint64_t>{first});
  EXPECT_EQ(bob->SubmittedChangeLists().IdsForTag("art"), std::vector<std::uint64_t>{first});
  EXPECT_EQ(LinkOf(*bob, "Game")->Description().MostRecentCLID, first);
  EXPECT_EQ(bob->Settings().MostRecentCLID, first);
  EXPECT_FALSE(fs::exists(cache));

  // The next refresh starts after what the workspace holds.
  const std::uint64_t second = alice_->Submit(server_, "Game", "second", {{"/src/a.txt", "alpha, again"}}, "edit", 1);
  ASSERT_NE(second, 0u);
  ASSERT_EQ(Refresh(*bob).Code, ResultCode::Ok);
  EXPECT_EQ(bob.File("/src/a.txt")->RevisionCount(), 2);
  EXPECT_EQ(bob->SubmittedChangeLists().FolderHistory(Utils::GenerateUID("/src")),
            (std::vector<std::uint64_t>{first, second}));
  EXPECT_EQ(LinkOf(*bob, "Game")->Description().MostRecentCLID, second);
  const auto kept = bob->SubmittedChangeLists().CopyOf(*LinkOf(*bob, "Game"));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]->Id, first);
  EXPECT_EQ(kept[1]->Id, second);
}

// Writes change lists into a branch's folder while the server is stopped, as the branch does.
class FolderHost : public BranchHost {
 public:
  explicit FolderHost(std::string root) : root_(std::move(root)) {}
  std::string ServerRoot() const override { return root_; }
  const Branch* FindLoadedBranch(std::string_view) const override { return nullptr; }

 private:
  std::string root_;
};

TEST_F(WorkspaceRefreshTest, MoreChangeListsThanOnePageComeInFurtherPasses) {
  // 120 change lists: three pages of the server's 50.
  constexpr int kCount = 120;
  const std::string root = server_.Server().RootPath();
  alice_.reset();
  server_.Stop();
  std::uint64_t last = 0;
  {
    FolderHost folder(root);
    Branch main;
    BranchDesc desc;
    desc.Name = "main";
    desc.RepositoryName = "Game";
    desc.ParentBranchName = "root";
    ASSERT_TRUE(main.Initialize(folder, desc).Succeeded());
    for (int n = 0; n < kCount; ++n) {
      const std::string name = "/pages/file-" + std::to_string(n) + ".txt";
      auto op = std::make_shared<ChangeList::Operation>();
      op->Op = OpStringConverter::Find("add");
      op->F = name;
      op->RUID = Utils::GenerateUID(name);
      op->R = 1;
      op->FS = 1;
      auto cl = std::make_shared<ChangeList>();
      cl->Id = last = 5001 + n;
      cl->D = n % 2 ? "odd #page" : "even";
      cl->O = ChangeList::OperationList{op};
      main.AddChangeList(cl);
      ASSERT_TRUE(main.SaveChangeList(cl, true));
    }
  }
  server_.Start();
  ASSERT_FALSE(HasFatalFailure());

  LiveWorkspace bob(server_, "bobby", kBobPassword);
  ASSERT_TRUE(bob.Ready());
  ASSERT_EQ(Refresh(*bob).Code, ResultCode::Ok);
  auto link = LinkOf(*bob, "Game");
  EXPECT_EQ(link->Description().MostRecentCLID, last);
  EXPECT_EQ(bob->SubmittedChangeLists().CopyOf(*link).size(), static_cast<std::size_t>(kCount));
  EXPECT_TRUE(bob->SubmittedChangeLists().CopyPending(*link).empty());
  EXPECT_EQ(bob->SubmittedChangeLists().IdsForTag("page").size(), static_cast<std::size_t>(kCount / 2));
  EXPECT_EQ(bob->SubmittedChangeLists().FolderHistory(Utils::GenerateUID("/pages")).size(),
            static_cast<std::size_t>(kCount));
  for (int n : {0, 49, 50, 119}) EXPECT_TRUE(bob.File("/pages/file-" + std::to_string(n) + ".txt")) << n;
}

TEST_F(WorkspaceRefreshTest, OtherUsersFileOperationsComeAndGoWithBothKindsOfRefresh) {
  ASSERT_NE(alice_->Submit(server_, "Game", "files", {{"/a.txt", "a"}, {"/b.txt", "b"}}), 0u);
  LiveWorkspace bob(server_, "bobby", kBobPassword);
  ASSERT_TRUE(bob.Ready());
  ASSERT_EQ(Refresh(*bob).Code, ResultCode::Ok);
  const std::uint64_t link = LinkOf(*bob, "Game")->UID();

  // Each step: what alice does on the server, how bob learns it, what bob's model shows then.
  std::uint64_t editA = 0, lockB = 0;
  const struct Step {
    const char* Name;
    std::function<void()> Act;
    bool ByFullRefresh;
    std::int32_t FlagsA, FlagsB;  // the "by other" bits expected on each file
  } steps[] = {
      {"edit opened, seen by type 27", [&] { editA = alice_->Open("Game", "/a.txt", "edit", 1); }, false,
       kCheckedOutByOther, 0},
      {"lock opened, seen by type 26", [&] { lockB = alice_->Open("Game", "/b.txt", "lock", 1); }, true,
       kCheckedOutByOther, kLockedByOther},
      {"edit reverted, gone after type 26",
       [&] {
         FileOperationList list;
         list.FileOps->push_back(std::make_shared<FileOperation>("Game", "main", 1, "ws-other", "/a.txt",
                                                                 Utils::GenerateUID("/a.txt"), "revert", 1));
         EXPECT_EQ(alice_->client.FileOp("Game", "main", list).Code, ResultCode::Ok);
       },
       true, 0, kLockedByOther},
      {"lock removed, gone after type 27",
       [&] {
         FileOperationList list;
         list.FileOps->push_back(std::make_shared<FileOperation>("Game", "main", 1, "ws-other", "/b.txt",
                                                                 Utils::GenerateUID("/b.txt"), "unlock", 1));
         EXPECT_EQ(alice_->client.FileOp("Game", "main", list).Code, ResultCode::Ok);
       },
       false, 0, 0},
  };
  const std::int32_t otherBits = kCheckedOutByOther | kLockedByOther | kMarkedForAddByOther | kMarkedForDeleteByOther;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Name);
    step.Act();
    if (step.ByFullRefresh) {
      ASSERT_EQ(Refresh(*bob).Code, ResultCode::Ok);
    } else
      ASSERT_TRUE(UpdateFileOperations(*bob));
    EXPECT_EQ(bob.FlagsOf("/a.txt") & otherBits, step.FlagsA);
    EXPECT_EQ(bob.FlagsOf("/b.txt") & otherBits, step.FlagsB);
    std::set<std::uint64_t> expected;
    if (step.FlagsA) expected.insert(editA);
    if (step.FlagsB) expected.insert(lockB);
    std::set<std::uint64_t> held;
    const auto all = bob->FileOps().CopyListOfActiveFileOperationsPerRepository();
    ASSERT_TRUE(all.contains(link));
    for (const auto& op : all.at(link)) held.insert(op->SID);
    EXPECT_EQ(held, expected);
  }
  EXPECT_NE(bob->Refresh().LastRefreshTicks(), 0);
  EXPECT_NE(bob->Refresh().TimeStamp(link), 0u);
}

TEST_F(WorkspaceRefreshTest, ALinkTheServerRefusesIsFaultedAndTheOthersGoOn) {
  ASSERT_NE(alice_->Submit(server_, "Vault", "vault", {{"/key.txt", "k"}}), 0u);
  LiveWorkspace bob(server_, "bobby", kBobPassword, {{"/", "Game", "main"}, {"/vault", "Vault", "main"}});
  ASSERT_TRUE(bob.Ready());
  ASSERT_EQ(Refresh(*bob).Code, ResultCode::Ok);
  const std::uint64_t lockId = alice_->Open("Vault", "/key.txt", "lock", 1);
  ASSERT_TRUE(UpdateFileOperations(*bob));
  ASSERT_TRUE(bob.File("/vault/key.txt"));
  ASSERT_TRUE(bob.File("/vault/key.txt")->Has(kLockedByOther));
  ASSERT_TRUE(bob->FileOps().GetFileOpById(lockId));
  EXPECT_FALSE(bob->Refresh().HasFaultedLink());

  // The Writers lose Read on Vault; alice submits to Game meanwhile.
  auto admin = server_.Admin();
  ASSERT_EQ(admin->SetRepositoryAccess("Writers", "Vault", AccessLevel::NoAccess, false).Code, ResultCode::Ok);
  const std::uint64_t game = alice_->Submit(server_, "Game", "game", {{"/main.txt", "m"}});
  ASSERT_NE(game, 0u);

  ASSERT_EQ(Refresh(*bob).Code, ResultCode::Ok);
  EXPECT_TRUE(bob->Refresh().HasFaultedLink());
  EXPECT_TRUE(LinkOf(*bob, "Vault")->IsFaulted());
  EXPECT_FALSE(LinkOf(*bob, "Game")->IsFaulted());
  auto key = bob.File("/vault/key.txt");
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->Has(kRepoLinkFaulted));
  EXPECT_FALSE(key->Has(kLockedByOther));
  EXPECT_FALSE(bob->FileOps().GetFileOpById(lockId));
  EXPECT_TRUE(bob->FileOps().CopyListOfActiveFileOperationsPerRepository().at(LinkOf(*bob, "Vault")->UID()).empty());
  // The healthy link took its change list.
  ASSERT_TRUE(bob.File("/main.txt"));
  EXPECT_TRUE(bob.File("/main.txt")->Has(kPresentOnDepot));
  EXPECT_FALSE(bob.File("/main.txt")->Has(kRepoLinkFaulted));
  EXPECT_EQ(LinkOf(*bob, "Game")->Description().MostRecentCLID, game);

  // A faulted link stays out of later refreshes and updates.
  ASSERT_EQ(Refresh(*bob).Code, ResultCode::Ok);
  ASSERT_TRUE(UpdateFileOperations(*bob));
  EXPECT_TRUE(LinkOf(*bob, "Vault")->IsFaulted());
}

// The levels the rules give the signed-in user: a folder takes its parent's level unless rules of
// its own name one of the user's groups, a file its folder's unless its own rules do (higher or
// lower), and a file the server has no revision of the link's.
TEST_F(WorkspaceRefreshTest, AccessLevelsFollowTheRulesOfFoldersAndFiles) {
  ASSERT_NE(alice_->Submit(server_, "Game", "tree",
                           {{"/src/a.txt", "a"}, {"/src/b.txt", "b"}, {"/docs/r.txt", "r"}, {"/docs/deep/d.txt", "d"}}),
            0u);
  auto admin = server_.Admin();
  ASSERT_EQ(
      admin->SetFolderAccess("Writers", "Game", "main", Utils::GenerateUID("/docs"), AccessLevel::Read, false).Code,
      ResultCode::Ok);
  ASSERT_EQ(
      admin->SetFileAccess("Writers", "Game", "main", Utils::GenerateUID("/src/b.txt"), AccessLevel::Read, false).Code,
      ResultCode::Ok);
  ASSERT_EQ(admin
                ->SetFileAccess("Writers", "Game", "main", Utils::GenerateUID("/docs/deep/d.txt"),
                                AccessLevel::SuperUser, false)
                .Code,
            ResultCode::Ok);
  LiveWorkspace bob(server_, "bobby", kBobPassword);
  ASSERT_TRUE(bob.Ready());
  ASSERT_EQ(Refresh(*bob).Code, ResultCode::Ok);
  WriteFile(bob.Folder() / "src" / "new.txt", "n");
  bob.ReconcileAll();
  ASSERT_TRUE(OnWorker(*bob, [](Workspace& w) { w.Reconciliation().EvaluateAccessLevelsFrom(*w.Model().Root()); }));
  const std::map<std::string, AccessLevel> files = {{"/src/a.txt", AccessLevel::Write},
                                                    {"/src/b.txt", AccessLevel::Read},
                                                    {"/src/new.txt", AccessLevel::Write},
                                                    {"/docs/r.txt", AccessLevel::Read},
                                                    {"/docs/deep/d.txt", AccessLevel::SuperUser}};
  for (const auto& [path, level] : files) {
    const auto file = bob.File(path);
    ASSERT_TRUE(file) << path;
    EXPECT_EQ(file->AccessLevel(), static_cast<std::uint32_t>(level)) << path;
  }
  const std::map<std::string, AccessLevel> folders = {
      {"/src", AccessLevel::Write}, {"/docs", AccessLevel::Read}, {"/docs/deep", AccessLevel::Read}};
  for (const auto& [path, level] : folders) {
    const auto folder = bob->Model().GetWorkspaceDirectoryByWUID(Utils::GenerateUID(path));
    ASSERT_TRUE(folder) << path;
    EXPECT_EQ(folder->AccessLevel(), static_cast<std::uint32_t>(level)) << path;
  }

  // The rules of both files go, and /docs gives SuperUser: once the user's rules are read again,
  // every file takes its folder's new level, the two that had their own as well.
  ASSERT_EQ(
      admin->SetFileAccess("Writers", "Game", "main", Utils::GenerateUID("/src/b.txt"), AccessLevel::Read, true).Code,
      ResultCode::Ok);
  ASSERT_EQ(admin
                ->SetFileAccess("Writers", "Game", "main", Utils::GenerateUID("/docs/deep/d.txt"),
                                AccessLevel::SuperUser, true)
                .Code,
            ResultCode::Ok);
  ASSERT_EQ(
      admin->SetFolderAccess("Writers", "Game", "main", Utils::GenerateUID("/docs"), AccessLevel::SuperUser, false)
          .Code,
      ResultCode::Ok);
  ASSERT_TRUE(OnWorker(*bob, [](Workspace& w) { w.Session().UpdateUserDatabase(); }));
  const auto session = LinkOf(*bob, "Game")->SharedSession();
  ASSERT_TRUE(session->branchRules);
  EXPECT_TRUE(!session->branchRules->Files || session->branchRules->Files->empty()) << "no rules of files are left";
  const std::map<std::string, AccessLevel> filesAfter = {{"/src/a.txt", AccessLevel::Write},
                                                         {"/src/b.txt", AccessLevel::Write},
                                                         {"/src/new.txt", AccessLevel::Write},
                                                         {"/docs/r.txt", AccessLevel::SuperUser},
                                                         {"/docs/deep/d.txt", AccessLevel::SuperUser}};
  for (const auto& [path, level] : filesAfter) {
    const auto file = bob.File(path);
    ASSERT_TRUE(file) << path;
    EXPECT_EQ(file->AccessLevel(), static_cast<std::uint32_t>(level)) << path;
    EXPECT_FALSE(file->HasOwnAccessLevel()) << path;
  }
  // Without rules of files, the next evaluation leaves the files as they are: they read their
  // folder's new level.
  ASSERT_EQ(
      admin->SetFolderAccess("Writers", "Game", "main", Utils::GenerateUID("/docs"), AccessLevel::Read, false).Code,
      ResultCode::Ok);
  ASSERT_TRUE(OnWorker(*bob, [](Workspace& w) { w.Session().UpdateUserDatabase(); }));
  EXPECT_EQ(bob.File("/docs/r.txt")->AccessLevel(), static_cast<std::uint32_t>(AccessLevel::Read));
  EXPECT_EQ(bob.File("/docs/deep/d.txt")->AccessLevel(), static_cast<std::uint32_t>(AccessLevel::Read));
  EXPECT_EQ(bob.File("/src/b.txt")->AccessLevel(), static_cast<std::uint32_t>(AccessLevel::Write));
}

TEST_F(WorkspaceRefreshTest, RemoteStashesFollowTheServerAndAreKeptOnDisk) {
  LiveWorkspace mine(server_, "alice", kAlicePassword);
  ASSERT_TRUE(mine.Ready());
  const auto root = mine->Stashes().StashRootPath();
  ASSERT_TRUE(root);
  const std::string listFile = *root + "/RemoteStashChangeLists.json";

  StashChangeList stash;
  stash.GUID = "0b6f2a3c-1d4e-4f5a-8b6c-7d8e9fa0b1c2";
  stash.User = "alice";
  stash.Workspace = mine.Name();
  stash.Description = "for later";
  stash.Owners = std::vector<std::int32_t>{TavrinStringExtension::TavrinHashCode("alice")};
  RepositoryMap map("Game-main");
  map.Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
  stash.RepositoryMap = map;
  auto op = std::make_shared<StashChangeList::Operation>();
  op->Repository = "Game";
  op->Branch = "main";
  op->File = "/gone.txt";
  op->RUID = Utils::GenerateUID("/gone.txt");
  op->WorkspaceFile = "/gone.txt";
  op->WUID = Utils::GenerateUID("/gone.txt");
  op->Op = "delete";
  stash.StashOperations = std::vector<std::shared_ptr<StashChangeList::Operation>>{op};
  ASSERT_EQ(alice_->client.SubmitStash(stash, false).Code, ResultCode::Ok);

  ASSERT_EQ(Refresh(*mine).Code, ResultCode::Ok);
  const auto held = mine->Stashes().CopyRemoteStashes();
  ASSERT_EQ(held.size(), 1u);
  const std::string guid = held.begin()->first;
  EXPECT_FALSE(held.begin()->second->IsLocal);
  EXPECT_EQ(held.begin()->second->Description, "for later");
  EXPECT_NE(mine->Stashes().RemoteStashTimeStamp(), 0u);
  auto saved = Utils::LoadAndDeserializeFromFile<StashChangeListMap>(listFile, std::nullopt, false);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->contains(guid));

  // Reloaded as the workspace starts.
  ASSERT_TRUE(OnWorker(*mine, [](Workspace& w) { w.Stashes().LoadRemotelyStashedItems(); }));
  ASSERT_TRUE(mine->Stashes().GetRemoteStashByGUID(guid));

  // Nothing changed on the server: the list file is not written again.
  const auto writtenAt = fs::last_write_time(listFile);
  ASSERT_EQ(Refresh(*mine).Code, ResultCode::Ok);
  EXPECT_EQ(fs::last_write_time(listFile), writtenAt);

  // Deleted on the server: gone after the next synchronisation, also on disk.
  ASSERT_EQ(alice_->client.DeleteStash(guid).Code, ResultCode::Ok);
  TavrinResult synced(ResultCode::Failed);
  ASSERT_TRUE(OnWorker(*mine, [&](Workspace& w) { synced = w.Stashes().UpdateActiveRemoteStashes(); }));
  ASSERT_EQ(synced.Code, ResultCode::Ok);
  EXPECT_FALSE(mine->Stashes().GetRemoteStashByGUID(guid));
  saved = Utils::LoadAndDeserializeFromFile<StashChangeListMap>(listFile, std::nullopt, false);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->empty());
}

TEST_F(WorkspaceRefreshTest, StartParametersBringFileOperationsAndStashesAfterLogIn) {
  ASSERT_NE(alice_->Submit(server_, "Game", "files", {{"/a.txt", "a"}}), 0u);
  const std::uint64_t edit = alice_->Open("Game", "/a.txt", "edit", 1);
  StashChangeList stash;
  stash.GUID = "5c0d9e8f-7a6b-4c5d-8e9f-0a1b2c3d4e5f";
  stash.User = "alice";
  stash.Workspace = "ws-other";
  stash.Description = "shared";
  stash.Owners = std::vector<std::int32_t>{TavrinStringExtension::TavrinHashCode("alice")};
  stash.Reviewers = std::vector<std::int32_t>{TavrinStringExtension::TavrinHashCode("bobby")};
  RepositoryMap map("Game-main");
  map.Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
  stash.RepositoryMap = map;
  auto op = std::make_shared<StashChangeList::Operation>();
  op->Repository = "Game";
  op->Branch = "main";
  op->File = "/a.txt";
  op->RUID = Utils::GenerateUID("/a.txt");
  op->WorkspaceFile = "/a.txt";
  op->WUID = Utils::GenerateUID("/a.txt");
  op->Op = "delete";
  stash.StashOperations = std::vector<std::shared_ptr<StashChangeList::Operation>>{op};
  ASSERT_EQ(alice_->client.SubmitStash(stash, false).Code, ResultCode::Ok);

  auto params = server_.Params("bobby", kBobPassword);
  params.UpdateActiveFileOperationsAfterLogin = true;
  params.UpdateActiveRemoteStashesAfterLogin = true;
  LiveWorkspace bob(server_, "bobby", kBobPassword, {{"/", "Game", "main"}}, params);
  ASSERT_TRUE(bob.Ready());
  // Both run in the log-in's turn of the worker, without any request.
  EXPECT_TRUE(WaitUntil([&] { return bob->FileOps().GetFileOpById(edit) != nullptr; }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return bob->Stashes().CopyRemoteStashes().size() == 1u; }, 30s));
  EXPECT_TRUE(bob.File("/a.txt") && bob.File("/a.txt")->Has(kCheckedOutByOther));
}

// What the first refresh of a workspace started as a one-shot command starts it answered, how many
// frames the session's link had sent once it ended, and what the model held then.
struct FirstRefresh {
  TavrinResult result{ResultCode::Failed};
  std::uint64_t framesSent = 0;
  std::uint64_t gameMostRecent = 0;
  std::int32_t revisionsOfA = 0;
  std::size_t operations = 0;  // on the Game link
  bool vaultFaulted = false;
};

// A workspace's name and folder, and its Game link's description file.
struct Prepared {
  std::string name;
  fs::path folder;
  std::string gameDescription;
};

class WorkspaceRefreshAheadTest : public WorkspaceRefreshTest {
 protected:
  void TearDown() override {
    std::error_code ignored;
    for (const fs::path& folder : folders_) fs::remove_all(folder, ignored);
  }

  // A workspace of bobby's that refreshed once with "/a.txt" on disk at its revision, then ended.
  Prepared Prepare(const std::vector<RepositoryMap::Entry>& entries) {
    Prepared prepared;
    LiveWorkspace bob(server_, "bobby", kBobPassword, entries);
    EXPECT_TRUE(bob.Ready());
    WriteFile(bob.Folder() / "a.txt", "a");
    EXPECT_EQ(Refresh(*bob).Code, ResultCode::Ok);
    bob.ReconcileAll();
    EXPECT_EQ(bob->Revisions().CurrentRevision(Utils::GenerateUID("/a.txt")), 1);
    prepared.name = bob.Name();
    prepared.gameDescription = LinkOf(*bob, "Game")->DescriptionPath();
    // The folder goes with this workspace: a copy of it is the next one's.
    prepared.folder = Folder();
    fs::copy(bob.Folder(), prepared.folder, fs::copy_options::recursive);
    return prepared;
  }

  fs::path Folder() { return folders_.emplace_back(MakeTempDir("workspace-ahead")); }

  // What comes before the first refresh.
  enum class Before { kNothing, kFileOpened, kOperationsUpdated, kLockTakenElsewhere };

  // Starts the workspace as a one-shot command does: its first request, queued while it loads, is
  // a refresh (an edit of "/a.txt" or the file operations' update before it; or the refresh comes
  // once another holder took the request lock after the start). The load waits for the request lock until the log-in's
  // exchanges are over, as a large workspace's load outlasts them.
  FirstRefresh Start(const Prepared& prepared, const std::vector<RepositoryMap::Entry>& entries, bool ahead,
                     Before before = Before::kNothing) {
    FirstRefresh outcome;
    auto stored = Utils::GetWorkspaceDescription<WorkspaceDesc>(prepared.name);
    WorkspaceDesc settings = stored ? *stored : MakeSettings(prepared.name, prepared.folder, entries);
    settings.WorkspacePath = prepared.folder.string();
    settings.Username = "bobby";
    auto params = server_.Params("bobby", kBobPassword);
    params.RefreshAhead = ahead;
    params.ReconcileOnStart = false;
    std::string error;
    NamedMutex held = NamedMutex::TryLockExclusive("Global\\" + prepared.name, 10s, error);
    EXPECT_TRUE(held.IsHeld()) << error;
    Workspace workspace;
    if (!workspace.Initialize(settings, params).Succeeded()) return outcome;
    if (before == Before::kFileOpened) {
      auto edit = std::make_shared<RequestMarkForEdit>();
      edit->FileWUIDs = {Utils::GenerateUID("/a.txt")};
      edit->TargetChangeList = WorkspaceCL();  // the default change list
      workspace.AddRequest(edit);
    }
    if (before == Before::kOperationsUpdated) workspace.AddRequest(std::make_shared<RequestRefreshFileOperations>());
    auto refresh = std::make_shared<RequestRefreshWorkspace>();
    if (before != Before::kLockTakenElsewhere) workspace.AddRequest(refresh);
    if (ahead) {
      EXPECT_TRUE(WaitUntil([&] { return workspace.Session().RefreshAheadAwaited(); }, 30s));
    }
    held.Release();
    if (before == Before::kLockTakenElsewhere) {
      EXPECT_TRUE(WaitUntil([&] { return workspace.IsStartupDone() && workspace.LoginState() == 2; }, 30s));
      // Once the worker lets the lock go, as it does when no request comes, another process may act.
      held = NamedMutex::TryLockExclusive("Global\\" + prepared.name, 10s, error);
      EXPECT_TRUE(held.IsHeld()) << error;
      held.Release();
      workspace.AddRequest(refresh);
    }
    if (refresh->WaitForCompleted(60s) && refresh->Result()) outcome.result = *refresh->Result();
    EXPECT_TRUE(OnWorker(workspace, [&](Workspace& w) {
      if (TavrinClient* client = w.Session().Client(); client && client->Connection())
        outcome.framesSent = client->Connection()->FramesSent();
      const auto game = LinkOf(w, "Game");
      outcome.gameMostRecent = game->Description().MostRecentCLID;
      outcome.operations = w.FileOps().GetFileOpIDsOfRepositoryLink(game->UID()).size();
      if (const auto file = w.Model().GetWorkspaceFileByWUID(Utils::GenerateUID("/a.txt")))
        outcome.revisionsOfA = file->RevisionCount();
      if (const auto vault = LinkOf(w, "Vault")) outcome.vaultFaulted = vault->IsFaulted();
    }));
    workspace.Shutdown();
    return outcome;
  }

  std::vector<fs::path> folders_;
};

TEST_F(WorkspaceRefreshAheadTest, TheFirstRefreshTakesTheAnswerSentAheadOnlyWhenNothingMadeItStale) {
  ASSERT_NE(alice_->Submit(server_, "Game", "first", {{"/a.txt", "a"}}), 0u);
  ASSERT_NE(alice_->Submit(server_, "Vault", "vault", {{"/key.txt", "k"}}), 0u);
  const std::vector<RepositoryMap::Entry> game = {{"/", "Game", "main"}};
  const std::vector<RepositoryMap::Entry> both = {{"/", "Game", "main"}, {"/vault", "Vault", "main"}};
  auto admin = server_.Admin();
  const struct Case {
    const char* what;
    std::vector<RepositoryMap::Entry> entries;
    std::function<void(const Prepared&)> alter;  // each prepared workspace, before it starts again
    Before before;
    bool taken;
  } cases[] = {
      {"nothing in between", game, nullptr, Before::kNothing, true},
      {"the file operations updated on the link first", game, nullptr, Before::kOperationsUpdated, false},
      {"the request lock taken by another holder first", game, nullptr, Before::kLockTakenElsewhere, false},
      {"change lists a process received and ended before settling", game,
       [](const Prepared& prepared) { WriteFile(prepared.gameDescription, ""); }, Before::kNothing, false},
      {"a link the server refuses at the log-in", both,
       [&](const Prepared&) {
         ASSERT_EQ(admin->SetRepositoryAccess("Writers", "Vault", AccessLevel::NoAccess, false).Code, ResultCode::Ok);
       },
       Before::kNothing, false},
      // Last: the operations it opens stay on the server.
      {"a file opened on the link first", game, nullptr, Before::kFileOpened, false},
  };
  std::uint64_t latest = 0;
  std::uint32_t revision = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(admin->SetRepositoryAccess("Writers", "Vault", AccessLevel::Write, false).Code, ResultCode::Ok);
    const Prepared plain = Prepare(c.entries);
    const Prepared ahead = Prepare(c.entries);
    ASSERT_FALSE(HasFatalFailure());
    // Each first refresh brings a change list.
    latest = alice_->Submit(server_, "Game", "again", {{"/a.txt", "a, " + std::to_string(revision)}}, "edit", revision);
    ++revision;
    ASSERT_NE(latest, 0u);
    if (c.alter) {
      c.alter(plain);
      c.alter(ahead);
    }
    const FirstRefresh asToday = Start(plain, c.entries, false, c.before);
    const FirstRefresh sentAhead = Start(ahead, c.entries, true, c.before);
    ASSERT_EQ(asToday.result.Code, ResultCode::Ok) << asToday.result.ToString();
    EXPECT_EQ(sentAhead.result.Code, ResultCode::Ok) << sentAhead.result.ToString();
    // Taken, the refresh sent nothing more than the same refresh without it; else it asked again.
    EXPECT_EQ(sentAhead.framesSent, asToday.framesSent + (c.taken ? 0 : 1));
    for (const FirstRefresh* outcome : {&asToday, &sentAhead}) {
      EXPECT_EQ(outcome->gameMostRecent, latest);
      EXPECT_EQ(outcome->revisionsOfA, static_cast<std::int32_t>(revision));
      // Each opened an operation of its own; the one the workspace before it opened comes too.
      const std::size_t opened = c.before != Before::kFileOpened ? 0 : outcome == &asToday ? 1 : 2;
      EXPECT_EQ(outcome->operations, opened);
      EXPECT_EQ(outcome->vaultFaulted, c.entries.size() > 1);
    }
  }
}

// More links than the server serves in one refresh: the request sent ahead is refused, and the
// refresh asks again and is refused as it is without it.
TEST_F(WorkspaceRefreshAheadTest, ARefusedRequestSentAheadLeavesTheRefreshAsItIsWithoutIt) {
  std::vector<RepositoryMap::Entry> entries;
  for (int n = 0; n < 1025; ++n) entries.push_back({"/link" + std::to_string(n), "Game", "main"});
  const FirstRefresh asToday = Start({UniqueName("ws"), Folder(), ""}, entries, false);
  const FirstRefresh sentAhead = Start({UniqueName("ws"), Folder(), ""}, entries, true);
  EXPECT_EQ(asToday.result.Code, ResultCode::InvalidParameters) << asToday.result.ToString();
  EXPECT_EQ(sentAhead.result.Code, ResultCode::InvalidParameters) << sentAhead.result.ToString();
  EXPECT_EQ(sentAhead.framesSent, asToday.framesSent + 1);
  EXPECT_EQ(sentAhead.gameMostRecent, 0u);
}

}  // namespace
}  // namespace tavrin::workspacetest
