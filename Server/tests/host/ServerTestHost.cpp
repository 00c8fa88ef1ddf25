// A minimal server host for crash tests. Usage:
//   tavrin_server_test_host <server location> <server name> <command>...
// It starts the engine on a free 127.0.0.1 port, waits until it runs, prints "status <text>",
// arms the failpoint named in TAVRIN_SERVER_FAILPOINT (if any), runs the commands in order and
// shuts the engine down. Commands:
//   admin <name> <password>   create an administrator; prints "admin <code>"
//   group <name>              create a group; prints "group <code>"
//   users                     prints "user <name>" and "group <name>" for every saved user and group
// Exit code: 0 when every step answered, 1 otherwise (a failpoint ends the process with its own).
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Server/ServerFailpoints.h"
#include "Server/TavrinServer.h"
#include "TavrinSCM/AdminRequests.h"
#include "TavrinSCM/LogManager.h"
#include "TavrinSCM/ResultRecords.h"

int main(int argc, char** argv) {
  using namespace tavrin;
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " <server location> <server name> <command>...\n";
    return 2;
  }
  LogManager::Configure(std::string(argv[1]) + "/host.log", false);
  TavrinServer server;
  TavrinServer::InitParams params;
  params.ServerLocation = argv[1];
  params.ServerName = argv[2];
  params.ServerPort = 0;
  params.BindAddress = "127.0.0.1";
  server.Initialize(params);
  const auto status = server.WaitUntilStarted(std::chrono::seconds(60));
  std::cout << "status " << TavrinServer::StatusName(status) << " " << server.CurrentStatusMessage().value_or("")
            << std::endl;
  if (status != TavrinServer::Status::Running) return 1;
  ServerFailpoints::InstallFromEnvironment();

  int exitCode = 0;
  std::vector<std::string> args(argv + 3, argv + argc);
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
    } else {
      std::cerr << "unknown command " << args[i] << "\n";
      exitCode = 2;
    }
  }
  server.Shutdown(true);
  return exitCode;
}
