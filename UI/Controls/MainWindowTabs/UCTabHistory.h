#pragma once
// UCTabHistory: the "History" side tab of the main window. For the workspace it is pointed at (by
// name) it lists the submitted change lists that touched the file or the folder last selected in a
// workspace view, newest first, in pages of 200 rows, narrowed by five filters (user, age,
// repository, tag and tag value); the selected row's change list is shown in the details view
// below the list. The history is built from what the workspace already holds (the file's
// revisions, the folder's history, the workspace's table of change lists): the tab sends nothing
// to the server and changes nothing in the workspace.
//
// In file mode the Revision column shows the file's own revision number and Op the operation (an
// "edit" that moved the file reads "rename"); in folder mode Revision is the change list's place
// in the folder's whole history counted from 1 at the oldest, and Op is empty. The tab keeps the
// WUID of the node and whether it is a folder, never the node: a reload of the workspace replaces
// its nodes, and every rebuild looks the node up again.
//
// The list's commands (context menu, Ctrl+S, Ctrl+Shift+S, Ctrl+D, Alt+D, double click) sync the
// file to a row's change list, undo a change list into a new workspace change list, compare
// revisions in the user's compare tool, show a change list in its own window and create a branch
// at it. Each one checks its condition again when it runs and does nothing when it fails.
//
// Thread contract: user-interface thread; UpdateHistoryUI and the two selection handlers may be
// called from any thread (they post their work there). The file's revisions are read as one
// snapshot taken under the workspace's lock of that file.
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TavrinSCM/repository/ChangeList.h"
#include "UI/PropertyBinding.h"

class QMenu;
class QTreeView;

namespace Ui {
class UCTabHistory;
}

namespace tavrin {

class ChangeListInfoUC;
class LocalizationSubscription;
class TavrinDC;
class WorkspaceReader;
class WorkspaceFile;

class UCTabHistory : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kPageSize = 200;

  struct HistoryTabFilters {
    std::optional<std::string> WorkspaceName;
    std::optional<std::string> RepositoryFilter;  // none: every repository
    std::optional<std::string> UserFilter;        // none: every user
    std::optional<std::string> TagFilter;         // none: no tag required
    std::optional<std::string> TagValueFilter;    // none: any value
    std::uint64_t TargetUID = 0;
    std::uint64_t SinceTimeStamp = 0;  // UTC ticks; 0: no limit
    bool IsDirectory = false;
  };

  // One row of the history before paging.
  struct HistoryEntry {
    std::shared_ptr<const ChangeList> CL;
    std::string Revision;
    std::string Op;
    std::shared_ptr<const ChangeList::Operation> Operation;  // file mode only
  };

  // The object behind one visible row. PropertyChanged (when set) hears the name of each shown
  // value that changes.
  struct HistoryItem {
    std::string Revision, CL, Date, User, Op, Desc;
    std::shared_ptr<const ChangeList::Operation> Operation;
    GridLength RevisionColumnWidth, CLColumnWidth, UserColumnWidth, DateColumnWidth, OpColumnWidth,
        DescriptionColumnWidth;
    std::function<void(std::string_view)> PropertyChanged;

    // Stores the six widths, then reports each of them, in this order.
    void SetColumnWidths(const GridLength& revision, const GridLength& cl, const GridLength& user,
                         const GridLength& date, const GridLength& op, const GridLength& description);

    static const PropertyDescriptor<HistoryItem>& RevisionProperty();
    static const PropertyDescriptor<HistoryItem>& CLProperty();
    static const PropertyDescriptor<HistoryItem>& DateProperty();
    static const PropertyDescriptor<HistoryItem>& UserProperty();
    static const PropertyDescriptor<HistoryItem>& OpProperty();
    static const PropertyDescriptor<HistoryItem>& DescProperty();
  };

  explicit UCTabHistory(QWidget* parent = nullptr);
  ~UCTabHistory() override;

  // The controller whose workspaces the tab shows (null: TavrinDC::Instance()).
  void SetController(TavrinDC* controller) { controller_ = controller; }
  // How the tab finds the workspace of a name (default: the controller's GetWorkspace); a
  // workspace the controller does not hold (a test's, offline) is shown through this.
  using WorkspaceLookup = std::function<std::shared_ptr<WorkspaceReader>(const std::string& name)>;
  void SetWorkspaceLookup(WorkspaceLookup lookup) { lookup_ = std::move(lookup); }

  HistoryTabFilters& Filters() { return filters_; }
  const HistoryTabFilters& Filters() const { return filters_; }
  // The node last selected in a workspace view, as the commands read it.
  std::uint64_t SelectedWUID() const { return selectedWUID_; }
  bool SelectedIsDirectory() const { return selectedIsDirectory_; }

