#pragma once
// The views of one workspace that the desktop client's main window keeps while the workspace is
// loaded and puts into its hosts while the workspace is selected: the full tree
// (InDepthWorkspaceView), the change lists (ChangeListsView_UC), the stashes (StashViewUC) and the
// five live-reconcile views (all files, modified, extra, missing, not at the latest revision).
//
// The tree is InDepthWorkspaceView (and its base WorkspaceView, which the live-reconcile views of
// ReconcileWorkspaceView.h share); the change lists are ChangeListsView_UC (ChangeListsView/), the
// stashes StashViewUC (StashView/).
//
// Thread contract: user-interface thread.
#include <QWidget>

#include <memory>

#include "UI/Controls/ChangeListsView/ChangeListsView_UC.h"
#include "UI/Controls/InDepthWorkspaceView.h"
#include "UI/Controls/ReconcileWorkspaceView.h"
#include "UI/Controls/StashView/StashViewUC.h"
#include "UI/Controls/WorkspaceView.h"
