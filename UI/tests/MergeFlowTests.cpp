// The merge actions of one workspace file against a hosted server, with the stand-in merge program
// as the user's tool: the merged result asked about and declined (nothing accepted) or accepted
// (the file takes it at the target revision), the merge-strategy question of a tool that can merge
// by itself, and skipping the merge, which asks before it records the latest revision.
#include <QPushButton>

#include "UI/DeskClientUtils.h"
#include "UI/tests/LiveWorkspaceWindowTestSupport.h"

namespace tavrin::uitest {
namespace {

class MergeFlowTest : public LiveWorkspaceWindowTest {
 protected:
  // The question now open: its title and button texts, then the chosen button.
  void Choose(const char* title, const char* confirm, const char* cancel, bool yes) {
    ConfirmAction* question = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (question = FindTopLevel<ConfirmAction>()) != nullptr; }, 60000)) << title;
    EXPECT_EQ(question->windowTitle().toStdString(), title);
    EXPECT_EQ(question->findChild<QPushButton*>("btnConfirm")->text().toStdString(), confirm);
    EXPECT_EQ(question->findChild<QPushButton*>("btnCancel")->text().toStdString(), cancel);
    EXPECT_TRUE(question->findChild<QPushButton*>("btnConfirm")->isDefault());
    question->findChild<QPushButton*>(yes ? "btnConfirm" : "btnCancel")->click();
    ASSERT_TRUE(WaitFor([] { return FindTopLevel<ConfirmAction>() == nullptr; }));
  }
  // Alice puts a new revision of a.txt on the server; bobby learns of it.
  void NewRevision(const std::string& text) {
    AliceSubmitsEdits({{"/a.txt", text}});
    Refresh(Bobby());
    ASSERT_TRUE(WaitFor([&] { return bobby_->File("/a.txt")->Has(kNewRevisionAvailable); }, 30000));
  }
  std::string BobbyText() { return transporttest::ReadFile(bobby_->Folder() / "a.txt"); }
};

TEST_F(MergeFlowTest, TheMergedResultIsAcceptedOnlyWhenConfirmedAndSkippingTheMergeAsksFirst) {
  Seed({{"/a.txt", "a1\n"}});
  BobbyEdits({{"/a.txt", "bobby\n"}});
  NewRevision("a2\n");
  const auto file = bobby_->File("/a.txt");
  ASSERT_EQ(Revision(Bobby(), "/a.txt"), 1);
  bool done = false;

  // A tool that only merges by hand: no strategy question. Declining the result accepts nothing.
  DeskClientUtils::OnMenuItemMergeWithLastRevision(Shared(Bobby()), file, owner_.get(), [&] { done = true; });
  Choose("Merge result", "Confirm", "Cancel", false);
  ASSERT_TRUE(WaitFor([&] { return done; }, 60000));
  ASSERT_TRUE(WaitFor(NoProgress, 60000));
  EXPECT_FALSE(tools_.Merged().empty());
  EXPECT_EQ(Revision(Bobby(), "/a.txt"), 1);
  EXPECT_EQ(BobbyText(), "bobby\n");

  // A tool that can merge by itself asks how; the confirmed result takes the latest revision.
  Tool automatic = StandInTools::Both();
  automatic.SupportsAutoMerge = true;
  automatic.AutoMergeExecutable = automatic.MergeExecutable;
  automatic.AutoMergeArguments = automatic.MergeArguments;
  SetTools({automatic});
  done = false;
  DeskClientUtils::OnMenuItemMergeWithLastRevision(Shared(Bobby()), file, owner_.get(), [&] { done = true; });
  Choose("Merge strategy", "Auto-merge", "Launch merge tool", false);
  Choose("Merge result", "Confirm", "Cancel", true);
  ASSERT_TRUE(WaitFor([&] { return done; }, 60000));
  ASSERT_TRUE(WaitFor(NoProgress, 60000));
  EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);
  EXPECT_EQ(Revision(Bobby(), "/a.txt"), 2);
  EXPECT_EQ(BobbyText(), StandInTools::kMergedText);

  // Skipping the merge: "No" records nothing; "Yes" records the latest revision and keeps the text.
  NewRevision("a3\n");
  done = false;
  DeskClientUtils::OnMenuItemForceLastRevision(Shared(Bobby()), file, owner_.get(), [&] { done = true; });
  Choose("Override file revision number", "Yes", "No", false);
  ASSERT_TRUE(WaitFor([&] { return done; }));
  EXPECT_EQ(FindTopLevel<ProcessingRequest>(), nullptr);
  EXPECT_EQ(Revision(Bobby(), "/a.txt"), 2);
  done = false;
  DeskClientUtils::OnMenuItemForceLastRevision(Shared(Bobby()), file, owner_.get(), [&] { done = true; });
  Choose("Override file revision number", "Yes", "No", true);
  ASSERT_TRUE(WaitFor([&] { return done; }, 60000));
  ASSERT_TRUE(WaitFor(NoProgress, 60000));
  EXPECT_EQ(Revision(Bobby(), "/a.txt"), 3);
  EXPECT_EQ(BobbyText(), StandInTools::kMergedText);
}

}  // namespace
}  // namespace tavrin::uitest
