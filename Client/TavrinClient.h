#pragma once
// TavrinClient: the client side of the server protocol. One object holds one TLS link to one
// server and the identity of one logged-in user. A log-in is a fixed exchange of two requests on
// a fresh link (Auth, then the answer to the server's challenge); every later operation sends one
// request and waits for its one reply, at most 10 s after the last byte received.
//
// Thread contract: the client has no lock. Its owner runs one call at a time on one thread; the
// only code that runs elsewhere is the keep-alive handler, which runs on the link's reading thread
// and only writes a log line. Failures never escape as exceptions: every call ends in a result
// whose code says what happened. No password, challenge answer or key is ever written to a log
// line or an error text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/CancellationToken.h"
#include "Common/Localization/DiagTextId.h"
#include "Common/base/LogManager.h"
#include "Common/base/TavrinResult.h"
#include "Common/crypto/TavrinKey.h"
#include "Common/crypto/X509Certificate.h"
#include "Common/net/TcpConnection.h"
#include "Common/oidc/LoginMessages.h"
#include "Common/oidc/OIDCTokenResult.h"
#include "Common/text/CompositeFormat.h"
#include "TavrinSCM/admin/AdminRequests.h"
#include "TavrinSCM/admin/NestedResultRecords.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/admin/ServerQueries.h"
#include "TavrinSCM/fileserver/TransferContracts.h"
#include "TavrinSCM/repository/BranchRequests.h"
#include "TavrinSCM/repository/FileOperation.h"
#include "TavrinSCM/repository/StashRequests.h"

namespace tavrin {

// What the token handler of an OpenID Connect log-in is told besides the challenge.
struct OIDCTokenAcquireContext {
  // True when the client holds the key of the challenge's server session and will answer the
  // session-refresh challenge itself (the provider's nonce is then not required).
  bool CanRefreshSession = false;
};

class TavrinClient {
 public:
  // Obtains an ID token for an OpenID Connect challenge. May throw OperationCanceledError when
  // the token is cancelled, or any std::exception on failure; nothing means no token.
  using OIDCTokenAcquireHandler = std::function<std::optional<OIDCTokenResult>(
      const OIDCChallenge& challenge, const OIDCTokenAcquireContext& context, const CancellationToken& cancel)>;
  // Asked, on a first connection to a server whose certificate is neither pinned nor trusted,
  // whether to trust the server's SHA-256 thumbprint.
  using ServerApprovalCallback = std::function<bool(const std::string& sha256Thumbprint)>;

  // Every request waits this long for its reply; the clock restarts whenever bytes arrive.
  static constexpr std::int32_t kRequestTimeoutMilliseconds = 10000;

  TavrinClient();
  ~TavrinClient();
  TavrinClient(const TavrinClient&) = delete;
  TavrinClient& operator=(const TavrinClient&) = delete;

  // Stores the client name (it names the logger "[client][<name>]") and the server's
  // "host:port". Must precede every other call. Always true.
  bool Initialize(const std::string& clientName, const std::string& endpoint);

  // Connects and logs in. The server's certificate is trusted when it matches the expected
  // SHA-256 thumbprint, or (with mustTrustServer) when it chains to a trusted root naming the
  // host. With no expected thumbprint and an approval callback, the server's thumbprint is read
  // first without presenting the caller's certificate, the callback decides, and the client
  // reconnects pinned to the approved thumbprint. tokenTimeoutMilliseconds bounds the OpenID
  // Connect token acquisition (0 or less: no bound of its own). Returns the outcome; a failed
  // log-in leaves the client not logged in, to be released by its owner.
  TavrinResult Login(const std::string& loginName, const TavrinKey& userKey, bool mustTrustServer,
                     X509Certificate clientCertificate = {}, OIDCTokenAcquireHandler tokenHandler = nullptr,
                     CancellationToken cancel = {}, std::int32_t tokenTimeoutMilliseconds = 300000,
                     std::optional<std::string> expectedServerSha256Thumbprint = std::nullopt,
                     ServerApprovalCallback approveServer = nullptr);

