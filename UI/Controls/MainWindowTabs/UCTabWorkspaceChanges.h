#pragma once
// UCTabWorkspaceChanges: the first tab of the main window, "Workspace changes". Above a movable
// splitter it shows the change lists of the selected workspace; below it, in five tabs, that
// workspace's live-reconcile views (all differences, modified, not on the server repository,
// missing in the workspace, not at the latest revision). The main window makes the views per
// workspace and hands them in; the tab only places them and writes the five tab headers with the
// number of files each view concerns, read from the counters of the workspace's root folder.
//
// The group-box titles and the first tab headers follow the language by themselves; a header the
// code wrote (UpdateReconcileTabItemNames, ResetReconcileTabItemNames) stays as written until it
// is written again.
//
// Thread contract: user-interface thread.
#include <QWidget>

#include <array>
#include <memory>
#include <optional>

namespace Ui {
class UCTabWorkspaceChanges;
}

class QTabWidget;

namespace tavrin {

class ChangeListsView_UC;
class ReconcileWorkspaceView;
class WorkspaceReader;

class UCTabWorkspaceChanges : public QWidget {
  Q_OBJECT

 public:
  // In the order of the tabs: all, modified, extra, missing, not at the latest revision.
  using ReconcileViews = std::array<ReconcileWorkspaceView*, 5>;

  explicit UCTabWorkspaceChanges(QWidget* parent = nullptr);
  ~UCTabWorkspaceChanges() override;

  // Shows the control alone in the change-list area (null: empties it).
  void SetWorkspaceChangeListView(QWidget* view);
  // Shows each view in its tab (a null empties that tab).
  void SetWorkspaceReconcileViews(const ReconcileViews& views);
  // Shows the control alone in the holder (null: empties it).
  static void SetWorkspaceReconcileView(QWidget* holder, QWidget* view);
  // Writes the five headers with the workspace's counts: "Modified(3)  ", or "Modified  " for none.
  void UpdateReconcileTabItemNames(const std::shared_ptr<WorkspaceReader>& workspace);
  // Writes the five headers as plain texts, without counts.
  void ResetReconcileTabItemNames();

  QWidget* ChangeListView() const;
  ReconcileViews ReconcileViewsShown() const;
  QTabWidget* ReconcileTabs() const;

 private:
  void WriteHeader(int page, const QString& text);
  QWidget* Holder(int page) const;

  std::unique_ptr<Ui::UCTabWorkspaceChanges> ui_;
  // The headers the code wrote last; they stand through changes of language.
  std::array<std::optional<QString>, 5> written_;
};

}  // namespace tavrin
