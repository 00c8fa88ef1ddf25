#pragma once
// TavrinDC: the desktop programs' controller. One object per process (TavrinDC::Instance) owns the
// client settings, the one administration connection to a server, the server data the views show
// (user, file-server and rule databases, the repositories with their branches) and the list of
// loaded workspaces. Views never talk to the server: they queue request records with AddRequest;
// the worker thread "TavrinDC" runs them one at a time in arrival order, stores each result in its
// record, completes it exactly once and raises the controller's events.
//
// Thread contract: the constructor, Initialize, Connect, AutoConnectIfPossible,
// BringUpConnectWindowIfNotConnected, CreateWorkspace, RemoveWorkspaceByName and Shutdown run on
// the user-interface thread; AddRequest, the accessors and the event subscriptions on any thread.
// Handlers and events run on the worker (the workspace events of CreateWorkspace and
// RemoveWorkspaceByName on their caller's thread); a subscriber that touches a window posts to the
// user-interface thread itself. The user-interface thread never waits on the network: Shutdown
// first cancels what runs (a pending trust question counts as refused), then joins the worker.
// No handler runs and no event is raised after Shutdown returns.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/ControllerEvent.h"
#include "Common/crypto/CertificateReference.h"
#include "Common/crypto/LogInToken.h"
#include "Common/oidc/OIDCTokenService.h"
#include "TavrinSCM/admin/AccessRules.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/admin/ServerQueries.h"
#include "TavrinSCM/admin/Users.h"
#include "TavrinSCM/fileserver/FileServerRecords.h"
#include "UI/Controller/Configuration.h"
#include "UI/Controller/ControllerViews.h"
#include "Workspace/WorkspaceParams.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/WorkspaceRequest.h"

namespace tavrin {

// The protocol client (Client/TavrinClient.h), included by the sources that call it.
class TavrinClient;
class Workspace;

class TavrinDC {
 public:
  // ---- Request records (type numbers 0 to 33; 2, 11 to 13 and 22 have no record) ----
  struct DeskClientRequest : Request {
    explicit DeskClientRequest(std::int32_t type) : Request(type) {}
  };
  template <std::int32_t Code>
  struct TypedRequest : DeskClientRequest {
    static constexpr std::int32_t kType = Code;
    TypedRequest() : DeskClientRequest(Code) {}
  };

  // Asked, on the worker, whether to trust a server certificate that is neither pinned nor
  // trusted; true to trust the SHA-256 thumbprint.
  using TrustOnFirstUseCallback = std::function<bool(const std::string& sha256Thumbprint)>;

