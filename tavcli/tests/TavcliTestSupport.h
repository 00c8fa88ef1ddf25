#pragma once
// Runs the built tavcli as a separate process (argument vector, no shell) with its own
// application-data folder, and hosts a server with `tavcli host-server` on a free loopback port;
// the processes, folders and ports are the test-support library's (TestSupport/).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/Ports.h"
#include "TestSupport/Process.h"
#include "TestSupport/TestFolders.h"

namespace tavrin::tavcli_testing {

using testsupport::FreeLoopbackPort;
using testsupport::LoopbackPortIsFree;
using RunResult = testsupport::ProcessResult;

inline std::string ReadWhole(const std::filesystem::path& path) { return testsupport::ReadFile(path); }

// A fresh temporary folder, removed with the object.
class TempFolder : public testsupport::TempFolder {
 public:
  TempFolder() : testsupport::TempFolder("tavcli") {}
};

// The sixty commands of the program, in the order the command table is filled.
inline const std::vector<std::string>& AllCommandNames() {
  static const std::vector<std::string> names = {"login",
                                                 "logout",
                                                 "show-oidc",
                                                 "edit-oidc",
                                                 "create-user",
                                                 "edit-user",
                                                 "create-user-group",
                                                 "edit-user-groups",
                                                 "delete-user",
                                                 "list-users",
                                                 "list-user-groups",
                                                 "show-user",
                                                 "create-repo",
                                                 "delete-branch",
                                                 "create-repomap",
                                                 "edit-repomap",
                                                 "list-repos",
                                                 "list-repomaps",
                                                 "create-workspace",
                                                 "edit-workspace-settings",
                                                 "show-workspace-settings",
                                                 "host-workspace",
                                                 "host-server",
                                                 "host-file-server",
                                                 "mcp",
                                                 "hello-agents",
                                                 "export-skills",
                                                 "status",
                                                 "delete-workspace",
                                                 "list-workspaces",
                                                 "refresh",
                                                 "reconcile",
                                                 "sync",
                                                 "clean-workspace",
                                                 "history",
                                                 "show-revision",
                                                 "undo-revision",
                                                 "add",
                                                 "edit",
                                                 "delete",
                                                 "move",
                                                 "revert",
                                                 "list-ops",
                                                 "create-workspace-cl",
                                                 "list-workspace-cls",
                                                 "list-stashes",
                                                 "stash-changelist",
                                                 "show-stash",
                                                 "edit-stash",
                                                 "delete-stash",
                                                 "retrieve-stash",
                                                 "delete-workspace-cl",
                                                 "show-workspace-cl",
                                                 "list-attachments",
                                                 "upload-attachment",
                                                 "download-attachment",
                                                 "delete-attachment",
                                                 "edit-workspace-cl",
                                                 "submit-changelist",
                                                 "submit-files"};
  return names;
}

// The process environment with the application-data folder and the loopback bind address set.
inline std::vector<std::string> Environment(const std::string& appData) {
  return testsupport::EnvironmentWith({"TAVRIN_SCM_APPDATA=" + appData, "TAVCLI_BIND_ADDRESS=127.0.0.1"},
                                      {"TAVRIN_SCM_APPDATA", "TAVCLI_BIND_ADDRESS"});
}

// The exit code of a process the tests ran: -1 when a signal ended it.
inline int ExitCodeOf(testsupport::Process& process) {
  const int code = process.Wait();
  return process.EndedBySignal() ? -1 : code;
}

// Runs a program to its end (found on PATH when the name has no "/"), with the given environment;
// standard input is the given text (redirected, never a terminal); the current folder is the
// given one (this process's when empty).
inline RunResult RunProcess(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
                            const std::string& input = {}, const std::string& folder = {}) {
  testsupport::ProcessStart start;
  args.insert(args.begin(), program);
  start.Arguments = std::move(args);
  start.Environment = std::move(env);
  start.Folder = folder;
  RunResult result = testsupport::RunToEnd(std::move(start), input);
  // A signal's end reads as -1 here.
  if (result.signalled) result.exitCode = -1;
  return result;
}

// Runs tavcli to its end with its own application-data folder (in the given current folder), and
// the environment entries ("NAME=value") added.
inline RunResult RunTavcli(const std::string& appData, std::vector<std::string> args, const std::string& input = {},
                           const std::string& folder = {}, const std::vector<std::string>& environment = {}) {
  auto env = Environment(appData);
  env.insert(env.end(), environment.begin(), environment.end());
  return RunProcess(TAVCLI_PROGRAM, std::move(args), std::move(env), input, folder);
}

// Runs another program (node, say) with the test's own environment.
inline RunResult RunProgram(const std::string& program, std::vector<std::string> args) {
  return RunProcess(program, std::move(args), testsupport::EnvironmentWith({}));
}

// `tavcli host-server` (or another hosting command) with standard input redirected, its standard
// output collected by a reader thread. The destructor ends it (SIGTERM) when the test has not.
class HostServer {
 public:
  HostServer(const std::string& appData, int port)
      : HostServer(appData, std::vector<std::string>{"host-server", "--serverport:" + std::to_string(port),
                                                     "--defaultfsport:" + std::to_string(FreeLoopbackPort())}) {}

