#pragma once
// Workspaces of the tests: descriptions of workspaces on temporary folders, work run on a
// workspace's worker and waited for, a fixture of one workspace started offline, and workspaces
// logged in to a live server. The worker and the watcher are asynchronous: a wait is bounded, never
// a timing check.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/files/UtilsWorkspaces.h"
#include "FileServer/EmbeddedTavrinFileServer.h"
#include "Server/TavrinServer.h"
#include "TestSupport/LiveServer.h"
#include "TestSupport/TestFolders.h"
#include "TestSupport/TestListeners.h"
#include "TestSupport/TestLog.h"
#include "TestSupport/Waiting.h"
#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceReaderAdapter.h"

namespace tavrin::testsupport {

using namespace std::chrono_literals;

// The application-data folder of the running test (each test has its own).
fs::path AppDataFolder();

// The file's bytes, or "<missing>" when it cannot be read.
std::string ReadBytes(const fs::path& path);

// A name unique in the machine: "<base>-<process>-<n>".
std::string UniqueName(const std::string& base);

// The description of a workspace of "alice" on the folder, mapping the entries (by default "/" to
// "Game"'s branch "main").
WorkspaceDesc MakeSettings(const std::string& name, const fs::path& folder,
                           const std::vector<RepositoryMap::Entry>& entries = {{"/", "Game", "main"}});

// Start parameters of a workspace with no server: one quick refused log-in, then offline work.
WorkspaceInitializationParams OfflineParams();

// Queues the request and waits for its completion (a minute at most).
bool RunRequest(Workspace& workspace, const std::shared_ptr<Request>& request, bool lowPriority = false);

// Runs the request; its result (Ok when it gives none), or a Timeout result when it never completed.
std::shared_ptr<const TavrinResult> RunForResult(WorkspaceReader& workspace, const std::shared_ptr<Request>& request);
inline std::shared_ptr<const TavrinResult> RunForResult(Workspace& workspace, const std::shared_ptr<Request>& request) {
  return RunForResult(workspace.Reader(), request);
}

// The engine behind a reader that a test was handed (by the desktop controller, say), sharing the
// reader's lifetime; asked of the engine's own worker by an invoke request. Null when the reader is
// null or the worker never ran the request (a minute at most).
std::shared_ptr<Workspace> EngineOf(const std::shared_ptr<WorkspaceReader>& reader);

// Runs the function on the worker (inside the request lock) and waits for it.
template <class F>
bool OnWorker(Workspace& workspace, F&& function) {
  auto request = std::make_shared<RequestInvoke>([&](Workspace& w) -> std::shared_ptr<const TavrinResult> {
    function(w);
    return nullptr;
  });
  return RunRequest(workspace, request);
}

// A workspace on a temporary folder, started offline; shut down and removed at the end.
class WorkspaceFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the workspace and waits for its start-up.
  void Start(WorkspaceInitializationParams params = OfflineParams(),
             const std::vector<RepositoryMap::Entry>& entries = {{"/", "Game", "main"}});
  // Reconciles the whole workspace inside one request.
  void ReconcileAll();

  std::shared_ptr<WorkspaceFile> File(const std::string& path) const;
  std::int32_t FlagsOf(const std::string& path) const;

  fs::path folder_;
  std::string name_;
  std::unique_ptr<Workspace> workspace_;
};

// A workspace of its own temporary folder, logged in to a live server; shut down and removed at
// the end. Several may be started in one test, of one user or of several.
class LiveWorkspace {
 public:
  LiveWorkspace(LiveServer& server, const std::string& loginName, const std::string& password,
                const std::vector<RepositoryMap::Entry>& entries = {{"/", "Game", "main"}},
                std::optional<WorkspaceInitializationParams> params = std::nullopt);
  ~LiveWorkspace();
  LiveWorkspace(const LiveWorkspace&) = delete;
  LiveWorkspace& operator=(const LiveWorkspace&) = delete;

  // True once started, logged in and the links know their branches.
  bool Ready() const { return started_.Succeeded() && ready_; }
  Workspace& operator*() { return *workspace_; }
  Workspace* operator->() { return workspace_.get(); }
  const fs::path& Folder() const { return folder_; }
  const std::string& Name() const { return name_; }

  std::shared_ptr<WorkspaceFile> File(const std::string& path) const;
  std::int32_t FlagsOf(const std::string& path) const;
  void ReconcileAll();

 private:
  fs::path folder_;
  std::string name_;
  std::unique_ptr<Workspace> workspace_;
  TavrinResult started_{ResultCode::Failed};
  bool ready_ = false;
};

}  // namespace tavrin::testsupport

// The names the workspace tests knew this support by.
namespace tavrin::workspacetest {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::AppDataFolder;
using testsupport::EngineOf;
using testsupport::LiveServer;
using testsupport::LiveWorkspace;
using testsupport::MakeSettings;
using testsupport::MakeTempDir;
using testsupport::OfflineParams;
using testsupport::OnWorker;
using testsupport::ReadBytes;
using testsupport::RunForResult;
using testsupport::RunRequest;
using testsupport::TestLog;
using testsupport::UniqueName;
using testsupport::WaitUntil;
using testsupport::WorkspaceFixture;
using testsupport::WriteFile;
inline constexpr const char* kLiveAdmin = testsupport::kAdministrator;
inline constexpr const char* kLivePassword = testsupport::kAdministratorPassword;
// A test program registers it to have the process log checked before its first test (every test
// has an application-data folder of its own already).
using WorkspaceTestEnvironment = testsupport::TestLogEnvironment;
}  // namespace tavrin::workspacetest
