#pragma once
// WorkspaceView: the list that shows the directories and files of one workspace as an expandable
// tree drawn as a flat list of rows; the base of the in-depth tree and of the live-reconcile views.
//
// Rows are objects of their own (DirectoryView, FileView) kept in a tree under the root row, one
// per node the view finds relevant under an expanded directory; they live as long as their node
// stays relevant and their parent stays expanded, so what each caches about its node survives
// redraws. A redraw (UpdateUI) walks that tree against the workspace model (each directory's
// children read under the directory's own lock), flattens it depth first (sub-directories before
// files, each in culture order) and hands the sequence to the list model, which reports only the
// rows that left or arrived; then every row is asked whether its drawn content is out of date, and
// only those rows are drawn again (all of them after a change of language).
//
// What a view shows is decided by two virtual predicates (IsWorkspaceFileRelevant,
// IsWorkspaceDirectoryRelevant) and how a row looks by the rows that two virtual factories
// (CreateDirectoryView, CreateFile) return; the base accepts every node and draws each row as its
// node's path. A derived view calls InitializeRows at the end of its constructor so that the root
// row is made by its own factory (the base makes it on first use otherwise).
//
// The view never changes the model: its commands (WorkspaceViewCommands.cpp) queue requests on
// the workspace and follow them with a progress dialog; the drag source hands the selection to
// other views of the process through a registry, only a key crossing the drag. The view follows
// the workspace's change-list and initialisation events while shown; they arrive on the
// workspace's worker, which only schedules one redraw on the user-interface thread however many
// arrive before it runs.
//
// Keys: F1 asks for the workspace-changes tab, F2 for the stash tab (without modifiers). The
// derived views add their menus and keys through OnKeyDown, IsBoundKey and
// UpdateContextMenuForSelection; a bound key is the view's alone (its window's shortcuts do not
// see it). What the trees with a context menu share lives here too (WorkspaceTreeCommands.cpp):
// the menu's plumbing (EnableContextMenu), the one key table, the compare group of one file, and
// the commands whose requests are built from the selection the same way in every tree. Their rows
// are drawn from the pieces of WorkspaceTreeRows.h.
//
// Thread contract: user-interface thread, except RefreshUI, UpdateUI and RequestGotoWorkspaceFile
// (any thread: off the user-interface thread they post themselves there) and the static drag
// registry (any thread).
#include <QKeySequence>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "UI/Controls/WorkspaceRowContent.h"
#include "UI/Localization/UITextId.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/disk/DiskRequests.h"

class QAction;
class QDialog;
class QDrag;

namespace tavrin {

struct RequestMarkForAdd;
struct RequestMarkForDelete;
struct RequestMarkForEdit;
struct RequestSyncToRevision;
class LocalizationSubscription;
class WorkspaceRowDelegate;
class WorkspaceRowModel;

class WorkspaceView : public QListView {
  Q_OBJECT

 public:
  class DirectoryView;
  class FileView;

  // Orders row keys as the language does (the root collation, the same on every machine).
  struct CultureLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };

  // One row: a plain object, drawn by the list from the content it builds.
  class WorkspaceListViewItem {
   public:
    virtual ~WorkspaceListViewItem() = default;
    WorkspaceListViewItem(const WorkspaceListViewItem&) = delete;
    WorkspaceListViewItem& operator=(const WorkspaceListViewItem&) = delete;

    WorkspaceView* View() const { return view_; }
    // Brings the row's cached state up to date; true when its drawn content is out of date.
    virtual bool Update() = 0;
    // A fresh content for the row.
    virtual WorkspaceRowContent CreateRowContent() = 0;
    // Builds the content again when the row is drawn (it has content), and has it drawn again.
    void RefreshRowContents();
    // The content the row is drawn from, built on first use.
    const WorkspaceRowContent& Content();
    // Whether the row has been drawn (holds a content).
    bool HasContent() const { return content_.has_value(); }

    virtual DirectoryView* AsDirectory() { return nullptr; }
    virtual FileView* AsFile() { return nullptr; }

   protected:
    explicit WorkspaceListViewItem(WorkspaceView* view) : view_(view) {}

