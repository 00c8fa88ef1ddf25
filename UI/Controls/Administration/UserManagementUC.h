#pragma once
// UserManagementUC: the users of the server the controller is connected to, except the accounts
// of the file servers: one row per user with the login name, the creation and last-access times
// (local time in the language in force), whether one of the user's groups may write anywhere and
// the user's groups. The columns are resized from the header. A right press on a row selects it
// and opens its menu (create, delete, edit, assign to groups); on empty list space it clears the
// selection and offers only "Create new user"; on the header it opens nothing. Every change is a
// controller request shown in its progress dialog; the list changes only when UpdateUI runs after
// the controller fetched the user database again (the administration window calls it on
// TavrinDC::OnUserDatabaseUpdated), keeping the selected user by name.
//
// Thread contract: user-interface thread, except UpdateUI, which any thread may call.
#include <memory>
#include <optional>
#include <string>

#include "UI/Controls/Administration/AdministrationListUC.h"
#include "UI/PropertyBinding.h"

namespace Ui {
class UserManagementUC;
}

namespace tavrin {

class TavrinDC;

class UserManagementUC : public AdministrationListUC {
  Q_OBJECT

 public:
  // One row: texts made when the row is built.
  struct UserItem {
    std::string Name;
    std::string LoginName;  // the name when the login name is blank
    std::string CreationDate;
    std::string LastAccess;
    std::string WriteAccess;  // "yes" or "no" in the language in force
    std::string Groups;       // sorted, joined by ", "
  };

  // The controller read and told (TavrinDC::Instance() when null).
  explicit UserManagementUC(TavrinDC* controller = nullptr, QWidget* parent = nullptr);
  ~UserManagementUC() override;

  const BoundItemModel<UserItem>& Model() const { return *model_; }

 protected:
  void Rebuild() override;
  std::string NameAt(int row) const override;
  void FillContextMenu(QMenu& menu, const std::optional<std::string>& selected) override;

 private:
  void OnMenuItemCreateNewUser();
  void OnMenuItemEditUser();
  void OnMenuItemDeleteUser();
  void OnMenuItemReassignUsers();

  std::unique_ptr<Ui::UserManagementUC> ui_;
  BoundItemModel<UserItem>* model_;
};

}  // namespace tavrin
