// A second process for the workspace tests, run with an argument vector:
//   WorkspaceProbe <appdata> in-use <user> <server GUID> <workspace>  exit 10 when in use, 11 when not
//   WorkspaceProbe <appdata> hold <lock name>                         takes the lock exclusively, prints
//                                                                     "held", keeps it until its input ends
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "Common/files/UtilsFiles.h"
#include "Workspace/NamedMutex.h"
#include "Workspace/Workspace.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string error;
  if (!tavrin::Utils::SetApplicationDataPathPathOverride(argv[1], error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  const std::string mode = argv[2];
  if (mode == "in-use" && argc == 6) return tavrin::Workspace::IsWorkspaceInUse(argv[3], argv[4], argv[5]) ? 10 : 11;
  if (mode == "hold" && argc == 4) {
    auto lock = tavrin::NamedMutex::TryLockExclusive(argv[3], std::chrono::seconds(30), error);
    if (!lock.IsHeld()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 3;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    return 0;
  }
  return 2;
}
