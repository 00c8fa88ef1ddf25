#pragma once
// ChangeListsView: the workspace change lists of one workspace and, under each expanded change
// list, its files, as one list of rows: a change-list row (expander, "default" or "CL-<id>" with
// its file count, local revisions, merge-session state, description on one line), then one
// indented row per file of the change list (the user's own operation, the file bitmap with its
// lock and not-latest markers, other users' operation, the name or "name -> destination" of a
// rename), in the files' culture order. A change list of 200 files or more lists, when expanded, a
// single "Show all <n> files" row until the user asks for all of them.
//
// The default change list comes first, then the others by name in culture order ("CL-1001" before
// "CL-999"). Rows are objects of their own, kept across redraws by change-list id and file WUID, so
// expansion survives and a redraw changes only what changed: the list model learns which rows left
// and which arrived, the selection is restored by row key ("cl:<id>", "file:<id>:<wuid>",
// "expand:<id>"), and only rows whose shown values changed are drawn again (every row after a change
// of language). Workspace events, which come on the workspace's worker, post at most one redraw at a
// time however many arrive before it runs.
//
// What a redraw reads of the workspace is a copy: the change lists (CopyWorkspaceChangeLists), the
// file records by WUID (flags and names, the names under their directory's lock) and the user's
// operations of a renamed file. The merge-resolution state of each change list (its session, and
// whether one can be made) is read off the user-interface thread by a probe of the view's own,
// since those lookups take the session lock, may check resolved files for drift and save the
// sessions file; the rows show what the last reading gave.
//
// The commands (ChangeListsViewCommands.cpp): the context menu rebuilt for the selection on every
// right press, the keys, dragging file operations between change lists, and dropping files of the
// workspace tree on a change list. A drop, and the effect shown while dragging, is accepted only for
// a payload of this view's own workspace.
//
// The list's shared behaviour (posted redraws, events while shown, menu, show-all buttons) is
// ExpandableListView's.
//
// Thread contract: user-interface thread, except RefreshUI and UpdateUI (any thread: elsewhere they
// post one redraw) and the static drag registry (any thread).
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TavrinSCM/repository/MergeResolution.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "UI/Controls/ExpandableListView.h"
#include "UI/Controls/WorkspaceRowContent.h"
#include "UI/PropertyBinding.h"

class QDrag;
class QMenu;
class QMimeData;

namespace tavrin {

class ChangeListSessionProbe;
class Request;
class WorkspaceReader;
class WorkspaceFile;

class ChangeListsView : public ExpandableListView {
  Q_OBJECT

 public:
  class ChangeListViewItem;
  class ChangeListFileViewItem;
  // Expander, Id, Revisions, Merge session, Description.
  using ColumnWidths = std::array<GridLength, 5>;
  static ColumnWidths DefaultColumnWidths();

  // What one row draws.
  struct RowContent {
    enum class Kind { ChangeList, File, ShowAll };
    Kind Type = Kind::ChangeList;
    double MinimumHeight = 16;
    // A change-list row: the expander (only with files) and the four texts of its columns.
    bool HasExpander = false;
    bool Expanded = false;
    QString Label, Revisions, MergeSession, Description;
    // A file row.
    WorkspaceRowContent File;
    QString ToolTip;  // the file's name (none for a rename)
    // The show-all row's button.
    QString ButtonText;
    // The texts of the row joined by blanks (what the row reads as).
    QString Text() const;
  };

  // One row of the list.
  class ChangeListsBaseViewItem {
   public:
    virtual ~ChangeListsBaseViewItem() = default;
    ChangeListsBaseViewItem(const ChangeListsBaseViewItem&) = delete;
    ChangeListsBaseViewItem& operator=(const ChangeListsBaseViewItem&) = delete;

