#pragma once
// ActiveFileOperationsUC: the "Active file operations" side tab of the main window. It lists the
// pending file operations that the server holds for every user in the repositories of the
// workspace shown, one row each (user, workspace, repository, branch, operation, file), in the
// order of their file paths. A filter pop-up narrows the list by file name (a part of the path),
// user (a part of the name; "Current user" is the workspace's user), repository (exactly) and
// kind (add, edit, delete, lock; the other kinds always pass). A user whose access level on the
// workspace's first repository link is above Write may delete selected operations of any user on
// the server, from the list's context menu, after confirming.
//
// The list is built again only when the workspace took a new list of operations from the server
// since the last build, when a filter changed, or when another workspace is shown; any other call
// costs one comparison. Rows keep their selection across rebuilds.
//
// Thread contract: UpdateUI from any thread (it reposts itself to the user-interface thread, a
// burst of calls making one); everything else on the user-interface thread.
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "UI/Controls/ActiveFileOperationsModel.h"
#include "UI/Localization/LocalizationSubscription.h"

class QMenu;

namespace Ui {
class ActiveFileOperationsUC;
}

namespace tavrin {

class TavrinDC;
class UserDatabase;
class WorkspaceReader;

class ActiveFileOperationsUC : public QWidget {
  Q_OBJECT

 public:
  using FileOpEntry = tavrin::FileOpEntry;

  explicit ActiveFileOperationsUC(QWidget* parent = nullptr);
  ~ActiveFileOperationsUC() override;

  // The controller whose user database the user list is refilled from after a change of language
  // (null: TavrinDC::Instance()).
  void SetController(TavrinDC* controller) { controller_ = controller; }

  // Shows the workspace's operations (none: an empty list). Any thread.
  void UpdateUI(const std::shared_ptr<WorkspaceReader>& workspace);
  // Refills the user list ("All users", "Current user", then the database's users) and resets the
  // user filter.
  void UpdateUsers(std::shared_ptr<const UserDatabase> users);
  // Refills the repository list ("All repositories", then the workspace's links' repositories)
  // and resets the repository filter.
  void UpdateRepositories(const std::shared_ptr<WorkspaceReader>& workspace);
  // Resets the filters, then shows the operations of the repository whose file path contains the
  // path ("All repositories", or a repository not in the list, leaves every repository shown).
  void SetFiltersToShowAllOpsForFile(const QString& repository, const QString& path);
  // Selects the first entry of both lists, empties the file name and ticks the four kinds.
  void ResetFilters();
  // Forgets the workspace: the list is empty.
  void Clear() { UpdateUI(nullptr); }

  std::shared_ptr<WorkspaceReader> ShownWorkspace() const { return workspace_.lock(); }
  const std::shared_ptr<const UserDatabase>& Users() const { return users_; }
  ActiveFileOperationsModel& Rows() { return *model_; }
  // The list's context menu as last built for the selection; null when it has none.
  QMenu* ContextMenu() const { return contextMenu_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void UpdateUIHere(const std::shared_ptr<WorkspaceReader>& workspace);
  void PopulateUsers();
  void PopulateRepositories();
  void OnUserTextChanged();
  void OnRepositoryTextChanged();
  void OnFileNameChanged();
  void OnFilterChanged();
  // After a filter changed: the list is built again and the count refreshed (not while resetting).
  void FiltersChanged();
  void RefreshFilterCount();
  void FitFilterButton();
  void RefreshLocalizedFilterValues();
  void UpdateContextMenuForSelection();
  void OnPointerPressed(const QPoint& position);
  void OnClickRemoveSelectedOperations();
  void ToggleFilterPopup();
  TavrinDC* Controller() const;

  std::unique_ptr<Ui::ActiveFileOperationsUC> ui_;
  ActiveFileOperationsModel* model_;
  LocalizationSubscription language_;
  TavrinDC* controller_ = nullptr;
  std::weak_ptr<WorkspaceReader> workspace_;
  std::shared_ptr<const UserDatabase> users_;
  QString userFilter_;
  std::optional<QString> repositoryFilter_;
  QString fileNameFilter_;
  bool refilling_ = false;
  bool resetting_ = false;
  bool forcedRefresh_ = true;
  std::int64_t builtTimeStamp_ = 0;
  QMenu* contextMenu_ = nullptr;

  // Calls from other threads: the latest workspace given, and whether a call is posted.
  std::mutex postedLock_;
  std::shared_ptr<WorkspaceReader> postedWorkspace_;
  std::atomic<bool> postPending_{false};
};

}  // namespace tavrin
