/*
 * Starts child programs with posix_spawn, waits for them, and collects their output. The Process
 * constructor turns each Redirect into a spawn action through Arrange, and after that pid_ and
 * ended_ decide whether the child may still be signalled or waited for. RunToEnd wraps this for a
 * complete run over temporary files. OutputReader drains a descriptor on its own thread and wakes
 * waiting callers through a mutex and a condition variable.
 */
#include "TestSupport/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "TestSupport/TestFolders.h"

extern char** environ;

namespace tavrin::testsupport {

namespace {

// Builds the null-terminated array that exec expects. The pointers lead into texts, so the strings
// must stay alive and unchanged until the spawn is done.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Sets up one standard stream of the child; for a pipe, the parent's end is left in parentEnd and
// the child's in childEnd (closed by the caller once the child runs). False when a pipe cannot be
// made.
bool Arrange(posix_spawn_file_actions_t& actions, int which, const Redirect& redirect, int& parentEnd, int& childEnd) {
  const bool input = which == STDIN_FILENO;
  switch (redirect.Which()) {
    case Redirect::Kind::Inherit:
      return true;
    case Redirect::Kind::Null:
      posix_spawn_file_actions_addopen(&actions, which, "/dev/null", input ? O_RDONLY : O_WRONLY, 0);
      return true;
    case Redirect::Kind::File:
      posix_spawn_file_actions_addopen(&actions, which, redirect.Path().c_str(),
                                       input ? O_RDONLY : O_WRONLY | O_CREAT | (redirect.Append() ? O_APPEND : O_TRUNC),
                                       0600);
      return true;
    case Redirect::Kind::Output:
      // Spawn actions run in the order they were added. Standard output must be arranged before
      // standard error, or this would copy the stream from before its redirection.
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, which);
      return true;
    case Redirect::Kind::Pipe: {
      int ends[2];
      // O_CLOEXEC keeps both ends out of this child and of others started meanwhile. The copy made
      // by dup2 does not carry the flag, so the child keeps just its standard stream.
      if (::pipe2(ends, O_CLOEXEC) != 0) return false;
      parentEnd = input ? ends[1] : ends[0];
      childEnd = input ? ends[0] : ends[1];
      posix_spawn_file_actions_adddup2(&actions, childEnd, which);
      return true;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& added,
                                         const std::vector<std::string>& removedNames) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    bool removed = false;
    // Comparing with "=" included matches whole names: removing "PATH" drops "PATH=/bin" but keeps
    // "PATHEXT=x".
    for (const auto& name : removedNames) removed = removed || text.rfind(name + "=", 0) == 0;
    if (!removed) environment.push_back(text);
  }
  environment.insert(environment.end(), added.begin(), added.end());
  return environment;
}

Process::Process(ProcessStart start) {
  if (start.Arguments.empty()) {
    error_ = "no program given";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int childEnds[3] = {-1, -1, -1};
  const bool arranged = Arrange(actions, STDIN_FILENO, start.Input, input_, childEnds[0]) &&
                        Arrange(actions, STDOUT_FILENO, start.Output, output_, childEnds[1]) &&
                        Arrange(actions, STDERR_FILENO, start.Errors, errors_, childEnds[2]);
  // Added after the redirects, so their relative paths resolve against this process's folder,
  // while a relative program path containing "/" resolves against the child's.
  if (!start.Folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, start.Folder.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (start.NewSession) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

  std::vector<std::string> environment = start.Environment ? *start.Environment : EnvironmentWith({});
  auto argv = Pointers(start.Arguments);
  auto envp = Pointers(environment);
  // Stays the reported error when Arrange could not make a pipe, in which case nothing is spawned.
  int spawned = EPIPE;
  if (arranged) spawned = ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // This process must give up its copies of the child's ends. With a write end still open here, a
  // reader of the pipe would never see its end.
  for (int& end : childEnds) CloseIfOpen(end);
  if (spawned != 0) {
    pid_ = -1;
    error_ = "cannot start " + start.Arguments.front() + ": " + std::strerror(spawned);
    CloseIfOpen(input_);
    CloseIfOpen(output_);
    CloseIfOpen(errors_);
  }
}

Process::~Process() {
  CloseInput();
  // Ended() reaps a child that has already finished. Otherwise the pid still belongs to the child
  // and can be killed, and Wait() then reaps it.
  if (pid_ > 0 && !Ended()) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  CloseIfOpen(output_);
  CloseIfOpen(errors_);
}

int Process::TakeOutputPipe() {
  const int fd = output_;
  output_ = -1;
  return fd;
}

int Process::TakeErrorPipe() {
  const int fd = errors_;
  errors_ = -1;
  return fd;
}

bool Process::Write(std::string_view bytes) {
  if (input_ < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A pipe may take only part of the bytes, so the loop goes on from what was written. An
    // interrupted call is tried again.
    const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Process::CloseInput() { CloseIfOpen(input_); }

void Process::Signal(int signalNumber) {
  // Once the child is reaped the system may give its pid to another process, so no signal is sent
  // after that.
  if (pid_ > 0 && !ended_) ::kill(pid_, signalNumber);
}

void Process::Record(int status) {
  ended_ = true;
  signalled_ = WIFSIGNALED(status);
  // SIGTERM (15) gives 143 and SIGKILL (9) gives 137. A program can also exit with 143 by itself;
  // signalled_ tells the two apart.
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Process::Ended() {
  if (ended_ || pid_ <= 0) return true;
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child runs, and its pid exactly once, when it is
  // reaped. The status has to be recorded then, as it cannot be fetched again.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  Record(status);
  return true;
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  // The child is checked before the clock, so even a limit of 0 picks up one that has already
  // ended. It is polled every 10 ms.
  while (!Ended()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exitCode_;
}

int Process::Wait() {
  if (pid_ <= 0) return -1;
  if (!ended_) {
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    // When the child cannot be reaped, it still counts as ended, so nothing waits for it or
    // signals it again; exitCode_ keeps its -1.
    if (reaped == pid_)
      Record(status);
    else
      ended_ = true;
  }
  return exitCode_;
}

int Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  Signal(SIGTERM);
  // A grace of 0 means a single check right after SIGTERM, followed by SIGKILL if the child still
  // runs.
  if (const auto code = Wait(grace)) return *code;
  Signal(SIGKILL);
  return Wait();
}

ProcessResult RunToEnd(ProcessStart start, const std::string& input, std::optional<std::chrono::milliseconds> limit) {
  // Declared before process, so it is destroyed after it and the folder outlasts the child.
  TempFolder io("process");
  const fs::path in = io.path() / "in";
  const fs::path out = io.path() / "out";
  const fs::path err = io.path() / "err";
  WriteFile(in, input);
  // Replaces whatever Input and Output the caller set; of the redirects, only Errors has a say.
  start.Input = Redirect::File(in);
  start.Output = Redirect::File(out);
  const auto errors = start.Errors.Which();
  if (errors != Redirect::Kind::Null && errors != Redirect::Kind::Output) start.Errors = Redirect::File(err);
  ProcessResult result;
  Process process(std::move(start));
  if (!process.Started()) {
    result.err = process.Error();
    return result;
  }
  if (limit) {
    const auto code = process.Wait(*limit);
    // The code from Stop is dropped, so exitCode is -1 after a time-out, while signalled still
    // tells how the child ended.
    if (!code) process.Stop(std::chrono::milliseconds(0));
    result.exitCode = code.value_or(-1);
  } else {
    result.exitCode = process.Wait();
  }
  result.signalled = process.EndedBySignal();
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  return result;
}

std::set<std::string> ThreadNames() {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // A set, so threads that share a name appear once.
    names.insert(name);
  }
  return names;
}

OutputReader::OutputReader(int fd, bool closeAtEnd) {
  if (fd < 0) {
    // With no descriptor there is no thread, and the waiting methods return at once because the
    // end counts as reached.
    ended_ = true;
    return;
  }
  thread_ = std::thread([this, fd, closeAtEnd] { Run(fd, closeAtEnd); });
}

OutputReader::~OutputReader() { Join(); }

void OutputReader::Run(int fd, bool closeAtEnd) {
  char buffer[65536];
  for (;;) {
    // Reads without the lock, so callers can look at the text while the child is silent. A read
    // error is handled like the end.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard guard(lock_);
    if (n <= 0) {
      ended_ = true;
      changed_.notify_all();
      break;
    }
    text_.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  if (closeAtEnd) ::close(fd);
}

std::string OutputReader::Text() {
  std::lock_guard guard(lock_);
  return text_;
}

bool OutputReader::Ended() {
  std::lock_guard guard(lock_);
  return ended_;
}

bool OutputReader::WaitFor(const std::function<bool(const std::string&)>& condition, std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  // The condition runs with lock_ held, so it must not call this reader's own methods: the mutex
  // is not recursive and would deadlock.
  changed_.wait_for(guard, limit, [&] { return ended_ || condition(text_); });
  // Asked again because the wait may also have finished through the end of the output or the
  // time-out.
  return condition(text_);
}

std::string OutputReader::WaitForText(const std::string& wanted, std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  changed_.wait_for(guard, limit, [&] { return ended_ || text_.find(wanted) != std::string::npos; });
  // Given back after a time-out as well, so the caller has to check that the wanted text is in it.
  return text_;
}

std::optional<std::string> OutputReader::TakeLine(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  changed_.wait_for(guard, limit, [&] { return ended_ || text_.find('\n') != std::string::npos; });
  const std::size_t end = text_.find('\n');
  // From "a\nb" the first call takes "a" and leaves "b". A last line without a newline is not
  // returned here, but stays readable through Text().
  if (end == std::string::npos) return std::nullopt;
  std::string line = text_.substr(0, end);
  text_.erase(0, end + 1);
  return line;
}

void OutputReader::Join() {
  // False when no thread was started or it was joined before, so the destructor can follow an
  // explicit Join().
  if (thread_.joinable()) thread_.join();
}

}  // namespace tavrin::testsupport
