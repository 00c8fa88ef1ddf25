// ui_screenshots: a PNG of every window of the desktop programs, offscreen, with a fixed font, in
// each theme, in English and in Japanese, so that a reviewer can look at them:
//   <folder>/<culture>/<theme>/<window>.png
// Run by "make screenshots" into the build folder. The desktop client's main window is shown
// connected to a server hosted in this process, with a workspace selected whose tree holds
// submitted files and pending work; over that workspace also its tree's menu open on a file, and
// the sync-to-revision and move windows of a selection; then at its change lists, with their menu
// and the attachments pop-up drawn over it, and the submit dialog of one of them.
#include <QApplication>
#include <QDir>
#include <QFont>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "Common/base/TavrinStringExtension.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Hosting/HostedServer.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/ChangeListsView/ChangeListsView.h"
#include "UI/Controls/ChangeListsView/ChangeListsView_UC.h"
#include "UI/Controls/InDepthWorkspaceView.h"
#include "UI/Controls/MainWindowTabs/UCTabHistory.h"
#include "UI/Controls/MainWindowTabs/UCTabIgnoreRules.h"
#include "UI/Controls/MainWindowTabs/UCTabWorkspaceChanges.h"
#include "UI/Controls/ReconcileWorkspaceView.h"
#include "UI/Controls/StashView/StashView.h"
#include "UI/Controls/StashView/StashViewUC.h"
#include "UI/Localization/LocalizationRuntime.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/Localization/UIText.h"
#include "UI/QtControllerViews.h"
#include "UI/QtDispatcher.h"
#include "UI/SharedDataContext.h"
#include "UI/Themes.h"
#include "UI/Windows/GetRevision.h"
#include "UI/Windows/MoveRenameFile.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/Windows/Stash/StashRevisionsWnd.h"
#include "UI/Windows/SubmitChangeList.h"
#include "UI/Windows/WindowGallery.h"
#include "Workspace/Workspace.h"
#include "tavdesk/MainWindow.h"
#include "tavhost/Windows/HostWindowGallery.h"

namespace {

using namespace std::chrono_literals;

// A server hosted here with the repository "Game", and a controller logged in to it as its
// administrator with the workspace "sample" of that repository.
class ConnectedSample {
 public:
  static constexpr const char* kWorkspace = "sample";
  // How long the gallery waits for the sample's engines to settle; past it the gallery fails.
  static constexpr int kSettleBoundSeconds = 120;

  ~ConnectedSample() {
    if (tavrin::TavrinDC::Instance() == controller_.get()) tavrin::TavrinDC::SetInstance(nullptr);
    if (controller_) controller_->Shutdown();
    controller_.reset();
    server_.StopAndWait(true);
  }

