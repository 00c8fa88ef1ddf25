// The users view against a hosted server: the rows (file-server accounts left out, login names,
// times, write access from the rules, sorted groups), the selection kept by name across rebuilds,
// the language, the menu of a right press, deleting (oneself refused, a confirmation first) and
// assigning groups through the item picker, one request at a time with the additions first.
#include <QHeaderView>
#include <QListView>

#include "UI/Controls/Administration/UserManagementUC.h"
#include "UI/CultureText.h"
#include "UI/Localization/UIText.h"
#include "UI/Windows/Administration/AddUser.h"
#include "UI/Windows/Administration/EditUser.h"
#include "UI/Windows/ConnectToServer.h"
#include "UI/Windows/MultiItemPicker.h"
#include "UI/tests/AdministrationTestSupport.h"

namespace tavrin::uitest {
namespace {

class UserManagementTest : public AdministrationTest {
 protected:
  void SetUp() override {
    AdministrationTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    view_ = Host(new UserManagementUC(controller_.get()));
  }
  // Name, login name, write access and groups of every row.
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    for (const auto& row : view_->Model().Items())
      rows.push_back(row.Name + "|" + row.LoginName + "|" + row.WriteAccess + "|" + row.Groups);
    return rows;
  }
  QModelIndex RowOf(const std::string& name) const {
    const auto& items = view_->Model().Items();
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i].Name == name) return view_->Model().index(static_cast<int>(i), 0);
    return {};
  }
  void Select(const std::string& name) {
    const QModelIndex row = RowOf(name);
    ASSERT_TRUE(row.isValid()) << name;
    view_->List()->setCurrentIndex(row);
  }
  // Opens the menu of the named row.
  QMenu* MenuOf(const std::string& name) {
    RightPressRow(view_->List(), RowOf(name));
    return view_->ContextMenu();
  }
  UserManagementUC* view_ = nullptr;
};

TEST_F(UserManagementTest, ListsTheUsersButTheFileServersWithTheirGroupsAndWriteAccess) {
  // As the controller found it on connecting: the administrator alone, FS-DEFAULT left out.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"root|root|yes|Admin"}));
  EXPECT_EQ(view_->Model().headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(), "Last access");

  MakeGroup("Writers");
  MakeGroup("Artists");
  MakeGroup("Readers");
  MakeUser("zoe.w", {"Writers", "Artists"}, "Zoe@Example.com");
  MakeUser("amy.r", {"Readers"});
  MakeUser("Bea.a", {"Artists"});
  // A file server's account in another group too is still left out.
  MakeUser("fs-extra", {"FileServers", "Artists"});
  ASSERT_EQ(admin_->SetBranchAccess("Writers", "Game", "main", AccessLevel::Write, false).Code, ResultCode::Ok);
  ASSERT_EQ(admin_->SetRepositoryAccess("Readers", "Game", AccessLevel::Read, false).Code, ResultCode::Ok);
  Refresh();
  // Sorted by name in the language's order; groups sorted; write access only from write rules.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"amy.r|amy.r|no|Readers", "Bea.a|Bea.a|no|Artists", "root|root|yes|Admin",
                                              "zoe.w|Zoe@Example.com|yes|Artists, Writers"}));
  // The times are the database's, as local time in the language in force.
  const User* zoe = Users()->FindUserByName("zoe.w");
  const auto& row = view_->Model().At(RowOf("zoe.w").row());
  EXPECT_EQ(row.CreationDate, CultureText::FormatUtcTicks(zoe->CreationTimeStamp).toStdString());
  EXPECT_EQ(row.LastAccess, CultureText::FormatUtcTicks(zoe->LastAccessTimeStamp).toStdString());
  EXPECT_FALSE(row.CreationDate.empty());
  // Every text shows whole, in each language (Japanese dates are longer), and the header spans the list.
  for (const char* culture : {"en-US", "ja-JP"}) {
    ApplyCulture(culture);
    ASSERT_TRUE(WaitFor([&] {
      return view_->Model().At(RowOf("zoe.w").row()).CreationDate ==
             CultureText::FormatUtcTicks(zoe->CreationTimeStamp).toStdString();
    }));
    EXPECT_TRUE(WaitFor([&] { return TextsCutIn(view_->List()).empty(); })) << culture << TextsCutIn(view_->List());
  }

  // The language: "yes" and "no" of the new culture, the headers too.
  ApplyCulture("fr-FR");
  ASSERT_TRUE(WaitFor([&] {
    return view_->Model().At(RowOf("root").row()).WriteAccess == UIText::GetByKey("UserDatabaseView_Value_WriteAccess");
  }));
  EXPECT_NE(UIText::GetByKey("UserDatabaseView_Value_WriteAccess"), "yes");
  EXPECT_EQ(view_->Model().At(RowOf("amy.r").row()).WriteAccess,
            UIText::GetByKey("UserDatabaseView_Value_NoWriteAccess"));
  EXPECT_EQ(view_->Model().headerData(0, Qt::Horizontal, Qt::DisplayRole).toString().toStdString(),
            UIText::GetByKey("UserManagementUC_Header_Name"));
  ApplyCulture("en-US");
}

