// The controller's core: start-up, the request queue and its worker, the connection gate, the
// dispatch by request type, the data accessors and the shutdown.
#include "UI/Controller/TavrinDC.h"

#include "Client/TavrinClient.h"
#include "Common/ThreadWorker.h"
#include "Common/files/UtilsFiles.h"
#include "Common/oidc/OIDCSessionStore.h"
#include "Common/text/Text.h"
#include "UI/Controller/ToolDetection.h"

namespace tavrin {

namespace {

// Holds a plain pointer and owns nothing: whoever registers a controller keeps it alive, and the
// destructor takes it out again.
std::atomic<TavrinDC*> g_instance{nullptr};

// Upper limit on how long the idle worker sleeps, so that retired workspaces are looked after even
// when no request arrives.
constexpr auto kIdleWait = std::chrono::milliseconds(500);
// A set Cancel flag wakes nobody, so the wait for an answer looks at it at this interval: a
// cancelled connect is noticed within about 100 ms.
constexpr auto kQuestionPoll = std::chrono::milliseconds(100);

}  // namespace

std::string TavrinDC::RequestConnect::GetStatus() const {
  // A saved login takes precedence even when it has no endpoint: the text then gets an empty
  // string, not Server.
  const std::string endpoint = SavedLogin ? SavedLogin->Endpoint.value_or("") : Server;
  return Text::Get(UserTextId::TavrinDC_Status_ConnectingToEndpoint, endpoint);
}

std::string TavrinDC::RequestGetOpenIdConnectConfiguration::GetStatus() const {
  return Text::Get(UserTextId::TavrinDC_Status_GettingOpenIdConnectConfiguration);
}

std::string TavrinDC::RequestUpdateOpenIdConnectConfiguration::GetStatus() const {
  return Text::Get(UserTextId::TavrinDC_Status_UpdatingOpenIdConnectConfiguration);
}

TavrinDC::TavrinDC(UIDispatcher* dispatcher, ControllerViews* views) : dispatcher_(dispatcher), views_(views) {}

TavrinDC::~TavrinDC() {
  // The worker uses this object's members, so it must be joined before they are destroyed. With no
  // request to keep, everything still queued is cancelled.
  if (worker_.joinable()) StopWorker(nullptr);
  // Clears the global pointer only if it still names this object; another controller registered
  // meanwhile stays. The exchange overwrites its first argument on failure, hence the local copy.
  TavrinDC* self = this;
  g_instance.compare_exchange_strong(self, nullptr);
}

TavrinDC* TavrinDC::Instance() { return g_instance.load(); }
void TavrinDC::SetInstance(TavrinDC* controller) { g_instance = controller; }

void TavrinDC::Initialize(bool temporary) {
  appDataPath_ = Utils::GetApplicationDataPath();
  settingsPath_ = appDataPath_ + "TavrinDC.json";
  logInTokenPath_ = appDataPath_ + "token";
  oidcSessionPath_ = appDataPath_ + "oidc.session";
  // The log comes before the settings, because loading them already writes to it; isTemporary_ is
  // also set first, since LoadConfiguration reads it.
  LogManager::Configure(appDataPath_ + "logs/TavrinDC.log", true);
  log_ = &LogManager::GetLogger("[client]");
  DiagLogExtensions::DiagInfo(log_, DiagTextId::TavrinDC_Log_Start);
  isTemporary_ = temporary;
  LoadConfiguration();
  worker_ = std::thread([this] {
    SetCurrentThreadName("TavrinDC");
    ThreadUpdate();
  });
  if (!temporary) {
    if (auto token = Utils::LoadAndDeserializeFromProtectedFile<LogInToken>(logInTokenPath_)) {
      // The worker is already running here and shares this state, so even start-up code has to
      // take the lock.
      std::lock_guard guard(stateLock_);
      savedLogInToken_ = std::move(*token);
    }
    OIDCSessionStore::Shared().LoadFromFile(oidcSessionPath_);
  }
}

void TavrinDC::LoadConfiguration() {
  settings_ = Configuration::Load(settingsPath_, log_);
  if (settings_) {
    DiagLogExtensions::DiagInfo(log_, DiagTextId::TavrinDC_Log_LoadedConfigurationFile);
    return;
  }
  settings_ = std::make_unique<Configuration>();
  // DiffTools returns a copy, so the detected tools have to be handed back through SetDiffTools.
  DiffMergeTools tools = settings_->DiffTools();
  AutoDetectDiffTools(tools);
  settings_->SetDiffTools(std::move(tools));  // no file yet: nothing is written
  settings_->SetFilePath(settingsPath_);
  // A temporary controller does not create the file here; its default settings start out in memory
  // only.
  if (!isTemporary_) settings_->Save();
  DiagLogExtensions::DiagInfo(log_, DiagTextId::TavrinDC_Log_CreatedConfigurationFile);
}

void TavrinDC::AddRequest(std::shared_ptr<Request> request) {
  if (!request) return;
  {
    std::lock_guard guard(queueLock_);
    requestQueue_.push_back(std::move(request));
    // Set under the same lock as the push: a notification sent while the worker is not waiting
    // would otherwise be lost, and the request would sit until the idle wait ran out.
    wakeSet_ = true;
  }
  wake_.notify_one();
}

// Each round takes one request, or sleeps when there is none. Quitting is considered only once the
// queue is empty, so requests queued before the stop are still processed, cancelled or not.
void TavrinDC::ThreadUpdate() {
  for (;;) {
    std::shared_ptr<Request> request;
    {
      std::unique_lock lock(queueLock_);
      if (!requestQueue_.empty()) {
        request = std::move(requestQueue_.front());
        requestQueue_.pop_front();
        // Published in the same locked section as the removal, so StopWorker finds each request
        // either in the queue or here and cannot miss one in between.
        current_ = request;
      } else if (quitRequested_) {
        break;
      } else {
        wake_.wait_for(lock, kIdleWait, [this] { return wakeSet_; });
        wakeSet_ = false;
      }
    }
    if (request) {
      // Runs without queueLock_, so other threads can queue requests and StopWorker can set Cancel
      // while a handler is busy.
      ProcessRequest(request);
      std::lock_guard guard(queueLock_);
      current_.reset();
    }
    ReapRetiredWorkspaces(false);
  }
  ReapRetiredWorkspaces(true);
  // The client belongs to the worker, so it is released on this thread, after the last request has
  // run.
  if (client_) client_->Release();
}

void TavrinDC::ProcessRequest(const std::shared_ptr<Request>& request) {
  request->MarkInProgress();
  const std::int32_t type = request->TypeCode();
  // Only connect and shutdown make sense without a connection. Anything else, even a disconnect
  // (type 1), ends with UserNotLoggedIn and never reaches its handler.
  if (type != RequestConnect::kType && type != RequestShutdown::kType && !isConnected_) {
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_NotLoggedIn);
    request->SetResult(std::make_shared<TavrinResult>(ResultCode::UserNotLoggedIn));
  } else {
    try {
      // A null result means that there is nothing to store here; the request still completes
      // below.
      if (ResultPtr result = Dispatch(*request)) request->SetResult(std::move(result));
    } catch (const std::exception& e) {
      // A handler reports through results; anything else ends that request, not the worker.
      log_->Error("The request " + std::to_string(type) + " failed: " + LogManager::ExceptionText(e));
      request->SetResult(std::make_shared<TavrinResult>(ResultCode::Exception, std::string(e.what())));
    }
  }
  request->Complete();
}

