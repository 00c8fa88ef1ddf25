#pragma once
// Workspace: one local working copy bound to one server login and to the repository links of its
// repository map. Each workspace runs one worker thread ("Workspace:" + name) that loads its
// metadata, keeps the server login alive, serves two request queues (normal and low priority) and
// turns the file watcher's reports into reconcile requests.
//
// Callers never change the model directly: they queue Request records (AddRequest,
// AddLowPriorityRequest), read the model under its locks, set view switches and set a request's
// cancel flag. Every unit of work of the worker runs inside the request lock "Global\<name>"
// (a machine-wide lock file, waited for at most 5 s), so two processes that load the same workspace
// never work on its files at once; the lifetime lock, held shared from Initialize to Shutdown, tells
// other processes that the workspace is loaded (IsWorkspaceInUse).
//
// Thread contract: Initialize and Shutdown from the owner's thread (never from the worker); the
// lookups, queue operations, current-request operations, view switches and events from any thread.
// Event handlers run on the worker, except the view switches' OnChangeListsUpdated, which runs on
// the caller's thread. No handler runs after Shutdown returns.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Client/TavrinClient.h"
#include "Common/CancellationToken.h"
#include "Common/base/LogManager.h"
#include "Common/crypto/TavrinKey.h"
#include "Common/crypto/X509Certificate.h"
#include "TavrinSCM/admin/Users.h"
#include "TavrinSCM/fileserver/FileServerRecords.h"
#include "TavrinSCM/repository/Stash.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "Workspace/NamedMutex.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/WorkspaceParams.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/WorkspaceRequest.h"
#include "Workspace/attachments/AttachmentRequests.h"
#include "Workspace/attachments/WorkspaceAttachments.h"
#include "Workspace/disk/DiskRequests.h"
#include "Workspace/disk/WorkspaceDisk.h"
#include "Workspace/disk/WorkspaceIgnoreRules.h"
#include "Workspace/merge/MergeSessions.h"
#include "Workspace/merge/MergeTools.h"
#include "Workspace/merge/RevisionUndo.h"
#include "Workspace/model/WorkspaceModel.h"
#include "Workspace/ops/FileLocks.h"
#include "Workspace/ops/FileMarking.h"
#include "Workspace/ops/FileOpRequests.h"
#include "Workspace/ops/FileOperationTable.h"
#include "Workspace/ops/FileSelection.h"
#include "Workspace/ops/WorkspaceChangeLists.h"
#include "Workspace/session/ServerSession.h"
#include "Workspace/stash/StashRequests.h"
#include "Workspace/stash/WorkspaceStashes.h"
#include "Workspace/store/ReceivedChangeLists.h"
#include "Workspace/store/RepositoryChangeLists.h"
#include "Workspace/store/RevisionTables.h"
#include "Workspace/store/SavedElsewhere.h"
#include "Workspace/transfer/FileServerClient.h"
#include "Workspace/transfer/RevisionSync.h"
#include "Workspace/transfer/ServerRefresh.h"
#include "Workspace/transfer/TransferRequests.h"

