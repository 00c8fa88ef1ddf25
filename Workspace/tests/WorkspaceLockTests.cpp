// Locks, unlocks and deletion of pending file operations on the server, against a live server
// with two users.
#include <gtest/gtest.h>

#include <atomic>

#include "Workspace/tests/MoveRevertTestSupport.h"

namespace tavrin::workspacetest {
namespace {

using LockTest = WorkspaceOpsTest;

const std::map<std::string, std::string> kFiles = {
    {"/d/a.txt", "alpha"}, {"/d/b.txt", "bravo"}, {"/d/c.txt", "charlie"}};

std::size_t Count(const std::optional<FileOperationArray>& list) { return list ? list->size() : 0; }

TEST_F(LockTest, LocksAreSeenByTheOtherUserWhoseOwnLockIsRefused) {
  Seed(kFiles);
  auto bob = WorkspaceWith(kFiles);
  ASSERT_TRUE(bob->Ready());
  auto carol = WorkspaceWith(kFiles, "alice", kAliceWord);
  ASSERT_TRUE(carol->Ready());
  // alice's own protocol client holds c.txt already.
  ASSERT_TRUE(alice_->Open("/d/c.txt", "lock", 1));
  Receive(*bob);

  // The folder's files but the one locked by alice.
  const auto locked = RunFor(**bob, Select<RequestLock>({"/d"}, {}));
  ASSERT_EQ(locked->Code, ResultCode::Ok) << locked->ToString();
  const auto* lockResult = dynamic_cast<const FileOpResult*>(locked.get());
  ASSERT_NE(lockResult, nullptr);
  EXPECT_EQ(Count(lockResult->FileOpsToAdd), 2u);
  EXPECT_NE(bob->FlagsOf("/d/a.txt") & kLocked, 0);
  EXPECT_NE(bob->FlagsOf("/d/b.txt") & kLocked, 0);
  EXPECT_NE(bob->FlagsOf("/d/c.txt") & kLockedByOther, 0);
  EXPECT_EQ(bob->FlagsOf("/d/c.txt") & kLocked, 0);
  // A locked file in no change list joins the default one.
  const auto cl = (*bob)->GetWorkspaceCLContainingFile(Utils::GenerateUID("/d/a.txt"));
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->Id, 0u);

  // alice's workspace has not heard of bob's locks: the server refuses hers, file by file.
  std::atomic<int> reported{0};
  (*carol)->AddFileOperationErrorsHandler([&](const std::vector<FileOperationError>& errors) {
    for (const auto& error : errors)
      if (error.ErrorCode == ResultCode::FileLockedByOtherUser) ++reported;
  });
  const auto refused = RunFor(**carol, Select<RequestLock>({}, {"/d/a.txt"}));
  EXPECT_EQ(refused->Code, ResultCode::Failed) << refused->ToString();
  EXPECT_EQ(reported.load(), 1);
  // Once she hears of them, the file shows bob's lock and her lock skips it without a server call.
  Receive(*carol, "alice", kAliceWord);
  EXPECT_NE(carol->FlagsOf("/d/a.txt") & kLockedByOther, 0);
  const auto skipped = RunFor(**carol, Select<RequestLock>({}, {"/d/a.txt"}));
  EXPECT_EQ(skipped->Code, ResultCode::Ok);

  // Unlocking the folder sends nothing for alice's lock and takes bob's two away.
  const auto unlocked = RunFor(**bob, Select<RequestUnlock>({"/d"}, {}));
  ASSERT_EQ(unlocked->Code, ResultCode::Ok) << unlocked->ToString();
  const auto* unlockResult = dynamic_cast<const FileOpResult*>(unlocked.get());
  ASSERT_NE(unlockResult, nullptr);
  EXPECT_EQ(unlockResult->FileOpIDsToRemove ? unlockResult->FileOpIDsToRemove->size() : 0u, 2u);
  EXPECT_EQ(bob->FlagsOf("/d/a.txt") & kLocked, 0);
  EXPECT_FALSE((*bob)->GetWorkspaceCLContainingFile(Utils::GenerateUID("/d/a.txt")));
  EXPECT_EQ(ServerOpTexts(), std::vector<std::string>{"lock /d/c.txt"});

  // An empty selection is refused.
  EXPECT_EQ(RunFor(**bob, Select<RequestLock>({}, {}))->Code, ResultCode::InvalidFileOperation);
  EXPECT_EQ(RunFor(**bob, Select<RequestUnlock>({}, {}))->Code, ResultCode::InvalidFileOperation);
}

TEST_F(LockTest, DeletingServerOperationsNeedsTheRightsAndRefusalsAreReported) {
  Seed(kFiles);
  {
    // A user whose group holds super-user rights on the repository.
    auto admin = server_.Admin();
    ASSERT_EQ(admin->CreateUserGroup("Supers").Code, ResultCode::Ok);
    NullableStringList groups;
    groups.push_back(std::string("Writers"));
    groups.push_back(std::string("Supers"));
    ASSERT_EQ(
        admin->CreateUser("super", "super", "Password", "Super.Pass-1", false, std::nullopt, "Supers", groups).Code,
        ResultCode::Ok);
    ASSERT_EQ(admin->SetRepositoryAccess("Supers", "Game", AccessLevel::SuperUser, false).Code, ResultCode::Ok);
  }
  ASSERT_TRUE(alice_->Open("/d/a.txt", "edit", 2));
  ASSERT_TRUE(alice_->Open("/d/b.txt", "lock", 1));
  auto bob = WorkspaceWith(kFiles);
  ASSERT_TRUE(bob->Ready());
  auto root = WorkspaceWith(kFiles, "super", "Super.Pass-1");
  ASSERT_TRUE(root->Ready());
  const auto ids =
      (*bob)->FileOps().GetFileOpIDsOfRepositoryLink((*bob)->Model().CopyListOfRepositoryLinks().front()->UID());
  ASSERT_EQ(ids.size(), 2u);

  struct Case {
    const char* name;
    LiveWorkspace* workspace;
    std::vector<std::uint64_t> ids;
    bool succeeds;
    std::size_t left;
  };
  const Case cases[] = {
      // An ordinary user may not delete another's operations: the refusal is the result.
      {"ordinary user", bob.get(), ids, false, 2},
      // Ids the workspace does not know are skipped: nothing is sent.
      {"unknown ids", root.get(), {987654321}, true, 2},
      {"super user", root.get(), ids, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = std::make_shared<RequestDeleteServerFileOp>();
    request->FileOpIds = c.ids;
    const auto result = RunFor(**c.workspace, request);
    EXPECT_EQ(result->Code == ResultCode::Ok, c.succeeds) << result->ToString();
    EXPECT_EQ(ServerOps().size(), c.left);
  }
  // The refresh queued after the deletion brings the model in line with the server.
  EXPECT_TRUE(WaitUntil([&] { return (root->FlagsOf("/d/a.txt") & kCheckedOutByOther) == 0; }, 30s));
}

}  // namespace
}  // namespace tavrin::workspacetest
