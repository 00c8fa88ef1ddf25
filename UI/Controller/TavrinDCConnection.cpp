// Connecting and leaving: Connect and the automatic connection on the user-interface thread; the
// connect (0), disconnect (1), server-information (2) and user-database (3) handlers on the worker.
#include <chrono>

#include "Client/ServerReachability.h"
#include "Client/TavrinClient.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsFiles.h"
#include "Common/oidc/OIDCSessionStore.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"
#include "UI/Controller/TavrinDC.h"

namespace tavrin {

namespace {

// Watches a connect's cancel flag while its log-in runs and cancels the log-in when it is set.
class CancelWatcher {
 public:
  // The thread starts in the constructor's body, when the other members are already built, so Run
  // can use the lock and the source straight away.
  explicit CancelWatcher(const Request& request) : request_(request) {
    thread_ = std::thread([this] { Run(); });
  }
  // Joins the thread, so it cannot outlive the request it refers to, even when the log-in throws.
  ~CancelWatcher() { Stop(); }
  CancellationToken Token() const { return source_.Token(); }
  void Stop() {
    {
      // Set under the lock so that the change cannot fall between Run's check and its wait, where
      // the notification would be lost.
      std::lock_guard guard(lock_);
      stopped_ = true;
    }
    // Ends a running wait at once; otherwise the log-in's return would be held up for as much as
    // 100 ms.
    changed_.notify_all();
    // Joined after the lock is released, because Run needs the lock to wake and leave. The test
    // makes a second Stop harmless.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(lock_);
    while (!stopped_) {
      // The cancel flag is polled, as setting it does not signal this condition; hence the short
      // wait below.
      if (request_.Cancel) {
        source_.Cancel();
        return;
      }
      // Gives up the lock while waiting. An early wake does no harm, since the loop tests both
      // flags again.
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }

  const Request& request_;
  CancellationSource source_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::thread thread_;
};

// A log-in that never reached its server says so, with the address and the reason, in place of
// its bare code; one that reached it (a refused password, a wrong certificate) stays as it is.
TavrinResult ExplainUnreachedServer(TavrinResult login, const std::string& endpoint) {
  std::string reason;
  // The order matters: the server is probed only for a connection failure, so a refused password
  // costs no extra attempt. The probe also fills in the reason. If the server answers now, the
  // original reply is kept.
  if (!ServerReachability::IsConnectionFailure(login) || ServerReachability::CanReachServer(endpoint, reason))
    return login;
  // Only the message changes; the code stays, so callers that test it see no difference.
  login.MsgKey = "TavrinDC_Error_CannotReachServer_Format";
  login.MsgArgs = TextArguments{endpoint, reason};
  return login;
}

}  // namespace

// ---- User-interface thread ----

std::shared_ptr<TavrinDC::RequestConnect> TavrinDC::Connect(
    const std::string& server, const std::string& user, const std::string& password, bool mustProvideTrustedCertificate,
    const std::optional<CertificateReference>& clientCertificate, const std::optional<std::string>& serverThumbprint,
    const std::optional<LogInToken>& savedLogin, bool showProgress, OwnerWindow owner,
    TrustOnFirstUseCallback trustOnFirstUse) {
  // Queued ahead of the connect, so that the old session is taken down before the new one starts.
  if (isConnected_) AddRequest(std::make_shared<RequestDisconnect>());
  auto request = std::make_shared<RequestConnect>();
  // When this is set, the worker takes its values from the token and ignores server, user,
  // password, thumbprint and certificate in the record.
  request->SavedLogin = savedLogin;
  request->Server = server;
  request->User = user;
  request->Password = password;
  request->ServerThumbprint = serverThumbprint;
  request->ClientCertificate = clientCertificate;
  request->TrustOnFirstUse = std::move(trustOnFirstUse);
  request->MustProvideTrustedCertificate = mustProvideTrustedCertificate;
  // Added only when the fields are filled in, because the worker may pick the record up at once.
  AddRequest(request);
  if (showProgress && views_) views_->ShowRequestProgress(owner, request);
  return request;
}

void TavrinDC::AutoConnectIfPossible(OwnerWindow owner) {
  std::optional<LogInToken> token = SavedLogInToken();
  if (settings_->AutoConnect() && token && token->IsValidNow()) {
    TrustOnFirstUseCallback callback;
    // The user is asked about the certificate only when the token holds no thumbprint to compare
    // with.
    if (IsBlank(token->ServerCertificateSha256Thumbprint.value_or("")))
      callback = MakeTrustOnFirstUseCallback(owner, token->Endpoint.value_or(""));
    // The blank arguments are not used: the token supplies the values.
    Connect({}, {}, {}, false, std::nullopt, std::nullopt, token, true, owner, std::move(callback));
    return;
  }
  {
    // Reached when automatic connection is off, or the token is missing or expired. The lock ends
    // before the dialog opens, so the window does not hold up other users of this state.
    std::lock_guard guard(stateLock_);
    savedLogInToken_.reset();
  }
  if (views_) views_->OpenConnectionDialog(owner);
}

bool TavrinDC::BringUpConnectWindowIfNotConnected(OwnerWindow owner) {
  // False means already connected. True means there was no connection, even if there are no views
  // to open a dialog.
  if (isConnected_) return false;
  if (views_) views_->OpenConnectionDialog(owner);
  return true;
}

// ---- Worker ----

void TavrinDC::CreateTavrinClient(const std::string& endpoint) {
  // The link of an earlier connect that did not complete is closed, not left open.
  if (client_) client_->Release();
  // A new client per attempt, so no state of an earlier link carries over.
  client_ = std::make_unique<TavrinClient>();
  client_->Initialize("TavrinDC", endpoint);
}

// Common end of a failed or cancelled attempt: closes the link but keeps the client object. A
// cancelled one passes a null result and false, so no failure is announced.
TavrinDC::ResultPtr TavrinDC::ConnectFailed(ResultPtr result, bool raiseFailed) {
  isConnected_ = false;
  if (client_) client_->Release();
  if (raiseFailed) OnFailedToConnect.Raise();
  return result;
}

TavrinDC::ResultPtr TavrinDC::ProcessRequestConnect(RequestConnect& request) {
  // 1. The connection values.
  std::string endpoint, loginName;
  std::optional<TavrinKey> key;
  std::optional<CertificateReference> reference;
  bool mustTrust = false;
  std::optional<std::string> thumbprint;
  if (request.SavedLogin) {
    const LogInToken& token = *request.SavedLogin;
    endpoint = token.Endpoint.value_or("");
    loginName = token.User.value_or("");
    // Needs loginName, which is set just above. If decryption gives nothing, key stays empty and
    // the log-in goes out with a default key.
    if (auto decrypted = Crypto::DecryptObjectAs<TavrinKey>(token.k, Crypto::GenerateTavrinKey(loginName), true))
      key = *decrypted;
    mustTrust = token.ServerMustProvideTrustedCertificate;
    thumbprint = token.ServerCertificateSha256Thumbprint;
    reference = Utils::DecryptForThisMachine(token.ClientCertificate);
  } else {
    endpoint = request.Server;
    loginName = request.User;
    key = Crypto::GenerateTavrinKey(request.Password);
    thumbprint = request.ServerThumbprint;
    reference = request.ClientCertificate;
    mustTrust = request.MustProvideTrustedCertificate;
  }
  {
    // Written under one lock, so that readers do not see the new endpoint with the old user. The
    // user name is cleared because it is known only once the user database arrives.
    std::lock_guard guard(stateLock_);
    serverEndpoint_ = endpoint;
    loginName_ = loginName;
    userKey_ = key;
    serverMustProvideTrustedCertificate_ = mustTrust;
    serverThumbprint_ = thumbprint;
    clientCertificateReference_ = reference;
    userName_.reset();
  }
  isAdmin_ = false;

  // 2-3. The client and its certificate.
  CreateTavrinClient(endpoint);
  X509Certificate certificate;
  if (reference && reference->CertificateSource != CertificateReference::Source::None) {
    certificate = reference->LoadX509Certificate();
    if (!certificate) {
      DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_FailedToLoadCertificate,
                                   reference->LoadError.value_or(""));
      isConnected_ = false;
      // The result names the file or thumbprint and why, for the window that shows it.
      return std::make_shared<TavrinResult>(ResultCode::InvalidCertificate, reference->LoadError);
    }
  } else {
    // Without a chosen certificate a new self-signed one is made, so the log-in has a certificate
    // to present in both cases.
    certificate = Crypto::GenerateSelfSignedCertificate();
  }
  {
    std::lock_guard guard(stateLock_);
    clientCertificate_ = certificate;
  }

