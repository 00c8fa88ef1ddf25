// The controller's workspaces: loaded at connect for the signed-in user and server, created and
// removed from the user-interface thread, reloaded (32) and shut down (33) on the worker.
//
// A workspace taken out of the list is not destroyed at once: it ends on its own worker after the
// requests queued on it (delete, terminate), so it waits among the retired ones until its worker
// says it is terminating; the controller's worker then joins it. The shutdown joins the rest.
#include <algorithm>
#include <chrono>

#include "Common/files/UtilsWorkspaces.h"
#include "Common/text/Text.h"
#include "TavrinSCM/NameComparison.h"
#include "UI/Controller/TavrinDC.h"
#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceReaderAdapter.h"

namespace tavrin {

namespace {

// How long a reload waits for the old object to finish what was queued on it before it stops it.
constexpr auto kReloadDrainWait = std::chrono::seconds(10);

}  // namespace

// Copies the connection state under a single hold of stateLock_, so the endpoint, user key and
// certificate settings in one result belong together. InitialRequest is not set here;
// CreateWorkspace adds its own.
WorkspaceInitializationParams TavrinDC::WorkspaceParams() const {
  WorkspaceInitializationParams params;
  std::lock_guard guard(stateLock_);
  params.ServerEndpoint = serverEndpoint_;
  params.UserKey = userKey_;
  params.LoginNameOverride = loginName_;
  params.ServerCertificateSha256Thumbprint = serverThumbprint_;
  params.ClientCertificate = clientCertificate_;
  params.ServerMustProvideTrustedCertificate = serverMustProvideTrustedCertificate_;
  return params;
}

// The shared pointer kept here lets the object outlive its removal from workspaces_ while its
// queued requests still run. ReapRetiredWorkspaces releases it.
void TavrinDC::Retire(std::shared_ptr<Workspace> workspace) {
  std::lock_guard guard(workspacesLock_);
  retired_.push_back(std::move(workspace));
}

// With `all` false it takes only the workspaces that report terminating; with `all` true it takes
// every retired one. If one of three is terminating, the first form shuts down one and leaves two
// for a later call.
void TavrinDC::ReapRetiredWorkspaces(bool all) {
  std::vector<std::shared_ptr<Workspace>> ending;
  {
    std::lock_guard guard(workspacesLock_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (all || (*it)->IsTerminating()) {
        ending.push_back(std::move(*it));
        // erase returns the iterator to the next element, so only the other branch advances;
        // advancing here too would skip an entry.
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Shutdown runs after workspacesLock_ is released, so other threads can use the lists while a
  // workspace ends.
  for (auto& workspace : ending) workspace->Shutdown();
}

// The copied shared pointers let callers walk the result without the lock, and keep each object
// alive even if it leaves the list meanwhile.
std::vector<std::shared_ptr<Workspace>> TavrinDC::LoadedWorkspaces() const {
  std::lock_guard guard(workspacesLock_);
  std::vector<std::shared_ptr<Workspace>> out;
  for (const auto& entry : workspaces_) out.push_back(entry.workspace);
  return out;
}

void TavrinDC::UnloadWorkspaces() {
  std::vector<WorkspaceEntry> loaded;
  {
    std::lock_guard guard(workspacesLock_);
    // The swap empties the list in one step, so lookups find none of these workspaces once the
    // first shutdown begins. Shutdown and the event handlers then run without the lock; a handler
    // may call GetWorkspace, which takes it.
    loaded.swap(workspaces_);
  }
  for (auto& entry : loaded) {
    const std::string name = entry.workspace->Name();
    entry.workspace->Shutdown();
    OnWorkspaceRemoved.Raise(name);
  }
}

// Searches only the loaded list, comparing the exact name, so a retired workspace gives null just
// as an unknown name does.
std::shared_ptr<WorkspaceReader> TavrinDC::GetWorkspace(const std::string& name) const {
  std::lock_guard guard(workspacesLock_);
  for (const auto& entry : workspaces_)
    if (entry.workspace->Name() == name) return ReaderOf(entry.workspace);
  return nullptr;
}

std::vector<std::shared_ptr<WorkspaceReader>> TavrinDC::Workspaces() const {
  std::vector<std::shared_ptr<WorkspaceReader>> readers;
  for (const auto& workspace : LoadedWorkspaces()) readers.push_back(ReaderOf(workspace));
  return readers;
}

// Finding and removing happen under one lock, so when two callers ask for the same entry, only one
// gets it and the other gets nothing. The entry carries its start parameters, which a reload uses
// again.
std::optional<TavrinDC::WorkspaceEntry> TavrinDC::TakeWorkspace(const std::string& name) {
  std::lock_guard guard(workspacesLock_);
  auto it = std::find_if(workspaces_.begin(), workspaces_.end(),
                         [&](const WorkspaceEntry& entry) { return entry.workspace->Name() == name; });
  if (it == workspaces_.end()) return std::nullopt;
  WorkspaceEntry entry = std::move(*it);
  workspaces_.erase(it);
  return entry;
}

// Starts each stored description whose owner matches the user or login name, ignoring case
// ("Alice" matches "alice"), and whose server GUID matches exactly. One that fails to start is
// logged and skipped, and the rest still load. The final event is raised even when nothing
// matched.
void TavrinDC::LoadWorkspacesForServer(const std::string& serverGuid) {
  const std::string user = UserName().value_or("");
  const std::string login = LoginName().value_or("");
  const auto info = ServerInfo();
  for (auto& desc : Utils::GetAllWorkspacesDescriptions<WorkspaceDesc>()) {
    const std::string owner = desc->Username.value_or("");
    const bool mine = (!user.empty() && NameComparison::EqualsIgnoreCase(owner, user)) ||
                      NameComparison::EqualsIgnoreCase(owner, login);
    if (!mine || desc->ServerGUID.value_or("") != serverGuid) continue;
    // A map changed on the server replaces the workspace's copy, unless the user customised it.
    if (desc->RepositoryMap && !desc->RepositoryMap->Custom && info && info->RepositoryMaps &&
        desc->RepositoryMap->Name) {
      for (const auto& [mapName, serverMap] : *info->RepositoryMaps) {
        if (mapName != *desc->RepositoryMap->Name) continue;
        if (!serverMap.IsSameAs(*desc->RepositoryMap)) {
          desc->RepositoryMap = serverMap;
          // Both changes are made to the description before Initialize receives it, so the
          // workspace starts with the new map and the reset request together.
          desc->HardResetRequested = true;
        }
        break;
      }
    }
    const std::string name = desc->Name.value_or("");
    WorkspaceEntry entry{std::make_shared<Workspace>(), WorkspaceParams()};
    TavrinResult started = entry.workspace->Initialize(*desc, entry.params);
    if (!started.Succeeded()) {
      log_->Error("The workspace " + name + " could not be started: " + started.ToString());
      continue;
    }
    {
      // An entry is listed only after Initialize succeeded, so a failed workspace never shows up
      // in lookups. The lock ends before the event is raised.
      std::lock_guard guard(workspacesLock_);
      workspaces_.push_back(std::move(entry));
    }
    DiagLogExtensions::DiagInfo(log_, DiagTextId::TavrinDC_Log_WorkspaceLoaded, name);
    OnWorkspaceAdded.Raise(name);
  }
  OnAllWorkspacesLoaded.Raise();
}

void TavrinDC::CreateWorkspace(const std::string& name, const std::string& location,
                               const std::optional<RepositoryMap>& map,
                               const std::optional<WorkspaceDesc::PreferredEndpoint>& primary,
                               const std::optional<WorkspaceDesc::PreferredEndpoint>& secondary, OwnerWindow owner,
                               std::function<void()> done) {
  // Serves the early returns only. It refers to `done`, which is moved into `closed` further down,
  // so it must not be called after that point.
  auto finish = [&done] {
    if (done) done();
  };
  std::string folder = location;
  // Turns a path such as C:\work\a into C:/work/a before it is stored in the description.
  std::replace(folder.begin(), folder.end(), '\\', '/');
  // The name becomes a file name: the same check as every other creator of workspaces.
  if (!Utils::IsWorkspaceNameAvailable(name)) {
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_CreateWorkspaceNameAlreadyInUse);
    return finish();
  }
  if (!map || !map->IsValid()) {
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_CreateWorkspaceInvalidRepositoryMap);
    return finish();
  }
  WorkspaceDesc desc;
  desc.Name = name;
  desc.Username = UserName();
  desc.ServerName = ServerName();
  desc.ServerGUID = ServerGUID();
  desc.WorkspacePath = folder;
  desc.RepositoryMap = *map;
  desc.PrimaryFS = primary;
  desc.SecondaryFS = secondary;
  DiagLogExtensions::DiagInfo(log_, DiagTextId::TavrinDC_Log_CreatedWorkspace, name);

  auto initial = std::make_shared<RequestRefreshWorkspace>();
  WorkspaceEntry entry{std::make_shared<Workspace>(), WorkspaceParams()};
  // The workspace and the `closed` callback share this one request object, which is how the
  // callback can later see whether it was cancelled.
  entry.params.InitialRequest = initial;
  TavrinResult started = entry.workspace->Initialize(desc, entry.params);
  if (!started.Succeeded()) {
    log_->Error("The workspace " + name + " could not be started: " + started.ToString());
    return finish();
  }
  // A separate pointer is needed because `entry` is moved into the list just below, while the
  // workspace is still used for saving and for the progress view.
  std::shared_ptr<Workspace> workspace = entry.workspace;
  {
    std::lock_guard guard(workspacesLock_);
    workspaces_.push_back(std::move(entry));
  }
  workspace->Save(Utils::GetWorkspaceDescriptionPath(name));
  // A temporary controller leaves the client settings alone, though the workspace's own
  // description has already been saved.
  if (!isTemporary_)
    settings_->AddWorkspace(desc.Username.value_or(""), desc.ServerName.value_or(""), desc.ServerGUID.value_or(""),
                            name);
  OnWorkspaceAdded.Raise(name);

  // Captures copies, since the view may call it after this function has returned. A cancelled
  // first refresh removes the new workspace again but keeps the local files, and `done` runs last.
  // Without views it runs at once.
  auto closed = [this, name, initial, done = std::move(done)] {
    if (initial->Cancel) RemoveWorkspaceByName(name, false);
    if (done) done();
  };
  if (views_)
    views_->ShowWorkspaceRequestProgress(owner, ReaderOf(workspace), initial, std::move(closed));
  else
    closed();
}

void TavrinDC::RemoveWorkspaceByName(const std::string& name, bool deleteLocalFiles) {
  std::optional<WorkspaceEntry> entry = TakeWorkspace(name);
  if (!entry) return;
  DiagLogExtensions::DiagInfo(log_, DiagTextId::TavrinDC_Log_RemovedWorkspace, name);
  Workspace& workspace = *entry->workspace;
  // The delete must be queued before the terminate, because the worker ends at the terminate and
  // would not reach anything behind it.
  workspace.AddRequest(std::make_shared<RequestDeleteWorkspace>(deleteLocalFiles));
  workspace.AddRequest(std::make_shared<RequestTerminate>());
  const WorkspaceDesc desc = workspace.Settings();
  Retire(entry->workspace);
  settings_->RemoveWorkspace(UserName(), ServerName(), desc.ServerGUID, name);
  OnWorkspaceRemoved.Raise(name);
}

// Replaces a loaded workspace with a new object built from the same settings and parameters; an
// unknown name does nothing. Listeners see a removal and then an addition. If the new object fails
// to start, only the removal is seen and the name stays out of the list.
void TavrinDC::ProcessRequestReloadWorkspace(RequestReloadWorkspace& request) {
  const std::string& name = request.WorkspaceName;
  std::optional<WorkspaceEntry> old = TakeWorkspace(name);
  if (!old) return;
  const WorkspaceDesc desc = old->workspace->Settings();
  auto terminate = std::make_shared<RequestTerminate>();
  old->workspace->AddRequest(terminate);
  OnWorkspaceRemoved.Raise(name);
  // Two objects of one workspace never work at once: the old one finishes what was queued before
  // the terminate (or is stopped after its current request), then the new one starts.
  const auto deadline = std::chrono::steady_clock::now() + kReloadDrainWait;
  // Polls every 20 ms, so about 500 times at most in the 10 seconds. The steady clock keeps the
  // limit right when the system time is changed.
  while (!old->workspace->IsTerminating() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  old->workspace->Shutdown();

  WorkspaceEntry entry{std::make_shared<Workspace>(), old->params};
  // The parameters of a workspace made by CreateWorkspace still hold its first refresh request,
  // which must not be handed to the new object again.
  entry.params.InitialRequest.reset();
  TavrinResult started = entry.workspace->Initialize(desc, entry.params);
  if (!started.Succeeded()) {
    log_->Error("The workspace " + name + " could not be started: " + started.ToString());
    return;
  }
  {
    std::lock_guard guard(workspacesLock_);
    workspaces_.push_back(std::move(entry));
  }
  DiagLogExtensions::DiagInfo(log_, DiagTextId::TavrinDC_Log_ReloadedWorkspace, name);
  OnWorkspaceAdded.Raise(name);
}

void TavrinDC::ProcessRequestShutdown(Request& request) {
  const std::vector<std::shared_ptr<Workspace>> loaded = LoadedWorkspaces();
  request.Current = 0;
  // The extra step lets progress begin above zero: with three workspaces Total is 4 and Current
  // goes 1, 2, 3, 4; with none it is 1 of 1.
  request.Total = static_cast<float>(loaded.size() + 1);
  request.Current = 1;
  for (const auto& workspace : loaded) {
    // The program is closing: the workspace's running request is cancelled rather than awaited.
    workspace->CancelCurrentRequest();
    workspace->Shutdown();
    request.Current = request.Current + 1.0f;
  }
}

}  // namespace tavrin