  // False, with the reason, when the sample could not be made.
  bool Start(const QString& folder, std::string& error) {
    tavrin::TavrinServer::InitParams params = tavrin::Hosting::ServerStartParams(folder.toStdString() + "/");
    params.ServerName = "SAMPLE";
    params.ServerPort = 0;
    params.DefaultFileServerPort = 0;
    params.BindAddress = "127.0.0.1";
    server_.Start(params, nullptr);
    std::shared_ptr<tavrin::TavrinServer> server = server_.Current();
    if (!server || server->WaitUntilStarted(60s) != tavrin::TavrinServer::Status::Running)
      return Fail(error, "the sample server did not start");
    const char* password = "Sample.Pass-1";
    if (!server->CreateAdministrator("alice", password).Succeeded()) return Fail(error, "no administrator");
    controller_ = std::make_unique<tavrin::TavrinDC>(&tavrin::QtDispatcher::Instance(), &views_);
    views_.SetController(controller_.get());
    controller_->Initialize(false);
    controller_->Connect("127.0.0.1:" + std::to_string(server->ListeningPort()), "alice", password, false, std::nullopt,
                         server->ServerCertificate().Sha256Thumbprint(), std::nullopt, false, nullptr, nullptr);
    if (!QTest::qWaitFor([&] { return controller_->IsConnected(); }, 60000))
      return Fail(error, "the controller did not connect to the sample server");
    auto repository = std::make_shared<tavrin::TavrinDC::RequestCreateRepository>();
    repository->RepositoryName = "Game";
    controller_->AddRequest(repository);
    if (!QTest::qWaitFor([&] { return repository->Completed(); }, 60000)) return Fail(error, "no repository");
    // A second branch and a second file server, for the administration window.
    auto branch = std::make_shared<tavrin::TavrinDC::RequestCreateRepositoryBranch>();
    branch->Repository = "Game";
    branch->ParentBranch = "main";
    branch->NewBranch = "release";
    branch->ChangeListId = 1;
    controller_->AddRequest(branch);
    auto fileServer = std::make_shared<tavrin::TavrinDC::RequestCreateFSInfo>();
    tavrin::FileServerInfo info;
    info.Name = "FS-BERLIN";
    info.Endpoints = tavrin::NullableStringList{std::string("fs-berlin.studio.example:8669")};
    info.BackupServer = true;
    fileServer->Info = info;
    fileServer->Password = "Berlin.Pass-1";
    controller_->AddRequest(fileServer);
    if (!QTest::qWaitFor([&] { return branch->Completed() && fileServer->Completed(); }, 60000))
      return Fail(error, "no branch or file server");
    if (!AddUsersAndGroups()) return Fail(error, "the sample users and groups were not created");
    // The administration views read the process-wide controller.
    tavrin::TavrinDC::SetInstance(controller_.get());
    tavrin::RepositoryMap map("Game-main");
    map.Entries->push_back(tavrin::RepositoryMap::Entry{"/", "Game", "main"});
    bool created = false;
    controller_->CreateWorkspace(kWorkspace, folder.toStdString() + "/" + kWorkspace, map, std::nullopt, std::nullopt,
                                 nullptr, [&] { created = true; });
    if (!QTest::qWaitFor([&] { return created; }, 60000) || !controller_->GetWorkspace(kWorkspace))
      return Fail(error, "the sample workspace was not created");
    // The gallery sets the scene through the same reader the views are given, by requests.
    if (!FillWorkspace(*controller_->GetWorkspace(kWorkspace), folder.toStdString() + "/" + kWorkspace))
      return Fail(error, "the sample workspace could not be filled");
    return true;
  }

  // A main window that has seen the workspace load (the controller loads it again) and shows it
  // with nothing running.
  tavrin::MainWindow* MakeWindow() {
    auto* window = new tavrin::MainWindow(controller_.get());
    auto reload = std::make_shared<tavrin::TavrinDC::RequestReloadWorkspace>();
    reload->WorkspaceName = kWorkspace;
    controller_->AddRequest(reload);
    window->UpdateTitleStatusConnected();
    window->UpdateConnectionMenuUI(true);
    const QString online = QString::fromStdString(
        tavrin::UIText::GetByKey("MainWindow_WorkspaceStatus_Label_Format", std::string("Online")));
    auto* status = window->findChild<QLabel*>(QStringLiteral("tbWorkspaceStatus"));
    // The window selects the workspace loaded again; then the engine serves what it queued.
    std::shared_ptr<tavrin::WorkspaceReader> workspace;
    const bool selected = QTest::qWaitFor(
        [&] {
          workspace = controller_->GetWorkspace(kWorkspace);
          return reload->Completed() && window->SelectedWorkspace() == kWorkspace && workspace;
        },
        kSettleBoundMs);
    if (!selected || !WaitUntilServed(*workspace) ||
        !QTest::qWaitFor([&] { return !workspace->GetCurrentRequestStatus() && status->text() == online; },
                         kSettleBoundMs)) {
      unsettled_ = true;
      return window;
    }
    // The counted headers of the workspace changes as the settled model has them (the window's
    // own refresh of them follows a timer).
    if (auto* changes = window->findChild<tavrin::UCTabWorkspaceChanges*>(QStringLiteral("ucWorkspaceChanges")))
      changes->UpdateReconcileTabItemNames(workspace);
    // The tree with its folders open two levels down.
    if (tavrin::InDepthWorkspaceView* tree = window->InDepthView(kWorkspace)) {
      for (int level = 0; level < 2; ++level) {
        std::vector<tavrin::WorkspaceView::DirectoryView*> rows{tree->RootDirectoryView()};
        for (std::size_t i = 0; i < rows.size(); ++i)
          for (auto& [key, child] : rows[i]->SubDirectories) {
            child->IsExpanded = true;
            rows.push_back(child.get());
          }
        tree->UpdateUI();
      }
    }
    return window;
  }

