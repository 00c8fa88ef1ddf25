// What the reconcile leaves with the model: the one-line entries of the workspace into the disk
// side (disk/Reconciler.h), the match of a file on disk to a revision (with the refresh cache and
// the files just submitted).
#include "Common/files/UtilsPaths.h"
#include "Workspace/Workspace.h"
#include "Workspace/disk/Reconciler.h"
#include "Workspace/store/RevisionTables.h"

namespace tavrin {

void Workspace::ReconcileWorkspaceFile(WorkspaceFile& file) { reconciler_->ReconcileWorkspaceFile(file); }

void Workspace::ReconcileDirectory(RequestReconcileDirectory& request) { reconciler_->ReconcileDirectory(request); }

void Workspace::PopulateWorkspaceFilesFromPath(const std::string& workspaceFolder, int depth, Request* request,
                                               std::int64_t& counter) {
  reconciler_->PopulateWorkspaceFilesFromPath(workspaceFolder, depth, request, counter);
}

bool Workspace::MatchFileOnDiskToFileRevision(WorkspaceFile& file, bool& present, bool& modified,
                                              std::int32_t& revision, const std::optional<DiskFileInfo>* known) {
  present = false;
  modified = false;
  revision = 0;
  const auto path = ConfineWorkspacePath(file.Name());
  const auto info = known ? *known : path ? disk_.Stat(*path) : std::nullopt;
  if (!info) {
    if (!file.History().empty() && file.History().back()->Op == std::string_view("delete")) {
      revision = file.RevisionCount();
      return true;
    }
    return false;
  }
  present = true;
  if (const auto submitted = revisionTables_->TakeJustSubmitted(file.WUID())) {
    revision = *submitted;
    return true;
  }
  std::optional<UInt128> md5;
  if (const RefreshCacheFileData* cached = revisionTables_->FindRefreshCache(file.WUID());
      cached && cached->LWT == info->lastWriteTicks) {
    if (const ChangeList::Operation* match = file.GetRevisionByFileSizeAndMD5(cached->FS, cached->MD5)) {
      revision = static_cast<std::int32_t>(match->R);
      return true;
    }
    md5 = cached->MD5;
  }
  const auto& history = file.History();
  for (std::size_t i = history.size(); i-- > 0;) {
    const auto& entry = history[i];
    if (entry->FS != info->size) continue;
    if (!md5) md5 = disk_.Hash(*path);
    if (!md5 || entry->MD5 != *md5) continue;
    // An edit that carries a move destination reports the oldest revision of the run of adds and
    // edits with this content.
    if (entry->Op == std::string_view("edit") && entry->MD) {
      std::size_t first = i;
      while (first > 0 && history[first - 1]->MD5 == *md5 &&
             (history[first - 1]->Op == std::string_view("add") || history[first - 1]->Op == std::string_view("edit")))
        --first;
      revision = static_cast<std::int32_t>(first + 1);
    } else {
      revision = static_cast<std::int32_t>(entry->R);
    }
    return true;
  }
  modified = true;
  return false;
}

}  // namespace tavrin