   private:
    WorkspaceView* view_;
    std::optional<WorkspaceRowContent> content_;
  };

  // The row of one directory, holding the rows of its relevant children while expanded.
  class DirectoryView : public WorkspaceListViewItem {
   public:
    DirectoryView(WorkspaceView* view, DirectoryView* parent, std::shared_ptr<WorkspaceDirectory> directory);

    const std::shared_ptr<WorkspaceDirectory> Directory;
    DirectoryView* const Parent;  // null for the root row
    const std::int32_t Depth;     // 0 for the root row
    // Child rows: directories keyed by their workspace-relative path, files by their own name
    // lower-cased.
    std::map<std::string, std::unique_ptr<DirectoryView>, CultureLess> SubDirectories;
    std::map<std::string, std::unique_ptr<FileView>, CultureLess> Files;
    bool IsExpanded = false;
    // What the content was last built from (for the derived rows' Update).
    std::int32_t LastChangeCount = -1;
    bool LastShowAccessRights = false;
    bool LastShowRepository = false;
    bool LastShowIgnored = false;
    bool LastThemeFlag = false;
    bool LastIsExpanded = false;

    bool Update() override { return false; }
    // The directory's path, centred vertically.
    WorkspaceRowContent CreateRowContent() override;
    DirectoryView* AsDirectory() override { return this; }
    // The expander button: flips IsExpanded and redraws the view.
    void ToggleButton_Click();
    // The row of the file, when this row has one.
    FileView* GetFileForWorkspaceFile(const WorkspaceFile& file) const;
  };

  // The row of one file.
  class FileView : public WorkspaceListViewItem {
   public:
    FileView(WorkspaceView* view, DirectoryView* parent, std::shared_ptr<WorkspaceFile> file);

    DirectoryView* const Parent;
    const std::shared_ptr<WorkspaceFile> File;
    const std::int32_t Depth;
    std::int32_t LastChangeCount = -1;

    bool Update() override { return false; }
    // The file's workspace-relative path, centred vertically.
    WorkspaceRowContent CreateRowContent() override;
    FileView* AsFile() override { return this; }
  };

  // The five display switches of the workspace, as read at the start of the last redraw.
  struct DisplaySettings {
    bool ShowIgnoredFiles = false;
    bool ShowOnlyIgnoredFiles = false;
    bool ShowDeletedFiles = false;
    bool ShowAccessRightsOnFiles = false;
    bool ShowRepositoryOnFiles = false;
  };

  // The payload of a drag from a view; it never leaves the process.
  struct WorkspaceDragAndDropData {
    QPointer<WorkspaceView> SourceView;
    std::shared_ptr<tavrin::WorkspaceReader> Workspace;
    std::vector<std::uint64_t> DirectoryWUIDs;  // in selection order
    std::vector<std::uint64_t> FileWUIDs;       // in selection order
  };

  explicit WorkspaceView(std::shared_ptr<tavrin::WorkspaceReader> workspace, QWidget* parent = nullptr);
  ~WorkspaceView() override;

  const std::shared_ptr<tavrin::WorkspaceReader>& GetWorkspace() const { return workspace_; }
  // The root row (made on first use through CreateDirectoryView, expanded).
  DirectoryView* RootDirectoryView();
  // The rows in display order.
  const std::vector<WorkspaceListViewItem*>& VisibleItems() const;
  WorkspaceRowModel* RowModel() const { return model_; }
  // Set while a redraw replaces the rows and restores the selection.
  bool IsUpdatingItems() const { return isUpdatingItems_; }
  const DisplaySettings& Display() const { return display_; }

  // Schedules a redraw: at once on the user-interface thread, else one posted redraw for any
  // number of calls until it starts.
  void RefreshUI();
  // Redraws now on the user-interface thread; elsewhere as RefreshUI.
  void UpdateUI();
  // Expands the directories down to the file and selects and shows its row; false for no file, a
  // file not in the workspace's tree, or a directory or file this view does not show. Off the
  // user-interface thread it posts itself there and answers true.
  bool RequestGotoWorkspaceFile(const std::shared_ptr<WorkspaceFile>& file);
  // Detaches the view from its workspace before it is dropped: no more events, no rows.
  void Release();
  void SubscribeToWorkspace();
  void UnsubscribeFromWorkspace();
  bool IsSubscribedToWorkspace() const { return !handles_.empty(); }

