#pragma once
// TavrinServer: the server engine. A host builds it, subscribes to its status and calls Initialize
// with the start parameters; from then on one worker thread ("TavrinServer Worker") runs the
// start-up from the server's storage folder, opens the listener and serves the request queue.
// Every server-level request (log-in, administration) runs on that worker in queue order.
//
// Thread contract: every public member may be called from any thread, except that Shutdown must
// not be called from a status handler (handlers run on the worker). Status handlers are called on
// the worker thread; no handler runs after Shutdown(true) has returned.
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
#include <string>
#include <thread>
#include <vector>

#include "Common/Json/JsonTypes.h"
#include "Common/base/LogManager.h"
#include "Common/base/TavrinRequest.h"
#include "Common/base/TavrinResult.h"
#include "Common/crypto/TavrinKey.h"
#include "Common/crypto/X509Certificate.h"
#include "Common/files/StorageLock.h"
#include "Common/net/TcpConnection.h"
#include "Common/net/TcpConnectionListener.h"
#include "Server/EmbeddedFileServer.h"
#include "Server/RequestContext.h"
#include "Server/ServerSettings.h"
#include "Server/ServerStorage.h"
#include "Server/access/ClientLinkQuota.h"
#include "Server/access/LoginThrottle.h"
#include "Server/repository/ServerRepository.h"
#include "Server/transfer/FileServerRegistry.h"

namespace tavrin {

class LoginRequest;
class SubmitService;
class StashService;
class LogInChallengeResponseRequest;
struct OIDCChallenge;
class ClientSession;

class TavrinServer {
 public:
  // The start parameters (built by the host; defaults as constructed).
  struct InitParams {
    std::string ServerName = "TAVRIN";          // also the name of the server's folder
    std::string ServerLocation = "./Servers/";  // folder holding the server folders
    std::string DefaultFileServerLocation = "./FS-DEFAULT/";
    // The server certificate as an encrypted CertificateReference (Crypto::EncryptObject,
    // compressed, key = GenerateTavrinKey of the machine name); none: a new self-signed one.
    std::optional<Bytes> Certificate;
    std::int32_t ServerPort = 8666;  // 0 takes a free port (see ListeningPort once Running)
    std::int32_t DefaultFileServerPort = 8667;
    // The local address the listener binds to (all IPv4 addresses by default).
    std::string BindAddress = "0.0.0.0";
    // The passphrase from which the key of the "keys" file (and of the backup data handed to
    // backup file servers) is derived. Every reader of those files must use the same value.
    std::string DataKeyPassphrase = std::string(ServerSettings::kDefaultDataKeyPassphrase);
    // Makes the default file server "FS-DEFAULT" run inside the server's process; without one the
    // record is declared but no file server is started.
    EmbeddedFileServerFactory DefaultFileServerFactory;
    // What the server accepts from its users (ServerSettings.h).
    ServerLimits Limits;
  };

  enum class Status : std::int32_t {
    Offline = 0,
    Initializing = 1,
    ErrorInitializing = 2,
    Running = 3,
    ShuttingDown = 4,
  };
  static const char* StatusName(Status status);

  // Called with the new status and its message (null when none).
  using StatusHandler = std::function<void(Status status, const std::optional<std::string>& message)>;

  TavrinServer();
  // Shuts down and waits when the host has not done so.
  ~TavrinServer();

  TavrinServer(const TavrinServer&) = delete;
  TavrinServer& operator=(const TavrinServer&) = delete;

  // ---- Status -------------------------------------------------------------------------------

  // OnStatusChanged add/remove; Add returns the handle to remove it with.
  int AddStatusHandler(StatusHandler handler);
  void RemoveStatusHandler(int handle);

  Status CurrentStatus() const;
  std::optional<std::string> CurrentStatusMessage() const;

  // Waits until the start-up has ended (Running, or a failed start that ended in Offline) or the
  // time-out passed; answers the status then.
  Status WaitUntilStarted(std::chrono::milliseconds timeout) const;

  // ---- Lifecycle ----------------------------------------------------------------------------

  // Stores the parameters and starts the worker thread; returns at once. A server starts once.
  void Initialize(InitParams params);