TEST_F(UserManagementTest, TheSelectionStaysWithTheUserAcrossRebuilds) {
  MakeGroup("Writers");
  MakeUser("mid.user", {"Writers"});
  MakeUser("zed.user", {"Writers"});
  Refresh();
  EXPECT_EQ(view_->SelectedName(), "root");  // selected as the first row when the view was shown
  Select("zed.user");
  MakeUser("abe.user", {"Writers"});
  Refresh();
  EXPECT_EQ(view_->SelectedName(), "zed.user");
  ASSERT_EQ(admin_->DeleteUser("zed.user").Code, ResultCode::Ok);
  Refresh();
  EXPECT_EQ(view_->SelectedName(), "abe.user");  // gone: the first row
  // Without a controller the list is empty and nothing is selected.
  ASSERT_EQ(TavrinDC::Instance(), nullptr);
  UserManagementUC alone(nullptr);
  alone.UpdateUI();
  EXPECT_EQ(alone.Model().rowCount(), 0);
  EXPECT_EQ(alone.SelectedName(), std::nullopt);
}

TEST_F(UserManagementTest, ARightPressOpensTheMenuOfTheRowUnderIt) {
  MakeGroup("Writers");
  MakeUser("amy.user", {"Writers"});
  Refresh();
  Select("root");
  EXPECT_EQ(Items(MenuOf("amy.user")),
            (QStringList{"miCreateNewUser", "miDeleteUser", "miEditUser", "miAssignToGroups"}));
  EXPECT_EQ(view_->SelectedName(), "amy.user");
  const QMenu* menu = view_->ContextMenu();
  EXPECT_EQ(menu->actions()[0]->text(), "Create new user");
  EXPECT_EQ(menu->actions()[3]->text(), "Assign to groups");
  // Empty space: the selection goes, only creation is offered.
  RightPress(view_->List(), EmptySpace(view_->List()));
  EXPECT_EQ(view_->SelectedName(), std::nullopt);
  EXPECT_EQ(Items(view_->ContextMenu()), QStringList{"miCreateNewUser"});
  // The header opens nothing.
  QMenu* before = view_->ContextMenu();
  QTest::mousePress(view_->List()->header()->viewport(), Qt::RightButton, {}, {20, 5});
  EXPECT_EQ(view_->ContextMenu(), before);
  // A left press on a row selects it and opens nothing.
  QTest::mouseClick(view_->List()->viewport(), Qt::LeftButton, {}, view_->List()->visualRect(RowOf("root")).center());
  EXPECT_EQ(view_->SelectedName(), "root");
  EXPECT_EQ(view_->ContextMenu(), before);
  // A left press on empty space keeps it.
  QTest::mouseClick(view_->List()->viewport(), Qt::LeftButton, {}, EmptySpace(view_->List()));
  EXPECT_EQ(view_->SelectedName(), "root");
}

TEST_F(UserManagementTest, DeletingAsksFirstAndRefusesTheSignedInUser) {
  MakeGroup("Writers");
  MakeUser("amy.user", {"Writers"});
  Refresh();
  Choose(MenuOf("root"), "miDeleteUser");
  EXPECT_EQ(TakeError(), "Cannot delete self. This must be done by another admin");
  EXPECT_TRUE(recorder_.Requests().empty());

  Choose(MenuOf("amy.user"), "miDeleteUser");
  ConfirmAction* question = Confirmation();
  EXPECT_EQ(question->windowTitle(), "Delete user");
  EXPECT_EQ(MessageOf(question), "Do you want to delete the user amy.user?");
  EXPECT_TRUE(question->findChild<QPushButton*>("btnConfirm")->isDefault());
  Answer(question, false);
  Drain();
  EXPECT_TRUE(recorder_.Requests().empty());

  Choose(MenuOf("amy.user"), "miDeleteUser");
  Answer(Confirmation(), true);
  ASSERT_TRUE(WaitFor([&] { return !RowOf("amy.user").isValid(); }, 30000));
  ASSERT_EQ(recorder_.Requests().size(), 1u);
  auto deleted = recorder_.At<TavrinDC::RequestDeleteUsers>(0);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->UserNames, std::vector<std::string>{"amy.user"});
  EXPECT_FALSE(Users()->FindUserByName("amy.user"));
  EXPECT_EQ(view_->SelectedName(), "root");
}

