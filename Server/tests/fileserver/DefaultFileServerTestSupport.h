#pragma once
// A server hosted in this process from a temporary folder with its default file server running
// beside it (through the factory a host hands the engine), and an administrator.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsFiles.h"
#include "Common/tests/TransportTestSupport.h"
#include "Server/TavrinServer.h"
#include "FileServer/EmbeddedTavrinFileServer.h"

namespace tavrin {
inline void PrintTo(ResultCode code, std::ostream* out) { *out << ResultCodeName(code); }
}  // namespace tavrin

namespace tavrin::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using transporttest::WaitUntil;

inline constexpr const char* kAdmin = "root";
inline constexpr const char* kPassword = "Root.Pass-1";

class DefaultFileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(transporttest::TestLog::Instance().Available());
    folder_ = transporttest::MakeTempDir("server-fs-default");
    std::string error;
    ASSERT_TRUE(Utils::SetApplicationDataPathPathOverride((folder_ / "appdata").string(), error)) << error;

    StartServer();
    if (HasFatalFailure()) return;
    ASSERT_EQ(server_->CreateAdministrator(kAdmin, kPassword).Code, ResultCode::Ok);
  }
  // Starts a server (and its FS-DEFAULT) on the fixture's folders; again after Restart.
  void StartServer() {
    server_ = std::make_unique<TavrinServer>();
    server_->AddStatusHandler([this](TavrinServer::Status, const std::optional<std::string>& message) {
      std::lock_guard guard(lock_);
      statuses_.push_back(message.value_or(""));
    });
    TavrinServer::InitParams params;
    params.ServerName = "TEST";
    params.ServerLocation = (folder_ / "servers").string() + "/";
    params.DefaultFileServerLocation = (folder_ / "fs").string() + "/";
    params.ServerPort = 0;
    params.DefaultFileServerPort = 0;
    params.BindAddress = "127.0.0.1";
    params.DefaultFileServerFactory = EmbeddedTavrinFileServer::Factory(&fileServer_);
    server_->Initialize(params);
    ASSERT_EQ(server_->WaitUntilStarted(60s), TavrinServer::Status::Running)
        << server_->CurrentStatusMessage().value_or("");
  }
  // Stops the server and its file server, then starts both again from what they stored.
  void Restart() {
    server_->Shutdown(true);
    server_.reset();
    StartServer();
  }
  void TearDown() override {
    if (server_) server_->Shutdown(true);
    server_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  std::vector<std::string> Statuses() {
    std::lock_guard guard(lock_);
    return statuses_;
  }

  fs::path folder_;
  std::unique_ptr<TavrinServer> server_;
  TavrinFileServer* fileServer_ = nullptr;
  std::mutex lock_;
  std::vector<std::string> statuses_;
};

}  // namespace tavrin::testing
