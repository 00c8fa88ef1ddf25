#pragma once
// A server hosted in the benchmark's own process, with its default file server, an administrator,
// the repository "Game", password users, and workspaces logged in to it; for the benchmarks that
// drive workspaces against a real server.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "Client/TavrinClient.h"
#include "Common/crypto/Crypto.h"
#include "FileServer/EmbeddedTavrinFileServer.h"
#include "Server/TavrinServer.h"
#include "Workspace/Workspace.h"

namespace tavrin::bench {

class HostedServer {
 public:
  static constexpr const char* kAdmin = "root";
  static constexpr const char* kPassword = "Root.Pass-1";

  // Starts the server with its storage below root; false (with the reason on stderr) when it does
  // not come up with its file server and the repository "Game".
  bool Start(const std::filesystem::path& root) {
    TavrinServer::InitParams params;
    params.ServerName = "BENCH";
    params.ServerLocation = (root / "servers").string() + "/";
    params.DefaultFileServerLocation = (root / "fs").string() + "/";
    params.ServerPort = 0;
    params.DefaultFileServerPort = 0;
    params.BindAddress = "127.0.0.1";
    params.DefaultFileServerFactory = EmbeddedTavrinFileServer::Factory(&fileServer_);
    server_.Initialize(params);
    if (server_.WaitUntilStarted(std::chrono::seconds(60)) != TavrinServer::Status::Running) {
      std::fprintf(stderr, "the server did not start\n");
      return false;
    }
    server_.CreateAdministrator(kAdmin, kPassword);
    auto admin = LogIn(kAdmin, kPassword);
    if (!admin->IsLoggedIn() || !admin->CreateRepository("Game").Succeeded()) {
      std::fprintf(stderr, "the repository could not be made\n");
      return false;
    }
    admin->LogOut("done");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(fileServer_ && server_.FileServers().GetFSConnectionByName("FS-DEFAULT"))) {
      if (std::chrono::steady_clock::now() > limit) {
        std::fprintf(stderr, "the default file server did not register\n");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  void Stop() { server_.Shutdown(true); }

  TavrinServer& Server() { return server_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(server_.ListeningPort()); }

  std::unique_ptr<TavrinClient> LogIn(const std::string& user, const std::string& password) {
    auto client = std::make_unique<TavrinClient>();
    client->Initialize("bench-" + user, Endpoint());
    client->Login(user, Crypto::GenerateTavrinKey(password), false, {}, nullptr, {}, 300000,
                  server_.ServerCertificate().Sha256Thumbprint(), nullptr);
    return client;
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

  // A workspace of the user on the folder, mapping "/" to Game/main, logged in with its link
  // ready; null when it does not get there within a minute.
  std::unique_ptr<Workspace> StartWorkspace(const std::string& name, const std::filesystem::path& folder,
                                            const std::string& user, const std::string& password) {
    WorkspaceDesc settings;
    settings.Name = name;
    settings.Username = user;
    settings.ServerGUID = "bench";
    settings.ServerName = "BENCH";
    settings.WorkspacePath = folder.string();
    RepositoryMap map("Game-main");
    map.Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
    settings.RepositoryMap = map;
    WorkspaceDesc::PreferredEndpoint primary;
    primary.FSName = "FS-DEFAULT";
    primary.Endpoint = "127.0.0.1:" + std::to_string(fileServer_->ListeningPort());
    settings.PrimaryFS = primary;
    Workspace::InitializationParams params;
    params.ServerEndpoint = Endpoint();
    params.ServerCertificateSha256Thumbprint = server_.ServerCertificate().Sha256Thumbprint();
    params.LoginNameOverride = user;
    params.UserKey = Crypto::GenerateTavrinKey(password);
    params.WatchFiles = false;
    params.ReconcileOnStart = false;
    std::filesystem::create_directories(folder);
    auto workspace = std::make_unique<Workspace>();
    if (!workspace->Initialize(settings, params).Succeeded()) return nullptr;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto linksReady = [&] {
      for (const auto& link : workspace->CopyListOfRepositoryLinks())
        if (!link->Session().branchInfo.has_value()) return false;
      return true;
    };
    while (!(workspace->IsStartupDone() && workspace->LoginState() == 2 && linksReady())) {
      if (std::chrono::steady_clock::now() > limit) {
        workspace->Shutdown();
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return workspace;
  }

 private:
  TavrinServer server_;
  TavrinFileServer* fileServer_ = nullptr;
};

// Runs the request on the workspace and waits for it (at most 30 minutes).
inline std::shared_ptr<const TavrinResult> RunAndWait(Workspace& workspace, const std::shared_ptr<Request>& request) {
  workspace.AddRequest(request);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(30);
  while (!request->Completed()) {
    if (std::chrono::steady_clock::now() > limit) return std::make_shared<TavrinResult>(ResultCode::Timeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto result = request->Result();
  return result ? result : std::make_shared<TavrinResult>(ResultCode::Ok);
}

}  // namespace tavrin::bench