  // ---- Selection ----
  // The selected rows in the order they were selected.
  std::vector<WorkspaceListViewItem*> SelectedRows() const;
  // The first of them (the list's selected row); null when none.
  WorkspaceListViewItem* SelectedRow() const;
  int SelectedCount() const;
  bool IsRowSelected(const WorkspaceListViewItem* row) const;
  // Selects the row alone (nothing for a row not shown).
  void SelectRow(WorkspaceListViewItem* row);
  // The file of the one selected row when it is a file row; null otherwise.
  std::shared_ptr<WorkspaceFile> SelectedFile() const;

  // ---- Drag source and registry ----
  // "TavrinSCM.WorkspaceView.WorkspaceDragAndDropData": the drag data format; its value is the
  // key (UTF-8) under which the payload is registered while the drag runs.
  static const QString& WorkspaceDragAndDropDataFormat();
  // Registers the payload under a new key (a new GUID, 32 hexadecimal digits) and returns the key.
  static QString RegisterWorkspaceDragAndDropData(std::shared_ptr<WorkspaceDragAndDropData> data);
  static void UnregisterWorkspaceDragAndDropData(const QString& key);
  // The payload of a drag that runs in this process; false for any other key.
  static bool TryGetWorkspaceDragAndDropData(const QString& key, std::shared_ptr<WorkspaceDragAndDropData>& data);
  // The payload of the current selection: the WUIDs of the selected directory and file rows.
  std::shared_ptr<WorkspaceDragAndDropData> CreateDragAndDropData() const;
  bool IsDragPending() const { return dragPending_; }
  bool IsDragging() const { return dragging_; }

  // ---- Commands shared by every workspace view ----
  // Each predicate reads only the selection and the model; the derived views offer a command
  // when its predicate holds, and each handler tests what it needs again.
  bool CanShowMenuItemOpen() const;
  bool CanShowMenuItemShowInExplorer() const;
  bool CanShowMenuItemDeleteLocalFiles() const;
  bool CanShowMenuItemLock() const;
  bool CanShowMenuItemUnlock() const;
  bool CanShowMenuItemCreateIgnoreRuleSet() const;
  bool CanShowMenuItemAddToIgnoreList() const;
  bool CanShowMenuItemRemoveFromIgnoreList() const;
  bool CanShowMenuItemAddToIgnoreExceptionsList() const;
  bool CanShowMenuItemRemoveFromIgnoreExceptionsList() const;

  // Opens the one selected local file with the desktop's handler (a failure goes to the log).
  void OnMenuItemOpen();
  // Opens the folder of the one selected directory, or the folder holding the selected file.
  void OnMenuItemShowInExplorer();
  // Deletes the local copies of the selected files that have no pending add or edit, on the
  // workspace's worker; the workspace's watcher follows. A file that cannot be deleted is passed
  // over and named in the log; LocalFilesDeleted reports the outcome on this thread.
  void OnMenuItemDeleteFromLocalWorkspace();
  // Queue a lock or unlock of the selected directories and files and show its progress.
  void OnMenuItemLock();
  void OnMenuItemUnlock();
  // Queue the ignore-rule change for the selection and show its progress, then redraw and raise
  // IgnoreRulesUpdated.
  void OnMenuItemCreateIgnoreRuleSetAtDirectory();
  void OnMenuItemAddToIgnoreList();
  void OnMenuItemRemoveFromIgnoreList();
  void OnMenuItemAddToIgnoreExceptionsList();
  void OnMenuItemRemoveFromIgnoreExceptionsList();
  // The progress of an ignore request already queued, over the view's window; without a window
  // nothing is shown, redrawn or raised. `done` runs at the end (also without a window).
  void ShowIgnoreProcessingRequest(std::shared_ptr<RequestAddRemoveIgnore> request,
                                   std::shared_ptr<RepositoryLink> link,
                                   std::shared_ptr<const WorkspaceIgnoreRuleSet> ruleSet,
                                   std::function<void()> done = nullptr);