  // Closes every link, stops the worker after the current request; with wait, joins it (the
  // status is then Offline). Harmless twice.
  void Shutdown(bool wait);

  // ---- Facts for hosts and tests (valid once Running) ---------------------------------------

  std::int32_t ListeningPort() const;
  X509Certificate ServerCertificate() const;
  // "<root>/" of the storage folder, absolute, "/" separators.
  std::string RootPath() const;

  // ---- Requests made by the host ------------------------------------------------------------

  // Runs a request as the server's own (internal) request for "Admin": administrator checks pass
  // and temporary users may be created. Waits for the result without limit; a request that
  // reaches a stopped server answers Failed.
  std::shared_ptr<TavrinResult> ExecuteHostRequest(std::shared_ptr<TavrinRequest> request);

  // Creates a password user in the group "Admin" (login name = user name): what a host offers
  // when the server reports "Requires admin".
  TavrinResult CreateAdministrator(const std::string& userName, const std::string& password);

  // Queues a request (any thread). Requests reaching a stopped server complete at once with Failed.
  void AddRequest(const std::shared_ptr<RequestContext>& context);

  // ---- Server-wide identifiers --------------------------------------------------------------

  // One new identifier (never below 1000), persisted before it is handed out. On a failed save
  // the sequence is unchanged and the result is Failed "Failed to persist the next server ID.".
  TavrinResult ObtainNextAvailableServerId(std::uint64_t& id);
  std::int64_t ObtainNextAvailableFileOpId();

  // The key of a user id, or none.
  std::optional<TavrinKey> GetUserKey(std::int32_t userId) const;

  // Why a new password is refused (too short for ServerLimits::MinimumPasswordLength), or none.
  // Passwords set through requests from links are held to it; a host asks it of what it is typed.
  std::optional<std::string> PasswordStrengthProblem(std::string_view password) const;

  // How long the next log-in from this address will be held back (zero when none).
  std::chrono::milliseconds LoginDelayForAddress(const std::string& address) const;
  // The logged-in client links of a user (by name) and from an address, now.
  std::int32_t ClientLinksOfUser(const std::string& userName) const;
  std::int32_t ClientLinksOfAddress(const std::string& address) const;

  // ---- Workspace refresh (ServerWorkspaceRefresh.cpp) ---------------------------------------

  // The most entries (repository links) one RefreshWorkspaceRequest may carry; more is refused
  // with InvalidParameters before any branch is asked.
  static constexpr std::size_t kMaxWorkspaceRefreshEntries = 1024;

  // ---- File servers (FileServerRegistry*.cpp) -----------------------------------------------

  // Queues the sending of an event to every registered file server, behind the request being
  // processed. Any thread.
  void RaiseEventOnFileServers(std::string_view eventName, std::optional<std::string> eventArgument = std::nullopt);
  // The registrations and which file server serves each repository (any thread).
  FileServerRegistry& FileServers() { return *fileServers_; }
  // The server's name (its start parameter), as transfer contracts carry it.
  const std::string& ServerName() const { return params_.ServerName; }
  // One new transfer-contract id from the server-wide counter, which starts at the UTC ticks of
  // the server's construction (any thread).
  std::uint64_t GetNextAvailableFileTransferContractId() { return nextContractId_.fetch_add(1); }

 private:
  // Workspace refresh (ServerWorkspaceRefresh.cpp): the branches of every entry on their
  // repository threads, then the caller's stashes.
  void RegisterWorkspaceRefreshHandlers();
  std::shared_ptr<TavrinResult> OnRefreshWorkspaceRequest(RequestContext& context);
  void PopulateRefreshWorkspaceStashes(const RequestContext& context, std::uint64_t timeStamp,
                                       struct RefreshWorkspaceResult& result);

  // Stashes (ServerStashes.cpp): the service reads the user database and the storage folder.
  friend class StashService;
  void RegisterStashHandlers();

  using Handler = std::function<std::shared_ptr<TavrinResult>(RequestContext& context)>;

