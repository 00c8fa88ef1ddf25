// The group access tree against a hosted server whose branch "Game"/"main" holds files: levels
// inherited until the group has its own entry ("*" in front), set and cleared through the menu
// after a confirmation at branch, directory and file; the group's server-wide level; contents
// asked for once per item and again after a failed attempt; a change of repositories or branches
// rebuilding the tree while a change of group keeps it; the language.
#include <QHeaderView>

#include "Common/base/TavrinStringExtension.h"
#include "Common/files/UtilsPaths.h"
#include "TestSupport/WorkspaceSync.h"
#include "UI/Controls/Administration/GroupAccessModel.h"
#include "UI/Controls/Administration/GroupAccessView.h"
#include "UI/Controls/Administration/GroupAccessViewUC.h"
#include "UI/Localization/UIText.h"
#include "UI/tests/AdministrationTestSupport.h"

namespace tavrin::uitest {
namespace {

using Item = GroupAccessView::GroupAccessViewItem;

class GroupAccessTreeTest : public AdministrationTest {
 protected:
  void SetUp() override {
    AdministrationTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    workspacetest::DepotWriter depot(server_);
    ASSERT_TRUE(depot.Ready());
    changeList_ = depot.Submit({{"/Art/hero.png", "png"}, {"/Art/Sub/deep.txt", "deep"}, {"/readme.txt", "read me"}});
    ASSERT_NE(changeList_, 0u);
    MakeGroup("Writers");
    Refresh();
    host_ = new GroupAccessViewUC(controller_.get());
    window_->layout()->addWidget(host_);
    window_->show();
    ASSERT_TRUE(WaitFor([&] { return host_->isVisible(); }));
    tree_ = host_->AccessView();
  }
  GroupAccessModel& Model() const { return tree_->Model(); }
  // The row reached through the name texts, from the top.
  QModelIndex Find(const QStringList& labels) const {
    QModelIndex at;
    for (const QString& label : labels) {
      QModelIndex next;
      for (int row = 0; row < Model().rowCount(at); ++row)
        if (Model().index(row, 0, at).data().toString() == label) next = Model().index(row, 0, at);
      if (!next.isValid()) return {};
      at = next;
    }
    return at;
  }
  QString Access(const QStringList& labels) const {
    const QModelIndex row = Find(labels);
    return row.isValid() ? row.siblingAtColumn(GroupAccessModel::kAccess).data().toString() : QString("(missing)");
  }
  QStringList ChildLabels(const QStringList& labels) const {
    QStringList names;
    const QModelIndex at = Find(labels);
    for (int row = 0; row < Model().rowCount(at); ++row) names << Model().index(row, 0, at).data().toString();
    return names;
  }
  Item* ItemOf(const QStringList& labels) const { return Model().ItemAt(Find(labels)); }
  // Expands the row and waits until its contents arrived.
  void ExpandAndLoad(const QStringList& labels) {
    const QModelIndex row = Find(labels);
    ASSERT_TRUE(row.isValid()) << labels.join('/').toStdString();
    tree_->expand(row);
    ASSERT_TRUE(WaitFor([&] { return Model().rowCount(Find(labels)) > 0; }, 30000)) << labels.join('/').toStdString();
  }
  // Chooses a level in the row's menu and answers the confirmation; its message.
  QString SetAccess(const QStringList& labels, const char* item, bool confirm = true) {
    RightPressRow(tree_, Find(labels));
    Choose(tree_->ContextMenu(), item);
    ConfirmAction* question = Confirmation();
    if (!question) return {};
    EXPECT_EQ(question->windowTitle(), "Modify access");
    const QString message = MessageOf(question);
    Answer(question, confirm);
    return message;
  }

