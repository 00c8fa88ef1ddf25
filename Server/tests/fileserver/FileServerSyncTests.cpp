// A second file server bound to a repository as Secondary catches up with FS-DEFAULT, the
// repository's primary: the revisions of every change list are pulled, checked against the change
// list and registered in its own depot.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Client/TavrinClient.h"
#include "Common/files/UtilsPaths.h"
#include "Common/tests/FileStreamTestSupport.h"
#include "FileServer/tests/PushTestClient.h"
#include "Server/tests/fileserver/DefaultFileServerTestSupport.h"

namespace tavrin::testing {
namespace {

constexpr const char* kSecondary = "FS-TWO";
constexpr const char* kSecondaryPassword = "Two.Pass-1";

class FileServerSyncTest : public DefaultFileServerTest {
 protected:
  void SetUp() override {
    DefaultFileServerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitUntil([&] { return server_->FileServers().GetFSConnectionByName("FS-DEFAULT") != nullptr; }, 30s));
    admin_ = std::make_unique<TavrinClient>();
    admin_->Initialize("sync-admin", "127.0.0.1:" + std::to_string(server_->ListeningPort()));
    admin_->Login(kAdmin, Crypto::GenerateTavrinKey(kPassword), false, certificate_, nullptr, {}, 300000,
                  server_->ServerCertificate().Sha256Thumbprint());
    ASSERT_TRUE(admin_->IsLoggedIn());
    ASSERT_EQ(admin_->CreateRepository("Game").Code, ResultCode::Ok);
    FileServerInfo info;
    info.Name = kSecondary;
    info.Endpoints = NullableStringList{std::string("127.0.0.1:0")};
    ASSERT_EQ(admin_->CreateFSInfo(info, kSecondaryPassword).Code, ResultCode::Ok);
    ASSERT_EQ(admin_->SetFSAccessToRepository(kSecondary, "Game", FileServerAccess::Secondary).Code, ResultCode::Ok);
    fs::create_directories(folder_ / "work");
  }
  void TearDown() override {
    if (secondary_) secondary_->Shutdown();
    secondary_.reset();
    if (admin_) admin_->LogOut("done");
    admin_.reset();
    DefaultFileServerTest::TearDown();
  }

  void StartSecondary() {
    secondary_ = std::make_unique<TavrinFileServer>();
    secondary_->AddSyncStatusHandler([this](const std::string& text) {
      std::lock_guard guard(lock_);
      syncTexts_.push_back(text);
    });
    TavrinFileServer::InitParams params;
    params.Name = kSecondary;
    params.Password = kSecondaryPassword;
    params.OwnEndpoint = "127.0.0.1:0";
    params.BindAddress = "127.0.0.1";
    params.ServerEndpoint = "127.0.0.1:" + std::to_string(server_->ListeningPort());
    params.BaseFolder = (folder_ / "fs2").string();
    params.ExpectedServerSha256Thumbprint = server_->ServerCertificate().Sha256Thumbprint();
    // One certificate for its links and its listener: the server names it in the contracts it
    // gives this file server as a primary.
    params.Certificate = secondaryCertificate_;
    ASSERT_TRUE(secondary_->Initialize(params));
    // The operator's binding: how this file server reaches the primary.
    OrderedMap<std::string, std::string> bindings;
    bindings["FS-DEFAULT"] = "127.0.0.1:" + std::to_string(fileServer_->ListeningPort());
    secondary_->UpdateFSBindings(bindings);
  }

