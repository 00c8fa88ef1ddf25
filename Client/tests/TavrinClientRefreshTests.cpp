// The one-call workspace refresh through TavrinClient against a real server engine: several links
// in one request, each answered on its own (pages of change lists, unknown and unreadable branches),
// the pending file operations a workspace lacks, the caller's stashes, and the bound on entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "Client/tests/ClientTestSupport.h"
#include "Common/Json/JsonUtils.h"
#include "Common/base/TavrinStringExtension.h"
#include "Common/files/UtilsPaths.h"
#include "Server/repository/Branch.h"
#include "TavrinSCM/admin/AdminRequests.h"

namespace tavrin::clienttest {
namespace {

// Sends workspace refreshes to a real server and checks the change-list, file-operation and stash
// parts of the replies separately. The fixture creates repositories, users and rights through the
// running server, stops it, writes the history of Game with a Branch object, restarts it and logs
// in three clients. Small helpers build entries and requests and reduce replies to id lists, so
// that expected pages can be written as ranges. Time stamps and ids taken from one reply go into
// the next request, which is how the tests show what the server leaves out for a caller that
// already has it.
constexpr std::uint64_t kFirstClid = 1001;
constexpr int kChangeLists = 60;  // more than one page of 50

// Lets a Branch work on the server's folder while no engine runs: it supplies the root path, and
// its lookup of loaded branches finds nothing.
class RefreshFolderHost : public BranchHost {
 public:
  explicit RefreshFolderHost(std::string root) : root_(std::move(root)) {}
  std::string ServerRoot() const override { return root_; }
  const Branch* FindLoadedBranch(std::string_view) const override { return nullptr; }

