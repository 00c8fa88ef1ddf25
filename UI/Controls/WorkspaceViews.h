#pragma once
// The views of one workspace that the desktop client's main window keeps while the workspace is
// loaded and puts into its hosts while the workspace is selected: the full tree
// (InDepthWorkspaceView), the change lists (ChangeListsView_UC), the stashes (StashViewUC) and the
// five live-reconcile views (all files, modified, extra, missing, not at the latest revision).
//
// The tree is InDepthWorkspaceView (and its base WorkspaceView, which the live-reconcile views
// share); the change lists are ChangeListsView_UC (ChangeListsView/). The live-reconcile views and
// the stashes are the hosting side of their views: each holds its workspace until released and
// raises the navigation requests the window routes to its tabs; what they draw comes with the
// views' own work.
//
// Thread contract: user-interface thread.
#include <QWidget>

#include <memory>

#include "UI/Controls/ChangeListsView/ChangeListsView_UC.h"
#include "UI/Controls/InDepthWorkspaceView.h"
#include "UI/Controls/WorkspaceView.h"

namespace tavrin {

// The live-reconcile views: one kind of file each.
class ReconcileWorkspaceView : public WorkspaceView {
  Q_OBJECT
 public:
  using WorkspaceView::WorkspaceView;
  void InitializeContextMenu() {}

 protected:
  // No rows until the views' own rows come.
  std::unique_ptr<DirectoryView> CreateDirectoryView(DirectoryView*, std::shared_ptr<WorkspaceDirectory>) override {
    return nullptr;
  }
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