  // Keeps the TLS session of each log-in pinned to a thumbprint in this file (see
  // TlsSessionStore), and offers it at the next log-in to the same server as the same user, pinned
  // to the same thumbprint; empty (the default): every log-in runs a full handshake. Before Login.
  void SetTlsSessionFile(std::string path) { tlsSessionFile_ = std::move(path); }

  // Ends the log-in on the server (LogOutRequest with the reason), then releases the link. The
  // server's answer, or the outcome of a link that could not carry the request.
  TavrinResult LogOut(const std::string& reason);

  // Closes and drops the link and clears the logged-in flag. Harmless when there is no link.
  void Release();

  // A link exists, it is not terminated, and the last log-in succeeded.
  bool IsConnectionOpened() const;
  // A link exists and it is faulted (by the peer, the network, or a request without reply).
  bool IsConnectionFaulted() const;
  bool IsLoggedIn() const { return loggedIn_; }

  const std::string& ClientName() const { return clientName_; }
  const std::string& Endpoint() const { return endpoint_; }
  const std::string& LoginName() const { return loginName_; }
  // The logger "[client][<name>]", or null before Initialize.
  const LogManager::AotLog* Logger() const { return logger_; }
  // The current link (null before a log-in and after release), for owners that also use it for
  // events or raw data.
  TcpConnection::Ptr Connection() const { return connection_; }
  // The SHA-256 thumbprint the user approved on the last trust-on-first-use log-in, to be kept
  // with the saved login; nothing when none was asked.
  const std::optional<std::string>& ApprovedServerThumbprint() const { return approvedThumbprint_; }

  // ---- Users and groups ---------------------------------------------------------------------

  TavrinResult CreateUserGroup(const std::string& group);
  TavrinResult DeleteUserGroup(const std::string& group);
  GetUserDatabaseResult GetUserDatabase();
  TavrinResult CreateUser(const std::string& userName, const std::string& loginName, const std::string& authMethod,
                          const std::optional<std::string>& password, bool requiresCertificate,
                          const std::optional<std::string>& certificateThumbprint, const std::string& primaryGroup,
                          const std::optional<NullableStringList>& groups);
  TavrinResult ChangeUserLoginName(const std::string& userName, const std::string& loginName);
  TavrinResult ChangeUserPassword(const std::string& userName, const std::string& password);
  TavrinResult ChangeUserCertSettings(const std::string& userName, bool requireCertificate,
                                      const std::optional<std::string>& thumbprint);
  TavrinResult EditUser(const std::string& userName, bool updateLoginName, const std::optional<std::string>& loginName,
                        bool updateAuthMethod, const std::optional<std::string>& authMethod, bool updatePassword,
                        const std::optional<std::string>& password, bool updateRequireCertificate,
                        bool updateCertificateThumbprint, bool requireCertificate,
                        const std::optional<std::string>& certificateThumbprint);
  TavrinResult DeleteUser(const std::string& userName);
  TavrinResult AssignUserToGroup(const std::string& userName, const std::string& group, bool remove);

  // ---- Repositories and branches ------------------------------------------------------------

  TavrinResult CreateRepository(const std::string& repository);
  // Creates newBranch from parentBranch at the change list clid.
  TavrinResult CreateBranch(const std::string& repository, const std::string& parentBranch,
                            const std::string& newBranch, std::uint64_t clid);
  // Deletes the branch and its files (administrators only).
  TavrinResult DeleteBranch(const std::string& repository, const std::string& branch);

  // ---- Repository, access-rule and map administration; server information
  //      (TavrinClientAdministration.cpp) ----------------------------------------------------

