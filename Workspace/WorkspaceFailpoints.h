#pragma once
// Failpoints for crash tests of the workspace (the grammar is Common/Failpoints.h's): a test host
// names a point of the workspace's own work in the environment, and the process ends right there,
// as a crash or a kill would end it; e.g. "pull-after-file-replaced#3": the process ends once three
// pulled files replaced their workspace files. With "hold:" the work stops there instead until
// what it waits for happens (a cancel, say), so a test can act while the work is known to be in the
// middle; "save:<file name>:<step>" ends it after that step of the file's safe save, for the files
// whose saves are marked by a SaveScope. Programs never install them; only a test host calls
// InstallFromEnvironment.
#include <functional>
#include <string_view>

#include "Common/Failpoints.h"

namespace tavrin::WorkspaceFailpoints {

inline constexpr const char* kEnvironmentVariable = "TAVRIN_WORKSPACE_FAILPOINT";
// The exit code of a process ended by a failpoint.
inline constexpr int kExitCode = 87;

// Points of the pull (every pull session: revisions, stash files, attachments) and the sync. A
// "hold:" at kPullAfterFileReplaced holds the pull once the file is counted in the request's progress.
inline constexpr std::string_view kPullAfterFileReplaced = "pull-after-file-replaced";
inline constexpr std::string_view kPullBeforeRevisionsSave = "pull-before-revisions-save";
// A file written whole at its empty place, before it is checked against its size and MD5.
inline constexpr std::string_view kPullAfterFileWrittenInPlace = "pull-after-file-written-in-place";
inline constexpr std::string_view kSyncAfterFileDeleted = "sync-after-file-deleted";
inline constexpr std::string_view kSyncBeforeRevisionsSave = "sync-before-revisions-save";
// Points of a stash retrieval, in the order it passes them: once the backup stash is kept; once the
// workspace's own operations on the stashed files are reverted; once the change list that takes
// the operations is made; for each file copied from the stash into the workspace once its
// temporary file is written, before it replaces the workspace file (a pull of the stash's files
// passes kPullAfterFileReplaced); once every file is copied; once the operations are open on the
// server, before the change lists are saved. A "hold:" at kRetrieveAfterBackup holds the retrieval
// until it is cancelled, which it then honours before it changes the workspace.
inline constexpr std::string_view kRetrieveAfterBackup = "retrieve-after-backup";
inline constexpr std::string_view kRetrieveAfterRevert = "retrieve-after-revert";
inline constexpr std::string_view kRetrieveAfterChangeList = "retrieve-after-changelist";
inline constexpr std::string_view kCopyBeforeFileReplaced = "copy-before-file-replaced";
inline constexpr std::string_view kRetrieveAfterCopy = "retrieve-after-copy";
inline constexpr std::string_view kRetrieveAfterOperationsOpened = "retrieve-after-operations-opened";

// A submit the server took, once the workspace saved what it retired and before the refresh it
// queues runs.
inline constexpr std::string_view kSubmitBeforeRefresh = "submit-before-refresh";

// Points of applying a merge-resolution session: once the recovery stash is kept, before and after
// each step.
inline constexpr std::string_view kApplyAfterRecoveryStash = "apply-after-recovery-stash";
inline constexpr std::string_view kApplyBeforeStep = "apply-before-step";
inline constexpr std::string_view kApplyAfterStep = "apply-after-step";

// Points of saving the revision tables: a journal record written halfway (the process ends with
// the record cut short), the record appended, and a compaction's tables written before the journal
// starts anew.
inline constexpr std::string_view kRevisionsJournalPartlyWritten = "revisions-journal-partly-written";
inline constexpr std::string_view kRevisionsAfterJournalAppend = "revisions-after-journal-append";
inline constexpr std::string_view kRevisionsAfterTablesWritten = "revisions-after-tables-written";
// Points of writing the revision tables' snapshot: its temporary file written halfway, written
// whole, and moved in place of the snapshot.
inline constexpr std::string_view kRevisionSnapshotPartlyWritten = "revisions-snapshot-partly-written";
inline constexpr std::string_view kRevisionSnapshotWritten = "revisions-snapshot-written";
inline constexpr std::string_view kRevisionSnapshotMovedIn = "revisions-snapshot-moved-in";

// A save of the workspace change lists once their new file is written whole, before it is moved
// onto "cls.json".
inline constexpr std::string_view kChangeListsBeforeMove = "changelists-before-move";

// The workspace's failpoint.
FailpointSet& Points();

// Whether the point is the one installed (to end the process there); any thread.
inline bool Installed(std::string_view point) { return Points().Installed(point); }
// Whether the installed point lies in writing the revision tables whole ("save:" of one of them,
// or kRevisionsAfterTablesWritten): every save of the revisions then writes them whole, so that a
// test reaches the point without a journal grown long first.
bool ForcesRevisionCompaction();
// Whether the installed point lies in writing the revision tables' snapshot: every save of the
// revisions then writes it, so that a test reaches the point without a journal grown long first.
bool ForcesRevisionSnapshot();
// Ends the process when the installed point is reached for the counted time; nothing otherwise.
// Any thread.
inline void Hit(std::string_view point) { Points().Hit(point); }
// Holds the calling thread at a point installed with "hold:" (the counted time) until released
// answers true; nothing otherwise.
inline void HoldUntil(std::string_view point, const std::function<bool()>& released) {
  Points().HoldUntil(point, released);
}

// Marks the file whose safe save runs on this thread for the duration of the guard.
class SaveScope : public FailpointSaveScope {
 public:
  explicit SaveScope(std::string_view fileName) : FailpointSaveScope(Points(), fileName) {}
};

// Installs the point named by the environment (nothing when the variable is unset or malformed).
// True when one was installed. Call before the workspace starts.
inline bool InstallFromEnvironment() { return Points().InstallFromEnvironment(); }
// Installs the point as the variable would name it ("" removes it): for a test that runs the
// workspaces in its own process. Call before the workspaces start.
inline bool Install(std::string_view spec) { return Points().Install(spec); }
// Whether a thread is held at the installed "hold:" point now; any thread.
inline bool Holding() { return Points().Holding(); }
// Lets the held thread (and any later one) go on as if what it waits for had happened; any thread.
inline void LetGo() { Points().LetGo(); }

}  // namespace tavrin::WorkspaceFailpoints
