// A minimal server host for crash tests. Usage:
//   tavrin_server_test_host <server location> <server name> [port <n>] [fsport <n>] <command>...
// It starts the engine on 127.0.0.1 (on the port given, else a free one; FS-DEFAULT on the fsport
// given, else a free one), waits until it runs, prints "status <status> <message>" (a failed
// start's message is the last one its status reports carried: the failure's reason, not the Offline
// that follows it), arms the failpoint named in TAVRIN_SERVER_FAILPOINT (if any), runs the
// commands in order and shuts the engine down. Commands:
//   admin <name> <password>   create an administrator; prints "admin <code>"
//   group <name>              create a group; prints "group <code>"
//   users                     prints "user <name>" and "group <name>" for every saved user and group
//   serve                     once FS-DEFAULT has registered prints "ready <server port> <file server
//                             port> <server certificate SHA-256>", then serves until stdin ends
// The default file server runs beside the engine, its depot in "<server location>/fs/". The
// file server's failpoint (TAVRIN_FILESERVER_FAILPOINT) is armed together with the server's.
// Exit code: 0 when every step answered, 1 otherwise (a failpoint ends the process with its own).
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Common/base/LogManager.h"
#include "FileServer/EmbeddedTavrinFileServer.h"
#include "FileServer/FileServerFailpoints.h"
#include "Server/ServerFailpoints.h"
#include "Server/TavrinServer.h"
#include "Server/transfer/FileServerRegistry.h"
#include "TavrinSCM/admin/AdminRequests.h"
#include "TavrinSCM/admin/ResultRecords.h"

int main(int argc, char** argv) {
  using namespace tavrin;
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " <server location> <server name> <command>...\n";
    return 2;
  }
  LogManager::Configure(std::string(argv[1]) + "/host.log", false);
  // The last message the server's status reports carried; outlives the server, whose shutdown still
  // reports.
  std::mutex statusLock;
  std::string lastMessage;
  TavrinServer server;
  TavrinServer::InitParams params;
  params.ServerLocation = argv[1];
  params.ServerName = argv[2];
  std::vector<std::string> args(argv + 3, argv + argc);
  params.ServerPort = 0;
  if (args.size() >= 2 && args[0] == "port") {
    params.ServerPort = std::stoi(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  params.DefaultFileServerPort = 0;
  if (args.size() >= 2 && args[0] == "fsport") {
    params.DefaultFileServerPort = std::stoi(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  params.BindAddress = "127.0.0.1";
  params.DefaultFileServerLocation = std::string(argv[1]) + "/fs/";
  TavrinFileServer* fileServer = nullptr;
  params.DefaultFileServerFactory = EmbeddedTavrinFileServer::Factory(&fileServer);
  // A failed start raises ErrorInitializing with its reason, then Offline with none.
  server.AddStatusHandler([&](TavrinServer::Status, const std::optional<std::string>& message) {
    std::lock_guard guard(statusLock);
    if (message && !message->empty()) lastMessage = *message;
  });
  server.Initialize(params);
  const auto status = server.WaitUntilStarted(std::chrono::seconds(60));
  std::string message = server.CurrentStatusMessage().value_or("");
  if (message.empty()) {
    std::lock_guard guard(statusLock);
    message = lastMessage;
  }
  std::cout << "status " << TavrinServer::StatusName(status) << " " << message << std::endl;
  if (status != TavrinServer::Status::Running) return 1;
  ServerFailpoints::InstallFromEnvironment();
  FileServerFailpoints::InstallFromEnvironment();

  int exitCode = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "admin" && i + 2 < args.size()) {
      auto result = server.CreateAdministrator(args[i + 1], args[i + 2]);
      std::cout << "admin " << ResultCodeName(result.Code) << std::endl;
      if (!result.Succeeded()) exitCode = 1;
      i += 2;
    } else if (args[i] == "group" && i + 1 < args.size()) {
      auto result = server.ExecuteHostRequest(std::make_shared<CreateUserGroupRequest>(args[i + 1]));
      std::cout << "group " << ResultCodeName(result->Code) << std::endl;
      if (!result->Succeeded()) exitCode = 1;
      i += 1;
    } else if (args[i] == "users") {
      auto result = std::dynamic_pointer_cast<GetUserDatabaseResult>(
          server.ExecuteHostRequest(std::make_shared<GetUserDatabaseRequest>()));
      if (!result || !result->Succeeded() || !result->jsonUserDatabase) {
        exitCode = 1;
        continue;
      }
      auto database = Utils::DeserializeFromJsonString<UserDatabase>(*result->jsonUserDatabase);
      if (!database) {
        exitCode = 1;
        continue;
      }
      for (const auto& user : *database->Users) std::cout << "user " << user->Name.value_or("") << std::endl;
      for (const auto& group : *database->UserGroups) std::cout << "group " << group->Name.value_or("") << std::endl;
    } else if (args[i] == "serve") {
      // The file server logs in on its own worker; wait until its callback connection is known.
      bool registered = false;
      for (int tries = 0; tries < 600 && !registered; ++tries) {
        registered = server.FileServers().GetFSConnectionByName("FS-DEFAULT") != nullptr;
        if (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!registered || fileServer == nullptr) {
        std::cout << "fs-default not registered" << std::endl;
        exitCode = 1;
        break;
      }
      std::cout << "ready " << server.ListeningPort() << " " << fileServer->ListeningPort() << " "
                << server.ServerCertificate().Sha256Thumbprint() << std::endl;
      std::string ignored;
      while (std::getline(std::cin, ignored)) {
      }
    } else {
      std::cerr << "unknown command " << args[i] << "\n";
      exitCode = 2;
    }
  }
  server.Shutdown(true);
  return exitCode;
}