  struct RequestConnect : TypedRequest<0> {
    // When present the connection is made from it and the fields below but the callback are unused.
    std::optional<LogInToken> SavedLogin;
    std::string Server;  // "host:port"
    std::string User;
    std::string Password;
    std::optional<std::string> ServerThumbprint;
    std::optional<CertificateReference> ClientCertificate;
    TrustOnFirstUseCallback TrustOnFirstUse;
    bool MustProvideTrustedCertificate = false;
    // "Connecting to <endpoint>" whatever the status override says.
    std::string GetStatus() const override;
  };
  struct RequestDisconnect : TypedRequest<1> {};
  struct RequestGetUserDatabase : TypedRequest<3> {};
  struct RequestCreateRepository : TypedRequest<4> {
    std::string RepositoryName;
  };
  struct RequestDeleteRepository : TypedRequest<5> {
    std::string RepositoryName;
  };
  struct RequestGetFolderInfo : TypedRequest<6> {
    std::string Repository;
    std::string Branch;
    GetDirectoryInfoResult FolderInfo;  // written by the handler
    std::uint64_t DirectoryUID = 0;     // 0: the branch's top folder
  };
  struct RequestCreateRepositoryBranch : TypedRequest<7> {
    std::string Repository;
    std::string ParentBranch;
    std::string NewBranch;
    std::uint64_t ChangeListId = 0;
  };
  struct RequestDeleteRepositoryBranch : TypedRequest<8> {
    std::string Repository;
    std::string Branch;
  };
  struct RequestCreateUserGroup : TypedRequest<9> {
    std::string GroupName;
  };
  struct RequestCreateUser : TypedRequest<10> {
    std::string UserName;
    std::string LoginName;
    std::string AuthenticationMethod;  // "Password" or "Sso"
    std::optional<std::string> Password;
    std::optional<std::string> CertificateThumbprint;
    std::string PrimaryGroup;
    std::vector<std::string> Groups;
    bool MustProvideTrustedCertificate = false;
    bool CreatePrimaryGroupFirst = false;
  };
  struct RequestEditUser : TypedRequest<14> {
    std::string UserName;
    std::optional<std::string> LoginName;
    std::optional<std::string> AuthenticationMethod;
    std::optional<std::string> Password;
    std::optional<std::string> CertificateThumbprint;
    bool ChangeLoginName = false;
    bool ChangeAuthenticationMethod = false;
    bool ChangePassword = false;
    bool ChangeCertificateRequirement = false;
    bool ChangeThumbprint = false;
    bool MustProvideTrustedCertificate = false;
  };
  struct RequestDeleteUserGroup : TypedRequest<15> {
    std::string GroupName;
  };
  struct RequestDeleteUsers : TypedRequest<16> {
    std::vector<std::string> UserNames;
  };
  struct RequestAssignUsersToGroup : TypedRequest<17> {
    std::vector<std::string> UserNames;
    std::string GroupName;
    bool Remove = false;
  };
  struct RequestSetRepositoryAccess : TypedRequest<18> {
    std::string Group, Repository;
    AccessLevel Level = AccessLevel{};
    bool ClearCurrentValue = false;
  };
  struct RequestSetBranchAccess : TypedRequest<19> {
    std::string Group, Repository, Branch;
    AccessLevel Level = AccessLevel{};
    bool ClearCurrentValue = false;
  };
  struct RequestSetFolderAccess : TypedRequest<20> {
    std::string Group, Repository, Branch;
    std::uint64_t DirectoryUID = 0;
    AccessLevel Level = AccessLevel{};
    bool ClearCurrentValue = false;
  };
  struct RequestSetFileAccess : TypedRequest<21> {
    std::string Group, Repository, Branch;
    std::uint64_t FileUID = 0;
    AccessLevel Level = AccessLevel{};
    bool ClearCurrentValue = false;
  };
  struct RequestGetFSDatabase : TypedRequest<23> {};
  struct RequestCreateFSInfo : TypedRequest<24> {
    std::optional<FileServerInfo> Info;
    std::string Password;
  };
  struct RequestUpdateFSInfo : TypedRequest<25> {
    std::optional<FileServerInfo> Info;
  };
  struct RequestDeleteFSInfo : TypedRequest<26> {
    std::string FileServerName;
  };
  struct RequestSetFSAccessToRepository : TypedRequest<27> {
    std::string FileServerName, Repository;
    FileServerAccess Access = FileServerAccess{};
  };
  struct RequestCheckVersion : TypedRequest<28> {};
  struct RequestUploadRepositoryMap : TypedRequest<29> {
    RepositoryMap Map;  // the caller's own copy
    bool Overwrite = false;
  };
  struct RequestGetOpenIdConnectConfiguration : TypedRequest<30> {
    std::string GetStatus() const override;
  };
  struct RequestUpdateOpenIdConnectConfiguration : TypedRequest<31> {
    std::optional<OIDCConfiguration> Configuration;
    std::string GetStatus() const override;
  };
  struct RequestReloadWorkspace : TypedRequest<32> {
    std::string WorkspaceName;
  };
  struct RequestShutdown : TypedRequest<33> {};

