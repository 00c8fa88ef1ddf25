#pragma once
// Runs the built tavcli as a separate process (argument vector, no shell) with its own
// application-data folder, and hosts a server with `tavcli host-server` on a free loopback port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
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

#include "Common/tests/LoopbackPort.h"

extern char** environ;

namespace tavrin::tavcli_testing {

using test::FreeLoopbackPort;
using test::LoopbackPortIsFree;

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

inline std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/tavcli-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string str() const { return path_.string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The sixty commands of the program, in the order the command table is filled.
inline const std::vector<std::string>& AllCommandNames() {
  static const std::vector<std::string> names = {
      "login", "logout", "show-oidc", "edit-oidc", "create-user", "edit-user", "create-user-group",
      "edit-user-groups", "delete-user", "list-users", "list-user-groups", "show-user", "create-repo",
      "delete-branch", "create-repomap", "edit-repomap", "list-repos", "list-repomaps", "create-workspace",
      "edit-workspace-settings", "show-workspace-settings", "host-workspace", "host-server", "host-file-server",
      "mcp", "hello-agents", "export-skills", "status", "delete-workspace", "list-workspaces", "refresh",
      "reconcile", "sync", "clean-workspace", "history", "show-revision", "undo-revision", "add", "edit",
      "delete", "move", "revert", "list-ops", "create-workspace-cl", "list-workspace-cls", "list-stashes",
      "stash-changelist", "show-stash", "edit-stash", "delete-stash", "retrieve-stash", "delete-workspace-cl",
      "show-workspace-cl", "list-attachments", "upload-attachment", "download-attachment", "delete-attachment",
      "edit-workspace-cl", "submit-changelist", "submit-files"};
  return names;
}

// The process environment with the application-data folder and the loopback bind address set.
inline std::vector<std::string> Environment(const std::string& appData) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (entry.rfind("TAVRIN_SCM_APPDATA=", 0) == 0 || entry.rfind("TAVCLI_BIND_ADDRESS=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("TAVRIN_SCM_APPDATA=" + appData);
  env.push_back("TAVCLI_BIND_ADDRESS=127.0.0.1");
  return env;
}

inline std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Reads a descriptor to its end into the text (under the lock, waking the waiters at each read);
// sets ended at the end and closes the descriptor when asked.
inline void DrainDescriptor(int fd, std::mutex& lock, std::condition_variable& changed, std::string& into,
                            bool& ended, bool closeAtEnd = true) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard guard(lock);
    if (n <= 0) {
      ended = true;
      changed.notify_all();
      break;
    }
    into.append(buffer, static_cast<std::size_t>(n));
    changed.notify_all();
  }
  if (closeAtEnd) ::close(fd);
}

// Runs a program to its end (found on PATH when the name has no "/"), with the given environment;
// standard input is the given text (redirected, never a terminal); the current folder is the
// given one (this process's when empty).
inline RunResult RunProcess(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
                            const std::string& input = {}, const std::string& folder = {}) {
  namespace fs = std::filesystem;
  TempFolder io;
  const fs::path in = io.path() / "in";
  const fs::path out = io.path() / "out";
  const fs::path err = io.path() / "err";
  std::ofstream(in, std::ios::binary) << input;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  args.insert(args.begin(), program);
  auto argv = Pointers(args);
  auto envp = Pointers(env);
  pid_t pid = 0;
  RunResult result;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadWhole(out);
  result.err = ReadWhole(err);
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
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return RunProcess(program, std::move(args), std::move(env));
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
  HostServer(const std::string& appData, std::vector<std::string> args) : HostServer(appData, std::move(args), Launch()) {}
  HostServer(const std::string& appData, std::vector<std::string> args, const Launch& launch) {
    args.insert(args.begin(), launch.program);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    if (launch.withErrors)
      posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    else
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    auto env = Environment(appData);
    env.insert(env.end(), launch.environment.begin(), launch.environment.end());
    auto argv = Pointers(args);
    auto envp = Pointers(env);
    const int rc = posix_spawn(&pid_, launch.program, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(pipeFds[0]);
      return;
    }
    reader_ = std::thread([this, fd = pipeFds[0]] { DrainDescriptor(fd, lock_, changed_, output_, ended_); });
  }

  ~HostServer() {
    if (pid_ > 0) Stop();
  }
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  // Waits until the output holds the text (or the process ended); the output then.
  std::string WaitForOutput(const std::string& text) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, std::chrono::seconds(60),
                      [&] { return ended_ || output_.find(text) != std::string::npos; });
    return output_;
  }

  std::string Output() {
    std::lock_guard guard(lock_);
    return output_;
  }

  // True once the process has closed its output (it ended).
  bool Ended() {
    std::lock_guard guard(lock_);
    return ended_;
  }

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

  void Signal(int signalNumber) {
    if (pid_ > 0) ::kill(pid_, signalNumber);
  }

  // Sends SIGTERM (the process-exit path) and answers the exit code.
  int Stop() {
    Signal(SIGTERM);
    return Wait();
  }

  // Waits for the process to end; its exit code (-1 when a signal ended it).
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string output_;
  bool ended_ = false;
};

