// A stash's files and attachments against the default file server, over real links: the files of
// a stash (and of its earlier revision) come back byte for byte to owners and viewers, less the
// files a viewer may not read in their branch; attachments are added by owners, listed and pulled
// by viewers, kept across a restart, deleted, and dropped with the stash revision they belong to;
// names and stash identifiers from outside never reach a path.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "Client/TavrinClient.h"
#include "Common/base/TavrinStringExtension.h"
#include "Common/files/UtilsPaths.h"
#include "FileServer/tests/PullTestClient.h"
#include "FileServer/tests/PushTestClient.h"
#include "Server/tests/fileserver/DefaultFileServerTestSupport.h"

namespace tavrin::testing {
namespace {

// Shared by anne, bert and cleo, which lets LogInUsers log them in again after a restart.
constexpr const char* kUserPassword = "Some.Pass-1";

// Reads raw bytes through stream buffer iterators, which skip no whitespace. A file that can't be
// opened gives an empty string, so a missing file shows up as a content mismatch in the caller.
std::string ReadStashFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, since an ofstream doesn't. The stream is a temporary and
// closes at the end of the statement, so the bytes are written out before a push reads the file.
void WriteStashFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// EditStash takes groups as hash codes of their names, not as text; the tests use this to share a
// stash with "Guests".
std::int32_t Hash(std::string_view name) { return TavrinStringExtension::TavrinHashCode(name); }

// Uses one path for the repository file and the workspace file, so RUID and WUID are equal and a
// test can ask for a stash file by the UID of its path. The defaults suit an entry without content
// or base revision; an edit passes the revision it started from.
std::shared_ptr<StashChangeList::Operation> StashOp(const std::string& op, const std::string& file,
                                                    std::int64_t size = 0, std::uint32_t revision = 0) {
  auto operation = std::make_shared<StashChangeList::Operation>();
  operation->Repository = "Game";
  operation->Branch = "main";
  operation->File = file;
  operation->RUID = Utils::GenerateUID(file);
  operation->WorkspaceFile = file;
  operation->WUID = Utils::GenerateUID(file);
  operation->Op = op;
  operation->R = revision;
  operation->FS = size;
  return operation;
}

// The GUID decides what the server makes of the stash. An invented one such as "g" leads to a new
// stash with a GUID chosen by the server; the GUID of an existing stash leads to a new revision
// that takes its place.
StashChangeList MakeStash(const std::string& guid, StashChangeList::OperationList ops) {
  StashChangeList stash;
  stash.GUID = guid;
  stash.User = "anne";
  stash.Workspace = "ws-1";
  RepositoryMap map;
  map.Name = "Game-main";
  // Maps the root of the workspace to branch "main" of "Game", the same repository and branch that
  // StashOp writes into each operation.
  map.Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
  stash.RepositoryMap = map;
  stash.Description = "half done";
  stash.StashOperations = std::move(ops);
  return stash;
}

// Sets up one user for each role: anne stores and owns the stashes, bert shares her group but is
// given no stash, and cleo is in the group that stashes are shared with for viewing. Push and
// Fetch carry contents over the file server's own links, while the clients talk to the server.
class StashFileTest : public DefaultFileServerTest {
 protected:
  void SetUp() override {
    DefaultFileServerTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so the failure has to
    // be checked here before server_ is used.
    if (HasFatalFailure()) return;
    local_ = folder_ / "work";
    ASSERT_TRUE(WaitUntil([&] { return server_->FileServers().GetFSConnectionByName("FS-DEFAULT") != nullptr; }, 30s));
    admin_ = LogIn(kAdmin, kPassword);
    ASSERT_TRUE(admin_->IsLoggedIn());
    ASSERT_EQ(admin_->CreateRepository("Game").Code, ResultCode::Ok);
    // Coders write the repository; Guests read it, except the folder "/secret".
    for (const auto& [user, group] :
         {std::pair<std::string, std::string>{"anne", "Coders"}, {"bert", "Coders"}, {"cleo", "Guests"}}) {
      // The result is left unchecked because "Coders" comes up twice, for anne and for bert, and
      // the group already exists the second time.
      admin_->CreateUserGroup(group);
      ASSERT_EQ(admin_
                    ->CreateUser(user, user, "Password", std::string(kUserPassword), false, std::nullopt, group,
                                 NullableStringList{group})
                    .Code,
                ResultCode::Ok);
    }
    ASSERT_EQ(admin_->SetRepositoryAccess("Coders", "Game", AccessLevel::Write, false).Code, ResultCode::Ok);
    ASSERT_EQ(admin_->SetRepositoryAccess("Guests", "Game", AccessLevel::Read, false).Code, ResultCode::Ok);
    ASSERT_EQ(
        admin_->SetFolderAccess("Guests", "Game", "main", Utils::GenerateUID("/secret"), AccessLevel::NoAccess, false)
            .Code,
        ResultCode::Ok);
    // Comes last because the accounts must exist before they can log in.
    LogInUsers();
  }
  void TearDown() override {
    // The loop goes over addresses because a unique_ptr can't be copied into the list. Null
    // clients are skipped, which covers a SetUp that ended early, and the logouts come before the
    // base fixture takes the servers down.
    for (auto* client : {&admin_, &anne_, &bert_, &cleo_})
      if (*client) (*client)->LogOut("done");
    DefaultFileServerTest::TearDown();
  }

