// The file watcher turns changes on disk into queued reconcile work: files made, changed, deleted
// and renamed, in folders that appear while the workspace runs and in folders renamed under it.
#include "Workspace/disk/Reconciler.h"
#include "Workspace/tests/WorkspaceTestSupport.h"

namespace tavrin::workspacetest {
namespace {

class WorkspaceWatcherTest : public WorkspaceFixture {
 protected:
  void SetUp() override {
    WorkspaceFixture::SetUp();
    auto params = OfflineParams();
    params.WatchFiles = true;
    Start(params);
  }
  bool Known(const std::string& path) { return FlagsOf(path) != -1; }
  bool Extra(const std::string& path) {
    const std::int32_t flags = FlagsOf(path);
    return flags != -1 && (flags & kHintExtra) != 0;
  }
};

TEST_F(WorkspaceWatcherTest, ChangesOnDiskReachTheModel) {
  // A new file; the write reports it.
  WriteFile(folder_ / "w1.txt", "one");
  EXPECT_TRUE(WaitUntil([&] { return Extra("/w1.txt"); }, 20s));

  // Files in folders made while running, and in those folders later on.
  WriteFile(folder_ / "n1" / "n2" / "deep.txt", "deep");
  EXPECT_TRUE(WaitUntil([&] { return Extra("/n1/n2/deep.txt"); }, 20s));
  WriteFile(folder_ / "n1" / "n2" / "later.txt", "later");
  EXPECT_TRUE(WaitUntil([&] { return Extra("/n1/n2/later.txt"); }, 20s));

  // A file without an extension: its folder is reconciled.
  WriteFile(folder_ / "n1" / "Makefile", "all:");
  EXPECT_TRUE(WaitUntil([&] { return Extra("/n1/Makefile"); }, 20s));

  // Deleted, and renamed.
  fs::remove(folder_ / "w1.txt");
  EXPECT_TRUE(WaitUntil([&] { return !Known("/w1.txt"); }, 20s));
  fs::rename(folder_ / "n1" / "n2" / "deep.txt", folder_ / "n1" / "n2" / "moved.txt");
  EXPECT_TRUE(WaitUntil([&] { return !Known("/n1/n2/deep.txt") && Extra("/n1/n2/moved.txt"); }, 20s));

  // A renamed folder is still watched under its new name.
  fs::rename(folder_ / "n1", folder_ / "m1");
  WriteFile(folder_ / "m1" / "n2" / "after.txt", "after");
  EXPECT_TRUE(WaitUntil([&] { return Extra("/m1/n2/after.txt"); }, 20s));
}

TEST_F(WorkspaceWatcherTest, SavingTheRulesFileReloadsTheRules) {
  const std::int64_t before = workspace_->Reconciliation().IgnoreReloadCount();
  WriteFile(folder_ / "a.obj", "x");
  EXPECT_TRUE(WaitUntil([&] { return Extra("/a.obj"); }, 20s));
  WriteFile(folder_ / ".tavcliignore", R"({"RuleSetsByPath":{"":{"RepositoryPath":"","Extensions":[".obj"]}}})");
  EXPECT_TRUE(WaitUntil([&] { return workspace_->Reconciliation().IgnoreReloadCount() > before; }, 20s));
  EXPECT_TRUE(
      WaitUntil([&] { return (FlagsOf("/a.obj") & kIgnore) != 0 && (FlagsOf("/a.obj") & kHintExtra) == 0; }, 20s));
  // The rules file itself is not queued as a file to reconcile.
  for (const auto& queued : workspace_->Reconciliation().PeekReconcileQueue()) EXPECT_NE(queued, "/.tavcliignore");
}

}  // namespace
}  // namespace tavrin::workspacetest
