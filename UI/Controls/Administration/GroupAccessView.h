#pragma once
// GroupAccessView: the access one user group has on every repository, branch, directory and file
// of the server, as a tree: repositories and their branches come from the controller's repository
// map (repositories start expanded), the contents of a branch or directory are asked of the server
// the first time it is expanded (again after a failed attempt), and each row shows the level the
// server rules give the group there: its own entry with a "*" in front ("*Write"), else the level
// it inherits (the parent's, for a repository the group's server-wide level). A right press on a
// row opens its access menu (Clear, only on a row with an own entry; No access; Super user; Write;
// Read); after a confirmation the change goes to the server as a controller request, without a
// progress dialog. The view follows the controller's events itself: a change of repositories or
// branches rebuilds the tree (expansions and loaded contents are lost), a new user database
// re-reads the rules and re-evaluates the rows, keeping expansions, as a change of group does.
//
// Thread contract: user-interface thread, except RefreshUI, which any thread may call. Controller
// events and request completions arrive on the controller's worker and are posted here.
#include <QPointer>
#include <QTreeView>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TavrinSCM/admin/AccessRules.h"

class QMenu;

namespace tavrin {

class GroupAccessModel;
class LocalizationSubscription;
class Request;
class TavrinDC;
struct ServerRules;

class GroupAccessView : public QTreeView {
  Q_OBJECT

 public:
  class GroupAccessViewItem;
  class RepositoryItem;
  class BranchItem;
  class DirectoryItem;
  class FileItem;

  // The controller read, told and followed (TavrinDC::Instance() when null).
  explicit GroupAccessView(TavrinDC* controller = nullptr, QWidget* parent = nullptr);
  ~GroupAccessView() override;

  // Shows the group's access ("Admin" until the first call); keeps expansions.
  void OnGroupChanged(const std::string& groupName);
  // Runs the pending rebuild and re-evaluation; off the user-interface thread it posts itself.
  void RefreshUI();

  const std::string& GroupName() const { return groupName_; }
  std::int32_t GroupId() const { return groupId_; }
  GroupAccessModel& Model() const { return *model_; }
  // The menu of the last right press on a row (null before, and after a press on empty space).
  QMenu* ContextMenu() const { return contextMenu_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void UpdateUI();
  void SubscribeToTavrinDC();
  void UnsubscribeFromTavrinDC();
  void OnItemExpanded(const QModelIndex& index);
  void OnGetDirectoryInfoCompleted(const std::shared_ptr<Request>& request);
  QMenu* CreateContextMenu(const GroupAccessViewItem& item);
  // Asks, then queues the access request; the rows are evaluated again when it completed.
  void AttemptSetAccess(std::shared_ptr<Request> request, const QString& message);
  TavrinDC* Controller() const;

  TavrinDC* controller_;
  TavrinDC* subscribedTo_ = nullptr;
  int repositoriesHandle_ = 0;
  int usersHandle_ = 0;
  GroupAccessModel* model_;
  std::string groupName_ = "Admin";
  std::int32_t groupId_;
  std::shared_ptr<const ServerRules> rules_;
  bool rebuildRepositories_ = true;
  bool refreshAccess_ = true;
  QPointer<QMenu> contextMenu_;
  std::unique_ptr<LocalizationSubscription> subscription_;
};

}  // namespace tavrin
