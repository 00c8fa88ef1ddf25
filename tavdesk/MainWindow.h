#pragma once
// MainWindow: the desktop client's one top-level window: the menus, the workspace selector with
// the host of the selected workspace's tree, the seven tool tabs, and the workspace status line.
// The title tells whether and as whom the client is connected; the Administration items are
// enabled while connected. The window holds no server state: it reads the controller and the
// selected workspace and follows their events, which arrive on their worker threads and are
// posted here. Closing it shuts the controller down once.
//
// The per-workspace views (tree, change lists, stashes, live reconcile) and the tab contents come
// with their own windows; until then the hosts and tabs are empty placeholders with their names.
//
// Thread contract: user-interface thread.
#include <QMainWindow>
#include <QTimer>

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

class TavrinDC;
class Workspace;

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

  const std::optional<std::string>& SelectedWorkspace() const { return selectedWorkspace_; }
  const std::vector<std::string>& WorkspaceNames() const { return workspaceNames_; }
  bool ShutdownStarted() const { return shutdownStarted_; }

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
  void SubscribeToWorkspaceEvents(const std::string& name);
  void UnsubscribeFromWorkspaceEvents(const std::string& name);
  void UnsubscribeFromAllWorkspaceEvents();
  void ClearWorkspaceBoundTabs();
  void OnMenuItemCreateWorkspace();

  std::unique_ptr<Ui::MainWindow> ui_;
  TavrinDC* controller_;
  // Shared with the handlers on the worker threads; cleared (on this thread) when the window goes.
  std::shared_ptr<Self> self_;
  std::vector<std::pair<int, int>> controllerHandles_;  // (event index, handle)
  int cultureHandle_ = 0;

  std::vector<std::string> workspaceNames_;
  std::optional<std::string> selectedWorkspace_;
  struct Subscribed {
    std::shared_ptr<Workspace> workspace;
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
