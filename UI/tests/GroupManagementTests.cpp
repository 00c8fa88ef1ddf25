// The groups view and the add-group dialog against a hosted server: the rows with their counts and
// write access, the selection kept by name and passed to the access tree, the menus of the two
// protected groups and of empty space, deleting (protected and non-empty groups refused, a
// confirmation first), changing members (the additions sent before the removals), and the
// add-group dialog's checks.
#include <QHeaderView>
#include <QLineEdit>
#include <QListView>

#include "UI/Controls/Administration/GroupAccessView.h"
#include "UI/Controls/Administration/GroupAccessViewUC.h"
#include "UI/Controls/Administration/GroupManagementUC.h"
#include "UI/Windows/Administration/AddUserGroup.h"
#include "UI/Windows/ConnectToServer.h"
#include "UI/Windows/MultiItemPicker.h"
#include "UI/tests/AdministrationTestSupport.h"

namespace tavrin::uitest {
namespace {

// Drives a hosted groups view through its menus, dialogs and list, then checks the outcome in the
// view's rows, in the requests held by the recorder and in the server's answers. Groups, users and
// access levels are mostly prepared by helper or direct calls that leave no entry in the recorder,
// and a Refresh follows before the rows are read. Rows are looked up by name each time, because a
// rebuild can shift their positions. Recorder indexes run from the start of a test, so the order
// of the actions decides which request stands at which index.
class GroupManagementTest : public AdministrationTest {
 protected:
  void SetUp() override {
    AdministrationTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be tested here before the view is built on a half-prepared fixture.
    ASSERT_FALSE(HasFatalFailure());
    view_ = Host(new GroupManagementUC(controller_.get()));
  }
  // Each row becomes one string, such as "writers|2|yes", so a single comparison covers sort
  // order, member count and write access.
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    for (const auto& row : view_->Model().Items())
      rows.push_back(row.Name + "|" + row.UserCount + "|" + row.WriteAccess);
    return rows;
  }
  // The position in Items() serves as the row number. An unknown name gives an invalid index,
  // which the tests also use to wait for a group to appear or vanish.
  QModelIndex RowOf(const std::string& name) const {
    const auto& items = view_->Model().Items();
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i].Name == name) return view_->Model().index(static_cast<int>(i), 0);
    return {};
  }
  // The right press also selects the row, so calling this changes SelectedName and the group of
  // the access tree.
  QMenu* MenuOf(const std::string& name) {
    const QModelIndex row = RowOf(name);
    EXPECT_TRUE(row.isValid()) << name;
    RightPressRow(view_->List(), row);
    return view_->ContextMenu();
  }
  GroupManagementUC* view_ = nullptr;
};