  void RegisterHandlers();
  // A name from outside as a log line may show it: control characters escaped, at most 256 bytes.
  static std::string PrintableName(std::string_view text);
  void ThreadUpdate();
  bool InitAsync();
  bool LoadExistingServer();
  bool CreateNewServer();
  bool RestoreServerIdSequence();
  bool LoadCertificate();
  void LoadOrCreateLoginSecret();
  void RaiseOpenFileLimit();
  // The key of the challenge a login name without a password key gets (an unknown name, or a
  // password user without a key): derived from the log-in secret, the same for the name at every
  // log-in, and never answerable.
  TavrinKey UnknownLoginKey(const std::string& loginName) const;
  X509Certificate LoadOrCreateOwnCertificate();
  bool StartListener();
  void RaiseStatus(Status status, std::optional<std::string> message);
  bool FailInitialization(std::string message);
  void ShutdownSequence();
  bool WaitWhileRunning(std::chrono::milliseconds duration);

  // Queue
  std::shared_ptr<RequestContext> FetchNextAvailableRequest();
  void ProcessRequest(const std::shared_ptr<RequestContext>& context);
  void RouteRequest(const std::shared_ptr<RequestContext>& context);
  void CompleteWithCode(const std::shared_ptr<RequestContext>& context, ResultCode code,
                        std::optional<std::string> message = std::nullopt);
  std::shared_ptr<ServerRepository> FindRepository(const std::string& name) const;

  // Repositories (worker thread)
  // Loads every repository whose folder below "Repos/" holds a description of the same name.
  void LoadRepositories();
  // Loads and starts one repository; a name already loaded (any letter case) is refused.
  TavrinResult LoadRepositoryByName(const RepositoryDesc& desc);
  // The loaded repository of that name (letter case ignored); null when none or empty.
  std::shared_ptr<ServerRepository> GetRepositoryByName(const std::string& name) const;
  // Hands every branch a snapshot of the current rules.
  void ApplyServerRulesToAllRepositoryBranches();
  std::shared_ptr<TavrinResult> OnCreateRepositoryRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnDeleteRepositoryBranchRequest(RequestContext& context);

  // Repository, access-rule and repository-map administration (ServerAdministration.cpp)
  struct AccessRuleChange;
  std::shared_ptr<TavrinResult> OnDeleteRepositoryRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnSetRepositoryAccessRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnSetBranchAccessRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnSetDirectoryAccessRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnSetFileAccessRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnSetFileMaximumRevisionsRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnUploadRepositoryMapRequest(RequestContext& context);
  // The steps every access-rule request shares: checks, the rule holder, the change, save and push.
  std::shared_ptr<TavrinResult> ChangeAccessRule(RequestContext& context, const AccessRuleChange& change);
  // The repository's rules (under the hash of its stored name), made when missing.
  RepositoryRules& RepositoryRulesFor(const std::string& repository);
  // True when one of the groups is "Admin" or "FileServers", or holds at least `minimum` in the
  // repository's own rules. Group ids that name no group are skipped.
  bool ValidateGroupAccessToRepository(const std::vector<std::int32_t>& groupIds, const std::string& repository,
                                       AccessLevel minimum) const;
  // Read access of the request's user to the repository (internal requests always have it).
  bool RequestUserMayRead(const RequestContext& context, const std::string& repository) const;
  // The same for one branch of the repository: the branch's rules for the group, else the
  // repository's (the names as stored).
  bool ValidateGroupAccessToBranch(const std::vector<std::int32_t>& groupIds, const std::string& repository,
                                   const std::string& branch, AccessLevel minimum) const;
  bool RequestUserMayReadBranch(const RequestContext& context, const std::string& repository,
                                const std::string& branch) const;
  // The request's user is a member of "FileServers", or the request is the server's own.
  bool RequestUserIsFileServer(const RequestContext& context) const;
  static bool IsFileServerUser(const User& user);
  // The answer to a request that sets a password PasswordStrengthProblem refuses; null when the
  // password may be set (always for the server's own requests).
  std::shared_ptr<TavrinResult> RefuseWeakPassword(const RequestContext& context, std::string_view password) const;
  // Whether the user is a member of "Admin".
  static bool IsAdministrator(const User& user);

