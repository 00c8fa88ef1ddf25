/*
 * Turns controller and workspace events into updates of the main window's widgets. Handlers hold
 * the shared Self instead of the window and post their work to the user-interface thread, where it
 * is dropped once the window is gone. Views are cached per workspace name; selecting a name shows
 * its views and points the other tabs at that workspace. A timer refreshes the status text and
 * compares the root's change counter to notice file changes. Disconnecting and destruction both
 * remove the workspace handlers and release the cached views.
 */
#include "tavdesk/MainWindow.h"

#include <QCloseEvent>
#include <QCollator>
#include <QComboBox>
#include <QLabel>
#include <QLocale>

#include <algorithm>
#include <mutex>
#include <utility>

#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "TavrinSCM/admin/Users.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/ActiveFileOperationsUC.h"
#include "UI/Controls/MainWindowTabs/UCTabHistory.h"
#include "UI/Controls/MainWindowTabs/UCTabIgnoreRules.h"
#include "UI/Controls/MainWindowTabs/UCTabRepositoryLinks.h"
#include "UI/Controls/MainWindowTabs/UCTabSettings.h"
#include "UI/Controls/WorkspaceTabs.h"
#include "UI/Controls/WorkspaceViews.h"
#include "UI/Localization/LocalizationRuntime.h"
#include "UI/Localization/UIText.h"
#include "UI/QtDispatcher.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/About.h"
#include "UI/Windows/Administration/Administration.h"
#include "UI/Windows/ConnectToServer.h"
#include "UI/Windows/CreateWorkspace.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/FileOpErrorReport.h"
#include "UI/Windows/Preferences/Preferences.h"
#include "UI/Windows/RemoveWorkspace.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/transfer/TransferRequests.h"
#include "ui_MainWindow.h"

namespace tavrin {

// What the handlers on other threads hold: the window while it lives (read and cleared on the
// user-interface thread only), the pending flag of a change-list refresh, and a copy of the
// selected workspace's name for the handlers to read where they run.
struct MainWindow::Self {
  MainWindow* window = nullptr;
  // Holds 1 from the moment a refresh is posted until it starts to run. There is one flag for the
  // window, so events from different workspaces share the same pending refresh.
  std::atomic<int> changeListUpdatePending{0};
  // Guards the name below, which SetSelectedWorkspace writes on the user-interface thread while
  // event handlers read it on theirs.
  mutable std::mutex selectedLock;
  std::string selected;

  // Returns a copy made under the lock, so the caller can keep it while the selection changes. An
  // empty string means that no workspace is selected.
  std::string Selected() const {
    std::lock_guard guard(selectedLock);
    return selected;
  }

  // Runs the action on the user-interface thread while the window still lives.
  static void Post(const std::shared_ptr<Self>& self, std::function<void(MainWindow&)> action) {
    // The window is tested when the action runs, not when it is posted, because it may be
    // destroyed in between. The captured shared pointer keeps Self itself alive for that test.
    QtDispatcher::Instance().Post([self, action = std::move(action)] {
      if (self->window) action(*self->window);
    });
  }
};

namespace {

// Tags each stored handle with the event that issued it. A new event needs a value here, an entry
// in SubscribeToControllerEvents and a case in UnsubscribeFromControllerEvents; without the case
// its handler would stay registered after the window is gone.
enum ControllerEventIndex {
  kConnected,
  kDisconnected,
  kFailedToConnect,
  kWorkspaceAdded,
  kWorkspaceRemoved,
  kUserDatabaseUpdated,
  kAllWorkspacesLoaded,
  kFSDatabaseUpdated
};

// The name of a workspace's connection state, shown untranslated.
const char* OnlineStatusName(std::int32_t loginState) {
  switch (loginState) {
    case 1:
      return "Connecting";
    case 2:
      return "Online";
    default:
      return "Offline";
  }
}

// Makes the views of a workspace the controller knows, once per name.
template <class Views, class Make>
void CreateViewOf(TavrinDC* controller, Views& views, const std::string& name, Make make) {
  // Repeated calls are expected: OnWorkspaceAdded makes the views and UI_OnWorkspaceSelected asks
  // for them again. If the controller does not know the name, nothing is stored, so a later call
  // can still succeed.
  if (views.count(name) || !controller) return;
  if (std::shared_ptr<WorkspaceReader> workspace = controller->GetWorkspace(name))
    views.emplace(name, make(std::move(workspace)));
}

}  // namespace

// A null controller falls back to the process-wide instance, which may be null as well, so most
// methods test controller_ before they use it.
MainWindow::MainWindow(TavrinDC* controller, QWidget* parent)
    : QMainWindow(parent),
      ui_(std::make_unique<Ui::MainWindow>()),
      controller_(controller ? controller : TavrinDC::Instance()),
      self_(std::make_shared<Self>()) {
  // Set before the subscriptions below, because an action posted while this is null is dropped.
  self_->window = this;
  ui_->setupUi(this);
  ui_->mainSplitter->setSizes({300, 980});
  ui_->mainSplitter->setStretchFactor(1, 1);
  ui_->ucTabSettings->SetController(controller_);
  ui_->ucHistoryTab->SetController(controller_);
  ui_->ucTabIgnoreRules->SetController(controller_);
  ui_->ucTabRepositoryLinks->SetController(controller_);
  ui_->activeOps->SetController(controller_);
  UITextBinder::Bind(this);

  SubscribeToControllerEvents();
  // The event does not belong to this window, so the handle is kept for the destructor to remove.
  cultureHandle_ = LocalizationBindingSource::CultureChanged().Add(
      [self = self_] { Self::Post(self, [](MainWindow& window) { window.OnCultureChanged(); }); });
  UpdateTitleStatus(UIString("MainWindow_Status_NotConnected"));
  // Reacts to choices made in the box. Refilling it also changes the index, which the flag filters
  // out, and an emptied box reports index -1.
  connect(ui_->cbWorkspaceNames, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (selectorRefreshInProgress_ || index < 0) return;
    const std::string name = ui_->cbWorkspaceNames->itemText(index).toStdString();
    if (!name.empty()) UI_OnWorkspaceSelected(name);
  });
  statusTimer_.setInterval(250);
  connect(&statusTimer_, &QTimer::timeout, this, &MainWindow::OnUpdateCurrentWorkspaceStatusUI);
  statusTimer_.start();
  // The administration items stay disabled until OnConnected enables them.
  UpdateConnectionMenuUI(false);

