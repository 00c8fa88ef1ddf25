#pragma once
// The workspace changes tool tab of the desktop client's main window, shared by every workspace and
// pointed at the selected one (with the change-list and live-reconcile views of that workspace; the
// other tabs have files of their own in MainWindowTabs/); and ViewHost, the place in a window that
// shows one view of a kind at a time.
//
// Thread contract: user-interface thread.
#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>

namespace tavrin {

class ChangeListsView_UC;
class ReconcileWorkspaceView;
class Workspace;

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

// Tab 0: the change lists of the selected workspace and its five live-reconcile views (All,
// Modified, Extra, Missing, NotLatestRevision), whose tab headers carry the workspace's counts.
class UCTabWorkspaceChanges : public QWidget {
  Q_OBJECT

 public:
  using ReconcileViews = std::array<ReconcileWorkspaceView*, 5>;
  explicit UCTabWorkspaceChanges(QWidget* parent = nullptr);
  void SetWorkspaceChangeListView(ChangeListsView_UC* view);  // null: empties the area
  void SetWorkspaceReconcileViews(const ReconcileViews& views);  // all null: empties them
  void UpdateReconcileTabItemNames(const std::shared_ptr<Workspace>& workspace);
  void ResetReconcileTabItemNames();
  QWidget* ChangeListView() const { return changeLists_->Shown(); }
  ReconcileViews ReconcileViewsShown() const;

 private:
  ViewHost* changeLists_;
  std::array<ViewHost*, 5> reconcile_{};
};

}  // namespace tavrin
