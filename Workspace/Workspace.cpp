// Lifecycle of a workspace: start parameters, the worker loop with its queues and timers, the
// request and lifetime locks, request dispatch, the external-change check, deletion, shutdown.
#include "Workspace/Workspace.h"

#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "Client/TavrinClient.h"
#include "Common/Json/JsonUtils.h"
#include "Common/ThreadWorker.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsWorkspaces.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"
#include "Workspace/WorkspaceHosts.h"
#include "Workspace/WorkspaceMergeHost.h"
#include "Workspace/WorkspaceParts.h"
#include "Workspace/WorkspaceReaderAdapter.h"
#include "Workspace/WorkspaceTransferHost.h"
#include "Workspace/attachments/AttachmentHost.h"
#include "Workspace/disk/ReconcileHost.h"
#include "Workspace/disk/Reconciler.h"
#include "Workspace/ops/FileChanges.h"
#include "Workspace/ops/FileOperationHost.h"
#include "Workspace/ops/FileRequestHost.h"
#include "Workspace/ops/WorkspaceChangeListHost.h"
#include "Workspace/stash/StashHost.h"
#include "Workspace/store/PartsInSteps.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// The workspace whose worker the calling thread is (null on every other thread).
thread_local const Workspace* t_workerOf = nullptr;

// This bounds one try for the request lock. ExecuteActionInGlobalMutex gives up after a single try
// and reports false, while WaitWithoutRequestLock starts another try, because its caller is in the
// middle of a request.
constexpr auto kRequestMutexWait = std::chrono::seconds(5);
// Counted from the end of an attempt, not its start, so a server that answers slowly still gets
// the full pause before the next try.
constexpr auto kLoginRetry = std::chrono::seconds(10);
constexpr auto kKeepAliveStep = std::chrono::seconds(30);
// The least distance between two deadlines for comparing the model's root change counter in
// WorkerLoop, so that a run of short requests need not raise an event for each of them.
constexpr auto kModelCheckStep = std::chrono::milliseconds(200);
// The longest idle sleep of the worker. Log-in deadlines and changes saved by other processes come
// with no wake-up, so the loop has to look for them by itself, at the latest after this time.
constexpr auto kWakeWait = std::chrono::milliseconds(500);
// How long the worker keeps the request lock, idle, for the refresh that may take an answer sent
// ahead.
constexpr auto kRefreshAheadWait = std::chrono::milliseconds(50);
// File names the reconciler has gathered become requests at least this far apart, which lets a
// burst of changes collect first.
constexpr auto kReconcileDrainStep = std::chrono::seconds(2);

// One part of the lifetime-lock name: "unknown" for a blank text, else the trimmed text with every
// character outside A-Z, a-z, 0-9, "-", "." and "_" made "_".
std::string LifetimePart(const std::optional<std::string>& text) {
  // A missing part still gets a text, so the lock name keeps its three parts and a workspace
  // without a user name can be probed like the others.
  if (!text || IsBlank(*text)) return "unknown";
  std::string out(TrimBlank(*text));
  // The replacement works on bytes, not on letters: "my ws" becomes "my_ws", and a letter that
  // takes two bytes in UTF-8 becomes two underscores. The length of the trimmed text stays the
  // same.
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    const bool plain =
        (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '.' || u == '_';
    if (!plain) c = '_';
  }
  return out;
}

// The stored workspace path: absolute, "/" separators, no trailing "/" unless it is the root.
std::string NormalizeWorkspacePath(const std::string& path) {
  // For example, with the current folder "/home/u", "work\proj/../a/" becomes "work/proj/../a/",
  // then "/home/u/work/a/", and ends as "/home/u/work/a". Other code compares and joins this text,
  // so one folder should have one spelling.
  std::string text = path;
  for (char& c : text)
    if (c == '\\') c = '/';
  std::error_code ec;
  // Both steps work on the text of the path alone: the folder need not exist yet, and symbolic
  // links are not resolved. When the current folder cannot be read, the text stays as it was after
  // the separator change.
  fs::path absolute = fs::absolute(fs::path(text), ec);
  if (!ec) text = absolute.lexically_normal().generic_string();
  // The root is kept aside because its "/" is the whole path. Stripping it would leave an empty
  // text.
  const std::string root = fs::path(text).root_path().generic_string();
  if (text != root)
    while (text.size() > 1 && text.back() == '/' && text != root) text.pop_back();
  return text;
}

}  // namespace

// The parts are built in order of dependence: each constructor is handed references to parts made
// above it. The Submitter, for example, needs the transfer host, the file-operation table, the
// change lists and the push client, so it cannot move above any of them. The settings, the paths
// and the worker thread come later, in Initialize.
Workspace::Workspace() : parts_(std::make_unique<Parts>()) {
  parts_->sessionHost = NewSessionHost(*this);
  parts_->session = std::make_unique<ServerSession>(*parts_->sessionHost);
  parts_->modelHost = NewModelHost(*this);
  parts_->model = std::make_unique<WorkspaceModel>(*parts_->modelHost);
  parts_->storeHost = NewStoreHost(*this);
  parts_->revisionTables = std::make_unique<RevisionTables>(*parts_->storeHost);
  parts_->repositoryCLs = std::make_unique<RepositoryChangeLists>(*parts_->storeHost, *parts_->revisionTables);
  parts_->savedElsewhere =
      std::make_unique<SavedElsewhere>(*parts_->storeHost, *parts_->revisionTables, *parts_->repositoryCLs);
  parts_->fileOpHost = NewFileOperationHost(*this);
  parts_->fileOps = std::make_unique<FileOperationTable>(*parts_->fileOpHost);
  parts_->changeListHost = NewWorkspaceChangeListHost(*this);
  parts_->changeLists = std::make_unique<WorkspaceChangeLists>(*parts_->changeListHost);
  parts_->fileRequestHost = NewFileRequestHost(*this);
  parts_->marking = std::make_unique<FileMarking>(*parts_->fileRequestHost);
  parts_->locks = std::make_unique<FileLocks>(*parts_->fileRequestHost, *parts_->marking);
  parts_->changes = std::make_unique<FileChanges>(*parts_->fileRequestHost, *parts_->marking);
  parts_->stashHost = NewStashHost(*this);
  parts_->attachmentHost = NewAttachmentHost(*this);
  parts_->stashes = std::make_unique<WorkspaceStashes>(*parts_->stashHost);
  parts_->attachments = std::make_unique<WorkspaceAttachments>(*parts_->attachmentHost);
  parts_->reconcileHost = NewReconcileHost(*this);
  parts_->reconciler = std::make_unique<Reconciler>(*parts_->reconcileHost);
  const auto now = Parts::Clock::now();
  // All four deadlines start at the present moment, so the first log-in attempt is due as soon as
  // the worker looks, without a first pause of ten seconds.
  parts_->nextLoginAttempt = parts_->nextKeepAlive = parts_->nextModelCheck = parts_->nextReconcileDrain = now;
  parts_->mergeHost = std::make_unique<WorkspaceMergeHost>(*this);
  parts_->mergeTools = std::make_unique<MergeTools>(*parts_->mergeHost);
  parts_->mergeSessions = std::make_unique<MergeResolutionSessions>(*parts_->mergeHost);
  parts_->revisionUndo = std::make_unique<RevisionUndo>(*parts_->mergeHost, *parts_->mergeSessions);
  parts_->transferHost = std::make_unique<WorkspaceTransferHost>(*this);
  parts_->transferJournal = std::make_unique<TransferJournal>(*parts_->transferHost);
  parts_->pushClient = std::make_unique<PushClient>(*parts_->transferHost);
  parts_->received =
      std::make_unique<ReceivedChangeLists>(*parts_->transferHost, *parts_->repositoryCLs, *parts_->revisionTables);
  parts_->refresh = std::make_unique<ServerRefresh>(*parts_->transferHost, *parts_->repositoryCLs, *parts_->received,
                                                    *parts_->revisionTables);
  parts_->sync = std::make_unique<RevisionSync>(*parts_->transferHost, *parts_->transferJournal);
  parts_->fileServer =
      std::make_unique<FileServerClient>(*parts_->transferHost, *parts_->transferHost, *parts_->transferJournal);
  parts_->submitter =
      std::make_unique<Submitter>(*parts_->transferHost, *parts_->fileOps, *parts_->changeLists, *parts_->pushClient);
  parts_->reader = NewWorkspaceReader(*this);
}

// The worker's thread uses this object through a captured pointer, so it must be joined before the
// parts go; a std::thread destroyed while joinable would also end the process. Shutdown returns at
// once when the workspace was not started or was already shut down.
Workspace::~Workspace() { Shutdown(); }

WorkspaceReader& Workspace::Reader() const { return *parts_->reader; }
const std::string& Workspace::WorkspacePath() const { return parts_->workspacePath; }
const std::string& Workspace::MetadataRoot() const { return parts_->metadataRoot; }
const LogManager::AotLog* Workspace::Logger() const { return parts_->logger; }
// The flags behind these two getters are atomic, so any thread may ask without taking a lock. A
// true answer here also means that StartUp has filled the model and the tables.
bool Workspace::IsStartupDone() const { return parts_->startupDone.load(); }
bool Workspace::IsTerminating() const { return parts_->terminate.load(); }
std::int32_t Workspace::LoginState() const { return parts_->session->LoginState(); }
std::int64_t Workspace::MutexFailureCount() const { return parts_->mutexFailures.load(); }
void Workspace::RaiseChangeListsUpdated() { Raise(kChangeListsUpdated); }

