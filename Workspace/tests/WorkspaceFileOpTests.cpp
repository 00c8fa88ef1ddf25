// File-operation bookkeeping against a live server: another user's operations mark files "by
// other" and leave the disk alone, and leave cleanly; this workspace's own operations move files
// into and out of workspace change lists; a submitted operation settles its file.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "Workspace/model/WorkspaceModel.h"
#include "Workspace/ops/FileOperationTable.h"
#include "Workspace/ops/WorkspaceChangeLists.h"
#include "Workspace/tests/FileOpTestSupport.h"

namespace tavrin::workspacetest {
namespace {

// Finds the link by its repository name in a copy of the list of links and gives null when there
// is none. The callers use the result without a check, so the workspace must be linked to "Game".
std::shared_ptr<RepositoryLink> GameLink(Workspace& workspace) {
  for (const auto& link : workspace.Model().CopyListOfRepositoryLinks())
    if (link->Repository() == "Game") return link;
  return nullptr;
}

// An operation of bob's own workspace as the server would have stored it.
std::shared_ptr<FileOperation> Own(LiveWorkspace& bob, const std::string& file, const char* op, std::uint64_t sid,
                                   std::uint32_t revision = 1) {
  // The link's UID and bob's workspace name make this one of the workspace's own operations. No
  // server takes part, so the user and the SID are filled in by hand; the SID is the id by which
  // later lookups and the submit step find the operation.
  auto operation = std::make_shared<FileOperation>("Game", "main", GameLink(*bob)->UID(), bob.Name(), file,
                                                   Utils::GenerateUID(file), op, revision);
  operation->U = "bobby";
  operation->SID = sid;
  return operation;
}

using WorkspaceFileOpTest = LiveFileOpTest;

TEST_F(WorkspaceFileOpTest, AnotherUsersOperationsMarkFilesByOtherAndLeaveWithoutTouchingTheDisk) {
  ASSERT_NE(alice_->Submit(server_, {{"/a.txt", "a"}, {"/b.txt", "b"}, {"/c.txt", "c"}, {"/d.txt", "d"}}), 0u);
  auto bob = Bob();
  ASSERT_TRUE(bob->Ready());
  // Bob needs a real copy on disk, or the later check that another user's delete leaves it alone
  // would prove nothing.
  WriteFile(bob->Folder() / "b.txt", "b");

  // A rename travels as an edit with move information that names the new path and its UID. It is
  // built apart from the table of cases because those carry only a path, an operation and a
  // revision.
  auto rename = OtherUser::Make("/d.txt", "edit", 2);
  rename->MD = std::make_shared<ChangeList::MoveInformation>();
  rename->MD->File = "/e.txt";
  rename->MD->UID = Utils::GenerateUID("/e.txt");
  const FileOpResult renamed = alice_->Send(rename);
  ASSERT_EQ(renamed.Code, ResultCode::Ok) << renamed.ToString();

  struct Case {
    const char* path;
    const char* op;
    std::uint32_t revision;
    std::int32_t flags;  // what the operation sets for a workspace that did not open it
  };
  const Case cases[] = {
      {"/a.txt", "edit", 2, kCheckedOutByOther},
      {"/b.txt", "delete", 2, kMarkedForDeleteByOther},
      {"/c.txt", "lock", 1, kLockedByOther},
      {"/new.txt", "add", 1, kMarkedForAddByOther},
  };
  for (const auto& c : cases) ASSERT_TRUE(alice_->Open(c.path, c.op, c.revision));
  ReceiveFileOps(server_, **bob, "bobby", kBobbyWord);

  constexpr std::int32_t kOwnFlags = kCheckedOut | kMarkedForDelete | kLocked | kMarkedForAdd | kMarkedForRename;
  // A failed ASSERT in this lambda leaves only the lambda, so the remaining paths are still
  // checked, each under its own trace.
  auto check = [&](const std::string& path, std::int32_t flags) {
    SCOPED_TRACE(path);
    const std::int32_t has = bob->FlagsOf(path);
    // The value -1 has every bit set, so the test for the expected flags would pass on it; it has
    // to be ruled out first.
    ASSERT_NE(has, -1);
    EXPECT_EQ(has & flags, flags);
    EXPECT_EQ(has & kOwnFlags, 0);
    EXPECT_FALSE(ChangeListOf(*bob, path));
    EXPECT_FALSE((*bob)->FileOps().AreThereFileOpsByLocalUserForWorkspaceFile(*bob->File(path)));
    const auto all = (*bob)->FileOps().GetAllFileOpsForWUID(Utils::GenerateUID(path));
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front()->U, "alice");
    EXPECT_TRUE((*bob)->FileOps().GetAllLocalFileOpsForWUID(Utils::GenerateUID(path)).empty());
  };
  for (const auto& c : cases) check(c.path, c.flags);
  // As the rename is an edit with move information, it sets two marks at once.
  check("/d.txt", kCheckedOutByOther | kMarkedForRenameByOther);
  // Another user's delete leaves bob's copy where it is.
  EXPECT_TRUE(fs::exists(bob->Folder() / "b.txt"));
  // Four operations from the table and the rename make five.
  EXPECT_EQ((*bob)->FileOps().CopyListOfActiveFileOperations().size(), 5u);

