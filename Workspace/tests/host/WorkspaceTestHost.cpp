// A workspace host for the workspace's crash tests. Usage:
//   tavrin_workspace_test_host <appdata> <server endpoint> <server SHA-256> <login> <workspace folder>
//                              <workspace name> <command> [options]
// The password is the first line of standard input (never an argument). The workspace is loaded
// from its saved description when there is one (else made with the map "/" -> Game/main), logged
// in, and one request is run; then the workspace shuts down. The failpoint named in
// TAVRIN_WORKSPACE_FAILPOINT (if any) is armed before the workspace starts. Commands:
//   sync [--clid <id>] [--force] [--keep-modified 0|1] [--only-cl] [--keep-absent] [--target <folder>]
//        sync the whole workspace to the change list (default: the newest the workspace knows)
//   refresh-sync   refresh, then sync the whole workspace to the newest change list
//   reconcile   reconcile the whole workspace
//   mark <add|edit|delete> <workspace path>...   mark the files in the default change list
//   revert <workspace path>...   revert the files
//   submit-cl <id>   refresh, then submit the workspace change list
//   create-session <id>   refresh, then create an advance-to-latest merge-resolution session for
//                         the workspace change list
//   apply-session <session id>   refresh, then apply the merge-resolution session
// Prints "ready" once logged in, then "result <code name> <code>" with the request's outcome.
// Exit code: 0 when the request succeeded, 1 when it failed, 2 for bad arguments or a start-up
// that did not finish (a failpoint ends the process with its own code).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/files/UtilsWorkspaces.h"
#include "Common/net/UtilsEndpoints.h"
#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceFailpoints.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

