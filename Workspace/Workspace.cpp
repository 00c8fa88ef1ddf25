// Lifecycle of a workspace: start parameters, the worker loop with its queues and timers, the
// request and lifetime locks, request dispatch, the external-change check, deletion, shutdown.
#include "Workspace/Workspace.h"

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "Common/ThreadWorker.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsWorkspaces.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"
#include "Workspace/WorkspaceHosts.h"
#include "Workspace/WorkspaceMergeHost.h"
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

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// The workspace whose worker the calling thread is (null on every other thread).
thread_local const Workspace* t_workerOf = nullptr;

constexpr auto kRequestMutexWait = std::chrono::seconds(5);
constexpr auto kLoginRetry = std::chrono::seconds(10);
constexpr auto kKeepAliveStep = std::chrono::seconds(30);
constexpr auto kModelCheckStep = std::chrono::milliseconds(200);
constexpr auto kWakeWait = std::chrono::milliseconds(500);
constexpr auto kReconcileDrainStep = std::chrono::seconds(2);

// One part of the lifetime-lock name: "unknown" for a blank text, else the trimmed text with every
// character outside A-Z, a-z, 0-9, "-", "." and "_" made "_".
std::string LifetimePart(const std::optional<std::string>& text) {
  if (!text || IsBlank(*text)) return "unknown";
  std::string out(TrimBlank(*text));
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
  std::string text = path;
  for (char& c : text)
    if (c == '\\') c = '/';
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(text), ec);
  if (!ec) text = absolute.lexically_normal().generic_string();
  const std::string root = fs::path(text).root_path().generic_string();
  if (text != root)
    while (text.size() > 1 && text.back() == '/' && text != root) text.pop_back();
  return text;
}

}  // namespace

Workspace::Workspace()
    : sessionHost_(NewSessionHost(*this)),
      session_(std::make_unique<ServerSession>(*sessionHost_)),
      modelHost_(NewModelHost(*this)),
      model_(std::make_unique<WorkspaceModel>(*modelHost_)),
      storeHost_(NewStoreHost(*this)),
      revisionTables_(std::make_unique<RevisionTables>(*storeHost_)),
      repositoryCLs_(std::make_unique<RepositoryChangeLists>(*storeHost_, *revisionTables_)),
      savedElsewhere_(std::make_unique<SavedElsewhere>(*storeHost_, *revisionTables_, *repositoryCLs_)),
      fileOpHost_(NewFileOperationHost(*this)),
      fileOps_(std::make_unique<FileOperationTable>(*fileOpHost_)),
      changeListHost_(NewWorkspaceChangeListHost(*this)),
      changeLists_(std::make_unique<WorkspaceChangeLists>(*changeListHost_)),
      fileRequestHost_(NewFileRequestHost(*this)),
      marking_(std::make_unique<FileMarking>(*fileRequestHost_)),
      locks_(std::make_unique<FileLocks>(*fileRequestHost_, *marking_)),
      changes_(std::make_unique<FileChanges>(*fileRequestHost_, *marking_)),
      stashHost_(NewStashHost(*this)),
      attachmentHost_(NewAttachmentHost(*this)),
      stashes_(std::make_unique<WorkspaceStashes>(*stashHost_)),
      attachments_(std::make_unique<WorkspaceAttachments>(*attachmentHost_)),
      reconcileHost_(NewReconcileHost(*this)),
      reconciler_(std::make_unique<Reconciler>(*reconcileHost_)) {
  const auto now = Clock::now();
  nextLoginAttempt_ = nextKeepAlive_ = nextModelCheck_ = nextReconcileDrain_ = now;
  mergeHost_ = std::make_unique<WorkspaceMergeHost>(*this);
  mergeTools_ = std::make_unique<MergeTools>(*mergeHost_);
  mergeSessions_ = std::make_unique<MergeResolutionSessions>(*mergeHost_);
  revisionUndo_ = std::make_unique<RevisionUndo>(*mergeHost_, *mergeSessions_);
  transferHost_ = std::make_unique<WorkspaceTransferHost>(*this);
  transferJournal_ = std::make_unique<TransferJournal>(*transferHost_);
  pushClient_ = std::make_unique<PushClient>(*transferHost_);
  received_ = std::make_unique<ReceivedChangeLists>(*transferHost_, *repositoryCLs_, *revisionTables_);
  refresh_ = std::make_unique<ServerRefresh>(*transferHost_, *repositoryCLs_, *received_, *revisionTables_);
  sync_ = std::make_unique<RevisionSync>(*transferHost_, *transferJournal_);
  fileServer_ = std::make_unique<FileServerClient>(*transferHost_, *transferHost_, *transferJournal_);
  submitter_ = std::make_unique<Submitter>(*transferHost_, *fileOps_, *changeLists_, *pushClient_);
  reader_ = NewWorkspaceReader(*this);
}

Workspace::~Workspace() { Shutdown(); }