  // The same operation entering again changes nothing.
  const auto known = (*bob)->FileOps().GetAllFileOpsForWUID(Utils::GenerateUID("/a.txt"))->front();
  // Starts as true, so the false expected below can only come from AddFileOp.
  bool again = true;
  ASSERT_TRUE(
      OnWorker(**bob, [&](Workspace& w) { again = w.FileOps().AddFileOp(GameLink(w).get(), known, std::nullopt); }));
  EXPECT_FALSE(again);
  EXPECT_EQ((*bob)->FileOps().GetAllFileOpsForWUID(Utils::GenerateUID("/a.txt"))->size(), 1u);

  // Alice takes everything back; bob's next look clears every mark, and the file known only
  // through her add leaves the model.
  for (const auto& c : cases)
    EXPECT_TRUE(alice_->Send(OtherUser::Make(c.path, std::string(c.op) == "lock" ? "unlock" : "revert", c.revision))
                    .Succeeded());
  EXPECT_TRUE(alice_->Send(OtherUser::Make("/d.txt", "revert", 2)).Succeeded());
  ReceiveFileOps(server_, **bob, "bobby", kBobbyWord);
  for (const char* path : {"/a.txt", "/b.txt", "/c.txt", "/d.txt"}) {
    SCOPED_TRACE(path);
    // A result of -1 would fail this check, so the four submitted files must still be in the model
    // with their marks cleared. The added file, which was never submitted, has to be gone.
    EXPECT_EQ(
        bob->FlagsOf(path) & (kCheckedOutByOther | kMarkedForDeleteByOther | kLockedByOther | kMarkedForRenameByOther),
        0);
    EXPECT_FALSE((*bob)->FileOps().GetAllFileOpsForWUID(Utils::GenerateUID(path)));
  }
  EXPECT_FALSE(bob->File("/new.txt"));
  EXPECT_TRUE((*bob)->FileOps().CopyListOfActiveFileOperations().empty());
}

TEST_F(WorkspaceFileOpTest, OwnOperationsMoveFilesIntoAndOutOfWorkspaceChangeLists) {
  ASSERT_NE(alice_->Submit(server_, {{"/a.txt", "a"}, {"/b.txt", "b"}, {"/c.txt", "c"}, {"/r.txt", "r"}}), 0u);
  auto bob = Bob();
  ASSERT_TRUE(bob->Ready());
  WriteFile(bob->Folder() / "b.txt", "b");
  std::uint64_t named = 0;
  ASSERT_TRUE(OnWorker(**bob, [&](Workspace& w) { named = w.ChangeLists().CreateWorkspaceCL(4242, "named")->Id; }));
  ASSERT_EQ(named, 4242u);

  auto renameOp = Own(*bob, "/r.txt", "edit", 9005, 2);
  renameOp->MD = std::make_shared<ChangeList::MoveInformation>();
  // The new name differs from the old one only in letter case, and it still has to count as a
  // rename.
  renameOp->MD->File = "/R.txt";

  enum Action { kAdd, kRemove };
  // The steps run in order on one workspace, and each builds on the state left by those before it,
  // so they cannot be reordered freely. In endsIn, 0 means the default change list, while an empty
  // value means no change list at all.
  struct Step {
    Action action;
    std::shared_ptr<FileOperation> operation;
    std::optional<std::uint64_t> changeList;  // given to AddFileOp
    bool returns;
    std::optional<std::uint64_t> endsIn;  // the change list holding the file afterwards
    std::int32_t set, clear;              // flags afterwards
  };
  const auto editA = Own(*bob, "/a.txt", "edit", 9001, 2);
  const auto lockC = Own(*bob, "/c.txt", "lock", 9002);
  const auto editC = Own(*bob, "/c.txt", "edit", 9003, 2);
  const auto deleteB = Own(*bob, "/b.txt", "delete", 9004, 2);
  // Follow c.txt: the lock puts it into list 0, and the edit is offered list 4242 but the file
  // stays in 0 with both flags set. When the edit leaves, the file is in no list although it is
  // still locked; when the lock leaves, that flag clears too.
  const Step steps[] = {
      {kAdd, editA, named, true, named, kCheckedOut, kMarkedForRename},
      // A lock of a file in no change list puts it into the default one.
      {kAdd, lockC, std::nullopt, true, 0, kLocked, 0},
      // A file already in a change list stays there.
      {kAdd, editC, named, true, 0, kCheckedOut | kLocked, 0},
      {kAdd, deleteB, named, true, named, kMarkedForDelete, kPresentOnWorkspace},
      {kAdd, renameOp, named, true, named, kCheckedOut | kMarkedForRename, 0},
      // The last own add, delete or edit leaving takes the file out of every change list ...
      {kRemove, editC, std::nullopt, true, std::nullopt, kLocked, kCheckedOut},
      // ... and so does a lock leaving a file without them.
      {kRemove, lockC, std::nullopt, true, std::nullopt, 0, kLocked},
      {kRemove, editA, std::nullopt, true, std::nullopt, 0, kCheckedOut},
      {kRemove, renameOp, std::nullopt, true, std::nullopt, 0, kCheckedOut | kMarkedForRename},
      // Leaving twice: nothing to do.
      {kRemove, renameOp, std::nullopt, false, std::nullopt, 0, kCheckedOut | kMarkedForRename},
  };
  int index = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE("step " + std::to_string(index++) + " " + *step.operation->Op + " " + *step.operation->F);
    // Starts as the opposite of what is expected, so a step whose call never assigns a result
    // fails.
    bool returned = !step.returns;
    ASSERT_TRUE(OnWorker(**bob, [&](Workspace& w) {
      const auto link = GameLink(w);
      returned = step.action == kAdd ? w.FileOps().AddFileOp(link.get(), step.operation, step.changeList)
                                     : w.FileOps().RemoveFileOp(*link, *step.operation);
    }));
    EXPECT_EQ(returned, step.returns);
    // Both sides are optional, so a file in the default list, 0, is told apart from a file in no
    // list.
    EXPECT_EQ(ChangeListOf(*bob, *step.operation->F), step.endsIn);
    const std::int32_t flags = bob->FlagsOf(*step.operation->F);
    EXPECT_EQ(flags & step.set, step.set);
    EXPECT_EQ(flags & step.clear, 0);
  }
  // The own delete removed bob's copy and is still pending.
  EXPECT_FALSE(fs::exists(bob->Folder() / "b.txt"));
  // No step removes the delete, so it is the one operation left. The pointers are equal, which
  // shows that the table keeps the object it was given and not a copy.
  EXPECT_EQ((*bob)->FileOps().GetFileOpFromLocalUserForWUID(Utils::GenerateUID("/b.txt"), "delete"), deleteB);
  EXPECT_FALSE((*bob)->FileOps().GetFileOpFromLocalUserForWUID(Utils::GenerateUID("/b.txt"), "edit"));
  EXPECT_EQ((*bob)->FileOps().GetAllLocalFileOpsForWUID(Utils::GenerateUID("/b.txt")).size(), 1u);
  EXPECT_TRUE((*bob)->FileOps().AreThereFileOpsByLocalUserForWorkspaceFile(*bob->File("/b.txt")));
  EXPECT_EQ((*bob)->FileOps().GetFileOpById(9004), deleteB);
  EXPECT_FALSE((*bob)->FileOps().GetFileOpById(9001));
}

