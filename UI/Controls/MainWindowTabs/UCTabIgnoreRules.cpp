/*
 * Shows the ignore rules of one repository link as five lists and turns the user's edits into
 * workspace requests. A selection or a handed-over rule set ends in ShowRuleSet, which takes the
 * link's current snapshot, fills the rule set list and lets UpdateIgnoreListsForSelectedRuleSet
 * fill the other four from the selected row. The fields link_, rules_ and ruleSet_ describe what
 * is on screen; they are dropped together before each new display, and the commands read them to
 * address their request. A command finds the workspace by name, queues a request through
 * ShowProcessingRequest and, once that is closed, shows the link's root or the same rule set again
 * from fresh rules.
 */
#include "UI/Controls/MainWindowTabs/UCTabIgnoreRules.h"

#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QThread>

#include <algorithm>

#include "UI/Controller/TavrinDC.h"
#include "UI/CultureText.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/Localization/UIText.h"
#include "UI/QtDispatcher.h"
#include "UI/QtText.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/AddExtensionToIgnore.h"
#include "UI/Windows/AddIgnoreException.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/Windows/SelectIgnorePreset.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/disk/DiskRequests.h"
#include "Workspace/disk/WorkspaceIgnoreRules.h"
#include "ui_UCTabIgnoreRules.h"