TavrinResult Workspace::Initialize(WorkspaceDesc settings, WorkspaceInitializationParams params) {
  if (started_) return TavrinResult(ResultCode::Failed, std::string("The workspace is already initialized."));
  const std::string name = settings.Name.value_or(std::string());
  // The name becomes part of file and folder names: it must be one plain name.
  if (!Utils::GetWorkspaceDescriptionPath(name))
    return TavrinResult(ResultCode::InvalidParameters, "'" + PrintablePathText(name) + "' is not a workspace name.");
  if (!settings.WorkspacePath || IsBlank(*settings.WorkspacePath))
    return TavrinResult(ResultCode::InvalidParameters, std::string("The workspace has no folder."));

  {
    std::lock_guard guard(settingsLock_);
    settings_ = std::move(settings);
    params_ = std::move(params);
  }
  logger_ = &LogManager::GetLogger("[workspace][" + name + "]");
  requestMutexName_ = "Global\\" + name;
  lifetimeMutexName_ = GetWorkspaceLifetimeMutexName(settings_.Username, settings_.ServerGUID, settings_.Name);
  std::string error;
  lifetimeMutex_ = NamedMutex::OpenShared(lifetimeMutexName_, error);
  if (!lifetimeMutex_.IsHeld()) logger_->Warn("Failed to open the lifetime lock " + lifetimeMutexName_ + ": " + error);

  const std::string appData = Utils::GetApplicationDataPath();
  metadataRoot_ = appData + "workspaces/" + name + "/";
  revisionTables_->Open({params_.LoadRevisions, params_.LoadLastAccessTimes, params_.LoadFilesNotAtLatestRevision,
                         params_.LoadFilesDeleted});
  repositoryCLs_->Open({params_.LoadFolderHistory, params_.LoadChangeListTags});
  settingsPath_ = *Utils::GetWorkspaceDescriptionPath(name);

  workspacePath_ = NormalizeWorkspacePath(*settings_.WorkspacePath);
  {
    std::lock_guard guard(settingsLock_);
    settings_.WorkspacePath = workspacePath_;
  }
  model_->ResetRoot(workspacePath_);

  std::error_code ec;
  fs::create_directories(workspacePath_, ec);
  if (ec)
    DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_FailedToCreateDirectoryException, workspacePath_,
                                 ec.message());
  if (!disk_.Open(workspacePath_, error))
    logger_->Error("Cannot open the workspace folder " + workspacePath_ + ": " + error);

  settingsWriteTicks_ = LastWriteTicksOf(settingsPath_);
  startupDone_ = false;
  terminate_ = false;
  shutdownCancel_ = CancellationSource();
  started_ = true;
  if (params_.InitialRequest) AddRequest(params_.InitialRequest);
  worker_ = std::thread([this, name] {
    SetCurrentThreadName("Workspace:" + name);
    t_workerOf = this;
    WorkerLoop();
    // No attempt follows: whoever waits for one looks at the state again.
    Raise(kLoginAttempted);
  });
  return TavrinResult(ResultCode::Ok);
}

void Workspace::Shutdown() {
  if (!started_) return;
  DiagLogExtensions::DiagInfo(logger_, DiagTextId::Workspace_Log_ShuttingDownTheWorkspace, Name());
  terminate_ = true;
  shutdownCancel_.Cancel();
  Wake();
  if (worker_.joinable()) worker_.join();
  // The watcher's thread only queues work; stop it before anything it touches goes.
  reconciler_->StopWatching();
  session_->Release();
  lifetimeMutex_.Release();
  lifetimeMutexName_.clear();
  started_ = false;
}

void Workspace::Wake() {
  {
    std::lock_guard guard(queueLock_);
    wakeSet_ = true;
  }
  wakeSignal_.notify_one();
}

void Workspace::AddRequest(std::shared_ptr<Request> request) {
  if (!request) return;
  {
    std::lock_guard guard(queueLock_);
    normalQueue_.push_back(std::move(request));
  }
  Wake();
}

void Workspace::AddLowPriorityRequest(std::shared_ptr<Request> request) {
  if (!request) return;
  {
    std::lock_guard guard(queueLock_);
    lowQueue_.push_back(std::move(request));
  }
  Wake();
}

std::string Workspace::GetWorkspaceLifetimeMutexName(const std::optional<std::string>& userName,
                                                     const std::optional<std::string>& serverGuid,
                                                     const std::optional<std::string>& workspaceName) {
  return "Global\\TAVCLI_WS_LIFETIME__" + LifetimePart(userName) + "__" + LifetimePart(serverGuid) + "__" +
         LifetimePart(workspaceName);
}

bool Workspace::IsWorkspaceInUse(const std::optional<std::string>& userName,
                                 const std::optional<std::string>& serverGuid,
                                 const std::optional<std::string>& workspaceName) {
  return NamedMutex::IsHeld(GetWorkspaceLifetimeMutexName(userName, serverGuid, workspaceName));
}

