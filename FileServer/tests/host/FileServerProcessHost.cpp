// Crash-test host: one standalone file server in its own process, logged in to a running server,
// with the failpoint of the environment installed. It serves until its standard input ends.
//
//   tavrin_fileserver_process_host <name> <password> <server endpoint> <server SHA-256 thumbprint>
//                                  <base folder> [<file server>=<endpoint> ...]
//
// The endpoints given are the operator's bindings (how this file server reaches the others); they
// are put into the status file before the file server starts, so its first pass already uses them.
// Status changes and synchronisation texts are printed one per line ("status: ...", "sync: ...").
// Exits 0 after a clean shutdown, 1 when the file server could not start, 2 on bad arguments, and
// with the failpoint's exit code when the failpoint ended it.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "Common/base/LogManager.h"
#include "Common/files/UtilsFiles.h"
#include "FileServer/FileServerFailpoints.h"
#include "FileServer/TavrinFileServer.h"
#include "TavrinSCM/RegisterJsonTypes.h"

using namespace tavrin;

namespace {

std::mutex printLock;

void Print(const std::string& line) {
  std::lock_guard guard(printLock);
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  TavrinFileServer::InitParams params;
  params.Name = argv[1];
  params.Password = argv[2];
  params.ServerEndpoint = argv[3];
  params.ExpectedServerSha256Thumbprint = std::string(argv[4]);
  params.BaseFolder = argv[5];
  params.OwnEndpoint = "127.0.0.1:0";
  params.BindAddress = "127.0.0.1";
  LogManager::Configure(params.BaseFolder + "/" + params.Name + ".log", false);
  RegisterAllJsonTypes();
  FileServerFailpoints::InstallFromEnvironment();

  // The operator's bindings, kept in the status file with whatever it already holds.
  const std::string statusFile = params.BaseFolder + "/" + params.Name + "/" + std::string(FileServerStatus::FileName);
  std::unique_ptr<FileServerStatus> status =
      Utils::LoadAndDeserializeFromFile<FileServerStatus>(statusFile, std::nullopt, false);
  if (!status) {
    status = std::make_unique<FileServerStatus>();
    status->Name = params.Name;
  }
  if (!status->FSEndpointBindings) status->FSEndpointBindings.emplace();
  for (int i = 6; i < argc; ++i) {
    const std::string binding = argv[i];
    const auto equals = binding.find('=');
    if (equals == std::string::npos || equals == 0) return 2;
    (*status->FSEndpointBindings)[binding.substr(0, equals)] = binding.substr(equals + 1);
  }
  if (!Utils::SerializeAndSaveToFile(*status, statusFile, std::nullopt, true)) return 1;

  TavrinFileServer fileServer;
  fileServer.AddStatusHandler(
      [](TavrinFileServer::FSConnectionStatus s) { Print("status: " + TavrinFileServer::StatusName(s)); });
  fileServer.AddSyncStatusHandler([](const std::string& text) { Print("sync: " + text); });
  if (!fileServer.Initialize(params)) return 1;

  // Serves until standard input ends.
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
  }
  fileServer.Shutdown();
  return 0;
}
