// WorkspaceHelper: the singleton, loading and unloading with the saved login binding, the status
// operations, the request table and the wait for a queued request.
#include "WorkspaceHelper/WorkspaceHelper.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <typeinfo>

#include "Common/Json/JsonUtils.h"
#include "Common/base/ErrorCodeTranslator.h"
#include "Common/crypto/Crypto.h"
#include "Common/crypto/LogInToken.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/files/UtilsWorkspaces.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "TavrinSCM/RegisterJsonTypes.h"
#include "Workspace/model/WorkspaceModel.h"
#include "Workspace/session/ServerSession.h"

namespace tavrin {

namespace {

// Waits are woken by the workspace's events; this only bounds a wait whose event never came.
constexpr auto kSafetyWake = std::chrono::seconds(1);
constexpr const char* kLoggerName = "[WorkspaceHelper]";

// The innermost WaitTicker of the thread, if any.
thread_local WorkspaceHelper::WaitTicker* t_waitTicker = nullptr;

bool HasCharacters(const std::optional<std::string>& text) { return text && !text->empty(); }
bool NotBlank(const std::optional<std::string>& text) { return text && !IsBlank(*text); }

bool SameIgnoringCase(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return NameComparison::EqualsIgnoreCase(a.value_or(std::string()), b.value_or(std::string()));
}

}  // namespace

// The record tables are registered for writes by run-time type when a reply is first written
// (SerializeReply): a command that reads its replies as records never needs them, and building
// them all (about a quarter of a millisecond) held back the start of its workspace.
WorkspaceHelper::WorkspaceHelper() = default;

WorkspaceHelper& WorkspaceHelper::GetInstance() {
  // Made once and never destroyed: callers may still use it while the process ends.
  static WorkspaceHelper* const instance = new WorkspaceHelper();
  return *instance;
}

void WorkspaceHelper::Init() {
  if (initialized_) return;
  applicationDataPath_ = Utils::GetApplicationDataPath();
  try {
    LogManager::Configure(applicationDataPath_ + "logs/WorkspaceHelper.log", true);
  } catch (const std::exception& e) {
    // The process runs on without a log file of its own; say why once.
    std::cerr << "WorkspaceHelper: cannot configure its log: " << e.what() << std::endl;
  }
  logger_ = &LogManager::GetLogger(kLoggerName);
  LogInfo("Initialized");
  initialized_ = true;
}

void WorkspaceHelper::LogInfo(std::string_view message) const {
  LogManager::Write(kLoggerName, LogManager::kInfo, message);
}
void WorkspaceHelper::LogWarn(std::string_view message) const {
  LogManager::Write(kLoggerName, LogManager::kWarn, message);
}
void WorkspaceHelper::LogError(std::string_view message) const {
  LogManager::Write(kLoggerName, LogManager::kError, message);
}

std::shared_ptr<Workspace> WorkspaceHelper::LoadedWorkspace() const {
  std::lock_guard guard(stateLock_);
  return workspace_;
}

std::string WorkspaceHelper::Root() const {
  auto workspace = LoadedWorkspace();
  if (!workspace) return {};
  return workspace->Settings().WorkspacePath.value_or(std::string());
}

// ---- Discovery ----

WorkspaceHelper::GetAvailableWorkspacesResult WorkspaceHelper::GetAvailableWorkspacesByPath(
    const std::optional<std::string>& projectPath) const {
  if (!NotBlank(projectPath)) return GetAvailableWorkspacesResult(ResultCode::InvalidParameters);
  GetAvailableWorkspacesResult result(ResultCode::Ok);
  for (const auto& desc : Utils::GetAllWorkspacesDescriptions<WorkspaceDesc>()) {
    if (!desc || !NotBlank(desc->Name) || !NotBlank(desc->WorkspacePath)) continue;
    if (!Utils::IsPathWithinRootForWorkspaceInference(*projectPath, *desc->WorkspacePath)) continue;
    auto entry = std::make_shared<GetAvailableWorkspacesResult::WorkspaceDesc>();
    entry->Name = desc->Name;
    entry->WorkspacePath = desc->WorkspacePath;
    entry->ServerName = desc->ServerName;
    entry->ServerGUID = desc->ServerGUID;
    entry->Username = desc->Username;
    result.WorkspaceDescriptions->push_back(std::move(entry));
  }
  return result;
}

std::string WorkspaceHelper::GetAvailableWorkspacesByPath_S(std::string_view payload) const {
  auto params = Utils::DeserializeFromJsonString<GetAvailableWorkspacesParams>(payload);
  if (!params) return SerializeReply(TavrinResult(ResultCode::Failed));
  return SerializeReply(GetAvailableWorkspacesByPath(params->ProjectPath));
}

// ---- Loading ----

namespace {

WorkspaceHelper::LoadWorkspaceResult LoadCancelled() {
  return WorkspaceHelper::LoadWorkspaceResult(ResultCode::FileTransferCanceled, "Loading the workspace was cancelled.");
}

}  // namespace

bool WorkspaceHelper::LoadBinding() {
  std::string endpoint, loginName;
  std::optional<TavrinKey> key;
  bool mustTrust = false;
  std::optional<CertificateReference> certificate;
  std::optional<std::string> thumbprint;
  Utils::LoadFromLogInToken(endpoint, loginName, key, mustTrust, certificate, thumbprint);
  if (!HasCharacters(parameters_.ServerAddress) && !endpoint.empty()) parameters_.ServerAddress = endpoint;
  if (!HasCharacters(parameters_.Username) && !loginName.empty()) parameters_.Username = loginName;
  if (!loginKey_ && key) loginKey_ = key;
  if (!NotBlank(parameters_.ServerCertificateSha256Thumbprint) && NotBlank(thumbprint))
    parameters_.ServerCertificateSha256Thumbprint = thumbprint;
  return true;
}

bool WorkspaceHelper::SetupWorkspaceDescAndParams(WorkspaceDesc& desc, WorkspaceInitializationParams& params,
                                                  const std::optional<std::string>& initializationProfile) {
  (void)initializationProfile;  // accepted and passed along; loading does not act on it
  if (!ReadWorkspaceDesc(desc)) return false;
  params = StartParameters();
  return SetLogInParameters(params);
}

bool WorkspaceHelper::ReadWorkspaceDesc(WorkspaceDesc& desc) {
  const std::string name = parameters_.Workspace.value_or(std::string());
  if (name.empty()) {
    std::cout << "Error: No workspace set" << std::endl;
    return false;
  }
  // A name that is not one file name has no description file: it never reaches a path.
  auto stored = Utils::GetWorkspaceDescription<WorkspaceDesc>(name);
  if (!stored) {
    std::cout << "Failed to read workspace file '" << name << "'" << std::endl;
    return false;
  }
  desc = std::move(*stored);
  return true;
}

WorkspaceInitializationParams WorkspaceHelper::StartParameters() const {
  WorkspaceInitializationParams params;
  params.WatchFiles = watchFiles_;
  params.ListFolderAhead = listFolderAhead_;
  params.RefreshAhead = refreshAhead_;
  params.UpdateFileServerDatabaseAfterLogin = fetchFileServersAfterLogin_;
  // Without a certificate of the user's, the links present the process's self-signed one, read
  // only when a server asks for a certificate: a log-in that resumes the session a command of
  // this user kept is not asked.
  params.TlsSessionFile = Utils::GetApplicationDataPath() + "tls-sessions";
  return params;
}

bool WorkspaceHelper::SetLogInParameters(WorkspaceInitializationParams& params) {
  params.ServerEndpoint = parameters_.ServerAddress;
  params.UserKey = loginKey_;
  params.LoginNameOverride = parameters_.Username;
  params.ServerCertificateSha256Thumbprint = parameters_.ServerCertificateSha256Thumbprint;
  params.ServerMustProvideTrustedCertificate = parameters_.ServerMustProvideTrustedCertificate;
  if (!parameters_.CertReference) parameters_.CertReference = CertificateReference();
  if (parameters_.CertReference->CertificateSource != CertificateReference::Source::None) {
    X509Certificate certificate = parameters_.CertReference->LoadX509Certificate();
    if (!certificate) {
      const std::string reason = parameters_.CertReference->LoadError.value_or("no reason given");
      LogError("Client certificate not loaded: " + reason);
      std::cout << "Failed to load client certificate" << std::endl;
      std::cout << reason << std::endl;  // which file or thumbprint, and why
      return false;
    }
    params.ClientCertificate = std::move(certificate);
  }
  return true;
}

TavrinResult WorkspaceHelper::WaitForWorkspaceToConnect(const std::shared_ptr<Workspace>& workspace,
                                                        const CancellationToken& cancel) {
  // The workspace's first login attempt ends this wait (the login itself is bounded); the
  // attempt's event wakes it, and so does WakeWaits after a cancellation.
  {
    std::unique_lock lock(stateLock_);
    while (workspace->Session().FailedLoginCount() < 1 && workspace->LoginState() != 2) {
      if (workspace->IsTerminating())
        return TavrinResult(ResultCode::Failed, "The workspace stopped before it connected.");
      if (cancel.IsCancellationRequested()) return LoadCancelled();
      stateChanged_.wait_for(lock, kSafetyWake);
    }
  }
  if (workspace->Session().FailedLoginCount() >= 1) {
    if (auto failure = workspace->Session().LastLoginFailure()) return *failure;
    return TavrinResult(ResultCode::Failed);
  }
  return TavrinResult(ResultCode::Ok);
}

void WorkspaceHelper::WakeWaits() {
  { std::lock_guard guard(stateLock_); }
  stateChanged_.notify_all();
}

void WorkspaceHelper::TakeLoadRequest(const LoadWorkspaceRequest& request) {
  LoadBinding();
  LogInfo("Retrieved previous binding for workspace '" + *request.Workspace + "'");

  parameters_.Workspace = request.Workspace;
  if (HasCharacters(request.ServerAddress)) parameters_.ServerAddress = request.ServerAddress;
  if (HasCharacters(request.Username)) parameters_.Username = request.Username;
  if (HasCharacters(request.Password)) {
    parameters_.Password = request.Password;
    loginKey_ = Crypto::GenerateTavrinKey(*request.Password);
  }
  parameters_.ServerMustProvideTrustedCertificate = request.ServerMustProvideTrustedCertificate;
  if (NotBlank(request.ServerCertificateSha256Thumbprint))
    parameters_.ServerCertificateSha256Thumbprint = request.ServerCertificateSha256Thumbprint;
  if (HasCharacters(request.ClientCertificateThumbprint)) {
    CertificateReference reference;
    reference.CertificateSource = CertificateReference::Source::Store;
    reference.CertificateStoreThumbprint = request.ClientCertificateThumbprint;
    parameters_.CertReference = std::move(reference);
  }
  if (HasCharacters(request.ClientCertificatePFX)) {  // the file wins when both are given
    CertificateReference reference;
    reference.CertificateSource = CertificateReference::Source::File;
    reference.CertificateFileLocation = request.ClientCertificatePFX;
    reference.CertificateFilePassword = request.ClientCertificatePFXPwd;
    parameters_.CertReference = std::move(reference);
  }
}

WorkspaceHelper::LoadWorkspaceResult WorkspaceHelper::LoadWorkspace(std::string_view payload,
                                                                    const CancellationToken& cancel) {
  return LoadWorkspace(payload, cancel, nullptr);
}

WorkspaceHelper::LoadWorkspaceResult WorkspaceHelper::LoadWorkspace(std::string_view payload,
                                                                    const CancellationToken& cancel,
                                                                    const LoadRequestCompletion& complete) {
  UnloadWorkspace();
  try {
    auto request = Utils::DeserializeFromJsonString<LoadWorkspaceRequest>(payload);
    if (!request) return LoadWorkspaceResult(ResultCode::InvalidParameters);
    if (!HasCharacters(request->Workspace))
      return LoadWorkspaceResult(ResultCode::InvalidParameters, "No workspace was specified");
    // A completion comes after the start: the description and the other start parameters are the
    // workspace's own, and the log-in's wait for it.
    const bool logInLater = static_cast<bool>(complete);
    if (logInLater)
      parameters_.Workspace = request->Workspace;
    else
      TakeLoadRequest(*request);
    const std::string name = *parameters_.Workspace;
    LogInfo("Attempting to load workspace '" + name + "'");

    // The log-in's values of a load completed after its start: the completion's, the saved
    // binding's and the request's into the parameters, then the log-in's start parameters (false,
    // said, when the client certificate cannot be read). A load that ends before its start brings
    // them too, as it would have read them before.
    auto bringLogIn = [&](WorkspaceInitializationParams* login) {
      complete(*request);
      TakeLoadRequest(*request);
      return login == nullptr || SetLogInParameters(*login);
    };
    WorkspaceDesc desc;
    WorkspaceInitializationParams params;
    if (logInLater) {
      if (!ReadWorkspaceDesc(desc)) {
        bringLogIn(nullptr);
        return LoadWorkspaceResult(ResultCode::InvalidParameters, "Failed to setup workspace");
      }
      params = StartParameters();
      params.LogInLater = true;
    } else if (!SetupWorkspaceDescAndParams(desc, params, request->InitializationProfile)) {
      return LoadWorkspaceResult(ResultCode::InvalidParameters, "Failed to setup workspace");
    }
    params.ReconcileOnStart = request->AutoReconcile;

    auto workspace = std::make_shared<Workspace>();
    workspace->AddLoginAttemptedHandler([this] {
      { std::lock_guard guard(stateLock_); }
      stateChanged_.notify_all();
    });
    const TavrinResult started = workspace->Initialize(desc, std::move(params));
    if (!started.Succeeded()) {
      // Nothing was started: there is no workspace to keep.
      WorkspaceInitializationParams login;
      if (logInLater && !bringLogIn(&login))
        return LoadWorkspaceResult(ResultCode::InvalidParameters, "Failed to setup workspace");
      LogError("Workspace '" + name + "' did not start: " + started.ToString());
      return LoadWorkspaceResult(started.Code, started.Msg);
    }
    {
      std::lock_guard guard(stateLock_);
      workspace_ = workspace;
      ++loadGeneration_;
    }
    if (logInLater) {
      // The log-in's thread would first register the records' types: done here, while the
      // workspace loads and before the saved binding's reading (which may wait for OpenSSL's
      // tables), its link is set up at once.
      RegisterAllJsonTypes();
      // A load that ends here ends as it would have before the start: with no workspace loaded.
      WorkspaceInitializationParams login;
      bool ready = false;
      try {
        ready = bringLogIn(&login);
      } catch (...) {
        UnloadWorkspace();
        throw;
      }
      if (!ready) {
        UnloadWorkspace();
        return LoadWorkspaceResult(ResultCode::InvalidParameters, "Failed to setup workspace");
      }
      workspace->SetLogIn(login);
    }
    const TavrinResult connected = WaitForWorkspaceToConnect(workspace, cancel);
    if (cancel.IsCancellationRequested()) return LoadCancelled();
    if (!connected.Succeeded())
      return LoadWorkspaceResult(connected.Code, ErrorCodeTranslator::GetMessage(connected.Code));

    LogInfo("Loaded and initialized workspace '" + name + "'");
    // The canceller cancels a refresh that runs; the result tells that it was cut short.
    if (request->RefreshAfterLoad) WaitForRequestToProcess(workspace, std::make_shared<RequestRefreshWorkspace>());
    if (cancel.IsCancellationRequested()) return LoadCancelled();
    const WorkspaceDesc settings = workspace->Settings();
    if (loginKey_) {
      auto save = [this, name, endpoint = parameters_.ServerAddress.value_or(std::string()),
                   user = parameters_.Username.value_or(std::string()), key = *loginKey_,
                   mustTrust = parameters_.ServerMustProvideTrustedCertificate,
                   reference = parameters_.CertReference.value_or(CertificateReference()),
                   serverName = settings.ServerName, serverGuid = settings.ServerGUID,
                   thumbprint = parameters_.ServerCertificateSha256Thumbprint] {
        if (!Utils::SaveLogInTokenUnlessFresh(endpoint, user, key, mustTrust, &reference, serverName, serverGuid,
                                              thumbprint))
          LogWarn("The login binding of workspace '" + name + "' was not saved");
      };
      if (saveBindingAlongside_) {
        std::lock_guard guard(bindingSaveLock_);
        bindingSave_ = std::async(std::launch::async, std::move(save));
      } else {
        save();
      }
    }
    LoadWorkspaceResult result(ResultCode::Ok);
    auto& description = *result.Description;
    description.Name = settings.Name;
    description.WorkspacePath = settings.WorkspacePath;
    description.ServerName = settings.ServerName;
    description.ServerGUID = settings.ServerGUID;
    description.Username = settings.Username;
    for (const auto& link : workspace->Model().CopyListOfRepositoryLinks()) {
      auto entry = std::make_shared<LoadWorkspaceResult::RepositoryLinkDesc>();
      entry->UID = std::to_string(link->UID());
      entry->WorkspacePath = link->WorkspacePath();
      entry->Repository = link->Repository();
      entry->Branch = link->Branch();
      description.RepositoryLinks->push_back(std::move(entry));
    }
    return result;
  } catch (const std::exception& e) {
    LogError(std::string("Exception while loading workspace: ") + e.what());
    return LoadWorkspaceResult(ResultCode::Exception, e.what());
  }
}

bool WorkspaceHelper::CanReuseLoadedWorkspace(const LoadWorkspaceRequest* request) const {
  if (!LoadedWorkspace() || !request || !NotBlank(request->Workspace)) return false;
  if (!SameIgnoringCase(request->Workspace, parameters_.Workspace)) return false;
  if (NotBlank(request->ServerAddress) && !SameIgnoringCase(request->ServerAddress, parameters_.ServerAddress))
    return false;
  if (NotBlank(request->Username) && !SameIgnoringCase(request->Username, parameters_.Username)) return false;
  if (request->ServerMustProvideTrustedCertificate != parameters_.ServerMustProvideTrustedCertificate) return false;
  if (NotBlank(request->ServerCertificateSha256Thumbprint) &&
      !SameIgnoringCase(request->ServerCertificateSha256Thumbprint, parameters_.ServerCertificateSha256Thumbprint))
    return false;
  if (NotBlank(request->Password) && request->Password != parameters_.Password) return false;
  const CertificateReference held = parameters_.CertReference.value_or(CertificateReference());
  if (NotBlank(request->ClientCertificateThumbprint) &&
      (held.CertificateSource != CertificateReference::Source::Store ||
       !SameIgnoringCase(request->ClientCertificateThumbprint, held.CertificateStoreThumbprint)))
    return false;
  if (NotBlank(request->ClientCertificatePFX)) {
    if (held.CertificateSource != CertificateReference::Source::File ||
        !SameIgnoringCase(request->ClientCertificatePFX, held.CertificateFileLocation))
      return false;
    if (NotBlank(request->ClientCertificatePFXPwd) && request->ClientCertificatePFXPwd != held.CertificateFilePassword)
      return false;
  }
  return true;
}

void WorkspaceHelper::WaitForBindingSave() {
  std::future<void> save;
  {
    std::lock_guard guard(bindingSaveLock_);
    save = std::move(bindingSave_);
  }
  if (save.valid()) save.wait();
}

std::string WorkspaceHelper::UnloadWorkspace() {
  std::shared_ptr<Workspace> workspace;
  {
    std::lock_guard guard(stateLock_);
    workspace.swap(workspace_);
    if (workspace) ++loadGeneration_;
  }
  stateChanged_.notify_all();  // a wait on the old workspace ends now
  if (workspace) {
    workspace->Shutdown();
    LogInfo("Unloaded workspace '" + parameters_.Workspace.value_or(std::string()) + "'");
  }
  WaitForBindingSave();
  return SerializeReply(TavrinResult(ResultCode::Ok));
}

// ---- Status ----

std::optional<WorkspaceHelper::WorkspaceStatusDetails> WorkspaceHelper::GetWorkspaceStatusDetails() const {
  auto workspace = LoadedWorkspace();
  if (!workspace) return std::nullopt;
  auto status = workspace->GetCurrentRequestStatus();
  if (!status) return std::nullopt;
  WorkspaceStatusDetails details;
  details.Status = std::move(status);
  details.AdditionalInfo = workspace->GetCurrentRequestStatusAdditionalInfo().value_or(std::string());
  details.BytesReceived =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, workspace->GetCurrentRequestTotalBytesReceived()));
  details.BytesSent =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, workspace->GetCurrentRequestTotalBytesSent()));
  return details;
}