  // How a command is started: which build of the program, whether standard error joins the
  // collected output, and environment entries added.
  struct Launch {
    const char* program = TAVCLI_PROGRAM;
    bool withErrors = false;
    std::vector<std::string> environment;
  };

  // Any long-running command (host-file-server too), given without the program name.
  HostServer(const std::string& appData, std::vector<std::string> args)
      : HostServer(appData, std::move(args), Launch()) {}
  HostServer(const std::string& appData, std::vector<std::string> args, const Launch& launch)
      : process_([&] {
          testsupport::ProcessStart start;
          args.insert(args.begin(), launch.program);
          start.Arguments = std::move(args);
          auto env = Environment(appData);
          env.insert(env.end(), launch.environment.begin(), launch.environment.end());
          start.Environment = std::move(env);
          start.Output = testsupport::Redirect::Pipe();
          start.Errors = launch.withErrors ? testsupport::Redirect::Output() : testsupport::Redirect::Null();
          return start;
        }()),
        output_(process_.TakeOutputPipe()) {}

  ~HostServer() {
    if (!process_.Ended()) Stop();
  }
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  // Waits until the output holds the text (or the process ended); the output then.
  std::string WaitForOutput(const std::string& text) { return output_.WaitForText(text); }
  std::string Output() { return output_.Text(); }
  // True once the process has closed its output (it ended).
  bool Ended() { return output_.Ended(); }

  // The value after "<key>" on its line of the output, or nothing.
  std::optional<std::string> ValueAfter(const std::string& key) {
    const std::string output = WaitForOutput(key);
    const std::size_t at = output.find(key);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = at + key.size();
    const std::size_t end = output.find('\n', start);
    if (end == std::string::npos) return std::nullopt;
    return output.substr(start, end - start);
  }

  void Signal(int signalNumber) { process_.Signal(signalNumber); }

  // Sends SIGTERM (the process-exit path) and answers the exit code.
  int Stop() {
    Signal(SIGTERM);
    return Wait();
  }

  // Waits for the process to end; its exit code (-1 when a signal ended it).
  int Wait() {
    if (!process_.Started()) return -1;
    const int code = ExitCodeOf(process_);
    output_.Join();
    return code;
  }

 private:
  testsupport::Process process_;
  testsupport::OutputReader output_;
};

// A long-running command driven over pipes, one line at a time: standard input is written by the
// test, standard output is read line by line, standard error is collected whole.
class LineProcess {
 public:
  LineProcess(const std::string& appData, std::vector<std::string> args, std::vector<std::string> environment = {},
              const char* program = TAVCLI_PROGRAM)
      : process_([&] {
          ::signal(SIGPIPE, SIG_IGN);  // a write after the process ended fails instead of ending the test
          testsupport::ProcessStart start;
          args.insert(args.begin(), program);
          start.Arguments = std::move(args);
          auto env = Environment(appData);
          env.insert(env.end(), environment.begin(), environment.end());
          start.Environment = std::move(env);
          start.Input = testsupport::Redirect::Pipe();
          start.Output = testsupport::Redirect::Pipe();
          start.Errors = testsupport::Redirect::Pipe();
          return start;
        }()),
        out_(process_.TakeOutputPipe()),
        err_(process_.TakeErrorPipe()) {}
  ~LineProcess() {
    CloseInput();
    if (!process_.Ended()) process_.Signal(SIGKILL);
    Wait();
  }
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  // Writes the text and a line end (nothing after the input was closed).
  void WriteLine(const std::string& line) { Write(line + "\n"); }
  void Write(const std::string& text) { process_.Write(text); }
  void CloseInput() { process_.CloseInput(); }
  // The next line of standard output (without its line end); nothing when the output ended or
  // no line came within the time.
  std::optional<std::string> ReadLine(std::chrono::seconds timeout = std::chrono::seconds(120)) {
    return out_.TakeLine(timeout);
  }
  // Everything written to standard output and not read yet (after the process ended: all of it).
  std::string PendingOutput() { return out_.Text(); }
  std::string Errors() { return err_.Text(); }
  // Waits for the process to end; its exit code (-1 when a signal ended it).
  int Wait() {
    if (!process_.Started()) return -1;
    const int code = ExitCodeOf(process_);
    out_.Join();
    err_.Join();
    return code;
  }