  // A workspace view selected a file, or a folder (any thread).
  void OnWorkspaceFileSelected(const std::shared_ptr<WorkspaceReader>& workspace, std::uint64_t wuid);
  void OnWorkspaceDirectorySelected(const std::shared_ptr<WorkspaceReader>& workspace, std::uint64_t wuid);
  // Refills the filter choices, puts every filter back to its default and rebuilds the history.
  void ResetHistoryTabFilters();
  // The placeholder row "File has no revision" and no entries.
  void CleanFileHistoryUI();
  // Empties the change-list details below the list.
  void CleanChangeListDetails();
  // Rebuilds the entries from the filters and shows the first page (any thread).
  void UpdateHistoryUI();
  // Reads the filters from the filter controls.
  void RecomputeHistoryTabFiltersFromUI();

  // ---- What the tab shows ----
  const std::vector<HistoryEntry>& Entries() const { return entries_; }
  const std::vector<HistoryItem>& Rows() const;
  int Page() const { return page_; }
  QTreeView* List() const;
  ChangeListInfoUC* Details() const;
  // The menu built by the last right press (null when it offered nothing).
  QMenu* ContextMenu() const { return menu_; }
  // The selected rows, in list order.
  std::vector<const HistoryItem*> SelectedRows() const;
  void SelectRows(const std::vector<int>& rows);
  // The menu for the current selection (what a right press opens); null when it is empty.
  QMenu* UpdateHistoryContextMenu();

  // ---- Predicates of the commands (each reads the selection and the workspace now) ----
  bool CanShowMenuItemSyncRevision() const;
  bool CanShowMenuItemUndoChangeList() const;
  bool CanShowMenuItemCompareWithCurrentRevision() const;
  bool CanShowMenuItemCompareWithCurrentWorkspaceRevision() const;
  bool CanShowMenuItemCompareWithLatestRevision() const;
  bool CanShowMenuItemCompareWithPreviousRevision() const;
  bool CanShowMenuItemCompareTwoSelectedRevisions() const;
  bool CanShowMenuItemViewChangeList() const;

  // ---- Commands; `done` runs once their dialogs have closed ----
  using Done = std::function<void()>;
  void PerformSyncToRevisionOnSelected(bool force, Done done = {});
  void OnHistoryMenuItemUndoChangeList(Done done = {});
  void OnHistoryMenuItemCompareWithWorkspaceFile(Done done = {});
  void OnHistoryMenuItemCompareWithCurrentWorkspaceRevision(Done done = {});
  void OnHistoryMenuItemCompareWithLatestRevision(Done done = {});
  void OnHistoryMenuItemCompareWithPreviousRevision(Done done = {});
  void OnHistoryMenuItemCompareSelectedRevisions(Done done = {});
  void OnHistoryMenuItemViewChangeList(Done done = {});
  void OnHistoryMenuItemCreateBranchAtRevision(Done done = {});

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  TavrinDC* Controller() const;
  std::shared_ptr<WorkspaceReader> FindWorkspace() const;
  void UpdateFileHistoryUI(const std::string& workspaceName, std::uint64_t wuid, bool directory);
  void UpdateHistoryPageUI();
  void UpdateHistoryPaginationUI();
  void RefreshFilterCount();
  HistoryItem CreateHistoryItem(const HistoryEntry& entry) const;
  void ApplyHistoryColumnWidths();
  void ShowRows(std::vector<HistoryItem> rows);
  bool Accepts(const ChangeList& changeList) const;
  void OnHistoryTabFilterModified();
  void OnHistoryListSelectionChanged();
  void OnHistoryPointerPressed(const QPoint& at);
  bool OnHistoryKeyDown(int key, Qt::KeyboardModifiers modifiers);
  void ToggleFilterPopup();

  // Command helpers.
  QWidget* OwnerWindow() const;
  std::shared_ptr<WorkspaceFile> SelectedFile(const WorkspaceReader& workspace) const;
  // The row's change-list number, 0 when its CL text does not read.
  static std::uint64_t ChangeListIdOf(const HistoryItem& row);
  // The row's revision of the file when it is one the depot holds (not a delete); 0 otherwise.
  static bool TryGetHistoryRepositoryRevision(const HistoryItem* row, const WorkspaceReader& workspace,
                                              const WorkspaceFile* file, std::int32_t& revision);
  // The workspace, the file and the one selected row's valid revision, for the one-row compares.
  struct CompareContext;
  bool ReadCompareContext(CompareContext& context) const;
  void RunCompare(const std::shared_ptr<WorkspaceReader>& workspace, const WorkspaceFile& file,
                  std::int32_t leftRevision, std::int32_t rightRevision, bool leftIsLocal, Done done);

  std::unique_ptr<Ui::UCTabHistory> ui_;
  BoundItemModel<HistoryItem>* model_ = nullptr;
  std::unique_ptr<LocalizationSubscription> language_;
  TavrinDC* controller_ = nullptr;
  WorkspaceLookup lookup_;
  HistoryTabFilters filters_;
  std::vector<HistoryEntry> entries_;
  std::uint64_t selectedWUID_ = 0;
  bool selectedIsDirectory_ = false;
  int page_ = 0;
  bool suppressFilterEvents_ = false;
  QPointer<QMenu> menu_;
};

}  // namespace tavrin
