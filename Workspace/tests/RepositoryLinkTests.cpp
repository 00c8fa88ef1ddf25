// Which repository link a workspace path belongs to when links are nested; a file's own name and
// history as its operations arrive.
#include <gtest/gtest.h>

#include "Common/files/UtilsPaths.h"
#include "Workspace/WorkspaceNodes.h"

namespace tavrin {
namespace {

TEST(RepositoryLinkTest, NestedLinkOwnsOnlyItsFolderAndWhatLiesBeneath) {
  RepositoryLink outer("Game", "main", "/", "/tmp/unused/");
  RepositoryLink inner("Art", "main", "/vault", "/tmp/unused/");
  outer.NestedLinks().push_back(&inner);
  const struct {
    const char* path;
    bool nested;
  } cases[] = {
      {"/vault/a.txt", true},   {"/vault/deep/b.txt", true}, {"/vault", true},
      {"/vaultx/a.txt", false}, {"/vault.txt", false},       {"/other/vault/a.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(outer.DoesFileBelongToASubRepository(c.path), c.nested) << c.path;
}

std::shared_ptr<const ChangeList::Operation> Operation(const char* name, std::int64_t size, UInt128 md5,
                                                       const char* renamedTo = nullptr) {
  auto op = std::make_shared<ChangeList::Operation>();
  op->Op = OpStringConverter::Find(name);
  op->FS = size;
  op->MD5 = md5;
  if (renamedTo) {
    op->MD = std::make_shared<ChangeList::MoveInformation>();
    op->MD->File = renamedTo;
  }
  return op;
}

// The first revision is kept apart from the rest: every read sees one list, oldest first, through
// the second and third revisions too; a case-only rename moves the own name with the path.
TEST(WorkspaceFileTest, HistoryAndOwnNameFollowTheOperations) {
  const std::string name = "/src/Deep/ReadMe.TXT";
  WorkspaceFile file(name, Utils::GenerateUID(name), 7, nullptr);
  EXPECT_EQ(file.FileName(), "ReadMe.TXT");
  EXPECT_EQ(file.Extension(), ".txt");
  EXPECT_TRUE(file.History().empty());
  EXPECT_EQ(file.SnapshotRevisions().Count, 0);
  EXPECT_EQ(file.GetRevisionByFileSizeAndMD5(1, 1), nullptr);

  const std::vector<std::shared_ptr<const ChangeList::Operation>> ops{Operation("add", 1, 11), Operation("edit", 2, 22),
                                                                      Operation("edit", 1, 11)};
  for (std::size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(file.AddOperation(ops[i]), std::nullopt);
    ASSERT_EQ(file.RevisionCount(), static_cast<std::int32_t>(i + 1));
    const auto history = file.History();
    ASSERT_EQ(history.size(), i + 1);
    const auto snapshot = file.SnapshotRevisions();
    EXPECT_EQ(snapshot.Name, name);
    ASSERT_EQ(snapshot.Count, static_cast<std::int32_t>(i + 1));
    for (std::size_t r = 0; r <= i; ++r) {
      EXPECT_EQ(history[r], ops[r]) << i << " " << r;
      EXPECT_EQ(snapshot.OperationAtRevision(static_cast<std::int64_t>(r + 1)), ops[r].get()) << i << " " << r;
    }
    EXPECT_EQ(snapshot.OperationAtRevision(static_cast<std::int64_t>(i + 2)), nullptr);
  }
  EXPECT_EQ(file.GetRevisionByFileSizeAndMD5(1, 11), ops[2].get()) << "the last that matches";
  EXPECT_EQ(file.GetRevisionByFileSizeAndMD5(2, 22), ops[1].get());
  EXPECT_EQ(file.GetRevisionByFileSizeAndMD5(2, 11), nullptr);

  // An edit naming another spelling of the same path renames the file; another name is refused.
  EXPECT_EQ(file.AddOperation(Operation("edit", 3, 33, "/src/Deep/readme.Md")), std::nullopt) << "another file";
  EXPECT_EQ(file.Name(), name);
  EXPECT_EQ(file.AddOperation(Operation("edit", 4, 44, "/src/Deep/README.txt")), name);
  EXPECT_EQ(file.Name(), "/src/Deep/README.txt");
  EXPECT_EQ(file.FileName(), "README.txt");
  EXPECT_EQ(file.LockedFileName(), "README.txt");
  EXPECT_EQ(file.Extension(), ".txt");
  EXPECT_EQ(file.History().size(), 5u);
  EXPECT_EQ(file.RevisionCount(), 5);

  // A file at the top has its whole name as its own name without the slash; a bare name is whole.
  EXPECT_EQ(WorkspaceFile("/top", 1, 1, nullptr).FileName(), "top");
  EXPECT_EQ(WorkspaceFile("/top", 1, 1, nullptr).Extension(), "");
  EXPECT_EQ(WorkspaceFile("bare.Tar.GZ", 1, 1, nullptr).FileName(), "bare.Tar.GZ");
  EXPECT_EQ(WorkspaceFile("bare.Tar.GZ", 1, 1, nullptr).Extension(), ".gz");
}

}  // namespace
}  // namespace tavrin
