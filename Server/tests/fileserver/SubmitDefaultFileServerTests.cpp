// A submission pushed to the default file server that runs in the server's process becomes a
// change list, with the file server's MD5 of the upload.
#include <gtest/gtest.h>

#include <fstream>

#include "Client/TavrinClient.h"
#include "Common/files/UtilsPaths.h"
#include "FileServer/FileServerDepot.h"
#include "FileServer/FileServerHost.h"
#include "FileServer/tests/PushTestClient.h"
#include "Server/repository/Branch.h"
#include "Server/tests/fileserver/DefaultFileServerTestSupport.h"

namespace tavrin::testing {
namespace {

// Takes file adds from pending operations to a stored change list and compares what was stored
// with what was pushed. Both tests log in, create the repository, open the adds, submit them, push
// the bytes and poll the progress until it is Ok; only then do they read the change list from
// disk. The order is fixed because each step needs an id from an earlier one: the SIDs of the
// opened operations, the contract's id for the push, the assigned id for the change list's path.
// The first test sends one file; the second sends 201, restarts the server and checks the depot
// and the head revision again.
TEST_F(DefaultFileServerTest, APushToTheDefaultFileServerBecomesAChangeList) {
  const auto statuses = Statuses();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "FS-DEFAULT initialized"), statuses.end());
  ASSERT_NE(fileServer_, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return server_->FileServers().GetFSConnectionByName("FS-DEFAULT") != nullptr; }, 30s))
      << "FS-DEFAULT registers its callback connection";

  const X509Certificate certificate = Crypto::GenerateSelfSignedCertificate();
  TavrinClient client;
  client.Initialize("submitter", "127.0.0.1:" + std::to_string(server_->ListeningPort()));
  ASSERT_EQ(client
                .Login(kAdmin, Crypto::GenerateTavrinKey(kPassword), false, certificate, nullptr, {}, 300000,
                       server_->ServerCertificate().Sha256Thumbprint())
                .Code,
            ResultCode::Ok);
  ASSERT_EQ(client.CreateRepository("Game").Code, ResultCode::Ok);

  const fs::path local = folder_ / "work";
  fs::create_directories(local);
  std::ofstream(local / "a.txt") << "hello, depot";
  FileOperationList list;
  list.FileOps = FileOperationArray{
      std::make_shared<FileOperation>("Game", "main", 1, "ws-1", "/a.txt", Utils::GenerateUID("/a.txt"), "add", 0)};
  FileOpResult opened = client.FileOp("Game", "main", list);
  ASSERT_EQ(opened.Code, ResultCode::Ok) << opened.ToString();
  const std::uint64_t id = opened.FileOpsToAdd->front()->SID;

  // The size 12 is the length of "hello, depot". The MD5 is given as 0, so the nonzero MD5
  // expected in the change list at the end cannot be the client's value.
  SubmitFileOpsResult submitted =
      client.SubmitFileOperations("ws-1", "Game", "main", "first", {FileOperationSubmitInfo(id, 1, 12, 0)});
  ASSERT_EQ(submitted.Code, ResultCode::Ok) << submitted.ToString();
  ASSERT_TRUE(submitted.FTContract);
  const FileServerPushContractRequest& contract = *submitted.FTContract;
  EXPECT_EQ(contract.FSName, "FS-DEFAULT");
  // The push client below is built from this same certificate, the one used at login.
  EXPECT_EQ(contract.ClientCertificateSha256Thumbprint, certificate.Sha256Thumbprint());
  EXPECT_FALSE(contract.AuthKey) << "the file server's own key is not the client's to know; the push works without it";

  PushTestClient pusher(certificate);
  ASSERT_TRUE(pusher.Connect("127.0.0.1", fileServer_->ListeningPort(),
                             contract.FileServerCertificateSha256Thumbprint.value_or(""), contract.Id, kAdmin));
  EXPECT_EQ(pusher.PushFiles(contract.Id, local.string() + "/", {{"a.txt", "/a.txt", 1}}), ResultCode::Ok);

  ASSERT_TRUE(WaitUntil(
      [&] { return client.QuerySubmissionProgress("Game", "main", contract.Id).ActualResult == ResultCode::Ok; }, 30s));
  // The id was assigned at submission, before any byte was uploaded, so the path is known early,
  // but the file is read only after the progress turned Ok.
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

