// Which repository link a workspace path belongs to when links are nested.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavrin
