/*
 * Runs the server's life on one worker thread: Initialize starts it, InitAsync prepares storage,
 * identifiers, certificate and listener in that order, and the loop in ThreadUpdate then processes
 * queued requests until the stop flag is set. ShutdownSequence follows the loop and also cleans up
 * after a failed start. Requests of the host take the same queue and block their caller until a
 * result is set. Separate locks cover status, lifecycle, queue, listener, identifiers and user
 * keys, so no single lock is held through a whole start or stop. The save methods report failure
 * by returning false, and the caller decides whether that matters.
 */
#include "Server/TavrinServer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "Common/ThreadWorker.h"
#include "Common/base/TavrinStringExtension.h"
#include "Common/crypto/Base64.h"
#include "Common/crypto/CertificateReference.h"
#include "Common/crypto/Crypto.h"
#include "Common/crypto/UtilsCertificates.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "Server/ClientSession.h"
#include "Server/transfer/ServerStashes.h"
#include "TavrinSCM/RegisterJsonTypes.h"
#include "TavrinSCM/admin/AdminRequests.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

// Passing one byte less than the zeroed buffer keeps the last byte 0, so the name is terminated
// even when gethostname cuts it. A failed call or an empty name gives "localhost".
std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "localhost";
  return name;
}

}  // namespace

const char* TavrinServer::StatusName(Status status) {
  switch (status) {
    case Status::Offline:
      return "Offline";
    case Status::Initializing:
      return "Initializing";
    case Status::ErrorInitializing:
      return "ErrorInitializing";
    case Status::Running:
      return "Running";
    case Status::ShuttingDown:
      return "ShuttingDown";
  }
  return "Unknown";
}

namespace {

std::shared_ptr<LoginThrottle> MakeLoginThrottle(const ServerLimits& limits) {
  // The values are positional and must keep the order of the throttle's parameters. With the
  // defaults the delay runs 250, 500, 1000, 2000, 4000 and, from the sixth failure, 8000 ms; the
  // 15 minutes of memory are passed as 900000 ms.
  return LoginThrottle::Create(
      {ServerSettings::kLoginDelayBase, ServerSettings::kLoginDelayCap,
       std::chrono::duration_cast<std::chrono::milliseconds>(ServerSettings::kLoginFailureMemory),
       ServerSettings::kLoginFailureSubjects, limits.MaxLoginAttemptsInFlight});
}

std::shared_ptr<ClientLinkQuota> MakeClientLinkQuota(const ServerLimits& limits) {
  // The third value is what remains for links that are not administrators': with the defaults
  // 16384 - 64 = 16320. A negative reservation counts as 0, since subtracting it would lift the
  // limit above MaxClientConnections.
  return ClientLinkQuota::Create({limits.MaxClientConnectionsPerAccount, limits.MaxClientConnectionsPerAddress,
                                  limits.MaxClientConnections - std::max(limits.AdministratorConnections, 0)});
}

}  // namespace

// Throttle and quota are built with default limits here so that LoginDelayForAddress and the link
// counts have an object to ask before Initialize, which replaces both with ones made from the
// configured limits.
TavrinServer::TavrinServer()
    : loginThrottle_(MakeLoginThrottle(ServerLimits())), clientLinks_(MakeClientLinkQuota(ServerLimits())) {
  // Every record a link may carry must resolve from its envelope name.
  RegisterAllJsonTypes();
  RegisterHandlers();
  // File servers: the registrations of their callback connections.
  fileServers_ = std::make_unique<FileServerRegistry>(&LogManager::GetLogger("[Server]"));
}

// Waits for the worker, whose thread uses the members of this object until ShutdownSequence has
// returned.
TavrinServer::~TavrinServer() { Shutdown(true); }

// ---- Status ---------------------------------------------------------------------------------

int TavrinServer::AddStatusHandler(StatusHandler handler) {
  // A new handler is not told the current status, only later changes. The returned handle is what
  // RemoveStatusHandler takes; handles count upwards and are not reused.
  std::lock_guard guard(statusLock_);
  const int handle = nextHandlerHandle_++;
  statusHandlers_.emplace(handle, std::move(handler));
  return handle;
}

void TavrinServer::RemoveStatusHandler(int handle) {
  std::lock_guard guard(statusLock_);
  statusHandlers_.erase(handle);
}

TavrinServer::Status TavrinServer::CurrentStatus() const {
  std::lock_guard guard(statusLock_);
  return status_;
}

std::optional<std::string> TavrinServer::CurrentStatusMessage() const {
  std::lock_guard guard(statusLock_);
  return statusMessage_;
}

TavrinServer::Status TavrinServer::WaitUntilStarted(std::chrono::milliseconds timeout) const {
  std::unique_lock guard(statusLock_);
  // Startup counts as ended at Running or Offline, not at ErrorInitializing. A caller waiting on a
  // failed start is therefore released once the cleanup is through, and reads Offline. After a
  // timeout the status of that moment is returned.
  statusChanged_.wait_for(guard, timeout, [this] { return startupEnded_; });
  return status_;
}

