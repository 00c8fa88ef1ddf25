// The desktop utilities: workspace paths, opening files, folders and addresses through the
// desktop's opener (a stand-in xdg-open first on PATH records what it was given), the expander
// glyph.
#include "TestSupport/Workspaces.h"
#include "UI/DeskClientUtils.h"
#include "UI/tests/UITestSupport.h"

namespace tavrin::uitest {
namespace {

class DeskClientUtilsTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    folder_ = MakeTempDir("ui-workspace");
    workspace_ = std::make_unique<Workspace>();
    const std::string name = workspacetest::UniqueName("utils");
    ASSERT_TRUE(workspace_->Initialize(workspacetest::MakeSettings(name, folder_), workspacetest::OfflineParams())
                    .Succeeded());
  }
  void TearDown() override {
    workspace_->Shutdown();
    std::error_code ec;
    fs::remove_all(folder_, ec);
    UITest::TearDown();
  }
  std::string Opened() { return opener_.Opened(); }
  StandInOpener opener_;
  fs::path folder_;
  std::unique_ptr<Workspace> workspace_;
};

TEST_F(DeskClientUtilsTest, PathsOpenersAndGlyphs) {
  WorkspaceFile file("/\\/docs/readme.txt", "readme.txt", 1, 1, nullptr, nullptr);
  WorkspaceDirectory docs(folder_.string() + "/docs", "/docs", 0, nullptr);
  const std::string full = (folder_ / "docs" / "readme.txt").string();
  EXPECT_EQ(DeskClientUtils::GetWorkspaceFilePath(workspace_.get(), &file), full);
  EXPECT_EQ(DeskClientUtils::GetWorkspaceFilePath(nullptr, &file), "");
  EXPECT_EQ(DeskClientUtils::GetWorkspaceFilePath(workspace_.get(), nullptr), "");
  EXPECT_EQ(DeskClientUtils::GetWorkspaceDirectoryPath(workspace_.get(), &docs), (folder_ / "docs").string());

  // Nothing is started for a file or folder that is not there.
  EXPECT_FALSE(DeskClientUtils::OpenFile(workspace_.get(), &file));
  EXPECT_FALSE(DeskClientUtils::ShowInExplorer(workspace_.get(), &file));
  EXPECT_FALSE(DeskClientUtils::ShowInExplorer(workspace_.get(), &docs));
  EXPECT_FALSE(DeskClientUtils::OpenFile(nullptr, &file));
  QTest::qWait(100);
  EXPECT_FALSE(opener_.Any());

  // An existing file opens itself; "show in explorer" opens its folder, not the file.
  workspacetest::WriteFile(full, "hello");
  EXPECT_TRUE(DeskClientUtils::OpenFile(workspace_.get(), &file));
  EXPECT_EQ(Opened(), full + "\n");
  opener_.Clear();
  EXPECT_TRUE(DeskClientUtils::ShowInExplorer(workspace_.get(), &file));
  EXPECT_EQ(Opened(), (folder_ / "docs").string() + "\n");
  opener_.Clear();
  // An address arrives as one argument, whatever it holds.
  const std::string address = "https://example.com/a b;$(echo x)&c=\"d\"";
  EXPECT_TRUE(DeskClientUtils::OpenPath(address));
  EXPECT_EQ(Opened(), address + "\n");

  // Each glyph is a new icon of the right size.
  const QIcon collapsed = DeskClientUtils::CreateExpanderIcon(false);
  const QIcon expanded = DeskClientUtils::CreateExpanderIcon(true);
  EXPECT_FALSE(collapsed.isNull());
  EXPECT_NE(collapsed.cacheKey(), DeskClientUtils::CreateExpanderIcon(false).cacheKey());
  EXPECT_NE(collapsed.pixmap(16, 16).toImage(), expanded.pixmap(16, 16).toImage());
}

}  // namespace
}  // namespace tavrin::uitest
