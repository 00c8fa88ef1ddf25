#pragma once
// MoveRenameFile: moves or renames one workspace folder or file. Both boxes start with the item's
// workspace-relative path; a bare destination name stays in the item's folder. A change of letter
// case only (of the last name, in the same folder) becomes a rename request, any other change a
// move request; either goes to the change-list chooser (AddFileOpsToCL), which queues it and shows
// its progress. The same path twice, or a path that is not one inside the workspace (".", "..",
// an empty name or a control character in it), is refused here with an error and the window stays
// open; the workspace confines every path again when it runs the request.
//
// Thread contract: user-interface thread.
#include <QDialog>

#include <memory>
#include <string>

namespace Ui {
class MoveRenameFile;
}

namespace tavrin {

class WorkspaceReader;
class WorkspaceDirectory;
class WorkspaceFile;

class MoveRenameFile : public QDialog {
  Q_OBJECT

 public:
  explicit MoveRenameFile(QWidget* parent = nullptr);
  ~MoveRenameFile() override;

  // The item (a folder or a file; the folder wins when both are given) and its workspace.
  void Init(std::shared_ptr<WorkspaceDirectory> directory, std::shared_ptr<WorkspaceFile> file,
            std::shared_ptr<WorkspaceReader> workspace);
  // A typed path, trimmed, with "\" as "/"; a bare name is placed in the item's folder (kept bare
  // in the workspace root).
  std::string BuildWorkspacePathFromInput(const QString& text) const;
  // The workspace path a built path stands for: a missing leading "/" added. False when it is no
  // path inside the workspace: an empty name ("//", a trailing "/"), ".", "..", or a control
  // character.
  static bool NormalizeWorkspacePath(std::string& path);
  // True when the two paths differ only in letter case: for a folder always, for a file only when
  // the folders holding the two names are the same (ignoring case).
  bool IsCaseOnlyRename(const std::string& source, const std::string& destination) const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void OnClickOk();
  void ShowError(const QString& message);

  std::unique_ptr<Ui::MoveRenameFile> ui_;
  std::shared_ptr<WorkspaceDirectory> directory_;
  std::shared_ptr<WorkspaceFile> file_;
  std::shared_ptr<WorkspaceReader> workspace_;
  bool firstShow_ = true;
};

}  // namespace tavrin