bool Workspace::ExecuteActionInGlobalMutex(const std::function<void()>& action) {
  std::string error;
  NamedMutex held = NamedMutex::TryLockExclusive(requestMutexName_, kRequestMutexWait, error);
  if (!held.IsHeld()) {
    DiagLogExtensions::DiagWarn(logger_, DiagTextId::Workspace_Log_FailedToAcquireGlobalMutexForWorkspace, Name());
    if (error != "timed out") logger_->Warn("Request lock " + requestMutexName_ + ": " + error);
    ++mutexFailures_;
    return false;
  }
  // The lock is released when `held` goes, also when the action throws. Only the worker records
  // its holding, for WaitWithoutRequestLock: another thread (a view switch saving the settings)
  // holds the lock for its own action alone, so the worker never lets go of, or takes again, a
  // lock held by another thread's frame.
  NamedMutex** slot = t_workerOf == this ? &heldRequestLock_ : nullptr;
  struct Holding {
    NamedMutex** slot;
    NamedMutex* previous;
    ~Holding() {
      if (slot) *slot = previous;
    }
  } holding{slot, slot ? *slot : nullptr};
  if (slot) *slot = &held;
  if (action) action();
  return true;
}

bool Workspace::WaitWithoutRequestLock(const std::function<void()>& wait) {
  NamedMutex* held = t_workerOf == this ? heldRequestLock_ : nullptr;
  if (held == nullptr || !held->IsHeld()) {
    if (wait) wait();
    return true;
  }
  held->Release();
  if (wait) wait();
  for (;;) {
    std::string error;
    *held = NamedMutex::TryLockExclusive(requestMutexName_, kRequestMutexWait, error);
    if (held->IsHeld()) return true;
    if (error != "timed out") {
      logger_->Warn("Request lock " + requestMutexName_ + ": " + error);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (terminate_) return false;
  }
}

std::string Workspace::Name() const {
  std::lock_guard guard(settingsLock_);
  return settings_.Name.value_or(std::string());
}

TavrinResult Workspace::DeleteFileInWorkspace(const std::string& workspaceName) {
  return changes_->DeleteFileInWorkspace(workspaceName);
}

bool Workspace::IsLocalUserAndWorkspace(const std::optional<std::string>& user,
                                        const std::optional<std::string>& workspace) const {
  std::lock_guard guard(settingsLock_);
  return user && settings_.Username && *user == *settings_.Username && workspace && settings_.Name &&
         *workspace == *settings_.Name;
}

std::string Workspace::EffectiveLoginName() const {
  std::lock_guard guard(settingsLock_);
  if (params_.LoginNameOverride && !IsBlank(*params_.LoginNameOverride)) return *params_.LoginNameOverride;
  return settings_.Username.value_or(std::string());
}

WorkspaceDesc Workspace::Settings() const {
  std::lock_guard guard(settingsLock_);
  return settings_;
}

// ---- Worker ----

bool Workspace::TryLogIn() {
  const bool loggedIn = session_->TryLogIn();
  nextLoginAttempt_ = Clock::now() + kLoginRetry;
  Raise(kLoginAttempted);
  return loggedIn;
}

void Workspace::WorkerLoop() {
  if (Settings().HardResetRequested) {
    ExecuteActionInGlobalMutex([this] {
      ApplyHardReset();
      {
        std::lock_guard guard(settingsLock_);
        settings_.HardResetRequested = false;
      }
      Save();
    });
  }
  while (!terminate_) {
    if (!startupDone_) {
      if (!ExecuteActionInGlobalMutex([this] {
            StartUp();
            SaveFileRevisions();
          })) {
        // A lock that failed at once (not after its wait) must not make this loop spin.
        std::unique_lock lock(queueLock_);
        wakeSignal_.wait_for(lock, kWakeWait, [this] { return terminate_.load(); });
        continue;
      }
    }
    session_->NoteConnectionState();
    const bool logInOnce = params_.LogInOnce;
    if (session_->LoginState() == 0 && Clock::now() >= nextLoginAttempt_ &&
        (!logInOnce || session_->FailedLoginCount() == 0))
      TryLogIn();
    if (session_->LoginState() == 2 || session_->Client()) {
      if (params_.ReconcileOnStart && !initialReconcileQueued_) {
        AddLowPriorityRequest(std::make_shared<RequestReconcileDirectory>(workspacePath_, true, false));
        initialReconcileQueued_ = true;
      }
      // A stash retrieval an ended process left half-way is settled before any request runs.
      if (session_->LoginState() == 2 && !retrievalRecoveryDone_)
        retrievalRecoveryDone_ = RunUnitOfWork([this] { RecoverInterruptedStashRetrieval(); });
      RunUnitOfWork([this] { DetectAndProcessExternalChangesToWorkspace(); });
      for (;;) {
        std::shared_ptr<Request> request;
        {
          std::lock_guard guard(queueLock_);
          if (!normalQueue_.empty()) {
            request = std::move(normalQueue_.front());
            normalQueue_.pop_front();
          } else if (!lowQueue_.empty()) {
            request = std::move(lowQueue_.front());
            lowQueue_.pop_front();
          }
        }
        if (!request) break;
        if (!RunUnitOfWork([&] { ProcessRequest(request); })) {
          // Not processed: completed with the reason, so that a caller waiting for it is not left
          // waiting for ever.
          request->SetResult(std::make_shared<TavrinResult>(
              ResultCode::Failed,
              Text::Diag(DiagTextId::Workspace_Log_FailedToAcquireGlobalMutexForWorkspace, Name())));
          request->Complete();
        }
        if (Clock::now() > nextModelCheck_) {
          const std::int32_t counter = model_->Root()->ChangeCounter();
          if (counter != lastRootChangeCounter_) {
            lastRootChangeCounter_ = counter;
            Raise(kChangeListsUpdated);
          }
          nextModelCheck_ += kModelCheckStep;
        }
      }
      if (Clock::now() > nextKeepAlive_) nextKeepAlive_ += kKeepAliveStep;
    }
    // The revision changes of each unit of work were saved before its lock was released.
    {
      std::unique_lock lock(queueLock_);
      wakeSignal_.wait_for(lock, kWakeWait, [this] { return wakeSet_; });
      wakeSet_ = false;
    }
    if (Clock::now() > nextReconcileDrain_) {
      for (auto& name : reconciler_->TakeReconcileQueue())
        AddLowPriorityRequest(std::make_shared<RequestReconcileFile>(std::move(name)));
      nextReconcileDrain_ = Clock::now() + kReconcileDrainStep;
    }
  }
}

void Workspace::StartUp() {
  ClearTemporaryFiles();
  model_->AddRootToTable();
  // The revisions and write times are read, and entered into their tables (under their lock),
  // while the links and their change lists load (which use neither); they are in place before
  // anything below reads them.
  revisionTables_->LoadNotAtLatestAndDeleted();
  {
    auto revisionTables = std::async(std::launch::async | std::launch::deferred, [this] {
      revisionTables_->InstallSavedTables(revisionTables_->ReadSavedTables());
    });
    LoadRepositoryLinks();
    for (const auto& link : model_->CopyListOfRepositoryLinks()) repositoryCLs_->LoadLink(*link);
    revisionTables.get();
  }
  // What was saved since the tables were last written whole.
  revisionTables_->ReadJournal();
  // Received change lists: folder history and tags.
  repositoryCLs_->LoadFolderHistory();
  repositoryCLs_->LoadTags();
  changeLists_->LoadWorkspaceChangeLists();
  // Stashes.
  stashes_->LoadLocalStashedItems();
  stashes_->LoadRemotelyStashedItems();
  attachments_->LoadWorkspaceChangeListAttachments();
  attachments_->LoadStashAttachments();
  mergeSessions_->LoadMergeResolutionSessions();
  // Transfers cut short by an ended process: files back in step with their revisions.
  transferJournal_->RecoverInterrupted();
  for (std::uint64_t wuid : GetFilesNotAtLatestRevision()) {
    if (auto file = model_->GetWorkspaceFileByWUID(wuid)) {
      file->SetFlag(kNewRevisionAvailable, true);
      ReconcileWorkspaceFile(*file);
    }
  }
  if (params_.WatchFiles) reconciler_->StartWatching(workspacePath_);
  startupDone_ = true;
  DiagLogExtensions::DiagInfo(logger_, DiagTextId::Workspace_Log_WorkspaceIsReady, Name());
  Raise(kWorkspaceInitialized);
  Raise(kWorkspaceSettingsChanged);
}

void Workspace::ClearTemporaryFiles() {
  const fs::path tmp = metadataRoot_ + "Tmp";
  std::error_code ec;
  if (!fs::is_directory(tmp, ec)) return;
  std::vector<fs::path> files, folders;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    (it->is_directory(typeError) && !it->is_symlink(typeError) ? folders : files).push_back(it->path());
  }
  for (const auto& file : files) {
    std::error_code removeError;
    if (!fs::remove(file, removeError) && removeError)
      DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_FailedToDeleteTheTemporaryFileExplanation,
                                   file.string(), removeError.message());
  }
  for (const auto& folder : folders) {
    std::error_code removeError;
    fs::remove_all(folder, removeError);
    if (removeError)
      DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_FailedToDeleteTheTemporaryDirectoryExplanation,
                                   folder.string(), removeError.message());
  }
}