  // All users log in with the fixture's one certificate. That is why Push and Fetch can serve a
  // contract of any of them without being told whose it is.
  std::unique_ptr<TavrinClient> LogIn(const std::string& user, const std::string& password) {
    auto client = std::make_unique<TavrinClient>();
    client->Initialize("stash-" + user, "127.0.0.1:" + std::to_string(server_->ListeningPort()));
    client->Login(user, Crypto::GenerateTavrinKey(password), false, certificate_, nullptr, {}, 300000,
                  server_->ServerCertificate().Sha256Thumbprint());
    return client;
  }
  // Kept apart from SetUp so that a test can call it again after Restart(), when the earlier
  // sessions are gone.
  void LogInUsers() {
    anne_ = LogIn("anne", kUserPassword);
    bert_ = LogIn("bert", kUserPassword);
    cleo_ = LogIn("cleo", kUserPassword);
    ASSERT_TRUE(anne_->IsLoggedIn() && bert_->IsLoggedIn() && cleo_->IsLoggedIn());
  }

  // Pushes local files (below local_) under a push contract; the file server reports the end.
  void Push(const FileServerPushContractRequest& contract, const std::vector<PushTestClient::File>& files) {
    // Connects under the user name in the contract, so the same helper works for the
    // administrator's submissions and for anne's stashes. Its return means that the transfer is
    // over; callers still poll the progress for the server's result.
    PushTestClient pusher(certificate_);
    ASSERT_TRUE(pusher.Connect("127.0.0.1", fileServer_->ListeningPort(),
                               contract.FileServerCertificateSha256Thumbprint.value_or(""), contract.Id,
                               contract.Username.value_or("")));
    ASSERT_EQ(pusher.PushFiles(contract.Id, local_.string() + "/", files), ResultCode::Ok);
  }

  // Stores a stash whose edits and adds are uploaded from local_ (local path = the file's own
  // path); answers the GUID the server gave it.
  std::string StoreWithFiles(TavrinClient& client, const StashChangeList& stash) {
    SubmitFileOpsResult stored = client.SubmitStash(stash, false);
    EXPECT_EQ(stored.Code, ResultCode::Ok) << stored.ToString();
    // Without a contract there is nothing to push. The empty answer is what callers test for,
    // since a function that returns a value can't use ASSERT itself.
    if (!stored.FTContract) return "";
    std::vector<PushTestClient::File> files;
    // Deletions have no content and are left out. The local path is the workspace path without its
    // leading slash, so "/src/a.bin" is read from "src/a.bin" below local_.
    for (const auto& op : *stash.StashOperations)
      if (op->Op != "delete") files.push_back({op->WorkspaceFile->substr(1), *op->WorkspaceFile, op->R});
    Push(*stored.FTContract, files);
    EXPECT_TRUE(WaitUntil(
        [&] { return client.QueryStashSubmissionProgress(stored.FTContract->Id).ActualResult == ResultCode::Ok; },
        30s));
    // The GUID comes from the contract and not from the stash passed in, because the server
    // assigns a new one to each stored stash or revision.
    return stored.FTContract->StashGUID.value_or("");
  }

