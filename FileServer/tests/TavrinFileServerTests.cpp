// Start-up of a whole file server: its folder, its status file, and its links to a real server.
#include <filesystem>
#include <mutex>

#include "Common/tests/FileStreamTestSupport.h"
#include "FileServer/TavrinFileServer.h"
#include "FileServer/tests/FileServerTestSupport.h"
#include "Server/tests/ServerTestSupport.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using Status = TavrinFileServer::FSConnectionStatus;

// Collects raised statuses in order. The lock is there because handlers can run on the file
// server's worker thread; a test may read Seen without it only after Shutdown has ended that
// worker.
struct StatusRecorder {
  std::mutex Lock;
  std::vector<Status> Seen;
  void Attach(TavrinFileServer& server) {
    server.AddStatusHandler([this](Status status) {
      std::lock_guard guard(Lock);
      Seen.push_back(status);
    });
  }
};

class TavrinFileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QuietLog();
    RegisterAllJsonTypes();
  }
  TavrinFileServer::InitParams Params() {
    TavrinFileServer::InitParams params;
    params.Name = "FS-TEST";
    params.Password = "fs-password1";
    // Port 0 lets the system pick a free port, so tests never clash over a fixed one;
    // ListeningPort() tells which it became.
    params.OwnEndpoint = "127.0.0.1:0";
    params.BindAddress = "127.0.0.1";
    params.BaseFolder = folder_.Path() + "/FileServers";
    // Nothing is expected to listen on loopback port 1, so a login attempt fails at the
    // connection, before the made-up thumbprint below could be compared.
    params.ServerEndpoint = "127.0.0.1:1";
    // 64 hex digits, the length of a SHA-256 thumbprint. Some pin has to be set, since Initialize
    // refuses to start with neither a pin nor another way to trust the server.
    params.ExpectedServerSha256Thumbprint = std::string(64, 'A');
    return params;
  }
  TempFolder folder_;
};

TEST_F(TavrinFileServerTest, HostingThatCannotStartLeavesTheStatusFailedToInitialize) {
  struct Case {
    const char* name;
    std::function<void(TavrinFileServer::InitParams&)> spoil;
  };
  const std::vector<Case> cases = {
      {"own endpoint without a port", [](auto& p) { p.OwnEndpoint = "localhost"; }},
      {"no way to trust the server", [](auto& p) { p.ExpectedServerSha256Thumbprint.reset(); }},
      {"a name that is not one folder", [](auto& p) { p.Name = "../x"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and new parameters for each case, so that only one setting is spoiled at a
    // time.
    TavrinFileServer server;
    auto params = Params();
    c.spoil(params);
    EXPECT_FALSE(server.Initialize(params));
    EXPECT_EQ(server.Status(), Status::FailedToInitialize);
    EXPECT_EQ(server.ListeningPort(), 0);
  }
}

TEST_F(TavrinFileServerTest, AServerThatCannotBeReachedEndsTheWorkerWithFailedToConnect) {
  StatusRecorder recorder;  // outlives the file server, whose shutdown still raises a status
  TavrinFileServer server;
  recorder.Attach(server);
  std::vector<std::string> progress;
  auto params = Params();
  params.Progress = [&progress](const std::string& text) { progress.push_back(text); };
  // Initialize succeeds although the server is unreachable: the login runs on the worker, and its
  // failure shows only in the status.
  ASSERT_TRUE(server.Initialize(params));
  EXPECT_NE(server.ListeningPort(), 0);
  server.Shutdown();  // returns once the worker has ended
  EXPECT_EQ(server.Status(), Status::FailedToConnect);
  // The exact list also shows that Shutdown adds no Disconnected after a failed first login.
  EXPECT_EQ(recorder.Seen, (std::vector<Status>{Status::Connecting, Status::FailedToConnect}));
  EXPECT_EQ(progress, (std::vector<std::string>{"Preparing file server base path", "Starting file server TCP listener",
                                                "File server host started", "Starting file server worker thread",
                                                "Connecting and authenticating with Tavrin server"}));
}

TEST_F(TavrinFileServerTest, AnExistingRootIsScannedAndItsStatusFileRead) {
  const std::string root = folder_.Path() + "/FileServers/FS-TEST/";
  // The files must exist before Initialize, which reads the bindings and scans the tree.
  WriteBytes(root + "fs.json", R"({"Name":"FS-TEST","FSEndpointBindings":{"FS-2":"10.0.0.2:8669"}})");
  WriteBytes(root + "srv/repos/repo/main/a.txt,1", "a");
  WriteBytes(root + "srv/repos/repo/main/b.txt,1.backup", "b");
  TavrinFileServer server;
  std::vector<std::string> progress;
  auto params = Params();
  params.Progress = [&progress](const std::string& text) { progress.push_back(text); };
  ASSERT_TRUE(server.Initialize(params));
  EXPECT_EQ(server.RootFolder(), root);
  auto bindings = server.GetCurrentFSBindings();
  ASSERT_NE(bindings.Find("FS-2"), nullptr);
  EXPECT_EQ(*bindings.Find("FS-2"), "10.0.0.2:8669");
  // The depot id is the path relative to the root, with the revision after the comma: "a.txt,1" is
  // revision 1 of a.txt.
  EXPECT_TRUE(server.Host()->Depot().FindFileRevision(FileServerDepot::DepotId("srv/repos/repo/main/a.txt,1")));
  // The start-up removes the leftover ".backup" file from disk.
  EXPECT_FALSE(fs::exists(root + "srv/repos/repo/main/b.txt,1.backup"));
  server.Shutdown();
  // Index 0 is the base path message. The list has no lock, so it is read only after Shutdown.
  EXPECT_EQ(progress[1], "Loading existing file server state");
  EXPECT_EQ(progress[2], "Scanning existing files: 0 files");
  EXPECT_EQ(progress[3], "Scanning existing files: 2 files");

  // A changed binding is saved at once.
  OrderedMap<std::string, std::string> replaced;
  replaced["FS-3"] = "10.0.0.3:8669";
  // The worker has already ended here, so the call itself must write the file.
  server.UpdateFSBindings(replaced);
  EXPECT_NE(ReadBytes(root + "fs.json").find("10.0.0.3:8669"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::testing