bool Workspace::RunUnitOfWork(const std::function<void()>& action) {
  return ExecuteActionInGlobalMutex([&] {
    LoadChangesSavedElsewhere();
    struct SaveAtEnd {
      Workspace& workspace;
      ~SaveAtEnd() { workspace.SaveFileRevisions(); }
    } save{*this};
    if (action) action();
  });
}

void Workspace::LoadChangesSavedElsewhere() {
  if (startupDone_ && !deleted_ && params_.LoadRevisions) savedElsewhere_->Load();
}

void Workspace::DetectAndProcessExternalChangesToWorkspace() {
  if (deleted_) return;
  // The change lists and revisions another process saved.
  LoadChangesSavedElsewhere();
  if (changeLists_->ChangedOnDisk()) {
    changeLists_->LoadWorkspaceChangeLists();
    Raise(kChangeListsUpdated);
    AddRequest(std::make_shared<RequestRefreshWorkspace>());
  }
  // Another process that loaded this workspace may have rewritten the merge-resolution sessions.
  if (mergeSessions_->SessionsFileChangedOnDisk()) {
    mergeSessions_->LoadMergeResolutionSessions();
    Raise(kChangeListsUpdated);
  }
  // Another workspace of the same user and server may have rewritten the local stash list.
  if (stashes_->LocalStashListChangedOnDisk()) {
    stashes_->LoadLocalStashedItems();
    Raise(kChangeListsUpdated);
  }
}