 private:
  testsupport::Process process_;
  testsupport::OutputReader out_;
  testsupport::OutputReader err_;
};

// One command of a scripted session and what it must print.
struct Step {
  std::vector<std::string> args;
  int exitCode;
  std::string out;  // exact standard output
  std::string err;  // exact standard error, or "*" for any
};

// Runs each step through the runner and checks its exit code and output.
inline void RunSteps(const std::function<RunResult(const std::vector<std::string>&)>& run,
                     const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    std::string line;
    for (const auto& a : step.args) line += a + " ";
    SCOPED_TRACE(line);
    RunResult result = run(step.args);
    EXPECT_EQ(result.exitCode, step.exitCode) << result.err;
    EXPECT_EQ(result.out, step.out);
    if (step.err != "*") {
      EXPECT_EQ(result.err, step.err);
    }
  }
}

inline void RunSteps(const std::string& appData, const std::vector<Step>& steps) {
  RunSteps([&](const std::vector<std::string>& args) { return RunTavcli(appData, args); }, steps);
}

// Times of day differ from run to run: in the text they read "<time>".
inline std::string MaskTimes(const std::string& text) {
  static const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  return std::regex_replace(text, time, "<time>");
}

// The text after `key` up to the next blank or line end ("" when the key is not there).
inline std::string ValueAfter(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return "";
  const auto start = at + key.size();
  return text.substr(start, text.find_first_of(" \n", start) - start);
}

inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A server hosted by `tavcli host-server` on free loopback ports with the repository "Game", and the
// saved login (in the given application-data folder) of "alice", a password user in group "Admin":
// workspaces of the temporary administrator are refused, so workspace tests use this account.
class HostedAccount {
 public:
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "Alice.Pass-1";

  HostedAccount(const std::string& serverData, const std::string& clientData) : serverData_(serverData) {
    // A port picked free may be taken by another process before the host binds it: the host then
    // ends at once in ErrorInitializing, and starts again, on new ports and in a cleared folder.
    constexpr int kStarts = 5;
    for (int start = 1; start <= kStarts; ++start) {
      port_ = FreeLoopbackPort();
      fsPort_ = FreeLoopbackPort();
      host_ = std::make_unique<HostServer>(
          serverData, std::vector<std::string>{"host-server", "--serverport:" + std::to_string(port_),
                                               "--defaultfsport:" + std::to_string(fsPort_)});
      const std::string output = host_->WaitForOutput("\nPassword: ");
      if (output.find("\nPassword: ") != std::string::npos) break;
      if (start == kStarts || !host_->Ended() || output.find("ErrorInitializing") == std::string::npos) {
        failure_ = "the host did not start: " + output;
        return;
      }
      host_->Wait();
      for (const auto& entry : std::filesystem::directory_iterator(serverData)) std::filesystem::remove_all(entry);
    }
    adminUser_ = host_->ValueAfter("Username: ").value_or("");
    adminPassword_ = host_->ValueAfter("Password: ").value_or("");
    thumbprint_ = host_->ValueAfter("Server certificate SHA-256 thumbprint: ").value_or("");
    const std::vector<std::vector<std::string>> steps = {
        {"login", "--server:" + Endpoint(), "--user:" + adminUser_, "--pass:" + adminPassword_,
         "--servercertthumbprint:" + thumbprint_},
        {"create-repo", "--repository:Game"},
        {"create-user", std::string("--username:") + kUser, std::string("--loginname:") + kUser, "--auth:password",
         std::string("--password:") + kPassword, "--group:Admin"},
        {"login", "--server:" + Endpoint(), std::string("--user:") + kUser, std::string("--pass:") + kPassword,
         "--servercertthumbprint:" + thumbprint_},
    };
    for (const auto& step : steps) {
      const RunResult run = RunTavcli(clientData, step);
      if (run.exitCode != 0) {
        failure_ = step.front() + " failed: " + run.out + run.err;
        return;
      }
    }
    ready_ = thumbprint_.size() == 64;
    if (!ready_) failure_ = "no server thumbprint in: " + host_->Output();
  }

