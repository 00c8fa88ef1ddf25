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
#include <memory>

#include "UI/Controls/WorkspaceTreeRows.h"
#include "UI/Controls/WorkspaceView.h"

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

  class CompleteFileView : public FileView {
   public:
    using FileView::FileView;
    // The file changed, or its directory row's ignored-files switch did, since the content was built.
    bool IsDirty() const;
    bool Update() override;
    WorkspaceRowContent CreateRowContent() override;

   private:
    bool lastParentShowIgnored_ = false;
  };

  explicit InDepthWorkspaceView(std::shared_ptr<tavrin::WorkspaceReader> workspace, QWidget* parent = nullptr);

  // The directory is ignored or holds an ignore exception, or a file directly in it is ignored or
  // an exception, or a sub-directory (at any depth) passes the same test.
  bool DirectoryContainsIgnoreFlags(const WorkspaceDirectory& directory) const;
  // Rebuilds the context menu for the current selection (every right press does).
  void UpdateContextMenuForSelection() override;

  // ---- Commands ----
  // When each command applies to the selection (the menu offers or enables it by these; the
  // others are the base's).
  bool CanShowMenuShowActiveOperations() const;
  bool CanShowMenuItemMarkForAdd() const;
  bool CanShowMenuItemMoveRename() const;
  bool CanShowMenuItemRevert() const;
  // The move or rename dialog for the selected folder or file.
  void OnMenuItemMove();
  // The revert question for the selection.
  void OnMenuItemRevert();

 protected:
  bool IsWorkspaceFileRelevant(const WorkspaceFile& file) override;
  bool IsWorkspaceDirectoryRelevant(const WorkspaceDirectory& directory) override;
  std::unique_ptr<DirectoryView> CreateDirectoryView(DirectoryView* parent,
                                                     std::shared_ptr<WorkspaceDirectory> directory) override;
  std::unique_ptr<FileView> CreateFile(DirectoryView* parent, std::shared_ptr<WorkspaceFile> file) override;
  void OnSelectionChanged() override;
  bool OnKeyDown(QKeyEvent* event) override;
  bool IsBoundKey(const QKeyEvent& event) const override;
};

}  // namespace tavrin