void Workspace::SetWatcherRaisingEvents(bool enabled) { reconciler_->SetWatcherRaisingEvents(enabled); }

std::int64_t Workspace::LastWriteTicksOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return TicksFromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// ---- Requests ----

void Workspace::ProcessRequest(const std::shared_ptr<Request>& request) {
  {
    std::lock_guard guard(currentLock_);
    current_ = request;
  }
  request->MarkInProgress();
  try {
    if (TavrinClient* client = session_->Client()) request->SetConnection(client->Connection());
    const auto code = static_cast<WorkspaceRequestType>(request->TypeCode());
    const bool pauseWatcher = code == WorkspaceRequestType::Revert || code == WorkspaceRequestType::UndoRevision ||
                              code == WorkspaceRequestType::SyncToRevision ||
                              code == WorkspaceRequestType::CleanWorkspace;
    if (pauseWatcher) reconciler_->SetWatcherRaisingEvents(false);
    std::shared_ptr<const TavrinResult> result;
    try {
      result = Dispatch(*request);
    } catch (...) {
      if (pauseWatcher) reconciler_->SetWatcherRaisingEvents(true);
      throw;
    }
    if (pauseWatcher) reconciler_->SetWatcherRaisingEvents(true);
    if (result) request->SetResult(std::move(result));
  } catch (const std::exception& e) {
    DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_AGeneralExceptionHasOccured, e.what());
    DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_Message, LogManager::ExceptionText(e));
    request->SetResult(std::make_shared<TavrinResult>(ResultCode::Exception, std::string(e.what())));
  }
  // Whoever waits for the request finds the revisions it changed saved (always inside the request lock).
  SaveFileRevisions();
  request->Complete();
  std::lock_guard guard(currentLock_);
  current_.reset();
}