WorkspaceModel& Workspace::Model() const { return *parts_->model; }
ServerSession& Workspace::Session() const { return *parts_->session; }
RevisionTables& Workspace::Revisions() const { return *parts_->revisionTables; }
RepositoryChangeLists& Workspace::SubmittedChangeLists() const { return *parts_->repositoryCLs; }
ReceivedChangeLists& Workspace::Received() const { return *parts_->received; }
Reconciler& Workspace::Reconciliation() const { return *parts_->reconciler; }
FileMarking& Workspace::Marking() const { return *parts_->marking; }
FileChanges& Workspace::Changes() const { return *parts_->changes; }
FileOperationTable& Workspace::FileOps() const { return *parts_->fileOps; }
WorkspaceChangeLists& Workspace::ChangeLists() const { return *parts_->changeLists; }
Submitter& Workspace::Submits() const { return *parts_->submitter; }
FileServerClient& Workspace::FileServer() const { return *parts_->fileServer; }
RevisionSync& Workspace::Sync() const { return *parts_->sync; }
ServerRefresh& Workspace::Refresh() const { return *parts_->refresh; }
WorkspaceStashes& Workspace::Stashes() const { return *parts_->stashes; }
WorkspaceAttachments& Workspace::Attachments() const { return *parts_->attachments; }
MergeTools& Workspace::Tools() const { return *parts_->mergeTools; }
MergeResolutionSessions& Workspace::MergeSessions() const { return *parts_->mergeSessions; }

// Checks the settings, opens the lifetime lock and the folder, then starts the worker and returns.
// An Ok result says that the worker is running, not that the workspace is loaded: loading happens
// in StartUp on the worker, which raises kWorkspaceInitialized when it is through. A refusal for a
// bad name or a missing folder comes before anything has been changed.
TavrinResult Workspace::Initialize(WorkspaceDesc settings, WorkspaceInitializationParams params) {
  if (parts_->started) return TavrinResult(ResultCode::Failed, std::string("The workspace is already initialized."));
  // Copied now because `settings` is moved from a few lines below, while the name is still needed
  // for the logger, the lock name, the folders and the thread.
  const std::string name = settings.Name.value_or(std::string());
  // The name becomes part of file and folder names: it must be one plain name.
  if (!Utils::GetWorkspaceDescriptionPath(name))
    return TavrinResult(ResultCode::InvalidParameters, "'" + PrintablePathText(name) + "' is not a workspace name.");
  if (!settings.WorkspacePath || IsBlank(*settings.WorkspacePath))
    return TavrinResult(ResultCode::InvalidParameters, std::string("The workspace has no folder."));

  {
    std::lock_guard guard(parts_->settingsLock);
    parts_->settings = std::move(settings);
    parts_->params = std::move(params);
  }
  parts_->logger = &LogManager::GetLogger("[workspace][" + name + "]");
  // LockFilePath escapes the backslash, so the name "demo" is locked through the file
  // "Global%5Cdemo.lock" in the locks folder. The user and the server are not part of this name:
  // processes that share the application-data folder and use one workspace name take turns on one
  // lock.
  parts_->requestMutexName = "Global\\" + name;
  parts_->lifetimeMutexName =
      GetWorkspaceLifetimeMutexName(parts_->settings.Username, parts_->settings.ServerGUID, parts_->settings.Name);
  std::string error;
  // Held shared, so several processes can have the same workspace loaded at once. A failure is
  // logged and the start goes on; other processes may then see the workspace as not in use through
  // IsWorkspaceInUse.
  parts_->lifetimeMutex = NamedMutex::OpenShared(parts_->lifetimeMutexName, error);
  if (!parts_->lifetimeMutex.IsHeld())
    parts_->logger->Warn("Failed to open the lifetime lock " + parts_->lifetimeMutexName + ": " + error);

  const std::string appData = Utils::GetApplicationDataPath();
  parts_->metadataRoot = appData + "workspaces/" + name + "/";
  parts_->revisionTables->Open({parts_->params.LoadRevisions, parts_->params.LoadLastAccessTimes,
                                parts_->params.LoadFilesNotAtLatestRevision, parts_->params.LoadFilesDeleted});
  parts_->repositoryCLs->Open({parts_->params.LoadFolderHistory, parts_->params.LoadChangeListTags});
  // The check at the top of the method refused a name without a description path, so the value is
  // there to be taken.
  parts_->settingsPath = *Utils::GetWorkspaceDescriptionPath(name);

  parts_->workspacePath = NormalizeWorkspacePath(*parts_->settings.WorkspacePath);
  {
    // The settings get the normalized path too, so that Settings() and WorkspacePath() give the
    // same text.
    std::lock_guard guard(parts_->settingsLock);
    parts_->settings.WorkspacePath = parts_->workspacePath;
  }
  parts_->model->ResetRoot(parts_->workspacePath);

  std::error_code ec;
  // A folder that already exists is no error. A failure here, or on opening the folder below, is
  // logged and does not stop the start; listing the folder ahead is left out when the folder is
  // not open.
  fs::create_directories(parts_->workspacePath, ec);
  if (ec)
    DiagLogExtensions::DiagError(parts_->logger, DiagTextId::Workspace_Log_FailedToCreateDirectoryException,
                                 parts_->workspacePath, ec.message());
  if (!parts_->disk.Open(parts_->workspacePath, error))
    parts_->logger->Error("Cannot open the workspace folder " + parts_->workspacePath + ": " + error);

  parts_->settingsWriteTicks = LastWriteTicksOf(parts_->settingsPath);
  // Everything the worker reads has to be in place before the thread is created below. The
  // termination flag is cleared here because Shutdown leaves it set, and a worker started with it
  // set would leave its loop at once.
  parts_->startupDone = false;
  parts_->terminate = false;
  parts_->shutdownCancel = CancellationSource();
  parts_->started = true;
  // Kept apart from the settings because WorkerLoop clears HardResetRequested after the reset,
  // while SetLogIn may still need to know, on another thread, that this start began with one.
  parts_->hardResetAtStart = parts_->settings.HardResetRequested;
  parts_->logInReady = !parts_->params.LogInLater;
  // The request waits in the queue until start-up is done and a link to the server exists. It is
  // served before the initial reconcile, which goes to the low-priority queue.
  if (parts_->params.InitialRequest) AddRequest(parts_->params.InitialRequest);
  // The first log-in's exchanges are the longest wait of a start, and need nothing of the model
  // or the disk: they begin before the threads that list the folder and load the model compete
  // for the processors. A hard reset's own work comes first (the worker begins it then).
  if (!parts_->hardResetAtStart && parts_->logInReady) parts_->session->BeginLogIn();
  // Read before the worker reads the revision tables.
  const bool listAhead = parts_->params.ListFolderAhead && parts_->disk.IsOpen();
  // The expected number of files is passed on to the listing ahead; zero stands for no listing.
  const std::uint64_t expectedFiles = listAhead ? parts_->revisionTables->SavedFileCountEstimate() : 0;
  // The thread marks itself as this workspace's worker before the loop, since
  // ExecuteActionInGlobalMutex and WaitWithoutRequestLock decide by that mark whether the kept
  // lock and the recorded holding concern the caller. After the loop the kept lock is released
  // here, so that other processes need not wait for it until the object goes.
  parts_->worker = std::thread([this, name] {
    SetCurrentThreadName("Workspace:" + name);
    t_workerOf = this;
    WorkerLoop();
    parts_->refresh->DropAnswerAhead();
    parts_->keptRequestLock.Release();
    // No attempt follows: whoever waits for one looks at the state again.
    Raise(kLoginAttempted);
  });
  // After the worker's start, whose loading of the model is the longer work: the listing's thread
  // would delay it.
  if (listAhead) parts_->reconciler->ListWorkspaceAhead(expectedFiles);
  return TavrinResult(ResultCode::Ok);
}

// Supplies the log-in fields for a start made with LogInLater. It does nothing before Initialize
// or once log-in data is in, so a second call cannot replace what the worker already uses. Of the
// argument only the fields copied below count; the other start parameters keep the values given to
// Initialize.
void Workspace::SetLogIn(const WorkspaceInitializationParams& login) {
  if (!parts_->started || parts_->logInReady) return;
  {
    std::lock_guard guard(parts_->settingsLock);
    WorkspaceInitializationParams& params = parts_->params;
    params.ServerEndpoint = login.ServerEndpoint;
    params.UserKey = login.UserKey;
    params.LoginNameOverride = login.LoginNameOverride;
    params.ServerCertificateSha256Thumbprint = login.ServerCertificateSha256Thumbprint;
    params.ClientCertificate = login.ClientCertificate;
    params.ServerMustProvideTrustedCertificate = login.ServerMustProvideTrustedCertificate;
  }
  // The worker touches the session's attempt only once it sees the fields in, after this start.
  if (!parts_->hardResetAtStart) parts_->session->BeginLogIn();
  // The release store pairs with the acquire loads in WorkerLoop: a worker that sees true also
  // sees the fields written above and the attempt begun by BeginLogIn. The wake-up saves the
  // log-in from waiting out an idle sleep of up to 500 ms.
  parts_->logInReady.store(true, std::memory_order_release);
  Wake();
}

