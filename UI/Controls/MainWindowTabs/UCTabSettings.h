#pragma once
// UCTabSettings: the "Settings" side tab of the main window. For the workspace it is pointed at (by
// name) it shows and edits the five display switches that decide what the workspace views show, and
// the workspace's preferred endpoints of its primary and secondary file server, taken from the
// server's file-server database and the bindings of the workspace's first repository. A switch
// takes effect, and is saved, the moment it is ticked or cleared; the endpoints are stored when
// the apply button is pressed. The tab queues no workspace request: it calls the workspace's
// setters, and holds no copy of the settings (each fill reads the workspace and the database again).
//
// Storing the endpoints waits for the workspace's request lock (at most 5 s), which a running
// request holds while it talks to the server; that wait runs on a thread of the tab's own, one
// store after the other in the order they were asked for, so the window never waits on it.
//
// Thread contract: user-interface thread.
#include <QWidget>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "UI/Localization/LocalizationSubscription.h"

namespace Ui {
class UCTabSettings;
}

namespace tavrin {

class TavrinDC;
class WorkspaceReader;
struct FileServerDatabase;
struct WorkspaceDesc;

class UCTabSettings : public QWidget {
  Q_OBJECT

 public:
  explicit UCTabSettings(QWidget* parent = nullptr);
  ~UCTabSettings() override;  // waits for a store of endpoints still running

  // The controller whose workspaces and file-server database the tab shows (null:
  // TavrinDC::Instance()).
  void SetController(TavrinDC* controller) { controller_ = controller; }

  // The workspace shown; set by the main window before it asks the tab to refresh. May be empty.
  std::optional<std::string> WorkspaceName;
  // Fills the tab from the workspace named by WorkspaceName and the controller's file-server
  // database; without such a workspace every control stays as it is.
  void UpdateWorkspaceSettingsUI();
  // The fill itself: the settings of a workspace whose first repository link is `repository` (none:
  // no link), with the database or none.
  void Fill(const WorkspaceDesc& settings, const std::optional<std::string>& repository,
            const std::shared_ptr<const FileServerDatabase>& database);
  // The endpoints of the secondary file server chosen, from the database (none: an empty list).
  void UpdateSecondaryFSEndpoints(const FileServerDatabase* database);

  // What the last fill showed.
  std::shared_ptr<WorkspaceReader> ShownWorkspace() const { return workspace_.lock(); }
  const std::shared_ptr<const FileServerDatabase>& ShownFileServers() const { return fileServers_; }
  // Waits until every store of endpoints asked for so far has ended.
  void WaitForPendingStores();

 private:
  TavrinDC* Controller() const;
  std::shared_ptr<WorkspaceReader> FindWorkspace() const;
  void OnShowIgnoredChanged();
  void OnShowIgnoredOnlyChanged();
  void OnPlainSwitchChanged(void (WorkspaceReader::*setter)(bool), bool value);
  void CbSecondaryFSName_SelectionChanged();
  void OnClickSettingsApply();

  std::unique_ptr<Ui::UCTabSettings> ui_;
  LocalizationSubscription language_;
  TavrinDC* controller_ = nullptr;
  std::weak_ptr<WorkspaceReader> workspace_;
  std::shared_ptr<const FileServerDatabase> fileServers_;
  // Set while the tab fills its controls: the handlers change nothing.
  bool filling_ = false;
  // The last store of endpoints asked for; each store waits for the one before it.
  std::shared_future<void> lastStore_;
};

}  // namespace tavrin
