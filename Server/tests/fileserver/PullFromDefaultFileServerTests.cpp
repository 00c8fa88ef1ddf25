// Pulls through a server and its default file server in one process: revisions pushed by
// submissions are granted by a pull contract and fetched block by block from FS-DEFAULT.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Client/TavrinClient.h"
#include "Common/files/UtilsPaths.h"
#include "Common/tests/FileStreamTestSupport.h"
#include "FileServer/tests/PullTestClient.h"
#include "FileServer/tests/PushTestClient.h"
#include "Server/tests/fileserver/DefaultFileServerTestSupport.h"

namespace tavrin::testing {
namespace {

using Revisions = OrderedMap<std::uint64_t, std::uint32_t>;

// The UID comes from the path text, so a test can name a file in a pull, or in an access rule,
// without first asking the server for an identifier.
std::uint64_t Uid(const std::string& path) { return Utils::GenerateUID(path); }

// Each test starts with an administrator logged in and a repository "Game" that the fixture has
// just created. Tests go through Submit to add revisions, ask for a contract with
// RequestPullFiles, hand the granted contract to Fetch and compare the files it wrote with the
// local originals.
class PullFromDefaultFileServerTest : public DefaultFileServerTest {
 protected:
  // One file of a submission: its path, the local file holding its content, the operation.
  struct Change {
    // The path starts with a slash, as in "/src/b.txt", because DepotName appends it directly to
    // the branch name.
    std::string Path;
    // A bare name inside the work folder, resolved by Local(). It is left empty for a deletion,
    // which Submit then records with size 0.
    std::string Local;
    std::string Op;
  };

  void SetUp() override {
    DefaultFileServerTest::SetUp();
    // The file server makes its connection in the background, so SetUp waits for it by name.
    // Without the wait, the first submission could ask for a push contract before FS-DEFAULT is
    // there to take it.
    ASSERT_TRUE(WaitUntil([&] { return server_->FileServers().GetFSConnectionByName("FS-DEFAULT") != nullptr; }, 30s));
    admin_ = LogIn(kAdmin, kPassword, certificate_);
    ASSERT_TRUE(admin_->IsLoggedIn());
    ASSERT_EQ(admin_->CreateRepository("Game").Code, ResultCode::Ok);
    fs::create_directories(folder_ / "work");
  }
  void TearDown() override {
    // A fatal assertion in SetUp can leave admin_ null, hence the check. The client is logged out
    // and destroyed before the base fixture tears down, while the server it talks to is still a
    // member in use.
    if (admin_) admin_->LogOut("done");
    admin_.reset();
    DefaultFileServerTest::TearDown();
  }

  // Returns the client whether or not the login succeeded, so callers assert IsLoggedIn()
  // themselves. The certificate passed here matters later: a pull contract carries its thumbprint,
  // so Fetch has to be given the same certificate that its user logged in with.
  std::unique_ptr<TavrinClient> LogIn(const std::string& user, const std::string& password,
                                      const X509Certificate& certificate) {
    auto client = std::make_unique<TavrinClient>();
    client->Initialize("puller-" + user, "127.0.0.1:" + std::to_string(server_->ListeningPort()));
    client->Login(user, Crypto::GenerateTavrinKey(password), false, certificate, nullptr, {}, 300000,
                  server_->ServerCertificate().Sha256Thumbprint());
    return client;
  }

  std::string Local(const std::string& name) const { return (folder_ / "work" / name).string(); }