TEST_F(UserManagementTest, AssigningGroupsSendsEachAdditionThenEachRemovalOneAtATime) {
  for (const char* group : {"Alpha", "Beta", "Gamma", "Delta"}) MakeGroup(group);
  MakeUser("amy.user", {"Beta", "Delta"});
  Refresh();

  auto openPicker = [&]() -> MultiItemPicker* {
    Choose(MenuOf("amy.user"), "miAssignToGroups");
    MultiItemPicker* picker = nullptr;
    EXPECT_TRUE(WaitFor([&] { return (picker = FindTopLevel<MultiItemPicker>()) != nullptr; }));
    return picker;
  };
  auto listed = [](MultiItemPicker* picker, const char* name) {
    QStringList items;
    auto* list = picker->findChild<QListView*>(name);
    for (int i = 0; i < list->model()->rowCount(); ++i) items << list->model()->index(i, 0).data().toString();
    return items;
  };
  auto highlight = [](MultiItemPicker* picker, const char* name, const QStringList& names) {
    auto* list = picker->findChild<QListView*>(name);
    for (int i = 0; i < list->model()->rowCount(); ++i)
      if (names.contains(list->model()->index(i, 0).data().toString()))
        list->selectionModel()->select(list->model()->index(i, 0), QItemSelectionModel::Select);
  };

  // Cancelled, and Done without a change: nothing is sent.
  MultiItemPicker* picker = openPicker();
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->parentWidget(), window_.get());
  EXPECT_EQ(listed(picker, "lbxAvailableChoices"), (QStringList{"Admin", "Alpha", "FileServers", "Gamma"}));
  EXPECT_EQ(listed(picker, "lbxSelection"), (QStringList{"Beta", "Delta"}));
  picker->findChild<QPushButton*>("btnCancel")->click();
  picker = openPicker();
  picker->findChild<QPushButton*>("btnDone")->click();
  Drain();
  EXPECT_TRUE(recorder_.Requests().empty());

  // Gamma and Alpha in, Delta out.
  picker = openPicker();
  highlight(picker, "lbxAvailableChoices", {"Gamma", "Alpha"});
  picker->findChild<QPushButton*>("btnAdd")->click();
  highlight(picker, "lbxSelection", {"Delta"});
  picker->findChild<QPushButton*>("btnRemove")->click();
  picker->findChild<QPushButton*>("btnDone")->click();
  ASSERT_TRUE(WaitFor([&] { return recorder_.Requests().size() == 3; }, 30000));
  WaitForProgressToClose();
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < 3; ++i) {
    auto request = recorder_.At<TavrinDC::RequestAssignUsersToGroup>(i);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->UserNames, std::vector<std::string>{"amy.user"});
    sent.push_back(request->GroupName + (request->Remove ? " out" : " in"));
    // Each was queued once the one before had run.
    EXPECT_TRUE(recorder_.EarlierCompletedWhenShown(i)) << i;
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"Alpha in", "Gamma in", "Delta out"}));
  Drain();
  ASSERT_TRUE(WaitFor([&] { return view_->Model().At(RowOf("amy.user").row()).Groups == "Alpha, Beta, Gamma"; }));
}

TEST_F(UserManagementTest, WithoutAConnectionCreatingOpensTheConnectionDialogAndDeletingIsRefused) {
  MakeGroup("Writers");
  MakeUser("amy.user", {"Writers"});
  Refresh();
  Select("amy.user");
  Disconnect();
  for (const char* item : {"miCreateNewUser", "miEditUser"}) {
    SCOPED_TRACE(item);
    Choose(MenuOf("amy.user"), item);
    ConnectToServer* dialog = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (dialog = FindTopLevel<ConnectToServer>()) != nullptr; }));
    EXPECT_EQ(dialog->parentWidget(), window_.get());
    EXPECT_FALSE(FindTopLevel<AddUser>());
    EXPECT_FALSE(FindTopLevel<EditUser>());
    dialog->close();
    ASSERT_TRUE(WaitFor([] { return FindTopLevel<ConnectToServer>() == nullptr; }));
  }
  // Deleting is queued anyway; the controller refuses it and the progress dialog says so.
  Choose(MenuOf("amy.user"), "miDeleteUser");
  Answer(Confirmation(), true);
  const QString error = TakeError();
  EXPECT_FALSE(error.isEmpty());
  ASSERT_EQ(recorder_.Requests().size(), 1u);
  ASSERT_TRUE(recorder_.Requests()[0]->Result());
  EXPECT_EQ(recorder_.Requests()[0]->Result()->Code, ResultCode::UserNotLoggedIn);
  EXPECT_TRUE(RowOf("amy.user").isValid());
}

}  // namespace
}  // namespace tavrin::uitest
