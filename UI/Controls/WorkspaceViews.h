#pragma once
// The views of one workspace that the desktop client's main window keeps while the workspace is
// loaded and puts into its hosts while the workspace is selected: the full tree
// (InDepthWorkspaceView), the change lists (ChangeListsView_UC), the stashes (StashViewUC) and the
// five live-reconcile views (all files, modified, extra, missing, not at the latest revision).
//
// These are the hosting side of the views: each holds its workspace until released and raises
// the navigation requests the window routes to its tabs. What they draw comes with the views'
// own windows; until then they draw nothing.
//
// Thread contract: user-interface thread.
#include <QWidget>

#include <memory>

namespace tavrin {

class Workspace;
class WorkspaceDirectory;
class WorkspaceFile;

// What the tree views share: the workspace shown and the requests to show another tab.
class WorkspaceView : public QWidget {
  Q_OBJECT

 public:
  explicit WorkspaceView(std::shared_ptr<Workspace> workspace, QWidget* parent = nullptr);
  // The workspace shown; null once released.
  const std::shared_ptr<Workspace>& GetWorkspace() const { return workspace_; }
  // Shows the workspace's present state.
  virtual void UpdateUI() {}
  // Lets go of the workspace; the view shows nothing more.
  virtual void Release() { workspace_.reset(); }
  // Expands the tree down to the file and selects it; false when the file is not in the workspace.
  bool RequestGotoWorkspaceFile(const std::shared_ptr<WorkspaceFile>& file);
  // The file the tree has selected (null when none).
  const std::shared_ptr<WorkspaceFile>& SelectedFile() const { return selectedFile_; }

 Q_SIGNALS:
  void WorkspaceFileSelected(const std::shared_ptr<Workspace>& workspace, const std::shared_ptr<WorkspaceFile>& file);
  void WorkspaceDirectorySelected(const std::shared_ptr<Workspace>& workspace,
                                  const std::shared_ptr<WorkspaceDirectory>& directory);
  void ShowHistoryRequested();
  void ShowWorkspaceChangesRequested();
  void ShowStashRequested();
  // The repository, the file and the user whose active operations the user asked to see.
  void ShowActiveOperationsRequested(const QString& repository, const QString& file, const QString& user);

 private:
  std::shared_ptr<Workspace> workspace_;
  std::shared_ptr<WorkspaceFile> selectedFile_;
};

class InDepthWorkspaceView : public WorkspaceView {
  Q_OBJECT
 public:
  using WorkspaceView::WorkspaceView;
};

// The live-reconcile views: one kind of file each.
class ReconcileWorkspaceView : public WorkspaceView {
  Q_OBJECT
 public:
  using WorkspaceView::WorkspaceView;
  void InitializeContextMenu() {}
};

class AllWorkspaceView : public ReconcileWorkspaceView {
  Q_OBJECT
 public:
  using ReconcileWorkspaceView::ReconcileWorkspaceView;
};
class ModifiedWorkspaceView : public ReconcileWorkspaceView {
  Q_OBJECT
 public:
  using ReconcileWorkspaceView::ReconcileWorkspaceView;
};
class ExtraWorkspaceView : public ReconcileWorkspaceView {
  Q_OBJECT
 public:
  using ReconcileWorkspaceView::ReconcileWorkspaceView;
};
class MissingWorkspaceView : public ReconcileWorkspaceView {
  Q_OBJECT
 public:
  using ReconcileWorkspaceView::ReconcileWorkspaceView;
};
class NotLatestRevisionWorkspaceView : public ReconcileWorkspaceView {
  Q_OBJECT
 public:
  using ReconcileWorkspaceView::ReconcileWorkspaceView;
};

// The change lists of one workspace, shown in the "Workspace changes" tab.
class ChangeListsView_UC : public QWidget {
  Q_OBJECT

 public:
  explicit ChangeListsView_UC(std::shared_ptr<Workspace> workspace, QWidget* parent = nullptr);
  const std::shared_ptr<Workspace>& GetWorkspace() const { return workspace_; }
  void UpdateUI() {}
  void UpdateAttachmentsPanel() {}
  void Release() { workspace_.reset(); }

 Q_SIGNALS:
  void WorkspaceFileSelected(const std::shared_ptr<Workspace>& workspace, const std::shared_ptr<WorkspaceFile>& file);
  // The user asked to see the file in the workspace's tree.
  void WorkspaceFileNavigationRequested(const std::shared_ptr<Workspace>& workspace,
                                        const std::shared_ptr<WorkspaceFile>& file);
  void ShowHistoryRequested();

 private:
  std::shared_ptr<Workspace> workspace_;
};

// The stashes of one workspace, shown in the "Stash" tab.
class StashViewUC : public QWidget {
  Q_OBJECT

 public:
  explicit StashViewUC(std::shared_ptr<Workspace> workspace, QWidget* parent = nullptr);
  const std::shared_ptr<Workspace>& GetWorkspace() const { return workspace_; }
  void UpdateUI() {}
  void UpdateAttachmentsPanel() {}
  void Release() { workspace_.reset(); }

 private:
  std::shared_ptr<Workspace> workspace_;
};

}  // namespace tavrin