 private:
  std::string root_;
};

// The fixture and the tests both take their paths from here, so FileName(3) is the file that
// change list 1004 added, and its id can be computed again from the path.
std::string FileName(int n) { return "/file-" + std::to_string(n) + ".txt"; }

// The defaults describe a workspace that has nothing yet: reading starts at the first change list,
// no time stamp was seen and no file operation is known.
WorkspaceRefreshRepositoryBranchRequestEntry Entry(const std::string& repository, const std::string& branch,
                                                   std::uint64_t startClid = 0, std::uint64_t fileOpsTimeStamp = 0,
                                                   std::vector<std::uint64_t> known = {}) {
  WorkspaceRefreshRepositoryBranchRequestEntry entry;
  entry.RepositoryName = repository;
  entry.BranchName = branch;
  entry.StartCLID = startClid;
  entry.FileOpsTimeStamp = fileOpsTimeStamp;
  entry.KnownFileOpIDs = std::move(known);
  return entry;
}

// The entries are taken by value because they are moved out below; a caller can pass the same list
// for several clients. The request must come with its entry list already present, since it is
// dereferenced without a check.
RefreshWorkspaceRequest Request(std::vector<WorkspaceRefreshRepositoryBranchRequestEntry> entries,
                                std::uint64_t stashTimeStamp = 0) {
  RefreshWorkspaceRequest request;
  for (auto& entry : entries) request.RepositoryBranches->push_back(std::move(entry));
  request.StashTimeStamp = stashTimeStamp;
  return request;
}

// An absent list gives the same empty result as an empty page. A null change list becomes 0, which
// lies outside the expected ranges, so it shows as a mismatch instead of crashing the test.
std::vector<std::uint64_t> Ids(const RefreshWorkspaceRepositoryBranchResult& branch) {
  std::vector<std::uint64_t> ids;
  if (branch.ChangeLists && branch.ChangeLists->ChangeLists)
    for (const auto& cl : *branch.ChangeLists->ChangeLists) ids.push_back(cl ? cl->Id : 0);
  return ids;
}

// Both ends are included: Range(1001, 1050) holds 50 ids, one full page. A first id above the last
// gives an empty list.
std::vector<std::uint64_t> Range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

// Repositories Game (60 change lists on main, each adding one file) and Music (empty); group Coders
// with Write on Game and nothing on Music; users anne and bert in Coders; the administrator root.
class RefreshTest : public ::testing::Test {
 protected:
  // The order matters: accounts and rights need the running server, the history needs it stopped,
  // and the clients log in only after the restart, so their sessions are not cut by Stop().
  void SetUp() override {
    host_ = std::make_unique<ServerHost>();
    host_->CreateAdministrator();
    TavrinServer& server = host_->Server();
    for (const char* repository : {"Game", "Music"})
      ASSERT_EQ(server.ExecuteHostRequest(std::make_shared<CreateRepositoryRequest>(repository))->Code, ResultCode::Ok);
    ASSERT_TRUE(server.ExecuteHostRequest(std::make_shared<CreateUserGroupRequest>("Coders"))->Succeeded());
    for (const char* user : {"anne", "bert"}) {
      auto created = server.ExecuteHostRequest(std::make_shared<CreateUserRequest>(
          user, user, "Password", kPassword, false, std::nullopt, "Coders", NullableStringList{"Coders"}));
      ASSERT_EQ(created->Code, ResultCode::Ok) << created->ToString();
    }
    ASSERT_EQ(server
                  .ExecuteHostRequest(
                      std::make_shared<SetRepositoryAccessRequest>("Coders", "Game", AccessLevel::Write, false))
                  ->Code,
              ResultCode::Ok);
    const std::string root = server.RootPath();
    host_->Stop();
    {
      // The block ends the life of the Branch before the server starts again and opens the same
      // folder.
      RefreshFolderHost folder(root);
      Branch main;
      BranchDesc desc;
      desc.Name = "main";
      desc.RepositoryName = "Game";
      desc.ParentBranchName = "root";
      ASSERT_TRUE(main.Initialize(folder, desc).Succeeded());
      for (int n = 0; n < kChangeLists; ++n) {
        auto op = std::make_shared<ChangeList::Operation>();
        op->Op = OpStringConverter::Find("add");
        op->F = FileName(n);
        op->RUID = Utils::GenerateUID(FileName(n));
        op->R = 1;
        auto cl = std::make_shared<ChangeList>();
        cl->Id = kFirstClid + n;
        // One operation for each change list, so ids 1001 to 1060 stand for /file-0.txt to
        // /file-59.txt.
        cl->O = ChangeList::OperationList{op};
        main.AddChangeList(cl);
        ASSERT_TRUE(main.SaveChangeList(cl, true));
      }
    }
    host_->Start();
    anne_ = LogIn(*host_, "anne", kPassword);
    bert_ = LogIn(*host_, "bert", kPassword);
    root_ = LogIn(*host_, kAdminName, kAdminPassword);
    // A failed log-in ends the test here, because a fatal failure in SetUp skips the test body;
    // otherwise it would look like a refused refresh.
    ASSERT_TRUE(anne_->IsLoggedIn() && bert_->IsLoggedIn() && root_->IsLoggedIn());
  }

