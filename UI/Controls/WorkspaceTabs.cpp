#include "UI/Controls/WorkspaceTabs.h"

#include <QVBoxLayout>

#include "UI/Controls/WorkspaceViews.h"

namespace tavrin {

namespace {

QVBoxLayout* TightLayout(QWidget* widget) {
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return layout;
}

}  // namespace

ViewHost::ViewHost(QWidget* parent) : QWidget(parent) { TightLayout(this); }

void ViewHost::Show(QWidget* view) {
  if (view == shown_) return;
  if (shown_) {
    layout()->removeWidget(shown_);
    shown_->hide();
    shown_->setParent(nullptr);
  }
  shown_ = view;
  if (view) {
    layout()->addWidget(view);
    view->show();
  }
}

void WorkspaceSelectionTab::OnWorkspaceFileSelected(const std::shared_ptr<Workspace>& workspace,
                                                    const std::shared_ptr<WorkspaceFile>& file) {
  workspace_ = workspace;
  file_ = file;
  directory_.reset();
}

void WorkspaceSelectionTab::OnWorkspaceDirectorySelected(const std::shared_ptr<Workspace>& workspace,
                                                         const std::shared_ptr<WorkspaceDirectory>& directory) {
  workspace_ = workspace;
  file_.reset();
  directory_ = directory;
}

void WorkspaceSelectionTab::ClearSelection() {
  workspace_.reset();
  file_.reset();
  directory_.reset();
}

UCTabHistory::UCTabHistory(QWidget* parent) : WorkspaceSelectionTab(parent) {}

UCTabIgnoreRules::UCTabIgnoreRules(QWidget* parent) : WorkspaceSelectionTab(parent) {}

UCTabRepositoryLinks::UCTabRepositoryLinks(QWidget* parent) : QWidget(parent) {}

}  // namespace tavrin