  // Creates a workspace of the map "Game-main" rooted at the folder (made first) that works with
  // FS-DEFAULT alone; the command's outcome.
  RunResult CreateWorkspace(const std::string& clientData, const std::string& name,
                            const std::filesystem::path& root) const {
    std::filesystem::create_directories(root);
    return RunTavcli(clientData, {"create-workspace", "--name:" + name, "--path:" + root.string(),
                                  "--repomap:Game-main", "--secondaryfsname:NONE", PrimaryFileServerOption()});
  }

  // True once every step succeeded; else Failure() says which did not.
  bool Ready() const { return ready_; }
  const std::string& Failure() const { return failure_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // The option that points a new workspace at FS-DEFAULT's bound port.
  std::string PrimaryFileServerOption() const { return "--primaryfsendpoint:127.0.0.1:" + std::to_string(fsPort_); }
  const std::string& Thumbprint() const { return thumbprint_; }
  // The temporary administrator the host printed.
  const std::string& AdminUser() const { return adminUser_; }
  const std::string& AdminPassword() const { return adminPassword_; }
  HostServer& Host() { return *host_; }
  int Port() const { return port_; }
  // Starts the server again on its folder and ports once Host() was stopped; its output up to
  // "Running" (or its end).
  std::string StartAgain() {
    host_ = std::make_unique<HostServer>(
        serverData_, std::vector<std::string>{"host-server", "--serverport:" + std::to_string(port_),
                                              "--defaultfsport:" + std::to_string(fsPort_)});
    return host_->WaitForOutput("[host-server] Running");
  }

 private:
  std::string serverData_;
  int port_ = 0;
  int fsPort_ = 0;
  std::unique_ptr<HostServer> host_;
  std::string adminUser_;
  std::string adminPassword_;
  std::string thumbprint_;
  std::string failure_;
  bool ready_ = false;
};

// The folders of a test against a hosted server (server data, client data, workspace roots) and
// the account HostedAccount makes there.
struct HostedFolders {
  TempFolder serverData;
  TempFolder clientData;
  TempFolder roots;
  HostedAccount account{serverData.str(), clientData.str()};

  std::string Data() const { return clientData.str(); }
  std::filesystem::path Root(const std::string& name) const { return roots.path() / name; }
};

// tavcli on a pseudo-terminal (standard input, output and error), for the interactive paths.
class TerminalProcess {
 public:
  TerminalProcess(const std::string& appData, std::vector<std::string> args)
      : master_(OpenTerminal()),
        process_([&] {
          testsupport::ProcessStart start;
          args.insert(args.begin(), TAVCLI_PROGRAM);
          start.Arguments = std::move(args);
          start.Environment = Environment(appData);
          if (master_ >= 0) {
            const std::string terminal = ::ptsname(master_);
            start.Input = testsupport::Redirect::File(terminal);
            start.Output = testsupport::Redirect::File(terminal);
            start.Errors = testsupport::Redirect::File(terminal);
          }
          start.NewSession = true;
          return start;
        }()),
        output_(master_, false) {}
  ~TerminalProcess() {
    if (!process_.Ended()) process_.Signal(SIGKILL);
    Wait();
    if (master_ >= 0) ::close(master_);
  }
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;

  // Waits until the output holds the text `count` times (or the process ended); true when it does.
  bool WaitForOutput(const std::string& text, int count = 1) {
    return output_.WaitFor([&](const std::string& output) {
      int found = 0;
      for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++found;
      return found >= count;
    });
  }
  // Types the text (a line end becomes Enter).
  void Type(const std::string& text) {
    if (::write(master_, text.data(), text.size()) < 0) return;
  }
  void Signal(int signalNumber) { process_.Signal(signalNumber); }
  int Wait() {
    if (!process_.Started()) return -1;
    const int code = ExitCodeOf(process_);
    // The terminal reports its end once the process has closed it: everything written is read.
    output_.Join();
    return code;
  }
  std::string Output() { return output_.Text(); }

 private:
  static int OpenTerminal() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) return -1;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      ::close(master);
      return -1;
    }
    return master;
  }

  int master_ = -1;
  testsupport::Process process_;
  testsupport::OutputReader output_;
};

}  // namespace tavrin::tavcli_testing