  // The files a pull contract hands out, by depot path, as a puller with the fixture's certificate
  // receives them.
  std::map<std::string, std::string> Fetch(const RequestPullFilesResult& pull) {
    PullTestClient puller(certificate_);
    EXPECT_TRUE(puller.Connect("127.0.0.1", fileServer_->ListeningPort(),
                               pull.FileServerCertificateSha256Thumbprint.value_or(""), pull.SessionId, "puller"));
    // The session id in the folder name keeps the pulls of one test apart, so a file from an
    // earlier pull can't appear in a later result.
    const fs::path into = folder_ / ("pulled-" + std::to_string(pull.SessionId));
    EXPECT_EQ(puller.PullAll(pull.SessionId, into.string() + "/"), ResultCode::Ok);
    // Keys are paths relative to the pull folder with forward slashes on every platform, so they
    // can be compared with StashDepotPath(). The iterator takes an error code: if the pull created
    // no folder, the loop doesn't run and the map stays empty.
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(into, ec))
      if (entry.is_regular_file())
        files[fs::relative(entry.path(), into).generic_string()] = ReadStashFile(entry.path());
    return files;
  }

  // Stash files carry no revision number in their path; the GUID tells the revisions apart.
  // "/src/a.bin" gives "test/stashes/<guid>/src/a.bin", all in lower case.
  std::string StashDepotPath(const std::string& guid, const std::string& file) const {
    return Utils::ToLowerInvariant("test/stashes/" + guid + file);
  }
  // Where the server keeps the attachment records of one stash on disk. Tests read it to see what
  // was saved, and put a folder at this path plus ".tmp" to make a save fail.
  fs::path AttachmentList(const std::string& guid) const {
    return fs::path(server_->RootPath()) / "Stashes" / "Attachments" / (guid + ".json");
  }