std::int64_t WorkspaceHelper::GetNumFailedWorkspaceGlobalMutexAcquisitions() const {
  auto workspace = LoadedWorkspace();
  return workspace ? workspace->MutexFailureCount() : 0;
}

// ---- Requests ----

const std::vector<WorkspaceHelper::HandlerEntry>& WorkspaceHelper::HandlerTable() {
  using W = WorkspaceHelper;
  static const std::vector<HandlerEntry> table = {
      {"Save", &W::ProcessSave},
      {"MarkForAdd", &W::ProcessMarkForAdd},
      {"MarkForEdit", &W::ProcessMarkForEdit},
      {"MarkForDelete", &W::ProcessMarkForDelete},
      {"Move", &W::ProcessMove},
      {"Revert", &W::ProcessRevert},
      {"Sync", &W::ProcessSyncToRevision},
      {"CleanWorkspace", &W::ProcessCleanWorkspace},
      {"RefreshWorkspace", &W::ProcessRefreshWorkspace},
      {"ReconcileStatus", &W::ProcessReconcileStatus},
      {"ListOps", &W::ProcessListOps},
      {"UpdateStatus", &W::ProcessUpdateStatus},
      {"EditWorkspace", &W::ProcessEditWorkspace},
      // Workspace change lists and submit (WorkspaceHelperChangeLists.cpp).
      {"CreateChangelist", &W::ProcessCreateChangelist},
      {"DeleteChangelist", &W::ProcessDeleteChangelist},
      {"EditChangelist", &W::ProcessEditChangelist},
      {"ShowChangelist", &W::ProcessShowChangelist},
      {"ListChangelists", &W::ProcessListChangelists},
      {"MoveToChangelist", &W::ProcessMoveToChangelist},
      {"SubmitWorkspaceChangelist", &W::ProcessSubmitWorkspaceChangelist},
      {"SubmitWorkspaceFiles", &W::ProcessSubmitWorkspaceFiles},
      // History and revisions (WorkspaceHelperHistory.cpp).
      {"GetHistory", &W::ProcessGetHistory},
      {"ShowRevision", &W::ProcessShowRevision},
      {"UndoRevision", &W::ProcessUndoRevision},
      {"UpdateChangelistsStatus", &W::ProcessUpdateChangelistsStatus},
      {"StashChangelist", &W::ProcessStashChangelist},
      {"ListStashes", &W::ProcessListStashes},
      {"EditStash", &W::ProcessEditStash},
      {"DeleteStash", &W::ProcessDeleteStash},
      {"RetrieveStash", &W::ProcessRetrieveStash},
      {"ListChangeListAttachments", &W::ProcessListChangeListAttachments},
      {"UploadChangeListAttachment", &W::ProcessUploadChangeListAttachment},
      {"DownloadChangeListAttachment", &W::ProcessDownloadChangeListAttachment},
      {"DeleteChangeListAttachment", &W::ProcessDeleteChangeListAttachment},
      {"ListWorkspaceChangeListAttachments", &W::ProcessListWorkspaceChangeListAttachments},
      {"UploadWorkspaceChangeListAttachment", &W::ProcessUploadWorkspaceChangeListAttachment},
      {"DownloadWorkspaceChangeListAttachment", &W::ProcessDownloadWorkspaceChangeListAttachment},
      {"DeleteWorkspaceChangeListAttachment", &W::ProcessDeleteWorkspaceChangeListAttachment},
      {"ListStashAttachments", &W::ProcessListStashAttachments},
      {"UploadStashAttachment", &W::ProcessUploadStashAttachment},
      {"DownloadStashAttachment", &W::ProcessDownloadStashAttachment},
      {"DeleteStashAttachment", &W::ProcessDeleteStashAttachment},
  };
  return table;
}