  // Deletes the repository with every branch, its rules and the maps named "<repository>-...".
  TavrinResult DeleteRepository(const std::string& repository);
  // Sets (or, with clearCurrentValue, removes) a group's level on a repository, a branch, a folder
  // or a file of a branch. Folders and files are named by the identifiers of their paths.
  TavrinResult SetRepositoryAccess(const std::string& group, const std::string& repository, AccessLevel level,
                                   bool clearCurrentValue);
  TavrinResult SetBranchAccess(const std::string& group, const std::string& repository, const std::string& branch,
                               AccessLevel level, bool clearCurrentValue);
  TavrinResult SetFolderAccess(const std::string& group, const std::string& repository, const std::string& branch,
                               std::uint64_t directoryUid, AccessLevel level, bool clearCurrentValue);
  TavrinResult SetFileAccess(const std::string& group, const std::string& repository, const std::string& branch,
                             std::uint64_t fileUid, AccessLevel level, bool clearCurrentValue);
  // The revisions kept of a file of branch "main" (-1 or clearCurrentValue: no limit).
  TavrinResult SetFileMaximumRevisions(const std::string& repository, const std::string& branch, std::uint64_t fileUid,
                                       std::int32_t maximumRevisions, bool clearCurrentValue);
  // Stores a repository map under its name; an existing one only with overwrite.
  TavrinResult UploadRepositoryMap(const RepositoryMap& map, bool overwrite);
  // The server's name, identity, version, the repositories this user may read and every map.
  GetServerInfoResult GetServerInfo();
  GetRepositoryInfoResult GetRepositoryInfo(const std::string& repository);
  GetRepositoryBranchInfoResult GetRepositoryBranchInfo(const std::string& repository, const std::string& branch);
  // One new server-wide identifier (never handed out twice, also across restarts).
  AllocateServerIdResult AllocateServerId();
  // The file-server database as JSON text.
  GetFSDatabaseResult GetFSDatabase();

  // ---- Submit (TavrinClientSubmit.cpp) ------------------------------------------------------

  SubmitFileOpsResult SubmitFileOperations(const std::string& workspace, const std::string& repository,
                                           const std::string& branch, const std::string& description,
                                           const std::vector<FileOperationSubmitInfo>& operations);
  QuerySubmitProgressResult QuerySubmissionProgress(const std::string& repository, const std::string& branch,
                                                    std::uint64_t contractId);

  // ---- Reading a branch and pulling (TavrinClientPull.cpp) --------------------------------------

  // The sub-folder paths and file names of one folder (UID 0: the branch's top folder).
  GetDirectoryInfoResult GetFolderInfo(const std::string& repository, const std::string& branch,
                                       std::uint64_t directoryUid);
  // Up to 50 change lists after startClid (0: from the first); send the last CLID received as the
  // next start to page through the history.
  // With settledClid, the reader holds every change list at or below it and is given the change
  // lists as they land (RequestChangeListsRequest says how); the answer's SettledCLID is the next.
  RequestChangeListsResult RequestChangeLists(const std::string& repository, const std::string& branch,
                                              std::uint64_t startClid,
                                              std::optional<std::uint64_t> settledClid = std::nullopt);
  // A pull contract for the revisions (file RUID -> revision) on the named file server; the map
  // goes into the request as it is (moved in, not copied, when the caller is done with it).
  RequestPullFilesResult RequestPullFiles(const std::string& repository, const std::string& branch,
                                          const std::string& fileServerName,
                                          OrderedMap<std::uint64_t, std::uint32_t> filesAndRevisions);

  // ---- OpenID Connect settings (TavrinClientOidc.cpp; administrators only) -------------------

  // The server's settings (no configuration when it holds none).
  GetOpenIdConnectConfigurationResult GetOpenIdConnectConfiguration();
  // Replaces the server's settings; they apply from the next log-in. Without a configuration:
  // InvalidParameters, nothing sent.
  TavrinResult UpdateOpenIdConnectConfiguration(const std::optional<OIDCConfiguration>& configuration);

  // ---- File servers (TavrinClientFileServers.cpp) -------------------------------------------

  // Declares a file server: its record and its user (same name) in "FileServers".
  TavrinResult CreateFSInfo(const std::optional<FileServerInfo>& info, const std::string& password);
  TavrinResult UpdateFSInfo(const std::optional<FileServerInfo>& info);
  TavrinResult DeleteFSInfo(const std::string& fsName);
  TavrinResult SetFSAccessToRepository(const std::string& fsName, const std::string& repository,
                                       FileServerAccess access);
  // Sent by a file server: makes this client's link its callback connection.
  RegisterFSResult RegisterFS(const std::string& endpoint, const TavrinKey& key);
  // Sent by a backup file server: the server's own data.
  GetServerBackupDataResult GetServerBackupData();
  // Sent by a file server when a push contract ended.
  TavrinResult FileTransferContractCompletion(const std::string& repository, const std::string& branch,
                                              std::uint64_t contractId, const std::optional<std::string>& stashId,
                                              ResultCode resultCode, const std::optional<FileDigestMap>& md5s);