  // Submits the changes as one change list and pushes their contents to FS-DEFAULT.
  void Submit(const std::vector<Change>& changes) {
    // The function returns void because gtest's ASSERT macros leave the function they stand in
    // with a plain return. It runs in four steps: open the operations, submit them by SID, push
    // the contents under the contract, then wait until the server reports the submission as done.
    FileOperationList list;
    list.FileOps = FileOperationArray();
    for (const Change& change : changes) {
      // operator[] inserts 0 for a path not seen before, so an add is sent with revision 0 and an
      // edit with the revision last submitted. For "/a.txt" that means 0 on the first call and 1
      // on the second.
      const std::uint32_t have = revisions_[change.Path];
      list.FileOps->push_back(
          std::make_shared<FileOperation>("Game", "main", 1, "ws-1", change.Path, Uid(change.Path), change.Op, have));
    }
    FileOpResult opened = admin_->FileOp("Game", "main", list);
    ASSERT_EQ(opened.Code, ResultCode::Ok) << opened.ToString();
    ASSERT_EQ(opened.FileOpsToAdd->size(), changes.size());
    std::vector<FileOperationSubmitInfo> infos;
    std::vector<PushTestClient::File> files;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      // The new revision is one above the recorded one: 1 for an add, 2 for the first edit. The
      // map itself stays unchanged until the submission has gone through, so the same lookup is
      // valid here and in the loop above.
      const std::uint32_t revision = revisions_[changes[i].Path] + 1;
      const auto size = changes[i].Local.empty() ? std::int64_t(0)
                                                 : static_cast<std::int64_t>(fs::file_size(Local(changes[i].Local)));
      // Pairs the opened operation at index i with the change at index i. This relies on the
      // server answering in the order of the request; the size check above guards the indexing.
      infos.emplace_back((*opened.FileOpsToAdd)[i]->SID, revision, size, 0);
      files.push_back({changes[i].Local, changes[i].Path, revision});
    }
    SubmitFileOpsResult submitted = admin_->SubmitFileOperations("ws-1", "Game", "main", "change", infos);
    ASSERT_EQ(submitted.Code, ResultCode::Ok) << submitted.ToString();
    // With deletions alone there is no content to send, so the function returns before it looks at
    // a transfer contract. The recorded revisions still move up, since a deletion is a revision
    // too.
    if (std::all_of(changes.begin(), changes.end(), [](const Change& c) { return c.Op == "delete"; })) {
      // Nothing to upload: the change list is written at once.
      for (const Change& change : changes) ++revisions_[change.Path];
      return;
    }
    ASSERT_TRUE(submitted.FTContract);
    const FileServerPushContractRequest& contract = *submitted.FTContract;
    // The pusher presents the certificate and the user name that admin_ logged in with, and checks
    // the file server against the thumbprint named in the contract.
    PushTestClient pusher(certificate_);
    ASSERT_TRUE(pusher.Connect("127.0.0.1", fileServer_->ListeningPort(),
                               contract.FileServerCertificateSha256Thumbprint.value_or(""), contract.Id, kAdmin));
    ASSERT_EQ(pusher.PushFiles(contract.Id, (folder_ / "work").string() + "/", files), ResultCode::Ok);
    // The end of the push is not taken as the end of the submission. Polling the progress until it
    // reads Ok makes sure the new revisions can be pulled by the time Submit returns.
    ASSERT_TRUE(WaitUntil(
        [&] { return admin_->QuerySubmissionProgress("Game", "main", contract.Id).ActualResult == ResultCode::Ok; },
        30s));
    for (const Change& change : changes) ++revisions_[change.Path];
  }

  // Fetches the granted revisions into a folder of their own; that folder.
  std::string Fetch(const RequestPullFilesResult& granted, const X509Certificate& certificate, const std::string& user,
                    const std::string& into) {
    // This function returns a value, so it can't use ASSERT macros; a failed connection or pull is
    // recorded with EXPECT and the folder name is returned anyway. The comparisons in the caller
    // then fail as well.
    PullTestClient puller(certificate);
    EXPECT_TRUE(puller.Connect("127.0.0.1", fileServer_->ListeningPort(),
                               granted.FileServerCertificateSha256Thumbprint.value_or(""), granted.SessionId, user));
    // The trailing slash is needed because callers build a file's location by plain concatenation
    // of this string and DepotName().
    const std::string local = (folder_ / into).string() + "/";
    EXPECT_EQ(puller.PullAll(granted.SessionId, local), ResultCode::Ok);
    return local;
  }

