#include "tavdesk/MainWindow.h"

#include <QCloseEvent>
#include <QCollator>
#include <QComboBox>
#include <QLabel>
#include <QLocale>

#include <algorithm>

#include "Common/text/Text.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Localization/LocalizationRuntime.h"
#include "UI/Localization/UIText.h"
#include "UI/QtDispatcher.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/About.h"
#include "UI/Windows/ConnectToServer.h"
#include "UI/Windows/ErrorMessage.h"
#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceNodes.h"
#include "ui_MainWindow.h"

namespace tavrin {

// What the handlers on other threads hold: the window while it lives (read and cleared on the
// user-interface thread only), and the pending flag of a change-list refresh.
struct MainWindow::Self {
  MainWindow* window = nullptr;
  std::atomic<int> changeListUpdatePending{0};

  // Runs the action on the user-interface thread while the window still lives.
  static void Post(const std::shared_ptr<Self>& self, std::function<void(MainWindow&)> action) {
    QtDispatcher::Instance().Post([self, action = std::move(action)] {
      if (self->window) action(*self->window);
    });
  }
};

namespace {

enum ControllerEventIndex { kConnected, kDisconnected, kFailedToConnect, kWorkspaceAdded, kWorkspaceRemoved,
                            kUserDatabaseUpdated, kAllWorkspacesLoaded, kFSDatabaseUpdated };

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

}  // namespace

MainWindow::MainWindow(TavrinDC* controller, QWidget* parent)
    : QMainWindow(parent),
      ui_(std::make_unique<Ui::MainWindow>()),
      controller_(controller ? controller : TavrinDC::Instance()),
      self_(std::make_shared<Self>()) {
  self_->window = this;
  ui_->setupUi(this);
  ui_->mainSplitter->setSizes({300, 980});
  ui_->mainSplitter->setStretchFactor(1, 1);
  ui_->tbWorkspaceStatus->setMinimumWidth(1);
  UITextBinder::Bind(this);

  SubscribeToControllerEvents();
  cultureHandle_ = LocalizationBindingSource::CultureChanged().Add(
      [self = self_] { Self::Post(self, [](MainWindow& window) { window.OnCultureChanged(); }); });
  UpdateTitleStatus(UIString("MainWindow_Status_NotConnected"));
  connect(ui_->cbWorkspaceNames, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (selectorRefreshInProgress_ || index < 0) return;
    const std::string name = ui_->cbWorkspaceNames->itemText(index).toStdString();
    if (!name.empty()) UI_OnWorkspaceSelected(name);
  });
  statusTimer_.setInterval(250);
  connect(&statusTimer_, &QTimer::timeout, this, &MainWindow::OnUpdateCurrentWorkspaceStatusUI);
  statusTimer_.start();
  UpdateConnectionMenuUI(false);

  connect(ui_->miConnect, &QAction::triggered, this, [this] {
    auto* dialog = new ConnectToServer(controller_);
    dialog->OwnerWindow = this;
    dialog->ShowDialog();
  });
  connect(ui_->miDisconnect, &QAction::triggered, this, [this] {
    if (controller_) controller_->AddRequest(std::make_shared<TavrinDC::RequestDisconnect>());
  });
  connect(ui_->miCreateWorkspace, &QAction::triggered, this, &MainWindow::OnMenuItemCreateWorkspace);
  connect(ui_->miAboutTavrin, &QAction::triggered, this, [this] { About::Open(this); });
}

MainWindow::~MainWindow() {
  statusTimer_.stop();
  UnsubscribeFromControllerEvents();
  UnsubscribeFromAllWorkspaceEvents();
  LocalizationBindingSource::CultureChanged().Remove(cultureHandle_);
  self_->window = nullptr;
}

void MainWindow::SubscribeToControllerEvents() {
  if (!controller_) return;
  auto post = [self = self_](std::function<void(MainWindow&)> action) {
    return [self, action = std::move(action)] { Self::Post(self, action); };
  };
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
      {kUserDatabaseUpdated, c.OnUserDatabaseUpdated.Add([] {})},
      {kAllWorkspacesLoaded, c.OnAllWorkspacesLoaded.Add(post([](MainWindow& w) {
         w.UI_RefreshWorkspaceNameComboBox(w.selectedWorkspace_.value_or(""));
       }))},
      {kFSDatabaseUpdated, c.OnFSDatabaseUpdated.Add([] {})},
  };
}