  // ---- Pending file operations (TavrinClientFileOps.cpp) --------------------------------------

  // The branch's file-operation time stamp; a failure carries only its code.
  QueryFileOpsChangedResult QueryFileOpsChanged(const std::string& repository, const std::string& branch,
                                                std::uint64_t timeStamp);
  // The ids of every pending operation of the branch, and the JSON text of those not in knownIds.
  RequestFileOpsResult RequestFileOps(const std::string& repository, const std::string& branch,
                                      const std::vector<std::uint64_t>& knownIds);
  // Opens (or, for "unlock" and "revert", closes) file operations; one refused operation refuses
  // them all, with one error per refused file.
  FileOpResult FileOp(const std::string& repository, const std::string& branch, const FileOperationList& operations);
  // Removes pending operations of any user (super users of the branch only).
  TavrinResult DeleteFileOp(const std::string& repository, const std::string& branch,
                            const std::vector<std::uint64_t>& operationIds);
  // Closes every pending operation of the branch that `user` opened from the workspace named
  // `workspace`, one "revert" each; for a workspace that is going away. Ok with nothing sent when
  // there is none; `closed` counts the operations the server removed.
  FileOpResult RevertWorkspaceFileOps(const std::string& repository, const std::string& branch, const std::string& user,
                                      const std::string& workspace, std::size_t& closed);

  // ---- Workspace refresh (TavrinClientRefresh.cpp) ---------------------------------------------

  // Every linked branch and the stashes in one call: per entry a page of change lists after its
  // StartCLID, the file-operation time stamp and the operations whose ids are not known; an entry
  // the server refuses carries its own code. Not logged.
  RefreshWorkspaceResult RefreshWorkspace(const RefreshWorkspaceRequest& request);

  // ---- Stashes (TavrinClientStashes.cpp) ------------------------------------------------------

  // Stores a stash (or a new revision of the stash with its GUID); the server answers the stash's
  // new id, and a push contract for its files when there are any to upload.
  SubmitFileOpsResult SubmitStash(const StashChangeList& stash, bool replaceExistingStash);
  TavrinResult EditStash(const std::string& stashGuid, const std::optional<std::string>& description,
                         const std::vector<std::int32_t>& owners, const std::vector<std::int32_t>& viewers);
  QuerySubmitProgressResult QueryStashSubmissionProgress(std::uint64_t contractId);
  // The GUIDs of the stashes the user owns or views, unless nothing changed since timeStamp.
  QueryStashChangedResult QueryStashChanged(std::uint64_t timeStamp);
  QueryStashResult QueryStash(const std::vector<std::string>& stashGuids);
  TavrinResult DeleteStash(const std::string& stashGuid);
  // A file server's report that a stash upload ended.
  TavrinResult StashFileTransferContractCompletion(std::uint64_t contractId, const std::optional<std::string>& stashId,
                                                   ResultCode resultCode, const std::optional<FileDigestMap>& md5s);
  // A pull contract for the files (by WUID) of one revision of a stash that the user may read.
  RequestPullFilesResult RequestPullStashFiles(const std::string& stashId, const std::string& stashRevisionId,
                                               const std::vector<std::uint64_t>& wuids);
  // Stash attachments: listed by owners and viewers, uploaded and deleted by owners. The key of an
  // upload is its file name trimmed and lower-cased; the key given is sent as it is.
  RequestStashAttachmentsResult RequestStashAttachments(const std::string& stashGuid);
  SubmitStashAttachmentResult SubmitStashAttachment(const std::string& stashGuid, const std::optional<std::string>& key,
                                                    const std::string& originalFilename, std::int64_t size);
  RequestPullFilesResult RequestPullStashAttachment(const std::string& stashGuid, const std::string& key);
  TavrinResult DeleteStashAttachment(const std::string& stashGuid, const std::string& key);

  // ---- Change-list attachments (TavrinClientAttachments.cpp) ---------------------------------