  // ---- Events (raised synchronously on the raising thread) ----
  ControllerEvent<> OnConnected;
  ControllerEvent<> OnDisconnected;
  ControllerEvent<> OnFailedToConnect;
  ControllerEvent<> OnAvailableWorkspaceModified;
  ControllerEvent<> OnUserDatabaseUpdated;
  ControllerEvent<> OnFSDatabaseUpdated;
  ControllerEvent<> OnAllWorkspacesLoaded;
  ControllerEvent<const std::string&> OnWorkspaceAdded;
  ControllerEvent<const std::string&> OnWorkspaceRemoved;

  // The dispatcher and the views may be null (nothing is shown then, and a trust question is
  // refused); both must outlive the controller.
  TavrinDC(UIDispatcher* dispatcher, ControllerViews* views);
  ~TavrinDC();  // shuts the worker down when Shutdown was not called
  TavrinDC(const TavrinDC&) = delete;
  TavrinDC& operator=(const TavrinDC&) = delete;

  // The process-wide controller that the views read (null until set).
  static TavrinDC* Instance();
  static void SetInstance(TavrinDC* controller);

  // Configures the log, loads or creates the settings, starts the worker and (unless temporary)
  // reads the saved login and the OpenID Connect sessions. Once per controller.
  void Initialize(bool temporary);
  void AddRequest(std::shared_ptr<Request> request);
  // Queues the shutdown request, cancels what runs or waits (a pending trust question counts as
  // refused), ends the worker after the queue and waits for it. A second call does nothing.
  void Shutdown();

  // ---- Connection (user-interface thread) ----
  // Queues a disconnect first when connected, then the connect; shows its progress when asked.
  // Answers the queued connect, so that a caller showing its own progress can follow it.
  std::shared_ptr<RequestConnect> Connect(const std::string& server, const std::string& user,
                                          const std::string& password, bool mustProvideTrustedCertificate,
                                          const std::optional<CertificateReference>& clientCertificate,
                                          const std::optional<std::string>& serverThumbprint,
                                          const std::optional<LogInToken>& savedLogin, bool showProgress,
                                          OwnerWindow owner, TrustOnFirstUseCallback trustOnFirstUse);
  // Connects with the saved login while AutoConnect is set and the login has not expired; else
  // forgets it (the file stays) and opens the connection dialog.
  void AutoConnectIfPossible(OwnerWindow owner);
  // False when connected; else opens the connection dialog and answers true.
  bool BringUpConnectWindowIfNotConnected(OwnerWindow owner);
  // A trust-on-first-use callback that asks the user through the views (on the user-interface
  // thread) while the worker waits; refused when the connect is cancelled or the program shuts
  // down.
  TrustOnFirstUseCallback MakeTrustOnFirstUseCallback(OwnerWindow owner, const std::string& endpoint);

  // ---- Workspaces (user-interface thread) ----
  // Creates, starts, saves and registers a workspace with an initial refresh, shows that
  // refresh's progress and removes the workspace again (keeping its folder) when the user cancels
  // it. `done` runs once it is over (on the user-interface thread).
  void CreateWorkspace(const std::string& name, const std::string& location, const std::optional<RepositoryMap>& map,
                       const std::optional<WorkspaceDesc::PreferredEndpoint>& primary,
                       const std::optional<WorkspaceDesc::PreferredEndpoint>& secondary, OwnerWindow owner,
                       std::function<void()> done);
  // Takes the workspace out of the list, has it delete its files (and its folder when asked) and
  // end, and removes its registration. Nothing for a name that is not loaded.
  void RemoveWorkspaceByName(const std::string& name, bool deleteLocalFiles);

