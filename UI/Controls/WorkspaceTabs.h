#pragma once
// ViewHost, the place in a window that shows one view of a kind at a time (the main window's tool
// tabs have files of their own in MainWindowTabs/).
//
// Thread contract: user-interface thread.
#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>

#include "UI/Controls/MainWindowTabs/UCTabWorkspaceChanges.h"

namespace tavrin {

class ChangeListsView_UC;
class ReconcileWorkspaceView;
class WorkspaceReader;

// Shows at most one view, stretched over its area. A view taken out is hidden and has no parent
// until it is shown again; its owner keeps it.
class ViewHost : public QWidget {
  Q_OBJECT

 public:
  explicit ViewHost(QWidget* parent = nullptr);
  // Shows the view in place of the one shown (null: shows nothing).
  void Show(QWidget* view);
  void Clear() { Show(nullptr); }
  QWidget* Shown() const { return shown_; }

 private:
  QPointer<QWidget> shown_;
};

}  // namespace tavrin
