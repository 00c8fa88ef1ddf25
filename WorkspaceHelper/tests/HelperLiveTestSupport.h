#pragma once
// A live server with its default file server, shared by a test suite, with one password user whose
// group "Writers" may write "Game"; for each test a stored workspace description of that user on a
// fresh folder, removed with whatever the helper loaded.
#include <gtest/gtest.h>

#include "Common/Json/JsonUtils.h"
#include "TestSupport/Workspaces.h"
#include "WorkspaceHelper/WorkspaceHelper.h"

namespace tavrin::workspacetest {

class HelperLiveSuite : public ::testing::Test {
 protected:
  static void StartServer(const char* user, const char* password) {
    user_ = user;
    password_ = password;
    server_ = new LiveServer();
    server_->Start();
    server_->CreateUser(user, password);
    auto admin = server_->Admin();
    ASSERT_EQ(admin->SetRepositoryAccess("Writers", "Game", AccessLevel::Write, false).Code, ResultCode::Ok);
    WorkspaceHelper::GetInstance().Init();
  }
  static void StopServer() {
    WorkspaceHelper::GetInstance().UnloadWorkspace();
    delete server_;
    server_ = nullptr;
  }

  // The stored description a load reads, of a workspace on a new folder.
  void WriteDescription(const std::string& tag) {
    ASSERT_TRUE(server_ && server_->FileServer() != nullptr);
    folder_ = MakeTempDir(tag + "-ws");
    name_ = UniqueName(tag);
    auto settings = MakeSettings(name_, folder_);
    settings.Username = user_;
    settings.ServerName = "TEST";
    const auto path = Utils::GetWorkspaceDescriptionPath(name_);
    ASSERT_TRUE(path);
    WriteFile(*path, Utils::SerializeObjectToJsonString(settings));
  }
  void TearDown() override {
    Helper().UnloadWorkspace();
    std::error_code ec;
    fs::remove_all(folder_, ec);
    if (const auto path = Utils::GetWorkspaceDescriptionPath(name_)) fs::remove(*path, ec);
  }

  static WorkspaceHelper& Helper() { return WorkspaceHelper::GetInstance(); }

  // The load request of the workspace with the server's address and thumbprint (no password when
  // empty).
  std::string LoadPayload(const std::string& password) const {
    WorkspaceHelper::LoadWorkspaceRequest request;
    request.Workspace = name_;
    request.ServerAddress = server_->Endpoint();
    request.Username = user_;
    if (!password.empty()) request.Password = password;
    request.ServerCertificateSha256Thumbprint = server_->Thumbprint();
    return Utils::SerializeObjectToJsonString(request);
  }

  static inline LiveServer* server_ = nullptr;
  static inline std::string user_;
  static inline std::string password_;
  fs::path folder_;
  std::string name_;
};

}  // namespace tavrin::workspacetest
