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

}  // namespace tavrin