namespace tavrin {

class AttachmentHost;
class FileChanges;
class FileOperationHost;
class FileServerClient;
class FileRequestHost;
class ModelHost;
class PushClient;
class ReconcileHost;
class SessionHost;
class Reconciler;
class StashHost;
class TransferJournal;
class WorkspaceChangeListHost;
class WorkspaceTransferHost;
class StoreHost;
class Submitter;
class WorkspaceModel;

class Workspace;

// The requests the workspace itself serves (the others are in the headers of the parts that serve
// them: disk/DiskRequests.h, ops/FileOpRequests.h, transfer/TransferRequests.h,
// stash/StashRequests.h, attachments/AttachmentRequests.h and the merge headers).
// Type 65: the worker stops (requests queued behind it in the same drain still run).
struct RequestTerminate : WorkspaceTypedRequest<WorkspaceRequestType::Terminate> {};
// Type 28: the workspace's metadata and settings are deleted, and its folder with the switch.
struct RequestDeleteWorkspace : WorkspaceTypedRequest<WorkspaceRequestType::DeleteWorkspace> {
  explicit RequestDeleteWorkspace(bool deleteWorkspaceFolder = false) : DeleteWorkspaceFolder(deleteWorkspaceFolder) {}
  bool DeleteWorkspaceFolder;
};
// Type 48: the preferred file-server endpoints.
struct RequestEditWorkspaceSettings : WorkspaceTypedRequest<WorkspaceRequestType::EditWorkspaceSettings> {
  RequestEditWorkspaceSettings() : WorkspaceTypedRequest(UserTextId::Workspace_Title_EditWorkspaceSettings) {}
  std::optional<std::string> PrimaryFileServerName, PrimaryEndpoint, SecondaryFileServerName, SecondaryEndpoint;
};
// Runs a function of the process on the worker, inside the request lock.
struct RequestInvoke : WorkspaceTypedRequest<WorkspaceRequestType::Invoke> {
  explicit RequestInvoke(std::function<std::shared_ptr<const TavrinResult>(Workspace&)> action)
      : Action(std::move(action)) {}
  std::function<std::shared_ptr<const TavrinResult>(Workspace&)> Action;
};

class Workspace {
 public:
  using WorkspaceHandler = std::function<void()>;
  using FileOpErrorHandler = std::function<void(const std::vector<FileOperationError>& errors)>;

  Workspace();
  ~Workspace();  // shuts the worker down when still running
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // What the views and the desktop controller read of the workspace (WorkspaceReaderAdapter.h).
  WorkspaceReader& Reader() const { return *reader_; }

  // ---- Lifecycle ----
  // Stores the settings, takes the lifetime lock, creates the workspace folder and starts the
  // worker. Returns once the worker runs. Refuses (with the reason) a name that cannot be a file
  // name or a workspace already started.
  TavrinResult Initialize(WorkspaceDesc settings, WorkspaceInitializationParams params);
  void Shutdown();
  void AddRequest(std::shared_ptr<Request> request);
  void AddLowPriorityRequest(std::shared_ptr<Request> request);
  // Runs the action inside the request lock; true when it ran.
  bool ExecuteActionInGlobalMutex(const std::function<void()>& action);
  // Worker, inside ExecuteActionInGlobalMutex: runs the wait with the request lock let go, so that
  // other processes can use the workspace while this one waits for something outside it, then
  // takes the lock back (waiting as long as another process holds it). False when the lock could
  // not be taken back because the workspace stops.
  bool WaitWithoutRequestLock(const std::function<void()>& wait);
  static std::string GetWorkspaceLifetimeMutexName(const std::optional<std::string>& userName,
                                                   const std::optional<std::string>& serverGuid,
                                                   const std::optional<std::string>& workspaceName);
  static bool IsWorkspaceInUse(const std::optional<std::string>& userName, const std::optional<std::string>& serverGuid,
                               const std::optional<std::string>& workspaceName);
  void ClearTemporaryFiles();
  void DetectAndProcessExternalChangesToWorkspace();

  std::string Name() const;
  std::string EffectiveLoginName() const;
  // Whether the names are this workspace's user and workspace names (both set). Any thread.
  bool IsLocalUserAndWorkspace(const std::optional<std::string>& user,
                               const std::optional<std::string>& workspace) const;
  // A copy of the settings (the worker may change them).
  WorkspaceDesc Settings() const;
  const std::string& WorkspacePath() const { return workspacePath_; }
  const std::string& MetadataRoot() const { return metadataRoot_; }
  bool IsStartupDone() const { return startupDone_.load(); }
  std::int32_t LoginState() const { return session_->LoginState(); }
  std::int32_t FailedLoginCount() const { return session_->FailedLoginCount(); }
  std::optional<TavrinResult> LastLoginFailure() const { return session_->LastLoginFailure(); }
  std::int64_t MutexFailureCount() const { return mutexFailures_.load(); }
  // What the workspace did on its own that the user must hear of (an interrupted stash retrieval
  // completed or undone), oldest first; taking them empties the list. Any thread.
  std::vector<std::string> TakeNotices();
  // ---- Workspace helper ----
  // True once the worker was told to stop (Shutdown, or a terminate request): requests still
  // queued then may never run, so a caller waiting for one stops waiting.
  bool IsTerminating() const { return terminate_.load(); }

