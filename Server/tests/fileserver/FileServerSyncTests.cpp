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
  std::uint64_t LatestChangeList() {
    const RequestChangeListsResult lists = admin_->RequestChangeLists("Game", "main", 0);
    EXPECT_TRUE(lists.Succeeded() && lists.ChangeLists && !lists.ChangeLists->empty()) << lists.ToString();
    return lists.ChangeLists && !lists.ChangeLists->empty() && lists.ChangeLists->back() ? lists.ChangeLists->back()->Id
                                                                                          : 0;
  }
  std::uint64_t SecondaryClid() { return secondary_->GetLatestAvailableCLIDFromBranch("TEST", "Game", "main"); }

  // Submits adds/edits of (path, local file) as one change list and pushes them to FS-DEFAULT.
  void Submit(const std::vector<std::pair<std::string, std::string>>& changes) {
    FileOperationList list;
    list.FileOps = FileOperationArray();
    for (const auto& [path, local] : changes)
      list.FileOps->push_back(std::make_shared<FileOperation>("Game", "main", 1, "ws-1", path, Utils::GenerateUID(path),
                                                              revisions_[path] ? "edit" : "add", revisions_[path]));
    FileOpResult opened = admin_->FileOp("Game", "main", list);
    ASSERT_EQ(opened.Code, ResultCode::Ok) << opened.ToString();
    std::vector<FileOperationSubmitInfo> infos;
    std::vector<PushTestClient::File> files;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const std::uint32_t revision = revisions_[changes[i].first] + 1;
      infos.emplace_back((*opened.FileOpsToAdd)[i]->SID, revision,
                         static_cast<std::int64_t>(fs::file_size(Local(changes[i].second))), 0);
      files.push_back({changes[i].second, changes[i].first, revision});
    }
    SubmitFileOpsResult submitted = admin_->SubmitFileOperations("ws-1", "Game", "main", "change", infos);
    ASSERT_EQ(submitted.Code, ResultCode::Ok) << submitted.ToString();
    ASSERT_TRUE(submitted.FTContract);
    const FileServerPushContractRequest& contract = *submitted.FTContract;
    PushTestClient pusher(certificate_);
    ASSERT_TRUE(pusher.Connect("127.0.0.1", fileServer_->ListeningPort(),
                               contract.FileServerCertificateSha256Thumbprint.value_or(""), contract.Id, kAdmin));
    ASSERT_EQ(pusher.PushFiles(contract.Id, (folder_ / "work").string() + "/", files), ResultCode::Ok);
    ASSERT_TRUE(WaitUntil(
        [&] { return admin_->QuerySubmissionProgress("Game", "main", contract.Id).ActualResult == ResultCode::Ok; },
        30s));
    for (const auto& change : changes) ++revisions_[change.first];
  }

  X509Certificate certificate_ = Crypto::GenerateSelfSignedCertificate();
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
  EXPECT_TRUE(SyncTextSeen("Syncing repository 'Game', branch 'main', revision #" + std::to_string(first) + ", file 2/2"))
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
  ASSERT_TRUE(WaitUntil([&] { return SyncTextSeen("Failed to sync repository 'Game', branch 'main', revision #" + std::to_string(submitted) + ": ",
                                          "Result=FileTransferError"); },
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

}  // namespace
}  // namespace tavrin::testing
