#include "UI/Controls/WorkspaceViews.h"

#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceNodes.h"

namespace tavrin {

StashViewUC::StashViewUC(std::shared_ptr<Workspace> workspace, QWidget* parent)
    : QWidget(parent), workspace_(std::move(workspace)) {}

}  // namespace tavrin
