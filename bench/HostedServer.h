#pragma once
// A server hosted in the benchmark's own process (the test-support library's live server, with its
// default file server), an administrator, the repository "Game" (and others on request), password
// users, and workspaces logged in to it; requests run to their end (woken by the request's
// completion, not by polling); for the benchmarks that drive workspaces against a real server.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Client/TavrinClient.h"
#include "Common/crypto/Crypto.h"
#include "TestSupport/LiveServer.h"
#include "TestSupport/Waiting.h"
#include "Workspace/Workspace.h"
#include "bench/BenchSupport.h"

namespace tavrin::bench {

class HostedServer {
 public:
  static constexpr const char* kAdmin = testsupport::kAdministrator;
  static constexpr const char* kPassword = testsupport::kAdministratorPassword;

  // Starts the server with its storage below root; false (with the reason on stderr) when it does
  // not come up with its file server and the repository "Game".
  bool Start(const std::filesystem::path& root) {
    testsupport::LiveServerOptions options;
    options.Name = "BENCH";
    // A port of its own: the file server's entry on the server names it, and tavcli's workspaces
    // connect through that entry.
    options.NamedFileServerPort = true;
    live_ = std::make_unique<testsupport::LiveServer>(root, std::move(options));
    const std::string failure = live_->TryStart();
    if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
    return failure.empty();
  }
  void Stop() { live_->Stop(); }

  TavrinServer& Server() { return live_->Server(); }
  std::string Endpoint() const { return live_->Endpoint(); }
  int FileServerPort() const { return live_->FileServer() ? live_->FileServer()->ListeningPort() : -1; }
  std::string Thumbprint() const { return live_->Thumbprint(); }
  // The arguments of `tavcli login` of the user to this server.
  std::vector<std::string> TavcliLogin(const std::string& tavcli, const std::string& user,
                                       const std::string& password) const {
    return {tavcli,
            "login",
            "--server:" + Endpoint(),
            "--user:" + user,
            "--pass:" + password,
            "--servercertthumbprint:" + Thumbprint()};
  }

  // Another repository (with its branch "main"); false when it could not be made.
  bool CreateRepository(const std::string& name) {
    const bool made = live_->CreateRepository(name).Succeeded();
    if (!made) std::fprintf(stderr, "the repository %s could not be made\n", name.c_str());
    return made;
  }

  std::unique_ptr<TavrinClient> LogIn(const std::string& user, const std::string& password) {
    return testsupport::LogInClient(Endpoint(), Thumbprint(), user, password, nullptr, "bench-" + user);
  }

  // A password user of the group "Admin"; false when it could not be made.
  bool CreateUser(const std::string& name, const std::string& password) {
    auto admin = LogIn(kAdmin, kPassword);
    NullableStringList groups;
    groups.push_back(std::string("Admin"));
    const bool made =
        admin->CreateUser(name, name, "Password", password, false, std::nullopt, "Admin", groups).Succeeded();
    admin->LogOut("done");
    return made;
  }

  // A workspace of the user on the folder, mapping "/" to the repository's branch main (Game by
  // default), logged in with its link ready; null when it does not get there within a minute.
  std::unique_ptr<Workspace> StartWorkspace(const std::string& name, const std::filesystem::path& folder,
                                            const std::string& user, const std::string& password,
                                            const std::string& repository = "Game") {
    WorkspaceDesc settings;
    settings.Name = name;
    settings.Username = user;
    settings.ServerGUID = "bench";
    settings.ServerName = "BENCH";
    settings.WorkspacePath = folder.string();
    RepositoryMap map(repository + "-main");
    map.Entries->push_back(RepositoryMap::Entry{"/", repository, "main"});
    settings.RepositoryMap = map;
    WorkspaceDesc::PreferredEndpoint primary;
    primary.FSName = "FS-DEFAULT";
    primary.Endpoint = live_->FileServerEndpoint();
    settings.PrimaryFS = primary;
    std::filesystem::create_directories(folder);
    auto workspace = std::make_unique<Workspace>();
    if (!workspace->Initialize(settings, live_->Params(user, password)).Succeeded()) return nullptr;
    auto linksReady = [&] {
      for (const auto& link : workspace->Model().CopyListOfRepositoryLinks())
        if (!link->Session().branchInfo.has_value()) return false;
      return true;
    };
    if (!testsupport::WaitUntil(
            [&] { return workspace->IsStartupDone() && workspace->LoginState() == 2 && linksReady(); },
            std::chrono::seconds(60))) {
      std::fprintf(stderr, "the workspace %s did not log in\n", name.c_str());
      workspace->Shutdown();
      return nullptr;
    }
    return workspace;
  }

 private:
  std::unique_ptr<testsupport::LiveServer> live_;
};

// Runs the request on the workspace's worker and waits for its completion; its result (Ok when it
// gives none), or Timeout after the limit.
inline std::shared_ptr<const TavrinResult> RunAndWait(Workspace& workspace, const std::shared_ptr<Request>& request,
                                                      std::chrono::seconds limit = std::chrono::minutes(30)) {
  struct Signal {
    std::mutex lock;
    std::condition_variable done;
    bool completed = false;
  };
  auto signal = std::make_shared<Signal>();
  request->AddCompletedHandler([signal](Request&) {
    std::lock_guard guard(signal->lock);
    signal->completed = true;
    signal->done.notify_all();
  });
  workspace.AddRequest(request);
  std::unique_lock guard(signal->lock);
  if (!signal->done.wait_for(guard, limit, [&] { return signal->completed; }))
    return std::make_shared<TavrinResult>(ResultCode::Timeout);
  auto result = request->Result();
  return result ? result : std::make_shared<TavrinResult>(ResultCode::Ok);
}

// True when the request succeeded; otherwise its failure on standard error.
inline bool Check(const std::shared_ptr<const TavrinResult>& result, const char* what) {
  if (result && result->Succeeded()) return true;
  std::fprintf(stderr, "%s failed: %s\n", what, result ? result->ToString().c_str() : "no result");
  return false;
}

}  // namespace tavrin::bench
