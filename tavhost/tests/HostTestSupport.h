#pragma once
// The server host's tests: a temporary application-data folder, a dispatcher whose user-interface
// thread is the test's own (posted steps run when the test pumps them), and a listener that holds a
// port.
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
#include "UI/Controller/ControllerViews.h"

namespace tavrin::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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

// Holds a port (every IPv4 address) until destroyed. Bound as the engines' listeners bind: a
// listener holds the port, connections of a stopped one left waiting to close (TIME_WAIT) do not.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool Bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Makes an administrator "admin" on the running engine (listening on 127.0.0.1 at the port) and,
// logged in as it, the file-server account of the name and password.
inline void CreateFileServerAccount(TavrinServer& engine, int port, const std::string& name,
                                    const std::string& password) {
  ASSERT_TRUE(engine.CreateAdministrator("admin", "secret1").Succeeded());
  TavrinClient admin;
  admin.Initialize("admin", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(admin.Login("admin", Crypto::GenerateTavrinKey("secret1"), false, {}, nullptr, {}, 300000,
                          engine.ServerCertificate().Sha256Thumbprint())
                  .Succeeded());
  FileServerInfo info;
  info.Name = name;
  info.Endpoints = NullableStringList{"localhost:" + std::to_string(FreePort())};
  ASSERT_TRUE(admin.CreateFSInfo(info, password).Succeeded());
  admin.LogOut("done");
}

}  // namespace tavrin::testing