TavrinDC::ResultPtr TavrinDC::Dispatch(Request& request) {
  switch (request.TypeCode()) {
    case RequestConnect::kType:
      // The type number alone does not prove the record's class, since DeskClientRequest accepts
      // any number. A mismatch is ignored instead of being cast blindly.
      if (auto* connect = dynamic_cast<RequestConnect*>(&request)) return ProcessRequestConnect(*connect);
      return nullptr;
    case RequestDisconnect::kType:
      ProcessRequestDisconnect();
      return nullptr;
    // This number has no record type, hence the literal.
    case 2:
      RefreshServerInfo(nullptr);
      return nullptr;
    case RequestGetUserDatabase::kType:
      ProcessRequestGetUserDatabase();
      return nullptr;
    case RequestCheckVersion::kType:
      return nullptr;
    case RequestReloadWorkspace::kType:
      if (auto* reload = dynamic_cast<RequestReloadWorkspace*>(&request)) ProcessRequestReloadWorkspace(*reload);
      return nullptr;
    case RequestShutdown::kType:
      ProcessRequestShutdown(request);
      return nullptr;
    default:
      return ProcessAdministration(request);
  }
}

void TavrinDC::Shutdown() {
  // The joinable test comes first, so a call before Initialize does not use up the one-time flag.
  if (!worker_.joinable() || shutdownStarted_.exchange(true)) return;
  auto request = std::make_shared<RequestShutdown>();
  // Queued before StopWorker raises quitRequested_, so it runs after the requests already waiting
  // and before the worker ends.
  AddRequest(request);
  if (views_) views_->ShowRequestProgress(nullptr, request);
  StopWorker(request.get());
  DiagLogExtensions::DiagInfo(log_, DiagTextId::TavrinDC_Log_Shutdown);
}