// Stops the worker first, then the reconciler's threads and the connection, and gives up the
// lifetime lock last. It must not be called on the worker's own thread, so not from an event
// handler that runs there: a thread cannot join itself. After it the workspace counts as not
// started.
void Workspace::Shutdown() {
  if (!parts_->started) return;
  DiagLogExtensions::DiagInfo(parts_->logger, DiagTextId::Workspace_Log_ShuttingDownTheWorkspace, Name());
  // The flag and the cancellation are set before the wake-up. In the other order the worker could
  // wake, find nothing new and go back to sleep for the rest of its idle wait.
  parts_->terminate = true;
  parts_->shutdownCancel.Cancel();
  Wake();
  if (parts_->worker.joinable()) parts_->worker.join();
  // The watcher's thread only queues work; stop it before anything it touches goes.
  parts_->reconciler->StopWatching();
  parts_->reconciler->DropListingAhead();
  // The reconciler's threads end while the connection closes: a workspace a one-shot command
  // keeps to the end of the process keeps no thread.
  parts_->reconciler->BeginStoppingHelpers();
  parts_->session->Release();
  parts_->reconciler->FinishStoppingHelpers();
  // Released after the worker and the helper threads are through, so that IsWorkspaceInUse does
  // not call the workspace free while this process still works on its files.
  parts_->lifetimeMutex.Release();
  parts_->lifetimeMutexName.clear();
  parts_->started = false;
}

// Ends the worker's idle wait, or the next one if it is busy now. The flag is set under queueLock:
// a wake-up that falls between the worker's test of the flag and its sleep would otherwise be
// lost. It stays set until the worker clears it after waiting.
void Workspace::Wake() {
  {
    std::lock_guard guard(parts_->queueLock);
    parts_->wakeSet = true;
  }
  parts_->wakeSignal.notify_one();
}

// Can be called from any thread. The queue shares ownership, so the caller can keep its own
// pointer and read the result after completion. A null request is ignored. The queue lock ends
// with the block because Wake takes the same lock.
void Workspace::AddRequest(std::shared_ptr<Request> request) {
  if (!request) return;
  {
    std::lock_guard guard(parts_->queueLock);
    parts_->normalQueue.push_back(std::move(request));
  }
  Wake();
}

// These requests are taken when the normal queue is empty. The choice is made anew for each
// request, so a normal one that arrives during a long low-priority run goes ahead of the rest of
// that run.
void Workspace::AddLowPriorityRequest(std::shared_ptr<Request> request) {
  if (!request) return;
  {
    std::lock_guard guard(parts_->queueLock);
    parts_->lowQueue.push_back(std::move(request));
  }
  Wake();
}

std::string Workspace::GetWorkspaceLifetimeMutexName(const std::optional<std::string>& userName,
                                                     const std::optional<std::string>& serverGuid,
                                                     const std::optional<std::string>& workspaceName) {
  // User "ann", server "7F-1" and no workspace name give
  // "Global\TAVCLI_WS_LIFETIME__ann__7F-1__unknown". The holder in Initialize and the probe in
  // IsWorkspaceInUse both build the name here, and must keep doing so, or the probe would look at
  // another lock file.
  return "Global\\TAVCLI_WS_LIFETIME__" + LifetimePart(userName) + "__" + LifetimePart(serverGuid) + "__" +
         LifetimePart(workspaceName);
}

bool Workspace::IsWorkspaceInUse(const std::optional<std::string>& userName,
                                 const std::optional<std::string>& serverGuid,
                                 const std::optional<std::string>& workspaceName) {
  // Also true for a workspace loaded in the calling process, because locks taken through
  // separately opened files exclude each other, and true when the probe cannot tell. Callers
  // should read true as "may be in use".
  return NamedMutex::IsHeld(GetWorkspaceLifetimeMutexName(userName, serverGuid, workspaceName));
}

// Runs the action while this process holds the request lock. False means the lock was not obtained
// and the action did not run; an exception from the action passes through to the caller. It does
// not nest: a call from inside a running action would open the lock file a second time, wait five
// seconds for its own lock and fail.
bool Workspace::ExecuteActionInGlobalMutex(const std::function<void()>& action) {
  const bool worker = t_workerOf == this;
  NamedMutex held;
  if (worker && parts_->keptRequestLock.IsHeld()) {
    // The worker goes on with the hold it kept after the previous unit. No new hold is counted, so
    // an answer stamped by CloseRefreshAhead still carries the current number.
    held = std::move(parts_->keptRequestLock);
  } else {
    std::string error;
    held = NamedMutex::TryLockExclusive(parts_->requestMutexName, kRequestMutexWait, error);
    if (!held.IsHeld()) {
      DiagLogExtensions::DiagWarn(parts_->logger, DiagTextId::Workspace_Log_FailedToAcquireGlobalMutexForWorkspace,
                                  Name());
      // A time-out is the ordinary case of a busy neighbour and is covered by the general warning.
      // Any other text names a real failure of the lock file and is logged in full.
      if (error != "timed out") parts_->logger->Warn("Request lock " + parts_->requestMutexName + ": " + error);
      ++parts_->mutexFailures;
      return false;
    }
    // Each fresh taking of the lock by the worker gets its own number. If start-up runs in hold 1
    // and the lock is kept, the refresh that follows is still in hold 1; had the lock been
    // released and taken again, it would be in hold 2, and other processes could have acted in
    // between.
    if (worker) ++parts_->requestLockHolds;
  }
  // The lock is released when `held` goes, also when the action throws. Only the worker records
  // its holding, for WaitWithoutRequestLock: another thread (a view switch saving the settings)
  // holds the lock for its own action alone, so the worker never lets go of, or takes again, a
  // lock held by another thread's frame.
  NamedMutex** slot = worker ? &parts_->heldRequestLock : nullptr;
  // Declared after `held`, so it is destroyed before it: the recorded pointer is put back while
  // the lock object it pointed to still exists, also when the action throws.
  struct Holding {
    NamedMutex** slot;
    NamedMutex* previous;
    ~Holding() {
      if (slot) *slot = previous;
    }
  } holding{slot, slot ? *slot : nullptr};
  if (slot) *slot = &held;
  if (action) action();
  // An answer sent ahead of a refresh stays usable only while no other process of the workspace
  // can act: the lock is kept for the next unit, which comes at once (WorkerLoop).
  if (worker && parts_->refresh->HoldsUsableAnswerAhead()) parts_->keptRequestLock = std::move(held);
  return true;
}