  // True once, after a window whose workspace did not settle within the bound.
  bool TakeUnsettled() { return std::exchange(unsettled_, false); }

  // The main window with its tree's menu open on a file opened for edit (one picture of both).
  QWidget* MakeMenuShot() {
    std::unique_ptr<tavrin::MainWindow> window(MakeWindow());
    window->resize(1280, 860);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) return new QLabel();
    auto* label = new QLabel();
    tavrin::InDepthWorkspaceView* tree = window->InDepthView(kWorkspace);
    auto workspace = controller_->GetWorkspace(kWorkspace);
    if (!tree || !workspace) return label;
    tree->RequestGotoWorkspaceFile(workspace->GetWorkspaceFileByWUID(tavrin::Utils::GenerateUID("/Source/game.cpp")));
    QTest::qWait(100);
    tree->UpdateContextMenuForSelection();
    QMenu* menu = tree->ContextMenu();
    const QModelIndex row = tree->selectionModel()->currentIndex();
    const QPoint at = tree->viewport()->mapTo(window.get(), tree->visualRect(row).center());
    QPixmap shot = window->grab();
    if (menu) {
      menu->popup(window->mapToGlobal(at));
      QTest::qWait(100);
      QPainter painter(&shot);
      painter.drawPixmap(at, menu->grab());
      menu->close();
    }
    label->setPixmap(shot);
    label->resize(shot.deviceIndependentSize().toSize());
    return label;
  }

  // The sync-to-revision window for the workspace's root and two files.
  QWidget* MakeGetRevision() {
    auto* dialog = new tavrin::GetRevision();
    auto request = std::make_shared<tavrin::RequestSyncToRevision>();
    request->DirectoryWUIDs = {0};
    request->FileWUIDs = {tavrin::Utils::GenerateUID("/Source/game.cpp"),
                          tavrin::Utils::GenerateUID("/Docs/readme.md")};
    dialog->Init(controller_->GetWorkspace(kWorkspace), request);
    return dialog;
  }

  // The move window of a file of the workspace.
  QWidget* MakeMoveRenameFile() {
    auto* dialog = new tavrin::MoveRenameFile();
    auto workspace = controller_->GetWorkspace(kWorkspace);
    dialog->Init(
        nullptr,
        workspace ? workspace->GetWorkspaceFileByWUID(tavrin::Utils::GenerateUID("/Source/game.cpp")) : nullptr,
        workspace);
    return dialog;
  }

  // The main window at its change lists, each expanded, the one with the edit selected.
  tavrin::MainWindow* MakeChangeListsWindow() {
    tavrin::MainWindow* window = MakeWindow();
    auto* tabs = window->findChild<QTabWidget*>(QStringLiteral("theTabControl"));
    tabs->setCurrentWidget(window->findChild<QWidget*>(QStringLiteral("TabChangeLists")));
    tavrin::ChangeListsView_UC* host = window->ChangeListView(kWorkspace);
    tavrin::ChangeListsView* view = host ? host->View() : nullptr;
    if (!view) return window;
    window->show();
    view->UpdateUI();
    for (auto* row : std::vector<tavrin::ChangeListsView::ChangeListsBaseViewItem*>(view->VisibleItems()))
      if (auto* changeList = row->AsChangeList(); changeList && !changeList->IsExpanded && changeList->FileCount > 0)
        changeList->ToggleButton_Click();
    const auto workspace = controller_->GetWorkspace(kWorkspace);
    const auto holder = workspace
                            ? workspace->CopyWorkspaceCLContainingFile(tavrin::Utils::GenerateUID("/Source/game.cpp"))
                            : std::nullopt;
    if (holder)
      if (auto* row = view->FindChangeListRow(holder->Id)) view->SelectRow(row);
    QTest::qWait(100);
    return window;
  }

