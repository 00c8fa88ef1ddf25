#pragma once
// UCTabIgnoreRules: the "Ignore rules" side tab of the main window. For the workspace it is pointed
// at (by name) it shows the ignore rule set that applies to the file or folder last selected in a
// workspace view, lists every rule set of the same repository link, and lets the user remove a
// rule set, add or remove single entries of the shown one, and load a preset into the link. The
// tab never writes a rule file: every change is a workspace request followed by its progress
// dialog, after which the tab reads the link's rules again.
//
// What the tab shows is the link's rule snapshot (RepositoryLink::IgnoreRules, a set that is never
// changed once loaded) and the rule set chosen in it by repository path: the worker replaces the
// whole snapshot when it reloads the rules, so the tab never holds a rule set of an older load.
//
// Thread contract: user-interface thread; SetWorkspace, the two selection handlers and
// UpdateIgnoreRulesForRuleSetUI may be called from any thread (they post their work there).
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QListWidget;
class QMenu;

namespace Ui {
class UCTabIgnoreRules;
}

namespace tavrin {

class LocalizationSubscription;
class RepositoryLink;
class TavrinDC;
class WorkspaceReader;
class WorkspaceIgnoreRules;
class WorkspaceIgnoreRuleSet;
class Request;

class UCTabIgnoreRules : public QWidget {
  Q_OBJECT

 public:
  explicit UCTabIgnoreRules(QWidget* parent = nullptr);
  ~UCTabIgnoreRules() override;

  // The controller whose workspaces the tab shows (null: TavrinDC::Instance()).
  void SetController(TavrinDC* controller) { controller_ = controller; }

  // Points the tab at the workspace (none: shows nothing) and shows its root's rule set.
  void SetWorkspace(const std::optional<std::string>& name);
  const std::optional<std::string>& ShownWorkspace() const { return workspaceName_; }
  void OnWorkspaceFileSelected(const std::shared_ptr<WorkspaceReader>& workspace, std::uint64_t wuid);
  void OnWorkspaceDirectorySelected(const std::shared_ptr<WorkspaceReader>& workspace, std::uint64_t wuid);
  // Shows the rule set of the link (matched by its repository path in the link's rules now).
  void UpdateIgnoreRulesForRuleSetUI(const std::shared_ptr<WorkspaceReader>& workspace,
                                     const std::shared_ptr<RepositoryLink>& link,
                                     const std::shared_ptr<const WorkspaceIgnoreRuleSet>& ruleSet);

  // ---- What the tab shows ----
  const std::shared_ptr<RepositoryLink>& ShownLink() const { return link_; }
  // The repository path of the selected rule set ("" for the link's root); none when none is.
  std::optional<std::string> SelectedRuleSetPath() const;
  QListWidget* RuleSets() const;
  QListWidget* Ignored() const;
  QListWidget* FolderNames() const;
  QListWidget* Extensions() const;
  QListWidget* Exceptions() const;
  // The menu the list opens now (rebuilt from the current state); null when it offers nothing.
  QMenu* UpdateContextMenuForList(QListWidget* list);

  // ---- Commands ----
  void OnClickLoadFromIgnorePreset();
  void OnClickRemoveSelectedIgnoreRuleSet();
  void OnMenuItemRemoveFromIgnoreListBox();
  void OnMenuItemAddToIgnoreFolderName();
  void OnMenuItemRemoveFromIgnoreFolderName();
  void OnMenuItemAddToIgnoreExtensions();
  void OnMenuItemRemoveFromIgnoreExtensions();
  void OnMenuItemAddToIgnoreExceptions();
  void OnMenuItemRemoveFromIgnoreExceptions();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TavrinDC* Controller() const;
  std::shared_ptr<WorkspaceReader> FindWorkspace() const;
  QWidget* OwnerWindow() const;
  void UpdateIgnoreRulesForSelectionUI(const std::shared_ptr<WorkspaceReader>& workspace, std::uint64_t directoryWUID,
                                       std::uint64_t fileWUID);
  void ShowRuleSet(const std::shared_ptr<RepositoryLink>& link, const std::string& ruleSetPath);
  void ClearIgnoreRules(bool ruleSetList);
  void UpdateIgnoreListsForSelectedRuleSet();
  // Shows the link's root rule set again (after a preset or a removed rule set).
  void ShowLinkRoot();
  // Shows the same link and rule set again.
  void ShowSameAgain();
  // A removal of one entry: the one selected row's text in the lists the fill chooses.
  void RemoveSelectedEntry(QListWidget* list, const std::function<void(Request&, const std::string&)>& fill);
  void ShowProcessingRequest(const std::shared_ptr<WorkspaceReader>& workspace, const std::shared_ptr<Request>& request,
                             std::function<void()> closed);
  void OpenAddDialog(int kind);

  std::unique_ptr<Ui::UCTabIgnoreRules> ui_;
  std::unique_ptr<LocalizationSubscription> language_;
  TavrinDC* controller_ = nullptr;
  std::optional<std::string> workspaceName_;
  std::shared_ptr<RepositoryLink> link_;
  std::shared_ptr<const WorkspaceIgnoreRules> rules_;  // the link's snapshot shown
  std::shared_ptr<const WorkspaceIgnoreRuleSet> ruleSet_;
  bool filling_ = false;
  QPointer<QMenu> menu_;
};

}  // namespace tavrin