  // 4-9. The log-in, cancelled within 100 ms of the request's cancel flag.
  request.OverrideStatusMessage(true, Text::Get(UserTextId::TavrinDC_Status_ConnectingToEndpoint, endpoint),
                                std::nullopt);
  std::function<void(OIDCTokenAcquireOptions&)> optionsHook;
  {
    // Copied under the lock, so the hook can later run without holding it.
    std::lock_guard guard(stateLock_);
    optionsHook = oidcOptionsHook_;
  }
  TavrinClient::OIDCTokenAcquireHandler tokenHandler =
      [this, &request, loginName, optionsHook](const OIDCChallenge& challenge, const OIDCTokenAcquireContext& context,
                                               const CancellationToken& cancel) -> std::optional<OIDCTokenResult> {
    request.OverrideStatusMessage(true, Text::Get(UserTextId::TavrinDC_Status_OidcLoginRequired),
                                  Text::Get(UserTextId::TavrinDC_Status_CompleteAuthenticationInBrowser));
    OIDCTokenAcquireOptions options;
    options.PromptMode = 1;
    options.LoginHint = loginName;
    options.AllowRefresh = context.CanRefreshSession;
    // The log pointer is copied so that the callback does not depend on this object.
    const LogManager::AotLog* log = log_;
    options.Log = [log](const std::string& line) { LogManager::Write(log->Name(), LogManager::kInfo, line); };
    // Runs last, so the hook can change any of the options set above.
    if (optionsHook) optionsHook(options);
    return OIDCTokenService::AcquireToken(loginName, &challenge, cancel, &options);
  };
  TavrinClient::ServerApprovalCallback approve;
  if (request.TrustOnFirstUse) {
    approve = [this, &request](const std::string& offered) {
      // The question is asked before taking the lock, since the answer may take long. Only an
      // accepted thumbprint is stored.
      if (!request.TrustOnFirstUse(offered)) return false;
      std::lock_guard guard(stateLock_);
      serverThumbprint_ = offered;
      return true;
    };
  }
  TavrinResult login;
  {
    // The block ends the watcher, and joins its thread, before the outcome is examined. Cancel is
    // then tested before the code, so even a log-in that succeeded is dropped if it was cancelled.
    CancelWatcher watcher(request);
    login = client_->Login(loginName, key.value_or(TavrinKey()), mustTrust, certificate, tokenHandler, watcher.Token(),
                           300000, thumbprint, approve);
  }

