// A whole file server against a real server engine: declared by an administrator, it logs in over
// its three links, registers, keeps the server in "fs.json", and keeps trying to log in again once
// the server has gone away.
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "Client/TavrinClient.h"
#include "Common/tests/FileStreamTestSupport.h"
#include "FileServer/TavrinFileServer.h"
#include "FileServer/tests/FileServerTestSupport.h"
#include "Server/TavrinServer.h"
#include "Server/tests/ServerTestSupport.h"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;
using Status = TavrinFileServer::FSConnectionStatus;

class StatusWaiter {
 public:
  void Attach(TavrinFileServer& server) {
    server.AddStatusHandler([this](Status status) {
      std::lock_guard guard(lock_);
      seen_.push_back(status);
      changed_.notify_all();
    });
  }
  // Waits until the status has been raised `count` times in all (so far) and gives them.
  bool WaitFor(Status status, std::size_t after) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 60s, [&] {
      for (std::size_t i = after; i < seen_.size(); ++i)
        if (seen_[i] == status) return true;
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
  std::vector<Status> seen_;
};

class TavrinFileServerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QuietLog();
    StartServer(0);
    ASSERT_TRUE(server_->CreateAdministrator("admin", "secret1").Succeeded());
    TavrinClient admin;
    admin.Initialize("admin", Endpoint());
    ASSERT_TRUE(
        admin.Login("admin", Crypto::GenerateTavrinKey("secret1"), false, {}, nullptr, {}, 300000, Pin()).Succeeded());
    FileServerInfo info;
    info.Name = "FS-LINK";
    info.Endpoints = NullableStringList{"127.0.0.1:8669"};
    ASSERT_TRUE(admin.CreateFSInfo(info, "fs-password1").Succeeded());
    admin.LogOut("done");
  }
  void StartServer(int port) {
    server_ = std::make_unique<TavrinServer>();
    auto params = TestParams(folder_.Path(), "TestServer");
    params.ServerPort = port;
    server_->Initialize(params);
    ASSERT_EQ(server_->WaitUntilStarted(30s), TavrinServer::Status::Running);
    port_ = server_->ListeningPort();
    pin_ = server_->ServerCertificate().Sha256Thumbprint();
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Pin() const { return pin_; }
  TavrinFileServer::InitParams FileServerParams() {
    TavrinFileServer::InitParams params;
    params.Name = "FS-LINK";
    params.Password = "fs-password1";
    params.OwnEndpoint = "127.0.0.1:0";
    params.BindAddress = "127.0.0.1";
    params.BaseFolder = folder_.Path() + "/FileServers";
    params.ServerEndpoint = Endpoint();
    params.ExpectedServerSha256Thumbprint = Pin();
    return params;
  }

  TempFolder folder_;
  std::unique_ptr<TavrinServer> server_;
  int port_ = 0;
  std::string pin_;
};

TEST_F(TavrinFileServerLinkTest, RegistersKeepsTheServerInItsStatusFileAndRetriesOnceTheServerIsGone) {
  StatusWaiter waiter;  // outlives the file server, whose shutdown still raises a status
  TavrinFileServer fileServer;
  waiter.Attach(fileServer);
  ASSERT_TRUE(fileServer.Initialize(FileServerParams()));
  ASSERT_TRUE(waiter.WaitFor(Status::Connected, 0));
  const auto status = fileServer.CurrentFileServerStatus();
  ASSERT_TRUE(status.Servers && status.Servers->Find("TestServer"));
  const std::string saved = ReadBytes(fileServer.RootFolder() + "fs.json");
  EXPECT_NE(saved.find("\"TestServer\""), std::string::npos) << saved;
  EXPECT_EQ(fileServer.GetRepositoryAccess("TestServer", "Nothing"), FileServerAccess::NoAccess);

  // The server goes away: the links drop and the file server keeps trying to log in.
  const std::size_t before = waiter.Count();
  server_->Shutdown(true);
  ASSERT_TRUE(waiter.WaitFor(Status::Disconnected, before));
  ASSERT_TRUE(waiter.WaitFor(Status::Connecting, before));
  fileServer.Shutdown();
  EXPECT_EQ(fileServer.Status(), Status::Disconnected);
}

// The server goes away at the moment the first login has succeeded (the status handler runs on the
// file server's worker, so the links are gone before the worker looks at them again): the file
// server keeps trying to log in instead of ending as if its first login had failed.
TEST_F(TavrinFileServerLinkTest, LinksLostRightAfterTheFirstLoginAreRenewedLikeAnyLaterLoss) {
  StatusWaiter waiter;
  TavrinFileServer fileServer;
  bool stopped = false;
  fileServer.AddStatusHandler([&](Status status) {
    if (status != Status::Connected || stopped) return;
    stopped = true;
    server_->Shutdown(true);
  });
  waiter.Attach(fileServer);
  ASSERT_TRUE(fileServer.Initialize(FileServerParams()));
  ASSERT_TRUE(waiter.WaitFor(Status::Connected, 0));
  ASSERT_TRUE(waiter.WaitFor(Status::Disconnected, 0));
  ASSERT_TRUE(waiter.WaitFor(Status::Connecting, 1));
  EXPECT_NE(fileServer.Status(), Status::FailedToConnect);
  fileServer.Shutdown();
  EXPECT_EQ(fileServer.Status(), Status::Disconnected);
}