template <class Predicate>
bool WaitFor(Predicate predicate, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!predicate()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs the request on the workspace and waits for it.
std::shared_ptr<const TavrinResult> Run(Workspace& workspace, const std::shared_ptr<Request>& request) {
  workspace.AddRequest(request);
  if (!WaitFor([&] { return request->Completed(); }, std::chrono::seconds(600)))
    return std::make_shared<TavrinResult>(ResultCode::Timeout);
  auto result = request->Result();
  return result ? result : std::make_shared<TavrinResult>(ResultCode::Ok);
}

std::uint64_t NewestChangeList(const Workspace& workspace) {
  std::uint64_t newest = 0;
  for (const auto& link : workspace.Model().CopyListOfRepositoryLinks()) {
    const ChangeListArray lists = workspace.SubmittedChangeLists().CopyOf(*link);
    if (!lists.empty() && lists.back()) newest = std::max(newest, lists.back()->Id);
  }
  return newest;
}

std::shared_ptr<Request> MakeSync(const Workspace& workspace, const std::vector<std::string>& options) {
  auto sync = std::make_shared<RequestSyncToRevision>();
  sync->DirectoryWUIDs = {0};
  sync->ChangeListId = NewestChangeList(workspace);
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string& option = options[i];
    const bool hasValue = i + 1 < options.size();
    if (option == "--clid" && hasValue) {
      sync->ChangeListId = std::stoull(options[++i]);
    } else if (option == "--force") {
      sync->Force = true;
    } else if (option == "--keep-modified" && hasValue) {
      sync->KeepModified = options[++i] != "0";
    } else if (option == "--only-cl") {
      sync->OnlyFilesOfChangeList = true;
    } else if (option == "--keep-absent") {
      sync->RemoveAbsentFiles = false;
    } else if (option == "--target" && hasValue) {
      sync->TargetFolder = options[++i];
    } else {
      return nullptr;
    }
  }
  return sync;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::cerr << "usage: " << argv[0]
              << " <appdata> <server endpoint> <server SHA-256> <login> <workspace folder> <workspace name> <command>"
                 " [options]\n";
    return 2;
  }
  const std::string appData = argv[1];
  std::string error;
  if (!Utils::SetApplicationDataPathPathOverride(appData, error)) {
    std::cerr << error << "\n";
    return 2;
  }
  LogManager::Configure(appData + "/workspace-host.log", false);
  std::string password;
  std::getline(std::cin, password);
  const std::string login = argv[4];
  const std::string folder = argv[5];
  const std::string name = argv[6];
  const std::string command = argv[7];
  const std::vector<std::string> options(argv + 8, argv + argc);

  WorkspaceFailpoints::InstallFromEnvironment();

  std::unique_ptr<WorkspaceDesc> saved = Utils::GetWorkspaceDescription<WorkspaceDesc>(name);
  WorkspaceDesc settings;
  if (saved) {
    settings = std::move(*saved);
  } else {
    settings.Name = name;
    settings.Username = login;
    settings.ServerGUID = "workspace-test-host";
    settings.ServerName = "TEST";
    RepositoryMap map("Game-main");
    map.Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
    settings.RepositoryMap = map;
  }
  settings.WorkspacePath = folder;

  WorkspaceInitializationParams params;
  params.ServerEndpoint = argv[2];
  params.ServerCertificateSha256Thumbprint = std::string(argv[3]);
  params.LoginNameOverride = login;
  params.UserKey = Crypto::GenerateTavrinKey(password);
  params.WatchFiles = false;
  params.ReconcileOnStart = false;

  Workspace workspace;
  const TavrinResult started = workspace.Initialize(settings, params);
  if (!started.Succeeded()) {
    std::cout << "result " << ResultCodeName(started.Code) << " " << static_cast<std::uint32_t>(started.Code)
              << std::endl;
    return 2;
  }
  const bool ready =
      WaitFor([&] { return workspace.IsStartupDone() && workspace.LoginState() == 2; }, std::chrono::seconds(60)) &&
      WaitFor(
          [&] {
            for (const auto& link : workspace.Model().CopyListOfRepositoryLinks())
              if (!link->Session().branchInfo.has_value()) return false;
            return true;
          },
          std::chrono::seconds(60));
  if (!ready) {
    std::cout << "not ready" << std::endl;
    workspace.Shutdown();
    return 2;
  }
  std::cout << "ready" << std::endl;

  std::shared_ptr<Request> request;
  if (command == "sync") {
    request = MakeSync(workspace, options);
  } else if (command == "reconcile") {
    request = std::make_shared<RequestReconcileDirectory>(workspace.WorkspacePath(), true, false);
  }
  if (command == "refresh-sync" && options.empty()) {
    Run(workspace, std::make_shared<RequestRefreshWorkspace>());
    request = MakeSync(workspace, {});
  }
  std::vector<std::uint64_t> wuids;
  for (std::size_t i = command == "mark" ? 1 : 0; i < options.size(); ++i)
    wuids.push_back(Utils::GenerateUID(options[i]));
  if (command == "mark" && !options.empty()) {
    Run(workspace, std::make_shared<RequestRefreshWorkspace>());
    Run(workspace, std::make_shared<RequestReconcileDirectory>(workspace.WorkspacePath(), true, false));
    const auto defaultList = workspace.GetWorkspaceCL(0);
    auto mark = [&](auto request) {
      request->FileWUIDs = wuids;
      if (defaultList) request->TargetChangeList = defaultList->CloneMe();
      return request;
    };
    if (options[0] == "add") request = mark(std::make_shared<RequestMarkForAdd>());
    if (options[0] == "edit") request = mark(std::make_shared<RequestMarkForEdit>());
    if (options[0] == "delete") request = mark(std::make_shared<RequestMarkForDelete>());
  }
  if (command == "revert" && !options.empty()) {
    Run(workspace, std::make_shared<RequestRefreshWorkspace>());
    auto revert = std::make_shared<RequestRevert>();
    revert->FileWUIDs = wuids;
    request = revert;
  }
  // ---- Further commands of the workspace's requests go here ----
  // Submit: "submit-cl <id>" refreshes the workspace (its pending operations come from the server),
  // then submits the workspace change list.
  if (command == "submit-cl" && options.size() == 1) {
    Run(workspace, std::make_shared<RequestRefreshWorkspace>());
    std::uint64_t id = 0;
    if (WorkspaceCL::TryParseId(options[0], id)) {
      if (const auto changeList = workspace.GetWorkspaceCL(id)) {
        auto submit = std::make_shared<RequestSubmitWorkspaceCL>();
        submit->ChangeList = changeList->CloneMe();
        submit->Description = "submitted by the test host";
        request = submit;
      }
    }
  }
  // Merge resolution: "create-session <id>" refreshes the workspace, then opens an
  // advance-to-latest session for the workspace change list.
  if (command == "create-session" && options.size() == 1) {
    Run(workspace, std::make_shared<RequestRefreshWorkspace>());
    auto create = std::make_shared<RequestCreateMergeResolutionSession>();
    create->SourceType = static_cast<std::int32_t>(MergeResolutionSessionSourceType::AdvanceToLatest);
    if (WorkspaceCL::TryParseId(options[0], create->WorkspaceCLId)) request = create;
  }
  // "apply-session <session id>" refreshes the workspace, then applies the merge-resolution session.
  if (command == "apply-session" && options.size() == 1) {
    Run(workspace, std::make_shared<RequestRefreshWorkspace>());
    auto apply = std::make_shared<RequestApplyMergeResolutionSession>();
    if (const auto id = Guid::Parse(options[0])) {
      apply->SessionId = *id;
      request = apply;
    }
  }
  if (!request) {
    std::cerr << "unknown command or option\n";
    workspace.Shutdown();
    return 2;
  }
  const auto result = Run(workspace, request);
  std::cout << "result " << ResultCodeName(result->Code) << " " << static_cast<std::uint32_t>(result->Code)
            << std::endl;
  workspace.Shutdown();
  return result->Succeeded() ? 0 : 1;
}