  X509Certificate certificate_ = Crypto::GenerateSelfSignedCertificate();
  fs::path local_;
  std::unique_ptr<TavrinClient> admin_, anne_, bert_, cleo_;
};

TEST_F(StashFileTest, FilesComeBackByteForByteToThoseWhoMayReadThem) {
  // "/secret/plan.txt" is on the branch already; the stash edits it and adds two new files.
  WriteStashFile(local_ / "secret/plan.txt", "the plan, version one");
  FileOperationList list;
  list.FileOps = FileOperationArray{std::make_shared<FileOperation>("Game", "main", 1, "ws-0", "/secret/plan.txt",
                                                                    Utils::GenerateUID("/secret/plan.txt"), "add", 0)};
  FileOpResult opened = admin_->FileOp("Game", "main", list);
  ASSERT_EQ(opened.Code, ResultCode::Ok) << opened.ToString();
  // Revision 1 for a new file, and 21 is the length in bytes of "the plan, version one".
  SubmitFileOpsResult submitted = admin_->SubmitFileOperations(
      "ws-0", "Game", "main", "first", {FileOperationSubmitInfo(opened.FileOpsToAdd->front()->SID, 1, 21, 0)});
  ASSERT_EQ(submitted.Code, ResultCode::Ok) << submitted.ToString();
  Push(*submitted.FTContract, {{"secret/plan.txt", "/secret/plan.txt", 1}});
  // The stash below edits revision 1 of this file, so that revision must be on the branch first.
  // The local copy is overwritten next, which also has to wait until the push is over.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return admin_->QuerySubmissionProgress("Game", "main", submitted.FTContract->Id).ActualResult == ResultCode::Ok;
      },
      30s));

  // The explicit length keeps the zero byte in the middle, where a plain C string would end. The
  // 10 bytes are the nine written characters and the literal's own terminator.
  std::string binary("bin\0ary\xff\x01", 10);
  // Adds each of the 256 byte values once: 7 is odd, so i * 7 reduced to a byte doesn't repeat
  // within 256 steps. For example, i = 37 gives 259, which becomes 3.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i * 7);
  const std::map<std::string, std::string> contents = {
      {"/secret/plan.txt", "the plan, version two"}, {"/secret/new.txt", "a new secret"}, {"/src/a.bin", binary}};
  for (const auto& [file, bytes] : contents) WriteStashFile(local_ / file.substr(1), bytes);
  // The sizes are the byte lengths of the contents above: 21, 12 and 266 for the binary. The edit
  // names revision 1 as its base, and the deletion is never uploaded, so it is missing from the
  // UIDs and from the expected files below.
  StashChangeList::OperationList ops = {
      StashOp("edit", "/secret/plan.txt", 21, 1), StashOp("add", "/secret/new.txt", 12),
      StashOp("add", "/src/a.bin", std::int64_t(binary.size())), StashOp("delete", "/src/old.txt")};
  const std::string first = StoreWithFiles(*anne_, MakeStash("ws-guid", ops));
  ASSERT_FALSE(first.empty());
  const std::vector<std::uint64_t> all = {Utils::GenerateUID("/secret/plan.txt"), Utils::GenerateUID("/secret/new.txt"),
                                          Utils::GenerateUID("/src/a.bin")};

  // The owner gets every file as it was uploaded.
  RequestPullFilesResult owned = anne_->RequestPullStashFiles(first, first, all);
  ASSERT_EQ(owned.Code, ResultCode::Ok) << owned.ToString();
  EXPECT_EQ(owned.UIDsToRetrieve, UInt64List(all.begin(), all.end()));
  EXPECT_EQ(owned.FileServerName, "FS-DEFAULT");
  std::map<std::string, std::string> expected;
  for (const auto& [file, bytes] : contents) expected[StashDepotPath(first, file)] = bytes;
  EXPECT_EQ(Fetch(owned), expected);

  // Someone neither owning nor viewing it gets nothing; a viewer only what the branch lets him read.
  EXPECT_EQ(cleo_->RequestPullStashFiles(first, first, all).Code, ResultCode::NoStashAccess);
  // Shares the stash with cleo's group as viewers. The same request that was refused one line
  // earlier now succeeds, with the files of "/secret" left out.
  ASSERT_EQ(anne_->EditStash(first, "for review", {}, {Hash("Guests")}).Code, ResultCode::Ok);
  RequestPullFilesResult viewed = cleo_->RequestPullStashFiles(first, first, all);
  ASSERT_EQ(viewed.Code, ResultCode::Ok) << viewed.ToString();
  EXPECT_EQ(viewed.UIDsToRetrieve, UInt64List{Utils::GenerateUID("/src/a.bin")});
  EXPECT_EQ(Fetch(viewed), (std::map<std::string, std::string>{{StashDepotPath(first, "/src/a.bin"), binary}}));
  // When the branch's rules leave nothing of the request, the answer is a code of its own and not
  // an empty grant. "/secret/new.txt" exists only in the stash, so the folder's rule has to cover
  // files the branch has never seen.
  EXPECT_EQ(cleo_->RequestPullStashFiles(first, first, {all[0], all[1]}).Code, ResultCode::NoFilesToPull)
      << "both files lie in a folder the viewer may not read (one known to the branch, one new)";
  // Bert may write to the repository, but that gives him no sight of a stash he neither owns nor
  // views.
  EXPECT_EQ(bert_->QueryStashChanged(0).StashGUIDs.value_or(StringList()).size(), 0u);
  EXPECT_EQ(cleo_->QueryStashChanged(0).StashGUIDs, StringList{first});

  // Refused requests.
  struct Refusal {
    std::string Stash, Revision;
    std::vector<std::uint64_t> Wuids;
    ResultCode Code;
  };
  // In the third row one valid file is asked together with an id that isn't in the stash, and the
  // unknown id refuses the whole request. An empty request gets the same code as one with nothing
  // readable left.
  const std::vector<Refusal> refusals = {
      {"no-such-stash", first, all, ResultCode::InvalidParameters},
      {first, "no-such-revision", all, ResultCode::InvalidParameters},
      {first, first, {all[2], 12345}, ResultCode::InvalidParameters},
      {first, first, {}, ResultCode::NoFilesToPull},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.Stash + " / " + r.Revision + " / " + std::to_string(r.Wuids.size()));
    EXPECT_EQ(anne_->RequestPullStashFiles(r.Stash, r.Revision, r.Wuids).Code, r.Code);
  }

  // A new revision with one changed file: the earlier revision's files still come back through it.
  WriteStashFile(local_ / "src/a.bin", "shorter now");
  // Passing the first GUID makes this a revision of that stash. It uploads one file of 11 bytes,
  // the length of "shorter now".
  const std::string second = StoreWithFiles(*anne_, MakeStash(first, {StashOp("edit", "/src/a.bin", 11, 1)}));
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(anne_->QueryStashChanged(0).StashGUIDs, StringList{second});
  EXPECT_EQ(anne_->RequestPullStashFiles(first, first, all).Code, ResultCode::InvalidParameters)
      << "the earlier GUID is no longer a stash of its own";
  // The first argument names the stash as it is now, the second the revision whose files are
  // wanted. The result lies under the first revision's GUID with the old bytes, so the new upload
  // has not replaced them.
  RequestPullFilesResult earlier = anne_->RequestPullStashFiles(second, first, {all[2]});
  ASSERT_EQ(earlier.Code, ResultCode::Ok) << earlier.ToString();
  EXPECT_EQ(Fetch(earlier), (std::map<std::string, std::string>{{StashDepotPath(first, "/src/a.bin"), binary}}));
  RequestPullFilesResult latest = anne_->RequestPullStashFiles(second, second, {all[2]});
  ASSERT_EQ(latest.Code, ResultCode::Ok) << latest.ToString();
  EXPECT_EQ(Fetch(latest), (std::map<std::string, std::string>{{StashDepotPath(second, "/src/a.bin"), "shorter now"}}));

  ASSERT_EQ(anne_->DeleteStash(second).Code, ResultCode::Ok);
  EXPECT_EQ(anne_->RequestPullStashFiles(second, second, {all[2]}).Code, ResultCode::InvalidParameters);
}

