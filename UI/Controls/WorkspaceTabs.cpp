/*
 * Keeps one borrowed view at a time in a layout without margins.
 */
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
  // A view deleted in the meantime reads as null through the QPointer.
  if (shown_) {
    layout()->removeWidget(shown_);
    shown_->hide();
    // Without a parent, the view is not destroyed along with this host.
    shown_->setParent(nullptr);
  }
  shown_ = view;
  if (view) {
    layout()->addWidget(view);
    view->show();
  }
}

}  // namespace tavrin
