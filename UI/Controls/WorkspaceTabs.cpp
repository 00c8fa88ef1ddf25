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

UCTabWorkspaceChanges::UCTabWorkspaceChanges(QWidget* parent) : QWidget(parent) {
  QVBoxLayout* layout = TightLayout(this);
  changeLists_ = new ViewHost(this);
  layout->addWidget(changeLists_, 1);
  for (ViewHost*& host : reconcile_) {
    host = new ViewHost(this);
    layout->addWidget(host, 1);
  }
}

void UCTabWorkspaceChanges::SetWorkspaceChangeListView(ChangeListsView_UC* view) { changeLists_->Show(view); }

void UCTabWorkspaceChanges::SetWorkspaceReconcileViews(const ReconcileViews& views) {
  for (std::size_t i = 0; i < views.size(); ++i) reconcile_[i]->Show(views[i]);
}

UCTabWorkspaceChanges::ReconcileViews UCTabWorkspaceChanges::ReconcileViewsShown() const {
  ReconcileViews views{};
  for (std::size_t i = 0; i < views.size(); ++i) views[i] = qobject_cast<ReconcileWorkspaceView*>(reconcile_[i]->Shown());
  return views;
}

void UCTabWorkspaceChanges::UpdateReconcileTabItemNames(const std::shared_ptr<Workspace>&) {}

void UCTabWorkspaceChanges::ResetReconcileTabItemNames() {}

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