  // The main window at its workspace changes with one live-reconcile page forward, every folder
  // of that page open.
  tavrin::MainWindow* MakeWorkspaceChangesWindow(int page) {
    tavrin::MainWindow* window = MakeWindow();
    auto* tabs = window->findChild<QTabWidget*>(QStringLiteral("theTabControl"));
    tabs->setCurrentWidget(window->findChild<QWidget*>(QStringLiteral("TabChangeLists")));
    auto* changes = window->findChild<tavrin::UCTabWorkspaceChanges*>(QStringLiteral("ucWorkspaceChanges"));
    if (!changes) return window;
    changes->ReconcileTabs()->setCurrentIndex(page);
    if (tavrin::ReconcileWorkspaceView* view = changes->ReconcileViewsShown()[static_cast<std::size_t>(page)]) {
      for (bool opened = true; opened;) {
        view->UpdateUI();
        opened = false;
        for (auto* row : view->VisibleItems())
          if (auto* directory = row->AsDirectory(); directory && !directory->IsExpanded)
            opened = directory->IsExpanded = true;
      }
    }
    return window;
  }

  // The window with its pop-up (a menu, the attachments) drawn where it opened: a grab of a window
  // leaves its pop-ups out. The window goes; the picture stays.
  static QWidget* WithPopup(QWidget* window, QWidget* popup) {
    QPixmap shot = window->grab();
    if (popup && popup->isVisible()) {
      QPainter painter(&shot);
      painter.drawPixmap(window->mapFromGlobal(popup->mapToGlobal(QPoint(0, 0))), popup->grab());
    }
    if (popup) popup->hide();
    delete window;
    auto* picture = new QLabel();
    picture->setPixmap(shot);
    picture->resize(shot.size());
    return picture;
  }

  QWidget* MakeChangeListsMenu() {
    tavrin::MainWindow* window = MakeChangeListsWindow();
    tavrin::ChangeListsView_UC* host = window->ChangeListView(kWorkspace);
    tavrin::ChangeListsView* view = host ? host->View() : nullptr;
    if (!view) return window;
    // The menu of the edited file's row: its compare, revert and lock items with the rest.
    for (auto* row : view->VisibleItems())
      if (auto* file = row->AsFile(); file && file->File && file->File->Name() == "/Source/game.cpp")
        view->SelectRow(row);
    view->UpdateContextMenuForSelection();
    QMenu* menu = view->ContextMenu();
    const auto selected = view->SelectedRows();
    const QRect row =
        selected.empty() ? QRect() : view->visualRect(view->model()->index(view->IndexOfRow(selected.front()), 0));
    menu->popup(view->viewport()->mapToGlobal(row.center()));
    QTest::qWait(100);
    return WithPopup(window, menu);
  }

  QWidget* MakeChangeListsAttachments() {
    tavrin::MainWindow* window = MakeChangeListsWindow();
    tavrin::ChangeListsView_UC* host = window->ChangeListView(kWorkspace);
    if (!host) return window;
    if (auto* button = host->findChild<QPushButton*>(QStringLiteral("btnAttachments"))) button->click();
    QTest::qWait(150);
    return WithPopup(window, host->findChild<QWidget*>(QStringLiteral("attachmentPopup")));
  }

  // The main window at its stashes, the newest expanded and one of its files selected.
  tavrin::MainWindow* MakeStashWindow() {
    tavrin::MainWindow* window = MakeWindow();
    auto* tabs = window->findChild<QTabWidget*>(QStringLiteral("theTabControl"));
    tabs->setCurrentWidget(window->findChild<QWidget*>(QStringLiteral("tabStashes")));
    tavrin::StashViewUC* panel = window->StashView(kWorkspace);
    tavrin::StashView* view = panel ? panel->View() : nullptr;
    if (!view) return window;
    window->show();
    view->UpdateUI();
    if (!view->VisibleItems().empty())
      if (auto* stash = view->VisibleItems().front()->AsStash()) {
        stash->ToggleButton_Click();
        if (view->VisibleItems().size() > 1) view->SelectRow(view->VisibleItems()[1]);
      }
    QTest::qWait(100);
    return window;
  }

  QWidget* MakeStashFilters() {
    tavrin::MainWindow* window = MakeStashWindow();
    tavrin::StashViewUC* panel = window->StashView(kWorkspace);
    if (!panel) return window;
    if (auto* button = panel->findChild<QPushButton*>(QStringLiteral("btnFilters"))) button->click();
    QTest::qWait(150);
    return WithPopup(window, panel->findChild<QWidget*>(QStringLiteral("filterPopup")));
  }

