#pragma once
// The server test host (TAVRIN_SERVER_TEST_HOST) run as a child process that serves one storage
// folder, with FS-DEFAULT beside it, until its standard input ends or a failpoint ends it: for the
// tests that end a server at a chosen step and start it again on the same folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Common/tests/TransportTestSupport.h"
#include "FileServer/FileServerFailpoints.h"
#include "Server/ServerFailpoints.h"

extern char** environ;

namespace tavrin::testing {

// The test host serving one storage folder until its input ends (or a failpoint ends it).
class ServingHost {
 public:
  // failpointVariable/failpoint, when given, go into the host's environment only. The commands of
  // the test host run before "serve"; ("port", "<n>") first makes it listen on that port.
  ServingHost(const std::string& folder, const std::string& serverName, const std::vector<std::string>& commands,
              const std::string& failpointVariable, const std::string& failpoint)
      : outputPath_(folder + "/host-output-" + std::to_string(++runs_) + ".txt") {
    std::vector<std::string> args = {TAVRIN_SERVER_TEST_HOST, folder, serverName};
    args.insert(args.end(), commands.begin(), commands.end());
    args.push_back("serve");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.starts_with(std::string(ServerFailpoints::kEnvironmentVariable) + "=") ||
          entry.starts_with(std::string(FileServerFailpoints::kEnvironmentVariable) + "="))
        continue;
      env.push_back(entry);
    }
    env.push_back("TAVRIN_SCM_APPDATA=" + folder + "/appdata");
    if (!failpoint.empty()) env.push_back(failpointVariable + "=" + failpoint);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[0]);
    input_ = pipeEnds[1];
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << spawned;
      pid_ = 0;
    }
  }
  ~ServingHost() {
    if (pid_ != 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (input_ >= 0) ::close(input_);
  }

  // Reads "ready <server port> <file server port> <pin>"; false when the host ended first.
  bool WaitUntilReady() {
    using namespace std::chrono_literals;
    return transporttest::WaitUntil(
        [&] {
          std::istringstream lines(Output());
          std::string line;
          while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string word;
            if (words >> word && word == "ready" && words >> ServerPort >> FileServerPort >> Pin) return true;
          }
          return Exited();
        },
        120s) &&
           ServerPort != 0;
  }
  bool Exited() {
    if (pid_ == 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    Record(status);
    return true;
  }
  // Ends the host's input (it shuts down) and gives its exit code.
  int Stop() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    return Wait();
  }
  int Wait() {
    if (pid_ != 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      Record(status);
    }
    return exitCode_;
  }
  std::string Output() const {
    std::ifstream in(outputPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  int ServerPort = 0;
  int FileServerPort = 0;
  std::string Pin;

 private:
  void Record(int status) {
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = 0;
  }
  static inline int runs_ = 0;
  std::string outputPath_;
  pid_t pid_ = 0;
  int input_ = -1;
  int exitCode_ = -1;
};

}  // namespace tavrin::testing