  connect(ui_->miConnect, &QAction::triggered, this, [this] {
    auto* dialog = new ConnectToServer(controller_);
    dialog->OwnerWindow = this;
    dialog->ShowDialog();
  });
  // This just queues the request. The title, views and selection are reset later, when the
  // controller raises OnDisconnected.
  connect(ui_->miDisconnect, &QAction::triggered, this, [this] {
    if (controller_) controller_->AddRequest(std::make_shared<TavrinDC::RequestDisconnect>());
  });
  connect(ui_->miCreateWorkspace, &QAction::triggered, this, &MainWindow::OnMenuItemCreateWorkspace);
  connect(ui_->miRemoveSelectedWorkspace, &QAction::triggered, this, &MainWindow::OnMenuItemRemoveSelectedWorkspace);
  connect(ui_->miAboutTavrin, &QAction::triggered, this, [this] { About::Open(this); });
  // The Preferences items open the preferences window at their page (theme and font size share one).
  const std::pair<QAction*, const char*> preferencePages[] = {{ui_->miConnectionPreferences, "connection"},
                                                              {ui_->miDiffPreferences, "diff"},
                                                              {ui_->miThemePreferences, "appearance"},
                                                              {ui_->miFontSizePreferences, "appearance"},
                                                              {ui_->miLocalizationPreferences, "localization"}};
  // The lambda takes its own QString because the table and the loop variables are gone by the time
  // the item is triggered.
  for (const auto& [item, page] : preferencePages)
    connect(item, &QAction::triggered, this,
            [this, page = QString::fromLatin1(page)] { Preferences::Open(this, page, controller_); });
  // The Administration items open the administration window at their tab.
  const std::pair<QAction*, Administration::Tab> administrationTabs[] = {
      {ui_->miAdministrationRepositories, Administration::Repositories},
      {ui_->miAdministrationGroups, Administration::Groups},
      {ui_->miAdministrationUsers, Administration::Users},
      {ui_->miAdministrationOIDC, Administration::OpenIdConnect},
      {ui_->miAdministrationFileServers, Administration::FileServers}};
  for (const auto& [item, tab] : administrationTabs)
    connect(item, &QAction::triggered, this, [this, tab = tab] { Administration::Open(this, tab, false); });
}

// Needs a live controller, since handles are given back to it. Handlers are removed before the
// views are released, so that events stop arriving for views on their way out.
MainWindow::~MainWindow() {
  statusTimer_.stop();
  UnsubscribeFromControllerEvents();
  UnsubscribeFromAllWorkspaceEvents();
  ReleaseAllWorkspaceViews();
  LocalizationBindingSource::CultureChanged().Remove(cultureHandle_);
  // Actions posted earlier may still be waiting in the dispatcher. They share Self, find null here
  // and skip the destroyed window.
  self_->window = nullptr;
}