  // 10-11.
  if (request.Cancel) return ConnectFailed(nullptr, false);
  if (login.Code != ResultCode::Ok) {
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_ConnectionFailedResult, login.ToString());
    return ConnectFailed(std::make_shared<TavrinResult>(ExplainUnreachedServer(std::move(login), endpoint)), true);
  }

  // 12-14. Connected: the saved login and the sessions for the next start.
  isConnected_ = true;
  if (!isTemporary_) {
    // Read again instead of using the local value, as the approval callback may have stored a
    // thumbprint during the log-in.
    std::optional<std::string> pinned = ServerCertificateSha256Thumbprint();
    LogInToken token = Utils::CreateLogInToken(
        endpoint, loginName, key.value_or(TavrinKey()), mustTrust, reference ? &*reference : nullptr,
        DateTime::UtcNow().Ticks + LogInToken::kValidityTicks, std::nullopt, std::nullopt, pinned);
    // Written to disk before the token is moved into the member below, after which the local copy
    // is no longer usable.
    Utils::SerializeToProtectedFile(token, logInTokenPath_);
    {
      std::lock_guard guard(stateLock_);
      savedLogInToken_ = std::move(token);
    }
    OIDCSessionStore::Shared().SaveToFile(oidcSessionPath_);
  }

  // 15-19. The server's information and version.
  request.OverrideStatusMessage(true, Text::Get(UserTextId::TavrinDC_Status_Connected),
                                Text::Get(UserTextId::TavrinDC_Status_UpdatingServerInformation));
  auto info = std::make_shared<const GetServerInfoResult>(client_->GetServerInfo());
  {
    std::lock_guard guard(stateLock_);
    serverInfo_ = info;
  }
  // The request may have been cancelled during the call. The login saved above is kept; only the
  // connection is dropped.
  if (request.Cancel) return ConnectFailed(nullptr, false);
  if (info->Code != ResultCode::Ok) {
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_ConnectionFailedFailedToRetrieveServerInfo);
    return ConnectFailed(std::make_shared<TavrinResult>(ResultCode::Failed), true);
  }
  const Version client;
  // A server that reports no version is passed on as null, and logged as "null" if it is refused.
  if (!Version::IsClientCompatibleWithServer(&client, info->Version ? &*info->Version : nullptr)) {
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_ConnectVersionMismatchServerVersion,
                                 info->Version ? info->Version->ToString() : std::string("null"));
    return ConnectFailed(std::make_shared<TavrinResult>(ResultCode::IncompatibleVersion), true);
  }

  // 20-29.
  {
    std::lock_guard guard(stateLock_);
    serverName_ = info->Name;
    serverGuid_ = info->GUID;
  }
  if (!isTemporary_)
    settings_->SaveSuccessfulConnection(endpoint, loginName, mustTrust, reference ? &*reference : nullptr,
                                        ServerCertificateSha256Thumbprint());
  DiagLogExtensions::DiagInfo(log_, DiagTextId::TavrinDC_Log_ConnectedToServer, endpoint);
  // Passing the reply just received avoids asking for it again. The user database is then read
  // directly, not queued, so listeners of OnConnected are told after that attempt.
  RefreshServerInfo(info);
  ProcessRequestGetUserDatabase();
  OnConnected.Raise();
  LoadWorkspacesForServer(info->GUID.value_or(""));
  AddRequest(std::make_shared<RequestGetFSDatabase>());
  if (!isTemporary_ && ShouldCheckForNewVersion()) AddRequest(std::make_shared<RequestCheckVersion>());
  return nullptr;
}

