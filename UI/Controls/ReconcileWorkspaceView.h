#pragma once
// The live-reconcile views: for one workspace, the folders and files whose state on disk differs
// from the depot in one respect, as an indented tree that follows the model while the workspace's
// worker reconciles the disk. Five kinds share ReconcileWorkspaceView:
//   AllWorkspaceView                 every file hinted modified, extra or missing, or not at the
//                                    latest revision;
//   ModifiedWorkspaceView            files hinted modified;
//   ExtraWorkspaceView               files on disk the depot does not have (or deleted at head);
//   MissingWorkspaceView             files the workspace had at a revision and the disk lacks;
//   NotLatestRevisionWorkspaceView   files with a newer revision on the server (ignored ones too).
// Ignored files and folders (without exceptions) are left out of the first four.
//
// Folder rows draw an expander, the folder bitmap with a not-latest marker and the folder's name
// followed by " [n]", the number of files below that the view concerns; file rows draw the user's
// own operation, the file bitmap with lock and not-latest markers, other users' operation and
// "name #current/count", bold with pending work of the user's, italic with other users', dimmed
// when the file is neither on disk nor deleted at head. A row is built again only when its node's
// change counter, its expansion or the theme changed.
//
// Each kind sets the switches of ViewFlags, which decide the entries of its context menu and the
// keys it acts on (ReconcileWorkspaceViewCommands.cpp): refresh; sync to a chosen, the latest or
// (forced) the latest change list; the compare and merge items of one file; open; the active
// operations of one item; mark for add, edit or delete; add to the ignore list; lock and unlock;
// history; delete the local files; show in the file manager. Every key of the views' table is the
// view's, also when its command does not apply; the compare and merge keys only in the views that
// show them.
//
// Thread contract: user-interface thread (as WorkspaceView).
#include <cstdint>
#include <memory>

#include "UI/Controls/WorkspaceView.h"
#include "Workspace/ops/FileOpRequests.h"
#include "Workspace/transfer/TransferRequests.h"

namespace tavrin {

class ReconcileWorkspaceView : public WorkspaceView {
  Q_OBJECT

 public:
  // The switches that make a kind: which menu entries and keys it has.
  struct Flags {
    bool ShowSyncToRevisionMenu = false;
    bool ShowSyncToLatestRevisionMenu = false;
    bool ShowForceSyncToLatestRevisionMenu = false;
    bool ShowOpenMenu = false;
    bool ShowMarkForAddMenu = false;
    bool ShowMarkForEditMenu = false;
    bool MarkForEditModifiedFilesOnly = false;
    bool ShowMarkForDeleteMenu = false;
    bool MarkForDeleteMissingFilesOnly = false;
    bool ShowAddToIgnoreMenu = false;
    bool ShowLockMenu = false;
    bool ShowActiveOperationsMenu = false;
    bool ShowHistoryMenu = false;
    bool ShowDeleteLocalMenu = false;
    bool ShowInExplorerMenu = false;
    bool IncludePreviousRevisionCompareMenu = true;
    bool ShowCompareCurrentRevisionAgainstLatestMenu = false;
    bool ShowCompareWorkspaceFileAgainstLatestMenu = false;
    bool ShowCompareAndMergeShortcuts = false;
  };

  class ReconcileDirectoryView : public DirectoryView {
   public:
    using DirectoryView::DirectoryView;
    // The folder changed, was expanded or collapsed, or the theme turned dark or light.
    bool Update() override;
    WorkspaceRowContent CreateRowContent() override;
    // The files below that the view concerns (shown as " [n]" when above 0).
    std::int32_t GetNumItemsToReconcile() const;
  };

  class ReconcileFileView : public FileView {
   public:
    using FileView::FileView;
    bool IsDirty() const;
    bool Update() override;
    WorkspaceRowContent CreateRowContent() override;
  };

  explicit ReconcileWorkspaceView(std::shared_ptr<tavrin::WorkspaceReader> workspace, QWidget* parent = nullptr);

  virtual const Flags& ViewFlags() const;
  // The count a folder row shows (1 for a view of no kind).
  virtual std::int32_t GetNumItemsToReconcile(const WorkspaceDirectory& directory) const;

  // Binds the menu and the keys (called once by the view's creator).
  void InitializeContextMenu() { EnableContextMenu(); }
  // Rebuilds the context menu for the current selection (every right press does).
  void UpdateContextMenuForSelection() override;