// Lets other processes of the workspace act while `wait` runs, then takes the lock back before the
// request goes on. Outside a worker's hold it just runs `wait`. False means that shutdown was
// asked for before the lock could be regained, so the caller goes on without the lock. Whatever
// was read from shared files before the call may be out of date after it.
bool Workspace::WaitWithoutRequestLock(const std::function<void()>& wait) {
  NamedMutex* held = t_workerOf == this ? parts_->heldRequestLock : nullptr;
  if (held == nullptr || !held->IsHeld()) {
    if (wait) wait();
    return true;
  }
  // The lock is released through the recorded pointer, and the new one is put into the same object
  // further down. The frame of ExecuteActionInGlobalMutex that owns the object thus still releases
  // it at its end.
  held->Release();
  if (wait) wait();
  // Unlike the first taking of the lock, this one is repeated, because the request is half done
  // and cannot simply be refused. Each pass makes one try of up to five seconds.
  for (;;) {
    std::string error;
    *held = NamedMutex::TryLockExclusive(parts_->requestMutexName, kRequestMutexWait, error);
    if (held->IsHeld()) {
      // This is a new hold: others may have acted since the earlier one, so nothing stamped with
      // the earlier number may count as current.
      ++parts_->requestLockHolds;
      // Other processes may have saved meanwhile: the rest of the request, and its save, start
      // from what they wrote.
      LoadChangesSavedElsewhere();
      return true;
    }
    if (error != "timed out") {
      parts_->logger->Warn("Request lock " + parts_->requestMutexName + ": " + error);
      // A time-out has already used up its wait. Other failures come back at once, and without
      // this pause the loop would spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Tested after each failed try, so a shutdown is held up by about one lock wait at the most.
    if (parts_->terminate) return false;
  }
}

// The name is copied out under the lock. A reference would go on being read after the lock is
// gone, while another thread may be changing the settings.
std::string Workspace::Name() const {
  std::lock_guard guard(parts_->settingsLock);
  return parts_->settings.Name.value_or(std::string());
}

bool Workspace::IsLocalUserAndWorkspace(const std::optional<std::string>& user,
                                        const std::optional<std::string>& workspace) const {
  // Both pairs must be present and equal, byte for byte. A missing value matches nothing, not even
  // another missing value.
  std::lock_guard guard(parts_->settingsLock);
  return user && parts_->settings.Username && *user == *parts_->settings.Username && workspace &&
         parts_->settings.Name && *workspace == *parts_->settings.Name;
}

std::string Workspace::EffectiveLoginName() const {
  std::lock_guard guard(parts_->settingsLock);
  // A blank override counts as none: with the override "  " and the user "ann" the result is
  // "ann". With neither there, the text is empty.
  if (parts_->params.LoginNameOverride && !IsBlank(*parts_->params.LoginNameOverride))
    return *parts_->params.LoginNameOverride;
  return parts_->settings.Username.value_or(std::string());
}

// Gives a copy of all the settings as they stood at one moment. Changing the copy does not change
// the workspace.
WorkspaceDesc Workspace::Settings() const {
  std::lock_guard guard(parts_->settingsLock);
  return parts_->settings;
}

// ---- Worker ----

bool Workspace::TryLogIn() {
  // Runs on the worker and finishes the attempt that BeginLogIn may have started earlier. The next
  // deadline is set and the event raised on failure as well as on success, so that whoever waits
  // for an attempt can look at the state again.
  const bool loggedIn = parts_->session->TryLogIn();
  parts_->nextLoginAttempt = Parts::Clock::now() + kLoginRetry;
  Raise(kLoginAttempted);
  return loggedIn;
}

// One pass brings the workspace up if that is still to be done, logs in when due, picks up changes
// from other processes, works off the queues and then sleeps until woken or for 500 ms. Requests
// are processed on this thread alone, one after another. The termination flag is tested at the top
// of each pass and in the waits.
void Workspace::WorkerLoop() {
  // The reset comes before StartUp has loaded anything. The cleared flag is saved in the same hold
  // of the lock, so the next start does not reset again. Initialize and SetLogIn leave the log-in
  // to this thread when a reset is due.
  if (Settings().HardResetRequested) {
    ExecuteActionInGlobalMutex([this] {
      ApplyHardReset();
      {
        std::lock_guard guard(parts_->settingsLock);
        parts_->settings.HardResetRequested = false;
      }
      Save();
    });
  }
  while (!parts_->terminate) {
    if (!parts_->startupDone) {
      // The first log-in's exchanges with the server need nothing of the model: they run while
      // it loads, and TryLogIn below finishes them.
      if (parts_->logInReady.load(std::memory_order_acquire) && parts_->session->LoginState() == 0 &&
          Parts::Clock::now() >= parts_->nextLoginAttempt)
        parts_->session->BeginLogIn();
      // The revisions are saved in the same hold as the start-up: what StartUp changed, such as
      // transfers it brought back in step, is on disk before another process can get the lock.
      if (!ExecuteActionInGlobalMutex([this] {
            StartUp();
            SaveFileRevisions();
          })) {
        // A lock that failed at once (not after its wait) must not make this loop spin.
        std::unique_lock lock(parts_->queueLock);
        // This waits for termination and not for the wake flag, so requests queued meanwhile do
        // not cut the pause short. They stay queued, and the next pass tries the start-up again.
        parts_->wakeSignal.wait_for(lock, kWakeWait, [this] { return parts_->terminate.load(); });
        continue;
      }
    }
    parts_->session->NoteConnectionState();
    const bool logInOnce = parts_->params.LogInOnce;
    // A log-in is tried in state 0, once its data is in and the deadline has passed. With
    // LogInOnce the first failure ends the trying, while otherwise a new attempt follows every ten
    // seconds or so.
    if (parts_->logInReady.load(std::memory_order_acquire) && parts_->session->LoginState() == 0 &&
        Parts::Clock::now() >= parts_->nextLoginAttempt && (!logInOnce || parts_->session->FailedLoginCount() == 0))
      TryLogIn();
    // A log-in that failed, or made a new link, leaves the answer sent ahead unusable.
    if (parts_->keptRequestLock.IsHeld() && !parts_->refresh->HoldsUsableAnswerAhead())
      parts_->keptRequestLock.Release();
    // An existing client is enough, even when the state is not 2. While neither condition holds,
    // requests stay in their queues and callers keep waiting.
    if (parts_->session->LoginState() == 2 || parts_->session->Client()) {
      // Queued once in the life of this object. It goes to the low-priority queue, so requests
      // from the user are served before the full look at the folder.
      if (parts_->params.ReconcileOnStart && !parts_->initialReconcileQueued) {
        AddLowPriorityRequest(std::make_shared<RequestReconcileDirectory>(parts_->workspacePath, true, false));
        parts_->initialReconcileQueued = true;
      }
      // A stash retrieval an ended process left half-way is settled before any request runs.
      if (parts_->session->LoginState() == 2 && !parts_->retrievalRecoveryDone)
        parts_->retrievalRecoveryDone = RunUnitOfWork([this] { RecoverInterruptedStashRetrieval(); });
      // A unit of its own in each pass, ahead of the requests, so that they start from what other
      // processes saved. Its result is not needed: if the lock was not free, the next pass looks
      // again.
      RunUnitOfWork([this] { DetectAndProcessExternalChangesToWorkspace(); });
      // Works until both queues are empty. Termination is not tested in here, so a Terminate
      // request, or a shutdown, takes effect after the requests already queued.
      for (;;) {
        std::shared_ptr<Request> request;
        {
          // The queue is locked just for the taking, so other threads can add requests while one
          // is being processed.
          std::lock_guard guard(parts_->queueLock);
          if (!parts_->normalQueue.empty()) {
            request = std::move(parts_->normalQueue.front());
            parts_->normalQueue.pop_front();
          } else if (!parts_->lowQueue.empty()) {
            request = std::move(parts_->lowQueue.front());
            parts_->lowQueue.pop_front();
          }
        }
        if (!request) break;
        // Each request gets its own hold of the lock, and between two requests another process of
        // the workspace may have its turn.
        if (!RunUnitOfWork([&] { ProcessRequest(request); })) {
          // Not processed: completed with the reason, so that a caller waiting for it is not left
          // waiting for ever.
          request->SetResult(std::make_shared<TavrinResult>(
              ResultCode::Failed,
              Text::Diag(DiagTextId::Workspace_Log_FailedToAcquireGlobalMutexForWorkspace, Name())));
          request->Complete();
        }
        if (Parts::Clock::now() > parts_->nextModelCheck) {
          // Requests can change the tree without raising an event themselves. A root counter that
          // differs from the last one seen stands for such changes, and one event covers
          // everything since then.
          const std::int32_t counter = parts_->model->Root()->ChangeCounter();
          if (counter != parts_->lastRootChangeCounter) {
            parts_->lastRootChangeCounter = counter;
            Raise(kChangeListsUpdated);
          }
          parts_->nextModelCheck += kModelCheckStep;
        }
      }
      if (Parts::Clock::now() > parts_->nextKeepAlive) parts_->nextKeepAlive += kKeepAliveStep;
    }
    if (parts_->keptRequestLock.IsHeld()) {
      // Kept for the refresh that may take the answer sent ahead: the command that asked for it
      // queues that refresh at once. Not for long, though: other processes wait for the lock.
      bool queued = false;
      {
        std::unique_lock lock(parts_->queueLock);
        // True when there is work or termination was asked for. The queues are tested, not the
        // wake flag, which may still be set from an earlier wake-up and would end the wait with
        // nothing to do.
        queued = parts_->wakeSignal.wait_for(lock, kRefreshAheadWait, [this] {
          return !parts_->normalQueue.empty() || !parts_->lowQueue.empty() || parts_->terminate.load();
        });
      }
      // Back to the top without the idle sleep. The next pass's unit for external changes takes
      // over the kept lock and hands it back if the answer is still usable, and then the queued
      // refresh runs in the same hold.
      if (queued && !parts_->terminate) continue;
      // The answer goes before the lock: as soon as the lock is free another process may change
      // what the answer was based on.
      parts_->refresh->DropAnswerAhead();
      parts_->keptRequestLock.Release();
    }
    // The revision changes of each unit of work were saved before its lock was released.
    {
      std::unique_lock lock(parts_->queueLock);
      // A wake-up that came during the pass has left its flag set, and the wait ends at once. The
      // price is at most one pass that finds nothing to do.
      parts_->wakeSignal.wait_for(lock, kWakeWait, [this] { return parts_->wakeSet; });
      parts_->wakeSet = false;
    }
    if (Parts::Clock::now() > parts_->nextReconcileDrain) {
      // Each gathered name becomes one low-priority request. This comes after the sleep, so the
      // pass that follows directly takes them up.
      for (auto& name : parts_->reconciler->TakeReconcileQueue())
        AddLowPriorityRequest(std::make_shared<RequestReconcileFile>(std::move(name)));
      parts_->nextReconcileDrain = Parts::Clock::now() + kReconcileDrainStep;
    }
  }
}

void Workspace::OfferRefreshAhead() {
  RefreshWorkspaceRequest first = parts_->refresh->FirstRequest();
  // The text is made before the request is moved away in the next statement.
  std::string text = Utils::SerializeJson(first);
  parts_->session->OfferRefreshAhead(std::move(first), std::move(text));
}

void Workspace::CloseRefreshAhead() {
  // Ends the offer and fetches its answer. Without one there is nothing to keep, and the refresh
  // later sends its first request in the ordinary way.
  std::optional<RefreshAhead> ahead = parts_->session->CloseRefreshAhead();
  if (!ahead) return;
  // Offered and answered within this hold of the lock.
  ahead->lockHold = parts_->requestLockHolds;
  parts_->refresh->KeepAnswerAhead(std::move(*ahead));
}

// Loads the whole workspace, on the worker and inside the request lock. The order carries the
// work: links before change lists, tables before the journal that completes them, and everything
// before interrupted transfers are recovered and the watcher starts.
void Workspace::StartUp() {
  // The offer of a refresh's first request ends with the start-up, also one that fails: the
  // log-in waiting for it goes on.
  struct CloseAtEnd {
    Workspace& workspace;
    ~CloseAtEnd() { workspace.CloseRefreshAhead(); }
  } closeAtEnd{*this};
  ClearTemporaryFiles();
  parts_->model->AddRootToTable();
  // The revision tables are read on a thread of their own while the links load and their change
  // lists are read, which use none of them: first the files not at latest and deleted at head,
  // which are in place before the first change list enters the model (it marks files deleted at
  // head over them), then the revisions and write times (entered under their lock), in place
  // before anything below reads them. The same thread then reads the folder history and the saved
  // tags, which touch nothing of the model either.
  std::exception_ptr folderHistoryFailure;
  RepositoryChangeLists::SavedTags savedTags;
  std::exception_ptr savedTagsFailure;
  {
    RevisionTables& tables = *parts_->revisionTables;
    std::promise<void> firstTables;
    std::future<void> firstTablesIn = firstTables.get_future();
    std::exception_ptr savedTablesFailure;
    // The steps end at the first failure, because a later step counts on the earlier ones.
    // Exceptions are stored and not thrown, since one that left a thread would end the process:
    // the first step hands its failure over through the promise, the others through pointers read
    // after the join.
    auto readTables = [&] {
      try {
        tables.LoadNotAtLatestAndDeleted();
      } catch (...) {
        firstTables.set_exception(std::current_exception());
        return;
      }
      // Signalled before the longer reading of the revisions, so that change lists can enter the
      // model while that reading still runs.
      firstTables.set_value();
      try {
        tables.InstallSavedTables(tables.ReadSavedTables());
      } catch (...) {
        savedTablesFailure = std::current_exception();
        return;
      }
      try {
        parts_->repositoryCLs->LoadFolderHistory();
      } catch (...) {
        folderHistoryFailure = std::current_exception();
        return;
      }
      try {
        savedTags = parts_->repositoryCLs->ReadSavedTags();
      } catch (...) {
        savedTagsFailure = std::current_exception();
      }
    };
    // No thread to be had: they are read here, in the same order, before the links.
    CallBeside reader(readTables);
    // The future can be asked just once, but LoadLink is given this function for each link. The
    // flag makes later calls do nothing. A failure of the first step is thrown again here, on the
    // worker.
    bool firstTablesWaited = false;
    auto beforeEntering = [&] {
      if (firstTablesWaited) return;
      firstTablesWaited = true;
      firstTablesIn.get();
    };
    LoadRepositoryLinks();
    // The links are all a refresh's first request needs: it goes out while the model loads.
    if (parts_->params.RefreshAhead) OfferRefreshAhead();
    for (const auto& link : parts_->model->CopyListOfRepositoryLinks())
      parts_->repositoryCLs->LoadLink(*link, beforeEntering);
    // Covers a workspace without links, or one whose links did not call it: the first tables must
    // be in, and their failure must surface, before going on.
    beforeEntering();
    // Joined before the stored failures and tags are touched. They have no lock of their own, and
    // the end of the thread is what makes them readable here.
    reader.Join();
    if (savedTablesFailure) std::rethrow_exception(savedTablesFailure);
  }
  // What was saved since the tables were last written whole.
  parts_->revisionTables->ReadJournal();
  // Received change lists: folder history and tags (read above; rebuilt from the change lists
  // when none were saved).
  if (folderHistoryFailure) std::rethrow_exception(folderHistoryFailure);
  if (savedTagsFailure) std::rethrow_exception(savedTagsFailure);
  // Reading the tags and putting them in place are separate steps: the reading could run beside
  // the loading, while this step runs on the worker after all the links' change lists are in.
  parts_->repositoryCLs->InstallTags(std::move(savedTags));
  parts_->changeLists->LoadWorkspaceChangeLists();
  // Stashes.
  parts_->stashes->LoadLocalStashedItems();
  parts_->stashes->LoadRemotelyStashedItems();
  parts_->attachments->LoadWorkspaceChangeListAttachments();
  parts_->attachments->LoadStashAttachments();
  parts_->mergeSessions->LoadMergeResolutionSessions();
  // Transfers cut short by an ended process: files back in step with their revisions.
  parts_->transferJournal->RecoverInterrupted();
  // The table outlives single files, so an identifier the model no longer knows is passed over.
  // The others get their flag back and are compared with the disk at once.
  for (std::uint64_t wuid : parts_->revisionTables->FilesNotAtLatest()) {
    if (auto file = parts_->model->GetWorkspaceFileByWUID(wuid)) {
      file->SetFlag(kNewRevisionAvailable, true);
      parts_->reconciler->ReconcileWorkspaceFile(*file);
    }
  }
  if (parts_->params.WatchFiles) parts_->reconciler->StartWatching(parts_->workspacePath);
  // Set before the events, so a handler that asks IsStartupDone gets true. From here on
  // LoadChangesSavedElsewhere takes effect as well.
  parts_->startupDone = true;
  DiagLogExtensions::DiagInfo(parts_->logger, DiagTextId::Workspace_Log_WorkspaceIsReady, Name());
  Raise(kWorkspaceInitialized);
  Raise(kWorkspaceSettingsChanged);
}

// Empties the Tmp folder under the metadata root and keeps the folder itself. A missing folder is
// the ordinary case and ends the method. What cannot be removed is logged and left, and the
// start-up goes on.
void Workspace::ClearTemporaryFiles() {
  const fs::path tmp = parts_->metadataRoot + "Tmp";
  std::error_code ec;
  if (!fs::is_directory(tmp, ec)) return;
  // Names are collected first and removed afterwards, because it is unspecified whether a
  // directory iterator still reports entries that are removed while it runs.
  std::vector<fs::path> files, folders;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    // A link to a folder is put with the files, so that the link is removed and the folder it
    // points to keeps its content. An entry whose type cannot be read is tried as a file.
    std::error_code typeError;
    (it->is_directory(typeError) && !it->is_symlink(typeError) ? folders : files).push_back(it->path());
  }
  for (const auto& file : files) {
    // A false answer without an error means the file was already gone, which is what was wanted,
    // so it is not logged.
    std::error_code removeError;
    if (!fs::remove(file, removeError) && removeError)
      DiagLogExtensions::DiagError(parts_->logger, DiagTextId::Workspace_Log_FailedToDeleteTheTemporaryFileExplanation,
                                   file.string(), removeError.message());
  }
  for (const auto& folder : folders) {
    std::error_code removeError;
    fs::remove_all(folder, removeError);
    if (removeError)
      DiagLogExtensions::DiagError(parts_->logger,
                                   DiagTextId::Workspace_Log_FailedToDeleteTheTemporaryDirectoryExplanation,
                                   folder.string(), removeError.message());
  }
}