const std::vector<std::string>& WorkspaceHelper::RequestNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& entry : HandlerTable()) out.emplace_back(entry.Name);
    return out;
  }();
  return names;
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessRequest(std::string_view name, std::string_view payload) {
  LogInfo("ProcessRequest " + std::string(name) + "!");
  if (!LoadedWorkspace()) {
    LogError("Workspace not loaded!");
    return NotLoaded();
  }
  const HandlerEntry* found = nullptr;
  for (const auto& entry : HandlerTable())
    if (name == entry.Name) {
      found = &entry;
      break;
    }
  ResultPtr result;
  if (!found) {
    LogError("Invalid request: " + std::string(name));
    result = std::make_shared<TavrinResult>(ResultCode::Failed, "unknown request: " + std::string(name));
  } else {
    result = (this->*(found->Run))(payload);
    if (!result) result = std::make_shared<TavrinResult>(ResultCode::Failed);
  }
  // A failure without a text of its own says at least what its code means.
  const TavrinResult& returned = *result;
  if (!result->Succeeded() && typeid(returned) == typeid(TavrinResult) && (!result->Msg || IsBlank(*result->Msg)) &&
      (!result->MsgKey || IsBlank(*result->MsgKey))) {
    std::string text = ErrorCodeTranslator::GetLocalizedMessage(result->Code, "en-US");
    if (text.rfind("Result_", 0) == 0) text = ErrorCodeTranslator::GetMessage(result->Code);  // no text: its name
    result = std::make_shared<TavrinResult>(result->Code, std::move(text));
  }
  LogInfo("ProcessRequest result: " + result->ToString());
  return result;
}