  // ---- Commands (the others are the base's) ----
  bool CanShowMenuItemMarkForAdd() const;
  bool CanShowMenuItemShowHistory() const;
  // Edit and delete ask the workspace for only the files hinted modified, respectively missing,
  // where the view says so.
  using WorkspaceView::FillFileOperationRequest;
  void FillFileOperationRequest(RequestMarkForEdit& request) const override;
  void FillFileOperationRequest(RequestMarkForDelete& request) const override;

 protected:
  // The rules of a view of no kind; each kind has its own.
  bool IsWorkspaceFileRelevant(const WorkspaceFile& file) override;
  bool IsWorkspaceDirectoryRelevant(const WorkspaceDirectory& directory) override;
  std::unique_ptr<DirectoryView> CreateDirectoryView(DirectoryView* parent,
                                                     std::shared_ptr<WorkspaceDirectory> directory) override;
  std::unique_ptr<FileView> CreateFile(DirectoryView* parent, std::shared_ptr<WorkspaceFile> file) override;
  bool OnKeyDown(QKeyEvent* event) override;
  bool IsBoundKey(const QKeyEvent& event) const override;

  // The file's revision in the workspace (0 when it has none).
  std::int32_t WorkspaceRevision(const WorkspaceFile& file) const;
  // A file or folder passes the ignore test when it is not ignored or is (or holds) an exception.
  static bool PassesIgnoreTest(const WorkspaceFile& file);
  static bool PassesIgnoreTest(const WorkspaceDirectory& directory);
};

class AllWorkspaceView : public ReconcileWorkspaceView {
  Q_OBJECT
 public:
  explicit AllWorkspaceView(std::shared_ptr<tavrin::WorkspaceReader> workspace, QWidget* parent = nullptr);
  const Flags& ViewFlags() const override;
  std::int32_t GetNumItemsToReconcile(const WorkspaceDirectory& directory) const override;

 protected:
  bool IsWorkspaceFileRelevant(const WorkspaceFile& file) override;
  bool IsWorkspaceDirectoryRelevant(const WorkspaceDirectory& directory) override;
};

class ModifiedWorkspaceView : public ReconcileWorkspaceView {
  Q_OBJECT
 public:
  explicit ModifiedWorkspaceView(std::shared_ptr<tavrin::WorkspaceReader> workspace, QWidget* parent = nullptr);
  const Flags& ViewFlags() const override;
  std::int32_t GetNumItemsToReconcile(const WorkspaceDirectory& directory) const override;

 protected:
  bool IsWorkspaceFileRelevant(const WorkspaceFile& file) override;
  bool IsWorkspaceDirectoryRelevant(const WorkspaceDirectory& directory) override;
};

class ExtraWorkspaceView : public ReconcileWorkspaceView {
  Q_OBJECT
 public:
  explicit ExtraWorkspaceView(std::shared_ptr<tavrin::WorkspaceReader> workspace, QWidget* parent = nullptr);
  const Flags& ViewFlags() const override;
  std::int32_t GetNumItemsToReconcile(const WorkspaceDirectory& directory) const override;

 protected:
  bool IsWorkspaceFileRelevant(const WorkspaceFile& file) override;
  bool IsWorkspaceDirectoryRelevant(const WorkspaceDirectory& directory) override;
};

class MissingWorkspaceView : public ReconcileWorkspaceView {
  Q_OBJECT
 public:
  explicit MissingWorkspaceView(std::shared_ptr<tavrin::WorkspaceReader> workspace, QWidget* parent = nullptr);
  const Flags& ViewFlags() const override;
  std::int32_t GetNumItemsToReconcile(const WorkspaceDirectory& directory) const override;

 protected:
  bool IsWorkspaceFileRelevant(const WorkspaceFile& file) override;
  bool IsWorkspaceDirectoryRelevant(const WorkspaceDirectory& directory) override;
};

class NotLatestRevisionWorkspaceView : public ReconcileWorkspaceView {
  Q_OBJECT
 public:
  explicit NotLatestRevisionWorkspaceView(std::shared_ptr<tavrin::WorkspaceReader> workspace,
                                          QWidget* parent = nullptr);
  const Flags& ViewFlags() const override;
  std::int32_t GetNumItemsToReconcile(const WorkspaceDirectory& directory) const override;

 protected:
  bool IsWorkspaceFileRelevant(const WorkspaceFile& file) override;
  bool IsWorkspaceDirectoryRelevant(const WorkspaceDirectory& directory) override;
};

}  // namespace tavrin
