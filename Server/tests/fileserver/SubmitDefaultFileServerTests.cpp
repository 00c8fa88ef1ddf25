// A submission pushed to the default file server that runs in the server's process becomes a
// change list, with the file server's MD5 of the upload.
#include <gtest/gtest.h>

#include <fstream>

#include "Client/TavrinClient.h"
#include "Common/UtilsPaths.h"
#include "FileServer/tests/PushTestClient.h"
#include "Server/Branch.h"
#include "Server/tests/fileserver/DefaultFileServerTestSupport.h"

namespace tavrin::testing {
namespace {

TEST_F(DefaultFileServerTest, APushToTheDefaultFileServerBecomesAChangeList) {
  const auto statuses = Statuses();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "FS-DEFAULT initialized"), statuses.end());
  ASSERT_NE(fileServer_, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return server_->FileServers().GetFSConnectionByName("FS-DEFAULT") != nullptr; }, 30s))
      << "FS-DEFAULT registers its callback connection";

  const X509Certificate certificate = Crypto::GenerateSelfSignedCertificate();
  TavrinClient client;
  client.Initialize("submitter", "127.0.0.1:" + std::to_string(server_->ListeningPort()));
  ASSERT_EQ(client.Login(kAdmin, Crypto::GenerateTavrinKey(kPassword), false, certificate, nullptr, {}, 300000,
                         server_->ServerCertificate().Sha256Thumbprint())
                .Code,
            ResultCode::Ok);
  ASSERT_EQ(client.CreateRepository("Game").Code, ResultCode::Ok);

  const fs::path local = folder_ / "work";
  fs::create_directories(local);
  std::ofstream(local / "a.txt") << "hello, depot";
  FileOperationList list;
  list.FileOps = FileOperationArray{std::make_shared<FileOperation>("Game", "main", 1, "ws-1", "/a.txt",
                                                                   Utils::GenerateUID("/a.txt"), "add", 0)};
  FileOpResult opened = client.FileOp("Game", "main", list);
  ASSERT_EQ(opened.Code, ResultCode::Ok) << opened.ToString();
  const std::uint64_t id = opened.FileOpsToAdd->front()->SID;

  SubmitFileOpsResult submitted =
      client.SubmitFileOperations("ws-1", "Game", "main", "first", {FileOperationSubmitInfo(id, 1, 12, 0)});
  ASSERT_EQ(submitted.Code, ResultCode::Ok) << submitted.ToString();
  ASSERT_TRUE(submitted.FTContract);
  const FileServerPushContractRequest& contract = *submitted.FTContract;
  EXPECT_EQ(contract.FSName, "FS-DEFAULT");
  EXPECT_EQ(contract.ClientCertificateSha256Thumbprint, certificate.Sha256Thumbprint());

  PushTestClient pusher(certificate);
  ASSERT_TRUE(pusher.Connect("127.0.0.1", fileServer_->ListeningPort(),
                             contract.FileServerCertificateSha256Thumbprint.value_or(""), contract.Id, kAdmin));
  EXPECT_EQ(pusher.PushFiles(contract.Id, local.string() + "/", {{"a.txt", "/a.txt", 1}}), ResultCode::Ok);

  ASSERT_TRUE(WaitUntil(
      [&] { return client.QuerySubmissionProgress("Game", "main", contract.Id).ActualResult == ResultCode::Ok; }, 30s));
  const fs::path file = fs::path(server_->RootPath()) / "Repos/Game/Branches/main/ChangeLists" /
                        Branch::ChangeListFileRelativePath(submitted.AssignedId);
  auto cl = Utils::LoadAndDeserializeFromFile<ChangeList>(file.string(), std::nullopt, false);
  ASSERT_TRUE(cl) << file;
  ASSERT_EQ(cl->O->size(), 1u);
  EXPECT_NE((*cl->O)[0]->MD5, UInt128(0)) << "the file server's MD5 of the upload";
  client.LogOut("done");
}

}  // namespace
}  // namespace tavrin::testing
