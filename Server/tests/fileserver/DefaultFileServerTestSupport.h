#pragma once
// A server hosted in this process from a temporary folder with its default file server running
// beside it, and an administrator: the test-support library's live server (TestSupport/
// LiveServer.h) as the fixture these tests are written against.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsFiles.h"
#include "Common/tests/TransportTestSupport.h"
#include "FileServer/TavrinFileServer.h"
#include "Server/TavrinServer.h"
#include "TestSupport/LiveServer.h"

namespace tavrin::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using transporttest::WaitUntil;

inline constexpr const char* kAdmin = testsupport::kAdministrator;
inline constexpr const char* kPassword = testsupport::kAdministratorPassword;

class DefaultFileServerTest : public ::testing::Test {
 protected:
  // FS-DEFAULT of the running server, used as a pointer to it: null while none runs.
  class FileServerPointer {
   public:
    explicit FileServerPointer(const testsupport::LiveServer& server) : server_(server) {}
    TavrinFileServer* get() const { return server_.FileServer(); }
    operator TavrinFileServer*() const { return get(); }
    TavrinFileServer* operator->() const { return get(); }

   private:
    const testsupport::LiveServer& server_;
  };

  void SetUp() override {
    ASSERT_TRUE(transporttest::TestLog::Instance().Available());
    StartServer();
  }
  // Starts the server (and its FS-DEFAULT) on the fixture's folder; again after Restart.
  void StartServer() {
    live_.Start();
    server_ = live_.Engine();
  }
  // Stops the server and its file server, then starts both again from what they stored.
  void Restart() {
    server_.reset();
    live_.Stop();
    StartServer();
  }
  void TearDown() override {
    server_.reset();
    live_.Stop();
  }

  std::vector<std::string> Statuses() { return live_.Statuses(); }

  // The server, with its administrator and no repository yet.
  static testsupport::LiveServerOptions Options() {
    testsupport::LiveServerOptions options;
    options.Repositories = {};
    return options;
  }
  testsupport::LiveServer live_{Options()};
  fs::path folder_ = live_.Folder();
  std::shared_ptr<TavrinServer> server_;
  FileServerPointer fileServer_{live_};
};

}  // namespace tavrin::testing
