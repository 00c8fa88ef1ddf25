/*
 * Runs a file server that hosts files from a local folder and keeps three logged-in links to the
 * main server, for requests, pulls and server commands. Initialize checks the settings, locks and
 * loads the folder, starts the listener and then a worker thread, which logs in and loops until
 * Shutdown. Commands arriving on the callback link either register push and pull contracts with
 * the host or raise flags that the worker picks up on its next pass. Separate locks guard the
 * persisted status, the links, the handlers and the refresh flag, and handlers are called with
 * none of these held.
 */
#include "FileServer/TavrinFileServer.h"

#include <filesystem>
#include <tuple>

#include "Client/TavrinClient.h"
#include "Common/Localization/DiagTextId.h"
#include "Common/ThreadWorker.h"
#include "Common/base/Version.h"
#include "Common/crypto/Base64.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/RelativePath.h"
#include "Common/files/UtilsFiles.h"
#include "Common/net/UtilsEndpoints.h"
#include "Common/text/Text.h"
#include "TavrinSCM/RegisterJsonTypes.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/admin/ServerQueries.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"

namespace tavrin {

namespace {

// Sends a completion report that the client has no operation for (that of a stash push, or one
// without repository and branch) over a logged-in client's link and reads its reply as TResult: the record itself, or
// its code when the server answered with a plain result. Failed when nothing usable came back.
template <class TResult>
TResult SendToServer(TavrinClient& client, std::shared_ptr<const TavrinRequest> request) {
  // A link that is missing or closed gives UserNotLoggedIn without sending, so a caller can tell
  // it from Failed, which means a request went out and no usable record came back.
  const TcpConnection::Ptr link = client.Connection();
  if (!link || !client.IsConnectionOpened()) return TResult(ResultCode::UserNotLoggedIn);
  const std::string kind = RequestTypeName(request->GetRequestType());
  std::shared_ptr<json::Record> reply = link->SendRequest(request, TavrinClient::kRequestTimeoutMilliseconds);
  // The exact type is tried first. When TResult is TavrinResult itself this cast already matches,
  // and the conversion below is not reached.
  if (auto* typed = dynamic_cast<TResult*>(reply.get())) return *typed;
  if (auto* plain = dynamic_cast<TavrinResult*>(reply.get())) {
    // Just the code and message carry over from a plain result; the other fields of the record
    // keep what its constructor gave them.
    TResult converted(plain->Code);
    converted.Msg = plain->Msg;
    return converted;
  }
  // A null reply also lands here, since dynamic_cast of a null pointer yields null in both tests
  // above.
  client.LogResult(2, "Request " + kind + " got no usable reply from the server.");
  return TResult(ResultCode::Failed);
}

// The file server whose worker runs on this thread (Shutdown never joins its own worker).
thread_local const TavrinFileServer* tRunningWorker = nullptr;

}  // namespace

TavrinFileServer::TavrinFileServer() : nextReconnect_(std::chrono::steady_clock::now()) {}

// The worker thread works on this object through a captured pointer, so it has to be joined before
// the members are destroyed.
TavrinFileServer::~TavrinFileServer() { Shutdown(); }

std::string TavrinFileServer::StatusName(FSConnectionStatus status) {
  switch (status) {
    case FSConnectionStatus::Disconnected:
      return "Disconnected";
    case FSConnectionStatus::Connecting:
      return "Connecting";
    case FSConnectionStatus::Connected:
      return "Connected";
    case FSConnectionStatus::FailedToInitialize:
      return "FailedToInitialize";
    case FSConnectionStatus::FailedToConnect:
      return "FailedToConnect";
  }
  // Reached for a number that matches no enumerator: a status cast from 42 gives "42" rather than
  // an empty text.
  return std::to_string(static_cast<std::int32_t>(status));
}

// ---- Start-up -------------------------------------------------------------------------------------

bool TavrinFileServer::Initialize(InitParams params) {
  // A call on an initialized server returns false before it touches anything. The flag stays set
  // when a later step fails, so that Shutdown still performs its cleanup.
  if (initialized_) return false;
  initialized_ = true;
  RegisterAllJsonTypes();
  params_ = std::move(params);
  {
    std::lock_guard guard(progressLock_);
    lastProgress_.clear();
  }
  ReportInitProgress("Preparing file server base path");

  // The root ends in a slash because file names are appended to it directly. With BaseFolder
  // "D:\data" and Name "fs1" it becomes "D:/data/fs1/" after the loop.
  std::string root = params_.BaseFolder + "/" + params_.Name + "/";
  for (char& c : root)
    if (c == '\\') c = '/';
  root_ = root;
  // The same key goes to the host and, through RegisterFS, to the server on each renewal of the
  // callback link, so it must not change while the host is running.
  key_ = Crypto::GenerateTavrinKey(Base64::Encode(Crypto::GenerateIV()));
  logger_ = &LogManager::GetLogger("[FS][" + params_.Name + "]");

  std::string reason;
  // The name becomes a folder under the base path, so it has to be a valid single path component.
  // Nothing has been created on disk yet at this point; that starts in StartHosting.
  if (!PathComponent::Make(params_.Name, &reason)) {
    logger_->Error("The file server name '" + PrintablePathText(params_.Name) + "' cannot name its folder: " + reason);
    SetConnectionStatus(FSConnectionStatus::FailedToInitialize);
    return false;
  }
  // A blank thumbprint counts as none, so it is stored as nullopt below and not compared with a
  // certificate later.
  const bool pinned = !TavrinRequest::Validation::IsBlank(params_.ExpectedServerSha256Thumbprint);
  // One of three ways to verify the server must exist: a certificate that has to be trusted, a
  // pinned thumbprint, or a callback that approves the certificate presented. With none of them a
  // login could not be verified, so start-up ends before any network use.
  if (!params_.MustTrustServer && !pinned && !params_.ApproveServer) {
    logger_->Error(
        "The file server needs the server's certificate thumbprint, or a server certificate that chains "
        "to a trusted root, to log in to its server.");
    SetConnectionStatus(FSConnectionStatus::FailedToInitialize);
    return false;
  }
  {
    std::lock_guard guard(statusLock_);
    serverThumbprint_ = pinned ? params_.ExpectedServerSha256Thumbprint : std::nullopt;
  }
  // StartHosting can fail with the folder already locked and the host already created, so both are
  // undone here. The worker has not been started yet and needs no stop.
  if (!StartHosting()) {
    if (host_) host_->Stop();
    rootLock_.Unlock();
    SetConnectionStatus(FSConnectionStatus::FailedToInitialize);
    return false;
  }
  ReportInitProgress("Starting file server worker thread");
  // Started last, because the worker uses the root, key, host and own endpoint set up above. A
  // true result means that the worker is running, not that the login succeeded; that outcome
  // arrives as a status change to Connected or FailedToConnect.
  worker_ = std::thread([this] { ThreadUpdate(); });
  return true;
}

bool TavrinFileServer::StartHosting() {
  {
    std::lock_guard guard(statusLock_);
    // Starts from an empty status so that a new folder, or a state file that cannot be read,
    // leaves a usable one under the configured name.
    fileServerStatus_ = FileServerStatus();
    fileServerStatus_.Name = params_.Name;
  }
  FileServerHost::Params hostParams;
  hostParams.RootFolder = root_;
  hostParams.BindAddress = params_.BindAddress;
  hostParams.Certificate = params_.Certificate;
  hostParams.Key = key_;
  hostParams.Limits = params_.Limits;
  hostParams.Reporter = [this](std::shared_ptr<const TavrinRequest> report) {
    return ReportToServer(std::move(report));
  };

  std::string host;
  int port = -1;
  // Port 0 is accepted and 65536 is not. A bad endpoint is only remembered here, with 0 as a
  // placeholder port, and is reported after the folder has been prepared, before the listener
  // would start.
  const bool endpointParsed = Utils::ParseEndpoint(params_.OwnEndpoint, host, port) && port >= 0 && port <= 65535;
  hostParams.Port = endpointParsed ? port : 0;
  host_ = std::make_unique<FileServerHost>(*logger_, std::move(hostParams));
  // Pulls: a secondary file server holds a pull back until it has the change list it requires.
  host_->PullContracts().SetWaitCheck([this](const FileServerPullContractRequest& c) -> std::optional<float> {
    const std::string server = c.ServerName.value_or(""), repository = c.Repository.value_or("");
    // Returning nullopt lets the pull go ahead; a number holds it back and tells the progress so
    // far. For a secondary with RequiredCLID 120, a latest available 118 returns the progress,
    // while 120 or more returns nullopt.
    if (GetRepositoryAccess(server, repository) != FileServerAccess::Secondary) return std::nullopt;
    if (GetLatestAvailableCLIDFromBranch(server, repository, c.Branch.value_or("")) >= c.RequiredCLID)
      return std::nullopt;
    return SyncProgress(repository, c.Branch.value_or(""));  // synchronisation (FileServerSync.cpp)
  });

  // The root is locked before anything in it is read: a second file server on it stops here.
  std::error_code error;
  const bool exists = std::filesystem::is_directory(root_, error);
  // This call overwrites the error left by the directory test, so the check below sees the outcome
  // of the creation when the folder did not exist.
  if (!exists) std::filesystem::create_directories(root_, error);
  std::string lockError = error ? error.message() : std::string();
  if (!error)
    rootLock_.Lock(root_, std::string(FileServerDepot::kLockFileName), std::chrono::milliseconds(0), lockError);
  // Covers both failures: after a directory error the lock was not attempted, and otherwise
  // another holder may have it, as the wait is zero milliseconds. The message from either case is
  // in lockError.
  if (!rootLock_.IsLocked()) {
    logger_->Error("The file server folder '" + root_ + "' cannot be prepared: " + lockError);
    return false;
  }
  // A folder created just now has no state or depot to read, so loading and scanning apply to one
  // that was already there.
  if (exists) {
    ReportInitProgress("Loading existing file server state");
    LoadFileServerStatus();
    ReportInitProgress("Scanning existing files: 0 files");
    const std::int64_t count = host_->ScanDepot([this](const std::string& text) { ReportInitProgress(text); });
    ReportInitProgress("Scanning existing files: " + std::to_string(count) + " files");
  }
  if (!endpointParsed) {
    logger_->Error("The file server's own endpoint '" + params_.OwnEndpoint + "' is not \"host:port\".");
    return false;
  }
  ReportInitProgress("Starting file server TCP listener");
  // Comes after the state is loaded and the depot is scanned, so clients cannot connect to a host
  // that does not know its files yet.
  if (!host_->StartListener()) return false;
  {
    std::lock_guard guard(endpointLock_);
    // With port 0 the listener's actual port is known only after it has started. "myhost:0" with a
    // listener on 50123 becomes "myhost:50123", which RegisterFS later announces to the server.
    ownEndpoint_ = port == 0 ? host + ":" + std::to_string(host_->Port()) : params_.OwnEndpoint;
  }
  ReportInitProgress("File server host started");
  return true;
}

void TavrinFileServer::ReportInitProgress(const std::string& text) {
  // Blank texts are dropped, and so is a text equal to the one reported just before it. The same
  // text can appear again after a different one.
  if (!params_.Progress || TavrinRequest::Validation::IsBlank(text)) return;
  {
    std::lock_guard guard(progressLock_);
    if (text == lastProgress_) return;
    lastProgress_ = text;
  }
  // Called after the lock is released, so a slow callback, or one that leads to another report,
  // does not block on progressLock_.
  params_.Progress(text);
}

std::string TavrinFileServer::OwnEndpoint() const {
  std::lock_guard guard(endpointLock_);
  return ownEndpoint_;
}

// Gives 0 before StartHosting has created the host.
std::int32_t TavrinFileServer::ListeningPort() const { return host_ ? host_->Port() : 0; }

// ---- Status and events ----------------------------------------------------------------------------

void TavrinFileServer::SetConnectionStatus(FSConnectionStatus status) {
  // The exchange returns the previous value in one atomic step, so setting the same status twice
  // notifies once, even when two threads do it.
  if (status_.exchange(status) == status) return;
  std::vector<StatusChangedHandler> handlers;
  {
    // The handlers are copied and then called without the lock, so a handler may add or remove
    // handlers itself. One removed by another thread in the meantime may still receive this
    // change.
    std::lock_guard guard(handlerLock_);
    for (const auto& [id, handler] : statusHandlers_) handlers.push_back(handler);
  }
  // Handlers run on the thread that changed the status, which is usually the worker. A slow
  // handler therefore delays reconnects and synchronisation.
  for (const auto& handler : handlers) handler(status);
  if (logger_)
    LogManager::Write(
        logger_->Name(), LogManager::kInfo,
        LogManager::AotLog::Format("File server '{0}' status changed to {1}", params_.Name, StatusName(status)));
}

int TavrinFileServer::AddStatusHandler(StatusChangedHandler handler) {
  std::lock_guard guard(handlerLock_);
  // Both handler lists draw from one id counter, so an id is unique across them. Passing it to the
  // remove method of the other list removes nothing.
  statusHandlers_.emplace_back(nextHandlerId_, std::move(handler));
  return nextHandlerId_++;
}

void TavrinFileServer::RemoveStatusHandler(int id) {
  std::lock_guard guard(handlerLock_);
  std::erase_if(statusHandlers_, [id](const auto& entry) { return entry.first == id; });
}

int TavrinFileServer::AddSyncStatusHandler(SyncStatusChangedHandler handler) {
  std::lock_guard guard(handlerLock_);
  syncHandlers_.emplace_back(nextHandlerId_, std::move(handler));
  return nextHandlerId_++;
}

void TavrinFileServer::RemoveSyncStatusHandler(int id) {
  std::lock_guard guard(handlerLock_);
  std::erase_if(syncHandlers_, [id](const auto& entry) { return entry.first == id; });
}

void TavrinFileServer::RaiseSyncStatus(const std::string& text) {
  std::vector<SyncStatusChangedHandler> handlers;
  {
    std::lock_guard guard(handlerLock_);
    for (const auto& [id, handler] : syncHandlers_) handlers.push_back(handler);
  }
  for (const auto& handler : handlers) handler(text);
}

// ---- "fs.json" ------------------------------------------------------------------------------------

void TavrinFileServer::LoadFileServerStatus() {
  const std::string path = root_ + std::string(FileServerStatus::FileName);
  std::unique_ptr<FileServerStatus> loaded;
  try {
    // Read before statusLock_ is taken, so file access does not hold up readers. When loading
    // throws or yields nothing, the fresh status from StartHosting stays in place.
    loaded = Utils::LoadAndDeserializeFromFile<FileServerStatus>(path, std::nullopt, false);
  } catch (const std::exception& e) {
    logger_->Warn("The file server state '" + path +
                  "' cannot be read; a fresh one is used: " + LogManager::ExceptionText(e));
  }
  std::lock_guard guard(statusLock_);
  if (!loaded) return;
  fileServerStatus_ = std::move(*loaded);
  // The configured name wins over the one stored in the file.
  fileServerStatus_.Name = params_.Name;
  // A state file may lack these maps; creating them empty spares later code a missing-value case.
  if (!fileServerStatus_.Servers) fileServerStatus_.Servers.emplace();
  if (!fileServerStatus_.FSEndpointBindings) fileServerStatus_.FSEndpointBindings.emplace();
}

// The caller must hold statusLock_, as UpdateFSBindings and RenewTavrinClients do. The method
// takes no lock itself, and the status must not change while it is being serialized.
void TavrinFileServer::SaveFileServerStatus() {
  // Saved safely (a temporary file synced and renamed): a crash never leaves a torn "fs.json".
  const std::string path = root_ + std::string(FileServerStatus::FileName);
  if (!Utils::SerializeAndSaveToFile(fileServerStatus_, path, std::nullopt, true))
    logger_->Error("The file server state could not be saved to '" + path + "'.");
}

OrderedMap<std::string, std::string> TavrinFileServer::GetCurrentFSBindings() const {
  std::lock_guard guard(statusLock_);
  return fileServerStatus_.FSEndpointBindings.value_or(OrderedMap<std::string, std::string>());
}

void TavrinFileServer::UpdateFSBindings(OrderedMap<std::string, std::string> bindings) {
  std::lock_guard guard(statusLock_);
  // Replaces the whole map instead of merging, so bindings absent from the argument disappear, and
  // the result is saved under the same lock.
  fileServerStatus_.FSEndpointBindings = std::move(bindings);
  SaveFileServerStatus();
}

FileServerAccess TavrinFileServer::GetRepositoryAccess(const std::string& server, const std::string& repository) const {
  std::lock_guard guard(statusLock_);
  return fileServerStatus_.GetRepositoryAccess(server, repository);
}

std::uint64_t TavrinFileServer::GetLatestAvailableCLIDFromBranch(const std::string& server,
                                                                 const std::string& repository,
                                                                 const std::string& branch) const {
  std::lock_guard guard(statusLock_);
  return fileServerStatus_.GetLatestAvailableCLID(server, repository, branch);
}

// Returns a copy taken under the lock: a consistent snapshot that does not follow later changes.
TavrinFileServer::FileServerStatus TavrinFileServer::CurrentFileServerStatus() const {
  std::lock_guard guard(statusLock_);
  return fileServerStatus_;
}

std::optional<FileServerDatabase> TavrinFileServer::ReceivedFileServerDatabase() const {
  std::lock_guard guard(statusLock_);
  // The separate flag tells a database that has not arrived yet from one that arrived empty.
  if (!fileServerDatabaseReceived_) return std::nullopt;
  return fileServerDatabase_;
}

std::optional<std::string> TavrinFileServer::ServerSha256Thumbprint() const {
  std::lock_guard guard(statusLock_);
  return serverThumbprint_;
}

// ---- Links to the server --------------------------------------------------------------------------

std::unique_ptr<TavrinClient> TavrinFileServer::LoggedInClient(const std::string& suffix) {
  const std::optional<std::string> pinned = ServerSha256Thumbprint();
  const bool isPinned = !TavrinRequest::Validation::IsBlank(pinned);
  // Trust on first use: only the first link of the first log-in asks, and only with no pinned
  // thumbprint or one that the server does not present; the approved one is pinned from then on.
  const TavrinClient::ServerApprovalCallback approve =
      firstLoginDone_ || params_.MustTrustServer ? nullptr : params_.ApproveServer;
  auto logIn = [&](const std::optional<std::string>& expected, const TavrinClient::ServerApprovalCallback& ask) {
    auto client = std::make_unique<TavrinClient>();
    client->Initialize(params_.Name + suffix, params_.ServerEndpoint);
    TavrinResult login =
        client->Login(params_.Name, Crypto::GenerateTavrinKey(params_.Password), params_.MustTrustServer,
                      params_.Certificate, nullptr, CancellationToken(), kLoginTimeoutMilliseconds, expected, ask);
    // A failed client is released at once, but the pair still carries the login result, whose code
    // decides whether a second attempt is made.
    if (!login.Succeeded()) client->Release();
    return std::make_pair(std::move(client), login);
  };
  auto [client, login] = logIn(pinned, isPinned ? nullptr : approve);
  // A retry needs a pinned thumbprint that the server did not match and an approval callback that
  // is still allowed. Other failures, such as a timeout, are not retried here, and after the first
  // login a changed certificate simply fails.
  if (!login.Succeeded() && login.Code == ResultCode::InvalidServerCertificate && isPinned && approve) {
    logger_->Warn(
        "The server does not present the certificate pinned for it; the host is asked about the one it "
        "presents.");
    std::tie(client, login) = logIn(std::nullopt, approve);
  }
  if (!login.Succeeded()) return nullptr;
  if (const auto& approved = client->ApprovedServerThumbprint()) {
    std::lock_guard guard(statusLock_);
    // Storing the approved thumbprint here makes the next LoggedInClient call see it as pinned.
    // When the first link is approved, the pull and callback links then log in against that same
    // certificate.
    serverThumbprint_ = approved;
  }
  return std::move(client);  // a structured binding is not moved from implicitly
}

bool TavrinFileServer::RenewCallbackClient(std::unique_ptr<TavrinClient>& callback) {
  callback = LoggedInClient("(FSCallback)");
  if (!callback) return false;
  // RegisterFS tells the server where this file server listens and with which key, so the listener
  // must be running and OwnEndpoint set. On failure the client stays in the caller's pointer, and
  // the caller releases it.
  const RegisterFSResult registered = callback->RegisterFS(OwnEndpoint(), key_);
  if (!registered.Succeeded()) {
    DiagLogExtensions::DiagError(*logger_, DiagTextId::TavrinFileServer_Log_FailedToRenewCallbackConnectionWithServer);
    return false;
  }
  callback->Connection()->OnCommandReceived.Set(
      [this](const TcpConnection::Ptr& link, std::shared_ptr<json::Record> command) {
        OnServerCommandReceived(link, std::move(command));
      });
  DiagLogExtensions::DiagInfo(*logger_, DiagTextId::TavrinFileServer_Log_RenewedCallbackConnectionWithServer);
  return true;
}

// Builds a complete new set of links and publishes it only once all checks have passed. A failure
// releases what was opened, schedules the next attempt and leaves the status at Connecting, which
// the worker turns into Disconnected on its next pass.
bool TavrinFileServer::RenewTavrinClients() {
  SetConnectionStatus(FSConnectionStatus::Connecting);
  DestroyTavrinClients();
  auto fail = [this](std::unique_ptr<TavrinClient>* clients, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      if (clients[i]) clients[i]->Release();
    nextReconnect_ = std::chrono::steady_clock::now() + kReconnectDelay;
    return false;
  };
  std::unique_ptr<TavrinClient> clients[3];
  clients[0] = LoggedInClient("(FSUser)");
  if (!clients[0]) return fail(clients, 3);
  clients[1] = LoggedInClient("(Pull)");
  if (!clients[1]) return fail(clients, 3);
  if (!RenewCallbackClient(clients[2])) return fail(clients, 3);
  const GetServerInfoResult info = clients[0]->GetServerInfo();
  // The name is required because it is the key under which this server's entry is kept in the
  // status.
  if (!info.Succeeded() || !info.Name) return fail(clients, 3);
  if (!Version::IsClientCompatibleWithServer(&Version::Current(), info.Version ? &*info.Version : nullptr)) {
    logger_->Error("The server's version is not compatible with this file server.");
    return fail(clients, 3);
  }
  {
    // All three links are moved in under one lock, so ReportToServer and the connection check see
    // either the whole new set or none of it.
    std::lock_guard guard(clientLock_);
    userClient_ = std::move(clients[0]);
    pullClient_ = std::move(clients[1]);
    callbackClient_ = std::move(clients[2]);
  }
  {
    std::lock_guard guard(statusLock_);
    serverName_ = *info.Name;
    if (!fileServerStatus_.Servers) fileServerStatus_.Servers.emplace();
    // An entry from an earlier run is kept with its recorded state; only a server seen for the
    // first time gets a new one and a save.
    if (!fileServerStatus_.Servers->contains(serverName_)) {
      FileServerServerStatus server;
      server.Name = serverName_;
      (*fileServerStatus_.Servers)[serverName_] = std::move(server);
      SaveFileServerStatus();
    }
  }
  RefreshFromServer();
  UpdateServerBackupData();  // backup mirror (FileServerBackup.cpp)
  // If a link dropped during the refresh, Connected is not announced although the method returns
  // true. The worker then sees the closed link, sets Disconnected and renews once the delay has
  // passed.
  if (AreAllTavrinClientConnectionsOpened()) SetConnectionStatus(FSConnectionStatus::Connected);
  return true;
}

void TavrinFileServer::DestroyTavrinClients() {
  std::unique_ptr<TavrinClient> user;
  std::unique_ptr<TavrinClient> pull;
  std::unique_ptr<TavrinClient> callback;
  {
    // The links are taken out under the lock and released after it, so other threads find null
    // pointers instead of half-closed clients and do not wait for the release.
    std::lock_guard guard(clientLock_);
    user = std::move(userClient_);
    pull = std::move(pullClient_);
    callback = std::move(callbackClient_);
  }
  for (auto* client : {&user, &pull, &callback})
    if (*client) (*client)->Release();
  // Every teardown pushes the next attempt back by kReconnectDelay, including the one at the start
  // of a renewal, so a link lost soon after login does not cause a tight reconnect loop.
  nextReconnect_ = std::chrono::steady_clock::now() + kReconnectDelay;
}

bool TavrinFileServer::AreAllTavrinClientConnectionsOpened() const {
  std::lock_guard guard(clientLock_);
  return userClient_ && pullClient_ && callbackClient_ && userClient_->IsConnectionOpened() &&
         pullClient_->IsConnectionOpened() && callbackClient_->IsConnectionOpened();
}

TavrinResult TavrinFileServer::ReportToServer(std::shared_ptr<const TavrinRequest> report) {
  // Held during the whole request, so DestroyTavrinClients cannot take the client away while it is
  // in use. The price is that reports go out one at a time and a teardown waits for the current
  // one.
  std::lock_guard guard(clientLock_);
  if (!userClient_) return TavrinResult(ResultCode::UserNotLoggedIn);
  // A contract of a stash may name no repository or branch: that report travels as it is.
  const auto* completion = dynamic_cast<const FileTransferContractCompletionRequest*>(report.get());
  if (completion && completion->RepositoryName && completion->BranchName)
    return userClient_->FileTransferContractCompletion(*completion->RepositoryName, *completion->BranchName,
                                                       completion->ContractId, completion->StashId,
                                                       completion->ResultCode, completion->MD5s);
  return SendToServer<TavrinResult>(*userClient_, std::move(report));
}

// ---- Server commands ------------------------------------------------------------------------------

void TavrinFileServer::OnServerCommandReceived(const TcpConnection::Ptr& link, std::shared_ptr<json::Record> command) {
  if (!command) return;
  // Logged before the type is examined, so a command that matches no branch below leaves a trace
  // even though it gets no answer.
  LogManager::Write(logger_->Name(), LogManager::kInfo,
                    "OnServerCommandReceived: " + FileServerHost::RecordTypeName(*command));
  if (auto event = std::dynamic_pointer_cast<FileServerEvent>(command)) {
    OnFileServerEvent(event->EventName.value_or(std::string()));
  } else if (auto push = std::dynamic_pointer_cast<FileServerPushContractRequest>(command)) {
    // The outcome of the registration goes back on the link that the command came from, as a
    // command of its own.
    link->SendCommand(std::make_shared<TavrinResult>(host_->PushContracts().RegisterContract(*push)));
  } else if (auto pull = std::dynamic_pointer_cast<FileServerPullContractRequest>(command)) {
    link->SendCommand(std::make_shared<TavrinResult>(host_->PullContracts().RegisterContract(pull)));
  }
}

void TavrinFileServer::OnFileServerEvent(const std::string& eventName) {
  // New revisions and new repositories call for a synchronisation pass; changes of the file-server
  // database and of the rules for a refresh of the repository list and bindings.
  if (eventName == FileServerEventNames::NewRevisionsAvailable ||
      eventName == FileServerEventNames::RepositoryCreated) {
    // Only a flag is set here, and the worker does the actual work. RepositoryCreated matches both
    // conditions and so asks for a synchronisation and a refresh.
    syncFlag_ = true;
  }
  if (eventName == FileServerEventNames::FSDBChanged || eventName == FileServerEventNames::UDBChanged ||
      eventName == FileServerEventNames::RulesChanged || eventName == FileServerEventNames::RepositoryCreated) {
    std::lock_guard guard(refreshLock_);
    refreshFlag_ = true;
  }
}

// ---- Worker -------------------------------------------------------------------------------------

// RefreshFromServer and SynchronizationPass: FileServerSync.cpp.

void TavrinFileServer::WaitForNextPass() {
  std::unique_lock guard(wakeLock_);
  // The predicate tests stop_ alone, so a sync or refresh flag does not end the wait early; it is
  // noticed after at most kPassInterval. Testing stop_ before sleeping also covers a stop that
  // came before the wait began.
  wake_.wait_for(guard, kPassInterval, [this] { return stop_.load(); });
}

void TavrinFileServer::ThreadUpdate() {
  SetCurrentThreadName("FS-" + params_.Name);
  // Lets Shutdown recognise a call made from a handler on this thread, where joining would mean
  // the thread waiting for itself.
  tRunningWorker = this;
  ReportInitProgress("Connecting and authenticating with Tavrin server");
  // Only a first login that fails stops the file server (one that succeeds reports Connected itself).
  // Links that drop right after it succeeded (the server went away in between) are the loop's to
  // renew, as any later loss is.
  const bool firstLogin = RenewTavrinClients();
  firstLoginDone_ = true;
  if (firstLogin) {
    ReportInitProgress("File server registered and connected");
  } else {
    // With stop_ set, the loop below is skipped and the clean-up after it still runs.
    // FailedToConnect is set after the teardown and survives the final status check.
    stop_ = true;
    DestroyTavrinClients();
    SetConnectionStatus(FSConnectionStatus::FailedToConnect);
  }
  while (!stop_) {
    if (!AreAllTavrinClientConnectionsOpened()) SetConnectionStatus(FSConnectionStatus::Disconnected);
    // A renewal that succeeds sets Connected within this pass, so the refresh and synchronisation
    // checks below can act on it at once.
    if (status_ == FSConnectionStatus::Disconnected && std::chrono::steady_clock::now() >= nextReconnect_)
      RenewTavrinClients();
    bool refresh = false;
    {
      std::lock_guard guard(refreshLock_);
      // Takes and clears the flag in one step, so an event that arrives during the refresh sets it
      // again for the next pass. A request taken while disconnected is covered by the refresh that
      // a renewal performs.
      std::swap(refresh, refreshFlag_);
    }
    if (refresh && status_ == FSConnectionStatus::Connected && !stop_) {
      RefreshFromServer();
      UpdateServerBackupData();  // backup mirror (FileServerBackup.cpp)
    }
    // The flag is cleared only when connected, because the status is tested first. A request made
    // while disconnected stays pending until a later pass.
    if (status_ == FSConnectionStatus::Connected && syncFlag_.exchange(false)) SynchronizationPass();
    // Contracts expire on each pass whether or not the server is connected, so they do not pile up
    // during an outage.
    host_->PushContracts().ExpireContracts();
    host_->PullContracts().ExpireContracts();
    WaitForNextPass();
  }
  DestroyTavrinClients();
  host_->Stop();
  const FSConnectionStatus status = status_.load();
  // The two failure states are kept as the final status so that the owner can see why the server
  // ended; any other state ends as Disconnected.
  if (status != FSConnectionStatus::FailedToInitialize && status != FSConnectionStatus::FailedToConnect)
    SetConnectionStatus(FSConnectionStatus::Disconnected);
}

void TavrinFileServer::Shutdown() {
  if (!initialized_) return;
  if (logger_) DiagLogExtensions::DiagInfo(*logger_, DiagTextId::TavrinServer_Log_ShutdownInitiated);
  {
    // Setting stop_ under wakeLock_ keeps the change from falling between the worker's test and
    // its sleep, where the notification would be missed and a full interval lost.
    std::lock_guard guard(wakeLock_);
    stop_ = true;
  }
  wake_.notify_all();
  // From a status handler on the worker: the worker ends by itself once the handler has returned
  // (it stops the links and the listener on its way out); the owner's Shutdown waits for it.
  if (tRunningWorker == this) return;
  if (worker_.joinable()) worker_.join();
  // Needed when no worker was started because Initialize failed; otherwise the worker has already
  // stopped the host on its way out.
  if (host_) host_->Stop();
  // The folder is unlocked after the worker and host have ended, so a second file server cannot
  // open it while this one still uses its files.
  rootLock_.Unlock();
  if (logger_) DiagLogExtensions::DiagInfo(*logger_, DiagTextId::TavrinServer_Log_ShutdownCompleted);
  initialized_ = false;
}

}  // namespace tavrin