void TavrinServer::RaiseStatus(Status status, std::optional<std::string> message) {
  // The handlers are copied under the lock and called after its release, so a handler may itself
  // read the status or add and remove handlers without a deadlock. One removed meanwhile may still
  // get this one call.
  std::vector<StatusHandler> handlers;
  {
    std::lock_guard guard(statusLock_);
    status_ = status;
    statusMessage_ = message;
    if (status == Status::Running || status == Status::Offline) startupEnded_ = true;
    for (const auto& [handle, handler] : statusHandlers_) handlers.push_back(handler);
  }
  statusChanged_.notify_all();
  for (const auto& handler : handlers) {
    if (!handler) continue;
    // A throwing handler must neither keep the remaining handlers from being told nor end the
    // worker thread, which raises most of the changes.
    try {
      handler(status, message);
    } catch (const std::exception& e) {
      if (logger_) logger_->ErrorFormat("A status handler failed: {0}", std::string(e.what()));
    }
  }
}

// Returns false in every case, so that a start-up step can log, publish the reason and give up in
// one return statement. The status messages of the shutdown that follows are empty, so the reason
// reaches handlers with this call but is gone from CurrentStatusMessage by Offline.
bool TavrinServer::FailInitialization(std::string message) {
  if (logger_) logger_->Error(message);
  RaiseStatus(Status::ErrorInitializing, std::move(message));
  return false;
}

// ---- Lifecycle ------------------------------------------------------------------------------

void TavrinServer::Initialize(InitParams params) {
  std::lock_guard guard(lifecycleLock_);
  // An object starts once: Shutdown leaves initialized_ set, so a later call does nothing and a
  // restart needs a new TavrinServer.
  if (initialized_) return;
  initialized_ = true;
  params_ = std::move(params);
  loginThrottle_ = MakeLoginThrottle(params_.Limits);
  clientLinks_ = MakeClientLinkQuota(params_.Limits);
  keepAlive_ = std::make_shared<KeepAliveScheduler>(ServerSettings::kKeepAlivePeriod);
  // Started last, because the worker reads the parameters and uses the objects set above without
  // taking lifecycleLock_.
  worker_ = std::thread([this] { ThreadUpdate(); });
}

