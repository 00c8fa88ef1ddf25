#pragma once
// The server host's tests: a temporary application-data folder, a dispatcher whose user-interface
// thread is the test's own (posted steps run when the test pumps them), a listener that holds a
// port (the test-support library's), and a file server's account on a hosted engine.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "Client/TavrinClient.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsFiles.h"
#include "Common/tests/TransportTestSupport.h"
#include "Server/TavrinServer.h"
#include "TestSupport/LiveServer.h"
#include "TestSupport/Ports.h"
#include "UI/Controller/ControllerViews.h"

namespace tavrin::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::PortHolder;
using transporttest::FreePort;
using transporttest::ReadFile;
using transporttest::WaitUntil;

class PumpedDispatcher : public UIDispatcher {
 public:
  bool IsOnUIThread() const override { return std::this_thread::get_id() == owner_; }
  void Post(std::function<void()> action) override {
    std::lock_guard guard(lock_);
    actions_.push_back(std::move(action));
  }
  // Runs what was posted until the condition holds (checked between steps) or the time is up.
  bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (condition()) return true;
      if (!RunOne()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(5ms);
      }
    }
  }
  // Runs everything posted so far.
  void Pump() {
    while (RunOne()) {
    }
  }

 private:
  bool RunOne() {
    std::function<void()> action;
    {
      std::lock_guard guard(lock_);
      if (actions_.empty()) return false;
      action = std::move(actions_.front());
      actions_.pop_front();
    }
    action();
    return true;
  }

  const std::thread::id owner_ = std::this_thread::get_id();
  std::mutex lock_;
  std::deque<std::function<void()>> actions_;
};

class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(transporttest::TestLog::Instance().Available());
    folder_ = transporttest::MakeTempDir("tavhost");
    std::string error;
    ASSERT_TRUE(Utils::SetApplicationDataPathPathOverride((folder_ / "appdata").string(), error)) << error;
    appData_ = Utils::GetApplicationDataPath();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  std::string SettingsText() const { return ReadFile(appData_ + "DeskServer.json"); }

  fs::path folder_;
  std::string appData_;
  PumpedDispatcher ui_;
};

// Makes an administrator "admin" on the running engine (listening on 127.0.0.1 at the port) and,
// logged in as it, the file-server account of the name and password.
inline void CreateFileServerAccount(TavrinServer& engine, int port, const std::string& name,
                                    const std::string& password) {
  ASSERT_TRUE(engine.CreateAdministrator("admin", "secret1").Succeeded());
  TavrinResult loggedIn;
  auto admin =
      testsupport::LogInClient("127.0.0.1:" + std::to_string(port), engine.ServerCertificate().Sha256Thumbprint(),
                               "admin", "secret1", &loggedIn, "admin");
  ASSERT_TRUE(loggedIn.Succeeded()) << loggedIn.ToString();
  FileServerInfo info;
  info.Name = name;
  info.Endpoints = NullableStringList{"localhost:" + std::to_string(FreePort())};
  ASSERT_TRUE(admin->CreateFSInfo(info, password).Succeeded());
  admin->LogOut("done");
}

}  // namespace tavrin::testing