    // Brings the row's shown values up to date; true when something it shows changed.
    virtual bool Update() = 0;
    virtual RowContent CreateRowContent() = 0;
    // Builds the content again when the row has been drawn, and has it drawn again.
    void RefreshRowContents();
    const RowContent& Content();
    bool HasContent() const { return content_.has_value(); }
    ChangeListsView* View() const { return view_; }
    virtual ChangeListViewItem* AsChangeList() { return nullptr; }
    virtual ChangeListFileViewItem* AsFile() { return nullptr; }

    ColumnWidths Widths;

   protected:
    explicit ChangeListsBaseViewItem(ChangeListsView* view);

   private:
    ChangeListsView* view_;
    std::optional<RowContent> content_;
  };

  // The row of one workspace change list.
  class ChangeListViewItem : public ChangeListsBaseViewItem {
   public:
    ChangeListViewItem(ChangeListsView* view, std::shared_ptr<const WorkspaceCL> changeList);

    // The copy of the last redraw.
    std::shared_ptr<const WorkspaceCL> ChangeList;
    // The rows of its files (or its show-all row), by WUID (0 for the show-all row).
    std::map<std::uint64_t, std::unique_ptr<ChangeListFileViewItem>> Files;
    bool IsExpanded = false;
    bool ShowAllFiles = false;
    QString RevisionsText, DescriptionText, MergeSessionText;
    std::int64_t FileCount = -1;
    bool LastDarkTheme = false;

    bool Update() override;
    RowContent CreateRowContent() override;
    ChangeListViewItem* AsChangeList() override { return this; }
    // Its name is "default" (whatever the letter case).
    bool IsDefault() const;
    // Flips IsExpanded (collapsing also hides all files again) and redraws.
    void ToggleButton_Click();
  };

  // The row of one file of a change list, or the change list's show-all row.
  class ChangeListFileViewItem : public ChangeListsBaseViewItem {
   public:
    // A file row.
    ChangeListFileViewItem(ChangeListsView* view, ChangeListViewItem* owner, std::shared_ptr<WorkspaceFile> file);
    // The show-all row of a change list of `fileCount` files.
    ChangeListFileViewItem(ChangeListsView* view, ChangeListViewItem* owner, std::size_t fileCount);

    ChangeListViewItem* Owner;
    std::shared_ptr<WorkspaceFile> File;  // null for the show-all row
    std::size_t FileCount = 0;            // the show-all row's count
    std::int32_t LastChangeCount = -1;
    bool IsShowAllFilesRow = false;

    bool Update() override;
    RowContent CreateRowContent() override;
    ChangeListFileViewItem* AsFile() override { return this; }
    // The show-all row's button: lists every file of the change list.
    void OnShowAllFilesClicked();
  };

  // The payload of a drag of file operations; it never leaves the process.
  struct FileDragAndDropData {
    std::shared_ptr<tavrin::WorkspaceReader> Workspace;
    std::vector<std::uint64_t> FileWUIDs;  // distinct, in selection order
  };

  // A change list expanded with this many files or more shows the show-all row.
  static constexpr std::size_t kShowAllFilesThreshold = 200;

  explicit ChangeListsView(std::shared_ptr<tavrin::WorkspaceReader> workspace, QWidget* parent = nullptr);
  ~ChangeListsView() override;

  // Redraws now on the user-interface thread; elsewhere as RefreshUI.
  void UpdateUI() override;
  // Detaches the view for good: no events, no drops, no rows.
  void Release();

  // The header's column widths: kept for the rows and applied to every change-list row.
  void SetColumnWidths(const GridLength& expander, const GridLength& id, const GridLength& revisions,
                       const GridLength& mergeSession, const GridLength& description);
  const ColumnWidths& GetColumnWidths() const { return widths_; }