void MainWindow::SubscribeToControllerEvents() {
  if (!controller_) return;
  // Wraps an action in a handler that captures Self and not the window, so the handler can run on
  // the thread that raises the event and touch no widget there.
  auto post = [self = self_](std::function<void(MainWindow&)> action) {
    return [self, action = std::move(action)] { Self::Post(self, action); };
  };
  // Does the same for events that carry a workspace name. The name is captured by value because
  // the reference belongs to the caller and may have ended before the posted action runs.
  auto postName = [self = self_](void (MainWindow::*member)(const std::string&)) {
    return [self, member](const std::string& name) {
      Self::Post(self, [member, name](MainWindow& window) { (window.*member)(name); });
    };
  };
  TavrinDC& c = *controller_;
  controllerHandles_ = {
      {kConnected, c.OnConnected.Add(post([](MainWindow& w) { w.OnConnected(); }))},
      {kDisconnected, c.OnDisconnected.Add(post([](MainWindow& w) { w.OnDisconnected(); }))},
      {kFailedToConnect, c.OnFailedToConnect.Add(post([](MainWindow& w) {
         w.UpdateTitleStatus(UIString("MainWindow_Status_NotConnected"));
         w.UpdateConnectionMenuUI(false);
       }))},
      {kWorkspaceAdded, c.OnWorkspaceAdded.Add(postName(&MainWindow::OnWorkspaceAdded))},
      {kWorkspaceRemoved, c.OnWorkspaceRemoved.Add(postName(&MainWindow::OnWorkspaceRemoved))},
      {kUserDatabaseUpdated, c.OnUserDatabaseUpdated.Add(post([](MainWindow& w) { w.OnUserDatabaseUpdated(); }))},
      {kAllWorkspacesLoaded, c.OnAllWorkspacesLoaded.Add(post([](MainWindow& w) {
         // With nothing selected yet, the empty name matches no item and the refresh falls back to
         // the first workspace in sorted order.
         w.UI_RefreshWorkspaceNameComboBox(w.selectedWorkspace_.value_or(""));
       }))},
      // The workspace shown when the file servers changed is the one whose settings tab shows them.
      {kFSDatabaseUpdated, c.OnFSDatabaseUpdated.Add([self = self_] {
         const std::string name = self->Selected();
         if (name.empty()) return;
         Self::Post(self, [name](MainWindow& w) { w.OnFSDatabaseUpdated(name); });
       })},
  };
}

// Mirrors SubscribeToControllerEvents: the tag says which event gets the handle back. The list is
// cleared at the end, so a second call removes nothing twice.
void MainWindow::UnsubscribeFromControllerEvents() {
  if (!controller_) return;
  TavrinDC& c = *controller_;
  for (const auto& [event, handle] : controllerHandles_) {
    switch (event) {
      case kConnected:
        c.OnConnected.Remove(handle);
        break;
      case kDisconnected:
        c.OnDisconnected.Remove(handle);
        break;
      case kFailedToConnect:
        c.OnFailedToConnect.Remove(handle);
        break;
      case kWorkspaceAdded:
        c.OnWorkspaceAdded.Remove(handle);
        break;
      case kWorkspaceRemoved:
        c.OnWorkspaceRemoved.Remove(handle);
        break;
      case kUserDatabaseUpdated:
        c.OnUserDatabaseUpdated.Remove(handle);
        break;
      case kAllWorkspacesLoaded:
        c.OnAllWorkspacesLoaded.Remove(handle);
        break;
      case kFSDatabaseUpdated:
        c.OnFSDatabaseUpdated.Remove(handle);
        break;
    }
  }
  controllerHandles_.clear();
}

void MainWindow::UpdateTitleStatus(const QString& status) {
  setWindowTitle(QString::fromStdString(UIText::GetByKey("MainWindow_Title_Format", status.toStdString())));
}

// Requires a controller, which both callers ensure: OnConnected runs from a handler registered on
// one, and OnCultureChanged tests for it first. A missing login name or endpoint is shown as empty
// text.
void MainWindow::UpdateTitleStatusConnected() {
  UpdateTitleStatus(QString::fromStdString(UIText::GetByKey("MainWindow_Status_Connected_Format",
                                                            controller_->LoginName().value_or(""),
                                                            controller_->ServerEndpoint().value_or(""))));
}

// Covers the five administration items; the connect, disconnect and workspace items are not
// touched here.
void MainWindow::UpdateConnectionMenuUI(bool enabled) {
  for (QAction* item : {ui_->miAdministrationRepositories, ui_->miAdministrationGroups, ui_->miAdministrationUsers,
                        ui_->miAdministrationOIDC, ui_->miAdministrationFileServers})
    item->setEnabled(enabled);
}

void MainWindow::OnConnected() {
  UpdateTitleStatusConnected();
  UpdateConnectionMenuUI(true);
}

// The names are cleared before the box is refilled. Otherwise the refresh would select the first
// remaining workspace again and rebuild the views that were just released.
void MainWindow::OnDisconnected() {
  UpdateTitleStatus(UIString("MainWindow_Status_NotConnected"));
  UpdateConnectionMenuUI(false);
  workspaceNames_.clear();
  UnsubscribeFromAllWorkspaceEvents();
  ReleaseAllWorkspaceViews();
  SetSelectedWorkspace(std::nullopt);
  ClearWorkspaceBoundTabs();
  // ClearWorkspaceBoundTabs leaves the settings tab as it is, so after a disconnect its workspace
  // is reset separately.
  ui_->ucTabSettings->WorkspaceName.reset();
  ui_->ucTabSettings->UpdateWorkspaceSettingsUI();
  UI_RefreshWorkspaceNameComboBox("");
  ui_->tbWorkspaceStatus->setText(UIString("MainWindow_WorkspaceStatus_Label"));
}

// Rebuilds the title and the status label, which are composed in code from the current state, and
// the reconcile tab names. Without a usable selected workspace the label returns to its plain
// text.
void MainWindow::OnCultureChanged() {
  if (controller_ && controller_->IsConnected())
    UpdateTitleStatusConnected();
  else
    UpdateTitleStatus(UIString("MainWindow_Status_NotConnected"));
  const std::shared_ptr<WorkspaceReader> workspace =
      selectedWorkspace_ && controller_ ? controller_->GetWorkspace(*selectedWorkspace_) : nullptr;
  if (workspace) {
    OnUpdateCurrentWorkspaceStatusUI();
    ui_->ucWorkspaceChanges->UpdateReconcileTabItemNames(workspace);
  } else {
    ui_->tbWorkspaceStatus->setText(UIString("MainWindow_WorkspaceStatus_Label"));
  }
}