  std::string Local(const std::string& name) const { return (folder_ / "work" / name).string(); }
  static std::string DepotName(const std::string& path, std::uint32_t revision) {
    return Utils::ToLowerInvariant("TEST/repos/Game/main" + path + "," + std::to_string(revision));
  }
  std::string PrimaryFile(const std::string& path, std::uint32_t revision) const {
    return fileServer_->RootFolder() + DepotName(path, revision);
  }
  std::string SecondaryFile(const std::string& path, std::uint32_t revision) const {
    return secondary_->RootFolder() + DepotName(path, revision);
  }
  std::string SyncTexts() {
    std::lock_guard guard(lock_);
    std::string all;
    for (const std::string& t : syncTexts_) all += t + "\n";
    return all;
  }
  // A sync status text that begins with prefix and ends with suffix was raised.
  bool SyncTextSeen(const std::string& prefix, const std::string& suffix = "") {
    std::lock_guard guard(lock_);
    return std::any_of(syncTexts_.begin(), syncTexts_.end(), [&](const std::string& t) {
      return t.rfind(prefix, 0) == 0 && t.size() >= prefix.size() + suffix.size() &&
             t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
  }
  // The id of the branch's latest change list.
  std::uint64_t LatestChangeList(const std::string& repository = "Game") {
    const RequestChangeListsResult lists = admin_->RequestChangeLists(repository, "main", 0);
    EXPECT_TRUE(lists.Succeeded() && lists.ChangeLists && !lists.ChangeLists->empty()) << lists.ToString();
    return lists.ChangeLists && !lists.ChangeLists->empty() && lists.ChangeLists->back() ? lists.ChangeLists->back()->Id
                                                                                         : 0;
  }
  std::uint64_t SecondaryClid() { return secondary_->GetLatestAvailableCLIDFromBranch("TEST", "Game", "main"); }

  // Opens adds/edits of (path, local file) through the client and submits them as one change list;
  // gives the push contract (pushed by Push).
  FileServerPushContractRequest BeginSubmit(TavrinClient& client,
                                            const std::vector<std::pair<std::string, std::string>>& changes,
                                            const std::string& repository = "Game") {
    FileOperationList list;
    list.FileOps = FileOperationArray();
    for (const auto& [path, local] : changes)
      list.FileOps->push_back(std::make_shared<FileOperation>(repository, "main", 1, "ws-1", path,
                                                              Utils::GenerateUID(path),
                                                              revisions_[path] ? "edit" : "add", revisions_[path]));
    FileOpResult opened = client.FileOp(repository, "main", list);
    EXPECT_EQ(opened.Code, ResultCode::Ok) << opened.ToString();
    std::vector<FileOperationSubmitInfo> infos;
    for (std::size_t i = 0; opened.FileOpsToAdd && i < changes.size(); ++i)
      infos.emplace_back((*opened.FileOpsToAdd)[i]->SID, revisions_[changes[i].first] + 1,
                         static_cast<std::int64_t>(fs::file_size(Local(changes[i].second))), 0);
    SubmitFileOpsResult submitted = client.SubmitFileOperations("ws-1", repository, "main", "change", infos);
    EXPECT_EQ(submitted.Code, ResultCode::Ok) << submitted.ToString();
    EXPECT_TRUE(submitted.FTContract);
    return submitted.FTContract.value_or(FileServerPushContractRequest());
  }
  // Pushes the files of the contract to its file server and waits until the change list is written.
  void Push(TavrinClient& client, const FileServerPushContractRequest& contract,
            const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<PushTestClient::File> files;
    for (const auto& [path, local] : changes) files.push_back({local, path, revisions_[path] + 1});
    PushTestClient pusher(certificate_);
    const int port = contract.FSName == kSecondary ? secondary_->ListeningPort() : fileServer_->ListeningPort();
    ASSERT_TRUE(pusher.Connect("127.0.0.1", port, contract.FileServerCertificateSha256Thumbprint.value_or(""),
                               contract.Id, contract.Username.value_or("")));
    ASSERT_EQ(pusher.PushFiles(contract.Id, (folder_ / "work").string() + "/", files), ResultCode::Ok);
    ASSERT_TRUE(WaitUntil(
        [&] {
          return client.QuerySubmissionProgress(contract.Repository.value_or(""), "main", contract.Id).ActualResult ==
                 ResultCode::Ok;
        },
        30s));
    for (const auto& change : changes) ++revisions_[change.first];
  }
  // Submits adds/edits of (path, local file) as one change list and pushes them to FS-DEFAULT.
  void Submit(const std::vector<std::pair<std::string, std::string>>& changes) {
    const FileServerPushContractRequest contract = BeginSubmit(*admin_, changes);
    ASSERT_FALSE(HasFailure());
    Push(*admin_, contract, changes);
  }

  // A second administrator, whose submissions leave the fixture's user's contracts alone.
  std::unique_ptr<TavrinClient> OtherUser() {
    EXPECT_EQ(admin_
                  ->CreateUser("other", "other", "Password", "Other.Pass-1", false, std::nullopt, "Admin",
                               NullableStringList{std::string("Admin")})
                  .Code,
              ResultCode::Ok);
    auto other = std::make_unique<TavrinClient>();
    other->Initialize("sync-other", "127.0.0.1:" + std::to_string(server_->ListeningPort()));
    other->Login("other", Crypto::GenerateTavrinKey("Other.Pass-1"), false, certificate_, nullptr, {}, 300000,
                 server_->ServerCertificate().Sha256Thumbprint());
    return other;
  }

  X509Certificate certificate_ = Crypto::GenerateSelfSignedCertificate();
  X509Certificate secondaryCertificate_ = Crypto::GenerateSelfSignedCertificate();
  std::unique_ptr<TavrinClient> admin_;
  std::unique_ptr<TavrinFileServer> secondary_;
  std::map<std::string, std::uint32_t> revisions_;
  std::mutex lock_;
  std::vector<std::string> syncTexts_;
};

TEST_F(FileServerSyncTest, SubmissionsOnThePrimaryArriveByteIdenticalOnTheSecondary) {
  WriteBytes(Local("a1"), "first text of a");
  WritePatternFile(Local("c"), 3, 11 * 1024 * 1024 + 5);  // spans two blocks
  Submit({{"/a.txt", "a1"}, {"/src/lib/c.bin", "c"}});

  // At start the secondary learns the repository and catches up with what was submitted before.
  const std::uint64_t first = LatestChangeList();
  StartSecondary();
  ASSERT_TRUE(WaitUntil([&] { return SecondaryClid() == first; }, 60s));
  EXPECT_EQ(secondary_->GetRepositoryAccess("TEST", "Game"), FileServerAccess::Secondary);
  EXPECT_EQ(ReadBytes(SecondaryFile("/a.txt", 1)), ReadBytes(Local("a1")));
  EXPECT_EQ(ReadBytes(SecondaryFile("/src/lib/c.bin", 1)), ReadBytes(Local("c")));
  EXPECT_TRUE(secondary_->Host()->Depot().FindFileRevision(FileServerDepot::DepotId(DepotName("/a.txt", 1))));
  EXPECT_TRUE(
      SyncTextSeen("Syncing repository 'Game', branch 'main', revision #" + std::to_string(first) + ", file 2/2"))
      << SyncTexts();

  // A later submission is announced by the server and pulled on its own.
  WriteBytes(Local("a2"), "the second, longer text of a");
  Submit({{"/a.txt", "a2"}});
  const std::uint64_t second = LatestChangeList();
  ASSERT_GT(second, first);
  ASSERT_TRUE(WaitUntil([&] { return SecondaryClid() == second; }, 60s));
  EXPECT_EQ(ReadBytes(SecondaryFile("/a.txt", 2)), ReadBytes(Local("a2")));
  EXPECT_TRUE(secondary_->Host()->Depot().FindFileRevision(FileServerDepot::DepotId(DepotName("/a.txt", 2))));
  ASSERT_TRUE(WaitUntil([&] { return SyncTextSeen("Up-to-date"); }, 30s));
}

TEST_F(FileServerSyncTest, AFileThatDoesNotMatchItsChangeListIsNotRegisteredAndIsFetchedAgain) {
  const std::string good = "the content the change list names";
  WriteBytes(Local("a1"), good);
  Submit({{"/a.txt", "a1"}});
  const std::uint64_t submitted = LatestChangeList();
  // The primary's copy goes bad after the submission: same size, other bytes.
  std::string bad = good;
  bad[0] = 'X';
  WriteBytes(PrimaryFile("/a.txt", 1), bad);

  StartSecondary();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return SyncTextSeen(
            "Failed to sync repository 'Game', branch 'main', revision #" + std::to_string(submitted) + ": ",
            "Result=FileTransferError");
      },
      60s))
      << SyncTexts();
  EXPECT_LT(SecondaryClid(), submitted);
  EXPECT_FALSE(secondary_->Host()->Depot().FindFileRevision(FileServerDepot::DepotId(DepotName("/a.txt", 1))));
  EXPECT_FALSE(fs::exists(SecondaryFile("/a.txt", 1)));