namespace tavrin {

namespace {

// Runs the action on the user-interface thread while the tab lives.
template <class Action>
void OnUIThread(UCTabIgnoreRules* tab, Action action) {
  // The tab can be destroyed between posting and running. The QPointer then reads null and the
  // action is dropped, so actions may use the tab they are given without a check of their own.
  InvokeOnUIThread([self = QPointer<UCTabIgnoreRules>(tab), action = std::move(action)]() mutable {
    if (self) action(*self);
  });
}

// The one selected row's text; empty when there is not exactly one.
std::string SingleSelectedText(const QListWidget* list) {
  const auto selected = list->selectedItems();
  return selected.size() == 1 ? selected.front()->text().toStdString() : std::string();
}

// Replaces all rows. Constructing an item with the list as parent already appends it, so no
// addItem call follows. The tooltip repeats the text for rows too long for the list's width.
void Fill(QListWidget* list, const QStringList& texts) {
  list->clear();
  for (const QString& text : texts) {
    auto* item = new QListWidgetItem(text, list);
    item->setToolTip(text);
  }
}

// An absent list and an empty one give the same result, no rows, so callers can join and fill
// without testing the optional.
QStringList ToList(const std::optional<std::vector<std::string>>& texts) {
  QStringList list;
  if (texts)
    for (const std::string& text : *texts) list << Q(text);
  return list;
}

}  // namespace

// The steps depend on setupUi having run first, since it creates the widgets that are bound,
// stretched and filtered here.
UCTabIgnoreRules::UCTabIgnoreRules(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::UCTabIgnoreRules>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  ui_->ruleSetsSplitter->setStretchFactor(0, 2);
  ui_->ruleSetsSplitter->setStretchFactor(1, 5);
  for (QListWidget* list : {ui_->lbIgnoreRuleSets, ui_->lbIgnored, ui_->lbIgnoredFolderNames, ui_->lbIgnoredExtensions,
                            ui_->lbIgnoredExceptions}) {
    // Mouse events of an item view arrive at its viewport, not at the list widget, so the filter
    // goes there. eventFilter compares against the same viewports, and a list added here must be
    // added there too.
    list->viewport()->installEventFilter(this);
    // The menus are opened by eventFilter on the right-button press; this keeps the lists from
    // handling a context menu event as well.
    list->setContextMenuPolicy(Qt::NoContextMenu);
  }
  connect(ui_->lbIgnoreRuleSets, &QListWidget::itemSelectionChanged, this, [this] {
    // filling_ is true while code changes the rows or the current row. Without the check the
    // dependent lists would be refilled in the middle of an update.
    if (!filling_) UpdateIgnoreListsForSelectedRuleSet();
  });
  connect(ui_->btnLoadFromPreset, &QPushButton::clicked, this, [this] { OnClickLoadFromIgnorePreset(); });
  // The repository label is built from a localized format, so a language change needs the whole
  // display built again. With no link or rule set shown there is nothing to rebuild.
  language_ = std::make_unique<LocalizationSubscription>([this] {
    if (link_ && ruleSet_) ShowSameAgain();
  });
  language_->Subscribe();
}

// Defined here because the header only forward-declares the types held by the unique_ptr fields,
// and deleting them needs the complete types.
UCTabIgnoreRules::~UCTabIgnoreRules() = default;

TavrinDC* UCTabIgnoreRules::Controller() const { return controller_ ? controller_ : TavrinDC::Instance(); }

// The workspace is looked up by name at each use and not kept, so callers must expect null: there
// may be no controller, no name, or no workspace found.
std::shared_ptr<WorkspaceReader> UCTabIgnoreRules::FindWorkspace() const {
  TavrinDC* controller = Controller();
  return controller && workspaceName_ ? controller->GetWorkspace(*workspaceName_) : nullptr;
}

// window() returns the widget itself when it has no parent window. That case gives null, and the
// commands that need a dialog owner then do nothing.
QWidget* UCTabIgnoreRules::OwnerWindow() const {
  QWidget* top = window();
  return top && top != this ? top : nullptr;
}

QListWidget* UCTabIgnoreRules::RuleSets() const { return ui_->lbIgnoreRuleSets; }
QListWidget* UCTabIgnoreRules::Ignored() const { return ui_->lbIgnored; }
QListWidget* UCTabIgnoreRules::FolderNames() const { return ui_->lbIgnoredFolderNames; }
QListWidget* UCTabIgnoreRules::Extensions() const { return ui_->lbIgnoredExtensions; }
QListWidget* UCTabIgnoreRules::Exceptions() const { return ui_->lbIgnoredExceptions; }

std::optional<std::string> UCTabIgnoreRules::SelectedRuleSetPath() const {
  if (!ruleSet_) return std::nullopt;
  return ruleSet_->RepositoryPath();
}

// The name is resolved when the posted work runs, not here. With no name FindWorkspace gives null,
// and the update then just clears the tab; otherwise the two zeros select the workspace root.
void UCTabIgnoreRules::SetWorkspace(const std::optional<std::string>& name) {
  workspaceName_ = name;
  link_.reset();
  rules_.reset();
  ruleSet_.reset();
  OnUIThread(this, [](UCTabIgnoreRules& tab) { tab.UpdateIgnoreRulesForSelectionUI(tab.FindWorkspace(), 0, 0); });
}

void UCTabIgnoreRules::OnWorkspaceFileSelected(const std::shared_ptr<WorkspaceReader>& workspace, std::uint64_t wuid) {
  // The lambda holds its own shared pointer, so the workspace stays alive until the posted work
  // has run. The file goes in the last argument, with 0 for the directory.
  OnUIThread(this,
             [workspace, wuid](UCTabIgnoreRules& tab) { tab.UpdateIgnoreRulesForSelectionUI(workspace, 0, wuid); });
}

void UCTabIgnoreRules::OnWorkspaceDirectorySelected(const std::shared_ptr<WorkspaceReader>& workspace,
                                                    std::uint64_t wuid) {
  OnUIThread(this,
             [workspace, wuid](UCTabIgnoreRules& tab) { tab.UpdateIgnoreRulesForSelectionUI(workspace, wuid, 0); });
}

// Clears widgets only; link_, rules_ and ruleSet_ are left to the caller. Passing false keeps the
// rule set rows, so the user can still pick another one when the selected row has nothing to show.
void UCTabIgnoreRules::ClearIgnoreRules(bool ruleSetList) {
  ui_->lblIgnoreRepositoryName->clear();
  ui_->lblIgnoreRepositoryName->setToolTip({});
  ui_->lblIgnoreFileLocation->clear();
  ui_->lblIgnoreFileLocation->setToolTip({});
  for (QListWidget* list :
       {ui_->lbIgnored, ui_->lbIgnoredFolderNames, ui_->lbIgnoredExtensions, ui_->lbIgnoredExceptions})
    list->clear();
  if (ruleSetList) {
    filling_ = true;
    ui_->lbIgnoreRuleSets->clear();
    filling_ = false;
  }
}

// A WUID of 0 means not given. A file wins over a directory, and with both 0 the workspace root is
// used. For a file, the rule set is that of its parent directory.
void UCTabIgnoreRules::UpdateIgnoreRulesForSelectionUI(const std::shared_ptr<WorkspaceReader>& workspace,
                                                       std::uint64_t directoryWUID, std::uint64_t fileWUID) {
  // Widgets may only be touched on their own thread. A call from elsewhere posts itself with
  // copies of its arguments and returns before anything is shown.
  if (QThread::currentThread() != thread()) {
    OnUIThread(this, [workspace, directoryWUID, fileWUID](UCTabIgnoreRules& tab) {
      tab.UpdateIgnoreRulesForSelectionUI(workspace, directoryWUID, fileWUID);
    });
    return;
  }
  // Everything is cleared before the lookups, so each early return below leaves an empty tab and
  // no rules of the previous selection that a command could still act on.
  ClearIgnoreRules(true);
  link_.reset();
  rules_.reset();
  ruleSet_.reset();
  if (!workspace) return;
  std::shared_ptr<WorkspaceDirectory> directory;
  if (fileWUID != 0) {
    if (const auto file = workspace->GetWorkspaceFileByWUID(fileWUID); file && file->Parent())
      directory = workspace->GetWorkspaceDirectoryByWUID(file->Parent()->WUID());
  } else if (directoryWUID != 0) {
    directory = workspace->GetWorkspaceDirectoryByWUID(directoryWUID);
  } else {
    directory = workspace->Root();
  }
  if (!directory || !directory->Link()) return;
  const std::shared_ptr<const WorkspaceIgnoreRuleSet> set = directory->RuleSet();
  if (!set) return;
  UpdateIgnoreRulesForRuleSetUI(workspace, workspace->GetRepositoryLinkByUID(directory->Link()->UID()), set);
}

void UCTabIgnoreRules::UpdateIgnoreRulesForRuleSetUI(const std::shared_ptr<WorkspaceReader>& workspace,
                                                     const std::shared_ptr<RepositoryLink>& link,
                                                     const std::shared_ptr<const WorkspaceIgnoreRuleSet>& ruleSet) {
  if (QThread::currentThread() != thread()) {
    OnUIThread(this, [workspace, link, ruleSet](UCTabIgnoreRules& tab) {
      tab.UpdateIgnoreRulesForRuleSetUI(workspace, link, ruleSet);
    });
    return;
  }
  // Commands later find their workspace by this name, so it follows the workspace being shown. A
  // null workspace keeps the earlier name.
  if (workspace) workspaceName_ = workspace->Name();
  if (!link || !ruleSet) {
    ClearIgnoreRules(true);
    link_.reset();
    rules_.reset();
    ruleSet_.reset();
    return;
  }
  ShowRuleSet(link, ruleSet->RepositoryPath());
}

// The set is found again by its path in the link's rules as loaded now: a rule set handed over by
// a view may belong to a load of the rules the worker has replaced since.
void UCTabIgnoreRules::ShowRuleSet(const std::shared_ptr<RepositoryLink>& link, const std::string& ruleSetPath) {
  ClearIgnoreRules(true);
  link_.reset();
  rules_.reset();
  ruleSet_.reset();
  const std::shared_ptr<const WorkspaceIgnoreRules> rules = link ? link->IgnoreRules() : nullptr;
  // link_ is set only after this check. A link whose rules are not loaded leaves the tab empty,
  // and ShowSameAgain then does nothing because link_ is null.
  if (!rules || !rules->Source().RuleSetsByPath) return;
  link_ = link;
  ruleSet_ = rules->FindByRepositoryPath(ruleSetPath);

  const QString repository = Q(link->Repository());
  const QString repositoryText =
      link->WorkspacePath().empty()
          ? repository
          : Q(UIText::GetByKey("UCTabIgnoreRules_RepositoryPath_At_Format", link->Repository(), link->WorkspacePath()));
  ui_->lblIgnoreRepositoryName->setText(repositoryText);
  ui_->lblIgnoreRepositoryName->setToolTip(repositoryText);
  // For a link at "libs" this gives "libs/.tavcliignore"; for an empty workspace path it gives
  // "/.tavcliignore".
  const QString location = Q(link->WorkspacePath() + "/.tavcliignore");
  ui_->lblIgnoreFileLocation->setText(location);
  ui_->lblIgnoreFileLocation->setToolTip(location);

  // Must be set before the final call below, which looks the selected row up in rules_.
  rules_ = rules;
  QStringList rows;
  int selected = -1;
  for (const auto& [path, set] : *rules->Source().RuleSetsByPath) {
    // The row index is the number of rows added so far: if the wanted path comes third, rows holds
    // two entries and selected becomes 2. If no path matches, selected stays -1 and the first row
    // is chosen below.
    if (path == ruleSetPath && selected < 0) selected = static_cast<int>(rows.size());
    // The root rule set has an empty path, which would be an invisible row. It is shown as "/",
    // and UpdateIgnoreListsForSelectedRuleSet turns that back into the empty path.
    rows << (path.empty() ? QStringLiteral("/") : Q(path));
  }
  filling_ = true;
  Fill(ui_->lbIgnoreRuleSets, rows);
  if (!rows.isEmpty()) ui_->lbIgnoreRuleSets->setCurrentRow(selected < 0 ? 0 : selected);
  filling_ = false;
  // The selection signal was ignored while filling_ was true, so the dependent lists are filled
  // here, once, after the row is settled.
  UpdateIgnoreListsForSelectedRuleSet();
}

// The selected row's text is the key into rules_, so the row text must stay exactly the path,
// apart from "/" for the root. An empty text means there is not exactly one selected row, and
// ruleSet_ then stays null.
void UCTabIgnoreRules::UpdateIgnoreListsForSelectedRuleSet() {
  const auto selected = ui_->lbIgnoreRuleSets->selectedItems();
  const QString text = selected.size() == 1 ? selected.front()->text() : QString();
  ruleSet_.reset();
  if (rules_ && !text.isEmpty()) {
    const std::string key = text == QStringLiteral("/") ? std::string() : text.toStdString();
    ruleSet_ = rules_->FindByRepositoryPath(key);
  }
  if (!ruleSet_) {
    // The rule set is not in the link's path table (a folder of another link): nothing to show.
    ClearIgnoreRules(false);
    return;
  }
  const IgnoreRuleSet& source = ruleSet_->Source();
  // Directories and files share one list and are sorted together, so a row does not tell which of
  // the two it came from. The other lists keep the order of the rule set.
  QStringList ignored = ToList(source.Directories) + ToList(source.Files);
  CultureText::Sort(ignored);
  Fill(ui_->lbIgnored, ignored);
  Fill(ui_->lbIgnoredFolderNames, ToList(source.DirectoryNames));
  Fill(ui_->lbIgnoredExtensions, ToList(source.Extensions));
  Fill(ui_->lbIgnoredExceptions, ToList(source.Exceptions));
}

// Used when the rule set shown before may be gone. The link is fetched again by its UID, and the
// empty path selects its root rule set.
void UCTabIgnoreRules::ShowLinkRoot() {
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  if (!workspace || !link_) {
    // Nothing was shown: the root of the workspace then.
    UpdateIgnoreRulesForSelectionUI(workspace, 0, 0);
    return;
  }
  const std::shared_ptr<RepositoryLink> link = workspace->GetRepositoryLinkByUID(link_->UID());
  ShowRuleSet(link, std::string());
}

void UCTabIgnoreRules::ShowSameAgain() {
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  if (!workspace || !link_) return;
  // The path is copied out first because ShowRuleSet drops ruleSet_ before it searches for the
  // path in the new snapshot.
  const std::string path = ruleSet_ ? ruleSet_->RepositoryPath() : std::string();
  ShowRuleSet(workspace->GetRepositoryLinkByUID(link_->UID()), path);
}

// ---- Menus ----

QMenu* UCTabIgnoreRules::UpdateContextMenuForList(QListWidget* list) {
  // The old menu may still be delivering the triggered signal of one of its actions, so it is
  // deleted later from the event loop and not at once.
  if (menu_) menu_->deleteLater();
  menu_ = nullptr;
  auto* menu = new QMenu(this);
  auto add = [&](const char* key, void (UCTabIgnoreRules::*command)()) {
    QAction* item = menu->addAction(UIString(key));
    item->setObjectName(QString::fromLatin1(key));
    // The command is captured by value because the action fires after this method and its local
    // lambda are gone.
    connect(item, &QAction::triggered, this, [this, command] { (this->*command)(); });
  };
  const bool rowSelected = !list->selectedItems().isEmpty();
  if (list == ui_->lbIgnoreRuleSets) {
    if (rules_ && rowSelected)
      add("UCTabIgnoreRules_Menu_RemoveRuleSet", &UCTabIgnoreRules::OnClickRemoveSelectedIgnoreRuleSet);
  } else if (list == ui_->lbIgnored) {
    if (ruleSet_ && rowSelected)
      add("UCTabIgnoreRules_Menu_Remove", &UCTabIgnoreRules::OnMenuItemRemoveFromIgnoreListBox);
  } else if (ruleSet_) {
    using Command = void (UCTabIgnoreRules::*)();
    // The folder name commands are the starting choice, and the extension and exception lists
    // replace them. Adding needs only a shown rule set, while removing also needs a selected row.
    Command addCommand = &UCTabIgnoreRules::OnMenuItemAddToIgnoreFolderName;
    Command removeCommand = &UCTabIgnoreRules::OnMenuItemRemoveFromIgnoreFolderName;
    if (list == ui_->lbIgnoredExtensions) {
      addCommand = &UCTabIgnoreRules::OnMenuItemAddToIgnoreExtensions;
      removeCommand = &UCTabIgnoreRules::OnMenuItemRemoveFromIgnoreExtensions;
    } else if (list == ui_->lbIgnoredExceptions) {
      addCommand = &UCTabIgnoreRules::OnMenuItemAddToIgnoreExceptions;
      removeCommand = &UCTabIgnoreRules::OnMenuItemRemoveFromIgnoreExceptions;
    }
    add("UCTabIgnoreRules_Menu_Add", addCommand);
    if (rowSelected) add("UCTabIgnoreRules_Menu_Remove", removeCommand);
  }
  if (menu->actions().isEmpty()) {
    // This menu was never shown or stored in menu_, so it can be deleted directly. The null result
    // tells eventFilter to open nothing.
    delete menu;
    return nullptr;
  }
  menu_ = menu;
  return menu;
}

bool UCTabIgnoreRules::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) {
    for (QListWidget* list : {ui_->lbIgnoreRuleSets, ui_->lbIgnored, ui_->lbIgnoredFolderNames,
                              ui_->lbIgnoredExtensions, ui_->lbIgnoredExceptions}) {
      if (watched != list->viewport()) continue;
      const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
      // The clicked row is selected before the menu is built, because the menu and its commands
      // work on the selection. In the rule set list this also updates ruleSet_ through the
      // selection signal. A click on empty space keeps the current selection.
      if (QListWidgetItem* item = list->itemAt(at)) list->setCurrentItem(item);
      if (QMenu* menu = UpdateContextMenuForList(list)) menu->popup(list->viewport()->mapToGlobal(at));
      // The press is consumed even when no menu opens, so the list does not process it a second
      // time.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ---- Commands ----

void UCTabIgnoreRules::ShowProcessingRequest(const std::shared_ptr<WorkspaceReader>& workspace,
                                             const std::shared_ptr<Request>& request, std::function<void()> closed) {
  // The workspace must not be null. The request is queued before the dialog is created, so it is
  // sent even when there is no owner window; closed then runs directly.
  workspace->AddRequest(request);
  QWidget* owner = OwnerWindow();
  if (!owner) return closed();
  auto* dialog = new ProcessingRequest();
  dialog->Init(nullptr, request);
  dialog->SetOwnerWindow(owner);
  // The dialog is created without the tab as parent and may outlive it. The callbacks use the tab,
  // so closed runs only if the tab still exists.
  QPointer<UCTabIgnoreRules> self(this);
  dialog->ShowDialogAsync([self, closed = std::move(closed)] {
    if (self) closed();
  });
}

void UCTabIgnoreRules::OnClickLoadFromIgnorePreset() {
  QWidget* owner = OwnerWindow();
  if (!owner) return;
  auto* dialog = new SelectIgnorePreset(owner);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The choice is read in the finished handler, while the dialog still exists; WA_DeleteOnClose
  // removes it afterwards. Workspace and link are also read here, so they are the ones current
  // when the dialog closes. A cancelled dialog with no chosen path sends nothing.
  connect(dialog, &QDialog::finished, this, [this, dialog] {
    const std::optional<QString> chosen = dialog->ChosenPresetPath();
    if (!chosen || chosen->isEmpty()) return;
    const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
    if (!workspace) return;
    auto request = std::make_shared<RequestSetIgnorePreset>();
    request->LinkUID = link_ ? link_->UID() : 0;
    request->PresetPath = chosen->toStdString();
    ShowProcessingRequest(workspace, request, [this] { ShowLinkRoot(); });
  });
  dialog->open();
}

void UCTabIgnoreRules::OnClickRemoveSelectedIgnoreRuleSet() {
  if (!ruleSet_ || !link_) return;
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  QWidget* owner = OwnerWindow();
  if (!workspace || !owner) return;
  const std::string path = ruleSet_->RepositoryPath();
  // The root rule set is confirmed with a "clear" text and the others with a "delete" text naming
  // the path. The request sent is the same for both, with an empty RuleSetPath for the root.
  const bool root = path.empty();
  const QString title =
      UIString(root ? "UCTabIgnoreRules_Confirm_ClearRuleSet_Title" : "UCTabIgnoreRules_Confirm_DeleteRuleSet_Title");
  const QString message = root ? UIString("UCTabIgnoreRules_Confirm_ClearRuleSet_Message")
                               : Q(UIText::GetByKey("UCTabIgnoreRules_Confirm_DeleteRuleSet_Message_Format", path));
  // The link UID and path are copied before asking, so the answer applies to the rule set named in
  // the message even if the selection changes meanwhile.
  const std::uint64_t linkUID = link_->UID();
  QPointer<UCTabIgnoreRules> self(this);
  ConfirmAction::ShowAsync(owner, title, message, {}, {}, true, 330, [self, linkUID, path](int answer) {
    // Only the answer 1 confirms; any other value leaves the rules as they are.
    if (!self || answer != 1) return;
    const std::shared_ptr<WorkspaceReader> workspace = self->FindWorkspace();
    if (!workspace) return;
    auto request = std::make_shared<RequestAddRemoveIgnore>();
    request->LinkUID = linkUID;
    request->RuleSetPath = path;
    request->Add = false;
    request->RemoveRuleSet = true;
    self->ShowProcessingRequest(workspace, request, [self] { self->ShowLinkRoot(); });
  });
}

// Sends nothing unless exactly one row is selected. The fill callback runs at once, before the
// request is queued, and puts the text into the entry lists that match the list widget.
void UCTabIgnoreRules::RemoveSelectedEntry(QListWidget* list,
                                           const std::function<void(Request&, const std::string&)>& fill) {
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  if (!workspace || !link_ || !ruleSet_) return;
  const std::string text = SingleSelectedText(list);
  if (text.empty()) return;
  auto request = std::make_shared<RequestAddRemoveIgnore>();
  request->LinkUID = link_->UID();
  request->RuleSetPath = ruleSet_->RepositoryPath();
  request->Add = false;
  fill(*request, text);
  ShowProcessingRequest(workspace, request, [this] { ShowSameAgain(); });
}

using IgnoreRequest = RequestAddRemoveIgnore;

void UCTabIgnoreRules::OnMenuItemRemoveFromIgnoreListBox() {
  RemoveSelectedEntry(ui_->lbIgnored, [](Request& request, const std::string& text) {
    // The cast is valid because RemoveSelectedEntry creates a RequestAddRemoveIgnore. The callback
    // takes the base type since the header declares only Request.
    auto& ignore = static_cast<IgnoreRequest&>(request);
    // The row may be a directory or a file, so its text goes into both: removing "bin" sends "bin"
    // in Directories and in Files.
    ignore.Directories.push_back(text);
    ignore.Files.push_back(text);
  });
}

void UCTabIgnoreRules::OnMenuItemRemoveFromIgnoreFolderName() {
  RemoveSelectedEntry(ui_->lbIgnoredFolderNames, [](Request& request, const std::string& text) {
    static_cast<IgnoreRequest&>(request).DirectoryNames.push_back(text);
  });
}

void UCTabIgnoreRules::OnMenuItemRemoveFromIgnoreExtensions() {
  RemoveSelectedEntry(ui_->lbIgnoredExtensions, [](Request& request, const std::string& text) {
    static_cast<IgnoreRequest&>(request).Extensions.push_back(text);
  });
}

void UCTabIgnoreRules::OnMenuItemRemoveFromIgnoreExceptions() {
  RemoveSelectedEntry(ui_->lbIgnoredExceptions, [](Request& request, const std::string& text) {
    static_cast<IgnoreRequest&>(request).Exceptions.push_back(text);
  });
}

// kind: 0 folder name, 1 extension, 2 exception.
void UCTabIgnoreRules::OpenAddDialog(int kind) {
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  QWidget* owner = OwnerWindow();
  if (!workspace || !owner || !link_ || !ruleSet_) return;
  // The dialog gets the workspace, link and rule set shown at the moment it opens, so its target
  // does not follow later selections in the tab.
  IgnoreRuleEntry target{workspace, link_, ruleSet_};
  QDialog* dialog = nullptr;
  if (kind == 2) {
    auto* exception = new AddIgnoreException(owner);
    exception->Init(target);
    dialog = exception;
  } else {
    auto* entry = new AddExtensionToIgnore(owner);
    entry->Target = target;
    entry->ExtensionMode = kind == 1;
    // Called after ExtensionMode is set, because folder names and extensions share this dialog and
    // differ only in that flag.
    entry->UpdateLocalizedLabel();
    dialog = entry;
  }
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The rules are read again however the dialog ended. Using the tab as context drops the
  // connection if the tab is destroyed first.
  connect(dialog, &QDialog::finished, this, [this] { ShowSameAgain(); });
  dialog->open();
}

void UCTabIgnoreRules::OnMenuItemAddToIgnoreFolderName() { OpenAddDialog(0); }
void UCTabIgnoreRules::OnMenuItemAddToIgnoreExtensions() { OpenAddDialog(1); }
void UCTabIgnoreRules::OnMenuItemAddToIgnoreExceptions() { OpenAddDialog(2); }

}  // namespace tavrin
