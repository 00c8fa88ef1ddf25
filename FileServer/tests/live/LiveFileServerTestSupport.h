#pragma once
// A live server with FS-DEFAULT in this process, an administrator logged in through the protocol
// client, the repository "Game", further file servers declared on the server, and submissions
// pushed to FS-DEFAULT (the repository's primary) through the push test client.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Client/TavrinClient.h"
#include "Common/files/UtilsPaths.h"
#include "Common/tests/FileStreamTestSupport.h"
#include "FileServer/TavrinFileServer.h"
#include "Server/tests/fileserver/DefaultFileServerTestSupport.h"
#include "TestSupport/PushTestClient.h"

namespace tavrin::testing {

// The regular files below a folder, by path relative to it ("/" separators); empty when missing.
inline std::set<std::string> FilesBelow(const fs::path& folder) {
  std::set<std::string> files;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return files;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (it->is_regular_file()) files.insert(it->path().lexically_relative(folder).generic_string());
  return files;
}

class LiveFileServerTest : public DefaultFileServerTest {
 protected:
  void SetUp() override {
    DefaultFileServerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitUntil([&] { return server_->FileServers().GetFSConnectionByName("FS-DEFAULT") != nullptr; }, 30s));
    admin_ = std::make_unique<TavrinClient>();
    admin_->Initialize("live-admin", ServerEndpoint());
    admin_->Login(kAdmin, Crypto::GenerateTavrinKey(kPassword), false, certificate_, nullptr, {}, 300000,
                  ServerThumbprint());
    ASSERT_TRUE(admin_->IsLoggedIn());
    ASSERT_EQ(admin_->CreateRepository("Game").Code, ResultCode::Ok);
    fs::create_directories(folder_ / "work");
  }
  void TearDown() override {
    for (auto& fileServer : fileServers_) fileServer->Shutdown();
    fileServers_.clear();
    if (admin_) admin_->LogOut("done");
    admin_.reset();
    DefaultFileServerTest::TearDown();
  }

  std::string ServerEndpoint() const { return "127.0.0.1:" + std::to_string(server_->ListeningPort()); }
  std::string ServerThumbprint() const { return server_->ServerCertificate().Sha256Thumbprint(); }
  std::string PrimaryBinding() const { return "127.0.0.1:" + std::to_string(fileServer_->ListeningPort()); }
  std::string ServerRoot() const { return (folder_ / "servers" / "TEST").string() + "/"; }

  // Declares a file server on the server and gives it the access to each repository.
  void Declare(const std::string& name, const std::string& password, bool backup,
               const std::vector<std::pair<std::string, FileServerAccess>>& accesses) {
    FileServerInfo info;
    info.Name = name;
    info.BackupServer = backup;
    info.Endpoints = NullableStringList{std::string("127.0.0.1:0")};
    ASSERT_EQ(admin_->CreateFSInfo(info, password).Code, ResultCode::Ok);
    for (const auto& [repository, access] : accesses)
      ASSERT_EQ(admin_->SetFSAccessToRepository(name, repository, access).Code, ResultCode::Ok);
  }

  // Starts a declared file server in this process, reaching FS-DEFAULT through its binding.
  TavrinFileServer& StartInProcess(const std::string& name, const std::string& password) {
    fileServers_.push_back(std::make_unique<TavrinFileServer>());
    TavrinFileServer& fileServer = *fileServers_.back();
    TavrinFileServer::InitParams params;
    params.Name = name;
    params.Password = password;
    params.OwnEndpoint = "127.0.0.1:0";
    params.BindAddress = "127.0.0.1";
    params.ServerEndpoint = ServerEndpoint();
    params.BaseFolder = (folder_ / "others").string();
    params.ExpectedServerSha256Thumbprint = ServerThumbprint();
    EXPECT_TRUE(fileServer.Initialize(params));
    OrderedMap<std::string, std::string> bindings;
    bindings["FS-DEFAULT"] = PrimaryBinding();
    fileServer.UpdateFSBindings(bindings);
    return fileServer;
  }

  std::string Local(const std::string& name) const { return (folder_ / "work" / name).string(); }

  // Submits adds or edits of (repository path, local file) to branch main of the repository as one
  // change list and pushes the files to FS-DEFAULT.
  void Submit(const std::vector<std::pair<std::string, std::string>>& changes, const std::string& repository = "Game") {
    FileOperationList list;
    list.FileOps = FileOperationArray();
    for (const auto& [path, local] : changes) {
      const std::uint32_t revision = revisions_[repository + path];
      list.FileOps->push_back(std::make_shared<FileOperation>(
          repository, "main", 1, "ws-1", path, Utils::GenerateUID(path), revision ? "edit" : "add", revision));
    }
    FileOpResult opened = admin_->FileOp(repository, "main", list);
    ASSERT_EQ(opened.Code, ResultCode::Ok) << opened.ToString();
    std::vector<FileOperationSubmitInfo> infos;
    std::vector<PushTestClient::File> files;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const std::uint32_t revision = revisions_[repository + changes[i].first] + 1;
      infos.emplace_back((*opened.FileOpsToAdd)[i]->SID, revision,
                         static_cast<std::int64_t>(fs::file_size(Local(changes[i].second))), 0);
      files.push_back({changes[i].second, changes[i].first, revision});
    }
    SubmitFileOpsResult submitted = admin_->SubmitFileOperations("ws-1", repository, "main", "change", infos);
    ASSERT_EQ(submitted.Code, ResultCode::Ok) << submitted.ToString();
    ASSERT_TRUE(submitted.FTContract);
    const FileServerPushContractRequest& contract = *submitted.FTContract;
    PushTestClient pusher(certificate_);
    ASSERT_TRUE(pusher.Connect("127.0.0.1", fileServer_->ListeningPort(),
                               contract.FileServerCertificateSha256Thumbprint.value_or(""), contract.Id, kAdmin));
    ASSERT_EQ(pusher.PushFiles(contract.Id, (folder_ / "work").string() + "/", files), ResultCode::Ok);
    ASSERT_TRUE(WaitUntil(
        [&] { return admin_->QuerySubmissionProgress(repository, "main", contract.Id).ActualResult == ResultCode::Ok; },
        30s));
    for (const auto& change : changes) ++revisions_[repository + change.first];
  }

  // Every change list of branch main of the repository, oldest first.
  std::vector<std::shared_ptr<ChangeList>> ChangeLists(const std::string& repository = "Game") {
    const RequestChangeListsResult lists = admin_->RequestChangeLists(repository, "main", 0);
    EXPECT_TRUE(lists.Succeeded() && lists.ChangeLists) << lists.ToString();
    std::vector<std::shared_ptr<ChangeList>> result;
    for (const auto& list : lists.ChangeLists.value_or(ChangeListArray()))
      if (list) result.push_back(list);
    return result;
  }

  // The depot name of a revision of branch main.
  static std::string DepotName(const std::string& repository, const std::string& path, std::uint32_t revision) {
    return Utils::ToLowerInvariant("TEST/repos/" + repository + "/main" + path + "," + std::to_string(revision));
  }

  X509Certificate certificate_ = Crypto::GenerateSelfSignedCertificate();
  std::unique_ptr<TavrinClient> admin_;
  std::vector<std::unique_ptr<TavrinFileServer>> fileServers_;
  std::map<std::string, std::uint32_t> revisions_;  // "<repository><path>" -> latest revision
};

}  // namespace tavrin::testing