TEST_F(GroupManagementTest, ListsTheGroupsWithTheirCountsAndWriteAccess) {
  // A new server: the two fixed groups, sorted; FS-DEFAULT is the one file server.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"Admin|1|yes", "FileServers|1|no"}));
  // Texts differ in width between the languages, so both are tried; the check is polled because
  // the view may follow the switch only after some events have run.
  for (const char* culture : {"en-US", "ja-JP"}) {
    ApplyCulture(culture);
    EXPECT_TRUE(WaitFor([&] { return TextsCutIn(view_->List()).empty(); })) << culture << TextsCutIn(view_->List());
  }
  ApplyCulture("en-US");
  EXPECT_EQ(view_->SelectedName(), "Admin");
  EXPECT_EQ(view_->AccessTree()->AccessView()->GroupName(), "Admin");

  // Mixed letter cases show that sorting ignores case: "empty" is expected between "Branch
  // Writers" and "FileServers", where a plain byte order would put it after "Readers".
  for (const char* group : {"writers", "Readers", "Branch Writers", "empty"}) MakeGroup(group);
  MakeUser("amy.user", {"writers", "Readers"});
  MakeUser("bob.user", {"writers"});
  // Write on a single branch is enough for "yes", even with no members; Read on a whole repository
  // still gives "no", and SuperUser counts as write access.
  ASSERT_EQ(admin_->SetBranchAccess("Branch Writers", "Game", "main", AccessLevel::Write, false).Code, ResultCode::Ok);
  ASSERT_EQ(admin_->SetRepositoryAccess("Readers", "Game", AccessLevel::Read, false).Code, ResultCode::Ok);
  ASSERT_EQ(admin_->SetRepositoryAccess("writers", "Game", AccessLevel::SuperUser, false).Code, ResultCode::Ok);
  Refresh();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"Admin|1|yes", "Branch Writers|0|yes", "empty|0|no", "FileServers|1|no",
                                              "Readers|1|no", "writers|2|yes"}));
  EXPECT_EQ(view_->SelectedName(), "Admin");

  // The selection goes to the access tree, and stays across rebuilds while the group lives.
  view_->List()->setCurrentIndex(RowOf("empty"));
  EXPECT_EQ(view_->AccessTree()->AccessView()->GroupName(), "empty");
  // "another" sorts before "empty" and pushes it from row 2 to row 3, so a selection kept by row
  // number would now land on "Branch Writers".
  MakeGroup("another");
  Refresh();
  EXPECT_EQ(view_->SelectedName(), "empty");
  ASSERT_EQ(admin_->DeleteUserGroup("empty").Code, ResultCode::Ok);
  Refresh();
  EXPECT_EQ(view_->SelectedName(), "Admin");
  EXPECT_EQ(view_->AccessTree()->AccessView()->GroupName(), "Admin");

  // The language: "yes" and "no" of the new culture.
  ApplyCulture("ja-JP");
  ASSERT_TRUE(WaitFor([&] {
    return view_->Model().At(RowOf("Admin").row()).WriteAccess == UIText::GetByKey("GroupManagementUC_Value_Yes");
  }));
  // Were the Japanese word also "yes", the wait above would have succeeded without the row
  // changing at all.
  EXPECT_NE(UIText::GetByKey("GroupManagementUC_Value_Yes"), "yes");
  ApplyCulture("en-US");
}

TEST_F(GroupManagementTest, TheMenusOfferWhatEachGroupAllows) {
  MakeGroup("Writers");
  Refresh();
  EXPECT_EQ(Items(MenuOf("Admin")), (QStringList{"miCreateNewGroup", "miAssignUsers"}));
  EXPECT_EQ(Items(MenuOf("FileServers")), QStringList{"miCreateNewGroup"});
  QMenu* menu = MenuOf("Writers");
  EXPECT_EQ(Items(menu), (QStringList{"miCreateNewGroup", "miDeleteGroup", "miAssignUsers"}));
  EXPECT_EQ(menu->actions()[0]->text(), "Create new group");
  EXPECT_EQ(menu->actions()[1]->text(), "Delete Group");
  EXPECT_EQ(menu->actions()[2]->text(), "Assign User(s)");
  EXPECT_EQ(view_->SelectedName(), "Writers");
  // Empty space clears the selection; the tree keeps its group.
  RightPress(view_->List(), EmptySpace(view_->List()));
  EXPECT_EQ(view_->SelectedName(), std::nullopt);
  EXPECT_EQ(Items(view_->ContextMenu()), QStringList{"miCreateNewGroup"});
  EXPECT_EQ(view_->AccessTree()->AccessView()->GroupName(), "Writers");
  // A left press on empty space changes nothing.
  view_->List()->setCurrentIndex(RowOf("Admin"));
  // The click goes to the viewport, since that is the child widget of a Qt item view that receives
  // its mouse events.
  QTest::mouseClick(view_->List()->viewport(), Qt::LeftButton, {}, EmptySpace(view_->List()));
  EXPECT_EQ(view_->SelectedName(), "Admin");
}

