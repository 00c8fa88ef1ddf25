/*
 * Starts programs with posix_spawnp and follows each one through the pid and exit code held in a
 * ChildProcess. While a value owns its child, the exit is collected in Poll, which asks waitpid
 * without blocking and stores the code once. WaitFor repeats Poll until a deadline, Wait repeats
 * WaitFor, and Detach polls a last time before leaving a running child to a background thread.
 * Once the code is stored the pid is not waited on again, as the system may give it to another
 * process. FindExecutable stands apart and shares no state with these.
 */
#include "Common/process/ProcessLauncher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace tavrin {

namespace {

// Turns a waitpid status into one number, as shells do: exit(3) gives 3, an end by SIGKILL (9)
// gives 128 + 9 = 137.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reaps a detached child whenever it ends. The thread only waits: it touches nothing of its owner.
void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Directories usually pass the X_OK test too, hence the check for a regular file. stat follows
// symbolic links, so a link to an executable counts.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Works on the text alone: "/opt/a/../b" becomes "/opt/b" and symbolic links stay unresolved. If
// no absolute path can be made, the path as given is normalised instead.
std::string Normalised(const std::string& path) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
  return (ec ? std::filesystem::path(path) : absolute).lexically_normal().string();
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), exitCode_(other.exitCode_) {
  // The source must forget the pid, or its destructor would have the same child reaped a second
  // time.
  other.pid_ = -1;
  other.exitCode_.reset();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is handed over first; overwriting pid_ would leave nobody to reap it.
    Detach();
    pid_ = other.pid_;
    exitCode_ = other.exitCode_;
    other.pid_ = -1;
    other.exitCode_.reset();
  }
  return *this;
}

ChildProcess::~ChildProcess() { Detach(); }

std::optional<ChildProcess> ChildProcess::Start(const ProcessLaunch& launch, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<ChildProcess> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (launch.Program.empty()) return fail("no program was given");
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return fail("cannot prepare the start of a program");
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (launch.DiscardOutput) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The child must not inherit our sockets, lock files or pipes.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The actions run in the child before the program is executed, so a relative Program containing
  // "/" is resolved from this folder, not from ours.
  if (launch.WorkingDirectory && !launch.WorkingDirectory->empty())
    posix_spawn_file_actions_addchdir_np(&actions, launch.WorkingDirectory->c_str());

  std::vector<std::string> words;
  words.reserve(launch.Arguments.size() + 1);
  words.push_back(launch.Program);
  words.insert(words.end(), launch.Arguments.begin(), launch.Arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // These pointers lead into the strings of words, which must stay unchanged until the spawn call
  // returns.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, launch.Program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so the text is made from rc and not from errno.
  if (rc != 0) return fail("cannot start '" + launch.Program + "': " + std::strerror(rc));
  return ChildProcess(pid);
}

bool ChildProcess::Poll() {
  if (exitCode_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t done;
  while ((done = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done == pid_) {
    exitCode_ = ExitCodeOf(status);
    return true;
  }
  // With -1 stored as the code, waiting ends here instead of repeating a waitpid that can no
  // longer succeed.
  if (done < 0) {  // not our child any more (already collected elsewhere)
    exitCode_ = -1;
    return true;
  }
  return false;
}

bool ChildProcess::WaitFor(std::chrono::milliseconds limit) {
  if (Poll()) return true;
  if (pid_ <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A descriptor that becomes readable when the child ends; without it, short sleeps.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    // Computed anew each turn, because a wait can end early, for instance on a signal. Without a
    // pidfd, a limit of 25 ms becomes sleeps of about 10, 10 and 5 ms.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      pollfd entry{pidfd, POLLIN, 0};
      ::poll(&entry, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
    if (Poll()) break;
  }
  if (pidfd >= 0) ::close(pidfd);
  return Poll();
}

int ChildProcess::Wait() {
  while (!WaitFor(std::chrono::hours(1))) {
  }
  return *exitCode_;
}

void ChildProcess::Detach() {
  if (pid_ > 0 && !Poll()) ReapInBackground(pid_);
  pid_ = -1;
}

std::optional<std::string> FindExecutable(const std::string& name) {
  // c_str() would end at an embedded null character, so the file tested would differ from the name
  // returned.
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return Normalised(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr || *path == '\0') return std::nullopt;
  const std::string entries(path);
  std::size_t start = 0;
  // "<=" also visits the empty entry after a trailing ":"; start then passes the size and the loop
  // ends.
  while (start <= entries.size()) {
    std::size_t end = entries.find(':', start);
    if (end == std::string::npos) end = entries.size();
    std::string entry = entries.substr(start, end - start);
    start = end + 1;
    // Blank and relative entries would find programs in whatever folder we happen to be in.
    if (entry.empty() || entry.front() != '/') continue;
    if (entry.back() != '/') entry += '/';
    if (IsExecutableFile(entry + name)) return Normalised(entry + name);
  }
  return std::nullopt;
}

}  // namespace tavrin