std::vector<std::string> WorkspaceHelper::TakeWorkspaceNotices() {
  const auto workspace = LoadedWorkspace();
  return workspace ? workspace->TakeNotices() : std::vector<std::string>();
}

WorkspaceHelper::ResultPtr WorkspaceHelper::NotLoaded() {
  return std::make_shared<TavrinResult>(ResultCode::Failed, "Workspace not loaded.");
}

std::shared_ptr<TavrinResult> WorkspaceHelper::Refuse(std::string message) {
  return std::make_shared<TavrinResult>(ResultCode::InvalidParameters, std::move(message));
}

WorkspaceHelper::ResultPtr WorkspaceHelper::AwaitResult(const std::shared_ptr<Workspace>& workspace,
                                                        const std::shared_ptr<Request>& request) {
  const ResultPtr result = WaitForRequestToProcess(workspace, request);
  return result ? result : std::make_shared<TavrinResult>(ResultCode::Failed);
}

WorkspaceHelper::ResultPtr WorkspaceHelper::WaitForRequestToProcess(const std::shared_ptr<Workspace>& workspace,
                                                                    const std::shared_ptr<Request>& request) {
  if (!workspace || !request) return nullptr;
  const CompletionWatch watch = WatchCompletion(request);
  workspace->AddRequest(request);
  return AwaitRequest(workspace, watch);
}