  // Gives the relative path under which a pulled revision is stored: lower case, with the revision
  // after a comma. "/a.txt" at revision 1 becomes "test/repos/game/main/a.txt,1", so two revisions
  // of one file never share a name.
  static std::string DepotName(const std::string& path, std::uint32_t revision) {
    return Utils::ToLowerInvariant("TEST/repos/Game/main" + path + "," + std::to_string(revision));
  }

  // Used by the administrator's login, by the pusher and by the administrator's pulls, so one
  // certificate stands behind the whole chain.
  X509Certificate certificate_ = Crypto::GenerateSelfSignedCertificate();
  std::unique_ptr<TavrinClient> admin_;
  // Last submitted revision by path, kept by Submit alone. Tests that write revision numbers by
  // hand depend on how many times they have submitted that path.
  std::map<std::string, std::uint32_t> revisions_;
};

TEST_F(PullFromDefaultFileServerTest, EveryRevisionOfAPushedTreeComesBackByteForByte) {
  WriteBytes(Local("a1"), "first text of a");
  WriteBytes(Local("b"), PatternBytes(2, 5000));
  WritePatternFile(Local("c"), 3, 11 * 1024 * 1024 + 5);  // spans two blocks
  WriteBytes(Local("a2"), "the second, longer text of a");
  // The first submission puts all three files at revision 1 and the second moves "/a.txt" to 2.
  // The pull below therefore asks for one revision that is no longer the head and two that still
  // are.
  Submit({{"/a.txt", "a1", "add"}, {"/src/b.txt", "b", "add"}, {"/src/lib/c.bin", "c", "add"}});
  Submit({{"/a.txt", "a2", "edit"}});

  Revisions firsts;
  firsts.InsertOrAssign(Uid("/a.txt"), 1u);
  firsts.InsertOrAssign(Uid("/src/b.txt"), 1u);
  firsts.InsertOrAssign(Uid("/src/lib/c.bin"), 1u);
  RequestPullFilesResult granted = admin_->RequestPullFiles("Game", "main", "FS-DEFAULT", firsts);
  ASSERT_EQ(granted.Code, ResultCode::Ok) << granted.ToString();
  // The granted list is compared in the order of the request, not as a set.
  EXPECT_EQ(granted.UIDsToRetrieve, (UInt64List{Uid("/a.txt"), Uid("/src/b.txt"), Uid("/src/lib/c.bin")}));
  EXPECT_EQ(granted.RUIDsIgnored, UInt64List());
  EXPECT_EQ(granted.FileServerName, "FS-DEFAULT");
  EXPECT_EQ(granted.ClientCertificateSha256Thumbprint, certificate_.Sha256Thumbprint());
  EXPECT_TRUE(granted.TransferKey);
  EXPECT_FALSE(granted.AuthKey) << "the file server's own key is not the client's to know; the pull works without it";
  std::string local = Fetch(granted, certificate_, kAdmin, "pulled-1");
  EXPECT_EQ(ReadBytes(local + DepotName("/a.txt", 1)), ReadBytes(Local("a1")));
  EXPECT_EQ(ReadBytes(local + DepotName("/src/b.txt", 1)), ReadBytes(Local("b")));
  EXPECT_EQ(ReadBytes(local + DepotName("/src/lib/c.bin", 1)), ReadBytes(Local("c")));

  // The newer revision is pulled under a contract and into a folder of its own, so a file left
  // from the first pull can't satisfy the comparison.
  Revisions second;
  second.InsertOrAssign(Uid("/a.txt"), 2u);
  granted = admin_->RequestPullFiles("Game", "main", "FS-DEFAULT", second);
  ASSERT_EQ(granted.Code, ResultCode::Ok) << granted.ToString();
  local = Fetch(granted, certificate_, kAdmin, "pulled-2");
  EXPECT_EQ(ReadBytes(local + DepotName("/a.txt", 2)), ReadBytes(Local("a2")));
}

TEST_F(PullFromDefaultFileServerTest, ContractsGrantOnlyWhatIsKeptAndReadable) {
  WriteBytes(Local("a1"), "a, first");
  WriteBytes(Local("a2"), "a, second");
  WriteBytes(Local("b"), "b");
  Submit({{"/a.txt", "a1", "add"}, {"/src/b.txt", "b", "add"}});
  Submit({{"/a.txt", "a2", "edit"}});

  // Impossible revisions and unusable file servers register nothing.
  struct Refusal {
    const char* Name;
    std::uint64_t Ruid;
    std::uint32_t Revision;
    std::string FileServer;
    ResultCode Code;
  };
  // "/a.txt" stands at revision 2 after the two submissions, which makes 3 the first number beyond
  // its head. The last row asks for a valid file and revision, so the file server's name is the
  // sole reason left for its refusal.
  const Refusal refusals[] = {
      {"revision 0", Uid("/a.txt"), 0, "FS-DEFAULT", ResultCode::InvalidParameters},
      {"beyond the head", Uid("/a.txt"), 3, "FS-DEFAULT", ResultCode::InvalidParameters},
      {"unknown file", Uid("/none.txt"), 1, "FS-DEFAULT", ResultCode::InvalidParameters},
      {"file server not bound", Uid("/a.txt"), 1, "FS-OTHER", ResultCode::FileServerNotAvailable},
  };
  for (const Refusal& r : refusals) {
    Revisions wanted;
    wanted.InsertOrAssign(r.Ruid, r.Revision);
    // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
    // failed.
    EXPECT_EQ(admin_->RequestPullFiles("Game", "main", r.FileServer, wanted).Code, r.Code) << r.Name;
  }

  // A reader whose group may not read /src/b.txt gets /a.txt only, without a word about the other.
  ASSERT_EQ(admin_->CreateUserGroup("Readers").Code, ResultCode::Ok);
  ASSERT_EQ(admin_
                ->CreateUser("reader", "reader", "Password", std::string("Reader.Pass-1"), false, std::nullopt,
                             "Readers", NullableStringList{std::string("Readers")})
                .Code,
            ResultCode::Ok);
  ASSERT_EQ(admin_->SetRepositoryAccess("Readers", "Game", AccessLevel::Read, false).Code, ResultCode::Ok);
  // The group may read the repository as a whole; this rule for one file takes "/src/b.txt" out
  // again. The narrower rule has to win for the checks below to hold.
  ASSERT_EQ(admin_->SetFileAccess("Readers", "Game", "main", Uid("/src/b.txt"), AccessLevel::NoAccess, false).Code,
            ResultCode::Ok);
  const X509Certificate readerCertificate = Crypto::GenerateSelfSignedCertificate();
  auto reader = LogIn("reader", "Reader.Pass-1", readerCertificate);
  ASSERT_TRUE(reader->IsLoggedIn());
  Revisions both;
  both.InsertOrAssign(Uid("/a.txt"), 2u);
  both.InsertOrAssign(Uid("/src/b.txt"), 1u);
  RequestPullFilesResult granted;
  // Access changes don't have to be visible at once, so the request is repeated until the expected
  // grant arrives or 10 seconds pass. The lambda writes to the outer variable, which leaves the
  // last answer for the checks below and for the failure message.
  ASSERT_TRUE(WaitUntil(
      [&] {
        granted = reader->RequestPullFiles("Game", "main", "FS-DEFAULT", both);
        return granted.Code == ResultCode::Ok && granted.UIDsToRetrieve == UInt64List{Uid("/a.txt")};
      },
      10s))
      << granted.ToString();
  // The withheld file must not show up here either: this list is for revisions that are gone, and
  // naming the file would tell the reader that it exists.
  EXPECT_EQ(granted.RUIDsIgnored, UInt64List());
  const std::string local = Fetch(granted, readerCertificate, "reader", "pulled-reader");
  EXPECT_EQ(ReadBytes(local + DepotName("/a.txt", 2)), ReadBytes(Local("a2")));
  EXPECT_FALSE(fs::exists(local + DepotName("/src/b.txt", 1)));

  // With one revision kept, the older one is reported as gone.
  ASSERT_EQ(admin_->SetFileMaximumRevisions("Game", "main", Uid("/a.txt"), 1, false).Code, ResultCode::Ok);
  // "/a.txt" has its head at 2 and keeps one revision, so revision 1 existed but was dropped.
  // Unlike a revision beyond the head, which refuses the pull, it is listed as ignored and
  // "/src/b.txt" is still granted.
  Revisions older;
  older.InsertOrAssign(Uid("/a.txt"), 1u);
  older.InsertOrAssign(Uid("/src/b.txt"), 1u);
  ASSERT_TRUE(WaitUntil(
      [&] {
        granted = admin_->RequestPullFiles("Game", "main", "FS-DEFAULT", older);
        return granted.Code == ResultCode::Ok && granted.RUIDsIgnored == UInt64List{Uid("/a.txt")};
      },
      10s))
      << granted.ToString();
  EXPECT_EQ(granted.UIDsToRetrieve, UInt64List{Uid("/src/b.txt")});

  // A revision that is a deletion has no content to pull.
  Submit({{"/src/b.txt", "", "delete"}});
  Revisions deleted;
  // The file was added at revision 1, so the deletion just submitted is revision 2. The number is
  // valid for the file, yet the pull is refused.
  deleted.InsertOrAssign(Uid("/src/b.txt"), 2u);
  EXPECT_EQ(admin_->RequestPullFiles("Game", "main", "FS-DEFAULT", deleted).Code, ResultCode::InvalidParameters);
}

// A pull of many files is judged file by file as a small one is: the files granted and those
// reported gone keep the order they were asked in, wherever the refused ones fall, and one file
// that cannot be pulled, however late, refuses the whole pull.
TEST_F(PullFromDefaultFileServerTest, ALargePullKeepsTheOrderAndTheRulesOfEachFile) {
  constexpr int kFiles = 1100;
  // Spreads the files over folders of one hundred: 0 gives "/d0/f0.txt", 700 gives "/d7/f700.txt"
  // and 1099 gives "/d10/f1099.txt".
  auto path = [](int i) { return "/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt"; };
  WriteBytes(Local("two"), "a second revision");
  std::vector<Change> adds;
  for (int i = 0; i < kFiles; ++i) {
    const std::string local = "many-" + std::to_string(i);
    WriteBytes(Local(local), "the text of " + path(i));
    adds.push_back({path(i), local, "add"});
  }
  Submit(adds);
  const int kOld = 700;  // asked at its first revision once only the last one is kept
  // Raises this one file to revision 2. Once the limit of one revision is set below, its revision
  // 1 is gone while all the other files still have theirs.
  Submit({{path(kOld), "two", "edit"}});

  ASSERT_EQ(admin_->CreateUserGroup("Readers").Code, ResultCode::Ok);
  ASSERT_EQ(admin_
                ->CreateUser("reader", "reader", "Password", std::string("Reader.Pass-1"), false, std::nullopt,
                             "Readers", NullableStringList{std::string("Readers")})
                .Code,
            ResultCode::Ok);
  ASSERT_EQ(admin_->SetRepositoryAccess("Readers", "Game", AccessLevel::Read, false).Code, ResultCode::Ok);
  // Since the request runs from the last file down, file i is asked at place 1100 - i: 1099 comes
  // first, 600 is the 500th and 3 is the 1097th. The withheld files thus fall at the start, in the
  // middle and near the end.
  const std::vector<int> hidden = {3, 600, 1099};
  for (const int i : hidden)
    ASSERT_EQ(admin_->SetFileAccess("Readers", "Game", "main", Uid(path(i)), AccessLevel::NoAccess, false).Code,
              ResultCode::Ok);
  ASSERT_EQ(admin_->SetFileMaximumRevisions("Game", "main", Uid(path(kOld)), 1, false).Code, ResultCode::Ok);

  // Asked from the last file to the first.
  Revisions all;
  // Filled in the same loop and order as the request, leaving out the three hidden files and the
  // dropped revision: 1100 - 3 - 1 = 1096 entries.
  UInt64List expected;
  for (int i = kFiles - 1; i >= 0; --i) {
    all.InsertOrAssign(Uid(path(i)), 1u);
    if (i != kOld && std::find(hidden.begin(), hidden.end(), i) == hidden.end()) expected.push_back(Uid(path(i)));
  }
  const X509Certificate readerCertificate = Crypto::GenerateSelfSignedCertificate();
  auto reader = LogIn("reader", "Reader.Pass-1", readerCertificate);
  ASSERT_TRUE(reader->IsLoggedIn());
  RequestPullFilesResult granted;
  // The wait compares the number of granted files and leaves their order to the check after it. A
  // wrong order then fails at once with both lists shown, not as a timeout.
  ASSERT_TRUE(WaitUntil(
      [&] {
        granted = reader->RequestPullFiles("Game", "main", "FS-DEFAULT", all);
        return granted.Code == ResultCode::Ok && granted.RUIDsIgnored == UInt64List{Uid(path(kOld))} &&
               granted.UIDsToRetrieve && granted.UIDsToRetrieve->size() == expected.size();
      },
      10s))
      << granted.ToString();
  EXPECT_EQ(granted.UIDsToRetrieve, expected);
  const std::string local = Fetch(granted, readerCertificate, "reader", "pulled-many");
  for (const int i : {0, 512, 1023, 1098})
    EXPECT_EQ(ReadBytes(local + DepotName(path(i), 1)), "the text of " + path(i));
  for (const int i : hidden) EXPECT_FALSE(fs::exists(local + DepotName(path(i), 1))) << path(i);

  // The administrator reads every file, hidden ones too; a file unknown or at a revision it never
  // had, at the end of the pull or amid it, refuses it.
  Revisions everything = all;
  // Replaces the dropped revision 1 by the kept revision 2 under the same key, so the request
  // still holds 1100 files and the administrator is granted all of them.
  everything.InsertOrAssign(Uid(path(kOld)), 2u);
  granted = admin_->RequestPullFiles("Game", "main", "FS-DEFAULT", everything);
  ASSERT_EQ(granted.Code, ResultCode::Ok) << granted.ToString();
  EXPECT_EQ(granted.UIDsToRetrieve->size(), static_cast<std::size_t>(kFiles));
  Revisions unknownLast = all;
  unknownLast.InsertOrAssign(Uid("/none.txt"), 1u);
  Revisions beyondAmid = all;
  // File 512 has a single revision, so 2 is beyond its head. It is the 588th file asked, with
  // valid ones on both sides.
  beyondAmid.InsertOrAssign(Uid(path(512)), 2u);
  // Pointers spare two copies of the large maps, since an initializer list would copy its
  // elements.
  for (const Revisions* refused : {&unknownLast, &beyondAmid})
    EXPECT_EQ(admin_->RequestPullFiles("Game", "main", "FS-DEFAULT", *refused).Code, ResultCode::InvalidParameters);
}

// Every read that names files follows the rules a pull follows: folder listings, change-list
// pages and pending operations leave out what the reader may not read; the file servers' keys
// go to file servers only.
TEST_F(PullFromDefaultFileServerTest, ListingsPagesAndPendingOperationsFollowTheRulesOfPulls) {
  WriteBytes(Local("p"), "public text");
  WriteBytes(Local("s"), "secret text");
  Submit({{"/pub/a.txt", "p", "add"}, {"/secret/s.txt", "s", "add"}});
  ASSERT_EQ(admin_->CreateUserGroup("Readers").Code, ResultCode::Ok);
  ASSERT_EQ(admin_
                ->CreateUser("reader", "reader", "Password", std::string("Reader.Pass-1"), false, std::nullopt,
                             "Readers", NullableStringList{std::string("Readers")})
                .Code,
            ResultCode::Ok);
  ASSERT_EQ(admin_->SetRepositoryAccess("Readers", "Game", AccessLevel::Read, false).Code, ResultCode::Ok);
  // The rule is set on the folder, and the checks below expect it to cover the file inside it in
  // the listing, the change list and the pending operations alike.
  ASSERT_EQ(admin_->SetFolderAccess("Readers", "Game", "main", Uid("/secret"), AccessLevel::NoAccess, false).Code,
            ResultCode::Ok);
  // Leaves an edit of the withheld file open without submitting it, so that there is a pending
  // operation for the reader's query to leave out.
  FileOperationList edit;
  edit.FileOps = FileOperationArray{
      std::make_shared<FileOperation>("Game", "main", 1, "ws-1", "/secret/s.txt", Uid("/secret/s.txt"), "edit", 1)};
  ASSERT_EQ(admin_->FileOp("Game", "main", edit).Code, ResultCode::Ok);
  const X509Certificate readerCertificate = Crypto::GenerateSelfSignedCertificate();
  auto reader = LogIn("reader", "Reader.Pass-1", readerCertificate);
  ASSERT_TRUE(reader->IsLoggedIn());

  // The rules reach the branch on its own thread: wait until the listing shows them.
  GetDirectoryInfoResult top;
  // The folder id 0 asks for the top of the branch. Once "/pub" is the one name left, the access
  // rule is in force, and the queries that follow need no waiting of their own.
  ASSERT_TRUE(WaitUntil(
      [&] {
        top = reader->GetFolderInfo("Game", "main", 0);
        return top.Code == ResultCode::Ok && top.DirectoryNames == StringList{"/pub"};
      },
      10s))
      << top.ToString();
  // Asking for the closed folder by its UID is answered with Ok and empty lists, not with an
  // error.
  const GetDirectoryInfoResult closed = reader->GetFolderInfo("Game", "main", Uid("/secret"));
  ASSERT_EQ(closed.Code, ResultCode::Ok);
  EXPECT_TRUE(closed.FileNames->empty());
  EXPECT_TRUE(closed.DirectoryNames->empty());

  const RequestChangeListsResult page = reader->RequestChangeLists("Game", "main", 0);
  ASSERT_EQ(page.Code, ResultCode::Ok);
  // The change list itself stays visible because one of its two files is readable; the filter
  // works on the operations within it. The administrator's query below still gets both, so the
  // filter depends on who asks.
  ASSERT_EQ(page.ChangeLists->size(), 1u);
  const auto& ops = *page.ChangeLists->front()->O;
  ASSERT_EQ(ops.size(), 1u) << "the secret file's path, size and digest stay on the server";
  EXPECT_EQ(ops.front()->F, "/pub/a.txt");
  EXPECT_EQ(admin_->RequestChangeLists("Game", "main", 0).ChangeLists->front()->O->size(), 2u);

  const RequestFileOpsResult pending = reader->RequestFileOps("Game", "main", {});
  ASSERT_EQ(pending.Code, ResultCode::Ok);
  // Ids and serialized operations are separate lists in the answer, and either one would give the
  // pending edit away, so both must be empty.
  EXPECT_TRUE(pending.FileOpIDs->empty());
  EXPECT_TRUE(pending.JsonFileOps->empty());

  // The default file server's key is not handed to a reader, only its name.
  const GetRepositoryInfoResult info = reader->GetRepositoryInfo("Game");
  ASSERT_EQ(info.Code, ResultCode::Ok);
  ASSERT_TRUE(info.PrimaryFileServer);
  EXPECT_EQ(info.PrimaryFileServer->FSName, "FS-DEFAULT");
  EXPECT_FALSE(info.PrimaryFileServer->FSKey);
}

}  // namespace
}  // namespace tavrin::testing
