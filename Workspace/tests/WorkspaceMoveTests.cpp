// Move and rename against a live server: the operation pairs the server receives, the files on
// disk afterwards, moves of moved files, refusals before anything is sent, and case-only renames.
#include <gtest/gtest.h>

#include "Workspace/tests/MoveRevertTestSupport.h"

namespace tavrin::workspacetest {
namespace {

using MoveTest = WorkspaceOpsTest;

// Builds a move request from plain paths. UIDsOf turns the selected folders and files into WUIDs,
// while from and to go in as given and are not compared with the selection. That leaves a test
// free to build requests the workspace must refuse. Nothing is sent until RunFor runs the request.
std::shared_ptr<RequestMove> MoveOf(std::vector<std::string> folders, std::vector<std::string> files, std::string from,
                                    std::string to) {
  auto move = std::make_shared<RequestMove>();
  move->SourceDirectoryWUIDs = UIDsOf(folders);
  move->SourceFileWUIDs = UIDsOf(files);
  move->SourcePath = std::move(from);
  move->DestinationPath = std::move(to);
  move->Description = "moving";
  return move;
}

TEST_F(MoveTest, AFolderMoveReplacesOnlyTheLeadingFolderOfEachPath) {
  // The moved folder's path occurs again deeper inside it.
  const std::map<std::string, std::string> files = {{"/a/b/x/a/b/y.txt", "deep"}, {"/a/b/z.txt", "flat"}};
  Seed(files);
  auto bob = WorkspaceWith(files);
  ASSERT_TRUE(bob->Ready());

  const auto moved = RunFor(**bob, MoveOf({"/a/b"}, {}, "/a/b", "/c"));
  ASSERT_EQ(moved->Code, ResultCode::Ok) << moved->ToString();
  // Each file gives two operations that name each other: an add at the destination with its
  // source, and a delete at the source with its destination. Only the leading "/a/b" is exchanged
  // for "/c", so /a/b/x/a/b/y.txt becomes /c/x/a/b/y.txt. Replacing every occurrence would give
  // /c/x/c/y.txt.
  EXPECT_EQ(ServerOpTexts(), (std::vector<std::string>{
                                 "add /c/x/a/b/y.txt <- /a/b/x/a/b/y.txt",
                                 "add /c/z.txt <- /a/b/z.txt",
                                 "delete /a/b/x/a/b/y.txt -> /c/x/a/b/y.txt",
                                 "delete /a/b/z.txt -> /c/z.txt",
                             }));
  EXPECT_EQ(Bytes(bob->Folder() / "c/x/a/b/y.txt"), "deep");
  EXPECT_EQ(Bytes(bob->Folder() / "c/z.txt"), "flat");
  // The emptied source folder is gone; its parent, which held nothing else, too.
  EXPECT_FALSE(fs::exists(bob->Folder() / "a/b"));
  EXPECT_NE(bob->FlagsOf("/a/b/z.txt") & kMarkedAsMoveSource, 0);
  EXPECT_NE(bob->FlagsOf("/c/z.txt") & kMarkedAsMoveDestination, 0);

  // Another user sees the pending move.
  auto other = WorkspaceWith(files, "alice", kAliceWord);
  // This workspace is created after the move and has had no refresh request, so the mark checked
  // next must come from its own start.
  ASSERT_TRUE(other->Ready());
  EXPECT_NE(other->FlagsOf("/a/b/z.txt") & kMarkedForDeleteByOther, 0);

  // Submitted, the move reaches the other workspace through its refresh and sync.
  const auto cl = (*bob)->GetWorkspaceCLContainingFile(Utils::GenerateUID("/c/z.txt"));
  // The changelist is looked up through one moved file only. That is enough for the submit because
  // the operations of the whole folder move sit together in it, which the empty server list after
  // the submit confirms.
  ASSERT_TRUE(cl);
  auto submit = std::make_shared<RequestSubmitWorkspaceCL>();
  submit->ChangeList = cl->CloneMe();
  submit->Description = "folder moved";
  const auto submitted = RunFor(**bob, submit);
  ASSERT_EQ(submitted->Code, ResultCode::Ok) << submitted->ToString();
  EXPECT_TRUE(ServerOps().empty());
  // The refresh has to come before the sync request is built: the target is read from
  // MostRecentCLID, which must already include bob's submit.
  ASSERT_EQ(RunFor(**other, std::make_shared<RequestRefreshWorkspace>())->Code, ResultCode::Ok);
  auto sync = std::make_shared<RequestSyncToRevision>();
  sync->DirectoryWUIDs = {0};
  sync->ChangeListId = (*other)->Settings().MostRecentCLID;
  const auto synced = RunFor(**other, sync);
  ASSERT_EQ(synced->Code, ResultCode::Ok) << synced->ToString();
  EXPECT_EQ(Bytes(other->Folder() / "c/x/a/b/y.txt"), "deep");
  EXPECT_EQ(Bytes(other->Folder() / "c/z.txt"), "flat");
  // Checking the new paths alone would also pass if the sync had copied the files, so the old
  // paths must be gone as well.
  EXPECT_EQ(Bytes(other->Folder() / "a/b/z.txt"), "<missing>");
  EXPECT_EQ(Bytes(other->Folder() / "a/b/x/a/b/y.txt"), "<missing>");
}

TEST_F(MoveTest, MovingAMovedFileMovesItFromItsFirstSource) {
  const std::map<std::string, std::string> files = {{"/a.txt", "one file"}};
  Seed(files);
  auto bob = WorkspaceWith(files);
  ASSERT_TRUE(bob->Ready());
  ASSERT_EQ(RunFor(**bob, MoveOf({}, {"/a.txt"}, "/a.txt", "/b.txt"))->Code, ResultCode::Ok);
  const auto again = RunFor(**bob, MoveOf({}, {"/b.txt"}, "/b.txt", "/c.txt"));
  ASSERT_EQ(again->Code, ResultCode::Ok) << again->ToString();
  // After the first move the pending pair joins /a.txt and /b.txt. The second move must redirect
  // that pair and not stack another on it, since /b.txt was never submitted and has no revision to
  // move from. No operation may mention /b.txt any more.
  EXPECT_EQ(ServerOpTexts(), (std::vector<std::string>{"add /c.txt <- /a.txt", "delete /a.txt -> /c.txt"}));
  EXPECT_EQ(Bytes(bob->Folder() / "c.txt"), "one file");
  EXPECT_EQ(Bytes(bob->Folder() / "b.txt"), "<missing>");
}

TEST_F(MoveTest, RefusedMovesSendNothing) {
  const std::map<std::string, std::string> files = {{"/q/x.txt", "x"}, {"/q/taken.txt", "t"}};
  Seed(files);
  auto bob = WorkspaceWith(files);
  ASSERT_TRUE(bob->Ready());
  struct Case {
    const char* name;
    std::shared_ptr<RequestMove> move;
    ResultCode expected;
  };
  // The "case only" entry is refused because identifiers ignore letter case, so /q/x.txt and
  // /q/X.txt are one file to the model; RequestRename is the way to make that change. "nothing
  // selected" names a file that was never seeded. An occupied destination has a result code of its
  // own.
  const Case cases[] = {
      {"same path", MoveOf({}, {"/q/x.txt"}, "/q/x.txt", "/q/x.txt"), ResultCode::InvalidFileOperation},
      {"case only", MoveOf({}, {"/q/x.txt"}, "/q/x.txt", "/q/X.txt"), ResultCode::InvalidFileOperation},
      {"nothing selected", MoveOf({}, {"/q/none.txt"}, "/q/none.txt", "/q/y.txt"), ResultCode::InvalidFileOperation},
      {"destination on disk", MoveOf({}, {"/q/x.txt"}, "/q/x.txt", "/q/taken.txt"), ResultCode::InvalidMoveDestination},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunFor(**bob, c.move)->Code, c.expected);
    EXPECT_TRUE(ServerOps().empty());
    EXPECT_EQ(Bytes(bob->Folder() / "q/x.txt"), "x");
  }
}

TEST_F(MoveTest, ACaseOnlyRenameRenamesTheFileOnDisk) {
  const std::map<std::string, std::string> files = {{"/n/readme.txt", "read me"}};
  Seed(files);
  auto bob = WorkspaceWith(files);
  ASSERT_TRUE(bob->Ready());
  auto rename = std::make_shared<RequestRename>();
  rename->FileWUID = Utils::GenerateUID("/n/readme.txt");
  rename->OldName = "readme.txt";
  rename->NewName = "README.txt";
  rename->Description = "renaming";
  const auto renamed = RunFor(**bob, rename);
  ASSERT_EQ(renamed->Code, ResultCode::Ok) << renamed->ToString();
  // A case-only rename is a single edit carrying the new name. An add and delete pair, as a move
  // makes, would put both operations on the same identifier.
  EXPECT_EQ(ServerOpTexts(), std::vector<std::string>{"edit /n/readme.txt -> /n/README.txt"});
  EXPECT_EQ(Bytes(bob->Folder() / "n/README.txt"), "read me");
  // This check needs a file system that tells letter case apart; on one that does not, the old
  // name would still open the renamed file.
  EXPECT_EQ(Bytes(bob->Folder() / "n/readme.txt"), "<missing>");
  // The model follows the disk: the node (same WUID, as identifiers ignore letter case) has the new name.
  const auto node = (*bob)->Model().GetWorkspaceFileByWUID(rename->FileWUID);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Name(), "/n/README.txt");
  EXPECT_NE(node->Flags() & kMarkedForRename, 0);