// Runs on each timer tick and also directly from PointTabsAt and OnCultureChanged, so a new
// selection or language shows without waiting up to 250 ms for the next tick.
void MainWindow::OnUpdateCurrentWorkspaceStatusUI() {
  if (!controller_ || !selectedWorkspace_) return;
  const std::shared_ptr<WorkspaceReader> workspace = controller_->GetWorkspace(*selectedWorkspace_);
  if (!workspace) return;
  std::string status;
  // A running request takes precedence over the connection state. Its additional info follows
  // after a comma: status "Submitting" with info "12 files" gives "Submitting, 12 files", and
  // empty info adds nothing.
  if (std::optional<std::string> running = workspace->GetCurrentRequestStatus()) {
    status = *running;
    const std::string info =
        Utils::ReplaceEOLWithSpaces(workspace->GetCurrentRequestStatusAdditionalInfo().value_or(""));
    if (!info.empty()) status += ", " + info;
  } else {
    // The login state is shown once start-up is done; before that the label says that the
    // workspace is initialising, whatever the login state is.
    status = workspace->IsStartupDone() ? OnlineStatusName(workspace->LoginState())
                                        : UIText::GetByKey("MainWindow_Status_Initializing");
  }
  ui_->tbWorkspaceStatus->setText(
      QString::fromStdString(UIText::GetByKey("MainWindow_WorkspaceStatus_Label_Format", status)));
  // Any change below the root moves its counter: the lists that follow the files are refreshed.
  if (auto root = workspace->Root(); root && root->ChangeCounter() != rememberedChangeCounter_) {
    // Stored before the refresh so that one change causes one refresh. With 41 remembered and the
    // root at 42, this tick stores 42 and updates; the next tick finds 42 equal and does nothing.
    rememberedChangeCounter_ = root->ChangeCounter();
    UIUpdate_WorkspaceChanged(*selectedWorkspace_);
  }
}

void MainWindow::UIUpdate_WorkspaceChanged(const std::string& name) {
  // The name was captured when the event came in, and the selection may have moved on since. A
  // refresh for another workspace is dropped, and so is one that arrives with nothing selected,
  // because an empty optional differs from every string.
  if (name.empty() || selectedWorkspace_ != name || !controller_) return;
  const std::shared_ptr<WorkspaceReader> workspace = controller_->GetWorkspace(name);
  if (!workspace) return;
  ui_->activeOps->UpdateUI(workspace);
  ui_->ucWorkspaceChanges->UpdateReconcileTabItemNames(workspace);
}

// Rebuilds the box from workspaceNames_ without duplicates, sorted by the rules of the current
// language, and then selects nameToSelect or a fallback. The selection is applied even if the name
// was already selected, so the workspace is refreshed again.
void MainWindow::UI_RefreshWorkspaceNameComboBox(const std::string& nameToSelect) {
  QStringList items;
  for (const std::string& name : workspaceNames_)
    if (!items.contains(QString::fromStdString(name))) items.push_back(QString::fromStdString(name));
  // Turns a culture name such as "de-DE" into "de_DE", the underscore form of QLocale names.
  QCollator collator(QLocale(QString::fromStdString(LocalizationRuntime::CurrentCulture()).replace('-', '_')));
  std::sort(items.begin(), items.end(), [&](const QString& a, const QString& b) { return collator.compare(a, b) < 0; });
  // Clearing, filling and setting the index each can emit currentIndexChanged. The flag keeps
  // those intermediate selections from switching workspaces.
  selectorRefreshInProgress_ = true;
  ui_->cbWorkspaceNames->clear();
  ui_->cbWorkspaceNames->addItems(items);
  // A name that is not in the list gives -1 and becomes 0, the first item. For the items "alpha"
  // and "beta", "beta" gives 1 and "gamma" gives 0; an empty list stays at -1.
  int index = static_cast<int>(items.indexOf(QString::fromStdString(nameToSelect)));
  if (index < 0) index = items.isEmpty() ? -1 : 0;
  ui_->cbWorkspaceNames->setCurrentIndex(index);
  selectorRefreshInProgress_ = false;
  const QString selected = ui_->cbWorkspaceNames->currentText();
  // The signal handler was muted above, so the final selection has to be applied by hand.
  if (index >= 0 && !selected.isEmpty()) UI_OnWorkspaceSelected(selected.toStdString());
}

// Keeps two copies in step: selectedWorkspace_ for the user-interface thread and the locked one in
// Self for handlers elsewhere. Setting selectedWorkspace_ directly would leave the handlers with
// the old name. The locked copy is made first because the argument is moved from afterwards.
void MainWindow::SetSelectedWorkspace(std::optional<std::string> name) {
  {
    std::lock_guard guard(self_->selectedLock);
    self_->selected = name.value_or("");
  }
  selectedWorkspace_ = std::move(name);
}

