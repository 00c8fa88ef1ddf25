#pragma once
// Failpoints for crash tests: a test names a point of an engine's work, and the process ends right
// there, as a crash, a kill or a power cut would end it (or the work holds there while the test
// acts). Programs never install them; only a test host, or a test running an engine in its own
// process, installs one.
//
// One grammar for every engine's failpoint:
//   "<point>"                  ends the process the first time the point is reached
//   "<point>#<n>"              ends it the n-th time (n from 1)
//   "hold:<point>[#<n>]"       holds the work there instead, until what it waits for happens or
//                              the test lets it go
//   "save:<file name>:<step>"  ends it right after that step (1 to 5) of the file's safe save
//                              (Utils::Testing::SafeSaveStepHook), for saves marked by a SaveScope
// Each engine keeps its named points, its environment variable and its exit code (a FailpointSet).
//
// Thread contract: Install and InstallFromEnvironment before the engine's threads start (or once
// they are stopped); the rest from any thread.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// One failpoint as its text names it.
struct FailpointSpec {
  enum class Action { End, Hold, EndAfterSaveStep };
  Action action = Action::End;
  std::string point;  // the named point, or the saved file's name (EndAfterSaveStep)
  int count = 1;      // the time the point is reached that counts (End, Hold)
  int saveStep = 0;   // 1 to 5 (EndAfterSaveStep)

  friend bool operator==(const FailpointSpec&, const FailpointSpec&) = default;
};

// Reads a failpoint in the grammar above; nothing for text that names none.
std::optional<FailpointSpec> ParseFailpoint(std::string_view text);

// The failpoint of one engine.
class FailpointSet {
 public:
  FailpointSet(const char* environmentVariable, int exitCode)
      : environmentVariable_(environmentVariable), exitCode_(exitCode) {}
  FailpointSet(const FailpointSet&) = delete;
  FailpointSet& operator=(const FailpointSet&) = delete;

  const char* EnvironmentVariable() const { return environmentVariable_; }
  int ExitCode() const { return exitCode_; }

  // Installs the failpoint the text names ("" removes the installed one). False, with none
  // installed, for text that names none.
  bool Install(std::string_view text);
  // Installs the failpoint of the engine's environment variable (nothing when it is unset). True
  // when one was installed.
  bool InstallFromEnvironment();

  // Whether the process ends at the point (installed without "hold:").
  bool Installed(std::string_view point) const;
  // The file of an installed "save:" failpoint.
  std::optional<std::string> SaveFile() const;
  // Ends the process when the point is installed to end it and is reached for the counted time.
  void Hit(std::string_view point);
  // Holds the calling thread at a point installed with "hold:" (the counted time) until released
  // answers true or LetGo is called; nothing otherwise.
  void HoldUntil(std::string_view point, const std::function<bool()>& released);
  // Whether a thread is held now.
  bool Holding() const { return holding_; }
  // Lets the held thread (and any later one) go on as if what it waits for had happened.
  void LetGo();

 private:
  void Clear();

  const char* environmentVariable_;
  int exitCode_;
  // Written by Install only (see the thread contract); armed_ publishes them.
  FailpointSpec spec_;
  std::atomic<bool> armed_{false};
  std::atomic<int> hits_{0};
  std::atomic<bool> holding_{false};
  std::atomic<bool> letGo_{false};
};

// Marks the file of the set's engine whose safe save runs on this thread for the duration of the
// guard (for "save:").
class FailpointSaveScope {
 public:
  FailpointSaveScope(const FailpointSet& set, std::string_view fileName);
  ~FailpointSaveScope();
  FailpointSaveScope(const FailpointSaveScope&) = delete;
  FailpointSaveScope& operator=(const FailpointSaveScope&) = delete;

  struct Marked {
    const FailpointSet* set = nullptr;
    std::string file;
  };

 private:
  Marked previous_;
};

}  // namespace tavrin