void MainWindow::UnsubscribeFromControllerEvents() {
  if (!controller_) return;
  TavrinDC& c = *controller_;
  for (const auto& [event, handle] : controllerHandles_) {
    switch (event) {
      case kConnected: c.OnConnected.Remove(handle); break;
      case kDisconnected: c.OnDisconnected.Remove(handle); break;
      case kFailedToConnect: c.OnFailedToConnect.Remove(handle); break;
      case kWorkspaceAdded: c.OnWorkspaceAdded.Remove(handle); break;
      case kWorkspaceRemoved: c.OnWorkspaceRemoved.Remove(handle); break;
      case kUserDatabaseUpdated: c.OnUserDatabaseUpdated.Remove(handle); break;
      case kAllWorkspacesLoaded: c.OnAllWorkspacesLoaded.Remove(handle); break;
      case kFSDatabaseUpdated: c.OnFSDatabaseUpdated.Remove(handle); break;
    }
  }
  controllerHandles_.clear();
}

void MainWindow::UpdateTitleStatus(const QString& status) {
  setWindowTitle(QString::fromStdString(UIText::GetByKey("MainWindow_Title_Format", status.toStdString())));
}

void MainWindow::UpdateTitleStatusConnected() {
  UpdateTitleStatus(QString::fromStdString(UIText::GetByKey(
      "MainWindow_Status_Connected_Format", controller_->LoginName().value_or(""), controller_->ServerEndpoint().value_or(""))));
}

void MainWindow::UpdateConnectionMenuUI(bool enabled) {
  for (QAction* item : {ui_->miAdministrationRepositories, ui_->miAdministrationGroups, ui_->miAdministrationUsers,
                        ui_->miAdministrationOIDC, ui_->miAdministrationFileServers})
    item->setEnabled(enabled);
}

void MainWindow::OnConnected() {
  UpdateTitleStatusConnected();
  UpdateConnectionMenuUI(true);
}

void MainWindow::OnDisconnected() {
  UpdateTitleStatus(UIString("MainWindow_Status_NotConnected"));
  UpdateConnectionMenuUI(false);
  workspaceNames_.clear();
  UnsubscribeFromAllWorkspaceEvents();
  selectedWorkspace_.reset();
  ClearWorkspaceBoundTabs();
  UI_RefreshWorkspaceNameComboBox("");
  ui_->tbWorkspaceStatus->setText(UIString("MainWindow_WorkspaceStatus_Label"));
}

void MainWindow::OnCultureChanged() {
  if (controller_ && controller_->IsConnected())
    UpdateTitleStatusConnected();
  else
    UpdateTitleStatus(UIString("MainWindow_Status_NotConnected"));
  if (selectedWorkspace_ && controller_ && controller_->GetWorkspace(*selectedWorkspace_))
    OnUpdateCurrentWorkspaceStatusUI();
  else
    ui_->tbWorkspaceStatus->setText(UIString("MainWindow_WorkspaceStatus_Label"));
}

