// Attachments of a submitted change list pushed to the default file server: the record appears
// once the file server reports the upload, is followed through the branch's attachment time stamp,
// comes back byte for byte under a pull contract, and is removed by a deletion.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "Client/TavrinClient.h"
#include "Common/files/UtilsPaths.h"
#include "FileServer/FileServerHost.h"
#include "FileServer/tests/PullTestClient.h"
#include "FileServer/tests/PushTestClient.h"
#include "Server/repository/Branch.h"
#include "Server/tests/fileserver/DefaultFileServerTestSupport.h"
#include "TavrinSCM/admin/AdminRequests.h"

namespace tavrin::testing {
namespace {

// Follows attachments from upload to deletion with a client logged in to a server and its default
// file server. SetUp submits a change list of one file, whose id the tests use as clid_. An upload
// takes two steps: the server hands out a contract, then Push sends the bytes to the file server
// under it and waits until the server reports the contract complete, after which Listed shows the
// record. Pulls likewise start with a request to the server and fetch the bytes from the file
// server. The fixture's client is the administrator; the access tests log in further clients with
// fewer rights.
std::string ReadAll(const fs::path& path) {
  // Binary mode keeps the line ends as stored, so that the comparison with the uploaded text is
  // exact.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AttachmentTest : public DefaultFileServerTest {
 protected:
  void SetUp() override {
    DefaultFileServerTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before the server is used.
    if (HasFatalFailure()) return;
    // The file server's connection can appear after the server has started, and the submission
    // below needs it for its push contract.
    ASSERT_TRUE(WaitUntil([&] { return server_->FileServers().GetFSConnectionByName("FS-DEFAULT") != nullptr; }, 30s));
    client_.Initialize("attacher", "127.0.0.1:" + std::to_string(server_->ListeningPort()));
    ASSERT_EQ(client_
                  .Login(kAdmin, Crypto::GenerateTavrinKey(kPassword), false, certificate_, nullptr, {}, 300000,
                         server_->ServerCertificate().Sha256Thumbprint())
                  .Code,
              ResultCode::Ok);
    // The branch main is used from here on without being created, as it comes with the new
    // repository.
    ASSERT_EQ(client_.CreateRepository("Game").Code, ResultCode::Ok);
    local_ = folder_ / "work";
    fs::create_directories(local_);
    // The unnamed stream is destroyed at the end of the statement, which writes the file out
    // before it is pushed. The text is 12 bytes long, the size given to the submission below.
    std::ofstream(local_ / "a.txt") << "hello, depot";
    FileOperationList list;
    list.FileOps = FileOperationArray{
        std::make_shared<FileOperation>("Game", "main", 1, "ws-1", "/a.txt", Utils::GenerateUID("/a.txt"), "add", 0)};
    // Opening the file comes first because the submission names the operation by the SID that this
    // result assigns.
    FileOpResult opened = client_.FileOp("Game", "main", list);
    ASSERT_EQ(opened.Code, ResultCode::Ok) << opened.ToString();
    SubmitFileOpsResult submitted = client_.SubmitFileOperations(
        "ws-1", "Game", "main", "first", {FileOperationSubmitInfo(opened.FileOpsToAdd->front()->SID, 1, 12, 0)});
    ASSERT_EQ(submitted.Code, ResultCode::Ok) << submitted.ToString();
    // The change list's own file must reach the file server too; the submission alone only yields
    // the contract for it.
    Push(*submitted.FTContract, "a.txt", "/a.txt", 1);
    clid_ = submitted.AssignedId;
  }
  void TearDown() override {
    // Logs out before the base fixture is taken down, while there is still a server to log out
    // from.
    client_.LogOut("done");
    DefaultFileServerTest::TearDown();
  }

  // Pushes one local file under the contract and waits until the server took the completion.
  void Push(const FileServerPushContractRequest& contract, const std::string& localName, const std::string& name,
            std::uint32_t revision) {
    // Uses the certificate the client logged in with, so both connections present the same one.
    PushTestClient pusher(certificate_);
    // The contract supplies the file server's thumbprint to pin, and its id serves as the session
    // to connect under.
    ASSERT_TRUE(pusher.Connect("127.0.0.1", fileServer_->ListeningPort(),
                               contract.FileServerCertificateSha256Thumbprint.value_or(""), contract.Id, kAdmin));
    ASSERT_EQ(pusher.PushFiles(contract.Id, local_.string() + "/", {{localName, name, revision}}), ResultCode::Ok);
    // The end of the push is known to the file server first and reaches the server separately, so
    // the result is polled. Without this wait a test could list attachments before the record
    // exists.
    ASSERT_TRUE(WaitUntil(
        [&] { return client_.QuerySubmissionProgress("Game", "main", contract.Id).ActualResult == ResultCode::Ok; },
        30s));
  }

  // Gives an empty list alike when there are no attachments at all, when the change list is not
  // among them and when its entry is null. A refused request also fails the test, so an empty
  // result cannot hide it.
  std::vector<ChangeListAttachment> Listed() {
    RequestChangeListAttachmentsResult listed = client_.RequestChangeListAttachments("Game", "main", {clid_});
    EXPECT_EQ(listed.Code, ResultCode::Ok) << listed.ToString();
    if (!listed.Attachments) return {};
    const auto* records = listed.Attachments->Find(clid_);
    // Find can return null, and the entry it points to can be null as well, hence the two checks
    // before the list is copied.
    return records && *records ? **records : std::vector<ChangeListAttachment>{};
  }

  // Made once for each test and used for log-in, push and pull alike.
  X509Certificate certificate_ = Crypto::GenerateSelfSignedCertificate();
  TavrinClient client_;
  fs::path local_;
  std::uint64_t clid_ = 0;
};

TEST_F(AttachmentTest, AnUploadBecomesARecordThatComesBackAndIsDeleted) {
  const std::string text = "build log line 1\nbuild log line 2\n";
  // Written in binary so that the file holds exactly text.size() bytes, the size announced to the
  // server below, on platforms that translate line ends as well.
  std::ofstream(local_ / "report.txt", std::ios::binary) << text;
  // Taken before the upload as the time stamp to compare with: the later query asks what has
  // changed since then.
  const QueryChangeListAttachmentsChangedResult before = client_.QueryChangeListAttachmentsChanged("Game", "main", 0);
  ASSERT_EQ(before.Code, ResultCode::Ok);

  // The name is given in mixed case on purpose. The contract and the record's key hold it in lower
  // case, while the record keeps the original spelling beside them.
  SubmitChangeListAttachmentResult added =
      client_.SubmitChangeListAttachment("Game", "main", clid_, "Report.TXT", static_cast<std::int64_t>(text.size()));
  ASSERT_EQ(added.Code, ResultCode::Ok) << added.ToString();
  ASSERT_TRUE(added.FTContract);
  const FileServerPushContractRequest& contract = *added.FTContract;
  EXPECT_EQ(contract.FSName, "FS-DEFAULT");
  EXPECT_FALSE(contract.AuthKey);
  EXPECT_EQ(contract.ContractPurpose, FileTransferContractPurpose::ChangeListMetadata);
  EXPECT_EQ(contract.ChangeListId, clid_);
  ASSERT_EQ(contract.FilesToTransfer->size(), 1u);
  EXPECT_EQ(contract.FilesToTransfer->front().Filename, "report.txt");

  // The lower-case spelling meets the lock taken for "Report.TXT", so the two count as one name.
  EXPECT_EQ(client_.SubmitChangeListAttachment("Game", "main", clid_, "report.txt", 1).Code,
            ResultCode::FileLockedOutForSubmit)
      << "one upload of a name at a time";
  EXPECT_EQ(client_.RequestPullChangeListAttachment("Game", "main", clid_, "report.txt").Code,
            ResultCode::InvalidParameters)
      << "nothing to pull while the upload runs";
  EXPECT_TRUE(Listed().empty());

  // Pushes under the name the contract lists, not the one that was typed.
  Push(contract, "report.txt", "report.txt", 1);
  const std::vector<ChangeListAttachment> records = Listed();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Key, "report.txt");
  EXPECT_EQ(records[0].OriginalFilename, "Report.TXT");
  EXPECT_EQ(records[0].Size, static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(records[0].User, kAdmin);
  EXPECT_EQ(records[0].MD5, Utils::CalculateMD5((local_ / "report.txt").string()));
  EXPECT_NE(records[0].Timestamp, 0u);
  // Looks at the branch's folder on disk, since the record has to be saved there and not just held
  // in memory.
  const fs::path metadata = fs::path(server_->RootPath()) / "Repos/Game/Branches/main/ChangeListMetadata" /
                            Branch::ChangeListMetadataFileRelativePath(clid_);
  EXPECT_TRUE(fs::exists(metadata)) << metadata;

  const QueryChangeListAttachmentsChangedResult changed =
      client_.QueryChangeListAttachmentsChanged("Game", "main", before.TimeStamp);
  EXPECT_EQ(changed.CLIDs, UInt64List{clid_});
  // Asking again with the newest time stamp returns that same stamp and no change lists, so a
  // client can keep polling with the last stamp it got.
  const QueryChangeListAttachmentsChangedResult quiet =
      client_.QueryChangeListAttachmentsChanged("Game", "main", changed.TimeStamp);
  EXPECT_EQ(quiet.TimeStamp, changed.TimeStamp);
  // The list may be absent or present but empty; both mean that nothing changed.
  EXPECT_TRUE(quiet.CLIDs.value_or(UInt64List()).empty());

  // A third spelling finds the same record, so pulls ignore case as well.
  const RequestPullFilesResult pull = client_.RequestPullChangeListAttachment("Game", "main", clid_, "REPORT.txt");
  ASSERT_EQ(pull.Code, ResultCode::Ok) << pull.ToString();
  {
    PullTestClient puller(certificate_);
    ASSERT_TRUE(puller.Connect("127.0.0.1", fileServer_->ListeningPort(),
                               pull.FileServerCertificateSha256Thumbprint.value_or(""), pull.SessionId, kAdmin));
    const fs::path into = folder_ / "pulled";
    ASSERT_EQ(puller.PullAll(pull.SessionId, into.string() + "/"), ResultCode::Ok);
    std::vector<fs::path> files;
    // Walks the folder instead of assuming where the pull puts the file, and then requires exactly
    // one file.
    for (const auto& entry : fs::recursive_directory_iterator(into))
      if (entry.is_regular_file()) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ReadAll(files[0]), text);
  }

