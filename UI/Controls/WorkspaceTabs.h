#pragma once
// The tool tabs of the desktop client's main window, shared by every workspace and pointed at the
// selected one: history, ignore rules and repository links (the workspace changes, the active file
// operations and the settings have files of their own); and ViewHost, the place in a window that
// shows one view of a kind at a time.
//
// These are the tabs' hosting side: what each shows and for which workspace, as the main window
// sets it. Their lists, filters and forms come with the tabs' own work; until then they draw
// nothing.
//
// Thread contract: user-interface thread.
#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "UI/Controls/MainWindowTabs/UCTabWorkspaceChanges.h"

namespace tavrin {

class ChangeListsView_UC;
class ReconcileWorkspaceView;
class Workspace;
class WorkspaceDirectory;
class WorkspaceFile;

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

// What the history and ignore-rule tabs share: the file or folder selected in a workspace view,
// whose history or rules they show.
class WorkspaceSelectionTab : public QWidget {
  Q_OBJECT

 public:
  using QWidget::QWidget;
  void OnWorkspaceFileSelected(const std::shared_ptr<Workspace>& workspace, const std::shared_ptr<WorkspaceFile>& file);
  void OnWorkspaceDirectorySelected(const std::shared_ptr<Workspace>& workspace,
                                    const std::shared_ptr<WorkspaceDirectory>& directory);
  const std::shared_ptr<WorkspaceFile>& SelectedFile() const { return file_; }
  const std::shared_ptr<WorkspaceDirectory>& SelectedDirectory() const { return directory_; }

 protected:
  void ClearSelection();

 private:
  std::shared_ptr<Workspace> workspace_;
  std::shared_ptr<WorkspaceFile> file_;
  std::shared_ptr<WorkspaceDirectory> directory_;
};

// Tab 3: the history of the selected workspace's files and folders.
class UCTabHistory : public WorkspaceSelectionTab {
  Q_OBJECT

 public:
  explicit UCTabHistory(QWidget* parent = nullptr);
  std::optional<std::string> WorkspaceName;
  void ResetHistoryTabFilters() {}
  // Empties the file history and the change-list details.
  void CleanFileHistoryUI() { ClearSelection(); }
};

// Tab 4: the ignore rules of the selected workspace.
class UCTabIgnoreRules : public WorkspaceSelectionTab {
  Q_OBJECT

 public:
  explicit UCTabIgnoreRules(QWidget* parent = nullptr);
  void SetWorkspace(const std::optional<std::string>& name) { workspace_ = name; }
  const std::optional<std::string>& ShownWorkspace() const { return workspace_; }

 private:
  std::optional<std::string> workspace_;
};

// Tab 5: the repository links of the selected workspace.
class UCTabRepositoryLinks : public QWidget {
  Q_OBJECT

 public:
  explicit UCTabRepositoryLinks(QWidget* parent = nullptr);
  void SetWorkspace(const std::optional<std::string>& name) { workspace_ = name; }
  const std::optional<std::string>& ShownWorkspace() const { return workspace_; }

 private:
  std::optional<std::string> workspace_;
};

}  // namespace tavrin