TEST_F(GroupManagementTest, DeletingRefusesTheProtectedAndTheNonEmptyGroupsAndAsksFirst) {
  MakeGroup("Crowded");
  MakeGroup("Lonely");
  for (const char* user : {"amy.user", "bob.user", "cal.user"}) MakeUser(user, {"Crowded"});
  Refresh();
  view_->List()->setCurrentIndex(RowOf("Crowded"));
  Choose(MenuOf("Crowded"), "miDeleteGroup");
  EXPECT_EQ(TakeError(),
            "To delete a group, it must first be emptied. The group 'Crowded' still has 3 users left in it.");
  // The refusal comes from the view itself: the error is shown without a request being sent.
  EXPECT_TRUE(recorder_.Requests().empty());

  Choose(MenuOf("Lonely"), "miDeleteGroup");
  ConfirmAction* question = Confirmation();
  EXPECT_EQ(question->windowTitle(), "Delete group");
  EXPECT_EQ(MessageOf(question), "Do you want to delete the group Lonely?");
  Answer(question, false);
  // Pending work gets its turn first; otherwise a request sent late could slip past the check for
  // emptiness.
  Drain();
  EXPECT_TRUE(recorder_.Requests().empty());

  Choose(MenuOf("Lonely"), "miDeleteGroup");
  Answer(Confirmation(), true);
  ASSERT_TRUE(WaitFor([&] { return !RowOf("Lonely").isValid(); }, 30000));
  // Index 0, because neither the refused nor the declined attempt recorded a request.
  auto deleted = recorder_.At<TavrinDC::RequestDeleteUserGroup>(0);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->GroupName, "Lonely");
  EXPECT_EQ(view_->SelectedName(), "Admin");  // the deleted group's place goes to the first row
}

TEST_F(GroupManagementTest, ChangingMembersSendsTheAdditionsThenTheRemovals) {
  MakeGroup("Writers");
  MakeUser("amy.user", {"Writers"});
  MakeUser("bob.user", {"Admin"});
  MakeUser("cal.user", {"Admin"});
  Refresh();
  auto openPicker = [&]() -> MultiItemPicker* {
    Choose(MenuOf("Writers"), "miAssignUsers");
    MultiItemPicker* picker = nullptr;
    EXPECT_TRUE(WaitFor([&] { return (picker = FindTopLevel<MultiItemPicker>()) != nullptr; }));
    return picker;
  };
  // Selects by label while walking the rows, so the order of the given names does not matter:
  // "cal.user", "bob.user" still leads to a request listing bob first.
  auto move = [](MultiItemPicker* picker, const char* from, const QStringList& names, const char* button) {
    auto* list = picker->findChild<QListView*>(from);
    for (int i = 0; i < list->model()->rowCount(); ++i)
      if (names.contains(list->model()->index(i, 0).data().toString()))
        list->selectionModel()->select(list->model()->index(i, 0), QItemSelectionModel::Select);
    picker->findChild<QPushButton*>(button)->click();
  };
  MultiItemPicker* picker = openPicker();
  ASSERT_TRUE(picker);
  auto* chosen = picker->findChild<QListView*>("lbxSelection");
  ASSERT_EQ(chosen->model()->rowCount(), 1);
  EXPECT_EQ(chosen->model()->index(0, 0).data().toString(), "amy.user");
  // Leaving by Escape and pressing Done with unchanged members must both send nothing; the one
  // check after the second attempt covers the two.
  QTest::keyClick(picker, Qt::Key_Escape);
  picker = openPicker();
  picker->findChild<QPushButton*>("btnDone")->click();
  Drain();
  EXPECT_TRUE(recorder_.Requests().empty());

  picker = openPicker();
  move(picker, "lbxAvailableChoices", {"cal.user", "bob.user"}, "btnAdd");
  move(picker, "lbxSelection", {"amy.user"}, "btnRemove");
  picker->findChild<QPushButton*>("btnDone")->click();
  // Two requests are needed because each carries one Remove flag for its whole list of users.
  ASSERT_TRUE(WaitFor([&] { return recorder_.Requests().size() == 2; }, 30000));
  WaitForProgressToClose();
  auto added = recorder_.At<TavrinDC::RequestAssignUsersToGroup>(0);
  auto removed = recorder_.At<TavrinDC::RequestAssignUsersToGroup>(1);
  ASSERT_TRUE(added && removed);
  EXPECT_EQ(added->UserNames, (std::vector<std::string>{"bob.user", "cal.user"}));
  EXPECT_FALSE(added->Remove);
  EXPECT_EQ(removed->UserNames, std::vector<std::string>{"amy.user"});
  EXPECT_TRUE(removed->Remove);
  EXPECT_EQ(added->GroupName, "Writers");
  // The order of the records alone would not prove that the additions had finished before the
  // removals began.
  EXPECT_TRUE(recorder_.EarlierCompletedWhenShown(1));
  Drain();
  // One member, plus two added, minus one removed, gives 2.
  EXPECT_EQ(view_->Model().At(RowOf("Writers").row()).UserCount, "2");
}