// Makes a workspace current: queues a refresh request, records the selection, shows its views and
// points the remaining tabs at it. If the controller does not know the name, it returns early and
// the previous selection stays.
void MainWindow::UI_OnWorkspaceSelected(const std::string& name) {
  const std::shared_ptr<WorkspaceReader> workspace = controller_ ? controller_->GetWorkspace(name) : nullptr;
  if (!workspace) return;
  workspace->AddRequest(std::make_shared<RequestRefreshWorkspace>());
  // Must come before PointTabsAt, whose status update reads the workspace from selectedWorkspace_.
  SetSelectedWorkspace(name);

  CreateWorkspaceInDepthView(name);
  if (InDepthWorkspaceView* view = InDepthView(name)) {
    ui_->gridInDepthView->Show(view);
    view->UpdateUI();
  }
  CreateWorkspaceChangeListView(name);
  if (ChangeListsView_UC* view = ChangeListView(name)) {
    ui_->ucWorkspaceChanges->SetWorkspaceChangeListView(view);
    view->UpdateUI();
    view->UpdateAttachmentsPanel();
  }
  CreateWorkspaceStashView(name);
  if (StashViewUC* view = StashView(name)) {
    ui_->gridStashes->Show(view);
    view->UpdateUI();
    view->UpdateAttachmentsPanel();
  }
  // OnWorkspaceAdded does not create these views itself; they are made when the workspace is first
  // selected.
  CreateWorkspaceReconcileViews(name);
  if (auto it = reconcileViews_.find(name); it != reconcileViews_.end()) {
    UCTabWorkspaceChanges::ReconcileViews shown{};
    // The tab receives plain pointers while reconcileViews_ keeps ownership, so the views must be
    // taken out of the tab before their entry is erased. Positions follow the order used in
    // CreateWorkspaceReconcileViews.
    for (std::size_t i = 0; i < shown.size(); ++i) shown[i] = it->second[i].get();
    ui_->ucWorkspaceChanges->SetWorkspaceReconcileViews(shown);
    for (ReconcileWorkspaceView* view : shown) view->UpdateUI();
  }
  PointTabsAt(name, workspace);
}

// Updates the tabs that are shared by all workspaces rather than cached per name. The caller must
// have made this workspace the selected one already, as the status update at the end relies on it.
void MainWindow::PointTabsAt(const std::string& name, const std::shared_ptr<WorkspaceReader>& workspace) {
  ui_->activeOps->UpdateRepositories(workspace);
  ui_->activeOps->UpdateUI(workspace);
  ui_->ucTabRepositoryLinks->SetWorkspace(name);
  ui_->ucTabSettings->WorkspaceName = name;
  ui_->ucTabSettings->UpdateWorkspaceSettingsUI();
  ui_->ucHistoryTab->Filters().WorkspaceName = name;
  ui_->ucHistoryTab->ResetHistoryTabFilters();
  ui_->ucTabIgnoreRules->SetWorkspace(name);
  // Remembered before the status update below, which would otherwise see a changed counter and
  // repeat the refresh that was just done here.
  if (auto root = workspace->Root()) rememberedChangeCounter_ = root->ChangeCounter();
  ui_->ucWorkspaceChanges->UpdateReconcileTabItemNames(workspace);
  OnUpdateCurrentWorkspaceStatusUI();
}

// Refreshes what is already on screen. Unlike a selection, it queues no refresh request and
// creates no views, and it does nothing if the selection has changed since the event was posted.
void MainWindow::OnWorkspaceSettingsChanged(const std::string& name) {
  if (selectedWorkspace_ != name || !controller_) return;
  const std::shared_ptr<WorkspaceReader> workspace = controller_->GetWorkspace(name);
  if (!workspace) return;
  if (InDepthWorkspaceView* view = InDepthView(name)) view->UpdateUI();
  if (ChangeListsView_UC* view = ChangeListView(name)) {
    view->UpdateUI();
    view->UpdateAttachmentsPanel();
  }
  if (auto it = reconcileViews_.find(name); it != reconcileViews_.end())
    for (const auto& view : it->second) view->UpdateUI();
  PointTabsAt(name, workspace);
}

// Returns a borrowed pointer that stays valid until the view is released, or null if the workspace
// has no such view. The two lookups below work the same way.
InDepthWorkspaceView* MainWindow::InDepthView(const std::string& name) const {
  auto it = inDepthViews_.find(name);
  return it == inDepthViews_.end() ? nullptr : it->second.get();
}

ChangeListsView_UC* MainWindow::ChangeListView(const std::string& name) const {
  auto it = changeListViews_.find(name);
  return it == changeListViews_.end() ? nullptr : it->second.get();
}

StashViewUC* MainWindow::StashView(const std::string& name) const {
  auto it = stashViews_.find(name);
  return it == stashViews_.end() ? nullptr : it->second.get();
}