// The frame for work that changes the workspace: take the lock, read what others saved, act, save,
// release. Saving falls inside the hold, so the next process to get the lock reads complete
// revisions. False means that the lock was not obtained and nothing ran.
bool Workspace::RunUnitOfWork(const std::function<void()>& action) {
  return ExecuteActionInGlobalMutex([&] {
    LoadChangesSavedElsewhere();
    // Saving from a destructor covers an action that throws. For that reason SaveFileRevisions
    // must not let an exception out: one leaving a destructor ends the process.
    struct SaveAtEnd {
      Workspace& workspace;
      ~SaveAtEnd() { workspace.SaveFileRevisions(); }
    } save{*this};
    if (action) action();
  });
}

void Workspace::LoadChangesSavedElsewhere() {
  // Nothing is read before start-up is done, since the tables are not whole yet, nor after a
  // deletion, when their files are gone, nor when this workspace was opened without revisions.
  if (parts_->startupDone && !parts_->deleted && parts_->params.LoadRevisions) parts_->savedElsewhere->Load();
}

void Workspace::DetectAndProcessExternalChangesToWorkspace() {
  // After a deletion the missing files would look like changes made by someone else, so nothing is
  // compared any more.
  if (parts_->deleted) return;
  // The change lists and revisions another process saved.
  LoadChangesSavedElsewhere();
  if (parts_->changeLists->ChangedOnDisk()) {
    // The lists are reloaded before the event, so handlers see the new ones. The refresh goes to
    // the normal queue and is served by the loop that follows this unit in WorkerLoop.
    parts_->changeLists->LoadWorkspaceChangeLists();
    Raise(kChangeListsUpdated);
    AddRequest(std::make_shared<RequestRefreshWorkspace>());
  }
  // Another process that loaded this workspace may have rewritten the merge-resolution sessions.
  if (parts_->mergeSessions->SessionsFileChangedOnDisk()) {
    parts_->mergeSessions->LoadMergeResolutionSessions();
    Raise(kChangeListsUpdated);
  }
  // Another workspace of the same user and server may have rewritten the local stash list.
  if (parts_->stashes->LocalStashListChangedOnDisk()) {
    parts_->stashes->LoadLocalStashedItems();
    Raise(kChangeListsUpdated);
  }
}

