#pragma once
// Support for the workspace tests: a temporary application-data folder and process log for the
// whole run, workspaces on temporary folders, work run on a workspace's worker, and waits on the
// model (the worker and the watcher are asynchronous; a wait is bounded, never a timing check).
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/files/UtilsWorkspaces.h"
#include "Common/tests/TransportTestSupport.h"
#include "Workspace/Workspace.h"

namespace tavrin::workspacetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using transporttest::MakeTempDir;
using transporttest::TestLog;
using transporttest::WaitUntil;

// The application-data folder of the test process (set once for the run).
inline fs::path& AppDataFolder() {
  static fs::path folder;
  return folder;
}

class WorkspaceTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(TestLog::Instance().Available()) << "the process log must be ours";
    AppDataFolder() = MakeTempDir("workspace-appdata");
    std::string error;
    ASSERT_TRUE(Utils::SetApplicationDataPathPathOverride(AppDataFolder().string(), error)) << error;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(AppDataFolder(), ec);
  }
};

inline void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string UniqueName(const std::string& base) {
  static std::atomic<int> counter{0};
  return base + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

inline WorkspaceDesc MakeSettings(const std::string& name, const fs::path& folder,
                                  const std::vector<RepositoryMap::Entry>& entries = {{"/", "Game", "main"}}) {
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

// Start parameters of a workspace with no server: one quick refused log-in, then offline work.
inline Workspace::InitializationParams OfflineParams() {
  Workspace::InitializationParams params;
  params.ServerEndpoint = "127.0.0.1:1";
  params.LogInOnce = true;
  params.WatchFiles = false;
  params.ReconcileOnStart = false;
  return params;
}

// Queues the request and waits for its completion.
inline bool RunRequest(Workspace& workspace, const std::shared_ptr<Request>& request, bool lowPriority = false) {
  if (lowPriority)
    workspace.AddLowPriorityRequest(request);
  else
    workspace.AddRequest(request);
  return WaitUntil([&] { return request->Completed(); }, 60s);
}

// Runs the function on the worker (inside the request lock) and waits for it.
template <class F>
bool OnWorker(Workspace& workspace, F&& function) {
  auto request = std::make_shared<Workspace::RequestInvoke>([&](Workspace& w) -> std::shared_ptr<const TavrinResult> {
    function(w);
    return nullptr;
  });
  return RunRequest(workspace, request);
}

// A workspace on a temporary folder, started offline; shut down and removed at the end.
class WorkspaceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = MakeTempDir("workspace");
    name_ = UniqueName("ws");
  }
  void TearDown() override {
    if (workspace_) workspace_->Shutdown();
    workspace_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // Starts the workspace and waits for its start-up.
  void Start(Workspace::InitializationParams params = OfflineParams(),
             const std::vector<RepositoryMap::Entry>& entries = {{"/", "Game", "main"}}) {
    workspace_ = std::make_unique<Workspace>();
    const TavrinResult started = workspace_->Initialize(MakeSettings(name_, folder_, entries), std::move(params));
    ASSERT_TRUE(started.Succeeded()) << started.ToString();
    ASSERT_TRUE(WaitUntil([&] { return workspace_->IsStartupDone(); }, 30s));
  }

  // Reconciles the whole workspace inside one request.
  void ReconcileAll() {
    ASSERT_TRUE(RunRequest(*workspace_, std::make_shared<Workspace::RequestReconcileDirectory>(
                                            workspace_->WorkspacePath(), true, false)));
  }

  std::shared_ptr<WorkspaceFile> File(const std::string& path) const {
    return workspace_->GetWorkspaceFileByWUID(Utils::GenerateUID(path));
  }
  std::int32_t FlagsOf(const std::string& path) const {
    auto file = File(path);
    return file ? file->Flags() : -1;
  }

  fs::path folder_;
  std::string name_;
  std::unique_ptr<Workspace> workspace_;
};

}  // namespace tavrin::workspacetest