// Chooses the connections by the view's actual type; a view that is neither of the two types gets
// none. Call it once per view, since a second call would connect everything twice.
void MainWindow::ConnectNavigation(QWidget* view) {
  auto* tabs = ui_->theTabControl;
  // Makes a slot that brings a tab to the front. It takes no arguments, which Qt accepts for
  // signals that carry some, and it captures by value because it outlives this call.
  auto show = [tabs](QWidget* tab) { return [tabs, tab] { tabs->setCurrentWidget(tab); }; };
  if (auto* tree = qobject_cast<WorkspaceView*>(view)) {
    connect(tree, &WorkspaceView::WorkspaceFileSelected, this, &MainWindow::OnWorkspaceFileSelected);
    connect(tree, &WorkspaceView::WorkspaceDirectorySelected, this, &MainWindow::OnWorkspaceDirectorySelected);
    connect(tree, &WorkspaceView::ShowHistoryRequested, this, show(ui_->TabHistory));
    connect(tree, &WorkspaceView::IgnoreRulesUpdated, this,
            [this](const std::shared_ptr<WorkspaceReader>& workspace, const std::shared_ptr<RepositoryLink>& link,
                   const std::shared_ptr<const WorkspaceIgnoreRuleSet>& ruleSet) {
              if (workspace && link && ruleSet)
                ui_->ucTabIgnoreRules->UpdateIgnoreRulesForRuleSetUI(workspace, link, ruleSet);
            });
    connect(tree, &WorkspaceView::ShowWorkspaceChangesRequested, this, show(ui_->TabChangeLists));
    connect(tree, &WorkspaceView::ShowStashRequested, this, show(ui_->tabStashes));
    connect(tree, &WorkspaceView::ShowActiveOperationsRequested, this,
            [this](const QString& repository, const QString& file, const QString&) {
              ui_->activeOps->SetFiltersToShowAllOpsForFile(repository, file);
              ui_->theTabControl->setCurrentWidget(ui_->TabFileOps);
            });
  } else if (auto* changeLists = qobject_cast<ChangeListsView_UC*>(view)) {
    connect(changeLists, &ChangeListsView_UC::WorkspaceFileSelected, this, &MainWindow::OnWorkspaceFileSelected);
    connect(changeLists, &ChangeListsView_UC::WorkspaceFileNavigationRequested, this,
            &MainWindow::RequestGotoWorkspaceFile);
    connect(changeLists, &ChangeListsView_UC::ShowHistoryRequested, this, show(ui_->TabHistory));
  }
}

// A file or folder chosen in a view of an initialised workspace: the history and ignore-rule tabs
// show it.
void MainWindow::OnWorkspaceFileSelected(const std::shared_ptr<WorkspaceReader>& workspace,
                                         const std::shared_ptr<WorkspaceFile>& file) {
  if (!workspace || !workspace->IsStartupDone() || !file) return;
  ui_->ucHistoryTab->OnWorkspaceFileSelected(workspace, file->WUID());
  ui_->ucTabIgnoreRules->OnWorkspaceFileSelected(workspace, file->WUID());
}

void MainWindow::OnWorkspaceDirectorySelected(const std::shared_ptr<WorkspaceReader>& workspace,
                                              const std::shared_ptr<WorkspaceDirectory>& directory) {
  if (!workspace || !workspace->IsStartupDone() || !directory) return;
  ui_->ucHistoryTab->OnWorkspaceDirectorySelected(workspace, directory->WUID());
  ui_->ucTabIgnoreRules->OnWorkspaceDirectorySelected(workspace, directory->WUID());
}

// Returns false for a null argument or if no view can be made; otherwise the result comes from the
// view itself.
bool MainWindow::RequestGotoWorkspaceFile(const std::shared_ptr<WorkspaceReader>& workspace,
                                          const std::shared_ptr<WorkspaceFile>& file) {
  if (!workspace || !file) return false;
  const std::string name = workspace->Name();
  // Selecting again would queue another refresh request, so it is done only when the file belongs
  // to a different workspace.
  if (selectedWorkspace_ != name) UI_OnWorkspaceSelected(name);
  CreateWorkspaceInDepthView(name);
  InDepthWorkspaceView* view = InDepthView(name);
  if (!view) return false;
  // Chosen by position, so reordering the tabs in the form changes which one is brought forward
  // here.
  ui_->theTabControl->setCurrentIndex(0);
  ui_->gridInDepthView->Show(view);
  return view->RequestGotoWorkspaceFile(file);
}

// The navigation signals are connected inside the factory, which runs once per cached view, so
// later selections add no duplicate connections.
void MainWindow::CreateWorkspaceInDepthView(const std::string& name) {
  CreateViewOf(controller_, inDepthViews_, name, [this](std::shared_ptr<WorkspaceReader> workspace) {
    auto view = std::make_unique<InDepthWorkspaceView>(std::move(workspace));
    ConnectNavigation(view.get());
    return view;
  });
}

void MainWindow::CreateWorkspaceChangeListView(const std::string& name) {
  CreateViewOf(controller_, changeListViews_, name, [this](std::shared_ptr<WorkspaceReader> workspace) {
    auto view = std::make_unique<ChangeListsView_UC>(std::move(workspace));
    ConnectNavigation(view.get());
    return view;
  });
}

void MainWindow::CreateWorkspaceStashView(const std::string& name) {
  CreateViewOf(controller_, stashViews_, name, [](std::shared_ptr<WorkspaceReader> workspace) {
    return std::make_unique<StashViewUC>(std::move(workspace));
  });
}

