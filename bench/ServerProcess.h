#pragma once
// A server in a process of its own, with its default file server (the test-support library's live
// server, hosted as `tavcli host-server` hosts it), for the benchmarks that measure the server
// apart from their clients: the benchmark's own program started again with "--serve <folder>" runs
// Serve, which prints "ready <port> <thumbprint>" and serves until its standard input ends.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/files/UtilsFiles.h"
#include "Server/TavrinServer.h"
#include "TestSupport/LiveServer.h"
#include "TestSupport/Process.h"

namespace tavrin::bench {

// The administrator Serve makes in a new server folder.
inline constexpr const char* kServerUser = "bench";
inline constexpr const char* kServerPassword = "Bench.Pass-1";
inline constexpr const char* kServeOption = "--serve";

// This program's own path, to start it again; empty when it cannot be read.
inline std::string OwnProgramPath() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  return std::string(path, static_cast<std::size_t>(length));
}

// The server side: the server of the folder (made there on first use, with the administrator),
// on a free port of 127.0.0.1, until standard input ends. The exit code.
inline int Serve(const std::filesystem::path& folder) {
  LogManager::Configure("", false);
  std::string error;
  Utils::SetApplicationDataPathPathOverride((folder / "appdata").string(), error);
  testsupport::LiveServerOptions options;
  options.Name = "BENCH";
  options.Administrator = kServerUser;
  options.AdministratorPassword = kServerPassword;
  options.Repositories = {};
  // Every client logs in at once from one address: room for all of them, as for so many hosts.
  // The count of logged-in clients keeps the server's default: it is what is measured.
  options.Adjust = [](TavrinServer::InitParams& params) {
    params.Limits.MaxPendingLogins = 1 << 16;
    params.Limits.MaxPendingLoginsPerAddress = 1 << 16;
    params.Limits.MaxLoginAttemptsInFlight = 1 << 16;
    // And one account for all of them.
    params.Limits.MaxClientConnectionsPerAccount = 1 << 16;
  };
  testsupport::LiveServer server(folder, std::move(options));
  if (const std::string failure = server.TryStart(); !failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  std::printf("ready %d %s\n", server.Port(), server.Thumbprint().c_str());
  std::fflush(stdout);
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  server.Stop();
  return 0;
}

// This program started again with the given arguments, its standard input and output on pipes;
// ended when the object goes: its standard input is closed, and after a minute it is killed.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, std::vector<std::string> arguments)
      : process_([&] {
          testsupport::ProcessStart start;
          arguments.insert(arguments.begin(), program);
          start.Arguments = std::move(arguments);
          start.Input = testsupport::Redirect::Pipe();
          start.Output = testsupport::Redirect::Pipe();
          return start;
        }()) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    process_.CloseInput();
    if (!process_.Wait(std::chrono::minutes(1))) process_.Stop(std::chrono::milliseconds(0));
  }
  pid_t Pid() const { return process_.Pid(); }
  // The next line the child prints (without its end), empty when its output ended.
  std::string ReadLine() {
    std::string line;
    char c;
    while (process_.OutputPipe() >= 0 && ::read(process_.OutputPipe(), &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  void WriteLine(const std::string& line) {
    if (!process_.Write(line + "\n")) std::fprintf(stderr, "a child process took no input\n");
  }

 private:
  testsupport::Process process_;
};

// The server of the folder in a process of its own (this program with "--serve"), started by the
// constructor, which returns once it serves (or failed: see Ready).
class ServerProcess {
 public:
  ServerProcess(const std::string& program, const std::filesystem::path& folder)
      : child_(program, {kServeOption, folder.string()}) {
    std::istringstream words(child_.ReadLine());
    std::string ready;
    words >> ready >> port_ >> thumbprint_;
    if (ready != "ready") port_ = -1;
  }
  bool Ready() const { return port_ > 0; }
  pid_t Pid() const { return child_.Pid(); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& Thumbprint() const { return thumbprint_; }

 private:
  ChildProcess child_;
  int port_ = -1;
  std::string thumbprint_;
};

}  // namespace tavrin::bench
