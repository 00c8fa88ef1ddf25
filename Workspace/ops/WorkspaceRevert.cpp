// Revert: this workspace's pending operations on the selected files are dropped on the server, and
// the files are brought back to their workspace revision on disk and in the model (or, in the
// revert-to-revision form, set to a chosen revision). Moves are moved back and renames renamed back.
//
// The files whose revision must be fetched again are fetched before the server is asked to drop
// their operations: when the file server cannot deliver them, the revert fails with that reason and
// the operations stay pending, instead of leaving files without operation and without content.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "Client/TavrinClient.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/disk/WorkspaceDisk.h"
#include "Workspace/ops/FileChanges.h"
#include "Workspace/ops/FileMarking.h"
#include "Workspace/ops/FileOperationTable.h"
#include "Workspace/ops/FileRequestHost.h"
#include "Workspace/ops/WorkspaceChangeLists.h"
#include "Workspace/transfer/PullSession.h"

namespace tavrin {

namespace {

bool IsRevertOp(const FileOperation& operation, std::string_view op) { return operation.Op && *operation.Op == op; }

// A move record can exist without a path, so this is tested before File is dereferenced.
bool HasFile(const std::shared_ptr<ChangeList::MoveInformation>& move) { return move && move->File; }

}  // namespace

// The operation carries the revision this workspace holds, which need not be the newest one of the
// file.
std::shared_ptr<FileOperation> FileChanges::NewRevertOperation(const RepositoryLink& link,
                                                               const WorkspaceFile& file) const {
  return std::make_shared<FileOperation>(
      link.Repository(), link.Branch(), link.UID(), host_.WorkspaceName(),
      link.WorkspaceNameToRepositoryName(file.Name()), file.RUID(), "revert",
      static_cast<std::uint32_t>(host_.GetCurrentFileRevisionNumberByWUID(file.WUID())));
}

FileOpResult FileChanges::Revert(RequestRevert& request) {
  const auto* logger = host_.Logger();
  const auto selection =
      selection_.GetAllWorkspaceFilesFromSelection(request.DirectoryWUIDs, request.FileWUIDs, 1000, 0, &request);
  // An empty selection is a success here, whereas Move refuses it.
  if (selection.empty()) return FileOpResult(ResultCode::Ok);
  const auto groups = selection_.SplitFilesPerRepositoryLink(selection);
  request.Total = static_cast<float>(groups.size() * 4);
  // These sets are asked per file, so one request can revert some files normally and set others to
  // a chosen revision.
  const std::set<std::uint64_t> toRevision(request.RevertToRevisionWUIDs.begin(), request.RevertToRevisionWUIDs.end());
  const std::set<std::uint64_t> keepOnDisk(request.KeepOnDiskWUIDs.begin(), request.KeepOnDiskWUIDs.end());
  const std::string workspaceName = host_.WorkspaceName();
  std::int32_t revertedTotal = 0, unchangedTotal = 0, retrievedTotal = 0;

  // A link is carried through to the end, saving included, before the next one starts, because the
  // server is asked once per repository and branch.
  for (const auto& [linkUID, group] : groups) {
    RepositoryLink& link = *group.Link;
    request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_GatheringOperationsToRevert),
                                  std::nullopt);
    FileOperationArray reverts, otherEnds;
    // The other end of a move: the link's file when the workspace knows it, else the move's own record.
    auto otherEnd = [&](const ChangeList::MoveInformation& move) {
      if (const auto file = link.GetWorkspaceFileByRUID(move.UID)) return NewRevertOperation(link, *file);
      // A source or destination unknown to the model can still be reverted on the server from the
      // move's record. The clamp to 0 keeps a negative revision from wrapping into a huge unsigned
      // one, -1 into 4294967295.
      return std::make_shared<FileOperation>(link.Repository(), link.Branch(), link.UID(), workspaceName,
                                             move.File.value_or(std::string()), move.UID, "revert",
                                             static_cast<std::uint32_t>(std::max<std::int64_t>(move.Revision, 0)));
    };
    for (const auto& [wuid, file] : group.Files) {
      const auto all = host_.FileOps().GetAllFileOpsForWUID(wuid);
      if (!all || all->empty()) continue;
      const FileOperationArray local = host_.FileOps().GetAllLocalFileOpsForWUID(wuid);
      // In this form a file qualifies only if its local operations are all edits without a rename
      // and its content, reconciled just now, is on disk and unmodified. Adds, deletes and moves
      // are passed over.
      if (request.UnchangedOnly) {
        if (local.empty()) continue;
        const bool plainEdits = std::all_of(local.begin(), local.end(), [](const auto& operation) {
          return IsRevertOp(*operation, "edit") && !operation->MD;
        });
        if (!plainEdits) continue;
        host_.ReconcileWorkspaceFile(*file);
        if (!file->Has(kPresentOnWorkspace) || file->Has(kModified)) continue;
      }
      if (!toRevision.contains(wuid)) {
        for (const auto& operation : local) {
          // Both halves of a move are reverted together, even if just one was selected. The other
          // ends are kept apart for now, since a later file of the selection may turn out to be
          // that very end.
          reverts.push_back(NewRevertOperation(link, *file));
          if (IsRevertOp(*operation, "add") && operation->MS) otherEnds.push_back(otherEnd(*operation->MS));
          if (IsRevertOp(*operation, "delete") && operation->MD) otherEnds.push_back(otherEnd(*operation->MD));
        }
        continue;
      }
      // A chosen revision needs exactly one local operation, a delete or an edit without a rename.
      // Revisions count from 1, so revision 3 is History()[2], and the range is tested before the
      // index is used. One file that does not qualify ends the request before this link's
      // operations are sent.
      const bool plain =
          local.size() == 1 && (IsRevertOp(*local[0], "delete") || (IsRevertOp(*local[0], "edit") && !local[0]->MD));
      const auto revision = request.Revisions.find(wuid);
      if (!plain || revision == request.Revisions.end() || revision->second < 1 ||
          revision->second > file->RevisionCount() || !file->History()[revision->second - 1])
        return FileOpResult(ResultCode::FailedParameterValidation);
      reverts.push_back(NewRevertOperation(link, *file));
    }
    // Duplicates are found by repository path. For a move from A to B with only B selected, A is
    // added; with both selected, both other ends are already named and are dropped.
    if (!otherEnds.empty()) {
      std::unordered_set<std::string> named;
      for (const auto& operation : reverts) named.insert(operation->F.value_or(std::string()));
      for (const auto& end : otherEnds)
        if (named.insert(end->F.value_or(std::string())).second) reverts.push_back(end);
    }
    if (reverts.empty()) {
      DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_NoFilesToRevert);
      continue;
    }

    // The contents that will be fetched again, fetched now: a delete without move, an edit whose
    // disk file differs from its revision, and a move source that cannot be moved back.
    std::vector<PullEntry> pulls;
    std::set<std::uint64_t> pulled;
    // A file can be reached through several operations, and the set has it fetched once. A
    // revision below 1 means the workspace holds no depot revision that could be fetched.
    auto pullLater = [&](const WorkspaceFile& file) {
      if (!pulled.insert(file.WUID()).second) return;
      const std::int32_t revision = host_.GetCurrentFileRevisionNumberByWUID(file.WUID());
      if (revision < 1) return;
      pulls.push_back(PullEntry{link.WorkspaceNameToRepositoryName(file.Name()), file.RUID(),
                                static_cast<std::uint32_t>(revision)});
    };
    std::int32_t unchanged = 0;
    std::set<std::uint64_t> counted;
    // Goes over the reverts rather than the selection, so the added other ends are covered too.
    // Files set to a chosen revision are not fetched here, and an end unknown to the model has no
    // file to restore.
    for (const auto& revert : reverts) {
      const auto file = link.GetWorkspaceFileByRUID(revert->RUID);
      if (!file || toRevision.contains(file->WUID())) continue;
      for (const auto& operation : host_.FileOps().GetAllLocalFileOpsForWUID(file->WUID())) {
        if (IsRevertOp(*operation, "delete") && !operation->MD) {
          pullLater(*file);
        } else if (IsRevertOp(*operation, "delete") && HasFile(operation->MD)) {
          // The file can move back when its old path is free and the new path is on disk. The loop
          // over the server's answer repeats this same test; if the two drift apart, a file could
          // be neither fetched nor moved back.
          const bool movesBack = !FileExistsInWorkspace(link.WorkspacePath() + operation->F.value_or(std::string())) &&
                                 FileExistsInWorkspace(link.WorkspacePath() + *operation->MD->File);
          if (!movesBack) pullLater(*file);
        } else if (IsRevertOp(*operation, "edit") && !operation->MD) {
          // Reconciling first makes the flags reflect the disk as it is now. An edit whose file
          // still equals its revision needs no fetch and counts as unchanged; `counted` stops a
          // file named twice from counting twice.
          host_.ReconcileWorkspaceFile(*file);
          if (file->Has(kModified) || !file->Has(kPresentOnWorkspace))
            pullLater(*file);
          else if (counted.insert(file->WUID()).second)
            ++unchanged;
        }
      }
    }
    if (!pulls.empty()) {
      request.Total = static_cast<float>(reverts.size() + 2 * pulls.size());
      TavrinResult fetched = host_.PullIntoWorkspace(link, pulls, request);
      if (fetched.Code != ResultCode::Ok) {
        DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_RequestFailed, fetched.ToString());
        return FileOpRefusal(fetched);
      }
      retrievedTotal += static_cast<std::int32_t>(pulls.size());
    }

    DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_RevertingFiles,
                                static_cast<std::int32_t>(reverts.size()));
    request.Current = 0;
    request.Total = static_cast<float>(reverts.size() * 3 + 2 * pulls.size());
    request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_SendingOperationsToTheServer),
                                  std::nullopt);
    FileOperationList list;
    *list.FileOps = reverts;
    TavrinClient* client = host_.SessionClient();
    FileOpResult answer =
        client ? client->FileOp(link.Repository(), link.Branch(), list) : FileOpResult(ResultCode::ConnectionLost);
    if (answer.Code != ResultCode::Ok) {
      host_.ReportFileOpFailure(answer);
      return answer;
    }
    // Without a list of ids there is nothing to remove locally, so the link's files and operations
    // stay untouched.
    if (!answer.FileOpIDsToRemove) continue;
    unchangedTotal += unchanged;

    std::set<std::string> cleanup;
    // Deleting and reconciling wait until the loop is done, because a later operation can still
    // move a file. The sets keep a file with several operations from being queued twice.
    std::vector<std::shared_ptr<WorkspaceFile>> toReconcile, toDelete;
    std::set<std::uint64_t> reconcileSeen, deleteSeen;
    auto reconcileLater = [&](const std::shared_ptr<WorkspaceFile>& file) {
      if (reconcileSeen.insert(file->WUID()).second) toReconcile.push_back(file);
    };
    const auto& ids = *answer.FileOpIDsToRemove;
    std::int32_t position = 0;
    for (const std::uint64_t id : ids) {
      request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_RemovingOperations),
                                    Text::Get(UserTextId::Workspace_Status_ProgressCountTotal, ++position,
                                              static_cast<std::int32_t>(ids.size())));
      request.Current = request.Current + 1;
      const auto operation = host_.FileOps().GetFileOpById(id);
      // An id that the local table does not know is passed over; it has still advanced the
      // progress.
      if (!operation) continue;
      const std::string f = link.WorkspacePath() + operation->F.value_or(std::string());
      const auto file = link.GetWorkspaceFileByRUID(operation->RUID);
      // Both kinds queue the folders around the move's new path, which may be empty once the file
      // has gone back. Either half is enough, and the set absorbs the second one.
      if (IsRevertOp(*operation, "add") && operation->MS) QueueMoveDirectoryCleanup(cleanup, host_.WorkspacePath() + f);
      if (IsRevertOp(*operation, "delete") && HasFile(operation->MD))
        QueueMoveDirectoryCleanup(cleanup, host_.WorkspacePath() + link.WorkspacePath() + *operation->MD->File);
      host_.FileOps().RemoveFileOp(link, *operation);
      ++revertedTotal;
      // The operation has been removed and counted by now even if the model has no such file; only
      // the work on the file is left out.
      if (!file) continue;

      const auto chosen = request.Revisions.find(file->WUID());
      // The same conditions as when the operations were gathered, tested again before the history
      // is indexed.
      if (toRevision.contains(file->WUID()) && chosen != request.Revisions.end() && chosen->second >= 1 &&
          chosen->second <= file->RevisionCount() &&
          (IsRevertOp(*operation, "delete") || IsRevertOp(*operation, "edit"))) {
        const std::int32_t index = chosen->second;
        const auto& record = file->History()[index - 1];
        // The chosen revision may itself be a delete. The file is then marked as deleted and,
        // unless it is to be kept, removed from disk below.
        const bool deletedThere = record && record->Op && *record->Op == "delete";
        host_.SetCurrentFileRevisionNumberByWorkspaceFile(*file, index);
        host_.SetFileDeletedAtHead(file->WUID(), deletedThere);
        file->SetFlag(kDeletedAtHead, deletedThere);
        // The file counts as present only when the request keeps it on disk and it really is
        // there.
        file->SetFlag(kPresentOnWorkspace, keepOnDisk.contains(file->WUID()) && FileExistsInWorkspace(file->Name()));
        file->SetFlag(kNewRevisionAvailable, false);
        file->SetFlag(kModified, false);
        file->RemoveReconcileHints();
        if (!keepOnDisk.contains(file->WUID()) && deletedThere) {
          if (const TavrinResult removed = DeleteFileInWorkspace(file->Name()); !removed.Succeeded())
            DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToDeleteFileException, file->Name(),
                                         removed.Msg.value_or(""));
        }
        host_.SetFileNotAtLatestRevision(file->WUID(), false);
        // Skips the reconcile queue, so the flags just set for the chosen revision are not worked
        // out anew from the disk.
        continue;
      }
      if (IsRevertOp(*operation, "add") && !operation->MS) {
        // A file the depot holds deleted at head, with the content of its revision before the
        // delete, was brought back by an undo of that delete: reverting the add deletes it again.
        // A file the user made or changed stays, an extra file.
        if (HoldsRevisionBeforeItsDelete(*file) && deleteSeen.insert(file->WUID()).second) toDelete.push_back(file);
        reconcileLater(file);
      } else if (IsRevertOp(*operation, "add")) {
        // The add half of a move. If the old path already holds a file, for example because its
        // revision was fetched again above, nothing is moved and the file at the new path is
        // queued for deletion instead.
        bool movedBack = false;
        if (HasFile(operation->MS) && !FileExistsInWorkspace(link.WorkspacePath() + *operation->MS->File)) {
          const TavrinResult moved = MoveFileInWorkspace(f, link.WorkspacePath() + *operation->MS->File);
          movedBack = moved.Succeeded();
          if (!movedBack)
            DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToMoveFileBackToException,
                                         operation->F.value_or(std::string()), *operation->MS->File,
                                         moved.Msg.value_or(""));
        }
        if (!movedBack && deleteSeen.insert(file->WUID()).second) toDelete.push_back(file);
        reconcileLater(file);
      } else if (IsRevertOp(*operation, "edit")) {
        if (HasFile(operation->MD)) {
          // A rename: the disk file goes back to its name.
          const std::string renamed = link.WorkspacePath() + *operation->MD->File;
          if (FileExistsInWorkspace(renamed))
            if (const TavrinResult moved = MoveFileInWorkspace(renamed, f); !moved.Succeeded())
              DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToRenameFileException,
                                           operation->F.value_or(std::string()), moved.Msg.value_or(""));
          // The model gets the old name back whether or not there was a file to rename on disk. It
          // must happen before the reconcile, which looks at the file under its name.
          file->SetFileName(f);
        }
        reconcileLater(file);
      } else if (IsRevertOp(*operation, "delete") && HasFile(operation->MD)) {
        const std::string destination = link.WorkspacePath() + *operation->MD->File;
        // The two halves of a move can arrive in either order. If the add half has already moved
        // the file back, the old path is taken and this does nothing.
        if (!FileExistsInWorkspace(f) && FileExistsInWorkspace(destination)) {
          if (const TavrinResult moved = MoveFileInWorkspace(destination, f); !moved.Succeeded())
            DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToMoveFileBackToException,
                                         *operation->MD->File, operation->F.value_or(std::string()),
                                         moved.Msg.value_or(""));
        }
        reconcileLater(file);
      } else if (IsRevertOp(*operation, "delete")) {
        // A plain delete needs no disk work here: its content was fetched before the server was
        // asked, so the file just has to be looked at again.
        reconcileLater(file);
      }
    }

    std::vector<std::string> folders(cleanup.begin(), cleanup.end());
    // Shorter paths come first. A call on a parent already clears the empty folders beneath it,
    // and the call for a longer path that is gone by then returns at once.
    std::stable_sort(folders.begin(), folders.end(),
                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    for (const auto& folder : folders) RemoveEmptyDirectories(folder);

    position = 0;
    // The deletions come before the reconcile below, so that the flags of these files are set from
    // a disk that no longer has them.
    for (const auto& file : toDelete) {
      request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_RemovingFiles),
                                    Text::Get(UserTextId::Workspace_Status_ProgressCountTotal, ++position,
                                              static_cast<std::int32_t>(toDelete.size())));
      if (const TavrinResult removed = DeleteFileInWorkspace(file->Name()); !removed.Succeeded())
        DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToDeleteFileException, file->Name(),
                                     removed.Msg.value_or(""));
    }
    position = 0;
    // Runs last, when moves, renames and deletions are done; the revisions and change lists are
    // saved after it.
    for (const auto& file : toReconcile) {
      request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_ReconcilingFiles),
                                    Text::Get(UserTextId::Workspace_Status_ProgressCountTotal, ++position,
                                              static_cast<std::int32_t>(toReconcile.size())));
      host_.ReconcileWorkspaceFile(*file);
    }
    request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_SavingFileRevisions), std::nullopt);
    host_.SaveFileRevisions();
    request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_SavingWorkspaceChangeLists),
                                  std::nullopt);
    host_.ChangeLists().SaveWorkspaceChangeLists();
  }
  DiagLogExtensions::DiagInfo(
      logger, DiagTextId::Workspace_Log_OperationSuccessfulFileOperationSRevertedFileSUnchangedFileSRetrievedF,
      revertedTotal, unchangedTotal, retrievedTotal);
  host_.RaiseChangeListsUpdated();
  return FileOpResult(ResultCode::Ok);
}

// Answers true only when the disk content is proven to equal the revision before the delete. With
// five revisions of which the fifth is a delete, that is History()[3], revision 4. A missing file,
// a failed hash or two deletes in a row answer false, and Revert then leaves the file on disk.
bool FileChanges::HoldsRevisionBeforeItsDelete(const WorkspaceFile& file) const {
  const auto& history = file.History();
  if (!file.Has(kPresentOnDepot) || history.size() < 2 || !history.back() ||
      history.back()->Op != FileOperationNames::Delete)
    return false;
  const ChangeList::Operation* before = history[history.size() - 2].get();
  if (!before || before->Op == FileOperationNames::Delete) return false;
  const auto path = ConfineWorkspacePath(file.Name());
  const auto info = path ? host_.Disk().Stat(*path) : std::nullopt;
  // The size is compared first because it is cheap; the file is read for its hash only when the
  // sizes agree.
  if (!info || info->size != before->FS) return false;
  const auto md5 = host_.Disk().Hash(*path);
  return md5 && *md5 == before->MD5;
}

}  // namespace tavrin
