// Reading a branch through a real server: pages of change lists, folder listings and the refresh of// one branch, over
// a history written into the branch's folder while the server was stopped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Client/tests/ClientTestSupport.h"
#include "Common/files/UtilsPaths.h"
#include "Server/repository/Branch.h"
#include "TavrinSCM/admin/NestedResultRecords.h"

namespace tavrin::clienttest {
namespace {

// Reads a branch back through a logged-in client, after its history was saved straight into the
// branch folder by a Branch object while the server was down. The folder host defined first gives
// that Branch its root path and reports no loaded branch, so it works without a running engine.
// CreateHistory must come first in each test: it makes the repository, ends the administrator's
// session, writes, restarts the server and logs in again. The tests then page through change
// lists, list folders, and compare a guest's replies before and after read access is granted.
class StoppedServerFolder : public BranchHost {
 public:
  explicit StoppedServerFolder(std::string root) : root_(std::move(root)) {}
  std::string ServerRoot() const override { return root_; }
  const Branch* FindLoadedBranch(std::string_view) const override { return nullptr; }

 private:
  std::string root_;
};

class TavrinClientPullTest : public AdminSessionTest {
 protected:
  // Game/main with `count` change lists from CLID 1001 on; change list i adds "/src/f<i>.txt", and
  // the first also "/top.txt" and "/src/lib/x.h".
  void CreateHistory(int count) {
    ASSERT_EQ(admin_->CreateRepository(kRepo).Code, ResultCode::Ok);
    const std::string root = host_->Server().RootPath();
    // The client goes before the server it is connected to; admin_ stays null until the log-in at
    // the end of this helper.
    admin_.reset();
    host_->Stop();
    {
      // The enclosing block destroys the Branch, and then this host, before Start(), so only what
      // was saved to disk can reach the restarted server.
      StoppedServerFolder folder(root);
      Branch main;
      BranchDesc desc;
      desc.Name = "main";
      desc.RepositoryName = kRepo;
      desc.ParentBranchName = "root";
      ASSERT_TRUE(main.Initialize(folder, desc).Succeeded());
      for (int i = 0; i < count; ++i) {
        auto cl = std::make_shared<ChangeList>();
        // With a count of 120 the last id is 1001 + 119 = 1120, which the paging test expects as
        // HigherCLID.
        cl->Id = 1001 + i;
        cl->R = kRepo;
        cl->B = "main";
        cl->U = kAdminName;
        std::vector<std::string> files = {"/src/f" + std::to_string(i) + ".txt"};
        if (i == 0) files.insert(files.end(), {"/top.txt", "/src/lib/x.h"});
        for (const std::string& file : files) {
          auto op = std::make_shared<ChangeList::Operation>();
          op->Op = "add";
          op->F = file;
          // The id is computed from the path, so a test can name a file or folder by calling
          // GenerateUID again instead of looking the id up.
          op->RUID = Utils::GenerateUID(file);
          op->R = 1;
          cl->O->push_back(op);
        }
        main.AddChangeList(cl);
        ASSERT_TRUE(main.SaveChangeList(cl, true));
      }
    }
    host_->Start();
    admin_ = LogIn(*host_, kAdminName, kAdminPassword);
  }
};

TEST_F(TavrinClientPullTest, TheHistoryIsReadInPagesOfFifty) {
  CreateHistory(120);
  std::vector<std::uint64_t> seen;
  std::uint64_t start = 0;
  std::vector<std::size_t> pages;
  // The start is exclusive: 0 yields 1001 to 1050, 1050 yields 1051 to 1100, 1100 yields 1101 to
  // 1120, and 1120 yields an Ok reply without change lists, which ends the loop.
  for (;;) {
    RequestChangeListsResult page = admin_->RequestChangeLists(kRepo, "main", start);
    ASSERT_EQ(page.Code, ResultCode::Ok) << page.ToString();
    EXPECT_EQ(page.HigherCLID, 1120);
    if (!page.ChangeLists || page.ChangeLists->empty()) break;
    pages.push_back(page.ChangeLists->size());
    for (const auto& cl : *page.ChangeLists) seen.push_back(cl->Id);
    start = page.ChangeLists->back()->Id;
  }
  EXPECT_EQ(pages, (std::vector<std::size_t>{50, 50, 20}));
  ASSERT_EQ(seen.size(), 120u);
  // Matching each position to its id proves that no change list is skipped, repeated or out of
  // order where two pages meet.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1001 + i);

  // A start the branch does not hold, or beyond its latest change list.
  for (std::uint64_t bad : {std::uint64_t(1000), std::uint64_t(5), std::uint64_t(1121)})
    EXPECT_EQ(admin_->RequestChangeLists(kRepo, "main", bad).Code, ResultCode::InvalidParameters) << bad;

  // The refresh of the branch says whether more change lists follow.
  auto refresh = [&](std::uint64_t from) {
    auto reply = admin_->Connection()->SendRequest(
        std::make_shared<RefreshWorkspaceRepositoryBranchRequest>(kRepo, "main", from, 0, UInt64List()), 30000);
    // A missing reply or one of another type becomes null here, so each caller checks the pointer
    // before reading it.
    return std::dynamic_pointer_cast<RefreshWorkspaceRepositoryBranchResult>(reply);
  };
  struct Case {
    std::uint64_t From;
    std::size_t Count;
    bool More;
  };
  // After 1050 there remain 70 change lists, a full page and more; after 1100 exactly 20 remain,
  // so a last page that is not empty already reports that nothing follows.
  for (const Case& c : {Case{0, 50, true}, Case{1050, 50, true}, Case{1100, 20, false}, Case{1120, 0, false}}) {
    auto result = refresh(c.From);
    ASSERT_TRUE(result) << c.From;
    EXPECT_EQ(result->Code, ResultCode::Ok) << c.From;
    ASSERT_TRUE(result->ChangeLists);
    EXPECT_EQ(result->ChangeLists->ChangeLists.value_or(ChangeListArray()).size(), c.Count) << c.From;
    EXPECT_EQ(result->HasMoreChangeLists, c.More) << c.From;
  }
  // 999 is neither 0, which reads from the beginning, nor an id of this branch.
  auto refused = refresh(999);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Code, ResultCode::InvalidParameters);
}

TEST_F(TavrinClientPullTest, AFolderListsItsSubFoldersAndFilesInCreationOrder) {
  CreateHistory(3);
  // 0 stands for the root folder of the branch; other folders are named by the id of their path.
  GetDirectoryInfoResult top = admin_->GetFolderInfo(kRepo, "main", 0);
  ASSERT_EQ(top.Code, ResultCode::Ok);
  EXPECT_EQ(top.DirectoryNames, (StringList{"/src"}));
  EXPECT_EQ(top.FileNames, (StringList{"/top.txt"}));
  GetDirectoryInfoResult src = admin_->GetFolderInfo(kRepo, "main", Utils::GenerateUID("/src"));
  ASSERT_EQ(src.Code, ResultCode::Ok);
  EXPECT_EQ(src.DirectoryNames, (StringList{"/src/lib"}));
  // Only direct children are listed: /src/lib/x.h came with the first change list too, but shows
  // up here only through its folder.
  EXPECT_EQ(src.FileNames, (StringList{"/src/f0.txt", "/src/f1.txt", "/src/f2.txt"}));

  GetDirectoryInfoResult missing = admin_->GetFolderInfo(kRepo, "main", Utils::GenerateUID("/nowhere"));
  EXPECT_EQ(missing.Code, ResultCode::InvalidParameters);
  // An unknown folder leaves both lists absent, which differs from an existing folder with nothing
  // in it.
  EXPECT_FALSE(missing.DirectoryNames);
  EXPECT_FALSE(missing.FileNames);
}

TEST_F(TavrinClientPullTest, AUserWithoutReadOnTheBranchSeesNeitherHistoryNorFolders) {
  CreateHistory(2);
  ASSERT_EQ(admin_->CreateUserGroup("Guests").Code, ResultCode::Ok);
  ASSERT_EQ(admin_
                ->CreateUser("guest", "guest", "Password", std::string("Guest.Pass-1"), false, std::nullopt, "Guests",
                             NullableStringList{std::string("Guests")})
                .Code,
            ResultCode::Ok);
  auto guest = LogIn(*host_, "guest", "Guest.Pass-1");
  ASSERT_TRUE(guest->IsLoggedIn());
  EXPECT_EQ(guest->RequestChangeLists(kRepo, "main", 0).Code, ResultCode::RequiresReadAccess);
  EXPECT_EQ(guest->GetFolderInfo(kRepo, "main", 0).Code, ResultCode::RequiresReadAccess);
  // The file exists since the first change list, so the refusal below comes from the missing right
  // and not from a missing file.
  OrderedMap<std::uint64_t, std::uint32_t> wanted;
  wanted.InsertOrAssign(Utils::GenerateUID("/top.txt"), 1u);
  EXPECT_EQ(guest->RequestPullFiles(kRepo, "main", "FS-DEFAULT", wanted).Code, ResultCode::RequiresReadAccess);

  // Read on the repository opens them.
  ASSERT_EQ(admin_->SetRepositoryAccess("Guests", kRepo, AccessLevel::Read, false).Code, ResultCode::Ok);
  // The guest keeps the session opened before the grant, so the test polls for up to ten seconds
  // instead of expecting the new right at once.
  ASSERT_TRUE(WaitUntil([&] { return guest->RequestChangeLists(kRepo, "main", 0).Code == ResultCode::Ok; },
                        std::chrono::seconds(10)));
  EXPECT_EQ(guest->GetFolderInfo(kRepo, "main", 0).Code, ResultCode::Ok);
}

}  // namespace
}  // namespace tavrin::clienttest