  // The commands the trees bind keys to.
  enum class KeyCommand {
    Refresh,
    ShowActiveOperations,
    MarkForAdd,
    MarkForEdit,
    Revert,
    Lock,
    Unlock,
    SyncToLatest,
    ForceSyncToLatest,
    ShowInExplorer,
    ShowHistory,
    CompareAgainstCurrent,
    CompareAgainstLatest,
    MergeWithNext,
    MergeWithLatest,
    Open,
  };
  struct KeyBinding {
    int Key;
    Qt::KeyboardModifiers Modifiers;
    KeyCommand Command;
    bool CompareOrMerge;  // bound only where the view binds the compare and merge keys
  };
  // The trees' keys are one table, each command with one key (Revert only where the view binds
  // it, the compare and merge keys only where the view shows them). The binding of the key with
  // exactly its modifiers (the keypad mark aside) among the keys the view binds, or null.
  static const KeyBinding* BindingOf(const QKeyEvent& event, bool compareKeys, bool revertKey);
  // The key of the command, as its menu entry shows it.
  static QKeySequence KeyOf(KeyCommand command);

  // ---- Commands of the trees with a context menu (WorkspaceTreeCommands.cpp) ----
  // True when exactly one row is selected and it is a file row; gives the workspace and the file.
  bool TryGetSelectedWorkspaceFile(std::shared_ptr<tavrin::WorkspaceReader>& workspace,
                                   std::shared_ptr<WorkspaceFile>& file) const;
  // Rebuilds the context menu for the current selection (every right press does); the base
  // builds none.
  virtual void UpdateContextMenuForSelection() {}
  // The menu built last (null before the first).
  QMenu* ContextMenu() const { return contextMenu_; }
  // A folder or a file of the selection is on the depot.
  bool CanShowMenuItemSyncToRevision() const;
  // The first row that decides gives the answer: the root row refuses, a folder on the depot or
  // an unmarked file on the depot accepts.
  bool CanShowMenuItemMarkForEdit() const;
  bool CanShowMenuItemMarkForDelete() const { return CanShowMenuItemMarkForEdit(); }
  // Queues a refresh of the workspace (no dialog).
  void OnMenuItemRefreshWorkspace();
  // The sync dialog for the selected folders and files on the depot.
  void OnMenuItemSyncToRevision();
  // Syncs them to the newest change list the workspace records (nothing when it does not hold
  // it), keeping local modifications, or overwriting them (forced), and shows the progress.
  void OnMenuItemSyncToLatestRevision();
  void OnMenuItemForceSyncToLatestRevision();
  // The change-list chooser for marking the selection (the request as FillFileOperationRequest
  // makes it).
  void OnMenuItemMarkForAdd();
  void OnMenuItemMarkForEdit();
  void OnMenuItemMarkForDelete();
  // Raise ShowActiveOperationsRequested (the item's repository and path) and ShowHistoryRequested
  // (after the item's selection event) for the one selected row.
  void OnMenuItemShowActiveOps();
  void OnMenuItemShowHistory();
  // The requests the commands build from the selection: the folders and files on the depot for a
  // sync, every selected one for a mark (a view may narrow a mark to the files hinted so).
  std::shared_ptr<RequestSyncToRevision> CreateSyncToRevisionRequest() const;
  virtual void FillFileOperationRequest(RequestMarkForAdd& request) const;
  virtual void FillFileOperationRequest(RequestMarkForEdit& request) const;
  virtual void FillFileOperationRequest(RequestMarkForDelete& request) const;
  // A menu entry: the identifier's text with the key hint beside it (a caption: the keys are
  // OnKeyDown's), named after the text's key.
  static QAction* CreateMenuItem(UITextId text, bool enabled, const std::optional<QKeySequence>& gesture,
                                 QObject* parent);

  // The window the view's dialogs are shown over; null when the view is in no window.
  QWidget* OwnerWindow() const;
  // The client's font size (12 unless the user changed it), from which rows take their sizes.
  static double FontSize();
  // True while a dark theme variant is applied.
  static bool IsDarkTheme();
  // The file's workspace-relative path and own name, read under its directory's lock.
  static std::string NameOf(const WorkspaceFile& file);
  static std::string OwnNameOf(const WorkspaceFile& file);

