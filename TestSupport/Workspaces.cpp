/*
 * Builds the workspaces that tests run against and gives tests ways to drive them. MakeSettings
 * turns a folder and repository entries into a description, which WorkspaceFixture and
 * LiveWorkspace pass to Workspace::Initialize before polling with WaitUntil until start-up is
 * done. Work then goes through a queue: a request is added, the calling thread polls its Completed
 * flag, and the outcome is read afterwards. Both owners shut the workspace down and destroy it
 * before deleting its folder.
 */
#include "TestSupport/Workspaces.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"

namespace tavrin::testsupport {

fs::path AppDataFolder() { return fs::path(Utils::GetApplicationDataPath()); }

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that opens but holds nothing gives an empty string, so a test can tell it from one that
  // could not be opened.
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process id separates test programs running side by side, and the atomic counter separates
// calls within one, whatever their base. If the third call in process 4120 passes "ws", it gets
// "ws-4120-3".
std::string UniqueName(const std::string& base) {
  static std::atomic<int> counter{0};
  return base + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

WorkspaceDesc MakeSettings(const std::string& name, const fs::path& folder,
                           const std::vector<RepositoryMap::Entry>& entries) {
  WorkspaceDesc settings;
  settings.Name = name;
  settings.Username = "alice";
  settings.ServerGUID = "7d2c1c3e-2f6a-4b7e-9a51-1f0c2d3e4f50";
  settings.ServerName = "TEST";
  settings.WorkspacePath = folder.string();
  RepositoryMap map("Game-main");
  for (const auto& entry : entries) map.Entries->push_back(entry);
  settings.RepositoryMap = map;
  return settings;
}

WorkspaceInitializationParams OfflineParams() {
  WorkspaceInitializationParams params;
  params.ServerEndpoint = "127.0.0.1:1";
  params.LogInOnce = true;
  params.WatchFiles = false;
  params.ReconcileOnStart = false;
  return params;
}

// True means only that the request completed within the minute, not that it succeeded; use
// RunForResult when the outcome matters.
bool RunRequest(Workspace& workspace, const std::shared_ptr<Request>& request, bool lowPriority) {
  if (lowPriority)
    workspace.AddLowPriorityRequest(request);
  else
    workspace.AddRequest(request);
  return WaitUntil([&] { return request->Completed(); }, 60s);
}

std::shared_ptr<const TavrinResult> RunForResult(WorkspaceReader& workspace, const std::shared_ptr<Request>& request) {
  workspace.AddRequest(request);
  if (!WaitUntil([&] { return request->Completed(); }, 60s)) return std::make_shared<TavrinResult>(ResultCode::Timeout);
  auto result = request->Result();
  return result ? result : std::make_shared<TavrinResult>(ResultCode::Ok);
}

std::shared_ptr<Workspace> EngineOf(const std::shared_ptr<WorkspaceReader>& reader) {
  if (!reader) return nullptr;
  // The slot is owned jointly with the lambda, because the request may still run after the wait
  // below has given up, when a local variable would be gone.
  auto engine = std::make_shared<std::atomic<Workspace*>>(nullptr);
  auto ask = std::make_shared<RequestInvoke>([engine](Workspace& workspace) -> std::shared_ptr<const TavrinResult> {
    engine->store(&workspace);
    return nullptr;
  });
  (void)RunForResult(*reader, ask);
  Workspace* found = engine->load();
  // This aliasing pointer refers to the engine but shares the reader's ownership count, so holding
  // it keeps the reader alive and releasing it never deletes the engine directly.
  return found ? std::shared_ptr<Workspace>(reader, found) : nullptr;
}

void WorkspaceFixture::SetUp() {
  folder_ = MakeTempDir("workspace");
  name_ = UniqueName("ws");
}

void WorkspaceFixture::TearDown() {
  // A test that never called Start has no workspace. The error code overload below keeps a failed
  // folder removal from throwing out of the teardown.
  if (workspace_) workspace_->Shutdown();
  workspace_.reset();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

// A failed ASSERT_TRUE returns from this function only, so the calling test carries on unless it
// checks for the failure itself.
void WorkspaceFixture::Start(WorkspaceInitializationParams params, const std::vector<RepositoryMap::Entry>& entries) {
  workspace_ = std::make_unique<Workspace>();
  const TavrinResult started = workspace_->Initialize(MakeSettings(name_, folder_, entries), std::move(params));
  ASSERT_TRUE(started.Succeeded()) << started.ToString();
  ASSERT_TRUE(WaitUntil([&] { return workspace_->IsStartupDone(); }, 30s));
}

void WorkspaceFixture::ReconcileAll() {
  ASSERT_TRUE(
      RunRequest(*workspace_, std::make_shared<RequestReconcileDirectory>(workspace_->WorkspacePath(), true, false)));
}

std::shared_ptr<WorkspaceFile> WorkspaceFixture::File(const std::string& path) const {
  return workspace_->Model().GetWorkspaceFileByWUID(Utils::GenerateUID(path));
}

std::int32_t WorkspaceFixture::FlagsOf(const std::string& path) const {
  auto file = File(path);
  // -1 stands for a path the model has no file for, which keeps it apart from a file whose flags
  // are 0.
  return file ? file->Flags() : -1;
}

// Failures are recorded in started_ and ready_ instead of asserted, so the test must check Ready()
// before using the workspace. The two waits are separate, so construction can spend about two
// minutes waiting.
LiveWorkspace::LiveWorkspace(LiveServer& server, const std::string& loginName, const std::string& password,
                             const std::vector<RepositoryMap::Entry>& entries,
                             std::optional<WorkspaceInitializationParams> params)
    : folder_(MakeTempDir("workspace-live")), name_(UniqueName("ws")) {
  workspace_ = std::make_unique<Workspace>();
  auto settings = MakeSettings(name_, folder_, entries);
  settings.Username = loginName;
  started_ = workspace_->Initialize(settings, params ? *params : server.Params(loginName, password));
  if (!started_.Succeeded()) return;
  ready_ = WaitUntil([&] { return workspace_->IsStartupDone() && workspace_->LoginState() == 2; }, 60s);
  if (!ready_) return;
  // The branch information of every link arrives in the log-in's turn of the worker.
  const auto links = workspace_->Model().CopyListOfRepositoryLinks();
  // Overwrites the first wait's result, so ready_ stays true only if both succeed. With no links
  // the loop finds nothing lacking and the condition holds at once.
  ready_ = WaitUntil(
      [&] {
        for (const auto& link : links)
          if (!link->Session().branchInfo.has_value()) return false;
        return true;
      },
      60s);
}

LiveWorkspace::~LiveWorkspace() {
  if (workspace_) workspace_->Shutdown();
  workspace_.reset();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::shared_ptr<WorkspaceFile> LiveWorkspace::File(const std::string& path) const {
  return workspace_->Model().GetWorkspaceFileByWUID(Utils::GenerateUID(path));
}

std::int32_t LiveWorkspace::FlagsOf(const std::string& path) const {
  auto file = File(path);
  return file ? file->Flags() : -1;
}

void LiveWorkspace::ReconcileAll() {
  ASSERT_TRUE(
      RunRequest(*workspace_, std::make_shared<RequestReconcileDirectory>(workspace_->WorkspacePath(), true, false)));
}

}  // namespace tavrin::testsupport