  // ---- Data (any thread) ----
  // The loaded workspaces, as the views read them.
  std::shared_ptr<WorkspaceReader> GetWorkspace(const std::string& name) const;  // exact name
  std::vector<std::shared_ptr<WorkspaceReader>> Workspaces() const;
  std::shared_ptr<const UserDatabase> GetUserDatabase() const;
  std::shared_ptr<const FileServerDatabase> GetFSDatabase() const;
  std::shared_ptr<const ServerRules> GetServerRules() const;
  std::shared_ptr<const GetServerInfoResult> ServerInfo() const;
  // Repository name to its branch names, in the server's order.
  std::vector<std::pair<std::string, std::vector<std::string>>> RepositoryBranches() const;
  Configuration& Settings() { return *settings_; }
  std::optional<LogInToken> SavedLogInToken() const;

  bool IsConnected() const { return isConnected_.load(); }
  bool IsAdmin() const { return isAdmin_.load(); }
  bool IsTemporaryAdmin() const { return isTemporaryAdmin_.load(); }
  bool IsTemporary() const { return isTemporary_; }
  std::optional<std::string> ServerEndpoint() const;
  std::optional<std::string> UserName() const;
  std::optional<std::string> LoginName() const;
  std::optional<std::string> ServerName() const;
  std::optional<std::string> ServerGUID() const;
  std::optional<std::string> ServerCertificateSha256Thumbprint() const;
  const std::string& AppDataPath() const { return appDataPath_; }
  const std::string& SettingsPath() const { return settingsPath_; }
  const std::string& LogInTokenPath() const { return logInTokenPath_; }
  const std::string& OIDCSessionPath() const { return oidcSessionPath_; }
  // Size at which views draw file and operation icons, in device-independent units: the controller's
  // copy of the font size, kept equal to it by the shared data context.
  double IconSize() const { return iconSize_.load(); }
  void SetIconSize(double size) { iconSize_ = size; }

  // Adjusts the options of every OpenID Connect sign-in (tests give their browser double).
  void SetOidcOptionsHook(std::function<void(OIDCTokenAcquireOptions&)> hook);

 private:
  using ResultPtr = std::shared_ptr<const TavrinResult>;
  struct WorkspaceEntry {
    std::shared_ptr<Workspace> workspace;
    WorkspaceInitializationParams params;
  };

  void LoadConfiguration();
  void ThreadUpdate();
  // Ends the worker after its queue, cancelling every request but `keep`; waits for it.
  void StopWorker(const Request* keep);
  void ProcessRequest(const std::shared_ptr<Request>& request);
  ResultPtr Dispatch(Request& request);
  void ReapRetiredWorkspaces(bool all);
  std::vector<std::shared_ptr<Workspace>> LoadedWorkspaces() const;
  // Takes every workspace out of the list and shuts it down, each removal raised.
  void UnloadWorkspaces();
  bool AskTrustOnFirstUse(OwnerWindow owner, const std::string& endpoint, const std::string& thumbprint);

  // Connection (TavrinDCConnection.cpp).
  void CreateTavrinClient(const std::string& endpoint);
  ResultPtr ProcessRequestConnect(RequestConnect& request);
  ResultPtr ConnectFailed(ResultPtr result, bool raiseFailed);
  void ProcessRequestDisconnect();
  void RefreshServerInfo(std::shared_ptr<const GetServerInfoResult> info);
  void ProcessRequestGetUserDatabase();
  bool ShouldCheckForNewVersion() const;