  // ---- Rows ----
  const std::vector<ChangeListsBaseViewItem*>& VisibleItems() const;
  ChangeListsBaseViewItem* RowAtIndex(int index) const;
  int IndexOfRow(const ChangeListsBaseViewItem* row) const;
  // The row of the change list, when it has one.
  ChangeListViewItem* FindChangeListRow(std::uint64_t id) const;
  // The row's selection key; none for a row without one.
  static std::optional<std::string> GetSelectedItemKey(ChangeListsBaseViewItem* row);
  // The text of the Merge session column for the change list, from the last reading of the probe.
  QString GetMergeResolutionSessionColumnText(const WorkspaceCL& changeList) const;
  // Redraws done so far (a burst of events makes one).
  int RebuildCount() const { return rebuilds_; }
  // The probe's last reading for the change list: its session, and whether one can be made.
  std::optional<MergeResolutionSession> MergeSessionOf(std::uint64_t id) const;
  bool CanCreateMergeSessionFor(std::uint64_t id) const;
  // Whether a reading of the merge-resolution state is under way or waiting.
  bool IsProbingMergeSessions() const;

  // ---- Selection ----
  // The selected rows in the order they were selected.
  std::vector<ChangeListsBaseViewItem*> SelectedRows() const;
  int SelectedCount() const;
  bool IsRowSelected(const ChangeListsBaseViewItem* row) const;
  // Selects the row alone.
  void SelectRow(ChangeListsBaseViewItem* row);
  // Adds the row to the selection.
  void AddToSelection(ChangeListsBaseViewItem* row);
  // The change list that every selected row belongs to; null when nothing is selected or the rows
  // belong to several.
  std::shared_ptr<const WorkspaceCL> GetCurrentWorkspaceCLSelected() const;

  // ---- Predicates of the commands ----
  bool CanShowMenuItemSubmit() const;
  bool CanShowMenuItemStoreLocalRevision() const;
  bool CanShowMenuItemOpenRevisions() const;
  bool CanShowMenuItemOpenMergeResolutionSession() const;
  bool CanShowMenuItemEditChangeList() const;
  bool CanShowMenuItemDeleteChangeList() const;
  bool CanShowMenuItemRevertChangeList() const;
  bool AreAllSelectedItemsFiles() const;
  bool AreAllSelectedFilesFromSameCL() const;
  bool HasSelectedWorkspaceFile() const;
  // Exactly one row is selected and it is a file row.
  std::shared_ptr<WorkspaceFile> GetSelectedWorkspaceFile() const;
  bool CanShowMenuItemOpen() const;
  bool CanShowMenuItemShowHistory() const;
  bool CanShowMenuItemShowInWorkspaceView() const;
  // The WUIDs of the selected file rows in selection order, each once.
  std::vector<std::uint64_t> SelectedWUIDs() const;

  // ---- Context menu ----
  // A new menu for the current selection, made the view's context menu.
  void UpdateContextMenuForSelection() override;

  // ---- Handlers ----
  void OnMenuItemRefreshWorkspace();
  void OnMenuItemStoreLocalRevision();
  void OnMenuItemOpenLocalRevisions();
  void OnMenuItemSubmitToServer();
  void OnMenuItemSubmitSelectedFile();
  void OnMenuItemOpenStashFromChangeList();
  void OnMenuItemOpen();
  void OnMenuItemOpenMergeResolutionSession();
  void OnMenuItemCreateChangeList();
  void OnMenuItemEditChangeList();
  void OnMenuItemDeleteChangeList();
  void OnMenuItemMoveSelectedToChangeList();
  void OnMenuItemSyncToLatestRevision();
  void OnMenuItemForceSyncToLatestRevision();
  void OnMenuItemRevertChangeList();
  void OnMenuItemRevertUnchangedInChangeList();
  void OnMenuItemRevertFileOps();
  void OnMenuItemRevertUnchangedFileOps();
  void OnMenuItemLock();
  void OnMenuItemUnlock();
  void OnMenuItemShowHistory();
  void OnMenuItemShowInExplorer();
  void OnMenuItemShowInWorkspaceView();