  // ---- Current request ----
  std::optional<std::string> GetCurrentRequestStatus() const;
  std::optional<std::string> GetCurrentRequestStatusAdditionalInfo() const;
  std::int64_t GetCurrentRequestTotalBytesReceived() const;
  std::int64_t GetCurrentRequestTotalBytesSent() const;
  bool CancelCurrentRequest();

  // ---- Events (handles for removal) ----
  int AddChangeListsUpdatedHandler(WorkspaceHandler handler);
  int AddWorkspaceInitializedHandler(WorkspaceHandler handler);
  int AddWorkspaceSettingsChangedHandler(WorkspaceHandler handler);
  int AddFileOperationErrorsHandler(FileOpErrorHandler handler);
  // Raised on the worker after each log-in attempt, whatever its outcome, and when the worker
  // ends: waits on the connection state need no polling.
  int AddLoginAttemptedHandler(WorkspaceHandler handler);
  void RemoveHandler(int handle);

  // ---- Model (model/WorkspaceModel.h says who may call what) ----
  WorkspaceModel& Model() const { return *model_; }
  // ---- Revision tables' reads (any thread) ----
  std::unordered_set<std::uint64_t> GetFilesNotAtLatestRevision() const;
  std::int32_t GetCurrentFileRevisionNumberByWUID(std::uint64_t wuid) const;
  // What a command reads of one file as one consistent copy (WorkspaceFileState): the current
  // revision is read first, so it is never above the count read after it.
  WorkspaceFileState GetFileRevisionState(const WorkspaceFile& file) const;
  // The same for each of the files, read under one lock.
  std::vector<std::int32_t> GetCurrentFileRevisionNumbers(
      const std::vector<std::shared_ptr<WorkspaceFile>>& files) const;
  std::int64_t GetLastAccessTimeByWUID(std::uint64_t wuid) const;
  // ---- The session's records as last fetched (null until fetched; any thread) ----
  std::shared_ptr<const FileServerDatabase> GetFileServerDatabase() const { return session_->GetFileServerDatabase(); }

  // ---- Revision tables' changes (worker only) ----
  // False (logged) for a revision above the file's revision count.
  bool SetCurrentFileRevisionNumberByWorkspaceFile(const WorkspaceFile& file, std::int32_t revision);
  void SetLastAccessTimeByWUID(std::uint64_t wuid, std::int64_t ticks);
  void SetFileNotAtLatestRevision(std::uint64_t wuid, bool notAtLatest);
  void SetFileDeletedAtHead(std::uint64_t wuid, bool deleted);

  // ---- View switches (any thread) ----
  void SetShowIgnored(bool value);
  void SetShowOnlyIgnored(bool value);
  void SetShowRemoved(bool value);
  void SetShowAccessRightsOnFiles(bool value);
  void SetShowRepositoryOnFiles(bool value);

  // ---- Metadata ----
  bool Save(const std::optional<std::string>& path = std::nullopt);
  void SaveFileRevisions();
  void ApplyHardReset();
  std::string SettingsPath() const;

  // ---- Server session (session/ServerSession.h says who may call what) ----
  ServerSession& Session() const { return *session_; }
  // One log-in attempt of the worker (the session keeps the log-in state and the failure count),
  // which also sets the time of the next attempt and raises the log-in event; true when logged in.
  bool TryLogIn();
  TavrinResult EditWorkspaceSettings(const RequestEditWorkspaceSettings& request);