  // Administration (TavrinDCAdministration.cpp).
  ResultPtr ProcessAdministration(Request& request);
  ResultPtr ProcessRequestCreateRepository(RequestCreateRepository& request);
  ResultPtr ProcessRequestDeleteRepository(RequestDeleteRepository& request);
  ResultPtr ProcessRequestGetFolderInfo(RequestGetFolderInfo& request);
  ResultPtr ProcessRequestCreateRepositoryBranch(RequestCreateRepositoryBranch& request);
  ResultPtr ProcessRequestDeleteRepositoryBranch(RequestDeleteRepositoryBranch& request);
  ResultPtr ProcessRequestCreateUserGroup(RequestCreateUserGroup& request);
  ResultPtr ProcessRequestCreateUser(RequestCreateUser& request);
  ResultPtr ProcessRequestEditUser(RequestEditUser& request);
  ResultPtr ProcessRequestDeleteUserGroup(RequestDeleteUserGroup& request);
  ResultPtr ProcessRequestDeleteUsers(RequestDeleteUsers& request);
  ResultPtr ProcessRequestAssignUsersToGroup(RequestAssignUsersToGroup& request);
  ResultPtr ProcessAccessRequest(Request& request);
  ResultPtr ProcessRequestGetFSDatabase();
  ResultPtr ProcessFileServerRequest(Request& request);
  ResultPtr ProcessRequestUploadRepositoryMap(RequestUploadRepositoryMap& request);
  ResultPtr ProcessRequestGetOpenIdConnectConfiguration();
  ResultPtr ProcessRequestUpdateOpenIdConnectConfiguration(RequestUpdateOpenIdConnectConfiguration& request);
  void RefreshUsers();
  void RefreshFileServers();

  // Workspaces (TavrinDCWorkspaces.cpp).
  WorkspaceInitializationParams WorkspaceParams() const;
  void LoadWorkspacesForServer(const std::string& serverGuid);
  void ProcessRequestReloadWorkspace(RequestReloadWorkspace& request);
  void ProcessRequestShutdown(Request& request);
  void Retire(std::shared_ptr<Workspace> workspace);
  std::optional<WorkspaceEntry> TakeWorkspace(const std::string& name);

  UIDispatcher* dispatcher_;
  ControllerViews* views_;
  const LogManager::AotLog* log_ = nullptr;
  std::string appDataPath_ = "./";
  std::string settingsPath_;
  std::string logInTokenPath_;
  std::string oidcSessionPath_;
  std::unique_ptr<Configuration> settings_;
  bool isTemporary_ = false;

  // The queue and the worker.
  std::thread worker_;
  std::mutex queueLock_;
  std::condition_variable wake_;
  bool wakeSet_ = false;
  std::deque<std::shared_ptr<Request>> requestQueue_;
  std::shared_ptr<Request> current_;  // the request the worker runs
  bool quitRequested_ = false;
  std::atomic<bool> shutdownStarted_{false};
  std::shared_ptr<TrustQuestion> pendingQuestion_;  // guarded by queueLock_

  // Connection state: written by the worker, read anywhere.
  mutable std::mutex stateLock_;
  std::optional<std::string> serverEndpoint_, userName_, loginName_, serverName_, serverGuid_;
  std::optional<std::string> serverThumbprint_;
  std::optional<TavrinKey> userKey_;
  std::optional<CertificateReference> clientCertificateReference_;
  X509Certificate clientCertificate_;
  bool serverMustProvideTrustedCertificate_ = false;
  std::optional<LogInToken> savedLogInToken_;
  std::shared_ptr<const GetServerInfoResult> serverInfo_;
  std::vector<std::pair<std::string, std::vector<std::string>>> repositoryBranches_;
  std::function<void(OIDCTokenAcquireOptions&)> oidcOptionsHook_;
  std::unique_ptr<TavrinClient> client_;  // worker only
  std::atomic<bool> isConnected_{false};
  std::atomic<bool> isAdmin_{false};
  std::atomic<bool> isTemporaryAdmin_{false};
  std::atomic<double> iconSize_{12.0};

  // Server records, replaced whole.
  mutable std::mutex dataLock_;
  std::shared_ptr<const UserDatabase> userDatabase_;
  std::shared_ptr<const FileServerDatabase> fsDatabase_;
  std::shared_ptr<const ServerRules> serverRules_;

  // Loaded workspaces, and those removed whose worker is still ending.
  mutable std::mutex workspacesLock_;
  std::vector<WorkspaceEntry> workspaces_;
  std::vector<std::shared_ptr<Workspace>> retired_;
};

}  // namespace tavrin
