#pragma once
// A real server hosted in the test process with its default file server beside it, an
// administrator, the repository "Game" and password users, and workspaces logged in to it.
// Several workspaces (of one user or of several) can be started on one server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Client/tests/ClientTestSupport.h"
#include "Common/crypto/Crypto.h"
#include "FileServer/EmbeddedTavrinFileServer.h"
#include "Server/TavrinServer.h"
#include "Workspace/tests/WorkspaceTestSupport.h"

namespace tavrin::workspacetest {

inline constexpr const char* kLiveAdmin = "root";
inline constexpr const char* kLivePassword = "Root.Pass-1";

class LiveServer {
 public:
  LiveServer() : folder_(MakeTempDir("workspace-live-server")) {}
  ~LiveServer() {
    Stop();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // Starts the server and FS-DEFAULT; on the first start also the administrator and "Game".
  void Start() {
    server_ = std::make_unique<TavrinServer>();
    TavrinServer::InitParams params;
    params.ServerName = "TEST";
    params.ServerLocation = (folder_ / "servers").string() + "/";
    params.DefaultFileServerLocation = (folder_ / "fs").string() + "/";
    params.ServerPort = 0;
    params.DefaultFileServerPort = 0;
    params.BindAddress = "127.0.0.1";
    params.DefaultFileServerFactory = EmbeddedTavrinFileServer::Factory(&fileServer_);
    // The tests' accounts have short passwords; the length rule has tests of its own.
    params.Limits.MinimumPasswordLength = 4;
    server_->Initialize(params);
    ASSERT_EQ(server_->WaitUntilStarted(60s), TavrinServer::Status::Running)
        << server_->CurrentStatusMessage().value_or("");
    if (!prepared_) {
      ASSERT_EQ(server_->CreateAdministrator(kLiveAdmin, kLivePassword).Code, ResultCode::Ok);
      auto admin = Admin();
      ASSERT_TRUE(admin->IsLoggedIn());
      ASSERT_EQ(admin->CreateRepository("Game").Code, ResultCode::Ok);
      prepared_ = true;
    }
  }
  void Stop() {
    if (server_) server_->Shutdown(true);
    server_.reset();
    fileServer_ = nullptr;
  }

  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(server_->ListeningPort()); }
  std::string Thumbprint() const { return server_->ServerCertificate().Sha256Thumbprint(); }
  TavrinServer& Server() { return *server_; }
  // The default file server (null until it started).
  TavrinFileServer* FileServer() const { return fileServer_; }
  const fs::path& Folder() const { return folder_; }

  // A protocol client logged in as the given user (the administrator by default).
  std::unique_ptr<TavrinClient> LogIn(const std::string& loginName, const std::string& password) {
    auto client = std::make_unique<TavrinClient>();
    client->Initialize(clienttest::UniqueClientName("ws-live"), Endpoint());
    client->Login(loginName, Crypto::GenerateTavrinKey(password), false, {}, nullptr, {}, 300000, Thumbprint(),
                  nullptr);
    return client;
  }
  std::unique_ptr<TavrinClient> Admin() { return LogIn(kLiveAdmin, kLivePassword); }

  // A password user (names of at least five characters) in a group of the same name plus "Writers" (created when missing); the
  // caller gives the group rights with the administration requests when a test needs them.
  void CreateUser(const std::string& name, const std::string& password, bool administrator = false) {
    auto admin = Admin();
    ASSERT_TRUE(admin->IsLoggedIn());
    admin->CreateUserGroup("Writers");
    NullableStringList groups;
    groups.push_back(std::string("Writers"));
    if (administrator) groups.push_back(std::string("Admin"));
    const TavrinResult made = admin->CreateUser(name, name, "Password", password, false, std::nullopt,
                                                administrator ? "Admin" : "Writers", groups);
    ASSERT_EQ(made.Code, ResultCode::Ok) << made.ToString();
  }

  // Start parameters of a workspace that logs in to this server as the given user.
  Workspace::InitializationParams Params(const std::string& loginName, const std::string& password) const {
    Workspace::InitializationParams params;
    params.ServerEndpoint = Endpoint();
    params.ServerCertificateSha256Thumbprint = Thumbprint();
    params.LoginNameOverride = loginName;
    params.UserKey = Crypto::GenerateTavrinKey(password);
    params.WatchFiles = false;
    params.ReconcileOnStart = false;
    return params;
  }

 private:
  fs::path folder_;
  std::unique_ptr<TavrinServer> server_;
  TavrinFileServer* fileServer_ = nullptr;
  bool prepared_ = false;
};

// A workspace of its own temporary folder, logged in to a live server; shut down and removed at
// the end. Several may be started in one test.
class LiveWorkspace {
 public:
  LiveWorkspace(LiveServer& server, const std::string& loginName, const std::string& password,
                const std::vector<RepositoryMap::Entry>& entries = {{"/", "Game", "main"}},
                std::optional<Workspace::InitializationParams> params = std::nullopt)
      : folder_(MakeTempDir("workspace-live")), name_(UniqueName("ws")) {
    workspace_ = std::make_unique<Workspace>();
    auto settings = MakeSettings(name_, folder_, entries);
    settings.Username = loginName;
    started_ = workspace_->Initialize(settings, params ? *params : server.Params(loginName, password));
    if (!started_.Succeeded()) return;
    ready_ = WaitUntil([&] { return workspace_->IsStartupDone() && workspace_->LoginState() == 2; }, 60s);
    if (!ready_) return;
    // The branch information of every link arrives in the log-in's turn of the worker.
    const auto links = workspace_->CopyListOfRepositoryLinks();
    ready_ = WaitUntil(
        [&] {
          for (const auto& link : links)
            if (!link->Session().branchInfo.has_value()) return false;
          return true;
        },
        60s);
  }
  ~LiveWorkspace() {
    if (workspace_) workspace_->Shutdown();
    workspace_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // True once started, logged in and the links know their branches.
  bool Ready() const { return started_.Succeeded() && ready_; }
  Workspace& operator*() { return *workspace_; }
  Workspace* operator->() { return workspace_.get(); }
  const fs::path& Folder() const { return folder_; }
  const std::string& Name() const { return name_; }

  std::shared_ptr<WorkspaceFile> File(const std::string& path) const {
    return workspace_->GetWorkspaceFileByWUID(Utils::GenerateUID(path));
  }
  std::int32_t FlagsOf(const std::string& path) const {
    auto file = File(path);
    return file ? file->Flags() : -1;
  }
  void ReconcileAll() {
    ASSERT_TRUE(RunRequest(*workspace_, std::make_shared<Workspace::RequestReconcileDirectory>(
                                            workspace_->WorkspacePath(), true, false)));
  }

 private:
  fs::path folder_;
  std::string name_;
  std::unique_ptr<Workspace> workspace_;
  TavrinResult started_{ResultCode::Failed};
  bool ready_ = false;
};

}  // namespace tavrin::workspacetest
