#include "UI/Controls/WorkspaceViews.h"

#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceNodes.h"

namespace tavrin {

ChangeListsView_UC::ChangeListsView_UC(std::shared_ptr<Workspace> workspace, QWidget* parent)
    : QWidget(parent), workspace_(std::move(workspace)) {}

StashViewUC::StashViewUC(std::shared_ptr<Workspace> workspace, QWidget* parent)
    : QWidget(parent), workspace_(std::move(workspace)) {}

}  // namespace tavrin