  // Once the primary holds the right bytes again, the next pass pulls and registers them.
  WriteBytes(PrimaryFile("/a.txt", 1), good);
  ASSERT_TRUE(WaitUntil([&] { return SecondaryClid() == submitted; }, 60s));
  EXPECT_EQ(ReadBytes(SecondaryFile("/a.txt", 1)), good);
  EXPECT_TRUE(secondary_->Host()->Depot().FindFileRevision(FileServerDepot::DepotId(DepotName("/a.txt", 1))));
}

// A submission whose upload ends after a later one's: the secondary, which caught up with every
// change list it could see while the first upload was running, still pulls the first change list
// once it lands, and writes it into its backup mirror.
TEST_F(FileServerSyncTest, AChangeListLandingBelowANewerOneStillReachesTheSecondary) {
  WriteBytes(Local("seed"), "before both");
  Submit({{"/seed.txt", "seed"}});
  auto otherUser = OtherUser();
  ASSERT_TRUE(otherUser && otherUser->IsLoggedIn());
  TavrinClient& other = *otherUser;

  WriteBytes(Local("long"), "the upload that takes long");
  WriteBytes(Local("short"), "the upload that lands first");
  const FileServerPushContractRequest first = BeginSubmit(*admin_, {{"/long.txt", "long"}});
  ASSERT_FALSE(HasFailure());
  const FileServerPushContractRequest second = BeginSubmit(other, {{"/short.txt", "short"}});
  ASSERT_FALSE(HasFailure());
  ASSERT_LT(first.ChangeListId, second.ChangeListId);
  Push(other, second, {{"/short.txt", "short"}});
  ASSERT_FALSE(HasFailure());

  // The secondary catches up with every change list the server shows while the first upload runs.
  StartSecondary();
  ASSERT_TRUE(WaitUntil([&] { return SecondaryClid() != 0 && SecondaryClid() == LatestChangeList(); }, 60s));

  Push(*admin_, first, {{"/long.txt", "long"}});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(WaitUntil([&] { return SecondaryClid() == second.ChangeListId; }, 60s)) << SyncTexts();
  EXPECT_EQ(ReadBytes(SecondaryFile("/long.txt", 1)), "the upload that takes long");
  EXPECT_EQ(ReadBytes(SecondaryFile("/short.txt", 1)), "the upload that lands first");
  const std::uint64_t id = first.ChangeListId;
  EXPECT_TRUE(fs::exists(secondary_->GetServerBackupRootPath() + "Repos/Game/Branches/main/ChangeLists/" +
                         std::to_string(id / 1000) + "/" + std::to_string(id / 100) + "/" + std::to_string(id) +
                         ".json"));
}