  // ---- Repository links' ignore rules (disk/Reconciler.h's) ----
  // Any thread: true when the path is a link's ignore-rules file (a reload is queued).
  bool TryHandleTavcliIgnoreChangeFromFullPath(const std::string& fullPath, const std::string& kind);

  // ---- Repository change lists, folder history and tags (RepositoryChangeLists owns them) ----
  // What RepositoryChangeLists.h says of each member holds of its forward here.
  RepositoryChangeLists& SubmittedChangeLists() const { return *repositoryCLs_; }
  std::vector<std::string> GetListOfUniqueChangelistTags() const { return repositoryCLs_->TagNames(); }
  // The submitted change list with that Id as the workspace holds it, or null (also for Id 0).
  std::shared_ptr<ChangeList> GetChangeListById(std::uint64_t id) const {
    return id == 0 ? nullptr : repositoryCLs_->Get(id);
  }
  std::uint64_t GetGreatestKnownChangeListIdNotAbove(std::uint64_t id) const {
    return repositoryCLs_->GreatestKnownIdNotAbove(id);
  }
  std::vector<std::uint64_t> GetChangeListHistoryForDirectory(std::uint64_t directoryWUID) const {
    return repositoryCLs_->FolderHistory(directoryWUID);
  }
  // The processing of the change lists a refresh received (store/ReceivedChangeLists.h). Worker.
  ReceivedChangeLists& Received() const { return *received_; }

  // ---- Reconcile (worker; disk/Reconciler.h does it) ----
  // Type 45.
  void ReconcileDirectory(RequestReconcileDirectory& request);
  void ReconcileWorkspaceFile(WorkspaceFile& file);
  // Puts the files of the folder and of its folders down to the depth in the model (Reconciler.h).
  void PopulateWorkspaceFilesFromPath(const std::string& workspaceFolder, int depth, Request* request,
                                      std::int64_t& counter);
  // known: the file's status on disk when the caller has taken it already (nothing: absent).
  bool MatchFileOnDiskToFileRevision(WorkspaceFile& file, bool& present, bool& modified, std::int32_t& revision,
                                     const std::optional<DiskFileInfo>* known = nullptr);

  // ---- File watcher, reconcile queue and case conflicts (disk/Reconciler.h owns them) ----
  Reconciler& Reconciliation() const { return *reconciler_; }
  // Pauses or resumes the watcher's reports (around operations that rewrite many files). Worker.
  void SetWatcherRaisingEvents(bool enabled);

  // ---- Marking and the selection; clean, repository map, revert, move and rename (ops/) ----
  // FileMarking.h and FileChanges.h say who may call what.
  FileMarking& Marking() const { return *marking_; }
  FileChanges& Changes() const { return *changes_; }

  // ---- File operations, workspace change lists and marking (worker; lookups any thread) ----
  // Every pending operation of the links' branches as the server last reported it
  // (ops/FileOperationTable.h says who may call what).
  FileOperationTable& FileOps() const { return *fileOps_; }

  // The workspace change lists (ops/WorkspaceChangeLists.h says who may call what).
  WorkspaceChangeLists& ChangeLists() const { return *changeLists_; }
  std::shared_ptr<WorkspaceCL> GetWorkspaceCL(std::uint64_t id) const { return changeLists_->GetWorkspaceCL(id); }
  std::shared_ptr<WorkspaceCL> GetWorkspaceCLContainingFile(std::uint64_t wuid) const {
    return changeLists_->GetWorkspaceCLContainingFile(wuid);
  }
  int AddWorkspaceCLUpdatedHandler(WorkspaceHandler handler);
  void RaiseWorkspaceCLUpdated();

