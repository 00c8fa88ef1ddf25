#include "UI/Controls/WorkspaceViews.h"

#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceNodes.h"

namespace tavrin {

WorkspaceView::WorkspaceView(std::shared_ptr<Workspace> workspace, QWidget* parent)
    : QWidget(parent), workspace_(std::move(workspace)) {}

bool WorkspaceView::RequestGotoWorkspaceFile(const std::shared_ptr<WorkspaceFile>& file) {
  if (!workspace_ || !file || workspace_->GetWorkspaceFileByWUID(file->WUID()) != file) return false;
  selectedFile_ = file;
  return true;
}

ChangeListsView_UC::ChangeListsView_UC(std::shared_ptr<Workspace> workspace, QWidget* parent)
    : QWidget(parent), workspace_(std::move(workspace)) {}

StashViewUC::StashViewUC(std::shared_ptr<Workspace> workspace, QWidget* parent)
    : QWidget(parent), workspace_(std::move(workspace)) {}

}  // namespace tavrin