// May be called repeatedly and from several threads. With wait false it only signals the worker,
// and a later call with wait true can still join it.
void TavrinServer::Shutdown(bool wait) {
  std::thread worker;
  {
    std::lock_guard guard(lifecycleLock_);
    if (!initialized_) return;
    // After a failed start the worker has set stopFlag_ itself but is still joinable. The early
    // return therefore asks for both, or that thread would never be joined.
    const bool joinable = worker_.joinable();
    if (stopFlag_.load() && !joinable) return;  // already shut down and joined
    if (logger_) DiagLogExtensions::DiagInfo(logger_, DiagTextId::TavrinServer_Log_ShutdownInitiated);
    // File servers first: their workers end and their callback connections close.
    if (fileServers_) fileServers_->Clear();
    {
      std::lock_guard queueGuard(queueLock_);
      // Set under queueLock_ so that a thread in WaitWhileRunning cannot test the flag, miss the
      // notification and then sleep through its whole duration.
      stopFlag_ = true;
    }
    queueWake_.notify_all();
    // The thread is moved out under the lock and joined after its release, so just one caller
    // joins it and others are not held at the lock meanwhile. A call made on the worker itself
    // skips the join, since a thread cannot wait for its own end.
    if (wait && worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
  if (logger_) DiagLogExtensions::DiagInfo(logger_, DiagTextId::TavrinServer_Log_ShutdownCompleted);
}

// Sleeps for the duration unless the server is told to stop: true means the time has passed and
// the caller may go on, false means it should end.
bool TavrinServer::WaitWhileRunning(std::chrono::milliseconds duration) {
  std::unique_lock guard(queueLock_);
  return !queueWake_.wait_for(guard, duration, [this] { return stopFlag_.load(); });
}

void TavrinServer::ThreadUpdate() {
  SetCurrentThreadName(std::string(ServerSettings::kWorkerThreadName));
  bool started = false;
  // An exception that left this function would terminate the process, so one from start-up is
  // turned into a failed start with its text as the message.
  try {
    started = InitAsync();
  } catch (const std::exception& e) {
    started = FailInitialization(std::string("Initialization failed: ") + e.what());
  }
  if (started) {
    // A server without a user in the administrator group still runs; the message "Requires admin"
    // tells the host that CreateAdministrator is needed.
    const bool hasAdmin = !userDatabase_.GetUsersFromGroup(UserDatabase::AdminGroupName).empty();
    RaiseStatus(Status::Running, std::string(hasAdmin ? "Ok" : "Requires admin"));
  } else {
    stopFlag_ = true;
  }
  // A Shutdown during start-up leaves the flag set, so the loop is skipped and the worker goes
  // directly from Running to the cleanup. A fetch may come back empty and then just leads to
  // another look at the flag.
  while (!stopFlag_.load()) {
    auto context = FetchNextAvailableRequest();
    if (context) ProcessRequest(context);
  }
  ShutdownSequence();
}

void TavrinServer::ShutdownSequence() {
  std::deque<std::shared_ptr<RequestContext>> left;
  {
    // Closing the queue and taking its contents happen under one lock, so no request can be queued
    // between the two steps and be left without an answer.
    std::lock_guard guard(queueLock_);
    queueClosed_ = true;
    left.swap(queue_);
  }
  // Every request still waiting is answered with Failed; without a result, a thread in
  // WaitForResult would stay blocked.
  for (const auto& context : left) context->SetResult(std::make_shared<TavrinResult>(ResultCode::Failed));
  RaiseStatus(Status::ShuttingDown, std::nullopt);
  StopDefaultFileServer();
  std::unique_ptr<TcpConnectionListener> listener;
  {
    std::lock_guard guard(listenerLock_);
    // Taken out under the lock and stopped outside it: ListeningPort reports 0 from here on and
    // does not have to wait while the links are closed.
    listener = std::move(listener_);
  }
  if (listener) listener->Stop();
  listener.reset();
  for (const auto& repository : repositories_) repository->Shutdown();
  if (keepAlive_) keepAlive_->Stop();
  // Released only after the listener, the repositories and the keep-alive have stopped, so that
  // another server gets the folder when this one has finished with it.
  rootLock_.Unlock();
  // Must stay the last step: it releases those in WaitUntilStarted after a failed start and tells
  // handlers that the port and the folder are free.
  RaiseStatus(Status::Offline, std::nullopt);
}

// ---- Start-up -------------------------------------------------------------------------------

bool TavrinServer::InitAsync() {
  // The problem is kept until a logger exists and is then published as a status message. A log
  // file that cannot be opened does not stop the start.
  std::optional<std::string> logProblem;
  try {
    LogManager::Configure(Utils::GetApplicationDataPath() + "logs/TavrinServer.log", true);
  } catch (const std::exception& e) {
    logProblem = std::string("The log file cannot be opened: ") + e.what();
  }
  logger_ = &LogManager::GetLogger("[Server]");
  if (logProblem) RaiseStatus(Status::Initializing, logProblem);

  using D = DiagTextId;
  DiagLogExtensions::DiagInfo(logger_, D::TavrinServer_Log_InitializationParams);
  DiagLogExtensions::DiagInfo(logger_, D::TavrinServer_Log_ServerName, params_.ServerName);
  DiagLogExtensions::DiagInfo(logger_, D::TavrinServer_Log_ServerPort, params_.ServerPort);
  DiagLogExtensions::DiagInfo(logger_, D::TavrinServer_Log_ServerLocation, params_.ServerLocation);
  DiagLogExtensions::DiagInfo(logger_, D::TavrinServer_Log_DefaultFileServerPort, params_.DefaultFileServerPort);
  DiagLogExtensions::DiagInfo(logger_, D::TavrinServer_Log_DefaultFileServerLocation,
                              params_.DefaultFileServerLocation);

  machineName_ = HostName();
  machineIdentity_ = machineName_ + "\\" + machineName_;
  DiagLogExtensions::DiagInfo(logger_, D::TavrinServer_Log_MachineName, machineIdentity_);

  {
    std::error_code ec;
    // An empty location means the current working directory. ComputeRoot below applies the same
    // rule, and the two must agree or the folder made here would not be the one used.
    const std::string location = params_.ServerLocation.empty() ? std::string(".") : params_.ServerLocation;
    if (!fs::is_directory(location, ec)) {
      fs::create_directories(location, ec);
      if (ec) {
        return FailInitialization(Text::Diag(D::TavrinServer_Log_FailedToCreateDirectoryForServerLocation,
                                             params_.ServerLocation, ec.message()));
      }
    }
  }

  std::string root;
  std::string error;
  if (!ServerStorage::ComputeRoot(params_.ServerLocation.empty() ? std::string(".") : params_.ServerLocation,
                                  params_.ServerName, root, error)) {
    return FailInitialization(Text::Diag(D::TavrinServer_Log_ServerRootIsNotAccessible, params_.ServerName, error));
  }
  DiagLogExtensions::DiagInfo(logger_, D::TavrinServer_Log_BasePath, root);

  const std::string initializing = Text::Diag(D::TavrinServer_Log_InitializingTavrinServer);
  RaiseStatus(Status::Initializing, initializing);
  DiagLogExtensions::DiagInfo(logger_, D::TavrinServer_Log_InitializingTavrinServer);

  // Has to come before any other use of storage_, since paths and encrypted files depend on the
  // root and the key set here.
  storage_.Open(root, Crypto::GenerateTavrinKey(params_.DataKeyPassphrase));

  // The folder is locked before anything in it is read: a second server started on it stops here.
  bool exists = storage_.RootExists();
  // Whether the root existed was asked first because EnsureRoot creates it; asked afterwards, the
  // answer would be yes even for a new server.
  if (!storage_.EnsureRoot(error))
    return FailInitialization(Text::Diag(D::TavrinServer_Log_ServerRootIsNotAccessible, root, error));
  if (rootLock_.Lock(root, std::string(ServerSettings::kRootLockFileName), ServerSettings::kRootLockWaitInProcess,
                     error) != StorageLock::Outcome::Locked)
    return FailInitialization(Text::Diag(D::TavrinServer_Log_ServerRootIsNotAccessible, root, error));
  // A server that made the folder and stopped while this one was locking it.
  if (!exists) exists = fs::exists(storage_.ConfigurationPath());

  if (exists) {
    DiagLogExtensions::DiagInfo(logger_, D::TavrinServer_Log_ServerDirectoryFoundLoadingExistingServerFiles);
    if (!LoadExistingServer()) return false;
  } else {
    DiagLogExtensions::DiagInfo(logger_, D::TavrinServer_Log_ServerDirectoryNotFoundCreatingNewServer);
    if (!CreateNewServer()) return false;
  }

  CacheJsonTexts();
  LoadRepositories();
  // Needs the repositories and stashes in memory, because the next free identifier is raised above
  // those they hold.
  if (!RestoreServerIdSequence()) return false;
  // The login secret and the certificate must be in place before StartListener, as links can
  // arrive and begin to log in as soon as it succeeds.
  LoadOrCreateLoginSecret();
  if (!LoadCertificate()) return false;
  if (!StartListener()) return false;
  DiagLogExtensions::DiagInfo(logger_, D::TavrinServer_Log_TavrinServerInitializationComplete);
  // Submissions of this server's branches; the default file server's record and user.
  StartFileServerServices();
  return StartDefaultFileServer();
}

bool TavrinServer::LoadExistingServer() {
  using D = DiagTextId;
  // Each record is moved into its member as soon as it is read, and the first one missing or
  // unreadable fails the start. It is not replaced by an empty one, which a later save would write
  // over what is on disk.
  auto configuration = storage_.Load<ServerConfiguration>(storage_.ConfigurationPath());
  if (!configuration) return FailInitialization(Text::Diag(D::TavrinServer_Log_ErrorWhileLoadingConfiguration));
  configuration_ = std::move(*configuration);

  auto users = storage_.Load<UserDatabase>(storage_.UserDatabasePath());
  if (!users) return FailInitialization(Text::Diag(D::TavrinServer_Log_ErrorWhileLoadingUserDatabase));
  userDatabase_ = std::move(*users);
  bool migrated = false;
  TavrinResult migration = userDatabase_.MigrateAndValidateLoginNames(migrated);
  if (!migration.Succeeded()) {
    return FailInitialization(Text::Diag(D::TavrinServer_Log_InvalidUserDatabaseState, migration.ToString()));
  }
  // Written back only when the migration changed a login name, so an ordinary start leaves the
  // user file untouched.
  if (migrated) SaveUserDatabase();

  auto fileServers = storage_.Load<FileServerDatabase>(storage_.FileServerDatabasePath());
  if (!fileServers) return FailInitialization(Text::Diag(D::TavrinServer_Log_ErrorWhileLoadingFileServerDatabase));
  fileServerDatabase_ = std::move(*fileServers);

  auto rules = storage_.Load<ServerRules>(storage_.RulesPath());
  if (!rules) return FailInitialization(Text::Diag(D::TavrinServer_Log_ErrorWhileLoadingServerRules));
  serverRules_ = std::move(*rules);

  auto maps = storage_.Load<OrderedMap<std::string, RepositoryMap>>(storage_.RepositoryMapsPath());
  if (!maps) return FailInitialization(Text::Diag(D::TavrinServer_Log_ErrorWhileLoadingRepositoryMaps));
  repositoryMaps_ = std::move(*maps);
  // Absent on servers whose maps were all made before owners were kept.
  if (auto owners = storage_.Load<OrderedMap<std::string, std::string>>(storage_.RepositoryMapOwnersPath()))
    repositoryMapOwners_ = std::move(*owners);

  // Stashes (their attachments are not kept yet).
  stashes_->Load();

  auto keys = storage_.LoadEncrypted<std::map<std::int32_t, TavrinKey>>(storage_.KeysPath());
  if (!keys) return FailInitialization(Text::Diag(D::TavrinServer_Log_ErrorWhileLoadingUserKeys));
  {
    std::lock_guard guard(userKeysLock_);
    userKeys_ = std::move(*keys);
  }

  userDatabase_.Initialize();
  SaveConfiguration();
  return true;
}

bool TavrinServer::CreateNewServer() {
  std::string error;
  if (!storage_.EnsureRoot(error)) {
    return FailInitialization(
        Text::Diag(DiagTextId::TavrinServer_Log_ServerRootIsNotAccessible, storage_.Root(), error));
  }
  configuration_ = ServerConfiguration();
  configuration_.Name = params_.ServerName;
  SaveConfiguration();
  userDatabase_ = UserDatabase();
  {
    std::lock_guard guard(userKeysLock_);
    userKeys_.clear();
  }
  serverRules_ = ServerRules();
  const struct {
    std::string_view Name;
    AccessLevel Level;
  } groups[] = {{UserDatabase::AdminGroupName, AccessLevel::Admin},
                {UserDatabase::FileServersGroupName, AccessLevel::FileServer}};
  // The access rule is stored under the hash code of the group's name, not the name itself, so a
  // lookup has to hash the same spelling.
  for (const auto& group : groups) {
    TavrinResult created = userDatabase_.CreateUserGroup(group.Name);
    if (!created.Succeeded()) {
      return FailInitialization("Cannot create the group '" + std::string(group.Name) + "': " + created.ToString());
    }
    (*serverRules_.AccessPerGroup)[TavrinStringExtension::TavrinHashCode(group.Name)] = group.Level;
  }
  // The chain stops at the first save that fails, which has by then logged its own file; the
  // message below names just the folder.
  const bool saved =
      SaveUserDatabase() && SaveFileServerDatabase() && SaveRepositoryMaps() && SaveUserKeys() && SaveRules();
  if (!saved) return FailInitialization("Cannot save the files of the new server in '" + storage_.Root() + "'");
  return true;
}

// These texts are copies of the state in memory at start-up. Code that changes one of the records
// must renew its text too, as SaveFileServerDatabase does.
void TavrinServer::CacheJsonTexts() {
  userDatabaseJson_ = Utils::SerializeJson(userDatabase_, true);
  fileServerDatabaseJson_ = Utils::SerializeJson(fileServerDatabase_, true);
  serverRulesJson_ = Utils::SerializeJson(serverRules_, true);
}

bool TavrinServer::RestoreServerIdSequence() {
  std::lock_guard guard(idLock_);
  const auto loaded = storage_.Load<ServerIdContainer>(storage_.IdSequencePath());
  // A sequence file that is missing or unreadable does not fail the start: the value is rebuilt
  // from the identifiers in use. If the file says 5000 and a stash holds id 5200, the next id
  // becomes 5201, so none is given out twice.
  if (loaded) idSequence_ = *loaded;
  std::uint64_t next = std::max<std::uint64_t>(idSequence_.NextAvailableId, ServerIdContainer::FirstId);
  for (const auto& repository : repositories_) repository->RestoreIdentifiers(next, nextFileOpId_);
  stashes_->RaiseIdSequence(next);
  idSequence_.NextAvailableId = std::max<std::uint64_t>(next, ServerIdContainer::FirstId);
  // A start with nothing new to keep writes nothing: it needs no free space.
  if (loaded && *loaded == idSequence_) return true;
  if (!SaveServerIdSequence()) {
    return FailInitialization(Text::Diag(DiagTextId::TavrinServer_Log_ErrorWhileSavingServerIdSequence));
  }
  return true;
}

bool TavrinServer::LoadCertificate() {
  X509Certificate certificate;
  if (params_.Certificate && !params_.Certificate->empty()) {
    // The key is derived from the host name, so machineName_ must be set before, and a setting
    // encrypted under another name does not open here.
    auto reference = Crypto::DecryptObjectAs<CertificateReference>(params_.Certificate,
                                                                   Crypto::GenerateTavrinKey(machineName_), true);
    if (!reference) {
      return FailInitialization(Text::Diag(DiagTextId::TavrinServer_Log_ServerCertificateCouldNotBeLoaded,
                                           std::string("the certificate setting cannot be read on this machine")));
    }
    certificate = reference->LoadX509Certificate();
    if (reference->LoadError) return FailInitialization(*reference->LoadError);
    if (certificate && !Utils::CanCertificateBeUsedForServerAuth(certificate)) {
      return FailInitialization(Text::Diag(DiagTextId::TavrinServer_Log_CertificateRequiresServerAuthenticationUsage));
    }
  }
  // Reached without a certificate when none is configured, or when the reference yields none and
  // reports no error.
  if (!certificate) certificate = LoadOrCreateOwnCertificate();
  certificate_ = certificate;
  DiagLogExtensions::DiagInfo(logger_, DiagTextId::TavrinServer_Log_ServerCertificateSha256Thumbprint,
                              certificate.Sha256Thumbprint());
  return true;
}

bool TavrinServer::StartListener() {
  const ServerLimits& limits = params_.Limits;
  auto timeouts = std::make_shared<TcpConnectionTimeouts>();
  timeouts->TlsHandshakeTimeout = limits.TlsHandshakeTimeout;
  // The listener's names differ from those of the limits: its authentication timeout is the wait
  // for the first record, and its login timeout the wait for the answer to a password challenge.
  timeouts->ApplicationAuthenticationTimeout = limits.FirstRecordTimeout;
  timeouts->LoginTimeout = limits.PasswordLoginTimeout;
  timeouts->FrameTimeout = limits.FrameTimeout;
  timeouts->FrameMinimumRate = limits.FrameMinimumRate;
  timeouts->SendStallTimeout = limits.SendStallTimeout;
  // Two of the frame sizes have no counterpart in ServerLimits and are taken from the listener
  // preset; the others come from the installation's settings.
  const auto& preset = *TcpConnectionFrameLimits::ServerListener();
  auto listener = std::make_unique<TcpConnectionListener>(
      "[Server][TCP:" + std::to_string(params_.ServerPort) + "]", params_.ServerPort, certificate_,
      TcpConnectionFrameLimits::Make(preset.MaxAuthFrameSize, limits.MaxCommandFrameSize, preset.MaxRawDataFrameSize,
                                     limits.MaxLoginFrameSize, limits.CommandReadBudget),
      std::move(timeouts));
  TcpConnectionListenerLimits linkLimits;
  linkLimits.MaxPendingSetups = limits.MaxPendingLogins;
  linkLimits.MaxPendingSetupsPerAddress = limits.MaxPendingLoginsPerAddress;
  linkLimits.MaxConnections = limits.MaxClientConnections;
  linkLimits.PressuredHandshakeTimeout = limits.PressuredTlsHandshakeTimeout;
  linkLimits.ReactorThreads = limits.ReactorThreads;
  linkLimits.ReadMemoryBudget = limits.ReadMemoryBudget;
  listener->SetLimits(linkLimits);
  listener->SetBindAddress(params_.BindAddress);
  // Done before Start, so that the higher limit already applies when the first links take their
  // descriptors.
  RaiseOpenFileLimit();
  // Limits, bind address and this callback are all set before Start, since a link accepted earlier
  // would meet a listener without them.
  listener->AuthenticateConnection.Set(
      [this](const TcpConnection::Ptr& connection) { return AuthenticateTcpConnection(connection); });
  if (!listener->Start()) return FailInitialization(Text::Diag(DiagTextId::TavrinServer_Log_FailedToCreateTcpChannel));
  DiagLogExtensions::DiagInfo(logger_, DiagTextId::TavrinServer_Log_ListeningOnPort, listener->Port());
  std::lock_guard guard(listenerLock_);
  // Published only after a successful start, so ListeningPort gives 0 until the port is really
  // open. A listener that failed to start is destroyed on return.
  listener_ = std::move(listener);
  return true;
}

// ---- Facts ----------------------------------------------------------------------------------

std::int32_t TavrinServer::ListeningPort() const {
  std::lock_guard guard(listenerLock_);
  return listener_ ? listener_->Port() : 0;
}

// The secret behind the challenges of unknown login names: made once, kept encrypted with the data
// key, so that a name's challenge key stays the same from one start to the next. When it cannot be
// kept, a new one serves until the next start.
void TavrinServer::LoadOrCreateLoginSecret() {
  const std::string path = storage_.LoginSecretPath();
  if (auto text = storage_.LoadEncryptedText(path)) {
    // Text that decodes to another length than 32 bytes is rejected like text that does not
    // decode, and a new secret then overwrites the file.
    if (auto bytes = Base64::Decode(*text); bytes && bytes->size() == 32) {
      loginSecret_ = std::move(*bytes);
      return;
    }
    logger_->Warn("The log-in secret in '" + path + "' is not used (it does not decode); a new one is made.");
  }
  loginSecret_ = Crypto::RandomBytes(32);
  if (!storage_.SaveEncryptedText(path, Base64::Encode(loginSecret_)))
    logger_->Warn("The log-in secret could not be kept (" + ServerStorage::LastSaveError() +
                  "); the next start makes another one.");
}

TavrinKey TavrinServer::UnknownLoginKey(const std::string& loginName) const {
  TavrinKey key;
  // The name is lower-cased first, so "Bob" and "bob" get the same key. As the key depends only on
  // the secret and the name, asking again for an unknown name gives the same answer instead of a
  // fresh random one.
  key.DerivedBytes = Crypto::HmacSha256(loginSecret_, Utils::ToLowerInvariant(loginName));
  return key;
}

// Every link holds a descriptor: a server that holds many takes every descriptor the system lets
// the process have (the soft limit raised to the hard one).
void TavrinServer::RaiseOpenFileLimit() {
  rlimit limit{};
  // A limit that cannot be read or is already at its maximum is left as it is. A refused raise is
  // not an error either: the server carries on with the old limit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
    LogManager::Write(
        logger_->Name(), LogManager::kInfo,
        "Open-file limit raised from " + std::to_string(before) + " to " + std::to_string(limit.rlim_max));
  }
}

// Without a configured certificate the server makes a self-signed one once and keeps it, encrypted
// with the data key, in its folder: clients and file servers pin its thumbprint, so it has to stay
// the same from one start to the next. A kept certificate that cannot be read or has expired is
// replaced (the log says so, with the new thumbprint on the next line).
X509Certificate TavrinServer::LoadOrCreateOwnCertificate() {
  const std::string path = storage_.CertificatePath();
  if (auto text = storage_.LoadEncryptedText(path)) {
    // Holds the reason that fits the stage reached: this text stands if the Base64 does not
    // decode, the next one if the certificate fails a check, and an exception brings its own.
    std::string reason = "it is not a certificate bundle";
    try {
      if (auto bytes = Base64::Decode(*text)) {
        auto kept = X509Certificate::FromPkcs12(*bytes, {});
        if (kept && kept.HasPrivateKey() && Utils::CanCertificateBeUsedForServerAuth(kept) &&
            kept.NotAfter() > std::chrono::system_clock::now()) {
          return kept;
        }
        reason = "it has expired or cannot serve as a server certificate";
      }
    } catch (const std::exception& e) {
      reason = e.what();
    }
    logger_->Warn("The server's own certificate in '" + path + "' is not used (" + reason + "); a new one is made.");
  }
  auto generated = Crypto::GenerateSelfSignedCertificate();
  try {
    if (!storage_.SaveEncryptedText(path, Base64::Encode(generated.ExportPkcs12({})))) {
      logger_->Warn("The server's own certificate could not be kept (" + ServerStorage::LastSaveError() +
                    "); the next start makes another one.");
    }
  } catch (const std::exception& e) {
    logger_->Warn(std::string("The server's own certificate could not be kept (") + e.what() +
                  "); the next start makes another one.");
  }
  // Returned even when it could not be stored, so the server can start; its thumbprint then holds
  // only for this run.
  return generated;
}

X509Certificate TavrinServer::ServerCertificate() const {
  std::lock_guard guard(listenerLock_);
  return certificate_;
}

std::string TavrinServer::RootPath() const { return storage_.Root(); }

// ---- Host requests --------------------------------------------------------------------------

std::shared_ptr<TavrinResult> TavrinServer::ExecuteHostRequest(std::shared_ptr<TavrinRequest> request) {
  {
    // The lock covers only the check. Held during the wait below, it would block Shutdown, which
    // must be able to take it to stop the worker.
    std::lock_guard guard(lifecycleLock_);
    if (!initialized_ || !request) return std::make_shared<TavrinResult>(ResultCode::Failed);
  }
  auto context = RequestContext::ForServer(std::move(request));
  AddRequest(context);
  // Blocks the calling thread until the worker has answered or ShutdownSequence has failed the
  // request, so it must not run on the worker's own thread.
  return context->WaitForResult();
}

TavrinResult TavrinServer::CreateAdministrator(const std::string& userName, const std::string& password) {
  auto request = std::make_shared<CreateUserRequest>(
      userName, userName, std::string(UserDatabase::PasswordAuthMethod), password, false, std::nullopt,
      std::string(UserDatabase::AdminGroupName), NullableStringList{std::string(UserDatabase::AdminGroupName)});
  // Checked on the caller's thread, so invalid parameters are reported at once and never reach the
  // queue.
  if (!request->Validate()) return TavrinResult(ResultCode::FailedParameterValidation);
  auto result = ExecuteHostRequest(request);
  return result ? TavrinResult(result->Code, result->Msg) : TavrinResult(ResultCode::Failed);
}

// ---- Identifiers ----------------------------------------------------------------------------

TavrinResult TavrinServer::ObtainNextAvailableServerId(std::uint64_t& id) {
  std::lock_guard guard(idLock_);
  const std::uint64_t old = idSequence_.NextAvailableId;
  const std::uint64_t candidate = std::max<std::uint64_t>(old, ServerIdContainer::FirstId);
  // Adding 1 to the largest value would wrap to 0 and start handing out used identifiers again, so
  // the sequence ends here.
  if (candidate == UINT64_MAX)
    return TavrinResult(ResultCode::Failed, std::string("The server ID sequence is exhausted."));
  // The sequence is saved before the identifier is handed out: with 5000 next, 5001 is written and
  // 5000 returned. A crash after that can lose an identifier but not repeat it. If the save fails,
  // the old value is restored and id stays untouched.
  idSequence_.NextAvailableId = candidate + 1;
  if (!SaveServerIdSequence()) {
    idSequence_.NextAvailableId = old;
    std::string text = Text::Diag(DiagTextId::TavrinServer_Log_FailedToPersistTheNextServerId);
    // A full file system is named, so that whoever reads the answer knows what to free.
    if (const auto full = ServerStorage::LastSaveFullFileSystem()) {
      if (!text.empty() && text.back() == '.') text.pop_back();
      text += ": " + *full + ".";
    }
    return TavrinResult(ResultCode::Failed, std::move(text));
  }
  // Runs with idLock_ held and takes configurationSaveLock_ inside it, so no code may take the two
  // in the opposite order. Its result is ignored, as the identifier is already secured.
  SaveConfiguration();
  id = candidate;
  return TavrinResult(ResultCode::Ok);
}

std::int64_t TavrinServer::ObtainNextAvailableFileOpId() {
  std::lock_guard guard(idLock_);
  // Nothing is written here; at the next start the repositories restore this counter through
  // RestoreIdentifiers.
  return nextFileOpId_++;
}

std::optional<TavrinKey> TavrinServer::GetUserKey(std::int32_t userId) const {
  // Returns a copy, which stays valid after the lock is released even if the stored key is
  // replaced or removed.
  std::lock_guard guard(userKeysLock_);
  auto it = userKeys_.find(userId);
  if (it == userKeys_.end()) return std::nullopt;
  return it->second;
}

std::chrono::milliseconds TavrinServer::LoginDelayForAddress(const std::string& address) const {
  return loginThrottle_->Penalty(address, LoginThrottle::Clock::now());
}

std::int32_t TavrinServer::ClientLinksOfUser(const std::string& userName) const {
  return clientLinks_->OfAccount(TavrinStringExtension::TavrinHashCode(userName));
}

std::int32_t TavrinServer::ClientLinksOfAddress(const std::string& address) const {
  return clientLinks_->OfAddress(address);
}

// ---- Storage --------------------------------------------------------------------------------

void TavrinServer::LogSaveFailure(const std::string& path) {
  if (logger_)
    DiagLogExtensions::DiagError(logger_, DiagTextId::TavrinServer_Log_FailedToSaveFile, path,
                                 ServerStorage::LastSaveError());
}

bool TavrinServer::SaveConfiguration() {
  std::string text;
  try {
    text = Utils::SerializeJson(configuration_, true);
  } catch (const std::exception&) {
    text.clear();  // the save below says why
  }
  std::lock_guard guard(configurationSaveLock_);
  // Skips the disk when the text equals the one last written, which keeps the call in
  // ObtainNextAvailableServerId cheap. Nothing is remembered at first, so the first save of a run
  // does write.
  if (!text.empty() && text == configurationSaved_) return true;
  // An empty text means serialization threw. Save then tries it again, catches the exception and
  // records its message for the log.
  if (!text.empty() ? storage_.SavePlainText(storage_.ConfigurationPath(), text)
                    : storage_.Save(configuration_, storage_.ConfigurationPath())) {
    configurationSaved_ = std::move(text);
    return true;
  }
  // Forgotten after a failure, because the file's content is no longer certain; the next call then
  // writes even an unchanged text.
  configurationSaved_.clear();
  LogSaveFailure(storage_.ConfigurationPath());
  return false;
}

bool TavrinServer::SaveServerIdSequence() {
  // Without a root the path would be a bare file name and the file would land in the working
  // directory. Callers hold idLock_, which this method does not take.
  if (storage_.Root().empty()) return false;
  if (storage_.Save(idSequence_, storage_.IdSequencePath())) return true;
  LogSaveFailure(storage_.IdSequencePath());
  return false;
}

bool TavrinServer::SaveUserDatabase() {
  if (storage_.Save(userDatabase_, storage_.UserDatabasePath())) return true;
  LogSaveFailure(storage_.UserDatabasePath());
  return false;
}

bool TavrinServer::SaveFileServerDatabase() {
  // Renewed before the write, so the cached text follows the state in memory even when the disk
  // refuses the save.
  fileServerDatabaseJson_ = Utils::SerializeJson(fileServerDatabase_, true);
  if (storage_.Save(fileServerDatabase_, storage_.FileServerDatabasePath())) return true;
  LogSaveFailure(storage_.FileServerDatabasePath());
  return false;
}

bool TavrinServer::SaveRules() {
  if (storage_.Save(serverRules_, storage_.RulesPath())) return true;
  LogSaveFailure(storage_.RulesPath());
  return false;
}

bool TavrinServer::SaveRepositoryMaps() {
  // The owners of maps that are gone (a deleted repository or branch took them) go with them.
  std::vector<std::string> gone;
  // Names are collected first and erased afterwards, since erasing inside the loop would disturb
  // the iteration over the same map.
  for (const auto& [mapName, owner] : repositoryMapOwners_) {
    if (!repositoryMaps_.contains(mapName)) gone.push_back(mapName);
  }
  for (const auto& mapName : gone) repositoryMapOwners_.erase(mapName);
  if (!storage_.Save(repositoryMaps_, storage_.RepositoryMapsPath())) {
    LogSaveFailure(storage_.RepositoryMapsPath());
    return false;
  }
  // The maps are already on disk at this point, so false from here means that only the owners are
  // out of date.
  if (!storage_.Save(repositoryMapOwners_, storage_.RepositoryMapOwnersPath())) {
    LogSaveFailure(storage_.RepositoryMapOwnersPath());
    return false;
  }
  return true;
}

bool TavrinServer::SaveUserKeys() {
  // The lock is held through the write so that the keys cannot change while they are serialized.
  // Callers must have released it, as CreateNewServer does by closing its block first.
  std::lock_guard guard(userKeysLock_);
  if (storage_.SaveEncrypted(userKeys_, storage_.KeysPath())) return true;
  LogSaveFailure(storage_.KeysPath());
  return false;
}

}  // namespace tavrin
