#pragma once
// GroupManagementUC: the groups of the server the controller is connected to, each with its
// number of users and whether it may write anywhere, beside the access tree of the selected group.
// A right press on a row selects it and opens its menu: "Create new group" always, "Delete Group"
// except for "Admin" and "FileServers", "Assign User(s)" except for "FileServers"; on empty list
// space it clears the selection and offers only "Create new group". A group is deleted only once
// it is empty and after a confirmation; members are changed in the item picker, the additions
// sent before the removals. Every change is a controller request shown in its progress dialog; the
// list changes only when UpdateUI runs after the controller fetched the user database again (the
// administration window calls it on TavrinDC::OnUserDatabaseUpdated), keeping the selected group
// by name.
//
// Thread contract: user-interface thread, except UpdateUI, which any thread may call.
#include <memory>
#include <optional>
#include <string>

#include "UI/Controls/Administration/AdministrationListUC.h"
#include "UI/PropertyBinding.h"

namespace Ui {
class GroupManagementUC;
}

namespace tavrin {

class GroupAccessViewUC;
class TavrinDC;

class GroupManagementUC : public AdministrationListUC {
  Q_OBJECT

 public:
  // One row: texts made when the row is built.
  struct GroupItem {
    std::string Name;
    std::string UserCount;
    std::string WriteAccess;  // "yes" or "no" in the language in force
  };

  // The controller read and told (TavrinDC::Instance() when null).
  explicit GroupManagementUC(TavrinDC* controller = nullptr, QWidget* parent = nullptr);
  ~GroupManagementUC() override;

  GroupAccessViewUC* AccessTree() const { return accessTree_; }
  const BoundItemModel<GroupItem>& Model() const { return *model_; }

 protected:
  void Rebuild() override;
  std::string NameAt(int row) const override;
  void FillContextMenu(QMenu& menu, const std::optional<std::string>& selected) override;

 private:
  void OnGroupSelectionChanged();
  void OnMenuItemCreateNewGroup();
  void OnMenuItemDeleteGroup();
  void OnMenuItemReassignUsers();

  std::unique_ptr<Ui::GroupManagementUC> ui_;
  BoundItemModel<GroupItem>* model_;
  GroupAccessViewUC* accessTree_;
};

}  // namespace tavrin