WorkspaceHelper::ResultPtr WorkspaceHelper::WaitForQueuedRequest(const std::shared_ptr<Workspace>& workspace,
                                                                 const CompletionWatch& watch) {
  if (!workspace || !watch.request) return nullptr;
  return AwaitRequest(workspace, watch);
}

WorkspaceHelper::CompletionWatch WorkspaceHelper::WatchCompletion(std::shared_ptr<Request> request) {
  // The completion, a login attempt, the worker's end and an unload wake the wait. The request
  // reports Completed only after all its handlers ran: this one records that the completion has
  // begun, under the state lock, and the wait it wakes then waits for the others to finish. A
  // handler added once the completion has begun would not run: it is added before the request
  // can be queued.
  CompletionWatch watch{std::move(request), std::make_shared<bool>(false)};
  if (watch.request)
    watch.request->AddCompletedHandler([this, completing = watch.completing](Request&) {
      {
        std::lock_guard guard(stateLock_);
        *completing = true;
      }
      stateChanged_.notify_all();
    });
  return watch;
}

WorkspaceHelper::WaitTicker::WaitTicker(std::chrono::milliseconds interval, std::function<void()> tick)
    : interval_(std::max(interval, std::chrono::milliseconds(1))),
      tick_(std::move(tick)),
      next_(std::chrono::steady_clock::now() + interval_),
      previous_(t_waitTicker) {
  t_waitTicker = this;
}

