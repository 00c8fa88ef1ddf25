#pragma once
// The views of one workspace that the desktop client's main window keeps while the workspace is
// loaded and puts into its hosts while the workspace is selected: the full tree
// (InDepthWorkspaceView), the change lists (ChangeListsView_UC), the stashes (StashViewUC) and the
// five live-reconcile views (all files, modified, extra, missing, not at the latest revision).
//
// The tree is InDepthWorkspaceView (and its base WorkspaceView, which the live-reconcile views of
// ReconcileWorkspaceView.h share); the change lists are ChangeListsView_UC (ChangeListsView/). The
// stashes are the hosting side of their view: it holds its workspace until released; what it draws
// comes with the view's own work.
//
// Thread contract: user-interface thread.
#include <QWidget>

#include <memory>

#include "UI/Controls/ChangeListsView/ChangeListsView_UC.h"
#include "UI/Controls/InDepthWorkspaceView.h"
#include "UI/Controls/ReconcileWorkspaceView.h"
#include "UI/Controls/WorkspaceView.h"

namespace tavrin {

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
