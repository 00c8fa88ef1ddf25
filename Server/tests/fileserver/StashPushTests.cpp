// A stash with files is registered only once its files reached the default file server, which
// reports the upload under the contract's stash GUID; a failed upload leaves no stash behind.
#include <gtest/gtest.h>

#include <fstream>

#include "Client/TavrinClient.h"
#include "Common/files/UtilsPaths.h"
#include "FileServer/FileServerHost.h"
#include "FileServer/tests/PushTestClient.h"
#include "Server/tests/fileserver/DefaultFileServerTestSupport.h"

namespace tavrin::testing {
namespace {

// Takes a stash from submission to upload to read-back over two connections: the client sends it
// to the server and gets a contract, then a push client delivers the file to the file server under
// that contract's id. The input is an edit of one file at revision 3 whose repository and
// workspace paths, and so both UIDs, are equal. The checks that nothing is listed have to stay
// ahead of the push. After it, the test polls the submission progress before reading the stash
// back.
StashChangeList StashOfOneEdit(const std::string& file) {
  StashChangeList stash;
  stash.GUID = "workspace-guid";
  stash.User = kAdmin;
  stash.Workspace = "ws-1";
  stash.Description = "half done";
  RepositoryMap map;
  map.Name = "Game-main";
  map.Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
  stash.RepositoryMap = map;
  auto op = std::make_shared<StashChangeList::Operation>();
  op->Repository = "Game";
  op->Branch = "main";
  op->File = file;
  op->RUID = Utils::GenerateUID(file);
  op->WorkspaceFile = file;
  op->WUID = Utils::GenerateUID(file);
  op->Op = "edit";
  op->R = 3;
  op->FS = 12;
  stash.StashOperations = StashChangeList::OperationList{op};
  return stash;
}

TEST_F(DefaultFileServerTest, AStashIsRegisteredOnceItsFilesReachedTheDefaultFileServer) {
  ASSERT_NE(fileServer_, nullptr);
  // The file server connects back in its own time, so the lookup is polled; the contract checked
  // below has to name this connection.
  ASSERT_TRUE(WaitUntil([&] { return server_->FileServers().GetFSConnectionByName("FS-DEFAULT") != nullptr; }, 30s));
  const X509Certificate certificate = Crypto::GenerateSelfSignedCertificate();
  TavrinClient client;
  client.Initialize("stasher", "127.0.0.1:" + std::to_string(server_->ListeningPort()));
  ASSERT_EQ(client
                .Login(kAdmin, Crypto::GenerateTavrinKey(kPassword), false, certificate, nullptr, {}, 300000,
                       server_->ServerCertificate().Sha256Thumbprint())
                .Code,
            ResultCode::Ok);
  const fs::path local = folder_ / "work";
  fs::create_directories(local);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the push reads the file.
  std::ofstream(local / "a.txt") << "hello, stash";

  SubmitFileOpsResult submitted = client.SubmitStash(StashOfOneEdit("/a.txt"), false);
  ASSERT_EQ(submitted.Code, ResultCode::Ok) << submitted.ToString();
  ASSERT_TRUE(submitted.FTContract);
  const FileServerPushContractRequest& contract = *submitted.FTContract;
  EXPECT_EQ(contract.FSName, "FS-DEFAULT");
  EXPECT_FALSE(contract.AuthKey);
  EXPECT_EQ(contract.Repository, "Stash");
  EXPECT_EQ(contract.Branch, "Stash");
  EXPECT_EQ(contract.ChangeListId, 0u);
  ASSERT_TRUE(contract.StashGUID);
  // The stash was sent with "workspace-guid", which is not GUID text, so a value that parses shows
  // the contract carries a different one.
  EXPECT_TRUE(Guid::Parse(*contract.StashGUID)) << *contract.StashGUID;
  ASSERT_EQ(contract.FilesToTransfer->size(), 1u);
  EXPECT_EQ(contract.FilesToTransfer->front().FUID, Utils::GenerateUID("/a.txt"));
  // Revision 3 is the R of the submitted operation; the push below has to name the same path and
  // revision.
  EXPECT_EQ(contract.FilesToTransfer->front().Revision, 3u);
  EXPECT_EQ(client.QueryStashSubmissionProgress(contract.Id).ActualResult, ResultCode::FileTransferContinue);
  // An absent list and an empty one both count as nothing registered.
  EXPECT_FALSE(client.QueryStashChanged(0).StashGUIDs.value_or(StringList()).size())
      << "nothing is registered before the upload";

  PushTestClient pusher(certificate);
  ASSERT_TRUE(pusher.Connect("127.0.0.1", fileServer_->ListeningPort(),
                             contract.FileServerCertificateSha256Thumbprint.value_or(""), contract.Id, kAdmin));
  EXPECT_EQ(pusher.PushFiles(contract.Id, local.string() + "/", {{"a.txt", "/a.txt", 3}}), ResultCode::Ok);
  ASSERT_TRUE(
      WaitUntil([&] { return client.QueryStashSubmissionProgress(contract.Id).ActualResult == ResultCode::Ok; }, 30s));

  QueryStashChangedResult listed = client.QueryStashChanged(0);
  // Comparing whole lists also rules out a second entry, such as one under the GUID the client
  // sent.
  EXPECT_EQ(listed.StashGUIDs, StringList{*contract.StashGUID});
  QueryStashResult fetched = client.QueryStash({*contract.StashGUID});
  ASSERT_EQ(fetched.StashesAsJson->size(), 1u);
  auto stash = Utils::DeserializeFromJsonString<StashChangeList>(fetched.StashesAsJson->front());
  ASSERT_TRUE(stash);
  EXPECT_EQ(stash->Id, submitted.AssignedId);
  EXPECT_TRUE(fs::exists(fs::path(server_->RootPath()) / "Stashes" / (*contract.StashGUID + ".json")));
  client.LogOut("done");
}

}  // namespace
}  // namespace tavrin::testing