  // Declared before the clients and therefore destroyed after them, so the server outlives their
  // links.
  std::unique_ptr<ServerHost> host_;
  std::unique_ptr<TavrinClient> anne_, bert_, root_;
};

TEST_F(RefreshTest, EveryEntryIsAnsweredOnItsOwnAndInOrder) {
  const std::uint64_t last = kFirstClid + kChangeLists - 1;
  // Ids and HasMore hold for both callers, but are compared only where the expected code is Ok.
  // The cases also fix how names match: "gAmE" finds the repository, while "MAIN" does not find
  // the branch and gets the same code as an unknown repository. Music has no change lists, so root
  // gets Ok with an empty page where anne is refused.
  const struct Case {
    const char* Name;
    WorkspaceRefreshRepositoryBranchRequestEntry Entry;
    ResultCode Anne, Root;
    std::vector<std::uint64_t> Ids;
    bool HasMore;
  } cases[] = {
      {"first page", Entry("Game", "main"), ResultCode::Ok, ResultCode::Ok, Range(kFirstClid, kFirstClid + 49), true},
      {"repository name in another case", Entry("gAmE", "main", kFirstClid + 49), ResultCode::Ok, ResultCode::Ok,
       Range(kFirstClid + 50, last), false},
      {"up to date", Entry("Game", "main", last), ResultCode::Ok, ResultCode::Ok, {}, false},
      {"branch not readable", Entry("Music", "main"), ResultCode::RequiresReadAccess, ResultCode::Ok, {}, false},
      {"unknown repository",
       Entry("Nowhere", "main"),
       ResultCode::InvalidRepository,
       ResultCode::InvalidRepository,
       {},
       false},
      {"unknown branch", Entry("Game", "dev"), ResultCode::InvalidRepository, ResultCode::InvalidRepository, {}, false},
      {"branch name in another case",
       Entry("Game", "MAIN"),
       ResultCode::InvalidRepository,
       ResultCode::InvalidRepository,
       {},
       false},
      {"start that the branch does not hold",
       Entry("Game", "main", last + 5),
       ResultCode::InvalidParameters,
       ResultCode::InvalidParameters,
       {},
       false},
  };
  // All eight cases travel in one request. The request as a whole must stay Ok although five of
  // its entries are refused for anne and four for root.
  std::vector<WorkspaceRefreshRepositoryBranchRequestEntry> entries;
  for (const Case& c : cases) entries.push_back(c.Entry);

  for (TavrinClient* client : {anne_.get(), root_.get()}) {
    const bool asAnne = client == anne_.get();
    const RefreshWorkspaceResult result = client->RefreshWorkspace(Request(entries));
    ASSERT_EQ(result.Code, ResultCode::Ok) << result.ToString();
    ASSERT_TRUE(result.RepositoryBranches);
    // Answers carry no case name and are matched to entries by position, so the sizes must agree
    // before the loop indexes both.
    ASSERT_EQ(result.RepositoryBranches->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const auto& branch = (*result.RepositoryBranches)[i];
      const ResultCode expected = asAnne ? c.Anne : c.Root;
      EXPECT_EQ(branch.Code, expected) << c.Name << (asAnne ? " (anne)" : " (root)");
      if (expected != ResultCode::Ok) continue;
      EXPECT_EQ(Ids(branch), c.Ids) << c.Name;
      EXPECT_EQ(branch.HasMoreChangeLists, c.HasMore) << c.Name;
    }
  }

  // An empty request is served too.
  const RefreshWorkspaceResult empty = anne_->RefreshWorkspace(RefreshWorkspaceRequest());
  EXPECT_EQ(empty.Code, ResultCode::Ok);
  EXPECT_TRUE(empty.RepositoryBranches && empty.RepositoryBranches->empty());
}

TEST_F(RefreshTest, OnlyTheFileOperationsTheCallerLacksComeAsText) {
  // Anne opens a file that the fixture added at revision 1; bert, who shares her group, is the one
  // who must hear of it.
  auto op = std::make_shared<FileOperation>("Game", "main", 1, "ws-anne", FileName(3), Utils::GenerateUID(FileName(3)),
                                            "edit", 1);
  FileOperationList list;
  list.FileOps = {op};
  const FileOpResult opened = anne_->FileOp("Game", "main", list);
  ASSERT_EQ(opened.Code, ResultCode::Ok) << opened.ToString();
  ASSERT_EQ(opened.FileOpsToAdd.value_or(FileOperationArray()).size(), 1u);
  // The id comes from the server's reply and is what bert's refreshes are compared with, and later
  // what he claims to know already.
  const std::uint64_t id = opened.FileOpsToAdd->front()->SID;

  // First sight: the id and its text.
  const RefreshWorkspaceResult first = bert_->RefreshWorkspace(Request({Entry("Game", "main", kFirstClid + 59)}));
  ASSERT_EQ(first.Code, ResultCode::Ok);
  // Refers into the first reply, which must stay alive because its time stamp is sent back in the
  // third request.
  const auto& branch = first.RepositoryBranches->at(0);
  ASSERT_EQ(branch.Code, ResultCode::Ok) << branch.ToString();
  ASSERT_TRUE(branch.FileOperations);
  EXPECT_EQ(branch.FileOperations->FileOpIDs, (UInt64List{id}));
  ASSERT_EQ(branch.FileOperations->JsonFileOps.value_or(StringList()).size(), 1u);
  auto decoded = Utils::DeserializeFromJsonString<FileOperation>(branch.FileOperations->JsonFileOps->front());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->SID, id);
  EXPECT_EQ(decoded->F, FileName(3));
  // The test gave only the workspace name "ws-anne", so the user name was filled in after the
  // operation was handed to FileOp.
  EXPECT_EQ(decoded->U, "anne");
  // 0 is what a caller without a time stamp sends, so a stamp of 0 could not mark this state as
  // seen.
  EXPECT_NE(branch.FileOpsTimeStamp, 0u);