namespace {

using Outcome = std::shared_ptr<const TavrinResult>;

// A request whose record is not the one its type code carries.
Outcome RefusedRecord() {
  return std::make_shared<TavrinResult>(ResultCode::InvalidParameters, UserTextId::Workspace_Error_InvalidRequest,
                                        std::nullopt);
}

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
  static const Route routes[] = {
      // Ignore rules and reconcile.
      Route::Of<RequestAddRemoveIgnore>([](W& w, RequestAddRemoveIgnore& r) -> Outcome {
        w.reconciler_->AddRemoveIgnore(r);
        r.Current = 1;
        r.Total = 1;
        return nullptr;
      }),
      Route::Of<RequestSetIgnorePreset>([](W& w, RequestSetIgnorePreset& r) -> Outcome {
        w.reconciler_->SetIgnorePreset(r);
        return nullptr;
      }),
      Route::Plain(T::ReloadIgnoreRules,
                   [](W& w, Request&) -> Outcome {
                     w.reconciler_->ReloadAllIgnoreRules();
                     return nullptr;
                   }),
      Route::Of<RequestReconcileDirectory>([](W& w, RequestReconcileDirectory& r) -> Outcome {
        w.reconciler_->ReconcileDirectory(r);
        return nullptr;
      }),
      Route::Of<RequestReconcileFile>([](W& w, RequestReconcileFile& r) -> Outcome {
        w.reconciler_->ReconcileFile(r);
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
                     w.terminate_ = true;
                     return nullptr;
                   }),
      Route::Of<RequestInvoke>([](W& w, RequestInvoke& r) -> Outcome { return r.Action ? r.Action(w) : nullptr; }),
      // Clean, repository map, locks, revert, move and rename.
      Route::Of<RequestCleanWorkspace>(
          [](W& w, RequestCleanWorkspace& r) { return Shared(w.changes_->CleanWorkspace(r)); }),
      Route::Of<RequestSaveNewRepositoryMap>(
          [](W& w, RequestSaveNewRepositoryMap& r) { return Shared(w.changes_->SaveNewRepositoryMap(r)); }),
      Route::Of<RequestLock>([](W& w, RequestLock& r) { return Shared(w.locks_->Lock(r)); }),
      Route::Of<RequestUnlock>([](W& w, RequestUnlock& r) { return Shared(w.locks_->Unlock(r)); }),
      Route::Of<RequestDeleteServerFileOp>(
          [](W& w, RequestDeleteServerFileOp& r) { return Shared(w.locks_->DeleteServerFileOps(r)); }),
      Route::Of<RequestRevert>([](W& w, RequestRevert& r) { return Shared(w.changes_->Revert(r)); }),
      Route::Of<RequestMove>([](W& w, RequestMove& r) { return Shared(w.changes_->Move(r)); }),
      Route::Of<RequestRename>([](W& w, RequestRename& r) { return Shared(w.changes_->Rename(r)); }),
      Route::Of<RequestUndoRevision>([](W& w, RequestUndoRevision& r) { return w.revisionUndo_->UndoRevision(r); }),
      // Submit and local change-list revisions.
      Route::Of<RequestSubmitWorkspaceCL>(
          [](W& w, RequestSubmitWorkspaceCL& r) { return w.submitter_->SubmitWorkspaceCL(r); }),
      Route::Of<RequestSubmitWorkspaceFiles>(
          [](W& w, RequestSubmitWorkspaceFiles& r) { return w.submitter_->SubmitWorkspaceFiles(r); }),
      Route::Of<RequestSaveLocalChangeListRevision>(
          [](W& w, RequestSaveLocalChangeListRevision& r) { return w.submitter_->SaveLocalChangeListRevision(r); }),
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
      Route::Of<RequestMarkForAdd>([](W& w, RequestMarkForAdd& r) { return Shared(w.marking_->MarkForAdd(r)); }),
      Route::Of<RequestMarkForEdit>([](W& w, RequestMarkForEdit& r) { return Shared(w.marking_->MarkForEdit(r)); }),
      Route::Of<RequestAddOrEdit>([](W& w, RequestAddOrEdit& r) { return Shared(w.marking_->MarkForAddOrEdit(r)); }),
      Route::Of<RequestMarkForDelete>(
          [](W& w, RequestMarkForDelete& r) { return Shared(w.marking_->MarkForDelete(r)); }),
      Route::Of<RequestMarkForAuto>([](W& w, RequestMarkForAuto& r) { return Shared(w.marking_->MarkForAuto(r)); }),
      // Sync to revision, refresh against the server and active file operations.
      Route::Of<RequestSyncToRevision>([](W& w, RequestSyncToRevision& r) -> Outcome {
        const auto started = Clock::now();
        auto result = Shared(w.sync_->Run(r));
        DiagLogExtensions::DiagInfo(
            w.logger_, DiagTextId::Workspace_Log_SyncToRevisionMs,
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
        return result;
      }),
      Route::Plain(T::RefreshWorkspace, [](W& w, Request& r) { return Shared(w.refresh_->RefreshWorkspace(&r)); }),
      Route::Plain(T::RefreshFileOperations,
                   [](W& w, Request&) -> Outcome {
                     w.refresh_->UpdateActiveFileOperations();
                     return nullptr;
                   }),
      // Stashes.
      Route::Of<RequestStashChangeList>(
          [](W& w, RequestStashChangeList& r) { return Shared(w.stashes_->StashWorkspaceChangeList(r)); }),
      Route::Of<RequestEditStashChangeList>(
          [](W& w, RequestEditStashChangeList& r) { return Shared(w.stashes_->EditStash(r)); }),
      Route::Of<RequestDeleteStash>([](W& w, RequestDeleteStash& r) { return Shared(w.stashes_->DeleteStash(r)); }),
      Route::Of<RequestRetrieveStash>([](W& w, RequestRetrieveStash& r) { return w.stashes_->RetrieveStash(r); }),
      // Attachments.
      Route::Of<RequestListChangeListAttachments>(
          [](W& w, RequestListChangeListAttachments& r) { return w.attachments_->ListChangeListAttachments(r); }),
      Route::Of<RequestUploadChangeListAttachment>(
          [](W& w, RequestUploadChangeListAttachment& r) { return w.attachments_->UploadChangeListAttachment(r); }),
      Route::Of<RequestDownloadChangeListAttachment>(
          [](W& w, RequestDownloadChangeListAttachment& r) { return w.attachments_->DownloadChangeListAttachment(r); }),
      Route::Of<RequestDeleteChangeListAttachment>(
          [](W& w, RequestDeleteChangeListAttachment& r) { return w.attachments_->DeleteChangeListAttachment(r); }),
      Route::Of<RequestListWorkspaceChangeListAttachments>([](W& w, RequestListWorkspaceChangeListAttachments& r) {
        return w.attachments_->ListWorkspaceChangeListAttachments(r);
      }),
      Route::Of<RequestUploadWorkspaceChangeListAttachment>([](W& w, RequestUploadWorkspaceChangeListAttachment& r) {
        return w.attachments_->UploadWorkspaceChangeListAttachment(r);
      }),
      Route::Of<RequestDownloadWorkspaceChangeListAttachment>(
          [](W& w, RequestDownloadWorkspaceChangeListAttachment& r) {
            return w.attachments_->DownloadWorkspaceChangeListAttachment(r);
          }),
      Route::Of<RequestDeleteWorkspaceChangeListAttachment>([](W& w, RequestDeleteWorkspaceChangeListAttachment& r) {
        return w.attachments_->DeleteWorkspaceChangeListAttachment(r);
      }),
      Route::Of<RequestListStashAttachments>(
          [](W& w, RequestListStashAttachments& r) { return w.attachments_->ListStashAttachments(r); }),
      Route::Of<RequestUploadStashAttachment>(
          [](W& w, RequestUploadStashAttachment& r) { return w.attachments_->UploadStashAttachment(r); }),
      Route::Of<RequestDownloadStashAttachment>(
          [](W& w, RequestDownloadStashAttachment& r) { return w.attachments_->DownloadStashAttachment(r); }),
      Route::Of<RequestDeleteStashAttachment>(
          [](W& w, RequestDeleteStashAttachment& r) { return w.attachments_->DeleteStashAttachment(r); }),
      // Compare and merge with external tools.
      Route::Of<RequestCompareAgainst>(
          [](W& w, RequestCompareAgainst& r) { return Shared(w.mergeTools_->CompareAgainst(r)); }),
      Route::Of<RequestMergeAgainst>(
          [](W& w, RequestMergeAgainst& r) { return Shared(w.mergeTools_->MergeAgainst(r)); }),
      Route::Of<RequestAcceptMergeResult>([](W& w, RequestAcceptMergeResult& r) -> Outcome {
        w.mergeTools_->AcceptMergeResult(r);
        return nullptr;
      }),
      Route::Of<RequestForceRevisionOnFile>([](W& w, RequestForceRevisionOnFile& r) -> Outcome {
        w.mergeTools_->ForceRevisionOnFile(r);
        return nullptr;
      }),
      // Merge-resolution sessions. Type 36 has no record of its own: it is refused.
      Route::Of<RequestCreateMergeResolutionSession>([](W& w, RequestCreateMergeResolutionSession& r) {
        return Shared(w.mergeSessions_->CreateMergeResolutionSession(r));
      }),
      Route::Plain(
          T::ListMergeResolutionSessions,
          [](W&, Request&) -> Outcome { return std::make_shared<TavrinResult>(ResultCode::InvalidParameters); }),
      Route::Of<RequestGetMergeResolutionSession>([](W& w, RequestGetMergeResolutionSession& r) {
        return Shared(w.mergeSessions_->GetMergeResolutionSession(r));
      }),
      Route::Of<RequestRefreshMergeResolutionSession>([](W& w, RequestRefreshMergeResolutionSession& r) {
        return Shared(w.mergeSessions_->RefreshMergeResolutionSession(r));
      }),
      Route::Of<RequestAdvanceMergeResolutionItem>([](W& w, RequestAdvanceMergeResolutionItem& r) {
        return Shared(w.mergeSessions_->AdvanceMergeResolutionItem(r));
      }),
      Route::Of<RequestUseCurrentMergeResolutionItem>([](W& w, RequestUseCurrentMergeResolutionItem& r) {
        return Shared(w.mergeSessions_->UseCurrentMergeResolutionItem(r));
      }),
      Route::Of<RequestResolveStructuralMergeResolutionItem>([](W& w, RequestResolveStructuralMergeResolutionItem& r) {
        return Shared(w.mergeSessions_->ResolveStructuralMergeResolutionItem(r));
      }),
      Route::Of<RequestResetMergeResolutionItem>([](W& w, RequestResetMergeResolutionItem& r) {
        return Shared(w.mergeSessions_->ResetMergeResolutionItem(r));
      }),
      Route::Of<RequestCancelMergeResolutionSession>([](W& w, RequestCancelMergeResolutionSession& r) {
        return Shared(w.mergeSessions_->CancelMergeResolutionSession(r));
      }),
      Route::Of<RequestApplyMergeResolutionSession>([](W& w, RequestApplyMergeResolutionSession& r) {
        return Shared(w.mergeSessions_->ApplyMergeResolutionSession(r));
      }),
  };
  // By type code; each code once (a second route for a code is a fault of this table).
  static const std::unordered_map<std::int32_t, const Route*> byCode = [] {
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
  if (const Route* route = FindRoute(request.TypeCode())) return route->serve(*this, request);
  const std::int32_t value = request.TypeCode();
  const bool known = (value >= 2 && value <= 65 && value != 30);
  if (!known) return nullptr;  // outside the table: completed without a result
  return std::make_shared<TavrinResult>(ResultCode::Failed,
                                        "Workspace request type " + std::to_string(value) + " is not available.");
}

void Workspace::DeleteWorkspace(const RequestDeleteWorkspace& request) {
  auto removeAll = [this](const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec)
      DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_Exception, ec.message() + " (" + path + ")");
  };
  deleted_ = true;
  if (request.DeleteWorkspaceFolder) {
    if (fs::path(workspacePath_) == fs::path(workspacePath_).root_path())
      DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_Exception,
                                   "The workspace folder " + workspacePath_ + " is a root folder: it is not deleted.");
    else
      removeAll(workspacePath_);
  }
  removeAll(metadataRoot_);
  std::error_code ec;
  fs::remove(settingsPath_, ec);
  if (ec)
    DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_Exception,
                                 ec.message() + " (" + settingsPath_ + ")");
}

