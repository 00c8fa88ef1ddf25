#pragma once
// A real server engine hosted in the test process the way tavcli host-server and tavhost host it
// (Hosting's HostedServer, with the default file server FS-DEFAULT running beside it), on free
// 127.0.0.1 ports and a temporary folder; with an administrator, the repositories a test asks
// for, password users, and protocol clients logged in to it, pinned to its certificate.
//
// Thread contract: a LiveServer belongs to the test's thread; Statuses() may be read from any
// thread.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Client/TavrinClient.h"
#include "Hosting/HostedServer.h"
#include "Server/TavrinServer.h"
#include "TavrinSCM/admin/Users.h"
#include "TestSupport/TestFolders.h"
#include "Workspace/WorkspaceParams.h"

namespace tavrin {
// Result codes print by name in test failures.
void PrintTo(ResultCode code, std::ostream* out);
}  // namespace tavrin

namespace tavrin::testsupport {

inline constexpr const char* kAdministrator = "root";
inline constexpr const char* kAdministratorPassword = "Root.Pass-1";

struct LiveServerOptions {
  std::string Name = "TEST";
  // The administrator made on the first start; none when the name is empty (the test makes one
  // with CreateAdministrator, or tests a server without one).
  std::string Administrator = kAdministrator;
  std::string AdministratorPassword = kAdministratorPassword;
  // The repositories made on the first start (each with its branch "main" and the map
  // "<name>-main").
  std::vector<std::string> Repositories = {"Game"};
  // FS-DEFAULT runs in this process beside the server (the way the programs host it); without it
  // the server runs alone, as one whose default file server is served from elsewhere.
  bool DefaultFileServer = true;
  // FS-DEFAULT listens on a port chosen here, kept across restarts, rather than one the system
  // picks at its bind: the file server's entry on the server then names the port it listens on,
  // which is what workspaces outside the test process (tavcli) connect to.
  bool NamedFileServerPort = false;
  // Further start parameters (limits, say), applied before every start.
  std::function<void(TavrinServer::InitParams&)> Adjust;
};

// The start parameters of an engine on the folder, on a port the system picks at 127.0.0.1, with
// no default file server: what the engine's own tests start it with.
TavrinServer::InitParams ServerParams(const std::string& location, const std::string& name = "TestServer");

// A client name unique to the calling test, so that its log lines can be told apart.
std::string UniqueClientName(const std::string& base);

// A protocol client logged in to the endpoint with the password, pinned to the thumbprint (check
// IsLoggedIn); the log-in's outcome in *outcome.
std::unique_ptr<TavrinClient> LogInClient(const std::string& endpoint, const std::string& thumbprint,
                                          const std::string& user, const std::string& password,
                                          TavrinResult* outcome = nullptr, const std::string& clientName = {});

// The user database of a GetUserDatabase reply, with its lookup indexes built (null, with the test
// failed, when the reply carries none).
std::unique_ptr<UserDatabase> ReadUserDatabase(const GetUserDatabaseResult& result);

class LiveServer {
 public:
  explicit LiveServer(LiveServerOptions options = {});
  // On the caller's folder, which is kept (the servers below "servers/", FS-DEFAULT's below "fs/").
  LiveServer(const fs::path& folder, LiveServerOptions options);
  ~LiveServer();
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  // Starts the server with FS-DEFAULT and waits until both run and FS-DEFAULT has registered with
  // the server (the server alone without it); the first start also makes the administrator and the
  // repositories. "" once that is
  // done, else what failed.
  std::string TryStart();
  // TryStart, failing the running test fatally on an error (see HasFatalFailure).
  void Start();
  // Stops the server and FS-DEFAULT and waits for them.
  void Stop();
  // Stops, then starts again from what they stored (on new ports, but FS-DEFAULT's named one).
  void Restart();

  // The running engine; Engine() is null while none runs.
  TavrinServer& Server() const { return *Engine(); }
  std::shared_ptr<TavrinServer> Engine() const { return options_.DefaultFileServer ? hosted_.Current() : alone_; }
  // FS-DEFAULT, null while it does not run.
  TavrinFileServer* FileServer() const { return hosted_.DefaultFileServer().get(); }
  int Port() const;
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(Port()); }
  std::string Thumbprint() const;
  // "127.0.0.1:<port>" of FS-DEFAULT's listener.
  std::string FileServerEndpoint() const;
  const fs::path& Folder() const { return folder_; }
  const LiveServerOptions& Options() const { return options_; }
  // The status messages of every engine started here, in the order they came.
  std::vector<std::string> Statuses() const;

  // A protocol client logged in as the user (the administrator by default).
  std::unique_ptr<TavrinClient> LogIn(const std::string& user, const std::string& password,
                                      TavrinResult* outcome = nullptr) const;
  std::unique_ptr<TavrinClient> Admin() const;

  // The administrator of a server started without one.
  TavrinResult CreateAdministrator(const std::string& user = kAdministrator,
                                   const std::string& password = kAdministratorPassword);
  // A password user (a name of at least five characters) in the group "Writers" (made when
  // missing), and in "Admin" too as an administrator; the test gives the groups their rights.
  // MakeUser gives the outcome; CreateUser fails the running test when it is not Ok.
  TavrinResult MakeUser(const std::string& name, const std::string& password, bool administrator = false) const;
  void CreateUser(const std::string& name, const std::string& password, bool administrator = false) const;
  // Another repository, with its branch "main".
  TavrinResult CreateRepository(const std::string& name) const;

  // The start parameters of a workspace that logs in to this server as the user, pinned to its
  // certificate, watching nothing and reconciling nothing at its start.
  WorkspaceInitializationParams Params(const std::string& user, const std::string& password) const;

 private:
  fs::path folder_;
  bool ownsFolder_ = false;
  LiveServerOptions options_;
  HostedServer hosted_;
  // The engine of a server run without FS-DEFAULT.
  std::shared_ptr<TavrinServer> alone_;
  int fileServerPort_ = 0;
  bool prepared_ = false;
  struct StatusRecord {
    std::mutex Lock;
    std::vector<std::string> Messages;
  };
  std::shared_ptr<StatusRecord> statuses_ = std::make_shared<StatusRecord>();
};

}  // namespace tavrin::testsupport

// The names the client tests knew this support by.
namespace tavrin::clienttest {
using testsupport::ReadUserDatabase;
using testsupport::UniqueClientName;
}  // namespace tavrin::clienttest