TEST_F(StashFileTest, AttachmentsAreAddedByOwnersAndReadByViewers) {
  // A stash with nothing but a deletion needs no upload and is stored at once, which keeps this
  // test to attachments. Its GUID is then read from the list of changed stashes.
  SubmitFileOpsResult stored = anne_->SubmitStash(MakeStash("g", {StashOp("delete", "/src/old.txt")}), false);
  ASSERT_EQ(stored.Code, ResultCode::Ok) << stored.ToString();
  const StringList listed = anne_->QueryStashChanged(0).StashGUIDs.value_or(StringList());
  ASSERT_EQ(listed.size(), 1u);
  const std::string guid = listed.front();
  ASSERT_EQ(anne_->EditStash(guid, "shared", {}, {Hash("Guests")}).Code, ResultCode::Ok);

  const std::string notes = "line one\nline two\n";
  WriteStashFile(local_ / "notes.txt", notes);
  // The mixed-case name shows the two forms that are kept: the lower-case "notes.txt" as key and
  // file name, and "Notes.TXT" as the original name in the record.
  SubmitStashAttachmentResult added =
      anne_->SubmitStashAttachment(guid, std::nullopt, "Notes.TXT", static_cast<std::int64_t>(notes.size()));
  ASSERT_EQ(added.Code, ResultCode::Ok) << added.ToString();
  ASSERT_TRUE(added.FTContract);
  const FileServerPushContractRequest& contract = *added.FTContract;
  EXPECT_EQ(contract.FSName, "FS-DEFAULT");
  EXPECT_EQ(contract.ContractPurpose, FileTransferContractPurpose::StashMetadata);
  EXPECT_EQ(contract.StashGUID, guid);
  EXPECT_EQ(contract.Repository, "Stash");
  ASSERT_EQ(contract.FilesToTransfer->size(), 1u);
  EXPECT_EQ(contract.FilesToTransfer->front().Filename, "notes.txt");

  // While the upload runs: one upload of a name at a time, nothing to list or pull, and only the
  // file server the contract went to may report its end.
  EXPECT_EQ(anne_->SubmitStashAttachment(guid, std::nullopt, "notes.txt", 1).Code, ResultCode::FileLockedOutForSubmit);
  // The attachment can't be pulled until its upload has been completed; up to then it is answered
  // like an unknown name.
  EXPECT_EQ(anne_->RequestPullStashAttachment(guid, "notes.txt").Code, ResultCode::InvalidParameters);
  // Anne owns the stash and knows the contract id, but her report of success is refused. The
  // progress checked next still reads as running, so the refused report has not changed it.
  EXPECT_EQ(anne_->StashFileTransferContractCompletion(contract.Id, guid, ResultCode::Ok, std::nullopt).Code,
            ResultCode::Failed);
  EXPECT_EQ(anne_->QueryStashSubmissionProgress(contract.Id).ActualResult, ResultCode::FileTransferContinue);

  Push(contract, {{"notes.txt", "notes.txt", 1}});
  ASSERT_TRUE(
      WaitUntil([&] { return anne_->QueryStashSubmissionProgress(contract.Id).ActualResult == ResultCode::Ok; }, 30s));

  // Fetches the records of this stash as the given client. A missing entry and an empty list both
  // come back as an empty list, so tests that need to tell them apart look at the result
  // themselves.
  auto records = [&](TavrinClient& client) {
    RequestStashAttachmentsResult result = client.RequestStashAttachments(guid);
    EXPECT_EQ(result.Code, ResultCode::Ok) << result.ToString();
    const auto* found = result.Attachments ? result.Attachments->Find(guid) : nullptr;
    return found && *found ? **found : ChangeListAttachmentList{};
  };
  ChangeListAttachmentList seen = records(*cleo_);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Key, "notes.txt");
  EXPECT_EQ(seen[0].OriginalFilename, "Notes.TXT");
  EXPECT_EQ(seen[0].User, "anne");
  EXPECT_EQ(seen[0].CLID, 0u);
  EXPECT_EQ(seen[0].Size, static_cast<std::int64_t>(notes.size()));
  // The digest in the record is compared with one computed from the local file, which ties the
  // record to the bytes that were uploaded.
  EXPECT_EQ(seen[0].MD5, Utils::CalculateMD5((local_ / "notes.txt").string()));
  EXPECT_TRUE(fs::exists(AttachmentList(guid)));

  // The viewer pulls it back; changing it takes an owner; a stranger sees nothing.
  RequestPullFilesResult pull = cleo_->RequestPullStashAttachment(guid, "NOTES.txt");
  // A third spelling of the name finds the same attachment, so the lookup ignores case.
  ASSERT_EQ(pull.Code, ResultCode::Ok) << pull.ToString();
  EXPECT_EQ(Fetch(pull), (std::map<std::string, std::string>{
                             {Utils::ToLowerInvariant("test/stashes/" + guid + "/attachments/notes.txt"), notes}}));
  EXPECT_EQ(cleo_->SubmitStashAttachment(guid, std::nullopt, "more.txt", 1).Code, ResultCode::NoStashAccess);
  EXPECT_EQ(cleo_->DeleteStashAttachment(guid, "notes.txt").Code, ResultCode::NoStashAccess);
  EXPECT_EQ(bert_->RequestStashAttachments(guid).Code, ResultCode::NoStashAccess);
  EXPECT_EQ(bert_->RequestPullStashAttachment(guid, "notes.txt").Code, ResultCode::NoStashAccess);

  // Kept across a restart, and handed to a backup file server with the server's other files.
  for (auto* client : {&admin_, &anne_, &bert_, &cleo_}) client->reset();
  // The clients are destroyed before this because their sessions belong to the server that goes
  // away. Afterwards the file server has to be connected again and the users logged in anew.
  Restart();
  ASSERT_TRUE(WaitUntil([&] { return server_->FileServers().GetFSConnectionByName("FS-DEFAULT") != nullptr; }, 30s));
  LogInUsers();
  // The restarted server can know this record only from what it saved to disk.
  ASSERT_EQ(records(*anne_).size(), 1u);
  admin_ = LogIn(kAdmin, kPassword);
  FileServerInfo backupInfo;
  backupInfo.Name = "BK-1";
  backupInfo.BackupServer = true;
  backupInfo.Endpoints = NullableStringList{"127.0.0.1:9001"};
  ASSERT_EQ(admin_->CreateFSInfo(backupInfo, "BK-1-password").Code, ResultCode::Ok);
  auto backup = LogIn("BK-1", "BK-1-password");
  // The backup server's account logs in like a user and registers its endpoint before it asks for
  // the server's data.
  ASSERT_EQ(backup->RegisterFS("127.0.0.1:9001", Crypto::GenerateTavrinKey("bk-key")).Code, ResultCode::Ok);
  GetServerBackupDataResult data = backup->GetServerBackupData();
  ASSERT_EQ(data.Code, ResultCode::Ok) << data.ToString();
  // The attachment records travel as one JSON text: a map from stash GUID to that stash's list.
  // The file server's MD5 recorded before the restart must still be in it.
  auto backedUp = Utils::DeserializeFromJsonString<OrderedMap<std::string, ChangeListAttachmentList>>(
      data.StashAttachmentsMetadata.value_or(""));
  ASSERT_TRUE(backedUp) << data.StashAttachmentsMetadata.value_or("");
  const auto* backedUpList = backedUp->Find(guid);
  ASSERT_NE(backedUpList, nullptr);
  ASSERT_EQ(backedUpList->size(), 1u);
  EXPECT_EQ(backedUpList->front().MD5, seen[0].MD5);
  backup->LogOut("done");

  // A list that cannot be written keeps its record (a folder stands where the save writes first).
  const fs::path blocker = AttachmentList(guid).string() + ".tmp";
  fs::create_directories(blocker);
  EXPECT_EQ(anne_->DeleteStashAttachment(guid, "notes.txt").Code, ResultCode::Failed);
  EXPECT_EQ(records(*anne_).size(), 1u);
  auto kept =
      Utils::LoadAndDeserializeFromFile<ChangeListAttachmentList>(AttachmentList(guid).string(), std::nullopt, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
  // The folder is empty, so a plain remove is enough. It has to go before the next deletion, which
  // needs to save the list.
  fs::remove(blocker);

  // Deleting the last one leaves an empty list on disk.
  ASSERT_EQ(anne_->DeleteStashAttachment(guid, "Notes.txt").Code, ResultCode::Ok);
  EXPECT_TRUE(records(*anne_).empty());
  // A second deletion of the same name finds no record and is refused, while the list file stays
  // in place, empty.
  EXPECT_EQ(anne_->DeleteStashAttachment(guid, "notes.txt").Code, ResultCode::InvalidParameters);
  auto saved =
      Utils::LoadAndDeserializeFromFile<ChangeListAttachmentList>(AttachmentList(guid).string(), std::nullopt, false);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->empty());

  // A new revision starts without the earlier revision's attachments, whose list is removed.
  SubmitStashAttachmentResult again =
      anne_->SubmitStashAttachment(guid, std::nullopt, "log.txt", static_cast<std::int64_t>(notes.size()));
  ASSERT_EQ(again.Code, ResultCode::Ok) << again.ToString();
  // Reuses the text of the first attachment, so the size announced in the request above matches
  // the file.
  WriteStashFile(local_ / "log.txt", notes);
  Push(*again.FTContract, {{"log.txt", "log.txt", 1}});
  ASSERT_TRUE(WaitUntil(
      [&] { return anne_->QueryStashSubmissionProgress(again.FTContract->Id).ActualResult == ResultCode::Ok; }, 30s));
  ASSERT_EQ(records(*anne_).size(), 1u);
  // Submitting under the current GUID makes a new revision, which replaces the old GUID; the
  // attachment just added belongs to the old one.
  ASSERT_EQ(anne_->SubmitStash(MakeStash(guid, {StashOp("delete", "/src/old.txt")}), false).Code, ResultCode::Ok);
  const StringList revised = anne_->QueryStashChanged(0).StashGUIDs.value_or(StringList());
  ASSERT_EQ(revised.size(), 1u);
  EXPECT_NE(revised.front(), guid);
  RequestStashAttachmentsResult fresh = anne_->RequestStashAttachments(revised.front());
  ASSERT_EQ(fresh.Code, ResultCode::Ok);
  const auto* freshList = fresh.Attachments ? fresh.Attachments->Find(revised.front()) : nullptr;
  // Checks that the new revision has an entry and that the entry is set, before looking at its
  // length. The records lambda would hide the difference, and it asks for the old GUID.
  ASSERT_TRUE(freshList && *freshList);
  EXPECT_TRUE((*freshList)->empty());
  EXPECT_EQ(anne_->RequestStashAttachments(guid).Code, ResultCode::InvalidParameters);
  EXPECT_FALSE(fs::exists(AttachmentList(guid)));
}

