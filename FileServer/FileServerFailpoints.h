#pragma once
// The file server's failpoints for crash tests (the grammar is Common/Failpoints.h's): a test host
// names a step of the file server's work in the environment, and the process ends right there, as
// a power cut would end it. Programs never install them; only a test host calls
// InstallFromEnvironment.
#include <string_view>

#include "Common/Failpoints.h"

namespace tavrin::FileServerFailpoints {

// The environment variable, e.g. "depot-after-rename#20": right after the 20th file moved into the
// depot.
inline constexpr const char* kEnvironmentVariable = "TAVRIN_FILESERVER_FAILPOINT";
// The exit code of a process ended by a failpoint.
inline constexpr int kExitCode = 86;

// The step before the first file of a transfer moves into the depot: the files (and the folders
// that come in whole) have been synced beneath the staging folder, or, when files go one by one
// into folders that exist, their syncs have started (each file moves once its own has ended).
inline constexpr std::string_view kDepotAfterSync = "depot-after-sync";
// The step after a file of a transfer, or a new folder with all its files, has been renamed into
// the depot.
inline constexpr std::string_view kDepotAfterRename = "depot-after-rename";
// The step before a new folder comes into the depot whole: its files and entries are synced
// beneath the staging folder.
inline constexpr std::string_view kDepotBeforeFolderMove = "depot-before-folder-move";

// The step after every file of a commit has moved into the depot, before the depot folders that
// received them are synced (those the renames had left may be synced already).
inline constexpr std::string_view kDepotBeforeFolderSync = "depot-before-folder-sync";

// Synchronisation from the primary file server, in the order a change list passes them:
// a block of the pull written beneath the staging folder;
inline constexpr std::string_view kSyncAfterBlock = "sync-after-block";
// every file of the change list moved into the depot, before the change list is recorded;
inline constexpr std::string_view kSyncAfterCommit = "sync-after-commit";
// the change list written into the backup mirror, before "fs.json" records it;
inline constexpr std::string_view kSyncAfterMirror = "sync-after-mirror";
// "fs.json" saved with the branch advanced to the change list.
inline constexpr std::string_view kSyncAfterRecord = "sync-after-record";

// The backup mirror: a file's new text written and synced under its temporary name, before the
// rename that puts it in place.
inline constexpr std::string_view kMirrorBeforeRename = "mirror-before-rename";

// The file server's failpoint.
FailpointSet& Points();

// Counts the step and ends the process when it is the installed one's n-th time; nothing
// otherwise (and nothing at all unless a failpoint was installed).
inline void Hit(std::string_view step) { Points().Hit(step); }

// Installs the failpoint named by the environment (nothing when unset or malformed). True when
// one was installed.
inline bool InstallFromEnvironment() { return Points().InstallFromEnvironment(); }

}  // namespace tavrin::FileServerFailpoints