  // Not a case-only change.
  auto other = std::make_shared<RequestRename>();
  other->FileWUID = rename->FileWUID;
  other->OldName = "readme.txt";
  other->NewName = "other.txt";
  EXPECT_EQ(RunFor(**bob, other)->Code, ResultCode::InvalidFileOperation);

  // Submitted, the rename reaches another workspace: its file takes the new name, the old one is gone.
  auto alice = WorkspaceWith(files, "alice", kAliceWord);
  // Alice's workspace is started before the submit, so the new name has to reach it through the
  // refresh and sync below.
  ASSERT_TRUE(alice->Ready());
  // The WUID made from the old name still finds the changelist, because the rename did not change
  // it.
  const auto cl = (*bob)->GetWorkspaceCLContainingFile(rename->FileWUID);
  ASSERT_TRUE(cl);
  auto submit = std::make_shared<RequestSubmitWorkspaceCL>();
  submit->ChangeList = cl->CloneMe();
  submit->Description = "renamed";
  const auto submitted = RunFor(**bob, submit);
  ASSERT_EQ(submitted->Code, ResultCode::Ok) << submitted->ToString();
  EXPECT_TRUE(ServerOps().empty());
  EXPECT_EQ(Bytes(bob->Folder() / "n/README.txt"), "read me");
  ASSERT_EQ(RunFor(**alice, std::make_shared<RequestRefreshWorkspace>())->Code, ResultCode::Ok);
  auto sync = std::make_shared<RequestSyncToRevision>();
  sync->DirectoryWUIDs = {0};
  sync->ChangeListId = (*alice)->Settings().MostRecentCLID;
  const auto synced = RunFor(**alice, sync);
  ASSERT_EQ(synced->Code, ResultCode::Ok) << synced->ToString();
  EXPECT_EQ(Bytes(alice->Folder() / "n/README.txt"), "read me");
  EXPECT_EQ(Bytes(alice->Folder() / "n/readme.txt"), "<missing>");
  const auto synced_node = (*alice)->Model().GetWorkspaceFileByWUID(rename->FileWUID);
  ASSERT_TRUE(synced_node);
  EXPECT_EQ(synced_node->Name(), "/n/README.txt");
  // The sync must leave the node settled: the renamed file counts neither as a local change nor as
  // still waiting for the new revision.
  EXPECT_EQ(synced_node->Flags() & (kModified | kNewRevisionAvailable), 0);
}

}  // namespace
}  // namespace tavrin::workspacetest