TEST_F(TavrinFileServerLinkTest, AWrongPasswordOrAnotherServerCertificateEndsWithFailedToConnect) {
  struct Case {
    const char* name;
    std::function<void(TavrinFileServer::InitParams&)> spoil;
  };
  const std::vector<Case> cases = {
      {"wrong password", [](auto& p) { p.Password = "not-the-password"; }},
      {"another pinned certificate", [](auto& p) { p.ExpectedServerSha256Thumbprint = std::string(64, 'B'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TavrinFileServer fileServer;
    auto params = FileServerParams();
    c.spoil(params);
    ASSERT_TRUE(fileServer.Initialize(params));
    fileServer.Shutdown();
    EXPECT_EQ(fileServer.Status(), Status::FailedToConnect);
  }
}

// A host may shut the file server down from its own status handlers, which run on the worker: the
// worker is asked to end and does so once the handler returns (joining itself used to end the
// process), and the owner's Shutdown then waits for it.
TEST_F(TavrinFileServerLinkTest, AStatusHandlerMayShutTheFileServerDownFromItsWorker) {
  struct Case {
    const char* name;
    Status stopAt;
    std::function<void(TavrinFileServer::InitParams&)> spoil;
  };
  const std::vector<Case> cases = {
      {"at the first Connected", Status::Connected, [](auto&) {}},
      {"at FailedToConnect", Status::FailedToConnect, [](auto& p) { p.Password = "not-the-password"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusWaiter waiter;
    TavrinFileServer fileServer;
    std::atomic<bool> calledOnWorker{false};
    fileServer.AddStatusHandler([&, stopAt = c.stopAt](Status status) {
      if (status != stopAt) return;
      fileServer.Shutdown();
      calledOnWorker = true;
    });
    waiter.Attach(fileServer);
    auto params = FileServerParams();
    c.spoil(params);
    ASSERT_TRUE(fileServer.Initialize(params));
    ASSERT_TRUE(waiter.WaitFor(c.stopAt, 0));  // the waiter runs after the handler that stops
    EXPECT_TRUE(calledOnWorker);
    // The worker ends by itself: its last report (Disconnected, unless the start failed) arrives
    // without any further call.
    if (c.stopAt == Status::Connected) {
      ASSERT_TRUE(waiter.WaitFor(Status::Disconnected, 0));
    }
    fileServer.Shutdown();
    EXPECT_EQ(fileServer.Status(), c.stopAt == Status::Connected ? Status::Disconnected : Status::FailedToConnect);
  }
}

// Trust on first use: with no pinned thumbprint, or one that the server does not present, the host
// is asked once about the server's thumbprint; an approved one is pinned for every later link.
TEST_F(TavrinFileServerLinkTest, TheHostApprovesTheServerCertificateAtTheFirstLogin) {
  struct Case {
    const char* name;
    std::optional<std::string> pinned;
    bool approve;
    Status outcome;
  };
  const std::vector<Case> cases = {
      {"nothing pinned, approved", std::nullopt, true, Status::Connected},
      {"nothing pinned, refused", std::nullopt, false, Status::FailedToConnect},
      {"another thumbprint pinned, approved", std::string(64, 'B'), true, Status::Connected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusWaiter waiter;
    TavrinFileServer fileServer;
    waiter.Attach(fileServer);
    std::mutex lock;
    std::vector<std::string> asked;
    auto params = FileServerParams();
    params.ExpectedServerSha256Thumbprint = c.pinned;
    params.ApproveServer = [&, approve = c.approve](const std::string& thumbprint) {
      std::lock_guard guard(lock);
      asked.push_back(thumbprint);
      return approve;
    };
    ASSERT_TRUE(fileServer.Initialize(params));
    ASSERT_TRUE(waiter.WaitFor(c.outcome, 0));
    {
      std::lock_guard guard(lock);
      EXPECT_EQ(asked, std::vector<std::string>{Pin()});
    }
    if (c.outcome == Status::Connected) {
      EXPECT_EQ(fileServer.ServerSha256Thumbprint(), Pin());
    }
    fileServer.Shutdown();
  }
  // Without a pin, a trusted chain or an approval the file server does not start at all.
  TavrinFileServer unsure;
  auto params = FileServerParams();
  params.ExpectedServerSha256Thumbprint.reset();
  EXPECT_FALSE(unsure.Initialize(params));
  EXPECT_EQ(unsure.Status(), Status::FailedToInitialize);
}

}  // namespace
}  // namespace tavrin::testing