  // The selection every file operation shares (FileMarking's).
  FileSelection GetAllWorkspaceFilesFromSelection(const std::vector<std::uint64_t>& directoryWUIDs,
                                                  const std::vector<std::uint64_t>& fileWUIDs, std::int32_t depth,
                                                  std::int32_t filter, Request* request) {
    return marking_->GetAllWorkspaceFilesFromSelection(directoryWUIDs, fileWUIDs, depth, filter, request);
  }
  OrderedMap<std::uint64_t, RepositoryLinkAndFiles> SplitFilesPerRepositoryLink(const FileSelection& files) const {
    return marking_->SplitFilesPerRepositoryLink(files);
  }

  // ---- Submit, local change-list revisions and the push contracts (transfer/Submitter.h) ----
  Submitter& Submits() const { return *submitter_; }

  // ---- File-server endpoints, pull client and sync to revision (worker) ----
  // The file servers' endpoints and links, the pull sessions and the pull of revisions
  // (transfer/FileServerClient.h).
  FileServerClient& FileServer() const { return *fileServer_; }
  // Stores both preferred endpoints in the settings inside the request lock and saves them; false
  // when the lock could not be taken.
  bool SetFSPreferredEndpoints(const std::optional<WorkspaceDesc::PreferredEndpoint>& primary,
                               const std::optional<WorkspaceDesc::PreferredEndpoint>& secondary);
  // Type 25 (transfer/RevisionSync.h).
  RevisionSync& Sync() const { return *sync_; }
  // The workspace's temporary folder (emptied at start-up), with a trailing "/".
  std::string TemporaryFolder() const { return metadataRoot_ + "Tmp/"; }

  // ---- Refresh against the server, active file operations, faulted links ----
  // (transfer/ServerRefresh.h says who may call what)
  ServerRefresh& Refresh() const { return *refresh_; }
  std::int64_t LastFileOperationsRefreshTicks() const { return refresh_->LastRefreshTicks(); }

  // ---- Revision tables and their journal (RevisionTables.h says who may call what) ----
  RevisionTables& Revisions() const { return *revisionTables_; }

  // ---- Stashes (types 49 to 52; WorkspaceStashes owns them) ----
  // Any thread (what each member may do from which thread is said there).
  WorkspaceStashes& Stashes() const { return *stashes_; }

  // ---- Attachments (types 53 to 64; WorkspaceAttachments owns them) ----
  WorkspaceAttachments& Attachments() const { return *attachments_; }

  // ---- Services for the engines beside the workspace (stashes, attachments; worker) ----
  // The session's protocol client (null before the first log-in attempt).
  TavrinClient* SessionClient() const { return session_->Client(); }
  const WorkspaceDisk& Disk() const { return disk_; }
  // Whether the start parameters load the stash lists; whether metadata files are written (not
  // once the workspace is deleted). Any thread.
  bool LoadsStashes() const { return params_.LoadStashes; }
  bool WritesMetadata() const { return params_.SaveMetadata && !deleted_; }
  bool WritesFileRevisions() const { return params_.SaveFileRevisions && !deleted_; }
  // The last write time of a file in UTC ticks (0 when it cannot be read).
  static std::int64_t LastWriteTicksOf(const std::string& path);
  // A workspace-relative name as a checked path beneath the workspace; nothing (logged, naming
  // what the name is) when it is not one.
  std::optional<RelativePath> Confine(const std::string& workspaceName, const char* what) const;
  // FileChanges::DeleteFileInWorkspace (any thread; the watcher reports the deletion).
  TavrinResult DeleteFileInWorkspace(const std::string& workspaceName);
  void RaiseChangeListsUpdated() { Raise(kChangeListsUpdated); }
  void RaiseFileOperationErrors(const std::vector<FileOperationError>& errors);
  // A refused file-operation request: the per-file errors raised and logged, or the result logged.
  void ReportFileOpFailure(const FileOpResult& answer);
  // Runs inner as the current request inside request (status queries and a cancel reach it).
  std::shared_ptr<const TavrinResult> RunInline(Request& request, const std::shared_ptr<Request>& inner,
                                                const std::function<std::shared_ptr<const TavrinResult>()>& run);

  const LogManager::AotLog* Logger() const { return logger_; }