std::int64_t Workspace::LastWriteTicksOf(const std::string& path) {
  struct stat st {};
  // Zero stands for a file that is missing or cannot be read, so callers can compare the value
  // without handling an error.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return TicksFromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// ---- Requests ----

void Workspace::ProcessRequest(const std::shared_ptr<Request>& request) {
  {
    // Published under its lock so that status, byte counts and cancelling, which come from other
    // threads, find the request. It stays published until after Complete, so a finished request
    // can still be seen as the current one for a moment.
    std::lock_guard guard(parts_->currentLock);
    parts_->current = request;
  }
  request->MarkInProgress();
  try {
    if (TavrinClient* client = parts_->session->Client()) request->SetConnection(client->Connection());
    const auto code = static_cast<WorkspaceRequestType>(request->TypeCode());
    // These requests can rewrite or remove many workspace files themselves, so the watcher does
    // not raise events while they run. Events are turned on again on both ways out, after a result
    // and before an exception goes on.
    const bool pauseWatcher = code == WorkspaceRequestType::Revert || code == WorkspaceRequestType::UndoRevision ||
                              code == WorkspaceRequestType::SyncToRevision ||
                              code == WorkspaceRequestType::CleanWorkspace;
    if (pauseWatcher) parts_->reconciler->SetWatcherRaisingEvents(false);
    std::shared_ptr<const TavrinResult> result;
    try {
      result = Dispatch(*request);
    } catch (...) {
      if (pauseWatcher) parts_->reconciler->SetWatcherRaisingEvents(true);
      throw;
    }
    if (pauseWatcher) parts_->reconciler->SetWatcherRaisingEvents(true);
    // A null result leaves the request as the handler left it, which allows for handlers that
    // report through the request itself or have nothing to report.
    if (result) request->SetResult(std::move(result));
  } catch (const std::exception& e) {
    // An exception becomes the request's result and the worker goes on with the next request. The
    // full text is for the log, while the caller gets the short message.
    DiagLogExtensions::DiagError(parts_->logger, DiagTextId::Workspace_Log_AGeneralExceptionHasOccured, e.what());
    DiagLogExtensions::DiagError(parts_->logger, DiagTextId::Workspace_Log_Message, LogManager::ExceptionText(e));
    request->SetResult(std::make_shared<TavrinResult>(ResultCode::Exception, std::string(e.what())));
  }
  // Whoever waits for the request finds the revisions it changed saved (always inside the request lock).
  SaveFileRevisions();
  request->Complete();
  std::lock_guard guard(parts_->currentLock);
  parts_->current.reset();
}

namespace {

using Outcome = std::shared_ptr<const TavrinResult>;

// A request whose record is not the one its type code carries.
Outcome RefusedRecord() {
  return std::make_shared<TavrinResult>(ResultCode::InvalidParameters, UserTextId::Workspace_Error_InvalidRequest,
                                        std::nullopt);
}

// Puts a handler's own result type behind the common pointer. The object keeps its full type, so a
// caller that knows the request can cast back to the fuller result. Handlers that already return a
// shared pointer do without it.
template <class Value>
Outcome Shared(Value value) {
  return std::make_shared<Value>(std::move(value));
}

}  // namespace

// One entry of the dispatch table: the type code and its handler, which is handed the request as
// the record that type carries.
struct Workspace::Route {
  using Serve = Outcome (*)(Workspace&, Request&);
  WorkspaceRequestType code;
  Serve serve;

  // The route of the record's own type; Handler is a lambda without captures taking the record.
  template <class Record, class Handler>
  static constexpr Route Of(Handler) {
    // A lambda without captures holds no state, so it can be made afresh inside the function: that
    // keeps each route down to a code and a plain function pointer. The cast guards the handler,
    // because a request whose code and type disagree is refused with InvalidParameters and not
    // run.
    return Route{Record::kType, [](Workspace& workspace, Request& request) -> Outcome {
                   auto* record = dynamic_cast<Record*>(&request);
                   if (!record) return RefusedRecord();
                   return Handler{}(workspace, *record);
                 }};
  }
  // A type whose request carries nothing: any request of the code is served.
  template <class Handler>
  static constexpr Route Plain(WorkspaceRequestType code, Handler) {
    return Route{code, [](Workspace& workspace, Request& request) -> Outcome { return Handler{}(workspace, request); }};
  }
};

const Workspace::Route* Workspace::FindRoute(std::int32_t typeCode) {
  using T = WorkspaceRequestType;
  using W = Workspace;
  // Built on the first call and kept for the life of the program, so the pointers handed out stay
  // valid. The order of entries means nothing, as the lookup goes by code. A handler that returns
  // nullptr completes its request without setting a result.
  static const Route routes[] = {
      // Ignore rules and reconcile.
      Route::Of<RequestAddRemoveIgnore>([](W& w, RequestAddRemoveIgnore& r) -> Outcome {
        w.parts_->reconciler->AddRemoveIgnore(r);
        // The work is a single step, so its progress is set to one of one when it is done.
        r.Current = 1;
        r.Total = 1;
        return nullptr;
      }),
      Route::Of<RequestSetIgnorePreset>([](W& w, RequestSetIgnorePreset& r) -> Outcome {
        w.parts_->reconciler->SetIgnorePreset(r);
        return nullptr;
      }),
      Route::Plain(T::ReloadIgnoreRules,
                   [](W& w, Request&) -> Outcome {
                     w.parts_->reconciler->ReloadAllIgnoreRules();
                     return nullptr;
                   }),
      Route::Of<RequestReconcileDirectory>([](W& w, RequestReconcileDirectory& r) -> Outcome {
        w.parts_->reconciler->ReconcileDirectory(r);
        return nullptr;
      }),
      Route::Of<RequestReconcileFile>([](W& w, RequestReconcileFile& r) -> Outcome {
        w.parts_->reconciler->ReconcileFile(r);
        return nullptr;
      }),
      // The workspace itself.
      Route::Of<RequestDeleteWorkspace>([](W& w, RequestDeleteWorkspace& r) -> Outcome {
        w.DeleteWorkspace(r);
        return nullptr;
      }),
      Route::Of<RequestEditWorkspaceSettings>(
          [](W& w, RequestEditWorkspaceSettings& r) { return Shared(w.EditWorkspaceSettings(r)); }),
      Route::Plain(T::Terminate,
                   [](W& w, Request&) -> Outcome {
                     // This just sets the flag. The worker leaves its loop at the next test of it,
                     // and the thread is still joined by Shutdown.
                     w.parts_->terminate = true;
                     return nullptr;
                   }),
      Route::Of<RequestInvoke>([](W& w, RequestInvoke& r) -> Outcome { return r.Action ? r.Action(w) : nullptr; }),
      // Clean, repository map, locks, revert, move and rename.
      Route::Of<RequestCleanWorkspace>(
          [](W& w, RequestCleanWorkspace& r) { return Shared(w.parts_->changes->CleanWorkspace(r)); }),
      Route::Of<RequestSaveNewRepositoryMap>(
          [](W& w, RequestSaveNewRepositoryMap& r) { return Shared(w.parts_->changes->SaveNewRepositoryMap(r)); }),
      Route::Of<RequestLock>([](W& w, RequestLock& r) { return Shared(w.parts_->locks->Lock(r)); }),
      Route::Of<RequestUnlock>([](W& w, RequestUnlock& r) { return Shared(w.parts_->locks->Unlock(r)); }),
      Route::Of<RequestDeleteServerFileOp>(
          [](W& w, RequestDeleteServerFileOp& r) { return Shared(w.parts_->locks->DeleteServerFileOps(r)); }),
      Route::Of<RequestRevert>([](W& w, RequestRevert& r) { return Shared(w.parts_->changes->Revert(r)); }),
      Route::Of<RequestMove>([](W& w, RequestMove& r) { return Shared(w.parts_->changes->Move(r)); }),
      Route::Of<RequestRename>([](W& w, RequestRename& r) { return Shared(w.parts_->changes->Rename(r)); }),
      Route::Of<RequestUndoRevision>(
          [](W& w, RequestUndoRevision& r) { return w.parts_->revisionUndo->UndoRevision(r); }),
      // Submit and local change-list revisions.
      Route::Of<RequestSubmitWorkspaceCL>(
          [](W& w, RequestSubmitWorkspaceCL& r) { return w.parts_->submitter->SubmitWorkspaceCL(r); }),
      Route::Of<RequestSubmitWorkspaceFiles>(
          [](W& w, RequestSubmitWorkspaceFiles& r) { return w.parts_->submitter->SubmitWorkspaceFiles(r); }),
      Route::Of<RequestSaveLocalChangeListRevision>([](W& w, RequestSaveLocalChangeListRevision& r) {
        return w.parts_->submitter->SaveLocalChangeListRevision(r);
      }),
      // Workspace change lists and marking.
      Route::Of<RequestCreateWorkspaceCL>(
          [](W& w, RequestCreateWorkspaceCL& r) { return Shared(w.ChangeLists().CreateWorkspaceChangeList(r)); }),
      Route::Of<RequestEditWorkspaceCL>([](W& w, RequestEditWorkspaceCL& r) -> Outcome {
        w.ChangeLists().EditWorkspaceChangeList(r);
        return nullptr;
      }),
      Route::Of<RequestDeleteWorkspaceCL>([](W& w, RequestDeleteWorkspaceCL& r) -> Outcome {
        w.ChangeLists().DeleteWorkspaceChangeList(r);
        return nullptr;
      }),
      Route::Of<RequestMoveFileOpsToWorkspaceCL>(
          [](W& w, RequestMoveFileOpsToWorkspaceCL& r) { return Shared(w.ChangeLists().MoveFileOpsToWorkspaceCL(r)); }),
      Route::Of<RequestRevertWorkspaceCL>(
          [](W& w, RequestRevertWorkspaceCL& r) { return w.ChangeLists().RevertWorkspaceCL(r); }),
      Route::Of<RequestMarkForAdd>([](W& w, RequestMarkForAdd& r) { return Shared(w.parts_->marking->MarkForAdd(r)); }),
      Route::Of<RequestMarkForEdit>(
          [](W& w, RequestMarkForEdit& r) { return Shared(w.parts_->marking->MarkForEdit(r)); }),
      Route::Of<RequestAddOrEdit>(
          [](W& w, RequestAddOrEdit& r) { return Shared(w.parts_->marking->MarkForAddOrEdit(r)); }),
      Route::Of<RequestMarkForDelete>(
          [](W& w, RequestMarkForDelete& r) { return Shared(w.parts_->marking->MarkForDelete(r)); }),
      Route::Of<RequestMarkForAuto>(
          [](W& w, RequestMarkForAuto& r) { return Shared(w.parts_->marking->MarkForAuto(r)); }),
      // Sync to revision, refresh against the server and active file operations.
      Route::Of<RequestSyncToRevision>([](W& w, RequestSyncToRevision& r) -> Outcome {
        // The time covers the whole sync as the caller sees it. A sync that throws leaves no time
        // in the log.
        const auto started = Parts::Clock::now();
        auto result = Shared(w.parts_->sync->Run(r));
        DiagLogExtensions::DiagInfo(
            w.parts_->logger, DiagTextId::Workspace_Log_SyncToRevisionMs,
            std::chrono::duration_cast<std::chrono::milliseconds>(Parts::Clock::now() - started).count());
        return result;
      }),
      Route::Plain(T::RefreshWorkspace,
                   [](W& w, Request& r) { return Shared(w.parts_->refresh->RefreshWorkspace(&r)); }),
      Route::Plain(T::RefreshFileOperations,
                   [](W& w, Request&) -> Outcome {
                     w.parts_->refresh->UpdateActiveFileOperations();
                     return nullptr;
                   }),
      // Stashes.
      Route::Of<RequestStashChangeList>(
          [](W& w, RequestStashChangeList& r) { return Shared(w.parts_->stashes->StashWorkspaceChangeList(r)); }),
      Route::Of<RequestEditStashChangeList>(
          [](W& w, RequestEditStashChangeList& r) { return Shared(w.parts_->stashes->EditStash(r)); }),
      Route::Of<RequestDeleteStash>(
          [](W& w, RequestDeleteStash& r) { return Shared(w.parts_->stashes->DeleteStash(r)); }),
      Route::Of<RequestRetrieveStash>(
          [](W& w, RequestRetrieveStash& r) { return w.parts_->stashes->RetrieveStash(r); }),
      // Attachments.
      Route::Of<RequestListChangeListAttachments>([](W& w, RequestListChangeListAttachments& r) {
        return w.parts_->attachments->ListChangeListAttachments(r);
      }),
      Route::Of<RequestUploadChangeListAttachment>([](W& w, RequestUploadChangeListAttachment& r) {
        return w.parts_->attachments->UploadChangeListAttachment(r);
      }),
      Route::Of<RequestDownloadChangeListAttachment>([](W& w, RequestDownloadChangeListAttachment& r) {
        return w.parts_->attachments->DownloadChangeListAttachment(r);
      }),
      Route::Of<RequestDeleteChangeListAttachment>([](W& w, RequestDeleteChangeListAttachment& r) {
        return w.parts_->attachments->DeleteChangeListAttachment(r);
      }),
      Route::Of<RequestListWorkspaceChangeListAttachments>([](W& w, RequestListWorkspaceChangeListAttachments& r) {
        return w.parts_->attachments->ListWorkspaceChangeListAttachments(r);
      }),
      Route::Of<RequestUploadWorkspaceChangeListAttachment>([](W& w, RequestUploadWorkspaceChangeListAttachment& r) {
        return w.parts_->attachments->UploadWorkspaceChangeListAttachment(r);
      }),
      Route::Of<RequestDownloadWorkspaceChangeListAttachment>(
          [](W& w, RequestDownloadWorkspaceChangeListAttachment& r) {
            return w.parts_->attachments->DownloadWorkspaceChangeListAttachment(r);
          }),
      Route::Of<RequestDeleteWorkspaceChangeListAttachment>([](W& w, RequestDeleteWorkspaceChangeListAttachment& r) {
        return w.parts_->attachments->DeleteWorkspaceChangeListAttachment(r);
      }),
      Route::Of<RequestListStashAttachments>(
          [](W& w, RequestListStashAttachments& r) { return w.parts_->attachments->ListStashAttachments(r); }),
      Route::Of<RequestUploadStashAttachment>(
          [](W& w, RequestUploadStashAttachment& r) { return w.parts_->attachments->UploadStashAttachment(r); }),
      Route::Of<RequestDownloadStashAttachment>(
          [](W& w, RequestDownloadStashAttachment& r) { return w.parts_->attachments->DownloadStashAttachment(r); }),
      Route::Of<RequestDeleteStashAttachment>(
          [](W& w, RequestDeleteStashAttachment& r) { return w.parts_->attachments->DeleteStashAttachment(r); }),
      // Compare and merge with external tools.
      Route::Of<RequestCompareAgainst>(
          [](W& w, RequestCompareAgainst& r) { return Shared(w.parts_->mergeTools->CompareAgainst(r)); }),
      Route::Of<RequestMergeAgainst>(
          [](W& w, RequestMergeAgainst& r) { return Shared(w.parts_->mergeTools->MergeAgainst(r)); }),
      Route::Of<RequestAcceptMergeResult>([](W& w, RequestAcceptMergeResult& r) -> Outcome {
        w.parts_->mergeTools->AcceptMergeResult(r);
        return nullptr;
      }),
      Route::Of<RequestForceRevisionOnFile>([](W& w, RequestForceRevisionOnFile& r) -> Outcome {
        w.parts_->mergeTools->ForceRevisionOnFile(r);
        return nullptr;
      }),
      // Merge-resolution sessions. Type 36 has no record of its own: it is refused.
      Route::Of<RequestCreateMergeResolutionSession>([](W& w, RequestCreateMergeResolutionSession& r) {
        return Shared(w.parts_->mergeSessions->CreateMergeResolutionSession(r));
      }),
      Route::Plain(
          T::ListMergeResolutionSessions,
          [](W&, Request&) -> Outcome { return std::make_shared<TavrinResult>(ResultCode::InvalidParameters); }),
      Route::Of<RequestGetMergeResolutionSession>([](W& w, RequestGetMergeResolutionSession& r) {
        return Shared(w.parts_->mergeSessions->GetMergeResolutionSession(r));
      }),
      Route::Of<RequestRefreshMergeResolutionSession>([](W& w, RequestRefreshMergeResolutionSession& r) {
        return Shared(w.parts_->mergeSessions->RefreshMergeResolutionSession(r));
      }),
      Route::Of<RequestAdvanceMergeResolutionItem>([](W& w, RequestAdvanceMergeResolutionItem& r) {
        return Shared(w.parts_->mergeSessions->AdvanceMergeResolutionItem(r));
      }),
      Route::Of<RequestUseCurrentMergeResolutionItem>([](W& w, RequestUseCurrentMergeResolutionItem& r) {
        return Shared(w.parts_->mergeSessions->UseCurrentMergeResolutionItem(r));
      }),
      Route::Of<RequestResolveStructuralMergeResolutionItem>([](W& w, RequestResolveStructuralMergeResolutionItem& r) {
        return Shared(w.parts_->mergeSessions->ResolveStructuralMergeResolutionItem(r));
      }),
      Route::Of<RequestResetMergeResolutionItem>([](W& w, RequestResetMergeResolutionItem& r) {
        return Shared(w.parts_->mergeSessions->ResetMergeResolutionItem(r));
      }),
      Route::Of<RequestCancelMergeResolutionSession>([](W& w, RequestCancelMergeResolutionSession& r) {
        return Shared(w.parts_->mergeSessions->CancelMergeResolutionSession(r));
      }),
      Route::Of<RequestApplyMergeResolutionSession>([](W& w, RequestApplyMergeResolutionSession& r) {
        return Shared(w.parts_->mergeSessions->ApplyMergeResolutionSession(r));
      }),
  };
  // By type code; each code once (a second route for a code is a fault of this table).
  static const std::unordered_map<std::int32_t, const Route*> byCode = [] {
    // A repeated code makes emplace report false and the table throws. A static whose making
    // throws is tried again on the next call, so each request would then fail with this message
    // through ProcessRequest's handler, and the mistake shows at the first request of any kind.
    std::unordered_map<std::int32_t, const Route*> table;
    for (const Route& route : routes) {
      const bool added = table.emplace(static_cast<std::int32_t>(route.code), &route).second;
      if (!added)
        throw std::logic_error("Two handlers for workspace request type " +
                               std::to_string(static_cast<std::int32_t>(route.code)));
    }
    return table;
  }();
  const auto found = byCode.find(typeCode);
  return found == byCode.end() ? nullptr : found->second;
}

std::shared_ptr<const TavrinResult> Workspace::Dispatch(Request& request) {
  // The handler runs to its end on the calling thread, which is the worker when the call comes
  // through the queue. Its exceptions are left to ProcessRequest.
  if (const Route* route = FindRoute(request.TypeCode())) return route->serve(*this, request);
  const std::int32_t value = request.TypeCode();
  // Code 30 and codes outside 2 to 65 end without a result: 70, for example, gives null. A code
  // within the range that has no route gets a Failed result that names it, so the caller learns
  // why nothing was done.
  const bool known = (value >= 2 && value <= 65 && value != 30);
  if (!known) return nullptr;  // outside the table: completed without a result
  return std::make_shared<TavrinResult>(ResultCode::Failed,
                                        "Workspace request type " + std::to_string(value) + " is not available.");
}

// The server comes first, because closing the file operations needs the links and settings that
// are still loaded; then the folder, if asked for, the metadata and the settings file. A step that
// fails is logged and the next one still runs, and the method gives no result to the caller.
void Workspace::DeleteWorkspace(const RequestDeleteWorkspace& request) {
  auto removeAll = [this](const std::string& path) {
    std::error_code ec;
    // A path that does not exist is no error for remove_all, so a deletion that was cut short can
    // be run again.
    fs::remove_all(path, ec);
    if (ec)
      DiagLogExtensions::DiagError(parts_->logger, DiagTextId::Workspace_Log_Exception,
                                   ec.message() + " (" + path + ")");
  };
  // What this workspace opened on the server and never submitted is closed there first: the
  // server would otherwise keep it for a workspace that no longer exists, listed to every other
  // workspace of the branch and, for a lock, barring every other user from the file. Without a
  // link to the server they stay, and the log says so.
  if (TavrinClient* client = parts_->session->Client()) {
    const WorkspaceDesc settings = Settings();
    for (const auto& link : Model().CopyListOfRepositoryLinks()) {
      std::size_t closed = 0;
      const FileOpResult answer =
          client->RevertWorkspaceFileOps(link->Repository(), link->Branch(), settings.Username.value_or(std::string()),
                                         settings.Name.value_or(std::string()), closed);
      if (answer.Code != ResultCode::Ok)
        DiagLogExtensions::DiagError(parts_->logger, DiagTextId::Workspace_Log_Exception,
                                     "The pending file operations on " + link->Repository() + "/" + link->Branch() +
                                         " were left on the server: " + ResultCodeName(answer.Code));
    }
  }
  // Set before the files go: from here on LoadChangesSavedElsewhere and the check for external
  // changes do nothing, and so do not read a half-deleted workspace.
  parts_->deleted = true;
  if (request.DeleteWorkspaceFolder) {
    // "/" equals its own root path and is refused, while "/home/u/ws" has the root "/" and is
    // removed. The refusal concerns the folder alone; metadata and settings are deleted all the
    // same.
    if (fs::path(parts_->workspacePath) == fs::path(parts_->workspacePath).root_path())
      DiagLogExtensions::DiagError(
          parts_->logger, DiagTextId::Workspace_Log_Exception,
          "The workspace folder " + parts_->workspacePath + " is a root folder: it is not deleted.");
    else
      removeAll(parts_->workspacePath);
  }
  removeAll(parts_->metadataRoot);
  std::error_code ec;
  fs::remove(parts_->settingsPath, ec);
  if (ec)
    DiagLogExtensions::DiagError(parts_->logger, DiagTextId::Workspace_Log_Exception,
                                 ec.message() + " (" + parts_->settingsPath + ")");
}

// ---- Stash retrievals an ended process left half-way ----

void Workspace::RecoverInterruptedStashRetrieval() {
  // The request is processed by a direct call, not through the queue: this already runs on the
  // worker inside the request lock, and waiting here for a queued request would wait for itself.
  // Its result can be read as soon as the call returns.
  const auto notice =
      parts_->stashes->RecoverInterruptedRetrieval([this](std::shared_ptr<RequestRetrieveStash> request) {
        ProcessRequest(request);
        return request->Result();
      });
  // Without a notice there is nothing to tell the user, and no event is raised.
  if (!notice) return;
  Raise(kChangeListsUpdated);
  std::lock_guard guard(parts_->noticesLock);
  parts_->notices.push_back(*notice);
}

std::vector<std::string> Workspace::TakeNotices() {
  std::lock_guard guard(parts_->noticesLock);
  // The list is handed over and emptied in one step under the lock, so each notice is given out
  // once, also when two threads ask.
  return std::exchange(parts_->notices, {});
}

// ---- Current request ----

std::optional<std::string> Workspace::GetCurrentRequestStatus() const {
  std::shared_ptr<Request> current;
  {
    // The pointer is copied and the status asked for after the lock is released. The copy keeps
    // the request alive, and a slow answer does not hold up the worker when it changes the current
    // request.
    std::lock_guard guard(parts_->currentLock);
    current = parts_->current;
  }
  if (!current) return std::nullopt;
  return current->GetStatus();
}

std::optional<std::string> Workspace::GetCurrentRequestStatusAdditionalInfo() const {
  std::shared_ptr<Request> current;
  {
    std::lock_guard guard(parts_->currentLock);
    current = parts_->current;
  }
  if (!current) return std::nullopt;
  return current->GetStatusAdditionalInfo();
}

std::int64_t Workspace::GetCurrentRequestTotalBytesReceived() const {
  // These counts are read under the lock, without a copy of the pointer. Zero stands for no
  // current request as well as for no bytes so far.
  std::lock_guard guard(parts_->currentLock);
  return parts_->current ? parts_->current->TotalBytesReceived() : 0;
}

std::int64_t Workspace::GetCurrentRequestTotalBytesSent() const {
  std::lock_guard guard(parts_->currentLock);
  return parts_->current ? parts_->current->TotalBytesSent() : 0;
}

bool Workspace::CancelCurrentRequest() {
  std::lock_guard guard(parts_->currentLock);
  if (!parts_->current) return false;
  // This sets a flag that the running request has to look at. True says that there was a request
  // to cancel, not that it has stopped; requests still in the queues are not touched.
  parts_->current->Cancel = true;
  return true;
}

// ---- Events ----

int Workspace::AddHandler(int kind, WorkspaceHandler handler, FileOpErrorHandler errorHandler) {
  // Handles are counted up and not used again, so an old handle cannot remove someone else's
  // handler. Each entry carries one of the two handler forms, and the other stays empty.
  std::lock_guard guard(parts_->handlersLock);
  const int handle = parts_->nextHandle++;
  parts_->handlers.push_back({handle, kind, std::move(handler), std::move(errorHandler)});
  return handle;
}

int Workspace::AddChangeListsUpdatedHandler(WorkspaceHandler handler) {
  return AddHandler(kChangeListsUpdated, std::move(handler), nullptr);
}
int Workspace::AddWorkspaceInitializedHandler(WorkspaceHandler handler) {
  return AddHandler(kWorkspaceInitialized, std::move(handler), nullptr);
}
int Workspace::AddWorkspaceSettingsChangedHandler(WorkspaceHandler handler) {
  return AddHandler(kWorkspaceSettingsChanged, std::move(handler), nullptr);
}
int Workspace::AddFileOperationErrorsHandler(FileOpErrorHandler handler) {
  return AddHandler(kFileOperationErrors, nullptr, std::move(handler));
}
int Workspace::AddLoginAttemptedHandler(WorkspaceHandler handler) {
  return AddHandler(kLoginAttempted, std::move(handler), nullptr);
}

void Workspace::RemoveHandler(int handle) {
  std::lock_guard guard(parts_->handlersLock);
  // An unknown handle is ignored. An event being raised on another thread may already have copied
  // the handler, which can then still be called once after this returns, so what it uses must live
  // long enough.
  std::erase_if(parts_->handlers, [&](const Parts::HandlerEntry& e) { return e.handle == handle; });
}

int Workspace::AddWorkspaceCLUpdatedHandler(WorkspaceHandler handler) {
  return AddHandler(kWorkspaceCLUpdated, std::move(handler), nullptr);
}

void Workspace::RaiseWorkspaceCLUpdated() { Raise(kWorkspaceCLUpdated); }

void Workspace::Raise(int kind) {
  // Handlers are copied under the lock and called after it is released, so a handler may add or
  // remove handlers. They run one after another on the raising thread, often the worker inside the
  // request lock: they should be short and must not wait for a request of this workspace, which
  // could not run until they return.
  std::vector<WorkspaceHandler> toCall;
  {
    std::lock_guard guard(parts_->handlersLock);
    for (const auto& e : parts_->handlers)
      if (e.kind == kind && e.handler) toCall.push_back(e.handler);
  }
  for (auto& handler : toCall) handler();
}

void Workspace::ReportFileOpFailure(const FileOpResult& answer) {
  // Without a list of files the answer as a whole is logged and the handlers are not called. With
  // one, the handlers hear of it first, and then the log gets a line for each file and the number
  // of files.
  if (!answer.Errors || answer.Errors->empty()) {
    DiagLogExtensions::DiagError(parts_->logger, DiagTextId::Workspace_Log_RequestFailed, answer.ToString());
    return;
  }
  RaiseFileOperationErrors(*answer.Errors);
  for (const auto& error : *answer.Errors)
    DiagLogExtensions::DiagError(parts_->logger, DiagTextId::Workspace_Log_FileOperationErrorCode,
                                 error.File.value_or(std::string()), ResultCodeName(error.ErrorCode));
  DiagLogExtensions::DiagError(parts_->logger, DiagTextId::Workspace_Log_OperationFailedOnFiles,
                               static_cast<std::int32_t>(answer.Errors->size()));
}

void Workspace::RaiseFileOperationErrors(const std::vector<FileOperationError>& errors) {
  // The same copy and call as in Raise, for handlers that take the errors. The list is passed by
  // reference and belongs to the caller, so a handler that needs it later has to copy it.
  std::vector<FileOpErrorHandler> toCall;
  {
    std::lock_guard guard(parts_->handlersLock);
    for (const auto& e : parts_->handlers)
      if (e.kind == kFileOperationErrors && e.errorHandler) toCall.push_back(e.errorHandler);
  }
  for (auto& handler : toCall) handler(errors);
}

bool Workspace::SetFSPreferredEndpoints(const std::optional<WorkspaceDesc::PreferredEndpoint>& primary,
                                        const std::optional<WorkspaceDesc::PreferredEndpoint>& secondary) {
  // May be called from a thread other than the worker, which then waits for its own turn on the
  // request lock. False means that the lock was not obtained and the endpoints are unchanged. The
  // settings lock ends before the save, so readers of the settings do not wait for the disk.
  return ExecuteActionInGlobalMutex([&] {
    {
      std::lock_guard guard(parts_->settingsLock);
      parts_->settings.PrimaryFS = primary;
      parts_->settings.SecondaryFS = secondary;
    }
    Save();
  });
}

std::shared_ptr<const TavrinResult> Workspace::RunInline(
    Request& request, const std::shared_ptr<Request>& inner,
    const std::function<std::shared_ptr<const TavrinResult>()>& run) {
  // Runs `inner` as a step of `request`, without the queue. While it runs it takes the outer one's
  // place as current request, so status, byte counts and cancelling refer to it. The outer one is
  // put back afterwards, also when the step throws.
  std::shared_ptr<Request> outer;
  {
    std::lock_guard guard(parts_->currentLock);
    outer = parts_->current;
    parts_->current = inner;
  }
  // A cancel given to the outer request before this point is passed on. One that comes later
  // through CancelCurrentRequest goes to the inner request directly, as that is now the current
  // one.
  if (request.Cancel) inner->Cancel = true;
  inner->MarkInProgress();
  std::shared_ptr<const TavrinResult> result;
  try {
    result = run();
  } catch (...) {
    std::lock_guard guard(parts_->currentLock);
    parts_->current = outer;
    throw;
  }
  // No revisions are saved here. The saving is left to the unit of work around the outer request,
  // which ends later.
  inner->SetResult(result);
  inner->Complete();
  std::lock_guard guard(parts_->currentLock);
  parts_->current = outer;
  return result;
}

void Workspace::PingServerIfNecessary() { parts_->nextKeepAlive = Parts::Clock::now() + std::chrono::seconds(30); }

}  // namespace tavrin
