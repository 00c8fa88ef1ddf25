#pragma once
// Other programs started by the tests: an argument vector (never a shell), a chosen environment and
// folder, and each standard stream inherited, discarded, read from or written to a file, or on a
// pipe; the exit waited for with a bound; output read on a thread of its own while the test waits
// for a text to appear.
//
// Thread contract: a Process belongs to the thread that made it. An OutputReader's members may be
// called from any thread.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrin::testsupport {

// Where one standard stream of a child goes (or, for its input, comes from).
class Redirect {
 public:
  enum class Kind { Inherit, Null, Pipe, File, Output };

  // This process's own stream.
  static Redirect Inherit() { return Redirect(Kind::Inherit); }
  // /dev/null.
  static Redirect Null() { return Redirect(Kind::Null); }
  // A pipe; this process keeps the other end (Process::InputPipe and the like).
  static Redirect Pipe() { return Redirect(Kind::Pipe); }
  // A file: read as input; as output made owner-only and truncated (or appended to). A terminal's
  // device opens the same way.
  static Redirect File(std::filesystem::path path, bool append = false) {
    Redirect redirect(Kind::File);
    redirect.path_ = std::move(path);
    redirect.append_ = append;
    return redirect;
  }
  // Standard error only: wherever standard output goes.
  static Redirect Output() { return Redirect(Kind::Output); }

  Kind Which() const { return kind_; }
  const std::filesystem::path& Path() const { return path_; }
  bool Append() const { return append_; }

 private:
  explicit Redirect(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::filesystem::path path_;
  bool append_ = false;
};

struct ProcessStart {
  // The program first: looked up on PATH when it holds no "/".
  std::vector<std::string> Arguments;
  // "NAME=value" entries; this process's own environment when not given.
  std::optional<std::vector<std::string>> Environment;
  // The child's current folder; this process's when empty.
  std::string Folder;
  Redirect Input = Redirect::Null();
  Redirect Output = Redirect::Inherit();
  Redirect Errors = Redirect::Inherit();
  // The child leads a session of its own (a terminal it then opens becomes its controlling one).
  bool NewSession = false;
};

// This process's environment with the entries whose names are given left out and the added
// entries ("NAME=value") appended.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& added,
                                         const std::vector<std::string>& removedNames = {});

class Process {
 public:
  explicit Process(ProcessStart start);
  // A child still running is killed (SIGKILL) and reaped; the pipe ends still held are closed.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0 || ended_; }
  // Why the child could not be started ("" once it was).
  const std::string& Error() const { return error_; }
  pid_t Pid() const { return pid_; }

  // The ends of piped streams (-1 when not piped). The object closes them, unless taken.
  int InputPipe() const { return input_; }
  int OutputPipe() const { return output_; }
  int ErrorPipe() const { return errors_; }
  // Hands the end over to the caller, who closes it.
  int TakeOutputPipe();
  int TakeErrorPipe();

  // Writes all the bytes to the input pipe; false when the child does not take them.
  bool Write(std::string_view bytes);
  void CloseInput();

  void Signal(int signalNumber);
  // Waits for the child to end within the limit: its exit code (128 + the signal when a signal
  // ended it), nothing while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Waits for the end, however long it takes; -1 when it was never started.
  int Wait();
  // SIGTERM, and SIGKILL when it has not ended within the grace; the exit code.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // True once the child has ended (it is reaped then).
  bool Ended();
  // Whether a signal ended the child (once it has ended).
  bool EndedBySignal() const { return ended_ && signalled_; }

 private:
  void Record(int status);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  bool ended_ = false;
  bool signalled_ = false;
  int exitCode_ = -1;
  std::string error_;
};

struct ProcessResult {
  // The exit code, 128 + the signal when a signal ended the program.
  int exitCode = -1;
  std::string out;
  std::string err;
  // Whether a signal ended it.
  bool signalled = false;
};

// Runs the program to its end with the text as standard input, collecting standard output and
// standard error through temporary files (so no pipe can fill). The start's Errors says Null to
// discard standard error and Output to join it to standard output; anything else collects it
// apart. A program that cannot be started gives exit code -1 and the reason in err; one still
// running after the limit is killed and gives -1.
ProcessResult RunToEnd(ProcessStart start, const std::string& input = {},
                       std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The names the kernel shows for this process's threads (at most 15 characters each).
std::set<std::string> ThreadNames();

// Reads a descriptor to its end on a thread of its own and keeps what it read.
class OutputReader {
 public:
  // closeAtEnd: the reader closes the descriptor once it has read its end.
  explicit OutputReader(int fd, bool closeAtEnd = true);
  // Waits for the end of the descriptor (its writer must have ended or closed it).
  ~OutputReader();
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  // Everything read and not taken yet.
  std::string Text();
  bool Ended();
  // Waits until the condition holds for the text read so far or the end came; the condition's
  // answer then.
  bool WaitFor(const std::function<bool(const std::string&)>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits until the text holds `wanted` (or the end came); everything read by then.
  std::string WaitForText(const std::string& wanted, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The next line (without its end), taken from the text; nothing when the end came first or no
  // line came within the limit.
  std::optional<std::string> TakeLine(std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Waits for the end of the descriptor.
  void Join();

 private:
  void Run(int fd, bool closeAtEnd);

  std::mutex lock_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace tavrin::testsupport
