/*
 * Turns the controller's user database into sorted table rows and starts user changes from the
 * list's context menu. Rebuild takes the database and the server rules as they stand, makes a row
 * of finished texts for each user it keeps and gives the rows to the model keyed by user name,
 * which is also how the selection is found again. The menu handlers look up the controller when
 * they run, then open a dialog or send requests through AdministrationRequests. They leave the
 * model alone, so a change shows up when Rebuild next runs.
 */
#include "UI/Controls/Administration/UserManagementUC.h"

#include <QMenu>
#include <QTreeView>

#include <algorithm>
#include <array>

#include "Common/base/TavrinStringExtension.h"
#include "Common/text/WhiteSpace.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/Administration/AdministrationRequests.h"
#include "UI/CultureText.h"
#include "UI/Localization/UIText.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/Administration/AddUser.h"
#include "UI/Windows/Administration/EditUser.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/MultiItemPicker.h"
#include "ui_UserManagementUC.h"

namespace tavrin {

namespace {

using UserItemType = UserManagementUC::UserItem;

// The template argument gives each member its own static descriptor, so the address handed to a
// column stays valid for the whole run. The name is read at the first call for that member; a
// later call with another name would still get the first descriptor.
template <std::string UserItemType::*Member>
const PropertyDescriptor<UserItemType>& Text(const char* name) {
  static const auto descriptor = binding::Member<UserItemType>(name, BoundValueType::Text, Member, false);
  return descriptor;
}

// The columns and their first widths.
constexpr std::array<int, 6> kUserColumnWidths = {170, 220, 150, 150, 100, 400};

// The order must match kUserColumnWidths: the first column, Name, starts 170 wide and the last,
// Groups, 400. A new column needs an entry in both places.
std::vector<BoundItemModel<UserItemType>::Column> UserColumns() {
  return {{&Text<&UserItemType::Name>("Name"), nullptr, "UserManagementUC_Header_Name"},
          {&Text<&UserItemType::LoginName>("LoginName"), nullptr, "UserManagementUC_Header_LoginName"},
          {&Text<&UserItemType::CreationDate>("CreationDate"), nullptr, "UserManagementUC_Header_Created"},
          {&Text<&UserItemType::LastAccess>("LastAccess"), nullptr, "UserManagementUC_Header_Last_access"},
          {&Text<&UserItemType::WriteAccess>("WriteAccess"), nullptr, "UserManagementUC_Header_Write_access"},
          {&Text<&UserItemType::Groups>("Groups"), nullptr, "UserManagementUC_Header_Groups"}};
}

// The names of the user's groups that the database holds.
QStringList GroupNamesOf(const User& user, const UserDatabase& database) {
  // Ids that have no group in the database, or whose group has no name, are dropped. The result
  // follows the order of the user's ids, so callers that show it sort it themselves.
  QStringList names;
  for (std::int32_t id : user.GroupIds.value_or(std::vector<std::int32_t>{}))
    if (const UserGroup* group = database.FindUserGroupById(id); group && group->Name)
      names << QString::fromStdString(*group->Name);
  return names;
}

}  // namespace

UserManagementUC::UserManagementUC(TavrinDC* controller, QWidget* parent)
    : AdministrationListUC(controller, "cmUsers", parent),
      ui_(std::make_unique<Ui::UserManagementUC>()),
      model_(new BoundItemModel<UserItem>(UserColumns(), this)) {
  // setupUi creates lvUsers, so it has to run before SetUpList attaches the model to that list.
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  model_->SetMinimumRowHeight(28);
  SetUpList(ui_->lvUsers, model_, {kUserColumnWidths.begin(), kUserColumnWidths.end()});
}

// Defined here because the header merely declares Ui::UserManagementUC, and unique_ptr needs the
// complete type to delete it.
UserManagementUC::~UserManagementUC() = default;

// Returns the same text that Rebuild uses as the row's key, so a name read from a row can be
// matched again after an update. The row must exist in the model.
std::string UserManagementUC::NameAt(int row) const { return model_->At(row).Name; }

void UserManagementUC::Rebuild() {
  TavrinDC* controller = Controller();
  // Read before the model changes, because the selection is looked up in the old rows. Without a
  // controller nothing is remembered and the list ends up empty.
  const std::optional<std::string> remembered = controller ? SelectedName() : std::nullopt;
  std::shared_ptr<const UserDatabase> database = controller ? controller->GetUserDatabase() : nullptr;
  std::vector<UserItem> rows;
  if (database) {
    std::shared_ptr<const ServerRules> rules = controller->GetServerRules();
    // A group's id is the hash code of its name, so membership of the file servers' group can be
    // tested on the ids alone, without finding the group in the database.
    const std::int32_t fileServers = TavrinStringExtension::TavrinHashCode(UserDatabase::FileServersGroupName);
    const std::string yes = UIText::GetByKey("UserDatabaseView_Value_WriteAccess");
    const std::string no = UIText::GetByKey("UserDatabaseView_Value_NoWriteAccess");
    for (const auto& user : database->Users.value_or(std::vector<std::shared_ptr<User>>{})) {
      if (!user) continue;
      const std::vector<std::int32_t> groups = user->GroupIds.value_or(std::vector<std::int32_t>{});
      if (std::find(groups.begin(), groups.end(), fileServers) != groups.end()) continue;
      UserItem row;
      row.Name = user->Name.value_or("");
      const std::string login = user->LoginName.value_or("");
      // A login of blanks counts as missing: a user "anna" with login "  " shows "anna" in both
      // columns.
      row.LoginName = IsBlank(login) ? row.Name : login;
      row.CreationDate = CultureText::FormatUtcTicks(user->CreationTimeStamp).toStdString();
      row.LastAccess = CultureText::FormatUtcTicks(user->LastAccessTimeStamp).toStdString();
      // Only the rules count: an id without a group still counts here.
      const bool writes = rules && std::any_of(groups.begin(), groups.end(), [&](std::int32_t id) {
                            return rules->DoesGroupProvideWriteAccessSomewhere(id);
                          });
      // Without server rules no user counts as a writer, so the column then shows the "no" text in
      // each row.
      row.WriteAccess = writes ? yes : no;
      QStringList names = GroupNamesOf(*user, *database);
      // Sorted for the language in force before joining, so ids that yield "Testers" and "Admins"
      // read "Admins, Testers".
      CultureText::Sort(names);
      row.Groups = names.join(QStringLiteral(", ")).toStdString();
      rows.push_back(std::move(row));
    }
    // The stable sort keeps users whose names compare equal in the database's order, so they don't
    // swap places between rebuilds of the same data.
    std::stable_sort(rows.begin(), rows.end(), [](const UserItem& a, const UserItem& b) {
      return CultureText::Compare(QString::fromStdString(a.Name), QString::fromStdString(b.Name)) < 0;
    });
  }
  model_->Update(std::move(rows), [](const UserItem& row) { return row.Name; });
  // Has to follow the update, since the remembered name is searched for among the new rows.
  Reselect(remembered);
}

// Without a selected user the menu ends after the create item; the other three act on a selected
// name and would have nothing to work on.
void UserManagementUC::FillContextMenu(QMenu& menu, const std::optional<std::string>& selected) {
  connect(AddMenuItem(menu, "miCreateNewUser", "UserManagementUC_Menu_CreateNewUser"), &QAction::triggered, this,
          &UserManagementUC::OnMenuItemCreateNewUser);
  if (!selected) return;
  connect(AddMenuItem(menu, "miDeleteUser", "UserManagementUC_Menu_DeleteUser"), &QAction::triggered, this,
          &UserManagementUC::OnMenuItemDeleteUser);
  connect(AddMenuItem(menu, "miEditUser", "UserManagementUC_Menu_EditUser"), &QAction::triggered, this,
          &UserManagementUC::OnMenuItemEditUser);
  connect(AddMenuItem(menu, "miAssignToGroups", "UserManagementUC_Menu_AssignToGroups"), &QAction::triggered, this,
          &UserManagementUC::OnMenuItemReassignUsers);
}

void UserManagementUC::OnMenuItemCreateNewUser() {
  TavrinDC* controller = Controller();
  // A true answer means there is no connection and the connect window was brought up instead, so
  // the dialog is not opened.
  if (!controller || controller->BringUpConnectWindowIfNotConnected(window())) return;
  auto* dialog = new AddUser(GivenController());
  dialog->UpdateCertificateControls();
  dialog->ShowDialog(window());
}

void UserManagementUC::OnMenuItemEditUser() {
  const std::optional<std::string> name = SelectedName();
  TavrinDC* controller = Controller();
  if (!name || !controller || controller->BringUpConnectWindowIfNotConnected(window())) return;
  auto* dialog = new EditUser(GivenController());
  // The dialog is given its user before it is shown.
  dialog->Init(*name);
  dialog->ShowDialog(window());
}

void UserManagementUC::OnMenuItemDeleteUser() {
  const std::optional<std::string> name = SelectedName();
  TavrinDC* controller = Controller();
  if (!name || !controller) return;
  QWidget* owner = window();
  // The account in use is refused before the question is asked, so no delete request for it leaves
  // this handler.
  if (controller->UserName() == *name) {
    AdministrationRequests::ShowError(owner, UIString("UserManagementUC_Error_CannotDeleteSelf_Message"));
    return;
  }
  // The answer arrives later, when the window may be gone; the guard is null by then and the
  // callback stops. The name is captured by value, so selecting another row in the meantime does
  // not change who is deleted.
  QPointer<QWidget> guard(owner);
  ConfirmAction::ShowAsync(
      owner, UIString("UserManagementUC_Confirm_DeleteUser_Title"),
      QString::fromStdString(UIText::GetByKey("UserManagementUC_Confirm_DeleteUser_Message_Format", *name)), {}, {},
      true, 330, [controller, guard, name = *name](int answer) {
        if (answer != 1 || !guard) return;
        auto request = std::make_shared<TavrinDC::RequestDeleteUsers>();
        request->UserNames = {name};
        AdministrationRequests::Run(*controller, guard, request);
      });
}

void UserManagementUC::OnMenuItemReassignUsers() {
  const std::optional<std::string> name = SelectedName();
  TavrinDC* controller = Controller();
  std::shared_ptr<const UserDatabase> database = controller ? controller->GetUserDatabase() : nullptr;
  if (!name || !database) return;
  QStringList all;
  for (const auto& group : database->UserGroups.value_or(std::vector<std::shared_ptr<UserGroup>>{}))
    if (group && group->Name) all << QString::fromStdString(*group->Name);
  // Users are found by the hash code of their name, in the same way as groups.
  const User* user = database->FindUserById(TavrinStringExtension::TavrinHashCode(*name));
  if (!user) return;
  QStringList current = GroupNamesOf(*user, *database);
  CultureText::Sort(all);
  CultureText::Sort(current);
  QWidget* owner = window();
  QPointer<QWidget> guard(owner);
  MultiItemPicker::ShowAsync(owner, all, current,
                             [controller, guard, name = *name, current](const std::optional<QStringList>& chosen) {
                               // No value means the picker gave no choice and nothing changes. An
                               // empty list is a real choice: it takes the user out of all the
                               // groups in current.
                               if (!chosen || !guard) return;
                               std::vector<std::shared_ptr<Request>> requests;
                               auto assign = [&](const QString& group, bool remove) {
                                 auto request = std::make_shared<TavrinDC::RequestAssignUsersToGroup>();
                                 request->UserNames = {name};
                                 request->GroupName = group.toStdString();
                                 request->Remove = remove;
                                 requests.push_back(request);
                               };
                               // Only the differences become requests, additions first. With
                               // current {A, B} and chosen {B, C}, C is assigned, A is removed and
                               // B is left alone. The comparison uses the groups as they were when
                               // the picker opened.
                               for (const QString& group : *chosen)
                                 if (!current.contains(group)) assign(group, false);
                               for (const QString& group : current)
                                 if (!chosen->contains(group)) assign(group, true);
                               AdministrationRequests::RunInTurn(*controller, guard, std::move(requests));
                             });
}

}  // namespace tavrin
