#pragma once
// MainWindow: the desktop client's one top-level window: the menus, the workspace selector with
// the host of the selected workspace's tree, the seven tool tabs, and the workspace status line.
// The title tells whether and as whom the client is connected; the Administration items are
// enabled while connected. The window holds no server state: it reads the controller and the
// selected workspace and follows their events, which arrive on their worker threads and are
// posted here. Closing it shuts the controller down once.
//
// Each loaded workspace has its views (tree, change lists, stashes, live reconcile), made once and
// kept while it is loaded; selecting a workspace queues its refresh, puts its views into the hosts
// and points the tool tabs at it. The views go when their workspace goes, at a disconnection and
// when the window closes.
//
// Thread contract: user-interface thread.
#include <QMainWindow>
#include <QTimer>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Ui {
class MainWindow;
}

namespace tavrin {

class ChangeListsView_UC;
class InDepthWorkspaceView;
class ReconcileWorkspaceView;
class StashViewUC;
class TavrinDC;
class WorkspaceReader;
class WorkspaceDirectory;
class WorkspaceFile;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // The controller shown (TavrinDC::Instance() when null); it must outlive the window.
  explicit MainWindow(TavrinDC* controller = nullptr, QWidget* parent = nullptr);
  ~MainWindow() override;

  void UpdateTitleStatus(const QString& status);
  void UpdateTitleStatusConnected();
  void UpdateConnectionMenuUI(bool enabled);
  // The status line of the selected workspace (every 250 ms, after a selection, a settings change
  // and a change of language).
  void OnUpdateCurrentWorkspaceStatusUI();

  // Refills the selector (names in the language's order) and selects the name, else the first.
  void UI_RefreshWorkspaceNameComboBox(const std::string& nameToSelect);
  // Shows the workspace: queues its refresh (every selection does) and points the window at it.
  void UI_OnWorkspaceSelected(const std::string& name);
  // Refreshes the active operations and the reconcile headers when the name is the selected
  // workspace and it is loaded.
  void UIUpdate_WorkspaceChanged(const std::string& name);
  // Shows the file in its workspace's tree (selecting that workspace first, the selector left as
  // it is) on the first tab; false when the workspace or the file is missing.
  bool RequestGotoWorkspaceFile(const std::shared_ptr<WorkspaceReader>& workspace,
                                const std::shared_ptr<WorkspaceFile>& file);

  const std::optional<std::string>& SelectedWorkspace() const { return selectedWorkspace_; }
  const std::vector<std::string>& WorkspaceNames() const { return workspaceNames_; }
  bool ShutdownStarted() const { return shutdownStarted_; }
  // The views kept for a workspace (null when it has none).
  InDepthWorkspaceView* InDepthView(const std::string& name) const;
  ChangeListsView_UC* ChangeListView(const std::string& name) const;
  StashViewUC* StashView(const std::string& name) const;

 Q_SIGNALS:
  // Raised once, the first time the window has been shown.
  void Opened();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  struct Self;
  void SubscribeToControllerEvents();
  void UnsubscribeFromControllerEvents();
  void OnConnected();
  void OnDisconnected();
  void OnCultureChanged();
  void OnWorkspaceAdded(const std::string& name);
  void OnWorkspaceRemoved(const std::string& name);
  void OnUserDatabaseUpdated();
  void OnFSDatabaseUpdated(const std::string& name);
  void OnWorkspaceSettingsChanged(const std::string& name);
  void OnWorkspaceFileSelected(const std::shared_ptr<WorkspaceReader>& workspace,
                               const std::shared_ptr<WorkspaceFile>& file);
  void OnWorkspaceDirectorySelected(const std::shared_ptr<WorkspaceReader>& workspace,
                                    const std::shared_ptr<WorkspaceDirectory>& directory);
  void SubscribeToWorkspaceEvents(const std::string& name);
  void UnsubscribeFromWorkspaceEvents(const std::string& name);
  void UnsubscribeFromAllWorkspaceEvents();
  void SetSelectedWorkspace(std::optional<std::string> name);
  // Points the tool tabs at the workspace and refreshes the status line (a selection and a change
  // of the workspace's settings end with this).
  void PointTabsAt(const std::string& name, const std::shared_ptr<WorkspaceReader>& workspace);
  void ClearWorkspaceBoundTabs();

  void CreateWorkspaceInDepthView(const std::string& name);
  void CreateWorkspaceChangeListView(const std::string& name);
  void CreateWorkspaceStashView(const std::string& name);
  void CreateWorkspaceReconcileViews(const std::string& name);
  void ReleaseWorkspaceViews(const std::string& name);
  void ReleaseAllWorkspaceViews();
  void ConnectNavigation(QWidget* view);

  void OnMenuItemCreateWorkspace();
  void OnMenuItemRemoveSelectedWorkspace();

  std::unique_ptr<Ui::MainWindow> ui_;
  TavrinDC* controller_;
  // Shared with the handlers on the worker threads; cleared (on this thread) when the window goes.
  std::shared_ptr<Self> self_;
  std::vector<std::pair<int, int>> controllerHandles_;  // (event index, handle)
  int cultureHandle_ = 0;

  std::vector<std::string> workspaceNames_;
  std::optional<std::string> selectedWorkspace_;
  using ReconcileViews = std::array<std::unique_ptr<ReconcileWorkspaceView>, 5>;
  std::map<std::string, std::unique_ptr<InDepthWorkspaceView>> inDepthViews_;
  std::map<std::string, std::unique_ptr<ChangeListsView_UC>> changeListViews_;
  std::map<std::string, std::unique_ptr<StashViewUC>> stashViews_;
  std::map<std::string, ReconcileViews> reconcileViews_;
  struct Subscribed {
    std::shared_ptr<WorkspaceReader> workspace;
    std::vector<int> handles;
  };
  std::map<std::string, Subscribed> subscribedWorkspaces_;
  std::int32_t rememberedChangeCounter_ = 0;
  bool selectorRefreshInProgress_ = false;
  bool shutdownStarted_ = false;
  bool opened_ = false;
  QTimer statusTimer_;
};

}  // namespace tavrin