 Q_SIGNALS:
  void WorkspaceFileSelected(const std::shared_ptr<tavrin::WorkspaceReader>& workspace,
                             const std::shared_ptr<tavrin::WorkspaceFile>& file);
  void WorkspaceDirectorySelected(const std::shared_ptr<tavrin::WorkspaceReader>& workspace,
                                  const std::shared_ptr<tavrin::WorkspaceDirectory>& directory);
  void ShowHistoryRequested();
  // F1 and F2.
  void ShowWorkspaceChangesRequested();
  void ShowStashRequested();
  // The repository, the repository-relative path and the user whose active operations to show.
  void ShowActiveOperationsRequested(const QString& repository, const QString& file, const QString& user);
  // The local copies a delete command chose are gone: `failures` holds a line for each file that
  // could not be deleted (empty when none).
  void LocalFilesDeleted(const QString& failures);
  // An ignore command's request has run (the rule set is the one in force when it was made).
  void IgnoreRulesUpdated(const std::shared_ptr<tavrin::WorkspaceReader>& workspace,
                          const std::shared_ptr<tavrin::RepositoryLink>& link,
                          const std::shared_ptr<const tavrin::WorkspaceIgnoreRuleSet>& ruleSet);

 protected:
  // Which nodes get rows. Called on the children copied out of their directory, with no lock of
  // the model held (they may read the workspace's revisions, which take its locks).
  virtual bool IsWorkspaceFileRelevant(const WorkspaceFile& file);
  virtual bool IsWorkspaceDirectoryRelevant(const WorkspaceDirectory& directory);
  // The rows of the nodes (the root row has no parent).
  virtual std::unique_ptr<DirectoryView> CreateDirectoryView(DirectoryView* parent,
                                                             std::shared_ptr<WorkspaceDirectory> directory);
  virtual std::unique_ptr<FileView> CreateFile(DirectoryView* parent, std::shared_ptr<WorkspaceFile> file);

  // Makes the root row through the factory, expands it and draws the view (once).
  void InitializeRows();
  // A key the base did not take (F1 and F2 are the base's); true when the view took it (a key the
  // view binds is taken even when its command does not apply, so the list never acts on it).
  virtual bool OnKeyDown(QKeyEvent* event);
  // True for a key the view binds (the base: F1 and F2 without modifiers); the view takes such a
  // key before any shortcut of its window does.
  virtual bool IsBoundKey(const QKeyEvent& event) const;
  bool event(QEvent* event) override;
  // A press of the right button; true when the view handled it (else the list's own handling).
  virtual bool OnContextPointerPressed(QMouseEvent* event);
  // The selection changed (also while IsUpdatingItems is set).
  virtual void OnSelectionChanged() {}
  // Raises WorkspaceDirectorySelected or WorkspaceFileSelected for the row; false for neither.
  bool EmitItemSelected(WorkspaceListViewItem* row);

  // ---- Context menu and keys of the trees ----
  // From now on a right press selects the row under it when it is not selected, rebuilds the
  // menu (UpdateContextMenuForSelection) and opens it unless it is empty; so does the menu key.
  void EnableContextMenu() { contextMenuEnabled_ = true; }
  bool IsContextMenuEnabled() const { return contextMenuEnabled_; }
  void contextMenuEvent(QContextMenuEvent* event) override;
  // Makes the menu the view's context menu in place of the one before.
  void SetContextMenu(QMenu* menu);
  // Adds an entry that runs the command once the menu has closed, while the view lives (the
  // command tests what it needs again); no command: an entry that does nothing.
  template <class View>
  QAction* AddMenuCommand(QMenu* into, UITextId text, bool enabled, const std::optional<QKeySequence>& gesture,
                          void (View::*command)()) {
    QPointer<View> self(static_cast<View*>(this));
    std::function<void()> run;
    if (command)
      run = [self, command] {
        if (self) (self.data()->*command)();
      };
    return AddMenuAction(into, text, enabled, gesture, std::move(run));
  }
  QAction* AddMenuAction(QMenu* into, UITextId text, bool enabled, const std::optional<QKeySequence>& gesture,
                         std::function<void()> run);
  // What the compare group of one file offers.
  struct CompareGroup {
    bool IncludePreviousRevision = true;
    bool ShowShortcuts = true;
    // In place of the compare and merge items: compare the workspace's file against the latest.
    bool WorkspaceFileAgainstLatest = false;
    bool CurrentRevisionAgainstLatest = false;
  };
  // The compare and merge entries of the file, after a separator; nothing when none applies.
  void AppendCompareGroup(QMenu* menu, const std::shared_ptr<WorkspaceFile>& file, const CompareGroup& group);