namespace tavrin::testing {
namespace {

// Many small files and one large one pushed in one submission: the change list holds every file at
// revision 1 with the MD5 of its bytes, the depot holds those bytes, and after a restart the
// server still knows the head revisions and the file server its depot.
TEST_F(DefaultFileServerTest, ALargeSubmissionLandsInTheDepotAndSurvivesARestart) {
  ASSERT_TRUE(WaitUntil([&] { return server_->FileServers().GetFSConnectionByName("FS-DEFAULT") != nullptr; }, 30s));
  const X509Certificate certificate = Crypto::GenerateSelfSignedCertificate();
  // Held by pointer so that this client can be destroyed before the restart and a fresh one
  // created after it.
  auto client = std::make_unique<TavrinClient>();
  client->Initialize("submitter", "127.0.0.1:" + std::to_string(server_->ListeningPort()));
  ASSERT_EQ(client
                ->Login(kAdmin, Crypto::GenerateTavrinKey(kPassword), false, certificate, nullptr, {}, 300000,
                        server_->ServerCertificate().Sha256Thumbprint())
                .Code,
            ResultCode::Ok);
  ASSERT_EQ(client->CreateRepository("Game").Code, ResultCode::Ok);

  // 200 small files and one of 8 MiB that crosses several transfer blocks.
  const fs::path local = folder_ / "work";
  fs::create_directories(local / "small");
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) {
    names.push_back("small/f" + std::to_string(i) + ".txt");
    // Sizes and hashes are later taken from the file on disk, so a platform that translates the
    // newline does not upset the comparison.
    std::ofstream(local / names.back()) << "small file number " << i << "\n";
  }
  // The list now has 201 names, f0 to f199 and the large file; the counts below are compared with
  // its size.
  names.push_back("large.bin");
  {
    std::vector<char> bytes(8u << 20);
    // A xorshift generator with a fixed seed gives the same 8,388,608 bytes on each run. The seed
    // must not be zero, since shifts and XORs of zero stay zero and the file would hold only zero
    // bytes.
    std::uint32_t x = 2463534242u;
    for (char& b : bytes) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = static_cast<char>(x);
    }
    std::ofstream(local / "large.bin", std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  FileOperationList list;
  for (const auto& name : names) {
    const std::string path = "/" + name;
    list.FileOps->push_back(
        std::make_shared<FileOperation>("Game", "main", 1, "ws-1", path, Utils::GenerateUID(path), "add", 0));
  }
  FileOpResult opened = client->FileOp("Game", "main", list);
  ASSERT_EQ(opened.Code, ResultCode::Ok) << opened.ToString();
  // The submission and the push list are both built from these returned operations, so a missing
  // one would drop its file from both.
  ASSERT_EQ(opened.FileOpsToAdd->size(), names.size());

  // Keyed by repository path, so the later checks do not depend on the order in which operations
  // come back.
  std::map<std::string, UInt128> md5OfPath;
  std::vector<FileOperationSubmitInfo> infos;
  std::vector<PushTestClient::File> files;
  for (const auto& op : *opened.FileOpsToAdd) {
    // Dropping the leading slash turns "/small/f0.txt" into "small/f0.txt". With the slash kept,
    // joining it to the local folder would discard that folder, because an absolute path replaces
    // what stands before it.
    const std::string name = op->F->substr(1);
    const std::string onDisk = (local / name).string();
    md5OfPath[std::string(*op->F)] = Utils::CalculateMD5(onDisk);
    infos.emplace_back(op->SID, 1, static_cast<std::int64_t>(fs::file_size(onDisk)), md5OfPath[std::string(*op->F)]);
    files.push_back({name, *op->F, 1});
  }
  SubmitFileOpsResult submitted = client->SubmitFileOperations("ws-1", "Game", "main", "many files", infos);
  ASSERT_EQ(submitted.Code, ResultCode::Ok) << submitted.ToString();
  ASSERT_TRUE(submitted.FTContract);
  const FileServerPushContractRequest& contract = *submitted.FTContract;
  // The contract has to ask for each of the files, the large one included.
  ASSERT_EQ(contract.FilesToTransfer->size(), names.size());

  PushTestClient pusher(certificate);
  ASSERT_TRUE(pusher.Connect("127.0.0.1", fileServer_->ListeningPort(),
                             contract.FileServerCertificateSha256Thumbprint.value_or(""), contract.Id, kAdmin));
  ASSERT_EQ(pusher.PushFiles(contract.Id, local.string() + "/", files), ResultCode::Ok);
  ASSERT_TRUE(WaitUntil(
      [&] { return client->QuerySubmissionProgress("Game", "main", contract.Id).ActualResult == ResultCode::Ok; },
      60s));

  const fs::path clFile = fs::path(server_->RootPath()) / "Repos/Game/Branches/main/ChangeLists" /
                          Branch::ChangeListFileRelativePath(submitted.AssignedId);
  auto cl = Utils::LoadAndDeserializeFromFile<ChangeList>(clFile.string(), std::nullopt, false);
  ASSERT_TRUE(cl) << clFile;
  EXPECT_EQ(cl->D, "many files");
  // The count is checked first because the loop below would pass without testing anything on an
  // empty list.
  ASSERT_EQ(cl->O->size(), names.size());
  const fs::path depotRoot = folder_ / "fs" / "FS-DEFAULT";
  for (const auto& op : *cl->O) {
    SCOPED_TRACE(op->F.value_or(""));
    EXPECT_EQ(op->R, 1u);
    EXPECT_EQ(op->MD5, md5OfPath[std::string(*op->F)]) << "the file server's MD5 of the upload";
    // The expected hash was taken from the working file before the push; it is compared with the
    // recorded MD5 above and here with a fresh hash of the depot's file.
    const fs::path stored = depotRoot / FileServerDepot::RevisionPath("TEST", "Game", "main", *op->F, 1);
    EXPECT_EQ(Utils::CalculateMD5(stored.string()), md5OfPath[std::string(*op->F)]) << stored;
  }
  // The client logs out and is destroyed while the server it is connected to still runs.
  client->LogOut("done");
  client.reset();

  Restart();
  // A fatal assertion inside a helper returns only from that helper, so the test has to stop
  // itself here.
  if (HasFatalFailure()) return;
  // The connection has to be waited for again after the restart.
  ASSERT_TRUE(WaitUntil([&] { return server_->FileServers().GetFSConnectionByName("FS-DEFAULT") != nullptr; }, 30s));
  ASSERT_NE(fileServer_, nullptr);
  // The depot object is asked directly, for the large file and for the first and last of the small
  // ones.
  FileServerDepot& depot = fileServer_->Host()->Depot();
  for (const std::string path : {"/large.bin", "/small/f0.txt", "/small/f199.txt"})
    EXPECT_TRUE(depot.FindFileRevision(
        FileServerDepot::DepotId(FileServerDepot::RevisionPath("TEST", "Game", "main", path, 1))))
        << path << " is in the depot the file server scanned";

  // The head of /large.bin is revision 1 after the restart: an edit based on it must be submitted
  // as revision 2, so one claiming revision 1 is refused.
  client = std::make_unique<TavrinClient>();
  // The port is read again from the server that runs after the restart.
  client->Initialize("submitter", "127.0.0.1:" + std::to_string(server_->ListeningPort()));
  ASSERT_EQ(client
                ->Login(kAdmin, Crypto::GenerateTavrinKey(kPassword), false, certificate, nullptr, {}, 300000,
                        server_->ServerCertificate().Sha256Thumbprint())
                .Code,
            ResultCode::Ok);
  FileOperationList edit;
  // The last argument is the revision the edit is based on: 1 here, where the adds passed 0.
  edit.FileOps->push_back(std::make_shared<FileOperation>("Game", "main", 1, "ws-1", "/large.bin",
                                                          Utils::GenerateUID("/large.bin"), "edit", 1));
  FileOpResult editing = client->FileOp("Game", "main", edit);
  ASSERT_EQ(editing.Code, ResultCode::Ok) << editing.ToString();
  ASSERT_TRUE(editing.FileOpsToAdd && !editing.FileOpsToAdd->empty()) << editing.ToString();
  // The refusal is expected from the submit call itself, so nothing is pushed, and the size 1 and
  // MD5 0 do not describe the real file.
  SubmitFileOpsResult stale = client->SubmitFileOperations(
      "ws-1", "Game", "main", "stale", {FileOperationSubmitInfo(editing.FileOpsToAdd->front()->SID, 1, 1, 0)});
  ASSERT_NE(stale.Code, ResultCode::Ok);
  // One operation was submitted, so exactly one error is expected; the list is checked for
  // presence before its size and first entry are read.
  ASSERT_TRUE(stale.Errors && stale.Errors->size() == 1u) << stale.ToString();
  EXPECT_EQ((*stale.Errors)[0].ErrorCode, ResultCode::FileNotAtHeadRevision);
  client->LogOut("done");
}

}  // namespace
}  // namespace tavrin::testing