  RequestChangeListAttachmentsResult RequestChangeListAttachments(const std::string& repository,
                                                                  const std::string& branch,
                                                                  const std::vector<std::uint64_t>& clids);
  // The change lists whose attachments changed after timeStamp, and the newest time stamp.
  QueryChangeListAttachmentsChangedResult QueryChangeListAttachmentsChanged(const std::string& repository,
                                                                            const std::string& branch,
                                                                            std::uint64_t timeStamp);
  // A push contract for one attachment; its key is the file name trimmed and lower-cased.
  SubmitChangeListAttachmentResult SubmitChangeListAttachment(const std::string& repository, const std::string& branch,
                                                              std::uint64_t clid, const std::string& fileName,
                                                              std::int64_t size);
  RequestPullFilesResult RequestPullChangeListAttachment(const std::string& repository, const std::string& branch,
                                                         std::uint64_t clid, const std::string& key);
  TavrinResult DeleteChangeListAttachment(const std::string& repository, const std::string& branch, std::uint64_t clid,
                                          const std::string& key);

  // ---- Logging of outcomes ------------------------------------------------------------------

  // Writes "<command>. (<ms>ms) <result>" at ERROR when the result's code is not 0; nothing
  // otherwise. The command text is the log text of the id formatted with the arguments.
  void LogIt(DiagTextId commandTextId, const TavrinResult& result, const std::chrono::steady_clock::time_point* started,
             const std::vector<FormatArg>& arguments) const;
  // Level 0 INFO, 1 WARN, 2 ERROR; any other level writes nothing.
  void LogResult(int level, const std::string& text) const;
  // The keep-alive handler added to every link the client makes.
  void OnTcpConnectionPingReceived(const TcpConnection::Ptr& connection) const;

  // The session key file of a server session: "Sessions/<id>.json" in the application-data
  // folder. Nothing when the id is not a GUID in its 36-character form (it comes from the server
  // and becomes part of a path).
  static std::optional<std::string> SessionKeyFilePath(const std::string& sessionId);

 private:
  // What an operation answers when it cannot send (no connection: nullopt means the operation
  // does not check and treats it as a failed send), when no usable reply arrives, and when
  // building, sending or converting fails.
  struct Outcomes {
    std::optional<ResultCode> notLoggedIn;
    ResultCode noReply;
    ResultCode raised;
  };
  // How an operation logs its outcome: a command text and its arguments, or nothing.
  struct CommandText {
    std::optional<DiagTextId> id;
    std::optional<std::string> format;  // a command text that is not in the catalogue
    std::vector<FormatArg> arguments;
  };

  // The common path of every operation: faulted link, missing link, send, convert, log.
  template <class TResult>
  TResult Execute(std::shared_ptr<const TavrinRequest> request, const Outcomes& outcomes, const CommandText* command,
                  std::chrono::steady_clock::time_point* startedOut = nullptr);
  void LogCommand(const CommandText& command, const TavrinResult& result,
                  std::chrono::steady_clock::time_point started) const;
  TavrinResult LoginExchange(const std::string& address, int port, const TavrinKey& userKey, bool mustTrustServer,
                             X509Certificate clientCertificate, const OIDCTokenAcquireHandler& tokenHandler,
                             const CancellationToken& cancel, std::int32_t tokenTimeoutMilliseconds,
                             std::optional<std::string> expectedThumbprint,
                             const ServerApprovalCallback& approveServer);
  std::optional<TavrinResult> AnswerOpenIdConnect(const OIDCChallenge& challenge,
                                                  const OIDCTokenAcquireHandler& tokenHandler,
                                                  const CancellationToken& cancel,
                                                  std::int32_t tokenTimeoutMilliseconds,
                                                  std::shared_ptr<LogInChallengeResponseRequest>& answer) const;
  TcpConnection::Ptr MakeConnection();
  void WriteSessionKeyFile(const std::optional<std::string>& sessionId, const std::optional<TavrinKey>& key) const;

  std::string clientName_;
  std::string endpoint_;
  std::string loginName_;
  const LogManager::AotLog* logger_ = nullptr;
  TcpConnection::Ptr connection_;
  bool loggedIn_ = false;
  std::optional<std::string> approvedThumbprint_;
  std::string tlsSessionFile_;
};

}  // namespace tavrin
