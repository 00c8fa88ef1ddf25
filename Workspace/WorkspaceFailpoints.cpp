/*
 * Keeps the process's one failpoint set and tells the saves of the revision tables when the
 * installed point is reached only by a whole write.
 */
#include "Workspace/WorkspaceFailpoints.h"

namespace tavrin::WorkspaceFailpoints {

FailpointSet& Points() {
  static FailpointSet points(kEnvironmentVariable, kExitCode);
  return points;
}

bool ForcesRevisionCompaction() {
  if (Installed(kRevisionsAfterTablesWritten)) return true;
  // A "save:" point forces a compaction only for these four tables; one on "cls.json", say,
  // answers false.
  const std::optional<std::string> saved = Points().SaveFile();
  if (!saved) return false;
  for (std::string_view table : {"oodf.json", "FilesDeleted.json", "Revisions.json", "LastAccessTimes.json"})
    if (*saved == table) return true;
  return false;
}

bool ForcesRevisionSnapshot() {
  return Installed(kRevisionSnapshotPartlyWritten) || Installed(kRevisionSnapshotWritten) ||
         Installed(kRevisionSnapshotMovedIn);
}

}  // namespace tavrin::WorkspaceFailpoints
