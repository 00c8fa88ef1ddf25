#pragma once
// UCTabRepositoryLinks: the "Repository links" side tab of the main window. It shows the repository
// map of the workspace it is pointed at (by name) in the embedded map editor, which edits a copy of
// its own; the tab replaces that copy with a map stored on the server, stores the copy on the
// server under a name, puts the workspace's own map back, or applies the copy to the workspace:
// the workspace takes the new map and marks itself for a hard reset, and the controller reloads it.
// "*modified" shows while the copy differs by an edit or a choice from the server.
//
// A map is checked before it is applied (it may be any user's upload from the server): a map that
// is not valid, or whose workspace paths are not plain paths inside the workspace (no empty, "."
// or ".." name, no control character), shows an error and nothing is queued.
//
// Thread contract: user-interface thread.
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Ui {
class UCTabRepositoryLinks;
}

namespace tavrin {

class LocalizationSubscription;
class RepositoryLinksUC;
class TavrinDC;
class WorkspaceReader;
struct RepositoryMap;

class UCTabRepositoryLinks : public QWidget {
  Q_OBJECT

 public:
  explicit UCTabRepositoryLinks(QWidget* parent = nullptr);
  ~UCTabRepositoryLinks() override;

  // The controller whose workspaces, server maps and reload the tab uses (null: TavrinDC::Instance()).
  void SetController(TavrinDC* controller);

  // Points the tab at the workspace (none: an empty map named "Custom").
  void SetWorkspace(const std::optional<std::string>& name);
  const std::optional<std::string>& ShownWorkspace() const { return workspaceName_; }
  // "Is custom" again in the language in force.
  void UpdateWorkspaceMetadataUI();

  RepositoryLinksUC* Editor() const;
  bool IsModifiedShown() const;

  // The problem with a map about to be applied, in the language in force; empty when it may be.
  static QString ProblemWithMap(const RepositoryMap& map);

  // The four buttons; `done` runs once their dialogs have closed.
  using Done = std::function<void()>;
  void OnClickCopyFromServerRepositoryMap(Done done = {});
  void OnClickSaveRepositoryMapToServer(Done done = {});
  void OnClickApplyRepositoryMapChanges(Done done = {});
  void OnClickResetRepositoryMapChanges();

 private:
  TavrinDC* Controller() const;
  std::shared_ptr<WorkspaceReader> FindWorkspace() const;
  QWidget* OwnerWindow() const;

  std::unique_ptr<Ui::UCTabRepositoryLinks> ui_;
  std::unique_ptr<LocalizationSubscription> language_;
  TavrinDC* controller_ = nullptr;
  std::optional<std::string> workspaceName_;
};

}  // namespace tavrin