  const QStringList game{"Repository: Game"};
  const QStringList main_{"Repository: Game", "Branch: main"};
  const QStringList art{"Repository: Game", "Branch: main", "Art"};
  const QStringList sub{"Repository: Game", "Branch: main", "Art", "Sub"};
  const QStringList hero{"Repository: Game", "Branch: main", "Art", "hero.png"};
  const QStringList readme{"Repository: Game", "Branch: main", "readme.txt"};
  std::uint64_t changeList_ = 0;
  GroupAccessViewUC* host_ = nullptr;
  GroupAccessView* tree_ = nullptr;
};

TEST_F(GroupAccessTreeTest, LevelsAreInheritedUntilTheGroupHasItsOwnEntry) {
  EXPECT_EQ(tree_->header()->sectionSize(0), 340);
  EXPECT_EQ(Model().headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "Id");
  EXPECT_EQ(Model().headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "Access");
  tree_->OnGroupChanged("Writers");
  // Repositories start expanded, branches collapsed and not yet asked for.
  EXPECT_TRUE(tree_->isExpanded(Find(game)));
  EXPECT_FALSE(tree_->isExpanded(Find(main_)));
  EXPECT_EQ(Access(game), "NoAccess");
  EXPECT_EQ(Access(main_), "NoAccess");
  ExpandAndLoad(main_);
  EXPECT_EQ(ItemOf(main_)->LastFolderRequest()->DirectoryUID, 0u);
  EXPECT_EQ(ChildLabels(main_), (QStringList{"Art", "readme.txt"}));  // directories, then files
  ExpandAndLoad(art);
  EXPECT_EQ(ItemOf(art)->LastFolderRequest()->DirectoryUID, Utils::GenerateUID("/Art"));
  EXPECT_EQ(ChildLabels(art), (QStringList{"Sub", "hero.png"}));
  EXPECT_EQ(Access(hero), "NoAccess");

  // Write on the branch: the branch's own entry, inherited below, not above.
  RightPressRow(tree_, Find(main_));
  EXPECT_EQ(Items(tree_->ContextMenu()),
            (QStringList{"miNoAccess", "miSuperUserAccess", "miWriteAccess", "miReadAccess"}));
  EXPECT_EQ(tree_->currentIndex(), Find(main_));
  tree_->ContextMenu()->hide();
  EXPECT_EQ(SetAccess(main_, "miWriteAccess"), "Are you sure you want to modify access to this branch 'main'?");
  ASSERT_TRUE(WaitFor([&] { return Access(main_) == "*Write"; }, 30000));
  EXPECT_EQ(Access(art), "Write");
  EXPECT_EQ(Access(hero), "Write");
  EXPECT_EQ(Access(readme), "Write");
  EXPECT_EQ(Access(game), "NoAccess");
  // Expansions and loaded contents stay.
  EXPECT_TRUE(tree_->isExpanded(Find(main_)));
  EXPECT_TRUE(tree_->isExpanded(Find(art)));

  // A file and a directory get entries of their own.
  EXPECT_EQ(SetAccess(hero, "miReadAccess"), "Are you sure you want to modify access to this file '/Art/hero.png'?");
  ASSERT_TRUE(WaitFor([&] { return Access(hero) == "*Read"; }, 30000));
  EXPECT_EQ(SetAccess(art, "miSuperUserAccess"), "Are you sure you want to modify access to this directory '/Art'?");
  ASSERT_TRUE(WaitFor([&] { return Access(art) == "*SuperUser"; }, 30000));
  ExpandAndLoad(sub);
  EXPECT_EQ(Access(sub), "SuperUser");
  EXPECT_EQ(Access(hero), "*Read");
  std::shared_ptr<const ServerRules> rules = controller_->GetServerRules();
  const std::int32_t writers = TavrinStringExtension::TavrinHashCode("Writers");
  AccessLevel level{};
  EXPECT_TRUE(rules->GetGroupAccessForDirectory(writers, "Game", "main", Utils::GenerateUID("/Art"), level));
  EXPECT_EQ(level, AccessLevel::SuperUser);
  EXPECT_TRUE(rules->GetGroupAccessForFile(writers, "Game", "main", Utils::GenerateUID("/Art/hero.png"), level));
  EXPECT_EQ(level, AccessLevel::Read);

  // "Clear" comes first, and only on a row of its own; afterwards the row inherits again.
  RightPressRow(tree_, Find(main_));
  EXPECT_EQ(Items(tree_->ContextMenu()).value(0), "miClear");
  tree_->ContextMenu()->hide();
  SetAccess(main_, "miClear");
  ASSERT_TRUE(WaitFor([&] { return Access(main_) == "NoAccess"; }, 30000));
  EXPECT_EQ(Access(readme), "NoAccess");
  EXPECT_EQ(Access(art), "*SuperUser");
  EXPECT_FALSE(controller_->GetServerRules()->GetGroupAccessForBranch(writers, "Game", "main", level));

  // Declined: nothing is sent.
  SetAccess(readme, "miWriteAccess", false);
  Drain();
  EXPECT_EQ(Access(readme), "NoAccess");
  EXPECT_FALSE(controller_->GetServerRules()->GetGroupAccessForFile(writers, "Game", "main",
                                                                    Utils::GenerateUID("/readme.txt"), level));
  // A right press on empty space opens nothing.
  RightPress(tree_, EmptySpace(tree_));
  EXPECT_EQ(tree_->ContextMenu(), nullptr);
}

TEST_F(GroupAccessTreeTest, TheServerWideLevelShowsWhereThereIsNoEntryAndAGroupChangeKeepsTheTree) {
  // "Admin" at first, whose server-wide level is Admin.
  EXPECT_EQ(tree_->GroupName(), "Admin");
  EXPECT_EQ(Access(game), "Admin");
  ExpandAndLoad(main_);
  EXPECT_EQ(Access(main_), "Admin");
  EXPECT_EQ(Access(readme), "Admin");
  ASSERT_EQ(admin_->SetRepositoryAccess("Writers", "Game", AccessLevel::Read, false).Code, ResultCode::Ok);
  Refresh();
  const std::shared_ptr<Request> loaded = ItemOf(main_)->LastFolderRequest();
  tree_->OnGroupChanged("Writers");
  EXPECT_EQ(Access(game), "*Read");
  EXPECT_EQ(Access(main_), "Read");
  EXPECT_EQ(Access(readme), "Read");
  EXPECT_TRUE(tree_->isExpanded(Find(main_)));
  EXPECT_EQ(ItemOf(main_)->LastFolderRequest(), loaded);
}

TEST_F(GroupAccessTreeTest, ContentsAreAskedForOnceAndAgainAfterAFailedAttempt) {
  ExpandAndLoad(main_);
  const std::shared_ptr<Request> first = ItemOf(main_)->LastFolderRequest();
  tree_->collapse(Find(main_));
  tree_->expand(Find(main_));
  ASSERT_TRUE(RunPostedCalls());
  EXPECT_EQ(ItemOf(main_)->LastFolderRequest(), first);
  EXPECT_EQ(ChildLabels(main_), (QStringList{"Art", "readme.txt"}));

  // Refused while not connected: no contents, and the row asks again when opened again.
  Disconnect();
  tree_->expand(Find(art));
  const std::shared_ptr<Request> refused = ItemOf(art)->LastFolderRequest();
  ASSERT_TRUE(refused);
  ASSERT_TRUE(WaitFor([&] { return refused->Completed() && ItemOf(art)->NeedsLoading(); }, 30000));
  EXPECT_EQ(Model().rowCount(Find(art)), 0);
  EXPECT_TRUE(Model().hasChildren(Find(art)));
  tree_->collapse(Find(art));
  tree_->expand(Find(art));
  ASSERT_NE(ItemOf(art)->LastFolderRequest(), refused);
  ASSERT_TRUE(WaitFor([&] { return ItemOf(art)->LastFolderRequest()->Completed(); }, 30000));
  EXPECT_EQ(Model().rowCount(Find(art)), 0);
}

TEST_F(GroupAccessTreeTest, ANewBranchOrRepositoryRebuildsTheTree) {
  ExpandAndLoad(main_);
  ExpandAndLoad(art);
  auto branch = std::make_shared<TavrinDC::RequestCreateRepositoryBranch>();
  branch->Repository = "Game";
  branch->ParentBranch = "main";
  branch->NewBranch = "dev";
  branch->ChangeListId = changeList_;
  controller_->AddRequest(branch);
  ASSERT_TRUE(WaitFor([&] { return Find({"Repository: Game", "Branch: dev"}).isValid(); }, 30000));
  ASSERT_TRUE(branch->Result() == nullptr || branch->Result()->Code == ResultCode::Ok);
  EXPECT_EQ(ChildLabels(game), (QStringList{"Branch: dev", "Branch: main"}));
  // Every branch collapsed again, its contents dropped; the repository expanded again.
  EXPECT_TRUE(tree_->isExpanded(Find(game)));
  EXPECT_FALSE(tree_->isExpanded(Find(main_)));
  EXPECT_EQ(Model().rowCount(Find(main_)), 0);
  EXPECT_EQ(ItemOf(main_)->LastFolderRequest(), nullptr);
  EXPECT_TRUE(ItemOf(main_)->NeedsLoading());

  auto repository = std::make_shared<TavrinDC::RequestCreateRepository>();
  repository->RepositoryName = "Assets";
  controller_->AddRequest(repository);
  ASSERT_TRUE(WaitFor([&] { return Find({"Repository: Assets"}).isValid(); }, 30000));
  EXPECT_EQ(Model().index(0, 0).data().toString(), "Repository: Assets");
  EXPECT_EQ(ChildLabels({"Repository: Assets"}), QStringList{"Branch: main"});
}

TEST_F(GroupAccessTreeTest, TheNamesFollowTheLanguage) {
  ApplyCulture("es-ES");
  const QString repository =
      QString::fromStdString(UIText::GetByKey("GroupAccessView_Label_Repository_Format", "Game"));
  EXPECT_NE(repository, "Repository: Game");
  ASSERT_TRUE(WaitFor([&] { return Model().index(0, 0).data().toString() == repository; }));
  EXPECT_EQ(Model().headerData(1, Qt::Horizontal, Qt::DisplayRole).toString().toStdString(),
            UIText::GetByKey("GroupAccessView_Header_Access"));
  ApplyCulture("en-US");
}

}  // namespace
}  // namespace tavrin::uitest
