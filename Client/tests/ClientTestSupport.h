#pragma once
// End-to-end support: a real server engine hosted in this process from a temporary folder on a
// free 127.0.0.1 port (the test-support library's live server, TestSupport/LiveServer.h), with its
// first administrator, and TavrinClient log-ins against it over TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Client/TavrinClient.h"
#include "Common/base/TavrinStringExtension.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsFiles.h"
#include "Common/tests/TransportTestSupport.h"
#include "Server/TavrinServer.h"
#include "TavrinSCM/admin/Users.h"
#include "TestSupport/LiveServer.h"
#include "TestSupport/TestListeners.h"

namespace tavrin::clienttest {

namespace fs = std::filesystem;
using transporttest::TestLog;
using transporttest::WaitUntil;

inline constexpr const char* kAdminName = testsupport::kAdministrator;
inline constexpr const char* kAdminPassword = testsupport::kAdministratorPassword;
// The repository, branch and users' password the tests make their records with.
inline constexpr const char* kRepo = "Game";
inline constexpr const char* kBranch = "main";
inline constexpr const char* kPassword = "Pass.word-1";

inline std::int32_t Hash(std::string_view name) { return TavrinStringExtension::TavrinHashCode(name); }

// Checks before any test runs that the process log is the tests' own (every test has an
// application-data folder of its own already).
using ClientTestEnvironment = testsupport::TestLogEnvironment;

// One server engine on a temporary storage folder, started at once, with no administrator yet and
// no file server in this process. Restart() stops it and starts a new engine on the same folder (a
// new port).
class ServerHost : public testsupport::LiveServer {
 public:
  ServerHost() : LiveServer(Options()) { Start(); }

  static testsupport::LiveServerOptions Options() {
    testsupport::LiveServerOptions options;
    options.Administrator.clear();
    options.Repositories = {};
    options.DefaultFileServer = false;
    return options;
  }

  void CreateAdministrator() {
    TavrinResult created = LiveServer::CreateAdministrator(kAdminName, kAdminPassword);
    ASSERT_EQ(created.Code, ResultCode::Ok) << created.ToString();
  }
};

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
  return testsupport::LogInClient(host.Endpoint(), host.Thumbprint(), loginName, password, outcome);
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
