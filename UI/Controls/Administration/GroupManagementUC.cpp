/*
 * Turns the controller's user database and server rules into sorted group rows, and menu choices
 * into requests to the controller. Rebuild replaces the rows and tries to reselect the earlier
 * group by name; a change of selection passes the group's name on to the access tree. The menu
 * handlers leave the rows alone: they look up the selection and the controller again, check what
 * the action requires, and send requests whose effect shows at a later Rebuild. Confirmation and
 * picker answer through callbacks, which work on copies taken when the dialog was opened.
 */
#include "UI/Controls/Administration/GroupManagementUC.h"

#include <QMenu>
#include <QTreeView>

#include <algorithm>
#include <array>

#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/Administration/AdministrationRequests.h"
#include "UI/Controls/Administration/GroupAccessView.h"
#include "UI/Controls/Administration/GroupAccessViewUC.h"
#include "UI/CultureText.h"
#include "UI/Localization/UIText.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/Administration/AddUserGroup.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/MultiItemPicker.h"
#include "ui_GroupManagementUC.h"

namespace tavrin {

namespace {

using GroupItemType = GroupManagementUC::GroupItem;

// Each member pointer instantiates its own function and so its own static descriptor, built on the
// first call and kept for the life of the program. A different name passed later for the same
// member would have no effect.
template <std::string GroupItemType::*Member>
const PropertyDescriptor<GroupItemType>& Text(const char* name) {
  static const auto descriptor = binding::Member<GroupItemType>(name, BoundValueType::Text, Member, false);
  return descriptor;
}

// One width for each entry of GroupColumns, in the same order: Name 200, UserCount 90, WriteAccess
// 360. Keep the two in step when a column is added or moved.
constexpr std::array<int, 3> kGroupColumnWidths = {200, 90, 360};

std::vector<BoundItemModel<GroupItemType>::Column> GroupColumns() {
  return {{&Text<&GroupItemType::Name>("Name"), nullptr, "GroupManagementUC_Header_Name"},
          {&Text<&GroupItemType::UserCount>("UserCount"), nullptr, "GroupManagementUC_Header_User_count"},
          {&Text<&GroupItemType::WriteAccess>("WriteAccess"), nullptr, "GroupManagementUC_Header_Write_access"}};
}

// Whose members no one edits here, and which groups no one deletes.
bool IsFileServers(const std::string& name) { return name == UserDatabase::FileServersGroupName; }
// Covers FileServers as well, so a group that IsFileServers accepts is accepted here too.
bool IsRequired(const std::string& name) { return name == UserDatabase::AdminGroupName || IsFileServers(name); }

// Null users and users without a name are skipped, so the result can be shorter than the input.
QStringList NamesOf(const std::vector<const User*>& users) {
  QStringList names;
  for (const User* user : users)
    if (user && user->Name) names << QString::fromStdString(*user->Name);
  return names;
}

}  // namespace

GroupManagementUC::GroupManagementUC(TavrinDC* controller, QWidget* parent)
    : AdministrationListUC(controller, "cmGroups", parent),
      ui_(std::make_unique<Ui::GroupManagementUC>()),
      model_(new BoundItemModel<GroupItem>(GroupColumns(), this)) {
  // Creates the widgets that the rest of the constructor reaches through ui_, so it has to come
  // first.
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  accessTree_ = new GroupAccessViewUC(controller, ui_->gbAccessForSelectedGroup);
  accessTree_->setObjectName(QStringLiteral("GroupAccessUC"));
  ui_->accessLayout->addWidget(accessTree_);
  ui_->splitter->setStretchFactor(0, 2);
  ui_->splitter->setStretchFactor(1, 3);
  model_->SetMinimumRowHeight(28);
  SetUpList(ui_->lvGroups, model_, {kGroupColumnWidths.begin(), kGroupColumnWidths.end()});
  // A Qt view gets a new selection model when its model is set, so this connection follows
  // SetUpList, which is handed the model. Made earlier, it would not hear the selection model in
  // use.
  connect(ui_->lvGroups->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &GroupManagementUC::OnGroupSelectionChanged);
}

GroupManagementUC::~GroupManagementUC() = default;

// Gives the same field that Rebuild hands to the model as the row key; the two must agree for a
// selection to be kept by name.
std::string GroupManagementUC::NameAt(int row) const { return model_->At(row).Name; }

// Without a controller or a database the list becomes empty rather than keeping its old rows.
void GroupManagementUC::Rebuild() {
  TavrinDC* controller = Controller();
  std::shared_ptr<const UserDatabase> database = controller ? controller->GetUserDatabase() : nullptr;
  // Read before the model is updated, while the selection still refers to the old rows.
  const std::optional<std::string> remembered = SelectedName();
  std::vector<GroupItem> rows;
  if (database) {
    std::shared_ptr<const ServerRules> rules = controller->GetServerRules();
    const std::string yes = UIText::GetByKey("GroupManagementUC_Value_Yes");
    const std::string no = UIText::GetByKey("GroupManagementUC_Value_No");
    // An absent group list counts as an empty one, and null entries are skipped.
    for (const auto& group : database->UserGroups.value_or(std::vector<std::shared_ptr<UserGroup>>{})) {
      if (!group) continue;
      GroupItem row;
      row.Name = group->Name.value_or("");
      // The count is looked up by the group's name, the write access below by its id.
      row.UserCount = std::to_string(database->GetUsersFromGroup(row.Name).size());
      // Without server rules the condition is false, so the row shows "no".
      row.WriteAccess = rules && rules->DoesGroupProvideWriteAccessSomewhere(group->Id) ? yes : no;
      rows.push_back(std::move(row));
    }
    // Names are compared by CultureText rather than byte by byte; the stable sort leaves groups
    // that compare equal in database order.
    std::stable_sort(rows.begin(), rows.end(), [](const GroupItem& a, const GroupItem& b) {
      return CultureText::Compare(QString::fromStdString(a.Name), QString::fromStdString(b.Name)) < 0;
    });
  }
  model_->Update(std::move(rows), [](const GroupItem& row) { return row.Name; });
  // The tree is told again even when the selection stayed: it re-evaluates its rows.
  if (Reselect(remembered)) OnGroupSelectionChanged();
}

// With nothing selected the tree is not called at all, so it is not told to drop the group it was
// given last.
void GroupManagementUC::OnGroupSelectionChanged() {
  if (const std::optional<std::string> name = SelectedName()) accessTree_->AccessView()->OnGroupChanged(*name);
}

// Items that do not apply are left out, not greyed. FileServers fails both tests and gets one
// item, Admin fails only the first and gets two, an ordinary group gets three.
void GroupManagementUC::FillContextMenu(QMenu& menu, const std::optional<std::string>& selected) {
  connect(AddMenuItem(menu, "miCreateNewGroup", "UserDatabaseView_Menu_CreateNewGroup"), &QAction::triggered, this,
          &GroupManagementUC::OnMenuItemCreateNewGroup);
  if (selected && !IsRequired(*selected))
    connect(AddMenuItem(menu, "miDeleteGroup", "UserDatabaseView_Menu_DeleteGroup"), &QAction::triggered, this,
            &GroupManagementUC::OnMenuItemDeleteGroup);
  if (selected && !IsFileServers(*selected))
    connect(AddMenuItem(menu, "miAssignUsers", "GroupManagementUC_Menu_AssignUsers"), &QAction::triggered, this,
            &GroupManagementUC::OnMenuItemReassignUsers);
}

void GroupManagementUC::OnMenuItemCreateNewGroup() {
  TavrinDC* controller = Controller();
  // A true answer means there is no connection, and the dialog for a new group is then not opened.
  if (!controller || controller->BringUpConnectWindowIfNotConnected(window())) return;
  (new AddUserGroup(GivenController()))->ShowDialog(window());
}

void GroupManagementUC::OnMenuItemDeleteGroup() {
  const std::optional<std::string> name = SelectedName();
  TavrinDC* controller = Controller();
  if (!name || !controller) return;
  QWidget* owner = window();
  // Checked again although the menu leaves the item out for these groups, so the rule also holds
  // if the selection is no longer the one the menu was built for.
  if (IsRequired(*name)) {
    AdministrationRequests::ShowError(
        owner, QString::fromStdString(
                   UIText::GetByKey("UserDatabaseView_Error_GroupRequiredCannotDelete_Message_Format", *name)));
    return;
  }
  std::shared_ptr<const UserDatabase> database = controller->GetUserDatabase();
  if (!database) return;
  // The members are counted in the database the client holds now, before anything is asked or
  // sent.
  if (const std::size_t members = database->GetUsersFromGroup(*name).size(); members > 0) {
    AdministrationRequests::ShowError(owner, QString::fromStdString(UIText::GetByKey(
                                                 "UserDatabaseView_Error_GroupMustBeEmptyBeforeDelete_Message_Format",
                                                 *name, static_cast<std::int32_t>(members))));
    return;
  }
  // Becomes null if the window is destroyed while the confirmation is open; the callback then
  // sends nothing.
  QPointer<QWidget> guard(owner);
  // The callback can run long after this method has returned, so it owns a copy of the name. The
  // group deleted is the one named in the question, even if another row has been selected since.
  ConfirmAction::ShowAsync(
      owner, UIString("GroupManagementUC_Confirm_DeleteGroup_Title"),
      QString::fromStdString(UIText::GetByKey("GroupManagementUC_Confirm_DeleteGroup_Message_Format", *name)), {}, {},
      true, 330, [controller, guard, name = *name](int answer) {
        // Only the answer 1 goes on to the request.
        if (answer != 1 || !guard) return;
        auto request = std::make_shared<TavrinDC::RequestDeleteUserGroup>();
        request->GroupName = name;
        AdministrationRequests::Run(*controller, guard, request);
      });
}

void GroupManagementUC::OnMenuItemReassignUsers() {
  const std::optional<std::string> name = SelectedName();
  TavrinDC* controller = Controller();
  if (!name || !controller) return;
  QWidget* owner = window();
  if (IsFileServers(*name)) {
    AdministrationRequests::ShowError(owner, UIString("GroupManagementUC_Error_FileServersCannotBeAssigned_Message"));
    return;
  }
  std::shared_ptr<const UserDatabase> database = controller->GetUserDatabase();
  if (!database) return;
  QStringList all;
  for (const auto& user : database->Users.value_or(std::vector<std::shared_ptr<User>>{}))
    if (user && user->Name) all << QString::fromStdString(*user->Name);
  QStringList members = NamesOf(database->GetUsersFromGroup(*name));
  // Sorting serves the display only; the comparison in the callback uses contains and does not
  // depend on order.
  CultureText::Sort(all);
  CultureText::Sort(members);
  QPointer<QWidget> guard(owner);
  MultiItemPicker::ShowAsync(owner, all, members,
                             [controller, guard, group = *name, members](const std::optional<QStringList>& chosen) {
                               // No value means nothing was chosen and ends here. An empty list is
                               // a real choice and removes every member.
                               if (!chosen || !guard) return;
                               // Builds one request for a whole list of names; the flag decides
                               // whether they join or leave the group.
                               auto assign = [&](const QStringList& names, bool remove) {
                                 auto request = std::make_shared<TavrinDC::RequestAssignUsersToGroup>();
                                 for (const QString& user : names) request->UserNames.push_back(user.toStdString());
                                 request->GroupName = group;
                                 request->Remove = remove;
                                 return request;
                               };
                               // The choice is compared with the members as they were when the
                               // picker opened. With members u1 and u2 and a choice of u2 and u3,
                               // added is u3 and removed is u1, while u2 is in neither list.
                               QStringList added, removed;
                               for (const QString& user : *chosen)
                                 if (!members.contains(user)) added << user;
                               for (const QString& user : members)
                                 if (!chosen->contains(user)) removed << user;
                               // Holds zero to two requests: an unchanged choice leaves it empty,
                               // and a side without names adds none.
                               std::vector<std::shared_ptr<Request>> requests;
                               if (!added.isEmpty()) requests.push_back(assign(added, false));
                               if (!removed.isEmpty()) requests.push_back(assign(removed, true));
                               AdministrationRequests::RunInTurn(*controller, guard, std::move(requests));
                             });
}

}  // namespace tavrin
