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
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "UI/PropertyBinding.h"

class QMenu;
class QTreeView;

namespace Ui {
class GroupManagementUC;
}

namespace tavrin {

class GroupAccessViewUC;
class LocalizationSubscription;
class TavrinDC;

class GroupManagementUC : public QWidget {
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

  // Rebuilds the list from the controller's user database and rules; off the user-interface
  // thread it posts itself there.
  void UpdateUI();

  QTreeView* List() const;
  GroupAccessViewUC* AccessTree() const { return accessTree_; }
  const BoundItemModel<GroupItem>& Model() const { return *model_; }
  // The menu of the last right press on the list (null before the first).
  QMenu* ContextMenu() const { return contextMenu_; }
  std::optional<std::string> SelectedName() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnGroupSelectionChanged();
  void UpdateContextMenuForSelection();
  void OnMenuItemCreateNewGroup();
  void OnMenuItemDeleteGroup();
  void OnMenuItemReassignUsers();
  TavrinDC* Controller() const;

  std::unique_ptr<Ui::GroupManagementUC> ui_;
  TavrinDC* controller_;
  BoundItemModel<GroupItem>* model_;
  GroupAccessViewUC* accessTree_;
  QPointer<QMenu> contextMenu_;
  std::unique_ptr<LocalizationSubscription> subscription_;
};

}  // namespace tavrin