void MainWindow::CreateWorkspaceReconcileViews(const std::string& name) {
  CreateViewOf(controller_, reconcileViews_, name, [this](const std::shared_ptr<WorkspaceReader>& workspace) {
    // The order matters: UI_OnWorkspaceSelected hands the views to the changes tab index by index.
    ReconcileViews views{
        std::make_unique<AllWorkspaceView>(workspace), std::make_unique<ModifiedWorkspaceView>(workspace),
        std::make_unique<ExtraWorkspaceView>(workspace), std::make_unique<MissingWorkspaceView>(workspace),
        std::make_unique<NotLatestRevisionWorkspaceView>(workspace)};
    for (const auto& view : views) {
      view->InitializeContextMenu();
      ConnectNavigation(view.get());
    }
    return views;
  });
}

// Takes the views of the workspace out of the hosts and forgets them (in-depth, change lists,
// stashes, live reconcile).
void MainWindow::ReleaseWorkspaceViews(const std::string& name) {
  // Read from the current selection, so this method has to run before the selection is cleared.
  // OnWorkspaceRemoved keeps that order; with the selection gone, the hosts would keep pointers to
  // erased views.
  const bool selected = selectedWorkspace_ == name;
  if (auto it = inDepthViews_.find(name); it != inDepthViews_.end()) {
    it->second->Release();
    // Asks the host what it shows instead of relying on the selection. The host is emptied before
    // the erase, which destroys the view.
    if (ui_->gridInDepthView->Shown() == it->second.get()) ui_->gridInDepthView->Clear();
    inDepthViews_.erase(it);
  }
  if (auto it = changeListViews_.find(name); it != changeListViews_.end()) {
    it->second->Release();
    if (selected) ui_->ucWorkspaceChanges->SetWorkspaceChangeListView(nullptr);
    changeListViews_.erase(it);
  }
  if (auto it = stashViews_.find(name); it != stashViews_.end()) {
    it->second->Release();
    if (selected) ui_->gridStashes->Clear();
    stashViews_.erase(it);
  }
  if (auto it = reconcileViews_.find(name); it != reconcileViews_.end()) {
    for (const auto& view : it->second) view->Release();
    if (selected) {
      ui_->ucWorkspaceChanges->SetWorkspaceReconcileViews({});
      ui_->ucWorkspaceChanges->ResetReconcileTabItemNames();
    }
    reconcileViews_.erase(it);
  }
}

// Releases the views, empties the hosts whatever is selected, and clears the maps last, because
// clearing them destroys widgets the hosts may still show.
void MainWindow::ReleaseAllWorkspaceViews() {
  for (auto& [name, view] : inDepthViews_) view->Release();
  for (auto& [name, view] : changeListViews_) view->Release();
  for (auto& [name, view] : stashViews_) view->Release();
  for (auto& [name, views] : reconcileViews_)
    for (const auto& view : views) view->Release();
  ui_->gridInDepthView->Clear();
  ui_->ucWorkspaceChanges->SetWorkspaceChangeListView(nullptr);
  ui_->gridStashes->Clear();
  ui_->ucWorkspaceChanges->SetWorkspaceReconcileViews({});
  ui_->ucWorkspaceChanges->ResetReconcileTabItemNames();
  inDepthViews_.clear();
  changeListViews_.clear();
  stashViews_.clear();
  reconcileViews_.clear();
}

// Also selects the new workspace. When several are added one after another, each takes over the
// selection in turn.
void MainWindow::OnWorkspaceAdded(const std::string& name) {
  CreateWorkspaceInDepthView(name);
  CreateWorkspaceChangeListView(name);
  CreateWorkspaceStashView(name);
  SubscribeToWorkspaceEvents(name);
  if (std::find(workspaceNames_.begin(), workspaceNames_.end(), name) == workspaceNames_.end())
    workspaceNames_.push_back(name);
  UI_RefreshWorkspaceNameComboBox(name);
}

void MainWindow::OnWorkspaceRemoved(const std::string& name) {
  ReleaseWorkspaceViews(name);
  UnsubscribeFromWorkspaceEvents(name);
  std::erase(workspaceNames_, name);
  if (selectedWorkspace_ == name) {
    SetSelectedWorkspace(std::nullopt);
    ClearWorkspaceBoundTabs();
    ui_->tbWorkspaceStatus->setText(UIString("MainWindow_WorkspaceStatus_Label"));
  }
  // If the removed workspace was the selected one, the empty name leads to the first remaining
  // workspace; otherwise the current selection is kept.
  UI_RefreshWorkspaceNameComboBox(selectedWorkspace_.value_or(""));
}

void MainWindow::OnUserDatabaseUpdated() {
  std::shared_ptr<const UserDatabase> users = controller_ ? controller_->GetUserDatabase() : nullptr;
  if (!users) return;
  ui_->activeOps->UpdateUsers(std::move(users));
  ui_->ucHistoryTab->ResetHistoryTabFilters();
  // The controller needs no further test here, because without one users would have been null.
  if (selectedWorkspace_)
    if (std::shared_ptr<WorkspaceReader> workspace = controller_->GetWorkspace(*selectedWorkspace_))
      ui_->activeOps->UpdateUI(workspace);
}

