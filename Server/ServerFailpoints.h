#pragma once
// The server's failpoints for crash tests (the grammar is Common/Failpoints.h's): a named step of
// the server's own work ("submit-after-changelist"), or a step of a stored file's safe save
// ("save:UserDatabase.json:3"; steps 1 ".tmp" written and flushed, 2 old ".backup" removed, 3 file
// moved to ".backup", 4 ".tmp" moved in, 5 ".backup" removed), and the process ends there.
// Programs never install them; only a test host calls InstallFromEnvironment.
#include <string_view>

#include "Common/Failpoints.h"

namespace tavrin::ServerFailpoints {

inline constexpr const char* kEnvironmentVariable = "TAVRIN_SERVER_FAILPOINT";
// The exit code of a process ended by a failpoint.
inline constexpr int kExitCode = 86;

// The server's failpoint.
FailpointSet& Points();

// Ends the process at a named step of the server's work when it is the installed one.
inline void Hit(std::string_view step) { Points().Hit(step); }

// Installs the failpoint named by the environment (nothing when the variable is unset or
// malformed). True when one was installed.
inline bool InstallFromEnvironment() { return Points().InstallFromEnvironment(); }

// Marks the file whose safe save runs on this thread for the duration of the guard.
class SaveScope : public FailpointSaveScope {
 public:
  explicit SaveScope(std::string_view fileName) : FailpointSaveScope(Points(), fileName) {}
};

}  // namespace tavrin::ServerFailpoints