// A submission given up no longer holds back the change lists above its id: when its user submits
// again (which drops the earlier contract), and when the file server it was given to starts again
// (which lost it). The secondary hears of the change lists then seen.
TEST_F(FileServerSyncTest, ChangeListsHeldBehindASubmissionGivenUpAreSeen) {
  auto otherUser = OtherUser();
  ASSERT_TRUE(otherUser && otherUser->IsLoggedIn());
  WriteBytes(Local("a"), "first");
  WriteBytes(Local("b"), "second");
  WriteBytes(Local("c"), "third");
  StartSecondary();

  BeginSubmit(*admin_, {{"/a.txt", "a"}});
  ASSERT_FALSE(HasFailure());
  Push(*otherUser, BeginSubmit(*otherUser, {{"/b.txt", "b"}}), {{"/b.txt", "b"}});
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(admin_->RequestChangeLists("Game", "main", 0).ChangeLists.value_or(ChangeListArray()).empty());
  Submit({{"/c.txt", "c"}});  // the fixture's user again: its first contract is dropped
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(admin_->RequestChangeLists("Game", "main", 0).ChangeLists.value_or(ChangeListArray()).size(), 2u);
  ASSERT_TRUE(WaitUntil([&] { return SecondaryClid() == LatestChangeList(); }, 60s)) << SyncTexts();
  EXPECT_EQ(ReadBytes(SecondaryFile("/b.txt", 1)), "second");

  // FS-TWO is the primary of "Artwork": a contract given to it is lost when it starts again.
  ASSERT_EQ(admin_->CreateRepository("Artwork").Code, ResultCode::Ok);
  ASSERT_EQ(admin_->SetFSAccessToRepository("FS-DEFAULT", "Artwork", FileServerAccess::Secondary).Code, ResultCode::Ok);
  ASSERT_EQ(admin_->SetFSAccessToRepository(kSecondary, "Artwork", FileServerAccess::Primary).Code, ResultCode::Ok);
  secondary_->Shutdown();
  StartSecondary();
  auto primaryReady = [&] {
    const auto primary = server_->FileServers().GetPrimaryFSForRepository("Artwork");
    return primary && primary->LinkOpen();
  };
  ASSERT_TRUE(WaitUntil(primaryReady, 60s));
  const FileServerPushContractRequest lost = BeginSubmit(*admin_, {{"/a.txt", "a"}}, "Artwork");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(lost.FSName, kSecondary);
  Push(*otherUser, BeginSubmit(*otherUser, {{"/d.txt", "b"}}, "Artwork"), {{"/d.txt", "b"}});
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(admin_->RequestChangeLists("Artwork", "main", 0).ChangeLists.value_or(ChangeListArray()).empty());
  secondary_->Shutdown();
  StartSecondary();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return admin_->RequestChangeLists("Artwork", "main", 0).ChangeLists.value_or(ChangeListArray()).size() == 1;
      },
      60s));
}

}  // namespace
}  // namespace tavrin::testing