// ---- Stash retrievals an ended process left half-way ----

void Workspace::RecoverInterruptedStashRetrieval() {
  const auto notice = stashes_->RecoverInterruptedRetrieval([this](std::shared_ptr<RequestRetrieveStash> request) {
    ProcessRequest(request);
    return request->Result();
  });
  if (!notice) return;
  Raise(kChangeListsUpdated);
  std::lock_guard guard(noticesLock_);
  notices_.push_back(*notice);
}

std::vector<std::string> Workspace::TakeNotices() {
  std::lock_guard guard(noticesLock_);
  return std::exchange(notices_, {});
}

// ---- Current request ----

std::optional<std::string> Workspace::GetCurrentRequestStatus() const {
  std::shared_ptr<Request> current;
  {
    std::lock_guard guard(currentLock_);
    current = current_;
  }
  if (!current) return std::nullopt;
  return current->GetStatus();
}

std::optional<std::string> Workspace::GetCurrentRequestStatusAdditionalInfo() const {
  std::shared_ptr<Request> current;
  {
    std::lock_guard guard(currentLock_);
    current = current_;
  }
  if (!current) return std::nullopt;
  return current->GetStatusAdditionalInfo();
}

std::int64_t Workspace::GetCurrentRequestTotalBytesReceived() const {
  std::lock_guard guard(currentLock_);
  return current_ ? current_->TotalBytesReceived() : 0;
}