WorkspaceHelper::WaitTicker::~WaitTicker() { t_waitTicker = previous_; }

std::chrono::steady_clock::time_point WorkspaceHelper::NextWake() {
  const auto bound = std::chrono::steady_clock::now() + kSafetyWake;
  const WaitTicker* ticker = t_waitTicker;
  return ticker && ticker->next_ < bound ? ticker->next_ : bound;
}

void WorkspaceHelper::TickIfDue() {
  WaitTicker* ticker = t_waitTicker;
  if (!ticker) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < ticker->next_) return;
  ticker->next_ = now + ticker->interval_;
  if (ticker->tick_) ticker->tick_();
}

WorkspaceHelper::ResultPtr WorkspaceHelper::AwaitRequest(const std::shared_ptr<Workspace>& workspace,
                                                         const CompletionWatch& watch) {
  const std::shared_ptr<Request>& request = watch.request;
  const std::shared_ptr<bool>& completing = watch.completing;
  std::unique_lock lock(stateLock_);
  for (;;) {
    if (*completing) {
      lock.unlock();
      // Rounded up: a wait of less than a millisecond to the next tick does not spin.
      while (!request->WaitForCompleted(
          std::chrono::ceil<std::chrono::milliseconds>(NextWake() - std::chrono::steady_clock::now()))) {
        TickIfDue();
      }
      break;
    }
    // A request the worker has started is waited for to its end: a log-in that fails while it
    // runs is its own (a submit whose answer was lost logs in again to ask how it ended), and
    // only the request knows what became of its work.
    if (workspace->Session().FailedLoginCount() >= 1 && !request->InProgress() && !request->Completed()) {
      // Only the wait ends: the request stays queued and the worker may still run it later.
      auto notLoggedIn = std::make_shared<TavrinResult>(ResultCode::UserNotLoggedIn);
      request->SetResult(notLoggedIn);
      return notLoggedIn;
    }
    const bool unloaded = workspace_ != workspace;
    if (unloaded || workspace->IsTerminating()) {
      // The workspace was unloaded (or replaced), or its worker stops: the request may never run.
      lock.unlock();
      if (request->Completed()) break;
      const std::string message = unloaded ? "The workspace was unloaded before the request completed."
                                           : "The workspace stopped before the request completed.";
      LogError(message);
      return std::make_shared<TavrinResult>(ResultCode::Failed, message);
    }
    if (request->Completed()) break;
    if (stateChanged_.wait_until(lock, NextWake()) == std::cv_status::timeout && t_waitTicker) {
      lock.unlock();
      TickIfDue();
      lock.lock();
    }
  }
  return request->Result();
}

}  // namespace tavrin
