#pragma once
// Workspace: one local working copy bound to one server login and to the repository links of its
// repository map. Each workspace runs one worker thread ("Workspace:" + name) that loads its
// metadata, keeps the server login alive, serves two request queues (normal and low priority) and
// turns the file watcher's reports into reconcile requests.
//
// This is the façade: lifecycle, the queues and the worker, the events, the settings and dispatch.
// The rest of the state belongs to the parts its accessors return (Model(), Session(), Revisions(),
// ...); each part's header says what it owns and who may call what. The views read a workspace
// through its reader (Reader(), WorkspaceReader.h) and need not include this header.
//
// Callers never change the model directly: they queue Request records (AddRequest,
// AddLowPriorityRequest), read the parts under their locks, set view switches and set a request's
// cancel flag. Every unit of work of the worker runs inside the request lock "Global\<name>"
// (a machine-wide lock file, waited for at most 5 s), so two processes that load the same workspace
// never work on its files at once; the lifetime lock, held shared from Initialize to Shutdown, tells
// other processes that the workspace is loaded (IsWorkspaceInUse).
//
// Thread contract: Initialize, SetLogIn and Shutdown from the owner's thread (never from the
// worker); the queue operations, current-request operations, view switches, events and accessors
// from any thread.
// Event handlers run on the worker, except the view switches' OnChangeListsUpdated, which runs on
// the caller's thread. No handler runs after Shutdown returns.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/base/TavrinResult.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "Workspace/WorkspaceParams.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/WorkspaceRequest.h"
#include "Workspace/attachments/AttachmentRequests.h"
#include "Workspace/disk/DiskRequests.h"
#include "Workspace/merge/MergeSessionRequests.h"
#include "Workspace/ops/FileOpRequests.h"
#include "Workspace/stash/StashRequests.h"
#include "Workspace/transfer/TransferRequests.h"

namespace tavrin {

struct FileOpResult;
class FileChanges;
class FileMarking;
class FileOperationTable;
class FileServerClient;
class MergeResolutionSessions;
class MergeTools;
class Reconciler;
class ReceivedChangeLists;
class RepositoryChangeLists;
class RevisionSync;
class RevisionTables;
class ServerRefresh;
class ServerSession;
class Submitter;
class WorkspaceAttachments;
class WorkspaceChangeLists;
class WorkspaceModel;
class WorkspaceStashes;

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
class Workspace {
 public:
  using WorkspaceHandler = std::function<void()>;
  using FileOpErrorHandler = std::function<void(const std::vector<FileOperationError>& errors)>;

  Workspace();
  ~Workspace();  // shuts the worker down when still running
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // What the views and the desktop controller read of the workspace (WorkspaceReaderAdapter.h).
  WorkspaceReader& Reader() const;

  // ---- Lifecycle ----
  // Stores the settings, takes the lifetime lock, creates the workspace folder and starts the
  // worker. Returns once the worker runs. Refuses (with the reason) a name that cannot be a file
  // name or a workspace already started.
  TavrinResult Initialize(WorkspaceDesc settings, WorkspaceInitializationParams params);
  // For a workspace started with LogInLater, from the owner's thread, once: takes the log-in's
  // fields of login (its other members are not looked at) and begins the first log-in attempt.
  // Ignored otherwise.
  void SetLogIn(const WorkspaceInitializationParams& login);
  void Shutdown();
  void AddRequest(std::shared_ptr<Request> request);
  void AddLowPriorityRequest(std::shared_ptr<Request> request);
  // Runs the action inside the request lock; true when it ran. On the worker, the lock is kept
  // from one action to the next while an answer sent ahead of a refresh may still be used.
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
  void DetectAndProcessExternalChangesToWorkspace();
  // True once the worker was told to stop (Shutdown, or a terminate request): requests still
  // queued then may never run, so a caller waiting for one stops waiting.
  bool IsTerminating() const;

  // ---- Identity, settings and state (any thread) ----
  std::string Name() const;
  std::string EffectiveLoginName() const;
  // Whether the names are this workspace's user and workspace names (both set).
  bool IsLocalUserAndWorkspace(const std::optional<std::string>& user,
                               const std::optional<std::string>& workspace) const;
  // A copy of the settings (the worker may change them).
  WorkspaceDesc Settings() const;
  const std::string& WorkspacePath() const;
  const std::string& MetadataRoot() const;
  std::string SettingsPath() const;
  const LogManager::AotLog* Logger() const;
  bool IsStartupDone() const;
  std::int32_t LoginState() const;
  std::int64_t MutexFailureCount() const;
  // What the workspace did on its own that the user must hear of (an interrupted stash retrieval
  // completed or undone), oldest first; taking them empties the list.
  std::vector<std::string> TakeNotices();
  // Stores both preferred endpoints in the settings inside the request lock and saves them; false
  // when the lock could not be taken.
  bool SetFSPreferredEndpoints(const std::optional<WorkspaceDesc::PreferredEndpoint>& primary,
                               const std::optional<WorkspaceDesc::PreferredEndpoint>& secondary);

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
  int AddWorkspaceCLUpdatedHandler(WorkspaceHandler handler);
  // Raised on the worker after each log-in attempt, whatever its outcome, and when the worker
  // ends: waits on the connection state need no polling.
  int AddLoginAttemptedHandler(WorkspaceHandler handler);
  void RemoveHandler(int handle);
  void RaiseChangeListsUpdated();
  void RaiseWorkspaceCLUpdated();
  void RaiseFileOperationErrors(const std::vector<FileOperationError>& errors);