  // ---- Compare and merge with external tools (worker; MergeTools.h) ----
  MergeTools& Tools() { return *mergeTools_; }

  // ---- Merge-resolution sessions (MergeSessions.h; requests on the worker, queries any thread) ----
  MergeResolutionSessions& MergeSessions() { return *mergeSessions_; }

 private:
  friend class WorkspaceFileRequestHost;
  friend class WorkspaceMergeHost;
  friend class WorkspaceModelHost;
  friend class WorkspaceSessionHost;
  friend class WorkspaceReconcileHost;
  friend class WorkspaceTransferHost;
  friend class WorkspaceStoreHost;
  struct HandlerEntry {
    int handle;
    int kind;
    WorkspaceHandler handler;
    FileOpErrorHandler errorHandler;
  };
  enum HandlerKind {
    kChangeListsUpdated,
    kWorkspaceInitialized,
    kWorkspaceSettingsChanged,
    kFileOperationErrors,
    kLoginAttempted
  };
  int AddHandler(int kind, WorkspaceHandler handler, FileOpErrorHandler errorHandler);
  // Moves the keep-alive deadline of the server session (sends nothing). Worker.
  void PingServerIfNecessary();
  void Raise(int kind);

  void WorkerLoop();
  void StartUp();
  // Settles a stash retrieval an ended process left half-way (StashRetrieve.cpp).
  void RecoverInterruptedStashRetrieval();
  // What another process saved in this workspace since this one last looked (SavedElsewhere.h),
  // once the start-up is done. Worker, inside the request lock.
  void LoadChangesSavedElsewhere();
  // Runs a unit of the worker's work inside the request lock: what other processes saved is
  // loaded first, and the revision changes it made are saved before the lock is released.
  bool RunUnitOfWork(const std::function<void()>& action);
  void ProcessRequest(const std::shared_ptr<Request>& request);
  // Serves the request by the handler its type code has in the dispatch table (Workspace.cpp). The
  // handler is given the record its type carries; a request of a type whose record it is not is
  // refused (InvalidParameters), never read as another record. A type without a handler completes
  // without a result (outside the table) or fails (a type this workspace does not serve).
  std::shared_ptr<const TavrinResult> Dispatch(Request& request);
  struct Route;
  static const Route* FindRoute(std::int32_t typeCode);
  void DeleteWorkspace(const RequestDeleteWorkspace& request);
  // The model's links from the repository map of the settings, with their ignore rules.
  void LoadRepositoryLinks();
  void Wake();
  std::string FullPathOf(const std::string& workspaceName) const;
  // The link's ignore-rules file as a full path.
  std::string IgnoreFilePath(const RepositoryLink& link) const;

  // Settings and start parameters.
  mutable std::mutex settingsLock_;
  std::mutex settingsSaveLock_;  // one writer of the settings file at a time (worker or view switch)
  WorkspaceDesc settings_;
  WorkspaceInitializationParams params_;
  const LogManager::AotLog* logger_ = nullptr;
  std::string requestMutexName_;
  std::string lifetimeMutexName_;
  NamedMutex lifetimeMutex_;
  std::string workspacePath_;
  std::string metadataRoot_;
  std::string settingsPath_;
  WorkspaceDisk disk_;

  // Worker and queues.
  std::thread worker_;
  mutable std::mutex queueLock_;
  std::condition_variable wakeSignal_;
  bool wakeSet_ = false;
  std::deque<std::shared_ptr<Request>> normalQueue_;
  std::deque<std::shared_ptr<Request>> lowQueue_;
  mutable std::mutex currentLock_;
  std::shared_ptr<Request> current_;
  std::atomic<bool> startupDone_{false};
  std::atomic<bool> terminate_{false};
  // Cancelled by Shutdown: a log-in waiting for the server ends instead of holding the join.
  CancellationSource shutdownCancel_;
  // Set once the workspace's files are deleted: nothing is written again.
  std::atomic<bool> deleted_{false};
  bool initialReconcileQueued_ = false;
  bool started_ = false;
  std::atomic<std::int64_t> mutexFailures_{0};
  // The request lock while ExecuteActionInGlobalMutex holds it (worker only).
  NamedMutex* heldRequestLock_ = nullptr;
  bool retrievalRecoveryDone_ = false;  // worker only
  std::mutex noticesLock_;
  std::vector<std::string> notices_;
  std::int32_t lastRootChangeCounter_ = -1;
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextLoginAttempt_, nextKeepAlive_, nextModelCheck_, nextReconcileDrain_;

