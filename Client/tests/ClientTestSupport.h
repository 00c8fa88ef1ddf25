#pragma once
// End-to-end support: a real server engine hosted in this process from a temporary folder on a
// free 127.0.0.1 port, with its first administrator, and TavrinClient log-ins against it over TLS.
// The process log and the application-data folder go to temporary places for the whole run.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Client/TavrinClient.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsFiles.h"
#include "Common/tests/TransportTestSupport.h"
#include "Server/TavrinServer.h"
#include "TavrinSCM/admin/Users.h"

namespace tavrin {
// Result codes print by name in test failures.
inline void PrintTo(ResultCode code, std::ostream* out) { *out << ResultCodeName(code); }
}  // namespace tavrin

namespace tavrin::clienttest {

namespace fs = std::filesystem;
using transporttest::TestLog;
using transporttest::WaitUntil;

inline constexpr const char* kAdminName = "root";
inline constexpr const char* kAdminPassword = "Root.Pass-1";

// Configures the process log and the application-data folder before any test runs.
class ClientTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(TestLog::Instance().Available()) << "the process log must be ours";
    appData_ = transporttest::MakeTempDir("client-appdata");
    std::string error;
    ASSERT_TRUE(Utils::SetApplicationDataPathPathOverride(appData_.string(), error)) << error;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(appData_, ec);
  }

 private:
  fs::path appData_;
};

// One server engine on a temporary storage folder. Restart() stops it and starts a new engine on
// the same folder (a new port).
class ServerHost {
 public:
  ServerHost() : folder_(transporttest::MakeTempDir("client-server")) { Start(); }
  ~ServerHost() {
    Stop();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  void Start() {
    server_ = std::make_unique<TavrinServer>();
    TavrinServer::InitParams params;
    params.ServerName = "TEST";
    params.ServerLocation = folder_.string() + "/";
    params.DefaultFileServerLocation = (folder_ / "FS-DEFAULT").string() + "/";
    params.ServerPort = 0;
    params.BindAddress = "127.0.0.1";
    // The tests' accounts have short passwords; the length rule has tests of its own.
    params.Limits.MinimumPasswordLength = 4;
    server_->Initialize(params);
    const auto status = server_->WaitUntilStarted(std::chrono::seconds(60));
    ASSERT_EQ(status, TavrinServer::Status::Running) << server_->CurrentStatusMessage().value_or("");
  }
  void Stop() {
    if (server_) server_->Shutdown(true);
    server_.reset();
  }
  void Restart() {
    Stop();
    Start();
  }

  TavrinServer& Server() { return *server_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(server_->ListeningPort()); }
  std::string Thumbprint() const { return server_->ServerCertificate().Sha256Thumbprint(); }

  void CreateAdministrator() {
    TavrinResult created = server_->CreateAdministrator(kAdminName, kAdminPassword);
    ASSERT_EQ(created.Code, ResultCode::Ok) << created.ToString();
  }

 private:
  fs::path folder_;
  std::unique_ptr<TavrinServer> server_;
};

// The user database of a GetUserDatabase reply, with its lookup indexes built.
inline std::unique_ptr<UserDatabase> ReadUserDatabase(const GetUserDatabaseResult& result) {
  auto database = Utils::DeserializeFromJsonString<UserDatabase>(result.jsonUserDatabase.value_or(""));
  EXPECT_TRUE(database) << "the reply carries the user database";
  if (database) database->Initialize();
  return database;
}

// A client name unique to the calling test, so that its log lines can be told apart.
inline std::string UniqueClientName(const std::string& base) {
  static std::atomic<int> counter{0};
  return base + "-" + std::to_string(++counter);
}

inline std::string LoggerOf(const TavrinClient& client) { return "[client][" + client.ClientName() + "]"; }

// The result lines of a client: "ERROR|<command>. (<n>ms) <result>", with the elapsed time left out.
inline std::vector<std::string> ResultLines(const TavrinClient& client) {
  std::vector<std::string> lines;
  for (const auto& line : TestLog::Instance().LinesOf(LoggerOf(client))) {
    const auto open = line.rfind(". (");
    const auto close = line.find("ms) ", open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) continue;
    lines.push_back(line.substr(0, open + 3) + "*" + line.substr(close));
  }
  return lines;
}

// Logs in pinned to the server's thumbprint; the outcome is left in *outcome.
inline std::unique_ptr<TavrinClient> LogIn(ServerHost& host, const std::string& loginName, const std::string& password,
                                           TavrinResult* outcome = nullptr) {
  auto client = std::make_unique<TavrinClient>();
  client->Initialize(UniqueClientName("login"), host.Endpoint());
  TavrinResult result = client->Login(loginName, Crypto::GenerateTavrinKey(password), false, {}, nullptr, {}, 300000,
                                      host.Thumbprint(), nullptr);
  if (outcome) *outcome = result;
  return client;
}

// A fresh server with an administrator, and a client logged in as that administrator.
class AdminSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<ServerHost>();
    host_->CreateAdministrator();
    admin_ = LogIn(*host_, kAdminName, kAdminPassword);
    ASSERT_TRUE(admin_->IsLoggedIn());
  }

  std::unique_ptr<ServerHost> host_;
  std::unique_ptr<TavrinClient> admin_;
};

}  // namespace tavrin::clienttest