void TavrinDC::StopWorker(const Request* keep) {
  std::shared_ptr<TrustQuestion> question;
  {
    std::lock_guard guard(queueLock_);
    quitRequested_ = true;
    wakeSet_ = true;
    // What waits on the user or the network ends now: a connect that is queued or signing in, a
    // trust question that is open. The other requests still run (each bounded by its reply wait).
    for (auto& queued : requestQueue_)
      if (queued.get() != keep) queued->Cancel = true;
    if (current_) current_->Cancel = true;
    question = pendingQuestion_;
  }
  // Withdrawn after queueLock_ is released: the window's handler runs on this thread, and one that
  // called AddRequest would deadlock on the lock.
  if (question) question->Withdraw();
  wake_.notify_all();
  worker_.join();
}

TavrinDC::TrustOnFirstUseCallback TavrinDC::MakeTrustOnFirstUseCallback(OwnerWindow owner,
                                                                        const std::string& endpoint) {
  return [this, owner, endpoint](const std::string& thumbprint) {
    return AskTrustOnFirstUse(owner, endpoint, thumbprint);
  };
}

// Runs on the worker and blocks it until the question is answered or withdrawn. The window is
// opened by the user-interface thread, so that thread must not be waiting for the worker without
// first withdrawing the question.
bool TavrinDC::AskTrustOnFirstUse(OwnerWindow owner, const std::string& endpoint, const std::string& thumbprint) {
  if (!views_ || !dispatcher_) return false;
  auto question = std::make_shared<TrustQuestion>(endpoint, thumbprint);
  std::shared_ptr<Request> asking;
  {
    std::lock_guard guard(queueLock_);
    // Checked in the same locked section that publishes the question: either the stop is seen
    // here, or StopWorker finds the question and withdraws it.
    if (quitRequested_) return false;
    pendingQuestion_ = question;
    asking = current_;
  }
  ControllerViews* views = views_;
  // The posted call may run after this method has returned, so it shares ownership of the question
  // and does not capture the controller. A question withdrawn by then is not shown.
  dispatcher_->Post([views, owner, question] {
    if (!question->IsWithdrawn()) views->AskTrustOnFirstUse(owner, question);
  });
  std::optional<bool> answer;
  while (!(answer = question->WaitFor(kQuestionPoll))) {
    // Closing the connect's progress dialog cancels the question too.
    if (asking && asking->Cancel) question->Withdraw();
  }
  {
    std::lock_guard guard(queueLock_);
    pendingQuestion_.reset();
  }
  return *answer;
}

// ---- Data ----

std::shared_ptr<const UserDatabase> TavrinDC::GetUserDatabase() const {
  // The lock covers only the copying of the pointer. Records are replaced whole, so a caller keeps
  // a consistent snapshot while a newer one is put in place.
  std::lock_guard guard(dataLock_);
  return userDatabase_;
}

std::shared_ptr<const FileServerDatabase> TavrinDC::GetFSDatabase() const {
  std::lock_guard guard(dataLock_);
  return fsDatabase_;
}

std::shared_ptr<const ServerRules> TavrinDC::GetServerRules() const {
  std::lock_guard guard(dataLock_);
  return serverRules_;
}

std::shared_ptr<const GetServerInfoResult> TavrinDC::ServerInfo() const {
  std::lock_guard guard(stateLock_);
  return serverInfo_;
}

std::vector<std::pair<std::string, std::vector<std::string>>> TavrinDC::RepositoryBranches() const {
  std::lock_guard guard(stateLock_);
  // Copies the whole list under the lock, so callers can iterate over it while the worker
  // refreshes the original.
  return repositoryBranches_;
}

std::optional<LogInToken> TavrinDC::SavedLogInToken() const {
  std::lock_guard guard(stateLock_);
  return savedLogInToken_;
}

std::optional<std::string> TavrinDC::ServerEndpoint() const {
  // Each accessor locks on its own, so values read by two calls, such as the endpoint and the user
  // name, may straddle a reconnect.
  std::lock_guard guard(stateLock_);
  return serverEndpoint_;
}

std::optional<std::string> TavrinDC::UserName() const {
  std::lock_guard guard(stateLock_);
  return userName_;
}

std::optional<std::string> TavrinDC::LoginName() const {
  std::lock_guard guard(stateLock_);
  return loginName_;
}

std::optional<std::string> TavrinDC::ServerName() const {
  std::lock_guard guard(stateLock_);
  return serverName_;
}

std::optional<std::string> TavrinDC::ServerGUID() const {
  std::lock_guard guard(stateLock_);
  return serverGuid_;
}

std::optional<std::string> TavrinDC::ServerCertificateSha256Thumbprint() const {
  std::lock_guard guard(stateLock_);
  return serverThumbprint_;
}

void TavrinDC::SetOidcOptionsHook(std::function<void(OIDCTokenAcquireOptions&)> hook) {
  std::lock_guard guard(stateLock_);
  // One hook is held at a time; a second call replaces the first.
  oidcOptionsHook_ = std::move(hook);
}

}  // namespace tavrin