// Compares both times as local ticks. With an offset of 120 minutes, 120 * 60 seconds' worth of
// ticks is added to the current UTC time.
bool TavrinDC::ShouldCheckForNewVersion() const {
  const DateTime next = settings_->NextVersionCheck();
  const std::int64_t utc = DateTime::UtcNow().Ticks;
  const std::int64_t localNow =
      utc + std::int64_t{DateTime::LocalOffsetMinutesAtUtc(utc)} * 60 * DateTime::TicksPerSecond;
  // Only a UTC time is shifted, with the offset valid at that moment, which daylight saving can
  // make differ from today's. Other kinds are taken as local already.
  const std::int64_t nextLocal =
      next.Kind == DateTimeKind::Utc
          ? next.Ticks + std::int64_t{DateTime::LocalOffsetMinutesAtUtc(next.Ticks)} * 60 * DateTime::TicksPerSecond
          : next.Ticks;
  return nextLocal < localNow;
}

void TavrinDC::ProcessRequestDisconnect() {
  // The link is closed first, but the client object is kept until the workspaces are unloaded.
  // Listeners hear of it last, when the state is cleared.
  if (isConnected_ && client_) client_->Release();
  UnloadWorkspaces();
  client_.reset();
  isConnected_ = false;
  {
    std::lock_guard guard(stateLock_);
    serverEndpoint_.reset();
    repositoryBranches_.clear();
  }
  OnDisconnected.Raise();
}

void TavrinDC::RefreshServerInfo(std::shared_ptr<const GetServerInfoResult> info) {
  // Null means fetch and store; a caller that passes a reply has stored it already. The lock is
  // taken after the server call and ends with this block.
  if (!info) {
    info = std::make_shared<const GetServerInfoResult>(client_->GetServerInfo());
    std::lock_guard guard(stateLock_);
    serverInfo_ = info;
  }
  if (info->Code != ResultCode::Ok) return;
  std::vector<std::pair<std::string, std::vector<std::string>>> branches;
  for (const std::string& name : info->RepositoryNames.value_or(std::vector<std::string>())) {
    // Added before the lookup, so a repository whose lookup fails is still listed, with no
    // branches. The list is built aside and swapped in whole.
    branches.emplace_back(name, std::vector<std::string>());
    GetRepositoryInfoResult repository = client_->GetRepositoryInfo(name);
    if (repository.Code == ResultCode::Ok && repository.BranchNames) branches.back().second = *repository.BranchNames;
  }
  {
    std::lock_guard guard(stateLock_);
    repositoryBranches_ = std::move(branches);
  }
  OnAvailableWorkspaceModified.Raise();
}

void TavrinDC::ProcessRequestGetUserDatabase() {
  // As with the file servers, a failed call or unreadable text leaves the stored database in place
  // and raises no event.
  GetUserDatabaseResult reply = client_->GetUserDatabase();
  if (reply.Code != ResultCode::Ok) {
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_FailedToUpdateUserDatabase);
    return;
  }
  std::shared_ptr<UserDatabase> database =
      Utils::DeserializeFromJsonString<UserDatabase>(reply.jsonUserDatabase.value_or(""));
  if (!database) {
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_FailedToDeserializeUserDatabase);
    return;
  }
  std::shared_ptr<const ServerRules> rules =
      Utils::DeserializeFromJsonString<ServerRules>(reply.jsonServerRules.value_or(""));
  database->Initialize();
  const std::string login = LoginName().value_or("");
  // The login name is tried first and the user's name second. The pointer refers into database,
  // which stays alive through this function.
  const User* user = database->FindUserByLoginName(login);
  if (!user) user = database->FindUserByName(login);
  {
    // dataLock_ is taken before stateLock_ here; code that needs both must keep this order or it
    // can deadlock. The database and its rules change together, and the event follows after both
    // locks are released.
    std::lock_guard guard(dataLock_);
    userDatabase_ = database;
    serverRules_ = rules;
    if (user) {
      {
        std::lock_guard state(stateLock_);
        userName_ = user->Name;
      }
      isAdmin_ = UserDatabase::IsUserAnAdmin(user);
      isTemporaryAdmin_ = false;
    } else {
      isAdmin_ = true;
      isTemporaryAdmin_ = true;
    }
  }
  DiagLogExtensions::DiagInfo(log_, DiagTextId::TavrinDC_Log_UpdatedUserDatabase);
  OnUserDatabaseUpdated.Raise();
}

}  // namespace tavrin