  ASSERT_EQ(client_.DeleteChangeListAttachment("Game", "main", clid_, "report.txt").Code, ResultCode::Ok);
  EXPECT_TRUE(Listed().empty());
  // The record is already gone, so deleting it a second time is an error and not a silent success.
  EXPECT_EQ(client_.DeleteChangeListAttachment("Game", "main", clid_, "report.txt").Code,
            ResultCode::InvalidParameters);
  EXPECT_EQ(client_.QueryChangeListAttachmentsChanged("Game", "main", changed.TimeStamp).CLIDs, UInt64List{clid_})
      << "a deletion is a change";
  // Reads the saved file directly, to show that the deletion reached the disk. The file itself
  // stays.
  auto saved = Utils::LoadAndDeserializeFromFile<ChangeListAttachmentList>(metadata.string(), std::nullopt, false);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->empty()) << "the last deletion leaves an empty list";
}

TEST_F(AttachmentTest, BadNamesAndChangeListsAreRefused) {
  struct Case {
    std::uint64_t Clid;
    std::string Name;
  };
  // The names try a parent folder, both kinds of slash, a bare ".." and blanks only. The last row
  // has a good name on a change list that does not exist, so there the id alone is the reason.
  const std::vector<Case> cases = {
      {clid_, "../escape.txt"}, {clid_, "a/b.txt"}, {clid_, "a\\b.txt"}, {clid_, ".."},
      {clid_, "   "},           {9999, "ok.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name + " on " + std::to_string(c.Clid));
    // Checks only that each call fails, because the rows fail for different reasons and need not
    // share a code.
    EXPECT_NE(client_.SubmitChangeListAttachment("Game", "main", c.Clid, c.Name, 1).Code, ResultCode::Ok);
    EXPECT_NE(client_.DeleteChangeListAttachment("Game", "main", c.Clid, c.Name).Code, ResultCode::Ok);
    EXPECT_NE(client_.RequestPullChangeListAttachment("Game", "main", c.Clid, c.Name).Code, ResultCode::Ok);
  }
  EXPECT_EQ(client_.RequestChangeListAttachments("Game", "main", {clid_, 9999}).Code, ResultCode::InvalidParameters)
      << "one change list the branch does not hold fails the whole request";
  // None of the refused submissions may leave a record on the change list that does exist.
  EXPECT_TRUE(Listed().empty());
}

// Reading attachments needs Read on the branch, adding and deleting them Write.
TEST_F(AttachmentTest, ReadersListButMayNotChange) {
  // The outsiders' group has no access to the repository.
  for (const auto& [name, group] :
       {std::pair<std::string, std::string>{"reader", "Readers"}, {"outsider", "Outsiders"}}) {
    // Each user gets a group of their own, so that the one rule set below separates them.
    ASSERT_EQ(client_.CreateUserGroup(group).Code, ResultCode::Ok);
    ASSERT_EQ(client_
                  .CreateUser(name, name, "Password", std::string("Some.Pass-1"), false, std::nullopt, group,
                              NullableStringList{group})
                  .Code,
              ResultCode::Ok);
  }
  // Only Readers gets a rule; the outsider's refusals below come from having none.
  ASSERT_EQ(client_.SetRepositoryAccess("Readers", "Game", AccessLevel::Read, false).Code, ResultCode::Ok);
  // Does not check the log-in result itself; the callers test IsLoggedIn, where an ASSERT can end
  // the test.
  auto logIn = [&](const std::string& name) {
    auto client = std::make_unique<TavrinClient>();
    client->Initialize("attacher-" + name, "127.0.0.1:" + std::to_string(server_->ListeningPort()));
    client->Login(name, Crypto::GenerateTavrinKey("Some.Pass-1"), false, certificate_, nullptr, {}, 300000,
                  server_->ServerCertificate().Sha256Thumbprint());
    return client;
  };
  auto reader = logIn("reader");
  auto outsider = logIn("outsider");
  ASSERT_TRUE(reader->IsLoggedIn());
  ASSERT_TRUE(outsider->IsLoggedIn());
  // A new rule takes effect on the branch with some delay. Without the wait, the reader could
  // still be refused for want of Read, and the checks for Write below would see the wrong code.
  ASSERT_TRUE(WaitUntil(
      [&] { return reader->RequestChangeListAttachments("Game", "main", {clid_}).Code == ResultCode::Ok; }, 30s))
      << "the rules reach the branch";

  EXPECT_EQ(reader->SubmitChangeListAttachment("Game", "main", clid_, "notes.txt", 1).Code,
            ResultCode::RequiresWriteAccess);
  // No notes.txt was ever attached, yet the answer is about access: rights are checked before the
  // name is looked up. The same holds for the outsider's pull below.
  EXPECT_EQ(reader->DeleteChangeListAttachment("Game", "main", clid_, "notes.txt").Code,
            ResultCode::RequiresWriteAccess);
  EXPECT_EQ(reader->QueryChangeListAttachmentsChanged("Game", "main", 0).Code, ResultCode::Ok);
  EXPECT_EQ(outsider->RequestChangeListAttachments("Game", "main", {clid_}).Code, ResultCode::RequiresReadAccess);
  EXPECT_EQ(outsider->RequestPullChangeListAttachment("Game", "main", clid_, "notes.txt").Code,
            ResultCode::RequiresReadAccess);
  reader->LogOut("done");
  outsider->LogOut("done");
}

// An attachment tells no more than the files of its change list: a reader who may read none of
// them neither lists nor pulls its attachments.
TEST_F(AttachmentTest, AChangeListWhoseFilesAreAllHiddenHidesItsAttachments) {
  // A second change list, all of whose files lie in /secret; each change list gets an attachment.
  std::ofstream(local_ / "plan.txt") << "the plan";
  FileOperationList list;
  list.FileOps = FileOperationArray{std::make_shared<FileOperation>("Game", "main", 1, "ws-1", "/secret/plan.txt",
                                                                    Utils::GenerateUID("/secret/plan.txt"), "add", 0)};
  FileOpResult opened = client_.FileOp("Game", "main", list);
  ASSERT_EQ(opened.Code, ResultCode::Ok) << opened.ToString();
  // The 8 is the byte length of "the plan", written above.
  SubmitFileOpsResult submitted = client_.SubmitFileOperations(
      "ws-1", "Game", "main", "secret", {FileOperationSubmitInfo(opened.FileOpsToAdd->front()->SID, 1, 8, 0)});
  ASSERT_EQ(submitted.Code, ResultCode::Ok) << submitted.ToString();
  Push(*submitted.FTContract, "plan.txt", "/secret/plan.txt", 1);
  const std::uint64_t secret = submitted.AssignedId;
  std::ofstream(local_ / "note.txt") << "a note";
  // Both change lists get an attachment of the same name and size, so the only difference left
  // between them is where their files lie.
  for (std::uint64_t clid : {clid_, secret}) {
    SubmitChangeListAttachmentResult added = client_.SubmitChangeListAttachment("Game", "main", clid, "note.txt", 6);
    ASSERT_EQ(added.Code, ResultCode::Ok) << added.ToString();
    Push(*added.FTContract, "note.txt", "note.txt", 1);
  }

  // davey reads the repository but not /secret.
  ASSERT_EQ(client_.CreateUserGroup("Public").Code, ResultCode::Ok);
  ASSERT_EQ(client_
                .CreateUser("davey", "davey", "Password", std::string("Davey.Pass-1"), false, std::nullopt, "Public",
                            NullableStringList{std::string("Public")})
                .Code,
            ResultCode::Ok);
  ASSERT_EQ(client_.SetRepositoryAccess("Public", "Game", AccessLevel::Read, false).Code, ResultCode::Ok);
  // The rule names the directory by the UID of its path, and it narrows the Read that the group
  // was just given on the whole repository.
  auto closed = server_->ExecuteHostRequest(std::make_shared<SetDirectoryAccessRequest>(
      "Public", "Game", "main", Utils::GenerateUID("/secret"), AccessLevel::NoAccess, false));
  ASSERT_TRUE(closed && closed->Succeeded());
  TavrinClient davey;
  davey.Initialize("attacher-davey", "127.0.0.1:" + std::to_string(server_->ListeningPort()));
  ASSERT_EQ(davey
                .Login("davey", Crypto::GenerateTavrinKey("Davey.Pass-1"), false, certificate_, nullptr, {}, 300000,
                       server_->ServerCertificate().Sha256Thumbprint())
                .Code,
            ResultCode::Ok);

  // The listing holds the change list he may read and leaves the other out, once the rules have
  // reached the branch.
  auto listedFor = [&](std::uint64_t clid) {
    RequestChangeListAttachmentsResult listed = davey.RequestChangeListAttachments("Game", "main", {clid_, secret});
    // A failed request also gives false, so a false result alone does not prove that a change list
    // is hidden.
    return listed.Code == ResultCode::Ok && listed.Attachments && listed.Attachments->Find(clid) != nullptr;
  };
  // Waits for both halves together: the first shows that the request succeeds, which makes the
  // second mean hidden and not failed.
  ASSERT_TRUE(WaitUntil([&] { return listedFor(clid_) && !listedFor(secret); }, 30s));
  const QueryChangeListAttachmentsChangedResult changed = davey.QueryChangeListAttachmentsChanged("Game", "main", 0);
  ASSERT_EQ(changed.Code, ResultCode::Ok);
  // The change query leaves the hidden change list out too, so its id does not leak to a client
  // that polls for changes.
  EXPECT_EQ(changed.CLIDs, UInt64List{clid_});
  EXPECT_EQ(davey.RequestPullChangeListAttachment("Game", "main", secret, "note.txt").Code,
            ResultCode::RequiresReadAccess);
  // The same name can be pulled from the other change list, so the refusal above depends on the
  // change list and not on the name or the user.
  EXPECT_EQ(davey.RequestPullChangeListAttachment("Game", "main", clid_, "note.txt").Code, ResultCode::Ok);

  // The administrator, who reads the branch as a whole, sees both.
  RequestChangeListAttachmentsResult all = client_.RequestChangeListAttachments("Game", "main", {clid_, secret});
  ASSERT_TRUE(all.Attachments);
  // Shows that the second attachment exists and was kept from the reader, not lost on the way.
  EXPECT_EQ(all.Attachments->size(), 2u);
  EXPECT_EQ(client_.RequestPullChangeListAttachment("Game", "main", secret, "note.txt").Code, ResultCode::Ok);
  davey.LogOut("done");
}

}  // namespace
}  // namespace tavrin::testing