  // The revisions of the workspace's stash.
  QWidget* MakeStashRevisions() {
    auto* window = new tavrin::StashRevisionsWnd();
    const auto workspace = controller_->GetWorkspace(kWorkspace);
    std::shared_ptr<const tavrin::StashChangeList> newest;
    if (workspace)
      for (const auto& stash : workspace->Stashes().GetAllLocalStashes())
        if (!stash->IsChangeListRevision && (!newest || stash->NumRevisions() > newest->NumRevisions())) newest = stash;
    window->Initialize(newest, workspace);
    return window;
  }

  // The main window at one of its side tabs; the history and the ignore rules show the file with
  // the edit.
  tavrin::MainWindow* MakeSideTabWindow(const char* tab) {
    tavrin::MainWindow* window = MakeWindow();
    auto* tabs = window->findChild<QTabWidget*>(QStringLiteral("theTabControl"));
    tabs->setCurrentWidget(window->findChild<QWidget*>(QString::fromLatin1(tab)));
    const auto workspace = controller_->GetWorkspace(kWorkspace);
    const std::uint64_t file = tavrin::Utils::GenerateUID("/Source/game.cpp");
    if (workspace) {
      window->findChild<tavrin::UCTabHistory*>(QStringLiteral("ucHistoryTab"))
          ->OnWorkspaceFileSelected(workspace, file);
      window->findChild<tavrin::UCTabIgnoreRules*>(QStringLiteral("ucTabIgnoreRules"))
          ->OnWorkspaceFileSelected(workspace, file);
    }
    return window;
  }

  // The submit dialog on the change list with the edit.
  QWidget* MakeSubmitDialog() {
    auto* dialog = new tavrin::SubmitChangeList();
    const auto workspace = controller_->GetWorkspace(kWorkspace);
    const auto holder = workspace
                            ? workspace->CopyWorkspaceCLContainingFile(tavrin::Utils::GenerateUID("/Source/game.cpp"))
                            : std::nullopt;
    if (holder) dialog->Init(workspace, *holder, std::nullopt, false);
    return dialog;
  }

 private:
  static constexpr int kSettleBoundMs = kSettleBoundSeconds * 1000;

  // Waits, bounded, until the worker has served what is queued on the workspace now, at either
  // priority: the refresh the window's selection asked for, and the reconcile of the whole folder
  // that a workspace queues at low priority once it has logged in after its start. A normal
  // request runs only after that point, and a low-priority one it queues from the worker runs
  // behind that reconcile.
  static bool WaitUntilServed(tavrin::WorkspaceReader& workspace) {
    auto last = std::make_shared<tavrin::RequestInvoke>(
        [](tavrin::Workspace&) -> std::shared_ptr<const tavrin::TavrinResult> { return nullptr; });
    workspace.AddRequest(std::make_shared<tavrin::RequestInvoke>(
        [last](tavrin::Workspace& engine) -> std::shared_ptr<const tavrin::TavrinResult> {
          engine.AddLowPriorityRequest(last);
          return nullptr;
        }));
    return QTest::qWaitFor([&] { return last->Completed(); }, kSettleBoundMs);
  }

  // Runs the request on the workspace; true when it ended well.
  static bool Run(tavrin::WorkspaceReader& workspace, std::shared_ptr<tavrin::Request> request) {
    workspace.AddRequest(request);
    if (!QTest::qWaitFor([&] { return request->Completed(); }, 60000)) return false;
    const auto result = request->Result();
    return !result || result->Code == tavrin::ResultCode::Ok;
  }