  // Server information queries and identifier allocation (ServerInformation.cpp)
  std::shared_ptr<TavrinResult> OnUserGetServerInfoRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnUserGetRepositoryInfoRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnUserGetRepositoryBranchInfoRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnGetRepositoryFSInfoRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnGetFSDatabaseRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnAllocateServerIdRequest(RequestContext& context);

  // Connections
  bool AuthenticateTcpConnection(const TcpConnection::Ptr& connection);
  void TcpChannelOnReceiveCommand(const std::shared_ptr<ClientSession>& session, const TcpConnection::Ptr& connection,
                                  std::shared_ptr<json::Record> command);
  static void ReplyOutsideQueue(const TcpConnection::Ptr& connection, ResultCode code,
                                std::optional<std::string> message);

  // Dispatchers
  std::shared_ptr<TavrinResult> Dispatch(RequestContext& context);
  std::shared_ptr<TavrinResult> ProcessUserRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> ProcessStashRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> ProcessAdminRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> RunHandler(RequestContext& context);

  // Log-in and sessions
  std::shared_ptr<TavrinResult> OnUserLoginRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnUserLoginChallengeResponseRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnUserLogOutRequest(RequestContext& context);
  bool CheckClientCertificate(const std::string& requestUser, const User& user, const LoginRequest& request);
  bool ValidateChallenge(const User& user, const std::string& challenge, const std::string& response,
                         const std::optional<TavrinKey>& key) const;
  void RollbackLoggedInUserRefCount(std::int32_t userId);
  void RecordFailedLogin(RequestContext& context, const std::string& reason);
  // A password challenge that no answer proves (see UnknownLoginKey), pending on the link.
  std::shared_ptr<TavrinResult> UnanswerablePasswordChallenge(RequestContext& context, const std::string& loginName);

  // OpenID Connect (ServerOidc.cpp): the settings administration and the proof of a challenge
  // answer (the ID token, or a session-refresh answer that lifts the nonce); `reason` says why
  // a proof failed (never the token).
  std::shared_ptr<TavrinResult> OnGetOpenIdConnectConfigurationRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnUpdateOpenIdConnectConfigurationRequest(RequestContext& context);
  bool ProveOpenIdConnectAnswer(const User& user, const std::string& requestUser, const OIDCChallenge& challenge,
                                const LogInChallengeResponseRequest& request, std::string& reason);

  // Users and groups
  bool ValidateRequestHasServerAdminPriviledge(const std::string& user, bool internal) const;
  void PushUserDatabaseUpdateToAllBranchesAndFileServers();
  std::shared_ptr<TavrinResult> OnCreateUserGroupRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnDeleteUserGroupRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnGetUserDatabaseRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnCreateUserRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnChangeUserPasswordRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnChangeUserCertSettingsRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnDeleteUserRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnAssignUserToGroupRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnChangeUserLoginNameRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnEditUserRequest(RequestContext& context);

  // File servers (FileServerRegistry*.cpp, ServerBackupData.cpp; worker thread)
  void RegisterFileServerHandlers();
  // Refreshes the cached JSON, rebuilds the per-repository table, hands every branch the database
  // and raises "FSDBChanged".
  void PushFileServerDatabaseUpdateToAllBranchesAndFileServers();
  std::vector<std::string> RepositoryNames() const;
  // At start, once the storage folder is known: the submit service serves this server's branches,
  // and the default file server is declared (record and user; an existing one gets a new key).
  void StartFileServerServices();
  void DeclareDefaultFileServer();
  // Starts FS-DEFAULT in this process (when the host gave a factory); false when it cannot start.
  bool StartDefaultFileServer();
  void StopDefaultFileServer();
  // Makes the default file server the primary file server of a new repository.
  TavrinResult BindDefaultFileServerToRepository(RequestContext& context, const std::string& repository);
  std::shared_ptr<TavrinResult> OnCreateFSInfoRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnUpdateFSInfoRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnDeleteFSInfoRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnSetFSAccessToRepositoryRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnRaiseEventOnFileServersRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnRegisterFSRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnGetServerBackupDataRequest(RequestContext& context);

