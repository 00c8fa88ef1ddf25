// Clean of the whole workspace to a change list (refresh, revert of every own operation, removal
// of every file the server does not know, forced sync), and replacement of the repository map,
// which keeps what is known of the files on disk in a refresh cache so that the hard reset that
// follows can recognise them without hashing.
#include "Common/files/UtilsFiles.h"
#include "Common/text/Text.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/disk/DiskRequests.h"
#include "Workspace/ops/FileChanges.h"
#include "Workspace/ops/FileMarking.h"
#include "Workspace/ops/FileOperationTable.h"
#include "Workspace/ops/FileRequestHost.h"
#include "Workspace/store/RevisionTables.h"
#include "Workspace/transfer/TransferRequests.h"

namespace tavrin {

namespace {

constexpr std::int32_t kCleanFilterExtra = 2;

}  // namespace

TavrinResult FileChanges::CleanWorkspace(RequestCleanWorkspace& request) {
  const TavrinResult refreshed = host_.RefreshWorkspace(&request);
  if (refreshed.Code != ResultCode::Ok) return refreshed;

  const std::uint64_t mostRecent = host_.MostRecentChangeListId();
  const std::uint64_t target = request.CLID == 0 ? mostRecent : request.CLID;
  if (target == 0 || target > mostRecent)
    return TavrinResult(ResultCode::InvalidParameters, UserTextId::Workspace_Error_InvalidClid, std::nullopt);

  RequestRevert revert;
  revert.DirectoryWUIDs = {0};
  const FileOpResult reverted = Revert(revert);
  if (reverted.Code != ResultCode::Ok) return reverted;

  RequestReconcileDirectory reconcile(host_.WorkspacePath(), true, false);
  host_.ReconcileDirectory(reconcile);

  // Files the server does not know go, each only beneath the workspace folder.
  const auto extras = selection_.GetAllWorkspaceFilesFromSelection({0}, {}, 1000, kCleanFilterExtra, &request);
  for (const auto& [wuid, file] : extras) {
    if (FileExistsInWorkspace(file->Name()))
      if (const TavrinResult removed = DeleteFileInWorkspace(file->Name()); !removed.Succeeded())
        DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_FailedToDeleteExtraFileException,
                                     file->Name(), removed.Msg.value_or(""));
    file->SetFlag(kPresentOnWorkspace, false);
    file->RemoveReconcileHints();
    host_.ReconcileWorkspaceFile(*file);
    if (!file->Has(kPresentOnDepot) && !file->Has(kPresentOnWorkspace) &&
        !host_.FileOps().AreThereFileOpsByLocalUserForWorkspaceFile(*file))
      host_.RemoveWorkspaceFileIfNecessary(file);
  }

  RequestSyncToRevision sync;
  sync.DirectoryWUIDs = {0};
  sync.ChangeListId = target;
  sync.Force = true;
  sync.KeepModified = false;
  sync.OnlyFilesOfChangeList = false;
  sync.RemoveAbsentFiles = true;
  const TavrinResult synced = host_.SyncToRevision(sync);
  if (synced.Code != ResultCode::Ok) return synced;
  return TavrinResult(ResultCode::Ok);
}

TavrinResult FileChanges::SaveNewRepositoryMap(const RequestSaveNewRepositoryMap& request) {
  if (!request.Map)
    return TavrinResult(ResultCode::InvalidParameters, UserTextId::Workspace_Error_InvalidRequest, std::nullopt);

  // What is known of each file on disk at its revision: its write time, size and MD5.
  OrderedMap<std::uint64_t, RefreshCacheFileData> cache;
  for (const auto& file : host_.CopyListOfWorkspaceFiles()) {
    if (!file->Has(kPresentOnWorkspace)) continue;
    const std::int64_t lastWrite = host_.GetLastAccessTimeByWUID(file->WUID());
    const std::int32_t revision = host_.GetCurrentFileRevisionNumberByWUID(file->WUID());
    if (lastWrite == 0 || revision <= 0 || revision > file->RevisionCount()) continue;
    const auto& entry = file->History()[revision - 1];
    if (!entry) continue;
    RefreshCacheFileData data;
    data.LWT = lastWrite;
    data.FS = entry->FS;
    data.MD5 = entry->MD5;
    cache.InsertOrAssign(file->WUID(), data);
  }
  const std::string cachePath = host_.MetadataRoot() + host_.WorkspaceName() + ".reset.json";
  if (!Utils::SerializeAndSaveToFile(cache, cachePath, std::nullopt, false))
    DiagLogExtensions::DiagError(
        host_.Logger(), DiagTextId::Workspace_Log_Exception,
        "The refresh cache " + cachePath + " could not be written; every file is hashed again.");
  return host_.SaveRepositoryMap(*request.Map);
}

}  // namespace tavrin