  // Files on the server and work pending in the workspace, for the tree to show: an import
  // submitted, a file one revision behind the latest, one changed and one gone on disk, then a
  // file opened for edit, one locked, one marked for delete, one new file marked for add and one
  // only on disk.
  bool FillWorkspace(tavrin::WorkspaceReader& workspace, const std::string& folder) {
    const auto fileServer = server_.DefaultFileServer();
    if (!fileServer) return false;
    tavrin::WorkspaceDesc::PreferredEndpoint primary;
    primary.FSName = "FS-DEFAULT";
    primary.Endpoint = "127.0.0.1:" + std::to_string(fileServer->ListeningPort());
    if (!workspace.SetFSPreferredEndpoints(primary, std::nullopt)) return false;
    auto write = [&](const std::string& path) {
      std::filesystem::create_directories(std::filesystem::path(folder + path).parent_path());
      std::ofstream(folder + path) << "sample " << path << "\n";
      return tavrin::Utils::GenerateUID(path);
    };
    auto reconcile = [&] {
      return Run(workspace,
                 std::make_shared<tavrin::RequestReconcileDirectory>(workspace.WorkspacePath(), true, false));
    };
    auto import = std::make_shared<tavrin::RequestMarkForAdd>();
    for (const char* path : {"/Art/Models/hero.fbx", "/Art/Textures/hero_diffuse.png", "/Art/Textures/hero_normal.png",
                             "/Docs/readme.md", "/Source/game.cpp", "/Source/main.cpp", "/Source/render.cpp"})
      import->FileWUIDs.push_back(write(path));
    import->Description = "Initial import";
    if (!reconcile() || !Run(workspace, import)) return false;
    auto imported = workspace.CopyWorkspaceCLContainingFile(import->FileWUIDs.front());
    if (!imported) return false;
    auto submit = std::make_shared<tavrin::RequestSubmitWorkspaceCL>();
    submit->ChangeList = imported->CloneMe();
    submit->Description = "Initial import";
    if (!Run(workspace, submit)) return false;
    // A second revision of one texture, which the workspace then goes back from.
    if (!Run(workspace, std::make_shared<tavrin::RequestRefreshWorkspace>())) return false;
    const std::uint64_t first = workspace.GetGreatestKnownChangeListIdNotAbove(workspace.Settings().MostRecentCLID);
    auto sharper = std::make_shared<tavrin::RequestMarkForEdit>();
    sharper->FileWUIDs = {tavrin::Utils::GenerateUID("/Art/Textures/hero_normal.png")};
    sharper->Description = "Sharper normals";
    if (!Run(workspace, sharper)) return false;
    std::ofstream(folder + "/Art/Textures/hero_normal.png") << "sharper normals\n";
    auto sharperCL = workspace.CopyWorkspaceCLContainingFile(sharper->FileWUIDs.front());
    if (!sharperCL) return false;
    auto submitSharper = std::make_shared<tavrin::RequestSubmitWorkspaceCL>();
    submitSharper->ChangeList = sharperCL->CloneMe();
    submitSharper->Description = "Sharper normals";
    if (!Run(workspace, submitSharper) || !Run(workspace, std::make_shared<tavrin::RequestRefreshWorkspace>()))
      return false;
    auto back = std::make_shared<tavrin::RequestSyncToRevision>();
    back->FileWUIDs = sharper->FileWUIDs;
    back->ChangeListId = first;
    back->Force = true;
    if (!Run(workspace, back)) return false;
    // A file changed on disk and one gone from it.
    std::ofstream(folder + "/Source/main.cpp") << "sample main, changed\n";
    std::filesystem::remove(folder + "/Source/render.cpp");

    auto edit = std::make_shared<tavrin::RequestMarkForEdit>();
    edit->FileWUIDs = {tavrin::Utils::GenerateUID("/Source/game.cpp")};
    edit->Description = "Faster rendering";
    auto lock = std::make_shared<tavrin::RequestLock>();
    lock->FileWUIDs = {tavrin::Utils::GenerateUID("/Docs/readme.md")};
    auto remove = std::make_shared<tavrin::RequestMarkForDelete>();
    remove->FileWUIDs = {tavrin::Utils::GenerateUID("/Art/Models/hero.fbx")};
    remove->Description = "Faster rendering";
    auto add = std::make_shared<tavrin::RequestMarkForAdd>();
    add->FileWUIDs = {write("/Source/audio.cpp")};
    add->Description = "Sound";
    write("/Source/notes.txt");
    if (!(Run(workspace, edit) && Run(workspace, lock) && Run(workspace, remove) && reconcile() && Run(workspace, add)))
      return false;
    // A local stash of the change list with the edit, in two revisions.
    const auto holder = workspace.CopyWorkspaceCLContainingFile(tavrin::Utils::GenerateUID("/Source/game.cpp"));
    if (!holder) return false;
    std::string guid = tavrin::NewGuidString();
    for (const char* description : {"Faster rendering, a first try", "Faster rendering #review culling too"}) {
      std::ofstream(folder + "/Source/game.cpp") << "sample /Source/game.cpp\n" << description << "\n";
      auto stash = std::make_shared<tavrin::RequestStashChangeList>();
      stash->SourceChangeList = holder->CloneMe();
      stash->Description = description;
      stash->Local = true;
      stash->TargetStashGUID = guid;
      stash->Owners = {tavrin::TavrinStringExtension::TavrinHashCode("alice")};
      if (!Run(workspace, stash)) return false;
      // The second is a new revision of the stash the first made.
      for (const auto& made : workspace.Stashes().GetAllLocalStashes())
        if (made->GUID && !made->IsChangeListRevision) guid = *made->GUID;
    }
    return true;
  }

