#pragma once
// Failpoints for crash tests: a test host names a step of the file server's work in the
// environment, and the process ends right there, as a power cut would end it. Programs never
// install them; only a test host calls InstallFromEnvironment.
#include <string_view>

namespace tavrin::FileServerFailpoints {

// The environment variable: "<step>:<n>" ends the process at the n-th time the step is reached
// (n from 1), e.g. "depot-after-rename:20" right after the 20th file moved into the depot.
inline constexpr const char* kEnvironmentVariable = "TAVRIN_FILESERVER_FAILPOINT";
// The exit code of a process ended by a failpoint.
inline constexpr int kExitCode = 86;

// The step after a file of a transfer has been renamed into the depot.
inline constexpr std::string_view kDepotAfterRename = "depot-after-rename";

// Counts the step and ends the process when it is the installed one's n-th time; nothing
// otherwise (and nothing at all unless a failpoint was installed).
void Hit(std::string_view step);

// Installs the failpoint named by the environment (nothing when unset or malformed). True when
// one was installed.
bool InstallFromEnvironment();

}  // namespace tavrin::FileServerFailpoints