TEST_F(GroupManagementTest, AddUserGroupChecksTheNameAndCreatesTheGroup) {
  MakeGroup("Writers");
  Refresh();
  auto open = [&]() -> AddUserGroup* {
    Choose(MenuOf("Admin"), "miCreateNewGroup");
    AddUserGroup* dialog = nullptr;
    EXPECT_TRUE(WaitFor([&] { return (dialog = FindTopLevel<AddUserGroup>()) != nullptr; }));
    return dialog;
  };
  // QPointer turns null once the dialog is destroyed, which lets the test wait for its closing
  // without touching a dangling pointer.
  QPointer<AddUserGroup> dialog(open());
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->windowTitle(), "Add new group");
  EXPECT_EQ(dialog->parentWidget(), window_.get());
  auto* name = dialog->findChild<QLineEdit*>("tbGroupName");
  ASSERT_TRUE(WaitFor([&] { return dialog->focusWidget() == name; }));
  QTest::keyClick(name, Qt::Key_Return);
  EXPECT_EQ(TakeError(), "Invalid group name");
  // An exact match is caught in the dialog, which stays open and sends nothing, as with the empty
  // name before.
  name->setText("Writers");
  QTest::keyClick(name, Qt::Key_Return);
  EXPECT_EQ(TakeError(), "Group name already exists");
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(recorder_.Requests().empty());
  QTest::keyClick(dialog, Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }));
  EXPECT_TRUE(recorder_.Requests().empty());

  // Another letter case goes to the server, which refuses it; the dialog closes all the same.
  dialog = open();
  dialog->findChild<QLineEdit*>("tbGroupName")->setText("WRITERS");
  dialog->findChild<QPushButton*>("btnCreate")->click();
  EXPECT_FALSE(TakeError().isEmpty());
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }, 30000));
  // The refused request is recorded too, so the successful creation further down is found at index
  // 1.
  ASSERT_EQ(recorder_.Requests().size(), 1u);
  EXPECT_EQ(recorder_.Requests()[0]->Result()->Code, ResultCode::UserGroupAlreadyExists);

  dialog = open();
  dialog->findChild<QLineEdit*>("tbGroupName")->setText("Artists");
  dialog->findChild<QPushButton*>("btnCreate")->click();
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }, 30000));
  // No Refresh is called here: the new row has to arrive as a result of the creation itself.
  ASSERT_TRUE(WaitFor([&] { return RowOf("Artists").isValid(); }, 30000));
  auto created = recorder_.At<TavrinDC::RequestCreateUserGroup>(1);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->GroupName, "Artists");
}

TEST_F(GroupManagementTest, WithoutAConnectionCreatingAGroupOpensTheConnectionDialog) {
  Disconnect();
  // The group rows must outlast the disconnection, since the menu is opened on "Admin".
  Choose(MenuOf("Admin"), "miCreateNewGroup");
  ConnectToServer* dialog = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (dialog = FindTopLevel<ConnectToServer>()) != nullptr; }));
  EXPECT_FALSE(FindTopLevel<AddUserGroup>());
  dialog->close();
}

}  // namespace
}  // namespace tavrin::uitest