  // The server session, and its view of the workspace.
  std::unique_ptr<SessionHost> sessionHost_;
  std::unique_ptr<ServerSession> session_;

  // The model's tree, tables and links, and its view of the workspace.
  std::unique_ptr<ModelHost> modelHost_;
  std::unique_ptr<WorkspaceModel> model_;
  // The revision tables and their journal, and their view of the workspace.
  std::unique_ptr<StoreHost> storeHost_;
  std::unique_ptr<RevisionTables> revisionTables_;
  std::unique_ptr<RepositoryChangeLists> repositoryCLs_;
  std::unique_ptr<SavedElsewhere> savedElsewhere_;

  std::int64_t settingsWriteTicks_ = 0;

  // ---- File operations, workspace change lists and marking ----
  static constexpr int kWorkspaceCLUpdated = 1000;  // handler kind of OnWorkspaceCLUpdated
  std::unique_ptr<FileOperationHost> fileOpHost_;
  std::unique_ptr<FileOperationTable> fileOps_;
  std::unique_ptr<WorkspaceChangeListHost> changeListHost_;
  std::unique_ptr<WorkspaceChangeLists> changeLists_;
  // The file-operation requests' view of the workspace; marking and the selection; lock, unlock
  // and the deletion of the server's operations; revert, move, rename, clean and the map.
  std::unique_ptr<FileRequestHost> fileRequestHost_;
  std::unique_ptr<FileMarking> marking_;
  std::unique_ptr<FileLocks> locks_;
  std::unique_ptr<FileChanges> changes_;

  // ---- File-server endpoints, pull client and sync to revision ----

  // Events.
  mutable std::mutex handlersLock_;
  std::vector<HandlerEntry> handlers_;
  int nextHandle_ = 1;

  // Stashes and attachments, and their views of the workspace.
  std::unique_ptr<StashHost> stashHost_;
  std::unique_ptr<AttachmentHost> attachmentHost_;
  std::unique_ptr<WorkspaceStashes> stashes_;
  std::unique_ptr<WorkspaceAttachments> attachments_;
  // The file watcher, its reconcile queue and the case conflicts, and their view of the workspace.
  std::unique_ptr<ReconcileHost> reconcileHost_;
  std::unique_ptr<Reconciler> reconciler_;
  // Compare and merge, merge-resolution sessions, undo of a revision: their view of the workspace
  // and the parts that own their state.
  std::unique_ptr<MergeHost> mergeHost_;
  std::unique_ptr<MergeTools> mergeTools_;
  std::unique_ptr<MergeResolutionSessions> mergeSessions_;
  std::unique_ptr<RevisionUndo> revisionUndo_;
  // The transfer parts' view of the workspace, the transfer journal, the refresh of the file
  // operations, the push client and the submit.
  std::unique_ptr<WorkspaceTransferHost> transferHost_;
  std::unique_ptr<TransferJournal> transferJournal_;
  std::unique_ptr<ServerRefresh> refresh_;
  std::unique_ptr<PushClient> pushClient_;
  std::unique_ptr<WorkspaceReader> reader_;
  std::unique_ptr<Submitter> submitter_;
  std::unique_ptr<FileServerClient> fileServer_;
  std::unique_ptr<ReceivedChangeLists> received_;
  std::unique_ptr<RevisionSync> sync_;
};

}  // namespace tavrin