  // Two groups, one with write access to "Game"/"main", and two users in them.
  bool AddUsersAndGroups() {
    std::vector<std::shared_ptr<tavrin::Request>> requests;
    for (const char* name : {"Artists", "Writers"}) {
      auto group = std::make_shared<tavrin::TavrinDC::RequestCreateUserGroup>();
      group->GroupName = name;
      requests.push_back(group);
    }
    for (const auto& [name, group] : {std::pair{"bob.smith", "Artists"}, std::pair{"carol", "Writers"}}) {
      auto user = std::make_shared<tavrin::TavrinDC::RequestCreateUser>();
      user->UserName = name;
      user->LoginName = std::string(name) + "@example.com";
      user->AuthenticationMethod = "Password";
      user->Password = "Sample.Pass-2";
      user->PrimaryGroup = "Admin";
      user->Groups = {group};
      requests.push_back(user);
    }
    auto access = std::make_shared<tavrin::TavrinDC::RequestSetBranchAccess>();
    access->Group = "Writers";
    access->Repository = "Game";
    access->Branch = "main";
    access->Level = tavrin::AccessLevel::Write;
    requests.push_back(access);
    requests.push_back(std::make_shared<tavrin::TavrinDC::RequestGetUserDatabase>());
    for (const auto& request : requests) controller_->AddRequest(request);
    return QTest::qWaitFor([&] { return requests.back()->Completed(); }, 60000);
  }

  static bool Fail(std::string& error, const char* reason) {
    error = reason;
    return false;
  }

  tavrin::HostedServer server_;
  tavrin::QtControllerViews views_;
  std::unique_ptr<tavrin::TavrinDC> controller_;
  bool unsettled_ = false;
};

