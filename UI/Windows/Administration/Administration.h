#pragma once
// Administration: the window in which an administrator manages the server, with five tabs:
// repositories (with "Create new"), groups, users, the OpenID Connect settings and the file
// servers. The File Servers tab lists the server's file servers (add, edit, remove) and, for the
// selected one, its access to every repository, which a right press on a repository row changes
// (Primary is offered only while no file server of that repository holds it).
//
// The window holds no server state: it reads the process-wide controller's file-server database
// and repositories, hands every change to the controller as a request and rebuilds when the
// controller has read them again. Its buttons open the connection dialog instead while the
// controller is not connected. The desktop client opens it from its Administration menu at one of
// the tabs; the server host opens it with a temporary administrator.
//
// Thread contract: user-interface thread. The controller's events arrive on its worker and are
// posted here, a burst as one refresh; nothing reaches a window that is gone.
#include <QDialog>
#include <QMenu>
#include <QPointer>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TavrinSCM/fileserver/FileServerRecords.h"
#include "UI/KeyedRowsModel.h"

class QTabWidget;

namespace Ui {
class Administration;
}

namespace tavrin {

class CoalescedUIAction;
class GroupManagementUC;
class LocalizationSubscription;
class TavrinDC;
class UserManagementUC;

class Administration : public QDialog {
  Q_OBJECT

 public:
  enum Tab { Repositories = 0, Groups = 1, Users = 2, OpenIdConnect = 3, FileServers = 4 };

  // One file server of the list.
  struct FileServerEntry {
    std::string Name;
    const std::string& Key() const { return Name; }
    QVariant Data(int column, int role) const;
    bool operator==(const FileServerEntry&) const = default;
  };
  // The selected file server's access to one repository.
  struct FileServerAccessPerRepositoryEntry {
    std::string RepositoryName;
    FileServerAccess Access = FileServerAccess::NoAccess;
    const std::string& Key() const { return RepositoryName; }
    QVariant Data(int column, int role) const;
    bool operator==(const FileServerAccessPerRepositoryEntry&) const = default;
  };
  using FileServerModel = KeyedRowsModel<FileServerEntry>;
  using AccessModel = KeyedRowsModel<FileServerAccessPerRepositoryEntry>;

  // With requiresAdmin the window shows the Groups tab once it has opened, whatever tab was chosen.
  explicit Administration(bool requiresAdmin, QWidget* parent = nullptr);
  ~Administration() override;

  // Opens the window at the tab, modal over the owner; it deletes itself when closed.
  static Administration* Open(QWidget* owner, Tab tab, bool requiresAdmin);

  QTabWidget* Tabs() const;
  GroupManagementUC* GroupManagement() const { return groupManagement_; }
  UserManagementUC* UserManagement() const { return userManagement_; }
  // Refills the file servers (keeping the selected name when it is still there, else the first)
  // and the access list of the selected one.
  void UpdateFileServerListBox();
  // Refills the access list for the file server (none: empties it).
  void UpdateFileServerAccessListBox(const std::optional<std::string>& fileServer);
  std::optional<std::string> SelectedFileServer() const;
  const FileServerModel& FileServerRows() const { return *fileServers_; }
  const AccessModel& AccessRows() const { return *access_; }
  // The menu the last right press on the access list opened; null when it opened none.
  QMenu* AccessContextMenu() const { return accessMenu_; }

  static QString GetLocalizedFileServerAccess(FileServerAccess access);

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The views of the Groups and Users tabs, made once and refreshed after every change of the user
  // database.
  QWidget* CreateGroupManagement();
  QWidget* CreateUserManagement();
  void UpdateUserAndGroupViews();

  void OnClickCreateNewProject();
  void OnClickNewFSInfo();
  void OnClickEditFSInfo();
  void OnClickRemoveFSInfo();
  void OnClickSetFileServerAccess(FileServerAccess access);
  void OnFileServerAccessPointerPressed(QMouseEvent* event);
  void UpdateFileServerAccessContextMenu();
  // False (after opening the connection dialog) while the controller is not connected.
  bool EnsureConnected();
  // The record of the selected file server, when connected and present in the database.
  std::optional<FileServerInfo> SelectedFileServerInfo();
  void OnClosed();

  std::unique_ptr<Ui::Administration> ui_;
  FileServerModel* fileServers_;
  AccessModel* access_;
  QPointer<QMenu> accessMenu_;
  GroupManagementUC* groupManagement_ = nullptr;
  UserManagementUC* userManagement_ = nullptr;
  bool requiresAdmin_;
  bool opened_ = false;
  std::unique_ptr<CoalescedUIAction> fileServerRefresh_;
  std::unique_ptr<CoalescedUIAction> userRefresh_;
  std::unique_ptr<LocalizationSubscription> culture_;
  TavrinDC* subscribedTo_ = nullptr;
  int userDatabaseHandle_ = 0;
  int fsDatabaseHandle_ = 0;
  int repositoriesHandle_ = 0;
};

}  // namespace tavrin