  // Storage
  bool SaveConfiguration();
  bool SaveServerIdSequence();
  bool SaveUserDatabase();
  bool SaveFileServerDatabase();
  bool SaveRules();
  bool SaveRepositoryMaps();
  bool SaveUserKeys();
  void LogSaveFailure(const std::string& path);
  void CacheJsonTexts();

  const LogManager::AotLog* logger_ = nullptr;

  InitParams params_;
  mutable std::mutex statusLock_;
  mutable std::condition_variable statusChanged_;
  Status status_ = Status::Offline;
  std::optional<std::string> statusMessage_;
  bool startupEnded_ = false;
  std::map<int, StatusHandler> statusHandlers_;
  int nextHandlerHandle_ = 1;

  std::string machineName_;
  std::string machineIdentity_;
  ServerStorage storage_;
  // Held from start-up until the shutdown ends: no other server works on the same folder.
  StorageLock rootLock_;
  std::map<eRequestType, Handler> handlers_;

  // Server state (worker thread, except where a lock is named).
  ServerConfiguration configuration_;
  UserDatabase userDatabase_;
  FileServerDatabase fileServerDatabase_;
  ServerRules serverRules_;
  OrderedMap<std::string, RepositoryMap> repositoryMaps_;
  // Who made each map a user uploaded ("RepositoryMapOwners.json"): the owner may replace it, and
  // a user's maps are counted against MaxRepositoryMapsPerUser. Maps of the server's own making
  // have no entry.
  OrderedMap<std::string, std::string> repositoryMapOwners_;
  std::string userDatabaseJson_;
  std::string serverRulesJson_;
  std::string fileServerDatabaseJson_;
  std::vector<std::shared_ptr<ServerRepository>> repositories_;

  mutable std::mutex userKeysLock_;
  std::map<std::int32_t, TavrinKey> userKeys_;

  // The configuration's text as this engine last wrote it: a save that would write the same text
  // again (every identifier allocation saves the configuration) leaves the file alone.
  std::mutex configurationSaveLock_;
  std::string configurationSaved_;

  std::mutex idLock_;
  ServerIdContainer idSequence_;
  std::int64_t nextFileOpId_ = 1;

  struct LoggedInUser {
    std::string Name;
    std::int32_t Id = 0;
    std::int32_t RefCount = 0;
    std::string MachineName;
  };
  std::mutex loggedInUsersLock_;
  std::map<std::int32_t, LoggedInUser> loggedInUsers_;

  struct UserSession {
    std::string Id;
    std::string UserName;
    std::string RemoteEndpoint;
    std::chrono::system_clock::time_point LastUse;
    TavrinKey SessionKey;
  };
  std::mutex sessionsLock_;
  std::map<std::int32_t, UserSession> sessions_;

  std::shared_ptr<LoginThrottle> loginThrottle_;
  std::shared_ptr<ClientLinkQuota> clientLinks_;
  // The secret from which an unknown login name's challenge key is derived ("login-secret").
  Bytes loginSecret_;

  // File servers: the registrations of their callback connections.
  std::unique_ptr<FileServerRegistry> fileServers_;
  std::string defaultFileServerPassword_;                  // made afresh at every start; never logged
  std::shared_ptr<SubmitService> submit_;                  // ServerSubmit.h
  std::unique_ptr<EmbeddedFileServer> defaultFileServer_;  // worker thread only
  // Stashes: the registry and the stash push contracts (ServerStashes.h).
  std::unique_ptr<StashService> stashes_;
  std::atomic<std::uint64_t> nextContractId_{static_cast<std::uint64_t>(DateTime::UtcNow().Ticks)};

  // Queue
  std::mutex queueLock_;
  std::condition_variable queueWake_;
  std::deque<std::shared_ptr<RequestContext>> queue_;
  bool queueClosed_ = false;
  std::atomic<bool> stopFlag_{false};

  std::shared_ptr<KeepAliveScheduler> keepAlive_;

  mutable std::mutex listenerLock_;
  std::unique_ptr<TcpConnectionListener> listener_;
  X509Certificate certificate_;

  std::mutex lifecycleLock_;
  bool initialized_ = false;
  std::thread worker_;
};

}  // namespace tavrin