  // ---- Drag and drop ----
  // "TavrinSCM.ChangeListsView.FileDragAndDropData": the drag data format; its value is the key
  // (UTF-8) under which the payload is registered while the drag runs.
  static const QString& FileDragAndDropDataFormat();
  static QString RegisterFileDragAndDropData(std::shared_ptr<FileDragAndDropData> data);
  static void UnregisterFileDragAndDropData(const QString& key);
  static bool TryGetFileDragAndDropData(const QString& key, std::shared_ptr<FileDragAndDropData>& data);
  // The payload of the current selection (the view's workspace and the selected WUIDs).
  std::shared_ptr<FileDragAndDropData> CreateFileDragAndDropData() const;
  bool IsDragArmed() const { return dragArmed_; }
  bool IsDragging() const { return dragging_; }
  // The effect a drop of the data would have here (none for data of another workspace).
  Qt::DropAction DropEffectFor(const QMimeData* data) const;
  // The change list a drop on the row goes to (none, or the show-all row: the default one).
  std::shared_ptr<const WorkspaceCL> DropTargetChangeList(ChangeListsBaseViewItem* row) const;

 Q_SIGNALS:
  void WorkspaceFileSelected(const std::shared_ptr<tavrin::WorkspaceReader>& workspace,
                             const std::shared_ptr<tavrin::WorkspaceFile>& file);
  void WorkspaceFileNavigationRequested(const std::shared_ptr<tavrin::WorkspaceReader>& workspace,
                                        const std::shared_ptr<tavrin::WorkspaceFile>& file);
  void ShowHistoryRequested();
  // The selection changed (also while a redraw clears and restores it).
  void SelectionChanged();

 protected:
  // Runs the drag and waits until it ends (only the Move effect is allowed).
  virtual Qt::DropAction ExecuteDrag(QDrag* drag);

  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  class RowModel;

  void OnMergeSessionsRead();
  void TrackSelection(const QItemSelection& selected, const QItemSelection& deselected);
  void ApplyColumnWidthsToRows();
  void PlaceShowAllButtons();
  ChangeListsBaseViewItem* RowAt(const QPoint& viewportPosition) const;
  bool IsOnExpander(ChangeListsBaseViewItem* row, const QPoint& viewportPosition) const;
  bool SelectItemFromPointer(QMouseEvent* event, bool rightButton);
  bool OnKeyDown(QKeyEvent* event);
  void StartDrag();
  void ResetDragState();
  // Commands' shared steps.
  void OpenSubmitDialog(const std::shared_ptr<const WorkspaceCL>& changeList,
                        std::optional<std::vector<std::uint64_t>> wuids, bool storeLocalRevision);
  void QueueWithProgress(const std::shared_ptr<Request>& request, std::function<void()> closed = nullptr);
  void SyncSelectedToLatestRevision(bool force);
  // The files a revert of the selection takes, each once (unchanged only: opened for edit and not
  // modified).
  std::vector<std::uint64_t> RevertWUIDs(bool unchangedOnly) const;
  // The confirmation of a revert of the files, which queues it.
  void OpenRevertDialog(std::vector<std::uint64_t> wuids, bool unchangedOnly);
  void LockOrUnlock(bool lock);
  void OnDropFileOpViewItems(const FileDragAndDropData& data, ChangeListsBaseViewItem* target);
  void OnDropWorkspaceViewItems(const std::vector<std::uint64_t>& directories, const std::vector<std::uint64_t>& files,
                                ChangeListsBaseViewItem* target);

  RowModel* model_;
  ExpandableRowDelegate* delegate_;
  std::map<std::uint64_t, std::unique_ptr<ChangeListViewItem>> rows_;
  std::unique_ptr<ChangeListSessionProbe> probe_;
  ColumnWidths widths_;
  std::vector<ChangeListsBaseViewItem*> selectionOrder_;
  bool updating_ = false;
  int rebuilds_ = 0;

  // Drag source: a left press on a row may become a drag.
  bool dragArmed_ = false;
  bool dragging_ = false;
  bool pressForwarded_ = false;  // the list saw the press, so it sees the release
  ChangeListsBaseViewItem* dragPressRow_ = nullptr;
  QPointF dragPressPosition_;
};

}  // namespace tavrin