void MainWindow::OnFSDatabaseUpdated(const std::string& name) {
  ui_->ucTabSettings->WorkspaceName = name;
  ui_->ucTabSettings->UpdateWorkspaceSettingsUI();
}

// The tabs that show the selected workspace show none; the settings tab keeps its fields until
// another workspace is selected.
void MainWindow::ClearWorkspaceBoundTabs() {
  ui_->activeOps->Clear();
  ui_->ucTabRepositoryLinks->SetWorkspace(std::nullopt);
  ui_->ucHistoryTab->CleanFileHistoryUI();
  ui_->ucHistoryTab->CleanChangeListDetails();
  ui_->ucTabIgnoreRules->SetWorkspace(std::nullopt);
  // Forgets the old workspace's counter; PointTabsAt stores the new one at the next selection.
  rememberedChangeCounter_ = 0;
}

void MainWindow::SubscribeToWorkspaceEvents(const std::string& name) {
  if (subscribedWorkspaces_.count(name) || !controller_) return;
  std::shared_ptr<WorkspaceReader> workspace = controller_->GetWorkspace(name);
  if (!workspace) return;
  // The entry owns a reference to the workspace, so its handlers can be removed even when the
  // controller no longer returns it by name.
  Subscribed entry{workspace, {}};
  // Any number of change-list events between two turns of the user-interface thread make one
  // refresh, of whichever workspace is selected when the first of them came.
  entry.handles.push_back(workspace->AddChangeListsUpdatedHandler([self = self_] {
    const std::string selected = self->Selected();
    // The first event finds 0 and posts; those that follow find 1 and return. Three quick events
    // therefore see 0, 1 and 1 and cause one refresh.
    if (self->changeListUpdatePending.exchange(1) == 1) return;
    Self::Post(self, [self, selected](MainWindow& window) {
      // Cleared before the refresh starts, so an event that arrives while it runs posts another
      // one and its change is not missed.
      self->changeListUpdatePending.exchange(0);
      window.UIUpdate_WorkspaceChanged(selected);
    });
  }));
  // The files a file operation could not work on wait, on the user-interface thread, for the next
  // progress dialog that ends in a failure.
  entry.handles.push_back(
      workspace->AddFileOperationErrorsHandler([self = self_](const std::vector<FileOperationError>& errors) {
        if (errors.empty()) return;
        // The list is copied into the action, since the reference need not outlive this handler.
        Self::Post(self, [errors](MainWindow&) { FileOpErrorReport::Queue(errors); });
      }));
  entry.handles.push_back(workspace->AddWorkspaceSettingsChangedHandler([self = self_] {
    const std::string selected = self->Selected();
    if (selected.empty()) return;
    Self::Post(self, [selected](MainWindow& window) { window.OnWorkspaceSettingsChanged(selected); });
  }));
  subscribedWorkspaces_.emplace(name, std::move(entry));
}

void MainWindow::UnsubscribeFromWorkspaceEvents(const std::string& name) {
  auto it = subscribedWorkspaces_.find(name);
  if (it == subscribedWorkspaces_.end()) return;
  for (int handle : it->second.handles) it->second.workspace->RemoveHandler(handle);
  // The name may refer to the key of this very entry, as it does when
  // UnsubscribeFromAllWorkspaceEvents calls, so it must not be used after the erase.
  subscribedWorkspaces_.erase(it);
}

// Takes the first entry until none is left, because each call erases from the map and would
// invalidate a running iterator.
void MainWindow::UnsubscribeFromAllWorkspaceEvents() {
  while (!subscribedWorkspaces_.empty()) UnsubscribeFromWorkspaceEvents(subscribedWorkspaces_.begin()->first);
}

void MainWindow::OnMenuItemCreateWorkspace() {
  // A temporary administrator cannot own a workspace.
  if (controller_ && controller_->IsConnected() && controller_->IsTemporaryAdmin()) {
    ErrorMessage::ShowAsync(this, UIString("MainWindow_Error_TemporaryAdminAccess_Title"),
                            UIString("MainWindow_Error_TemporaryAdminAccess_Message"));
    return;
  }
  auto* dialog = new CreateWorkspace(controller_);
  dialog->Initialize();
  ShowOverOwner(dialog, this);
}

// The window's own views and lists are left alone here; they go when the controller raises
// OnWorkspaceRemoved.
void MainWindow::OnMenuItemRemoveSelectedWorkspace() {
  if (!selectedWorkspace_) return;
  auto* dialog = new RemoveWorkspace(controller_);
  dialog->WorkspaceName = *selectedWorkspace_;
  ShowOverOwner(dialog, this);
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Show events recur, for example after the window was hidden. Opened is emitted for the first
  // one alone, so App's automatic connection attempt is not repeated.
  if (opened_) return;
  opened_ = true;
  Q_EMIT Opened();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The controller ends its worker (and every workspace) once; a second close does nothing more.
  if (!shutdownStarted_ && controller_) {
    // Set before the call, so a close event arriving during the shutdown does not start it again.
    // App's destructor calls Shutdown on the same controller later, so that method has to accept a
    // repeated call.
    shutdownStarted_ = true;
    controller_->Shutdown();
  }
  statusTimer_.stop();
  QMainWindow::closeEvent(event);
}

}  // namespace tavrin