  // ---- View switches (any thread) ----
  void SetShowIgnored(bool value);
  void SetShowOnlyIgnored(bool value);
  void SetShowRemoved(bool value);
  void SetShowAccessRightsOnFiles(bool value);
  void SetShowRepositoryOnFiles(bool value);

  // ---- Metadata (worker) ----
  // Writes the settings to the path (none: the workspace's settings file). A failure is logged, and
  // its result names the file and the reason.
  TavrinResult Save(const std::optional<std::string>& path = std::nullopt);
  void SaveFileRevisions();
  void ApplyHardReset();

  // ---- The parts (each one's header says who may call what) ----
  // The tree, the file and folder tables and the repository links (model/WorkspaceModel.h).
  WorkspaceModel& Model() const;
  // The protocol client, the log-in state and the fetched records (session/ServerSession.h).
  ServerSession& Session() const;
  // Current revisions, write times and their journal (store/RevisionTables.h).
  RevisionTables& Revisions() const;
  // Submitted change lists, folder history and tags (store/RepositoryChangeLists.h), and the
  // processing of those a refresh received (store/ReceivedChangeLists.h).
  RepositoryChangeLists& SubmittedChangeLists() const;
  ReceivedChangeLists& Received() const;
  // The file watcher, reconcile (type 45), its queue, ignore rules and case conflicts
  // (disk/Reconciler.h).
  Reconciler& Reconciliation() const;
  // Marking (types 10 to 14) and the selection; clean, repository map, revert, move and rename
  // (ops/FileMarking.h, ops/FileChanges.h).
  FileMarking& Marking() const;
  FileChanges& Changes() const;
  // Every pending operation of the links' branches as the server last reported it
  // (ops/FileOperationTable.h), and the workspace change lists (ops/WorkspaceChangeLists.h).
  FileOperationTable& FileOps() const;
  WorkspaceChangeLists& ChangeLists() const;
  // Submit, local change-list revisions and the push contracts (transfer/Submitter.h); the file
  // servers' endpoints and links, pull sessions and pulls (transfer/FileServerClient.h); sync to
  // revision, type 25 (transfer/RevisionSync.h); the refresh against the server, types 26 and 27,
  // and faulted links (transfer/ServerRefresh.h).
  Submitter& Submits() const;
  FileServerClient& FileServer() const;
  RevisionSync& Sync() const;
  ServerRefresh& Refresh() const;
  // Stashes, types 49 to 52 (stash/WorkspaceStashes.h); attachments, types 53 to 64
  // (attachments/WorkspaceAttachments.h).
  WorkspaceStashes& Stashes() const;
  WorkspaceAttachments& Attachments() const;
  // Compare and merge with external tools (merge/MergeTools.h); merge-resolution sessions
  // (merge/MergeSessions.h).
  MergeTools& Tools() const;
  MergeResolutionSessions& MergeSessions() const;

 private:
  friend class WorkspaceFileRequestHost;
  friend class WorkspaceMergeHost;
  friend class WorkspaceModelHost;
  friend class WorkspaceSessionHost;
  friend class WorkspaceReconcileHost;
  friend class WorkspaceTransferHost;
  friend class WorkspaceStoreHost;
  friend class WorkspaceStashHost;
  friend class WorkspaceAttachmentHost;
  friend class WorkspaceFileOperationHost;
  friend class WorkspaceChangeListsHost;
  enum HandlerKind {
    kChangeListsUpdated,
    kWorkspaceInitialized,
    kWorkspaceSettingsChanged,
    kFileOperationErrors,
    kLoginAttempted,
    kWorkspaceCLUpdated = 1000
  };
  int AddHandler(int kind, WorkspaceHandler handler, FileOpErrorHandler errorHandler);
  // Moves the keep-alive deadline of the server session (sends nothing). Worker.
  void PingServerIfNecessary();
  void Raise(int kind);
  // One log-in attempt of the worker (the session keeps the log-in state and the failure count),
  // which also sets the time of the next attempt and raises the log-in event; true when logged in.
  bool TryLogIn();
  TavrinResult EditWorkspaceSettings(const RequestEditWorkspaceSettings& request);
  void ClearTemporaryFiles();
  // The last write time of a file in UTC ticks (0 when it cannot be read).
  static std::int64_t LastWriteTicksOf(const std::string& path);
  // A refused file-operation request: the per-file errors raised and logged, or the result logged.
  void ReportFileOpFailure(const FileOpResult& answer);
  // Runs inner as the current request inside request (status queries and a cancel reach it).
  std::shared_ptr<const TavrinResult> RunInline(Request& request, const std::shared_ptr<Request>& inner,
                                                const std::function<std::shared_ptr<const TavrinResult>()>& run);

  void WorkerLoop();
  void StartUp();
  // The refresh's first request offered to the log-in begun early, and the offer closed at the
  // start-up's end with its answer kept for the refresh (transfer/RefreshAhead.h). Worker, inside
  // the request lock.
  void OfferRefreshAhead();
  void CloseRefreshAhead();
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

  // The parts, their hosts, the settings, the queues and the counters (WorkspaceParts.h).
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace tavrin