  // Known id, older time stamp: the id is listed, its text not sent again.
  const RefreshWorkspaceResult known = bert_->RefreshWorkspace(Request({Entry("Game", "main", 0, 0, {id})}));
  // The request sent stamp 0, which differs from the branch's, so the file-operation part is
  // present; naming the id as known removes only the text.
  const auto& knownBranch = known.RepositoryBranches->at(0);
  ASSERT_TRUE(knownBranch.FileOperations);
  EXPECT_EQ(knownBranch.FileOperations->FileOpIDs, (UInt64List{id}));
  EXPECT_TRUE(knownBranch.FileOperations->JsonFileOps.value_or(StringList()).empty());

  // Same time stamp: no file-operation part at all.
  const RefreshWorkspaceResult same =
      bert_->RefreshWorkspace(Request({Entry("Game", "main", 0, branch.FileOpsTimeStamp, {id})}));
  const auto& sameBranch = same.RepositoryBranches->at(0);
  EXPECT_EQ(sameBranch.Code, ResultCode::Ok);
  // An absent part means unchanged, unlike a part that is present with an empty list.
  EXPECT_FALSE(sameBranch.FileOperations);
  EXPECT_EQ(sameBranch.FileOpsTimeStamp, branch.FileOpsTimeStamp);
}

TEST_F(RefreshTest, StashesComeOnlyWhenChangedAndOnlyThoseTheCallerMayRead) {
  const RefreshWorkspaceResult before = anne_->RefreshWorkspace(Request({}));
  ASSERT_EQ(before.Code, ResultCode::Ok);
  // Even a request without entries returns the current stash time stamp, which serves below as the
  // state before the stash was stored.
  const std::uint64_t start = before.StashTimeStamp;

  StashChangeList stash;
  stash.GUID = "6a1f0c52-7d3e-4b8a-9c21-0f5e4d3c2b1a";
  stash.User = "anne";
  stash.Workspace = "ws-anne";
  stash.Description = "set aside";
  // Owners are stored as hash codes of user names. Only anne is entered, which is what keeps the
  // stash from bert later in this test.
  stash.Owners = std::vector<std::int32_t>{TavrinStringExtension::TavrinHashCode("anne")};
  RepositoryMap map("Game-main");
  // The workspace root is mapped to the root of Game/main, so the operation below has the same
  // path and the same id on the workspace side as in the repository.
  map.Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
  stash.RepositoryMap = map;
  auto op = std::make_shared<StashChangeList::Operation>();
  op->Repository = "Game";
  op->Branch = "main";
  op->File = FileName(1);
  op->RUID = Utils::GenerateUID(FileName(1));
  op->WorkspaceFile = FileName(1);
  op->WUID = Utils::GenerateUID(FileName(1));
  op->Op = "delete";
  op->R = 1;
  stash.StashOperations = std::vector<std::shared_ptr<StashChangeList::Operation>>{op};
  const SubmitFileOpsResult stored = anne_->SubmitStash(stash, false);
  ASSERT_EQ(stored.Code, ResultCode::Ok) << stored.ToString();

  // One request asks for a branch and for stashes; each part answers with its own code, and both
  // are checked.
  const RefreshWorkspaceResult owner =
      anne_->RefreshWorkspace(Request({Entry("Game", "main", kFirstClid + 59)}, start));
  ASSERT_EQ(owner.Code, ResultCode::Ok);
  EXPECT_EQ(owner.RepositoryBranches->at(0).Code, ResultCode::Ok);
  ASSERT_TRUE(owner.StashResult);
  EXPECT_EQ(owner.StashResult->Code, ResultCode::Ok);
  EXPECT_TRUE(owner.StashesChanged);
  EXPECT_NE(owner.StashTimeStamp, start);
  // Both sizes are asserted before front() is called, since front() on an empty list is undefined.
  ASSERT_EQ(owner.StashGUIDs.value_or(StringList()).size(), 1u);
  ASSERT_EQ(owner.StashesAsJson.value_or(StringList()).size(), 1u);
  auto received = Utils::DeserializeFromJsonString<StashChangeList>(owner.StashesAsJson->front());
  ASSERT_TRUE(received);
  // Comparing the decoded text with the listed GUID shows that the two lists describe the same
  // stash.
  EXPECT_EQ(received->GUID, owner.StashGUIDs->front());
  EXPECT_EQ(received->Description, "set aside");

  // Unchanged since the caller's time stamp: no list, no texts.
  const RefreshWorkspaceResult again = anne_->RefreshWorkspace(Request({}, owner.StashTimeStamp));
  EXPECT_FALSE(again.StashesChanged);
  EXPECT_EQ(again.StashTimeStamp, owner.StashTimeStamp);
  EXPECT_TRUE(again.StashGUIDs.value_or(StringList()).empty());
  EXPECT_TRUE(again.StashesAsJson.value_or(StringList()).empty());

  // Someone who neither owns nor views it: a change, but an empty list.
  const RefreshWorkspaceResult other = bert_->RefreshWorkspace(Request({}, start));
  // The flag says that the stamp has moved on, so empty lists mean that bert may see none. In the
  // unchanged case above the lists are empty as well, and only the flag tells the two apart.
  EXPECT_TRUE(other.StashesChanged);
  EXPECT_TRUE(other.StashGUIDs.value_or(StringList()).empty());
  EXPECT_TRUE(other.StashesAsJson.value_or(StringList()).empty());
}

TEST_F(RefreshTest, RefreshesOnSeveralLinksAtOnceAreEachAnsweredInFull) {
  // Three links refreshing at the same time, each with entries on both repositories.
  std::vector<RefreshWorkspaceResult> results(3);
  std::vector<TavrinClient*> clients = {anne_.get(), bert_.get(), root_.get()};
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all three before
    // the results are read. Each thread writes only its own element of a vector that is not
    // resized, so no lock is needed.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      // The index is captured by value because the loop changes it while earlier threads are still
      // running.
      threads.emplace_back([&, i] {
        // The loop stops at the first reply that is not Ok and so keeps that failure for the
        // checks below. A new result must start out as Ok, or no round would run at all.
        for (int round = 0; round < 5 && results[i].Code == ResultCode::Ok; ++round)
          results[i] = clients[i]->RefreshWorkspace(
              Request({Entry("Game", "main"), Entry("Music", "main"), Entry("Game", "main", kFirstClid + 49)}));
      });
    }
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(results[i].Code, ResultCode::Ok) << results[i].ToString();
    ASSERT_EQ(results[i].RepositoryBranches->size(), 3u);
    EXPECT_EQ(Ids((*results[i].RepositoryBranches)[0]), Range(kFirstClid, kFirstClid + 49));
    // Only root may read Music; the refusal in the middle must not disturb the Game entries on
    // either side of it.
    EXPECT_EQ((*results[i].RepositoryBranches)[1].Code,
              clients[i] == root_.get() ? ResultCode::Ok : ResultCode::RequiresReadAccess);
    EXPECT_EQ(Ids((*results[i].RepositoryBranches)[2]), Range(kFirstClid + 50, kFirstClid + kChangeLists - 1));
  }
}

TEST_F(RefreshTest, TooManyEntriesAreRefusedBeforeAnyBranchIsAsked) {
  // One entry above the limit, each a copy of a valid one, so their number is the only ground for
  // refusal.
  std::vector<WorkspaceRefreshRepositoryBranchRequestEntry> entries(TavrinServer::kMaxWorkspaceRefreshEntries + 1,
                                                                    Entry("Game", "main"));
  const RefreshWorkspaceResult refused = anne_->RefreshWorkspace(Request(entries));
  EXPECT_EQ(refused.Code, ResultCode::InvalidParameters);
  // An absent list counts as empty here; what matters is that no branch was answered.
  EXPECT_TRUE(refused.RepositoryBranches.value_or(std::vector<RefreshWorkspaceRepositoryBranchResult>()).empty());
  // The link stays usable.
  EXPECT_EQ(anne_->RefreshWorkspace(Request({Entry("Game", "main")})).RepositoryBranches->at(0).Code, ResultCode::Ok);
}

}  // namespace
}  // namespace tavrin::clienttest
