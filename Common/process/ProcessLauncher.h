#pragma once
// Starting other programs: the one launcher every caller uses (the system browser of the sign-in,
// the compare and merge tools of the workspace), and the lookup of a program by name.
//
// A program is always started with an argument vector, never through a shell, so no argument can
// add, remove or split others. The child gets standard input from /dev/null, every descriptor from
// 3 up closed, the working folder asked for (when given) and this process's environment; standard
// output goes to /dev/null when asked (programs that speak a line protocol on standard output must
// not have a tool write into it).
//
// A started program is owned by one ChildProcess value: Wait or WaitFor collect its exit; Detach
// (and the destructor of a value still running) hands it to a reaper that collects it whenever it
// ends, so no child is ever left as a zombie.
//
// Thread contract: Start and FindExecutable from any thread; one ChildProcess value is used by one
// thread at a time.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

struct ProcessLaunch {
  // A path ("/usr/bin/meld", "./tool"), or a bare name looked up in PATH.
  std::string Program;
  // argv[1] onwards; argv[0] is the program as given.
  std::vector<std::string> Arguments;
  // The child's working folder; none: this process's.
  std::optional<std::string> WorkingDirectory;
  // Standard output to /dev/null (standard error is always inherited).
  bool DiscardOutput = false;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is detached (reaped whenever it ends).
  ~ChildProcess();

  // Starts the program. Nothing when it could not be started; error (when given) says why.
  static std::optional<ChildProcess> Start(const ProcessLaunch& launch, std::string* error = nullptr);

  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0 && !exitCode_; }
  // Waits at most the time given; true once the program has ended (its exit code is then known).
  bool WaitFor(std::chrono::milliseconds limit);
  // Waits until the program ends; its exit code.
  int Wait();
  // The exit code once ended: the program's status, or 128 + the signal that ended it.
  std::optional<int> ExitCode() const { return exitCode_; }
  // Leaves the program running; it is reaped whenever it ends. The value is empty afterwards.
  void Detach();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  // Collects the exit without waiting; true once collected.
  bool Poll();
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
};

// Looks a program up as the compare and merge tools are found: a text holding "/" names a file
// (relative to the working folder when not absolute) and is taken when it is an executable
// regular file; a bare name is searched in each absolute, non-blank entry of PATH (split on ":"),
// in order, and taken from the first entry where it is an executable regular file. A bare name is
// never taken from the working folder. The full, normalised path; nothing when not found.
std::optional<std::string> FindExecutable(const std::string& name);

}  // namespace tavrin