// A completed upload that cannot be kept records nothing and frees its name: when its list cannot
// be written, and when its stash was deleted meanwhile (the list would outlive the stash).
TEST_F(StashFileTest, CompletionsThatCannotBeKeptRecordNothing) {
  ASSERT_EQ(anne_->SubmitStash(MakeStash("g", {StashOp("delete", "/src/old.txt")}), false).Code, ResultCode::Ok);
  const std::string guid = anne_->QueryStashChanged(0).StashGUIDs.value_or(StringList{""}).front();
  WriteStashFile(local_ / "late.txt", "too late");
  // Opens a new upload of the same name each time it is called, so a second success proves that
  // the failed first one no longer holds the name. The size 8 is the length of "too late".
  auto upload = [&]() -> std::optional<FileServerPushContractRequest> {
    SubmitStashAttachmentResult added = anne_->SubmitStashAttachment(guid, std::nullopt, "late.txt", 8);
    EXPECT_EQ(added.Code, ResultCode::Ok) << added.ToString();
    return added.FTContract;
  };
  // Returns the pusher's result where the fixture's Push would assert Ok, because both pushes in
  // this test are expected to end in a refusal.
  auto push = [&](const FileServerPushContractRequest& contract) {
    PushTestClient pusher(certificate_);
    EXPECT_TRUE(pusher.Connect("127.0.0.1", fileServer_->ListeningPort(),
                               contract.FileServerCertificateSha256Thumbprint.value_or(""), contract.Id, "anne"));
    return pusher.PushFiles(contract.Id, local_.string() + "/", {{"late.txt", "late.txt", 1}});
  };

  const fs::path blocker = AttachmentList(guid).string() + ".tmp";
  // The folder must be in place before the upload completes, because the completion is what saves
  // the list.
  fs::create_directories(blocker);
  auto blocked = upload();
  ASSERT_TRUE(blocked);
  EXPECT_NE(push(*blocked), ResultCode::Ok) << "the server refuses the completion";
  // The contract ends as failed and not as still running, and the listing below shows no record
  // for the file.
  EXPECT_EQ(anne_->QueryStashSubmissionProgress(blocked->Id).ActualResult, ResultCode::Failed);
  RequestStashAttachmentsResult listed = anne_->RequestStashAttachments(guid);
  ASSERT_EQ(listed.Code, ResultCode::Ok);
  const auto* list = listed.Attachments ? listed.Attachments->Find(guid) : nullptr;
  ASSERT_TRUE(list && *list);
  EXPECT_TRUE((*list)->empty());
  fs::remove(blocker);

  auto orphaned = upload();
  ASSERT_TRUE(orphaned) << "the name is free again";
  // The contract is already open when the stash goes, so the completion arrives for a stash that
  // no longer exists. The missing list file below shows that it wasn't created again.
  ASSERT_EQ(anne_->DeleteStash(guid).Code, ResultCode::Ok);
  EXPECT_NE(push(*orphaned), ResultCode::Ok) << "the server refuses the completion";
  EXPECT_EQ(anne_->QueryStashSubmissionProgress(orphaned->Id).ActualResult, ResultCode::Failed);
  EXPECT_FALSE(fs::exists(AttachmentList(guid)));
  EXPECT_EQ(anne_->RequestStashAttachments(guid).Code, ResultCode::InvalidParameters);
}

