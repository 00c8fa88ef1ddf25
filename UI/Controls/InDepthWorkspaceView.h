#pragma once
// InDepthWorkspaceView: the complete file tree of one workspace, every directory and file the
// model knows, with bitmaps, operation markers, revisions and state tags, shown under the
// workspace's five display switches (ignored files, only ignored files, deleted files, access
// rights, repositories). The main window makes one per workspace and feeds the history and
// ignore-rule tabs from its selection.
//
// Directory rows draw an expander, the folder bitmap (modified or not) with a not-latest marker,
// the folder's name with its tags (repository, access level, ignored, faulted) in bold when work
// of the user's is pending below and in italic as the operations below say, and a summary of the
// operations below; file rows draw the user's own operation, the file bitmap with lock and
// not-latest markers, other users' operation, the name with "#current/latest" and its tags, dimmed
// when the file is neither on disk nor expected there. A row is built again only when its node's
// change counter, its expansion, the display switches or the theme changed.
//
// Selecting exactly one row raises WorkspaceFileSelected or WorkspaceDirectorySelected. A right
// press selects the row under it when it is not selected, rebuilds the context menu for the
// selection (UpdateContextMenuForSelection) and opens it unless it is empty.
//
// Commands (InDepthWorkspaceViewCommands.cpp): the menu holds, for the selection, refresh; sync to
// a chosen, the latest or (forced) the latest change list; the compare and merge items of one file;
// open; the active operations of one item; mark for add, edit or delete, move or rename, revert;
// lock and unlock; the ignore rules; history; delete the local files; show in the file manager.
// Each entry that changes the workspace builds one request from the selection and hands it to its
// dialog (which queues it) or queues it and shows its progress. The keys of the entries are the
// view's: a bound key is taken even when its command does not apply to the selection.
//
// Thread contract: user-interface thread (as WorkspaceView).
#include <QKeySequence>
#include <QMenu>
#include <QPointer>

#include <memory>
#include <optional>

#include "UI/Controls/WorkspaceRowImages.h"
#include "UI/Controls/WorkspaceView.h"
#include "UI/Localization/UITextId.h"

class QDialog;

namespace tavrin {

class InDepthWorkspaceView : public WorkspaceView {
  Q_OBJECT

 public:
  class CompleteDirectoryView : public DirectoryView {
   public:
    using DirectoryView::DirectoryView;
    bool Update() override;
    WorkspaceRowContent CreateRowContent() override;
  };

  // The bitmap and the four markers of a file row.
  struct FileImages {
    WorkspaceRowImages::Image Image = WorkspaceRowImages::Image::RepoFile;
    WorkspaceOperationMarker Operation;  // the user's own add, edit or delete
    WorkspaceOperationMarker Lock;       // over the bitmap, bottom right
    WorkspaceOperationMarker NotLatest;  // over the bitmap, top left
    WorkspaceOperationMarker OtherUser;  // another user's edit, add or delete
  };

  class CompleteFileView : public FileView {
   public:
    using FileView::FileView;
    // The file changed, or its directory row's ignored-files switch did, since the content was built.
    bool IsDirty() const;
    bool Update() override;
    WorkspaceRowContent CreateRowContent() override;
    static FileImages GatherImagesForFile(std::int32_t flags);

   private:
    bool lastParentShowIgnored_ = false;
  };

  explicit InDepthWorkspaceView(std::shared_ptr<tavrin::WorkspaceReader> workspace, QWidget* parent = nullptr);

  // The directory is ignored or holds an ignore exception, or a file directly in it is ignored or
  // an exception, or a sub-directory (at any depth) passes the same test.
  bool DirectoryContainsIgnoreFlags(const WorkspaceDirectory& directory) const;
  // True when exactly one row is selected and it is a file row; gives the workspace and the file.
  bool TryGetSelectedWorkspaceFile(std::shared_ptr<tavrin::WorkspaceReader>& workspace,
                                   std::shared_ptr<WorkspaceFile>& file) const;
  // Rebuilds the context menu for the current selection (every right press does).
  virtual void UpdateContextMenuForSelection();
  // The menu built last (null before the first, or when it was empty).
  QMenu* ContextMenu() const { return contextMenu_; }
  // A menu entry: the identifier's text with the key hint beside it (a caption: the keys are
  // OnKeyDown's), named after the text's key.
  static QAction* CreateMenuItem(UITextId text, bool enabled, const std::optional<QKeySequence>& gesture,
                                 QObject* parent);

  // ---- Commands ----
  // When each command applies to the selection (the menu offers or enables it by these).
  bool CanShowMenuItemSyncToRevision() const;
  bool CanShowMenuShowActiveOperations() const;
  bool CanShowMenuItemMarkForAdd() const;
  bool CanShowMenuItemMarkForEdit() const;
  bool CanShowMenuItemMarkForDelete() const;
  bool CanShowMenuItemMoveRename() const;
  bool CanShowMenuItemRevert() const;
  // Queues a refresh of the workspace (no dialog).
  void OnMenuItemRefreshWorkspace();
  // The sync dialog for the selected folders and files on the depot.
  void OnMenuItemSyncToRevision();
  // Syncs them to the newest change list the workspace records (nothing when it does not hold
  // it), keeping local modifications, or overwriting them (forced).
  void OnMenuItemSyncToLatestRevision();
  void OnMenuItemForceSyncToLatestRevision();
  // The change-list chooser for marking the selection.
  void OnMenuItemMarkForAdd();
  void OnMenuItemMarkForEdit();
  void OnMenuItemMarkForDelete();
  // The move or rename dialog for the selected folder or file.
  void OnMenuItemMove();
  // The revert question for the selection.
  void OnMenuItemRevert();
  // Raise ShowActiveOperationsRequested (with the item's repository and path) and
  // ShowHistoryRequested (after the item's selection event) for the one selected row.
  void OnMenuItemShowActiveOps();
  void OnMenuItemShowHistory();

 protected:
  bool IsWorkspaceFileRelevant(const WorkspaceFile& file) override;
  bool IsWorkspaceDirectoryRelevant(const WorkspaceDirectory& directory) override;
  std::unique_ptr<DirectoryView> CreateDirectoryView(DirectoryView* parent,
                                                     std::shared_ptr<WorkspaceDirectory> directory) override;
  std::unique_ptr<FileView> CreateFile(DirectoryView* parent, std::shared_ptr<WorkspaceFile> file) override;
  bool OnContextPointerPressed(QMouseEvent* event) override;
  void OnSelectionChanged() override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool OnKeyDown(QKeyEvent* event) override;
  bool IsBoundKey(const QKeyEvent& event) const override;
  // Makes the menu the view's context menu in place of the one before (null or empty: none).
  void SetContextMenu(QMenu* menu);

 private:
  void OpenContextMenu(const QPoint& globalPosition);
  void SyncToLatestRevision(bool force);
  // The WUIDs of the selected folders and files, in selection order; `onDepotOnly` keeps only
  // folders and files the depot holds.
  void CollectSelection(std::vector<std::uint64_t>& directories, std::vector<std::uint64_t>& files,
                        bool onDepotOnly) const;
  // Shows a dialog over the view's window (an ordinary window when the view is in none).
  void ShowDialog(QDialog* dialog);

  QPointer<QMenu> contextMenu_;
};

}  // namespace tavrin