TEST_F(WorkspaceFileOpTest, SubmittedOperationsSettleTheirFiles) {
  ASSERT_NE(alice_->Submit(server_, {{"/three.txt", "1"}}), 0u);
  ASSERT_NE(alice_->Submit(server_, {{"/three.txt", "22"}}, "edit", 1), 0u);
  ASSERT_NE(alice_->Submit(server_, {{"/three.txt", "333"}}, "edit", 2), 0u);
  auto bob = Bob();
  ASSERT_TRUE(bob->Ready());
  WriteFile(bob->Folder() / "fresh.txt", "fresh");
  // Written long ago: its write time is settled, and the submit keeps it.
  const timespec old{::time(nullptr) - 100'000, 0};
  // The call takes the access time first and the write time second; both are set to 100,000
  // seconds ago, nearly 28 hours.
  const timespec times[2] = {old, old};
  ASSERT_EQ(::utimensat(AT_FDCWD, (bob->Folder() / "fresh.txt").c_str(), times, 0), 0);
  // The reconcile has to follow the change of the write time, so that the workspace sees the old
  // time before the file is submitted.
  bob->ReconcileAll();
  ASSERT_EQ(bob->File("/three.txt")->RevisionCount(), 3);

  // The file has three revisions, so its delete names revision 4. The new file has none, and its
  // add uses the default revision, 1.
  const auto deleted = Own(*bob, "/three.txt", "delete", 9101, 4);
  const auto added = Own(*bob, "/fresh.txt", "add", 9102);
  std::int32_t revision = -1;
  // An ASSERT that fails in here leaves only the lambda. The revision then stays at -1, and the
  // check for 3 below fails as well.
  ASSERT_TRUE(OnWorker(**bob, [&](Workspace& w) {
    const auto link = GameLink(w);
    ASSERT_TRUE(w.FileOps().AddFileOp(link.get(), deleted, std::nullopt));
    ASSERT_TRUE(w.FileOps().AddFileOp(link.get(), added, std::nullopt));
    // The submit is reported by SID alone, so both operations must already be in the table under
    // 9101 and 9102.
    w.FileOps().OnSuccessfullySubmittedFileOperation(*link, 9101);
    w.FileOps().OnSuccessfullySubmittedFileOperation(*link, 9102);
    revision = w.Revisions().CurrentRevision(Utils::GenerateUID("/three.txt"));
  }));
  const std::int32_t three = bob->FlagsOf("/three.txt");
  // A submitted delete does not take the file off the depot: it stays present there and is marked
  // as deleted at head. The workspace made that revision itself, so it is not offered as a new
  // one.
  EXPECT_EQ(three & (kPresentOnDepot | kDeletedAtHead), kPresentOnDepot | kDeletedAtHead);
  EXPECT_EQ(three & (kMarkedForDelete | kCheckedOut | kNewRevisionAvailable | kModified), 0);
  // The current revision stays at 3, although the submitted delete named 4, and no write time is
  // kept for the file.
  EXPECT_EQ(revision, 3);
  EXPECT_EQ((*bob)->Revisions().LastWriteTime(Utils::GenerateUID("/three.txt")), 0);

  const std::int32_t fresh = bob->FlagsOf("/fresh.txt");
  EXPECT_EQ(fresh & kPresentOnDepot, kPresentOnDepot);
  EXPECT_EQ(fresh & (kMarkedForAdd | kDeletedAtHead | kModified), 0);
  // The added file keeps a write time, in contrast to the deleted one, whose entry is 0.
  EXPECT_NE((*bob)->Revisions().LastWriteTime(Utils::GenerateUID("/fresh.txt")), 0);
  EXPECT_FALSE((*bob)->FileOps().GetFileOpById(9101));
  EXPECT_FALSE((*bob)->FileOps().GetFileOpById(9102));
  EXPECT_FALSE(ChangeListOf(*bob, "/fresh.txt"));
}

TEST(WorkspaceFileOpNames, EnsureTrailingSlash) {
  // A missing text stays missing, and an empty one stays empty and does not turn into "/".
  // Backslashes become slashes, and a slash is added only where none ends the text: "\a\b" becomes
  // "/a/b/", while "a\b\" gives "a/b/" without a second slash.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt}, {"", ""}, {"a", "a/"}, {"a/", "a/"}, {"a\\b\\", "a/b/"}, {"\\a\\b", "/a/b/"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(FileOperationTable::EnsureTrailingSlash(text), expected);
}

}  // namespace
}  // namespace tavrin::workspacetest