// A long-running command driven over pipes, one line at a time: standard input is written by the
// test, standard output is read line by line, standard error is collected whole.
class LineProcess {
 public:
  LineProcess(const std::string& appData, std::vector<std::string> args, std::vector<std::string> environment = {},
              const char* program = TAVCLI_PROGRAM) {
    ::signal(SIGPIPE, SIG_IGN);  // a write after the process ended fails instead of ending the test
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    args.insert(args.begin(), program);
    auto env = Environment(appData);
    env.insert(env.end(), environment.begin(), environment.end());
    auto argv = Pointers(args);
    auto envp = Pointers(env);
    if (posix_spawn(&pid_, program, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    outReader_ = std::thread([this, fd = out[0]] { DrainDescriptor(fd, lock_, changed_, out_, outEnded_); });
    errReader_ = std::thread([this, fd = err[0]] { DrainDescriptor(fd, lock_, changed_, err_, errEnded_); });
  }
  ~LineProcess() {
    CloseInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  // Writes the text and a line end (nothing after the input was closed).
  void WriteLine(const std::string& line) { Write(line + "\n"); }
  void Write(const std::string& text) {
    if (input_ < 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void CloseInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // The next line of standard output (without its line end); nothing when the output ended or
  // no line came within the time.
  std::optional<std::string> ReadLine(std::chrono::seconds timeout = std::chrono::seconds(120)) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, timeout, [&] { return outEnded_ || out_.find('\n') != std::string::npos; });
    const std::size_t end = out_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = out_.substr(0, end);
    out_.erase(0, end + 1);
    return line;
  }
  // Everything written to standard output and not read yet (after the process ended: all of it).
  std::string PendingOutput() {
    std::lock_guard guard(lock_);
    return out_;
  }
  std::string Errors() {
    std::lock_guard guard(lock_);
    return err_;
  }
  // Waits for the process to end; its exit code (-1 when a signal ended it).
  int Wait() {
    if (pid_ <= 0) return exitCode_;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    return exitCode_;
  }

 private:
  pid_t pid_ = -1;
  int exitCode_ = -1;
  int input_ = -1;
  std::thread outReader_;
  std::thread errReader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool outEnded_ = false;
  bool errEnded_ = false;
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

  HostedAccount(const std::string& serverData, const std::string& clientData) {
    // A port picked free may be taken by another process before the host binds it: the host then
    // ends at once in ErrorInitializing, and starts again, on new ports and in a cleared folder.
    constexpr int kStarts = 5;
    for (int start = 1; start <= kStarts; ++start) {
      port_ = FreeLoopbackPort();
      fsPort_ = FreeLoopbackPort();
      host_ = std::make_unique<HostServer>(serverData, std::vector<std::string>{
                                                           "host-server", "--serverport:" + std::to_string(port_),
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
    return RunTavcli(clientData, {"create-workspace", "--name:" + name, "--path:" + root.string(), "--repomap:Game-main",
                                  "--secondaryfsname:NONE", PrimaryFileServerOption()});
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

 private:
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

}  // namespace tavrin::tavcli_testing

#include <stdlib.h>

namespace tavrin::tavcli_testing {

// tavcli on a pseudo-terminal (standard input, output and error), for the interactive paths.
class TerminalProcess {
 public:
  TerminalProcess(const std::string& appData, std::vector<std::string> args) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string slave = ::ptsname(master_);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd)
      posix_spawn_file_actions_addopen(&actions, fd, slave.c_str(), fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    args.insert(args.begin(), TAVCLI_PROGRAM);
    auto env = Environment(appData);
    auto argv = Pointers(args);
    auto envp = Pointers(env);
    if (posix_spawn(&pid_, TAVCLI_PROGRAM, &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    reader_ = std::thread([this] { DrainDescriptor(master_, lock_, changed_, output_, ended_, false); });
  }
  ~TerminalProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
  }
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;

  // Waits until the output holds the text `count` times (or the process ended); true when it does.
  bool WaitForOutput(const std::string& text, int count = 1) {
    std::unique_lock guard(lock_);
    auto occurrences = [&] {
      int found = 0;
      for (std::size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) ++found;
      return found;
    };
    return changed_.wait_for(guard, std::chrono::seconds(60), [&] { return occurrences() >= count; });
  }
  // Types the text (a line end becomes Enter).
  void Type(const std::string& text) {
    if (::write(master_, text.data(), text.size()) < 0) return;
  }
  void Signal(int signalNumber) {
    if (pid_ > 0) ::kill(pid_, signalNumber);
  }
  int Wait() {
    if (pid_ <= 0) return exitCode_;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The terminal reports its end once the process has closed it: everything written is read.
    if (reader_.joinable()) reader_.join();
    return exitCode_;
  }
  std::string Output() {
    std::lock_guard guard(lock_);
    return output_;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  int exitCode_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string output_;
  bool ended_ = false;
};

}  // namespace tavrin::tavcli_testing
