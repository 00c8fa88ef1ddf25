// Revert against a live server: pending operations dropped on the server and in the model, files
// brought back to their revision on disk (fetched from the file server when needed), moves moved
// back, and a fetch that fails reported as the revert's failure with the operation kept.
#include <gtest/gtest.h>

#include "Workspace/tests/MoveRevertTestSupport.h"

namespace tavrin::workspacetest {
namespace {

using RevertTest = WorkspaceOpsTest;

// Four files put each starting state under one folder: checked out but unchanged, checked out and
// rewritten, marked for delete, and marked for add. The first three must end up as seeded, while
// the added file has no revision to go back to.
TEST_F(RevertTest, RevertOfAddEditAndDeleteBringsTheRevisionBack) {
  const std::map<std::string, std::string> files = {
      {"/r/same.txt", "same content"}, {"/r/changed.txt", "original"}, {"/r/gone.txt", "deleted then back"}};
  Seed(files);
  auto bob = WorkspaceWith(files);
  ASSERT_TRUE(bob->Ready());
  const fs::path root = bob->Folder();

  // Both files are checked out but only changed.txt is rewritten below, so same.txt covers a
  // checkout whose bytes already match its revision.
  ASSERT_EQ(MarkEdit(*bob, {"/r/same.txt", "/r/changed.txt"})->Code, ResultCode::Ok);
  WriteFile(root / "r/changed.txt", "local edit");
  ASSERT_EQ(MarkDelete(*bob, {"/r/gone.txt"})->Code, ResultCode::Ok);
  ASSERT_EQ(Bytes(root / "r/gone.txt"), "<missing>");  // marking for delete takes it off the disk
  WriteFile(root / "r/new.txt", "brand new");
  ASSERT_EQ(MarkAdd(*bob, {"/r/new.txt"})->Code, ResultCode::Ok);
  // Two edits, one delete and one add make four; the count proves the later empty list is the
  // revert's work.
  ASSERT_EQ(ServerOps().size(), 4u);

  // The selection names only the folder, so the revert has to find the operations beneath it,
  // including the one on gone.txt, which is no longer on disk.
  const auto reverted = RunFor(**bob, Select<RequestRevert>({"/r"}, {}));
  ASSERT_EQ(reverted->Code, ResultCode::Ok) << reverted->ToString();

  EXPECT_TRUE(ServerOps().empty());
  EXPECT_EQ(Bytes(root / "r/same.txt"), "same content");
  EXPECT_EQ(Bytes(root / "r/changed.txt"), "original");
  EXPECT_EQ(Bytes(root / "r/gone.txt"), "deleted then back");
  // The added file stays on disk as a file the server does not know.
  EXPECT_EQ(Bytes(root / "r/new.txt"), "brand new");
  EXPECT_NE(bob->FlagsOf("/r/new.txt") & kHintExtra, 0);
  for (const char* path : {"/r/same.txt", "/r/changed.txt", "/r/gone.txt"}) {
    SCOPED_TRACE(path);
    const std::int32_t flags = bob->FlagsOf(path);
    EXPECT_NE(flags & kPresentOnWorkspace, 0);
    // One mask tests every pending and hint bit together, so a single leftover bit fails the
    // check.
    EXPECT_EQ(flags & (kCheckedOut | kMarkedForDelete | kModified | kHintModified | kHintMissing), 0);
    // The changelist is checked apart from the flags, because a file with clean flags could still
    // be listed there.
    EXPECT_FALSE((*bob)->GetWorkspaceCLContainingFile(Utils::GenerateUID(path)));
  }
  EXPECT_EQ(bob->FlagsOf("/r/new.txt") & kMarkedForAdd, 0);

  // Nothing selected: success without a server call.
  EXPECT_EQ(RunFor(**bob, Select<RequestRevert>({}, {}))->Code, ResultCode::Ok);
}

TEST_F(RevertTest, RevertingOneEndOfAMoveRevertsBothAndClearsTheEmptyFolders) {
  const std::map<std::string, std::string> files = {{"/m/src/f.txt", "moving content"}};
  Seed(files);
  auto bob = WorkspaceWith(files);
  ASSERT_TRUE(bob->Ready());
  auto move = std::make_shared<RequestMove>();
  move->SourceFileWUIDs = UIDsOf({"/m/src/f.txt"});
  move->SourcePath = "/m/src/f.txt";
  // The destination lies two folders deep and neither folder was seeded, so the revert must remove
  // both deep and dst.
  move->DestinationPath = "/m/dst/deep/f.txt";
  ASSERT_EQ(RunFor(**bob, move)->Code, ResultCode::Ok);
  ASSERT_EQ(Bytes(bob->Folder() / "m/dst/deep/f.txt"), "moving content");
  // One moved file counts as two operations, one for each end, and reverting either end has to
  // drop both.
  ASSERT_EQ(ServerOps().size(), 2u);

  // The destination alone is selected.
  const auto reverted = RunFor(**bob, Select<RequestRevert>({}, {"/m/dst/deep/f.txt"}));
  ASSERT_EQ(reverted->Code, ResultCode::Ok) << reverted->ToString();
  EXPECT_TRUE(ServerOps().empty());
  EXPECT_EQ(Bytes(bob->Folder() / "m/src/f.txt"), "moving content");
  EXPECT_FALSE(fs::exists(bob->Folder() / "m/dst"));
  // Clearing emptied folders must not go as far as the workspace root.
  EXPECT_TRUE(fs::exists(bob->Folder()));
  EXPECT_EQ(bob->FlagsOf("/m/src/f.txt") & (kMarkedForDelete | kMarkedAsMoveSource), 0);
  EXPECT_NE(bob->FlagsOf("/m/src/f.txt") & kPresentOnWorkspace, 0);

  // A case-only rename is renamed back.
  auto rename = std::make_shared<RequestRename>();
  // The ID is built from the path before the rename, and the same ID finds the node again after
  // the revert.
  rename->FileWUID = Utils::GenerateUID("/m/src/f.txt");
  rename->OldName = "f.txt";
  rename->NewName = "F.txt";
  ASSERT_EQ(RunFor(**bob, rename)->Code, ResultCode::Ok);
  ASSERT_EQ(Bytes(bob->Folder() / "m/src/F.txt"), "moving content");
  const auto renamedBack = RunFor(**bob, Select<RequestRevert>({}, {"/m/src/f.txt"}));
  ASSERT_EQ(renamedBack->Code, ResultCode::Ok) << renamedBack->ToString();
  EXPECT_TRUE(ServerOps().empty());
  // Both spellings are checked, so a copy under the old name with F.txt left behind would not
  // pass.
  EXPECT_EQ(Bytes(bob->Folder() / "m/src/f.txt"), "moving content");
  EXPECT_EQ(Bytes(bob->Folder() / "m/src/F.txt"), "<missing>");
  // The model takes the old name back with the disk.
  const auto node = (*bob)->Model().GetWorkspaceFileByWUID(rename->FileWUID);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Name(), "/m/src/f.txt");
  EXPECT_EQ(node->Flags() & (kMarkedForRename | kCheckedOut | kModified), 0);
}

TEST_F(RevertTest, AFetchThatFailsIsTheRevertsFailureAndTheOperationStays) {
  const std::map<std::string, std::string> files = {{"/p/lost.txt", "only in the depot"}};
  Seed(files);
  auto bob = WorkspaceWith(files);
  ASSERT_TRUE(bob->Ready());
  // The delete takes away the local copy, leaving the revert nothing on disk to restore from, so
  // it must fetch.
  ASSERT_EQ(MarkDelete(*bob, {"/p/lost.txt"})->Code, ResultCode::Ok);
  // The file server no longer has the revision's bytes.
  ASSERT_TRUE(fs::remove(DepotFile("/p/lost.txt", 1)));

  const auto reverted = RunFor(**bob, Select<RequestRevert>({}, {"/p/lost.txt"}));
  EXPECT_NE(reverted->Code, ResultCode::Ok);
  // After the failure the server operation, the delete flag and the changelist entry must all
  // remain, so the model still agrees with the server.
  EXPECT_EQ(ServerOpTexts(), std::vector<std::string>{"delete /p/lost.txt"});
  EXPECT_NE(bob->FlagsOf("/p/lost.txt") & kMarkedForDelete, 0);
  EXPECT_TRUE((*bob)->GetWorkspaceCLContainingFile(Utils::GenerateUID("/p/lost.txt")));
}

TEST_F(RevertTest, RevertToRevisionNeedsOnePlainOperationAndAKnownRevision) {
  const std::map<std::string, std::string> files = {{"/v/a.txt", "a"}, {"/v/b.txt", "b"}};
  Seed(files);
  auto bob = WorkspaceWith(files);
  ASSERT_TRUE(bob->Ready());
  // Edit with lock puts two operations on a.txt, and the edit of b.txt makes three in all.
  ASSERT_EQ(MarkEdit(*bob, {"/v/a.txt"}, true)->Code, ResultCode::Ok);  // edit and lock
  ASSERT_EQ(MarkEdit(*bob, {"/v/b.txt"})->Code, ResultCode::Ok);
  struct Case {
    const char* name;
    std::string path;
    std::int32_t revision;
  };
  // Each case breaks one rule only: a.txt asks for revision 1, which exists, but has two
  // operations; b.txt has one operation but asks for 2 or 0 when only revision 1 was seeded.
  const Case refused[] = {
      {"two own operations", "/v/a.txt", 1}, {"revision unknown", "/v/b.txt", 2}, {"revision zero", "/v/b.txt", 0}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto request = Select<RequestRevert>({}, {c.path});
    request->RevertToRevisionWUIDs = UIDsOf({c.path});
    request->Revisions[Utils::GenerateUID(c.path)] = c.revision;
    EXPECT_EQ(RunFor(**bob, request)->Code, ResultCode::FailedParameterValidation);
    // A refusal must leave all three operations in place, which also gives the next case the same
    // starting state.
    EXPECT_EQ(ServerOps().size(), 3u);
  }
  auto request = Select<RequestRevert>({}, {"/v/b.txt"});
  request->RevertToRevisionWUIDs = UIDsOf({"/v/b.txt"});
  request->KeepOnDiskWUIDs = UIDsOf({"/v/b.txt"});
  request->Revisions[Utils::GenerateUID("/v/b.txt")] = 1;
  ASSERT_EQ(RunFor(**bob, request)->Code, ResultCode::Ok);
  // Only the edit of b.txt goes, 3 - 1 = 2, leaving the edit and lock on a.txt.
  EXPECT_EQ(ServerOps().size(), 2u);
  EXPECT_EQ(bob->FlagsOf("/v/b.txt") & kCheckedOut, 0);
  EXPECT_EQ((*bob)->GetCurrentFileRevisionNumberByWUID(Utils::GenerateUID("/v/b.txt")), 1);
}

}  // namespace
}  // namespace tavrin::workspacetest
