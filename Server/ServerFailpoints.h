#pragma once
// Failpoints for crash tests: a test host names a step of a stored file's safe save in the
// environment, and the process ends right after that step, as a power cut would end it there.
// Programs never install them; only a test host calls InstallFromEnvironment.
#include <string>
#include <string_view>

namespace tavrin::ServerFailpoints {

// The environment variable: "<file name>:<step>", e.g. "UserDatabase.json:3" (steps of the safe
// save: 1 ".tmp" written and flushed, 2 old ".backup" removed, 3 file moved to ".backup", 4 ".tmp"
// moved in, 5 ".backup" removed).
inline constexpr const char* kEnvironmentVariable = "TAVRIN_SERVER_FAILPOINT";
// The exit code of a process ended by a failpoint.
inline constexpr int kExitCode = 86;

// A named step of the server's own work ends the process when the variable holds "at:<step>"
// (e.g. "at:submit-after-changelist"); nothing happens otherwise.
void Hit(std::string_view step);

// Installs the failpoint named by the environment (nothing when the variable is unset or
// malformed). True when one was installed.
bool InstallFromEnvironment();

// Marks the file whose safe save runs on this thread for the duration of the guard.
class SaveScope {
 public:
  explicit SaveScope(std::string_view fileName);
  ~SaveScope();
  SaveScope(const SaveScope&) = delete;
  SaveScope& operator=(const SaveScope&) = delete;

 private:
  std::string previous_;
};

}  // namespace tavrin::ServerFailpoints
