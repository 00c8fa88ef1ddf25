// The hosting library against real engines on free 127.0.0.1 ports in temporary folders: the
// values a host accepts, a hosted server started, stopped without waiting and started again, and a
// standalone file server stopped from its own status handlers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "Common/files/UtilsFiles.h"
#include "Common/tests/TransportTestSupport.h"
#include "Hosting/HostedFileServer.h"
#include "Hosting/HostedServer.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using transporttest::WaitUntil;
using ServerStatus = TavrinServer::Status;
using FSStatus = TavrinFileServer::FSConnectionStatus;

// Every report of one kind, in order, with a wait for the next one.
template <class T>
class Reports {
 public:
  void Add(T value) {
    std::lock_guard guard(lock_);
    seen_.push_back(value);
    changed_.notify_all();
  }
  bool WaitFor(T value, std::size_t after = 0) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 60s, [&] {
      for (std::size_t i = after; i < seen_.size(); ++i)
        if (seen_[i] == value) return true;
      return false;
    });
  }
  std::size_t Count() {
    std::lock_guard guard(lock_);
    return seen_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<T> seen_;
};

class HostingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(transporttest::TestLog::Instance().Available());
    folder_ = transporttest::MakeTempDir("hosting");
    std::string error;
    ASSERT_TRUE(Utils::SetApplicationDataPathPathOverride((folder_ / "appdata").string(), error)) << error;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  TavrinServer::InitParams ServerParams() {
    TavrinServer::InitParams params = Hosting::ServerStartParams(Utils::GetApplicationDataPath());
    params.ServerPort = 0;
    params.DefaultFileServerPort = 0;
    params.BindAddress = "127.0.0.1";
    return params;
  }

  fs::path folder_;
};

TEST(HostingValues, APortIsAnIntegerFromOneTo65535) {
  const std::vector<std::pair<const char*, std::optional<std::int32_t>>> cases = {
      {"8666", 8666},          {" +1 ", 1},          {"65535", 65535},   {"0", std::nullopt},
      {"65536", std::nullopt}, {"-5", std::nullopt}, {"", std::nullopt}, {"86a6", std::nullopt},
      {"8 666", std::nullopt},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(Hosting::ParsePort(text), port) << "'" << text << "'";
}

TEST_F(HostingTest, TheServerStartParametersKeepTheDataUnderTheApplicationDataFolder) {
  const auto params = Hosting::ServerStartParams("/data/");
  EXPECT_EQ(params.ServerName, "TAVRIN");
  EXPECT_EQ(params.ServerPort, 8666);
  EXPECT_EQ(params.DefaultFileServerPort, 8667);
  EXPECT_EQ(params.ServerLocation, "/data/Servers");
  EXPECT_EQ(params.DefaultFileServerLocation, "/data/FileServers");
}

// A stop without waiting still reports to the handler until Offline; the next start makes a new
// engine on the same folders, with its own default file server.
TEST_F(HostingTest, AHostedServerStopsWithoutWaitingAndStartsAgain) {
  HostedServer host;
  Reports<ServerStatus> reports;
  auto handler = [&](ServerStatus status, const std::optional<std::string>&) { reports.Add(status); };
  host.Start(ServerParams(), handler);
  ASSERT_TRUE(reports.WaitFor(ServerStatus::Running));
  ASSERT_TRUE(WaitUntil([&] { return host.DefaultFileServer() != nullptr; }, 30s));
  std::shared_ptr<TavrinFileServer> firstDefault = host.DefaultFileServer();
  EXPECT_EQ(firstDefault->Name(), "FS-DEFAULT");

  std::size_t before = reports.Count();
  host.Stop();
  EXPECT_EQ(host.Current(), nullptr);
  EXPECT_EQ(host.DefaultFileServer(), nullptr);
  ASSERT_TRUE(reports.WaitFor(ServerStatus::ShuttingDown, before));
  ASSERT_TRUE(reports.WaitFor(ServerStatus::Offline, before));

  before = reports.Count();
  host.Start(ServerParams(), handler);
  ASSERT_TRUE(reports.WaitFor(ServerStatus::Running, before));
  ASSERT_TRUE(WaitUntil([&] { return host.DefaultFileServer() != nullptr; }, 30s));
  EXPECT_NE(host.DefaultFileServer(), firstDefault);

  // Unsubscribed first, the handler sees nothing of the last stop.
  before = reports.Count();
  host.StopAndWait(true);
  EXPECT_EQ(reports.Count(), before);
  EXPECT_EQ(host.Current(), nullptr);
}

// A file server whose start-up fails (inside Start) or whose first log-in fails (on its worker) is
// stopped by the holder after its handler has seen the report, without waiting for itself; a
// handler may stop it too.
TEST_F(HostingTest, AStandaloneFileServerIsStoppedFromItsOwnHandlers) {
  HostedServer server;
  Reports<ServerStatus> serverReports;
  server.Start(ServerParams(),
               [&](ServerStatus status, const std::optional<std::string>&) { serverReports.Add(status); });
  ASSERT_TRUE(serverReports.WaitFor(ServerStatus::Running));
  const auto engine = server.Current();
  ASSERT_TRUE(engine->CreateAdministrator("admin", "secret1").Succeeded());

  HostedFileServer host;
  Reports<FSStatus> reports;
  bool generated = false;
  auto params = [&](std::int32_t port) {
    Hosting::FileServerStart start{"FS-HOSTED",
                                   "wrong-password",
                                   port,
                                   "127.0.0.1:" + std::to_string(engine->ListeningPort()),
                                   (folder_ / "fs").string(),
                                   false,
                                   engine->ServerCertificate().Sha256Thumbprint(),
                                   Hosting::FileServerCertificate(nullptr, generated)};
    auto init = Hosting::FileServerStartParams(std::move(start));
    init.BindAddress = "127.0.0.1";
    return init;
  };
  params(0);
  EXPECT_TRUE(generated);

  // A port that another listener holds: the start-up fails inside Start.
  EXPECT_FALSE(host.Start(
      params(engine->ListeningPort()), [&](FSStatus status) { reports.Add(status); }, nullptr));
  ASSERT_TRUE(reports.WaitFor(FSStatus::FailedToInitialize));
  EXPECT_EQ(host.Current(), nullptr);

  // A wrong password: the first log-in fails on the worker; the handler stops it as well.
  std::size_t before = reports.Count();
  ASSERT_TRUE(host.Start(
      params(0),
      [&](FSStatus status) {
        if (status == FSStatus::FailedToConnect) host.Stop();
        reports.Add(status);
      },
      nullptr));
  ASSERT_TRUE(reports.WaitFor(FSStatus::FailedToConnect, before));
  ASSERT_TRUE(WaitUntil([&] { return host.Current() == nullptr; }));

  // And by itself.
  before = reports.Count();
  ASSERT_TRUE(host.Start(
      params(0), [&](FSStatus status) { reports.Add(status); }, nullptr));
  ASSERT_TRUE(reports.WaitFor(FSStatus::FailedToConnect, before));
  ASSERT_TRUE(WaitUntil([&] { return host.Current() == nullptr; }));

  server.StopAndWait(true);
}

}  // namespace
}  // namespace tavrin::testing
