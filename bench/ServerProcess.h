#pragma once
// A server in a process of its own, with its default file server (as `tavcli host-server` runs
// it), for the benchmarks that measure the server apart from their clients: the benchmark's own
// program started again with "--serve <folder>" runs Serve, which prints "ready <port>
// <thumbprint>" and serves until its standard input ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/files/UtilsFiles.h"
#include "FileServer/EmbeddedTavrinFileServer.h"
#include "Server/TavrinServer.h"
#include "TavrinSCM/LogManager.h"

extern char** environ;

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
  TavrinFileServer* fileServer = nullptr;
  TavrinServer server;
  TavrinServer::InitParams params;
  params.ServerName = "BENCH";
  params.ServerLocation = folder.string() + "/";
  params.DefaultFileServerLocation = (folder / "FS-DEFAULT").string() + "/";
  params.ServerPort = 0;
  params.DefaultFileServerPort = 0;
  params.BindAddress = "127.0.0.1";
  params.DefaultFileServerFactory = EmbeddedTavrinFileServer::Factory(&fileServer);
  // Every client logs in at once from one address: room for all of them, as for so many hosts.
  // The count of logged-in clients keeps the server's default: it is what is measured.
  params.Limits.MaxPendingLogins = 1 << 16;
  params.Limits.MaxPendingLoginsPerAddress = 1 << 16;
  params.Limits.MaxLoginAttemptsInFlight = 1 << 16;
  // And one account for all of them.
  params.Limits.MaxClientConnectionsPerAccount = 1 << 16;
  server.Initialize(params);
  if (server.WaitUntilStarted(std::chrono::minutes(10)) != TavrinServer::Status::Running) {
    std::fprintf(stderr, "the server did not start: %s\n", server.CurrentStatusMessage().value_or("").c_str());
    return 1;
  }
  const ResultCode made = server.CreateAdministrator(kServerUser, kServerPassword).Code;
  if (made != ResultCode::Ok && made != ResultCode::UserAlreadyExists) {
    std::fprintf(stderr, "no administrator\n");
    return 1;
  }
  std::printf("ready %d %s\n", server.ListeningPort(), server.ServerCertificate().Sha256Thumbprint().c_str());
  std::fflush(stdout);
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  server.Shutdown(true);
  return 0;
}

// This program started again with the given arguments, its standard input and output on pipes;
// ended when the object goes: its standard input is closed, and after a minute it is killed.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, std::vector<std::string> arguments) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    arguments.insert(arguments.begin(), program);
    std::vector<char*> args;
    for (auto& a : arguments) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ <= 0) return;
    int status = 0;
    for (int i = 0; i < 600 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  // The next line the child prints (without its end), empty when its output ended.
  std::string ReadLine() {
    std::string line;
    char c;
    while (pid_ > 0 && ::read(stdout_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  void WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    if (stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      std::fprintf(stderr, "a child process took no input\n");
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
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