// A progress window's bar eases toward its request's share done, a step each refresh: true once
// it is within a percent of it, from where it shows the same whole percentage; false when the
// bound passed first. True at once for any other window.
bool ProgressSettled(QWidget* window) {
  auto* progress = qobject_cast<tavrin::RequestProgressDialog*>(window);
  const std::shared_ptr<tavrin::Request> shown = progress ? progress->ShownRequest() : nullptr;
  if (!shown || shown->Total.load() <= 0) return true;
  const double target = 100.0 * shown->Current.load() / shown->Total.load();
  return QTest::qWaitFor([&] { return target - progress->BarValue() < 1.0; },
                         ConnectedSample::kSettleBoundSeconds * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ui_screenshots <folder>\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const QString root = QString::fromLocal8Bit(argv[1]);
  // Settings of the screenshots' own (themes, languages) stay out of the user's folder.
  // Both start empty: a sample server left by an earlier run already has its administrator.
  const QString appData = QDir(root).absoluteFilePath(QStringLiteral(".appdata"));
  QDir(appData).removeRecursively();
  QDir(QDir(root).absoluteFilePath(QStringLiteral(".sample"))).removeRecursively();
  QDir().mkpath(appData);
  std::string error;
  if (!tavrin::Utils::SetApplicationDataPathPathOverride(appData.toStdString(), error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
  tavrin::LocalizationSubscription::SetDispatcher(&tavrin::QtDispatcher::Instance());
  tavrin::SharedDataContext::Instance().Initialize();

  ConnectedSample sample;
  if (!sample.Start(QDir(root).absoluteFilePath(QStringLiteral(".sample")), error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::vector<tavrin::GalleryWindow> windows = tavrin::SharedDialogGallery();
  // The desktop client's main window, not connected and connected with a workspace.
  windows.push_back({"MainWindow", [] { return new tavrin::MainWindow(); }});
  windows.push_back({"MainWindowConnected", [&sample] { return sample.MakeWindow(); }});
  windows.push_back({"InDepthWorkspaceViewMenu", [&sample] { return sample.MakeMenuShot(); }});
  // The gallery's sync and move windows have no workspace; these show the sample's.
  std::erase_if(windows,
                [](const tavrin::GalleryWindow& w) { return w.Name == "GetRevision" || w.Name == "MoveRenameFile"; });
  windows.push_back({"GetRevision", [&sample] { return sample.MakeGetRevision(); }});
  windows.push_back({"MoveRenameFile", [&sample] { return sample.MakeMoveRenameFile(); }});
  // Its change lists with pending work, their menu, the attachments pop-up and the submit dialog.
  windows.push_back({"MainWindowChangeLists", [&sample] { return sample.MakeChangeListsWindow(); }});
  windows.push_back({"ChangeListsViewMenu", [&sample] { return sample.MakeChangeListsMenu(); }});
  windows.push_back({"ChangeListsViewAttachments", [&sample] { return sample.MakeChangeListsAttachments(); }});
  windows.push_back({"SubmitChangeListConnected", [&sample] { return sample.MakeSubmitDialog(); }});
  // Its stashes, their filters and a stash's revisions.
  windows.push_back({"MainWindowStashes", [&sample] { return sample.MakeStashWindow(); }});
  windows.push_back({"StashViewFilters", [&sample] { return sample.MakeStashFilters(); }});
  windows.push_back({"StashRevisionsWnd", [&sample] { return sample.MakeStashRevisions(); }});
  // The history, ignore-rules and repository-links tabs over the sample workspace.
  windows.push_back({"MainWindowHistory", [&sample] { return sample.MakeSideTabWindow("TabHistory"); }});
  windows.push_back({"MainWindowIgnoreRules", [&sample] { return sample.MakeSideTabWindow("TabIgnoreRules2"); }});
  windows.push_back({"MainWindowRepositoryLinks", [&sample] { return sample.MakeSideTabWindow("TabRepositories"); }});
  // Its workspace changes with the counted headers, and each live-reconcile page with its rows.
  const char* const reconcilePages[] = {"MainWindowWorkspaceChanges", "LiveReconcileModified", "LiveReconcileExtra",
                                        "LiveReconcileMissing", "LiveReconcileNotLatest"};
  for (int page = 0; page < 5; ++page)
    windows.push_back({reconcilePages[page], [&sample, page] { return sample.MakeWorkspaceChangesWindow(page); }});
  for (auto& window : tavrin::DeskServer::HostWindowGallery()) windows.push_back(std::move(window));
  int written = 0;
  for (const char* culture : {"en-US", "ja-JP"}) {
    std::optional<std::string> normalized;
    tavrin::LocalizationRuntime::TryApplyCultureOverride(std::string(culture), normalized, error);
    for (const auto& theme : tavrin::Themes::GetAvailableThemes()) {
      tavrin::Themes::SetTheme(theme, false);
      const QString folder = QDir(root).absoluteFilePath(QString("%1/%2").arg(culture, QString::fromStdString(theme)));
      QDir().mkpath(folder);
      for (const auto& entry : windows) {
        QWidget* window = entry.Make();
        if (sample.TakeUnsettled()) {
          std::fprintf(stderr, "%s (%s, %s): the sample workspace did not settle within %d s\n", entry.Name.c_str(),
                       culture, theme.c_str(), ConnectedSample::kSettleBoundSeconds);
          delete window;
          return 1;
        }
        window->show();
        QTest::qWait(150);  // layouts settle
        if (!ProgressSettled(window)) {
          std::fprintf(stderr, "%s (%s, %s): the progress bar did not reach its request's progress within %d s\n",
                       entry.Name.c_str(), culture, theme.c_str(), ConnectedSample::kSettleBoundSeconds);
          delete window;
          return 1;
        }
        const QString file = QDir(folder).absoluteFilePath(QString::fromStdString(entry.Name) + ".png");
        if (!window->grab().save(file)) {
          std::fprintf(stderr, "cannot write %s\n", file.toLocal8Bit().constData());
          return 1;
        }
        ++written;
        delete window;
      }
    }
  }
  std::printf("%d screenshots in %s\n", written, root.toLocal8Bit().constData());
  return 0;
}