std::int64_t Workspace::GetCurrentRequestTotalBytesSent() const {
  std::lock_guard guard(currentLock_);
  return current_ ? current_->TotalBytesSent() : 0;
}

bool Workspace::CancelCurrentRequest() {
  std::lock_guard guard(currentLock_);
  if (!current_) return false;
  current_->Cancel = true;
  return true;
}

// ---- Events ----

int Workspace::AddHandler(int kind, WorkspaceHandler handler, FileOpErrorHandler errorHandler) {
  std::lock_guard guard(handlersLock_);
  const int handle = nextHandle_++;
  handlers_.push_back({handle, kind, std::move(handler), std::move(errorHandler)});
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
  std::lock_guard guard(handlersLock_);
  std::erase_if(handlers_, [&](const HandlerEntry& e) { return e.handle == handle; });
}

int Workspace::AddWorkspaceCLUpdatedHandler(WorkspaceHandler handler) {
  return AddHandler(kWorkspaceCLUpdated, std::move(handler), nullptr);
}

void Workspace::RaiseWorkspaceCLUpdated() { Raise(kWorkspaceCLUpdated); }

void Workspace::Raise(int kind) {
  std::vector<WorkspaceHandler> toCall;
  {
    std::lock_guard guard(handlersLock_);
    for (const auto& e : handlers_)
      if (e.kind == kind && e.handler) toCall.push_back(e.handler);
  }
  for (auto& handler : toCall) handler();
}

void Workspace::ReportFileOpFailure(const FileOpResult& answer) {
  if (!answer.Errors || answer.Errors->empty()) {
    DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_RequestFailed, answer.ToString());
    return;
  }
  RaiseFileOperationErrors(*answer.Errors);
  for (const auto& error : *answer.Errors)
    DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_FileOperationErrorCode,
                                 error.File.value_or(std::string()), ResultCodeName(error.ErrorCode));
  DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_OperationFailedOnFiles,
                               static_cast<std::int32_t>(answer.Errors->size()));
}

void Workspace::RaiseFileOperationErrors(const std::vector<FileOperationError>& errors) {
  std::vector<FileOpErrorHandler> toCall;
  {
    std::lock_guard guard(handlersLock_);
    for (const auto& e : handlers_)
      if (e.kind == kFileOperationErrors && e.errorHandler) toCall.push_back(e.errorHandler);
  }
  for (auto& handler : toCall) handler(errors);
}

bool Workspace::SetFSPreferredEndpoints(const std::optional<WorkspaceDesc::PreferredEndpoint>& primary,
                                        const std::optional<WorkspaceDesc::PreferredEndpoint>& secondary) {
  return ExecuteActionInGlobalMutex([&] {
    {
      std::lock_guard guard(settingsLock_);
      settings_.PrimaryFS = primary;
      settings_.SecondaryFS = secondary;
    }
    Save();
  });
}

std::shared_ptr<const TavrinResult> Workspace::RunInline(
    Request& request, const std::shared_ptr<Request>& inner,
    const std::function<std::shared_ptr<const TavrinResult>()>& run) {
  std::shared_ptr<Request> outer;
  {
    std::lock_guard guard(currentLock_);
    outer = current_;
    current_ = inner;
  }
  if (request.Cancel) inner->Cancel = true;
  inner->MarkInProgress();
  std::shared_ptr<const TavrinResult> result;
  try {
    result = run();
  } catch (...) {
    std::lock_guard guard(currentLock_);
    current_ = outer;
    throw;
  }
  inner->SetResult(result);
  inner->Complete();
  std::lock_guard guard(currentLock_);
  current_ = outer;
  return result;
}

void Workspace::PingServerIfNecessary() { nextKeepAlive_ = Clock::now() + std::chrono::seconds(30); }

}  // namespace tavrin