  // Runs a compare or merge key's action on the one selected file when it applies (the actions
  // test their own conditions again on a fresh read of the file); false for any other command.
  bool RunCompareOrMergeKey(KeyCommand command);
  // The WUIDs of the selected folders and files, in selection order; `onDepotOnly` keeps only
  // folders and files the depot holds.
  void CollectSelection(std::vector<std::uint64_t>& directories, std::vector<std::uint64_t>& files,
                        bool onDepotOnly) const;
  // Shows a dialog over the view's window (an ordinary window when the view is in none).
  void ShowDialog(QDialog* dialog);
  // Runs the drag and waits until it ends.
  virtual Qt::DropAction ExecuteDrag(QDrag* drag);

  // The row under a point of the viewport; null over no row.
  WorkspaceListViewItem* RowAt(const QPoint& viewportPosition) const;
  // Updates the selection at the row under the pointer as a click does (Shift extends, Control or
  // Meta toggles); false when the pointer is over no row.
  bool SelectItemFromPointer(QMouseEvent* event, bool rightButton);

  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct RefreshState;

  bool RefreshTree(DirectoryView& row);
  bool FindAndRemoveInvalidDirectoriesAndFilesFromDirectory(DirectoryView& row);
  bool FindAndAddDirectoriesAndFilesRelevantToThisDirectory(DirectoryView& row);
  static void PopulateItems(DirectoryView& row, std::vector<WorkspaceListViewItem*>& items);
  void ReadDisplaySettings();
  void OnLocalizationChanged();
  void OnWorkspaceNavigationKeyDown(QKeyEvent* event);
  void TrackSelection(const QItemSelection& selected, const QItemSelection& deselected);
  bool IsOnExpander(WorkspaceListViewItem* row, const QPoint& viewportPosition) const;
  void StartDrag();
  void ResetDragState();
  // The selected rows of each kind, in selection order.
  template <class F>
  void ForEachSelected(F&& each) const;
  void LockOrUnlock(bool lock);
  void SyncToLatestRevision(bool force);
  void OpenContextMenu(const QPoint& globalPosition);
  void ChangeIgnoreEntries(bool add, bool exceptions);
  std::shared_ptr<RepositoryLink> SharedLink(const RepositoryLink* link) const;

  std::shared_ptr<tavrin::WorkspaceReader> workspace_;
  WorkspaceRowModel* model_;
  WorkspaceRowDelegate* delegate_;
  std::unique_ptr<DirectoryView> root_;
  std::unique_ptr<LocalizationSubscription> cultureSubscription_;
  std::shared_ptr<RefreshState> refresh_;
  std::vector<int> handles_;
  DisplaySettings display_;
  std::vector<WorkspaceListViewItem*> selectionOrder_;
  bool rowsInitialized_ = false;
  bool isUpdatingItems_ = false;
  bool cultureChanged_ = false;
  bool released_ = false;

  // Drag source: a left press on a row may become a drag.
  bool dragPending_ = false;
  bool dragging_ = false;
  bool pressKeptSelection_ = false;  // the press left the selection alone (a drag of all of it)
  bool pressForwarded_ = false;      // the list saw the press, so it sees the release
  bool rightPressHandled_ = false;   // the view took the right press, so it takes its release
  bool contextMenuEnabled_ = false;
  QPointer<QMenu> contextMenu_;
  WorkspaceListViewItem* dragPressItem_ = nullptr;
  QPointF dragPressPosition_;
};

}  // namespace tavrin