TEST_F(StashFileTest, HostileNamesAndStashIdsAreRefused) {
  ASSERT_EQ(anne_->SubmitStash(MakeStash("g", {StashOp("delete", "/src/old.txt")}), false).Code, ResultCode::Ok);
  const std::string guid = anne_->QueryStashChanged(0).StashGUIDs.value_or(StringList{""}).front();
  // The first five rows pair a real stash with a name that holds a path, is ".." or is blank; the
  // last three pair an ordinary name with a stash id that would lead to another folder. Each row
  // has one bad part, so that part alone has to cause the refusal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {guid, "../escape.txt"},       {guid, "a/b.txt"}, {guid, "a\\b.txt"}, {guid, ".."}, {guid, "   "},
      {"../TavrinServer", "ok.txt"}, {"..", "ok.txt"},  {"a/b", "ok.txt"},
  };
  for (const auto& [stash, name] : cases) {
    SCOPED_TRACE(stash + " : " + name);
    // The checks ask for anything but Ok, since the exact code may differ from case to case.
    // Adding, pulling and deleting are tried in turn because each takes the name and the stash id
    // from the caller.
    EXPECT_NE(anne_->SubmitStashAttachment(stash, std::nullopt, name, 1).Code, ResultCode::Ok);
    EXPECT_NE(anne_->RequestPullStashAttachment(stash, name).Code, ResultCode::Ok);
    EXPECT_NE(anne_->DeleteStashAttachment(stash, name).Code, ResultCode::Ok);
    // The listing takes no file name, so it is tried only for the rows where the stash id is the
    // bad part; for the real GUID it would rightly succeed.
    if (stash != guid) {
      EXPECT_NE(anne_->RequestStashAttachments(stash).Code, ResultCode::Ok);
    }
  }
  std::error_code ec;
  // The folder is created when a list is first saved. This test's one stash has no attachments, so
  // the folder's absence shows that none of the refused calls got as far as writing.
  EXPECT_FALSE(fs::exists(fs::path(server_->RootPath()) / "Stashes" / "Attachments", ec))
      << "no attachment list was written";
  EXPECT_TRUE(fs::exists(fs::path(server_->RootPath()) / "TavrinServer.json"));
}

}  // namespace
}  // namespace tavrin::testing
