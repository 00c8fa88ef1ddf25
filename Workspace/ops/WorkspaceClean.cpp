// Clean of the whole workspace to a change list (refresh, revert of every own operation, removal
// of every file the server does not know, forced sync), and replacement of the repository map,
// which keeps what is known of the files on disk in a refresh cache so that the hard reset that
// follows can recognise them without hashing.
#include "Common/files/UtilsFiles.h"
#include "Common/text/Text.h"
#include "Workspace/Workspace.h"

namespace tavrin {

namespace {

constexpr std::int32_t kFilterExtra = 2;

}  // namespace

TavrinResult Workspace::CleanWorkspace(RequestCleanWorkspace& request) {
  const TavrinResult refreshed = RefreshWorkspace(&request);
  if (refreshed.Code != ResultCode::Ok) return refreshed;

  const std::uint64_t mostRecent = Settings().MostRecentCLID;
  const std::uint64_t target = request.CLID == 0 ? mostRecent : request.CLID;
  if (target == 0 || target > mostRecent)
    return TavrinResult(ResultCode::InvalidParameters, UserTextId::Workspace_Error_InvalidClid, std::nullopt);

  RequestRevert revert;
  revert.DirectoryWUIDs = {0};
  const FileOpResult reverted = Revert(revert);
  if (reverted.Code != ResultCode::Ok) return reverted;

  RequestReconcileDirectory reconcile(workspacePath_, true, false);
  ReconcileDirectory(reconcile);

  // Files the server does not know go, each only beneath the workspace folder.
  const auto extras = GetAllWorkspaceFilesFromSelection({0}, {}, 1000, kFilterExtra, &request);
  for (const auto& [wuid, file] : extras) {
    std::string reason;
    if (FileExistsInWorkspace(file->Name()) && !DeleteFileInWorkspace(file->Name(), reason))
      DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_FailedToDeleteExtraFileException, file->Name(),
                                   reason);
    file->SetFlag(kPresentOnWorkspace, false);
    file->RemoveReconcileHints();
    ReconcileWorkspaceFile(*file);
    if (!file->Has(kPresentOnDepot) && !file->Has(kPresentOnWorkspace) &&
        !fileOps_->AreThereFileOpsByLocalUserForWorkspaceFile(*file))
      model_->RemoveWorkspaceFileIfNecessary(file);
  }

  RequestSyncToRevision sync;
  sync.DirectoryWUIDs = {0};
  sync.ChangeListId = target;
  sync.Force = true;
  sync.KeepModified = false;
  sync.OnlyFilesOfChangeList = false;
  sync.RemoveAbsentFiles = true;
  const TavrinResult synced = SyncToRevision(sync);
  if (synced.Code != ResultCode::Ok) return synced;
  return TavrinResult(ResultCode::Ok);
}

TavrinResult Workspace::SaveNewRepositoryMap(const RequestSaveNewRepositoryMap& request) {
  if (!request.Map)
    return TavrinResult(ResultCode::InvalidParameters, UserTextId::Workspace_Error_InvalidRequest, std::nullopt);

  // What is known of each file on disk at its revision: its write time, size and MD5.
  OrderedMap<std::uint64_t, RefreshCacheFileData> cache;
  const std::vector<std::shared_ptr<WorkspaceFile>> files = model_->CopyListOfWorkspaceFiles();
  for (const auto& file : files) {
    if (!file->Has(kPresentOnWorkspace)) continue;
    const std::int64_t lastWrite = GetLastAccessTimeByWUID(file->WUID());
    const std::int32_t revision = GetCurrentFileRevisionNumberByWUID(file->WUID());
    if (lastWrite == 0 || revision <= 0 || revision > file->RevisionCount()) continue;
    const auto& entry = file->History()[revision - 1];
    if (!entry) continue;
    RefreshCacheFileData data;
    data.LWT = lastWrite;
    data.FS = entry->FS;
    data.MD5 = entry->MD5;
    cache.InsertOrAssign(file->WUID(), data);
  }
  const std::string cachePath = metadataRoot_ + Name() + ".reset.json";
  if (!Utils::SerializeAndSaveToFile(cache, cachePath, std::nullopt, false))
    DiagLogExtensions::DiagError(
        logger_, DiagTextId::Workspace_Log_Exception,
        "The refresh cache " + cachePath + " could not be written; every file is hashed again.");

  {
    std::lock_guard guard(settingsLock_);
    settings_.RepositoryMap = *request.Map;
    settings_.HardResetRequested = true;
  }
  if (!Save()) return TavrinResult(ResultCode::Failed, std::string("The workspace settings could not be saved."));
  return TavrinResult(ResultCode::Ok);
}

}  // namespace tavrin