void MainWindow::OnUpdateCurrentWorkspaceStatusUI() {
  if (!controller_ || !selectedWorkspace_) return;
  const std::shared_ptr<Workspace> workspace = controller_->GetWorkspace(*selectedWorkspace_);
  if (!workspace) return;
  std::string status;
  if (std::optional<std::string> running = workspace->GetCurrentRequestStatus()) {
    status = *running;
    std::string info = workspace->GetCurrentRequestStatusAdditionalInfo().value_or("");
    std::replace_if(info.begin(), info.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    if (!info.empty()) status += ", " + info;
  } else {
    status = workspace->IsStartupDone() ? OnlineStatusName(workspace->LoginState())
                                        : UIText::GetByKey("MainWindow_Status_Initializing");
  }
  const QString line = QString::fromStdString(UIText::GetByKey("MainWindow_WorkspaceStatus_Label_Format", status));
  ui_->tbWorkspaceStatus->setText(
      ui_->tbWorkspaceStatus->fontMetrics().elidedText(line, Qt::ElideRight, ui_->tbWorkspaceStatus->width()));
  ui_->tbWorkspaceStatus->setToolTip(line);
  if (auto root = workspace->Root()) rememberedChangeCounter_ = root->ChangeCounter();
}

void MainWindow::UI_RefreshWorkspaceNameComboBox(const std::string& nameToSelect) {
  QStringList items;
  for (const std::string& name : workspaceNames_)
    if (!items.contains(QString::fromStdString(name))) items.push_back(QString::fromStdString(name));
  QCollator collator(QLocale(QString::fromStdString(LocalizationRuntime::CurrentCulture()).replace('-', '_')));
  std::sort(items.begin(), items.end(), [&](const QString& a, const QString& b) { return collator.compare(a, b) < 0; });
  selectorRefreshInProgress_ = true;
  ui_->cbWorkspaceNames->clear();
  ui_->cbWorkspaceNames->addItems(items);
  int index = static_cast<int>(items.indexOf(QString::fromStdString(nameToSelect)));
  if (index < 0) index = items.isEmpty() ? -1 : 0;
  ui_->cbWorkspaceNames->setCurrentIndex(index);
  selectorRefreshInProgress_ = false;
  const QString selected = ui_->cbWorkspaceNames->currentText();
  if (index >= 0 && !selected.isEmpty()) UI_OnWorkspaceSelected(selected.toStdString());
}

void MainWindow::UI_OnWorkspaceSelected(const std::string& name) {
  const std::shared_ptr<Workspace> workspace = controller_ ? controller_->GetWorkspace(name) : nullptr;
  if (!workspace) return;
  workspace->AddRequest(std::make_shared<Workspace::RequestRefreshWorkspace>());
  selectedWorkspace_ = name;
  if (auto root = workspace->Root()) rememberedChangeCounter_ = root->ChangeCounter();
  OnUpdateCurrentWorkspaceStatusUI();
}

void MainWindow::OnWorkspaceAdded(const std::string& name) {
  SubscribeToWorkspaceEvents(name);
  if (std::find(workspaceNames_.begin(), workspaceNames_.end(), name) == workspaceNames_.end())
    workspaceNames_.push_back(name);
  UI_RefreshWorkspaceNameComboBox(name);
}

void MainWindow::OnWorkspaceRemoved(const std::string& name) {
  UnsubscribeFromWorkspaceEvents(name);
  std::erase(workspaceNames_, name);
  if (selectedWorkspace_ == name) {
    selectedWorkspace_.reset();
    ClearWorkspaceBoundTabs();
    ui_->tbWorkspaceStatus->setText(UIString("MainWindow_WorkspaceStatus_Label"));
  }
  UI_RefreshWorkspaceNameComboBox(selectedWorkspace_.value_or(""));
}

void MainWindow::ClearWorkspaceBoundTabs() { rememberedChangeCounter_ = 0; }

void MainWindow::SubscribeToWorkspaceEvents(const std::string& name) {
  if (subscribedWorkspaces_.count(name) || !controller_) return;
  std::shared_ptr<Workspace> workspace = controller_->GetWorkspace(name);
  if (!workspace) return;
  Subscribed entry{workspace, {}};
  // Any number of change-list events between two turns of the user-interface thread make one refresh.
  entry.handles.push_back(workspace->AddChangeListsUpdatedHandler([self = self_] {
    if (self->changeListUpdatePending.exchange(1) == 1) return;
    Self::Post(self, [self](MainWindow& window) {
      self->changeListUpdatePending.exchange(0);
      window.OnUpdateCurrentWorkspaceStatusUI();
    });
  }));
  entry.handles.push_back(workspace->AddWorkspaceSettingsChangedHandler([self = self_, name] {
    Self::Post(self, [name](MainWindow& window) {
      if (window.selectedWorkspace_ == name) window.OnUpdateCurrentWorkspaceStatusUI();
    });
  }));
  subscribedWorkspaces_.emplace(name, std::move(entry));
}

void MainWindow::UnsubscribeFromWorkspaceEvents(const std::string& name) {
  auto it = subscribedWorkspaces_.find(name);
  if (it == subscribedWorkspaces_.end()) return;
  for (int handle : it->second.handles) it->second.workspace->RemoveHandler(handle);
  subscribedWorkspaces_.erase(it);
}

void MainWindow::UnsubscribeFromAllWorkspaceEvents() {
  while (!subscribedWorkspaces_.empty()) UnsubscribeFromWorkspaceEvents(subscribedWorkspaces_.begin()->first);
}

void MainWindow::OnMenuItemCreateWorkspace() {
  if (controller_ && controller_->IsConnected() && controller_->IsTemporaryAdmin()) {
    ErrorMessage::ShowAsync(this, UIString("MainWindow_Error_TemporaryAdminAccess_Title"),
                            UIString("MainWindow_Error_TemporaryAdminAccess_Message"));
  }
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (opened_) return;
  opened_ = true;
  Q_EMIT Opened();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The controller ends its worker (and every workspace) once; a second close does nothing more.
  if (!shutdownStarted_ && controller_) {
    shutdownStarted_ = true;
    controller_->Shutdown();
  }
  statusTimer_.stop();
  QMainWindow::closeEvent(event);
}

}  // namespace tavrin
