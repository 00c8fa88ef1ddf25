#pragma once
// WorkspaceHelper: the process-wide automation layer over one loaded workspace. It loads a
// workspace by name (completing the connection values from the saved login binding), connects it,
// and serves named requests whose parameters arrive as JSON text: each name selects one handler,
// which reads its parameters record, checks it, queues a request of the workspace (or reads the
// model), waits for the worker and answers a result record. The command-line workspace commands,
// the workspace host and the tool server use it.
//
// Thread contract: GetInstance, Init, LoadWorkspace, CanReuseLoadedWorkspace, UnloadWorkspace and
// ProcessRequest from one caller thread, one call at a time (the callers serialise them). While a
// request is awaited, any other thread may call GetWorkspaceStatusDetails,
// GetNumFailedWorkspaceGlobalMutexAcquisitions and UnloadWorkspace; an unload ends the wait with
// a failure instead of leaving the caller waiting for a request that will never run.
//
// The records below are the JSON records of the workspace-host messages: member names as declared,
// members written in declaration order (a result's own members, then Code, Msg, MsgKey, MsgArgs),
// null, zero and false values left out, names matched ignoring case when read.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/CancellationToken.h"
#include "Common/Json/JsonContract.h"
#include "Common/Json/JsonUtils.h"
#include "Common/base/LogManager.h"
#include "Common/base/TavrinResult.h"
#include "Common/crypto/CertificateReference.h"
#include "Common/crypto/TavrinKey.h"
#include "TavrinSCM/fileserver/FileServerRecords.h"
#include "TavrinSCM/repository/FileOperation.h"
#include "TavrinSCM/repository/Stash.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "Workspace/Workspace.h"
#include "Workspace/merge/RevisionUndo.h"

namespace tavrin {

class WorkspaceHelper {
 public:
  using StringList = NullableStringList;                                  // a JSON array of texts (null entries kept)
  using DictionaryUInt64Int32 = OrderedMap<std::uint64_t, std::int32_t>;  // keys written in decimal
  using DictionaryStringInt32 = OrderedMap<std::string, std::int32_t>;
  using DictionaryStringInt64 = OrderedMap<std::string, std::int64_t>;

  // ---- Connection state and loading ----

  // The connection values a load starts from; kept for the life of the process.
  struct Parameters : json::Record {
    std::optional<std::string> ServerAddress;
    std::optional<std::string> Workspace;
    std::optional<std::string> Username;
    std::optional<std::string> Password;
    bool ServerMustProvideTrustedCertificate = false;
    std::optional<std::string> ServerCertificateSha256Thumbprint;
    std::optional<CertificateReference> CertReference = CertificateReference();
    std::optional<std::string> BindingName;
    std::int32_t BindingExpiration = 12;
  };

  struct LoadWorkspaceRequest : json::Record {
    std::optional<std::string> ServerAddress;
    std::optional<std::string> Username;
    std::optional<std::string> Password;
    std::optional<std::string> Workspace;
    bool ServerMustProvideTrustedCertificate = false;
    std::optional<std::string> ServerCertificateSha256Thumbprint;
    std::optional<std::string> ClientCertificateThumbprint;
    std::optional<std::string> ClientCertificatePFX;
    std::optional<std::string> ClientCertificatePFXPwd;
    bool RefreshAfterLoad = false;
    bool AutoReconcile = false;
    std::optional<std::string> InitializationProfile;
  };

  // Only ever written: reading one fails.
  class LoadWorkspaceResult : public TavrinResult {
   public:
    struct RepositoryLinkDesc : json::Record {
      std::optional<std::string> UID;  // the link's identifier in decimal
      std::optional<std::string> WorkspacePath;
      std::optional<std::string> Repository;
      std::optional<std::string> Branch;
    };
    struct WorkspaceDesc : json::Record {  // contract name "LoadedWorkspaceDesc"
      WorkspaceDesc();                     // RepositoryLinks empty (declared so the enclosing class may make one)
      std::optional<std::string> Name;
      std::optional<std::string> WorkspacePath;
      std::optional<std::string> ServerName;
      std::optional<std::string> ServerGUID;
      std::optional<std::string> Username;
      std::optional<std::vector<std::shared_ptr<RepositoryLinkDesc>>> RepositoryLinks;
    };

    std::optional<WorkspaceDesc> Description = WorkspaceDesc();

    LoadWorkspaceResult() = default;
    explicit LoadWorkspaceResult(ResultCode code, std::optional<std::string> msg = std::nullopt)
        : TavrinResult(code, std::move(msg)) {}
  };

  struct GetAvailableWorkspacesParams : json::Record {
    std::optional<std::string> ProjectPath;
  };

  class GetAvailableWorkspacesResult : public TavrinResult {
   public:
    struct WorkspaceDesc : json::Record {  // contract name "AvailableWorkspaceDesc"
      std::optional<std::string> Name;
      std::optional<std::string> WorkspacePath;
      std::optional<std::string> ServerName;
      std::optional<std::string> ServerGUID;
      std::optional<std::string> Username;
    };

    std::optional<std::vector<std::shared_ptr<WorkspaceDesc>>> WorkspaceDescriptions =
        std::vector<std::shared_ptr<WorkspaceDesc>>();

    explicit GetAvailableWorkspacesResult(ResultCode code = ResultCode::Ok) : TavrinResult(code) {}
  };

  // ---- Settings, clean and refresh ----

  struct EditWorkspaceParams : json::Record {
    std::optional<std::string> PrimaryFSName;
    std::optional<std::string> PrimaryFSEndpoint;
    std::optional<std::string> SecondaryFSName;
    std::optional<std::string> SecondaryFSEndpoint;
  };
  struct CleanWorkspaceParams : json::Record {
    std::optional<std::string> CLID;
  };
  struct RefreshWorkspaceParams : json::Record {};

  // ---- Records for programs that follow the workspace ----

  // A pending file operation with its identifiers also as decimal texts.
  struct UEFileOperation : FileOperation {
    std::optional<std::string> SID_AsString;
    std::optional<std::string> RUID_AsString;
    std::optional<std::string> RL_AsString;

    UEFileOperation() = default;
    explicit UEFileOperation(const FileOperation& operation);
  };
  using UEFileOperationList = std::vector<std::shared_ptr<UEFileOperation>>;

  // The active file operations of one repository link.
  struct UERepositoryFileOperations : json::Record {
    std::optional<std::string> UID;  // the link's identifier in decimal
    std::optional<UEFileOperationList> Ops = UEFileOperationList();
  };
  using UERepositoryFileOperationsList = std::vector<std::shared_ptr<UERepositoryFileOperations>>;

  // A workspace change list with its identifiers also as decimal texts.
  class UEWorkspaceCL : public WorkspaceCL {
   public:
    std::optional<std::string> Id_AsString;
    std::optional<StringList> FilesByWUID_AsStrings;

    UEWorkspaceCL() = default;
    explicit UEWorkspaceCL(const WorkspaceCL& changeList);
  };

  // ---- File operations and status ----

  struct MarkForAddParams : json::Record {
    std::optional<std::string> CLID;
    std::optional<StringList> Files;
    std::optional<StringList> Directories;
  };
  struct MarkForEditParams : json::Record {
    std::optional<std::string> CLID;
    bool Lock = false;
    std::optional<StringList> Files;
    std::optional<StringList> Directories;
  };
  struct MarkForDeleteParams : json::Record {
    std::optional<std::string> CLID;
    std::optional<StringList> Files;
    std::optional<StringList> Directories;
  };
  struct RevertParams : json::Record {
    std::optional<StringList> Files;
    std::optional<StringList> Directories;
    bool UnchangedOnly = false;
  };
  struct SaveParams : json::Record {
    bool Lock = false;
    std::optional<StringList> Files;
  };
  struct MoveParams : json::Record {
    std::optional<std::string> CLID;
    std::optional<StringList> Files;
    std::optional<StringList> Directories;
    std::optional<std::string> Destination;
  };
  struct MoveToChangelistParams : json::Record {
    std::optional<std::string> CLID;
    std::optional<StringList> Files;
    std::optional<std::string> Description;
  };
  struct ListOpsParams : json::Record {
    std::optional<std::string> Users;
    std::optional<std::string> FileContains;
    bool Refresh = true;  // always written
  };
  struct ReconcileStatusParams : json::Record {};

  // The reply of a file request: the active operations after it and the states of its files.
  class FileOpsReply : public TavrinResult {
   public:
    std::optional<UERepositoryFileOperationsList> RepositoryFileOps = UERepositoryFileOperationsList();
    std::optional<DictionaryUInt64Int32> FileStatesPerWUID;

    FileOpsReply() = default;
    explicit FileOpsReply(ResultCode code) : TavrinResult(code) {}
  };
  class MarkForAddResult : public FileOpsReply {
    using FileOpsReply::FileOpsReply;
  };
  class MarkForEditResult : public FileOpsReply {
    using FileOpsReply::FileOpsReply;
  };
  class MarkForDeleteResult : public FileOpsReply {
    using FileOpsReply::FileOpsReply;
  };
  class RervertResult : public FileOpsReply {  // the reply of "Revert" (this is its name)
    using FileOpsReply::FileOpsReply;
  };
  class SaveResult : public FileOpsReply {
    using FileOpsReply::FileOpsReply;
  };

  class ReconcileStatusResult : public TavrinResult {
   public:
    struct FileStatus : json::Record {
      std::optional<std::string> File;
      bool Modified = false;
      bool Missing = false;
      bool Extra = false;
      bool NotLatest = false;
      std::int64_t CurrentRevision = 0;
      std::int64_t LatestRevision = 0;
    };
    std::int32_t ModifiedCount = 0;
    std::int32_t MissingCount = 0;
    std::int32_t ExtraCount = 0;
    std::int32_t NotLatestCount = 0;
    std::optional<std::vector<std::shared_ptr<FileStatus>>> Files = std::vector<std::shared_ptr<FileStatus>>();

    ReconcileStatusResult() = default;
    explicit ReconcileStatusResult(ResultCode code) : TavrinResult(code) {}
  };

  class ListOpsResult : public TavrinResult {
   public:
    std::int32_t OperationCount = 0;
    std::optional<UEFileOperationList> Operations = UEFileOperationList();

    ListOpsResult() = default;
    explicit ListOpsResult(ResultCode code) : TavrinResult(code) {}
  };

  struct SyncToRevisionParams : json::Record {
    std::optional<StringList> Files;
    std::optional<StringList> Directories;
    std::optional<std::string> CLID;
    bool Force = false;
    bool SyncOnlyFilesFromChangeList = false;
    bool SyncCurrent = false;  // not used
    bool SyncLatest = false;   // not used
    std::optional<std::string> DestinationPath;
  };

  struct UpdateStatusParams : json::Record {
    std::optional<std::string> FileOpTS;
    std::optional<std::string> CLID;
    std::optional<StringList> Files;
  };

  class UpdateStatusResult : public TavrinResult {
   public:
    std::uint64_t LatestCLID = 0;
    std::optional<std::string> LatestCLIDAsString;
    std::uint64_t FileOpTimeStamp = 0;
    std::optional<std::string> FileOpTimeStampAsString;
    std::optional<UERepositoryFileOperationsList> RepositoryFileOps = UERepositoryFileOperationsList();
    std::optional<DictionaryStringInt64> AvailableRevisionsPerWUID = DictionaryStringInt64();
    std::optional<DictionaryStringInt64> FilesNotAtLatestRevision = DictionaryStringInt64();
    std::optional<DictionaryStringInt32> FileStatesPerWUID = DictionaryStringInt32();

    explicit UpdateStatusResult(ResultCode code = ResultCode::Ok) : TavrinResult(code) {}
  };

  // ---- Change lists (records shared with the change-list requests) ----

  struct UpdateChangelistsStatusParams : json::Record {};

  class UpdateChangelistsStatusResult : public TavrinResult {
   public:
    std::optional<std::vector<std::shared_ptr<UEWorkspaceCL>>> ChangeLists =
        std::vector<std::shared_ptr<UEWorkspaceCL>>();
    std::optional<StashChangeList::RevisionList> Stashes = StashChangeList::RevisionList();
    std::optional<UERepositoryFileOperationsList> RepositoryFileOps = UERepositoryFileOperationsList();

    UpdateChangelistsStatusResult() = default;
    explicit UpdateChangelistsStatusResult(ResultCode code) : TavrinResult(code) {}
  };

  struct UndoRevisionParams : json::Record {
    std::optional<std::string> CLID;
    std::optional<std::string> TargetCLID;
    std::optional<std::string> Description;
  };
  // The reply to a successful "UndoRevision": the workspace's undo outcome and the change lists and
  // file operations after it.
  class UndoRevisionResult : public TavrinResult {
   public:
    std::uint64_t SourceCLID = 0;
    std::uint64_t TargetCLID = 0;
    std::int32_t AppliedCount = 0;
    std::int32_t SkippedCount = 0;
    std::int32_t MergeSessionItemCount = 0;
    std::optional<std::vector<UndoRevisionEntry>> Entries = std::vector<UndoRevisionEntry>();
    std::optional<MergeResolutionSession> MergeSession;
    std::optional<std::vector<std::shared_ptr<UEWorkspaceCL>>> ChangeLists =
        std::vector<std::shared_ptr<UEWorkspaceCL>>();
    std::optional<UERepositoryFileOperationsList> RepositoryFileOps = UERepositoryFileOperationsList();

    UndoRevisionResult() = default;
    explicit UndoRevisionResult(ResultCode code) : TavrinResult(code) {}
  };

  struct UploadChangeListAttachmentParams : json::Record {
    std::uint64_t CLID = 0;
    std::optional<std::string> Key;
    std::optional<std::string> SourcePath;
  };
  struct UploadWorkspaceChangeListAttachmentParams : json::Record {
    std::uint64_t CLID = 0;
    std::optional<std::string> SourcePath;
  };
  struct UploadStashAttachmentParams : json::Record {
    std::optional<std::string> StashGUID;
    std::optional<std::string> SourcePath;
  };

  // A snapshot of the running workspace request's progress.
  struct WorkspaceStatusDetails : json::Record {
    std::optional<std::string> Status;
    std::optional<std::string> AdditionalInfo;
    std::uint64_t BytesReceived = 0;
    std::uint64_t BytesSent = 0;
  };

  // A plain result in the form of these messages (its code as a signed 32-bit number).
  class HostResult : public TavrinResult {};

  // ---- Workspace change lists and submit (cl-cmds) ----
  struct CreateChangelistParams : json::Record {
    std::optional<std::string> Description;
  };
  struct DeleteChangelistParams : json::Record {
    std::optional<std::string> CLID;
  };
  struct EditChangelistParams : json::Record {
    std::optional<std::string> CLID;
    std::optional<std::string> Description;
  };
  struct ShowChangelistParams : json::Record {
    std::optional<std::string> CLID;
    bool IncludeOperations = false;
  };
  class ShowChangelistResult : public HostResult {
   public:
    std::optional<WorkspaceCL> ChangeList;
    std::int32_t OperationCount = 0;
    std::optional<FileOperationArray> Operations = FileOperationArray();

    ShowChangelistResult() = default;
    explicit ShowChangelistResult(ResultCode code) { Code = code; }
  };
  struct ListChangelistsParams : json::Record {};
  class ListChangelistsResult : public HostResult {
   public:
    std::optional<std::vector<std::shared_ptr<WorkspaceCL>>> ChangeLists = std::vector<std::shared_ptr<WorkspaceCL>>();

    ListChangelistsResult() = default;
    explicit ListChangelistsResult(ResultCode code) { Code = code; }
  };
  struct SubmitWorkspaceCLParams : json::Record {
    std::optional<std::string> CLID;
    std::optional<std::string> Description;
  };
  struct SubmitWorkspaceFilesParams : json::Record {
    std::optional<StringList> Files;
    std::optional<std::string> Description;
  };
  // Registers the change-list record tables for writes by run-time type.
  static void RegisterChangeListContracts();
  // Every workspace change list in the workspace's order, for programs that follow the workspace.
  std::vector<std::shared_ptr<UEWorkspaceCL>> FetchAllChangelists();
  // ---- end of workspace change lists and submit ----

  // ---- History and revisions (history) ----
  struct GetHistoryParams : json::Record {
    std::optional<std::string> File;
    std::optional<StringList> Files;
    std::optional<std::string> Directory;
    std::int32_t Count = 50;
  };
  class GetHistoryResult : public HostResult {
   public:
    struct HistoryEntry : json::Record {
      std::uint64_t CLID = 0;
      std::uint64_t TimeStamp = 0;  // UTC ticks
      std::optional<std::string> User;
      std::optional<std::string> Workspace;
      std::optional<std::string> Branch;
      std::optional<std::string> Description;
      std::optional<std::string> Operation;  // file histories only
      std::uint32_t Revision = 0;            // file histories only
      std::int64_t FileSize = 0;             // file histories only
    };
    struct FileHistory : json::Record {
      std::uint64_t WUID = 0;
      std::optional<std::string> Name;
      std::optional<std::vector<HistoryEntry>> Revisions = std::vector<HistoryEntry>();
    };
    std::optional<std::string> TargetType;
    std::optional<std::string> TargetPath;
    std::optional<std::vector<HistoryEntry>> Entries = std::vector<HistoryEntry>();
    std::optional<std::vector<FileHistory>> FileHistories = std::vector<FileHistory>();

    GetHistoryResult() = default;
    explicit GetHistoryResult(ResultCode code) { Code = code; }
  };
  struct ShowRevisionParams : json::Record {
    std::optional<std::string> CLID;
  };
  class ShowRevisionResult : public HostResult {
   public:
    std::shared_ptr<ChangeList> Revision;
    std::int32_t OperationCount = 0;
    std::optional<ChangeList::OperationList> Operations = ChangeList::OperationList();

    ShowRevisionResult() = default;
    explicit ShowRevisionResult(ResultCode code) { Code = code; }
  };
  // Registers the history record tables for writes by run-time type.
  static void RegisterHistoryContracts();
  // The revisions of one workspace file, newest first, at most `count` (worker only: reads the
  // file's operations).
  static GetHistoryResult::FileHistory BuildFileHistory(const Workspace& workspace, const WorkspaceFile& file,
                                                        std::int32_t count);
  // ---- end of history and revisions ----

  // ---- Stashes (stash) ----
  struct StashChangelistParams : json::Record {
    std::optional<std::string> CLID;  // decimal text
    std::optional<std::string> Description;
    std::optional<std::string> Scope = std::string("local");
    std::uint64_t Id = 0;  // 0: a new stash; else a stash bound to the change list to revise or replace
    bool ReplaceExistingStash = false;
    std::optional<std::vector<std::int32_t>> Owners = std::vector<std::int32_t>();
    std::optional<std::vector<std::int32_t>> Viewers = std::vector<std::int32_t>();
    bool UpdateCLDescription = false;
  };
  struct ListStashesParams : json::Record {
    std::optional<std::string> Scope = std::string("all");
    std::optional<std::string> CreatedBy;
    std::optional<std::string> RepoMap;
    std::optional<std::vector<std::optional<std::string>>> Tags;
  };
  class ListStashesResult : public HostResult {
   public:
    std::optional<StashChangeList::RevisionList> Stashes = StashChangeList::RevisionList();

    ListStashesResult() = default;
    explicit ListStashesResult(ResultCode code) { Code = code; }
  };
  struct EditStashParams : json::Record {
    std::uint64_t Id = 0;
    std::optional<std::string> Scope = std::string("local");
    std::optional<std::string> Description;
    std::optional<std::string> ReplaceTag;
    std::optional<std::string> TagValue;
    std::optional<std::vector<std::int32_t>> Owners;   // absent: the stash's owners stay
    std::optional<std::vector<std::int32_t>> Viewers;  // absent: the stash's viewers stay
  };
  struct DeleteStashParams : json::Record {
    std::uint64_t Id = 0;
    std::optional<std::string> Scope = std::string("local");
  };
  struct RetrieveStashParams : json::Record {
    std::uint64_t Id = 0;
    std::optional<std::string> Scope = std::string("all");
    std::optional<std::string> RevisionGuid;
    std::optional<std::string> BoundChangeListAction;  // "replace" or "new"
    std::optional<std::string> ConflictAction;         // "backup" or "overwrite"
  };
  // The description with every "#tag" (ignoring case, with the value word after it) removed, the
  // blanks tidied, and "#tag value" appended when the value is not blank.
  static std::string ApplyTagReplacement(const std::optional<std::string>& description, std::string_view tag,
                                         const std::optional<std::string>& value);
  // Registers the stash record tables for writes by run-time type.
  static void RegisterStashContracts();
  // ---- end of stashes ----

  // ---- Attachments (attachments) ----
  struct ListChangeListAttachmentsParams : json::Record {
    std::uint64_t CLID = 0;
  };
  struct DownloadChangeListAttachmentParams : json::Record {
    std::uint64_t CLID = 0;
    std::optional<std::string> Key;
    std::optional<std::string> OutputPath;
  };
  struct DeleteChangeListAttachmentParams : json::Record {
    std::uint64_t CLID = 0;
    std::optional<std::string> Key;
  };
  struct ListWorkspaceChangeListAttachmentsParams : json::Record {
    std::uint64_t CLID = 0;
  };
  struct DownloadWorkspaceChangeListAttachmentParams : json::Record {
    std::uint64_t CLID = 0;
    std::optional<std::string> Key;
    std::optional<std::string> OutputPath;
  };
  struct DeleteWorkspaceChangeListAttachmentParams : json::Record {
    std::uint64_t CLID = 0;
    std::optional<std::string> Key;
  };
  struct ListStashAttachmentsParams : json::Record {
    std::optional<std::string> StashGUID;
  };
  struct DownloadStashAttachmentParams : json::Record {
    std::optional<std::string> StashGUID;
    std::optional<std::string> Key;
    std::optional<std::string> OutputPath;
  };
  struct DeleteStashAttachmentParams : json::Record {
    std::optional<std::string> StashGUID;
    std::optional<std::string> Key;
  };
  // Registers the attachment record tables for writes by run-time type.
  static void RegisterAttachmentContracts();
  // ---- end of attachments ----

  using ResultPtr = std::shared_ptr<const TavrinResult>;

  // The JSON text of a reply in the form of these messages: a plain TavrinResult and the records
  // above write their code as a signed 32-bit number ({"Code":-1}); a result record of the
  // workspace engine is written by its own contract.
  static std::string SerializeReply(const TavrinResult& result, bool indented = false);
  // Registers every record table above for writes by run-time type (done by SerializeReply too).
  static void RegisterContracts();

  // ---- Operations ----

  // The singleton, created on the first call (callers make it on their main thread first).
  static WorkspaceHelper& GetInstance();

  // Prepares logging; the first call does the work.
  void Init();

  // The stored workspaces whose folder holds the path.
  GetAvailableWorkspacesResult GetAvailableWorkspacesByPath(const std::optional<std::string>& projectPath) const;
  // The same from the JSON text of a GetAvailableWorkspacesParams; answers compact JSON text.
  std::string GetAvailableWorkspacesByPath_S(std::string_view payload) const;

  // Unloads the loaded workspace, then loads the one the JSON text of a LoadWorkspaceRequest names.
  // A cancellation ends the load where it waits (for the connection or the refresh after it) with
  // FileTransferCanceled; the workspace it started stays loaded until the caller unloads it. The
  // canceller calls WakeWaits after cancelling, so that the wait for the connection sees it at once.
  LoadWorkspaceResult LoadWorkspace(std::string_view payload, const CancellationToken& cancel = {});
  // The same, for a request whose log-in values the caller completes only once the workspace has
  // begun to load: complete runs on this thread after the workspace's start and sets the request's
  // server, user, password, trust and certificate members (no other), so that the workspace's
  // model and folder load while the caller reads the saved log-in; the log-in begins once they are
  // in. A load that fails then (a client certificate that cannot be read, an exception) ends as it
  // would have before the start, said the same way, with the started workspace unloaded.
  using LoadRequestCompletion = std::function<void(LoadWorkspaceRequest&)>;
  LoadWorkspaceResult LoadWorkspace(std::string_view payload, const CancellationToken& cancel,
                                    const LoadRequestCompletion& complete);
  void WakeWaits();
  // Whether the workspaces loaded from now on watch their folder (on by default). A caller that
  // unloads the workspace when its one command ends turns it off: no one would see the events.
  void SetWatchFiles(bool watch) { watchFiles_ = watch; }
  // Whether the workspaces loaded from now on list their folder while they load (off by default),
  // for a first request that reconciles the whole folder. A caller whose one command begins so,
  // and unloads the workspace when it ends, turns it on.
  void SetListFolderAhead(bool ahead) { listFolderAhead_ = ahead; }
  // Whether the workspaces loaded from now on send their first refresh's first request while they
  // load (off by default), for a first request that is a refresh. A caller whose one command begins
  // so, and unloads the workspace when it ends, turns it on.
  void SetRefreshAhead(bool ahead) { refreshAhead_ = ahead; }
  // Whether the workspaces loaded from now on fetch the file-server database after each log-in (on
  // by default). A caller whose one command moves no file contents turns it off: one round trip
  // fewer before the work. A transfer that finds none held fetches it on the worker before it
  // looks its file server up, and a settings edit that names a file server fetches it as well.
  void SetFetchFileServersAfterLogin(bool fetch) { fetchFileServersAfterLogin_ = fetch; }
  // Whether a load writes the login binding on a thread of its own while the caller goes on (off by
  // default: the binding is saved when LoadWorkspace returns). A caller whose one command ends with
  // the unload turns it on; UnloadWorkspace waits for the save.
  void SetSaveBindingAlongside(bool alongside) { saveBindingAlongside_ = alongside; }
  // Whether the replies of the markings, the save and the revert carry the files' states and the
  // workspace's file operations (on by default): the states are read by comparing each named file
  // with the disk again once the request is through. A caller that prints only the outcome turns
  // it off.
  void SetFileDetailsInReplies(bool details) { fileDetailsInReplies_ = details; }
  // True when the loaded workspace already matches the request.
  bool CanReuseLoadedWorkspace(const LoadWorkspaceRequest* request) const;
  // Shuts the loaded workspace down; answers "{}".
  std::string UnloadWorkspace();

  // The progress of the workspace request being processed, or nothing.
  std::optional<WorkspaceStatusDetails> GetWorkspaceStatusDetails() const;
  std::int64_t GetNumFailedWorkspaceGlobalMutexAcquisitions() const;

  // Runs one named request on the loaded workspace; always a result (a TavrinResult or a record
  // derived from it).
  ResultPtr ProcessRequest(std::string_view name, std::string_view payload);

  // While one lives on a thread, that thread's waits for queued requests wake at least every
  // interval, and the tick runs (outside the helper's locks) each time an interval has passed
  // without the wait ending: a caller that runs ProcessRequest on its own thread shows the
  // request's progress so, without a thread of its own for the request. Nested ones stack.
  class WaitTicker {
   public:
    WaitTicker(std::chrono::milliseconds interval, std::function<void()> tick);
    ~WaitTicker();
    WaitTicker(const WaitTicker&) = delete;
    WaitTicker& operator=(const WaitTicker&) = delete;

   private:
    friend class WorkspaceHelper;
    std::chrono::milliseconds interval_;
    std::function<void()> tick_;
    std::chrono::steady_clock::time_point next_;
    WaitTicker* previous_;
  };
  // What the loaded workspace did on its own that the user must hear of (Workspace::TakeNotices);
  // empty without a workspace.
  std::vector<std::string> TakeWorkspaceNotices();

  // A refusal of a request's parameters (InvalidParameters with the message).
  static std::shared_ptr<TavrinResult> Refuse(std::string message);

  // Every request name ProcessRequest knows, in table order.
  static const std::vector<std::string>& RequestNames();

  // The loaded workspace (null when none); for callers that read the model directly.
  std::shared_ptr<Workspace> LoadedWorkspace() const;

  // ---- Shared by the handlers ----
  UERepositoryFileOperationsList FetchAllRepositoryFileOperations();
  DictionaryUInt64Int32 GenerateFileStatesForFiles(const std::optional<StringList>& files);
  void ReconcileDirectoriesFromFiles(const std::optional<StringList>& files);
  std::string NormalizeFullPath(const std::optional<std::string>& path) const;
  bool IsUnderWorkspace(const std::optional<std::string>& fullPath) const;
  std::optional<std::string> NormalizeWorkspacePath(const std::optional<std::string>& path) const;

  // Queues the request (normal priority) and waits for it: its result, or nothing when it ended
  // without one. A failed login counted by the workspace answers UserNotLoggedIn; a workspace that
  // is unloaded or whose worker stops before the request ran answers Failed with a message.
  ResultPtr WaitForRequestToProcess(const std::shared_ptr<Workspace>& workspace,
                                    const std::shared_ptr<Request>& request);
  // A request's completion watched from before it can be queued (by this thread or by someone
  // else, such as a handler of an earlier request on the worker).
  struct CompletionWatch {
    std::shared_ptr<Request> request;
    std::shared_ptr<bool> completing;  // set under stateLock_ when the completion begins
  };
  CompletionWatch WatchCompletion(std::shared_ptr<Request> request);
  // The wait of WaitForRequestToProcess for a watched request that someone else queues, or
  // queued already.
  ResultPtr WaitForQueuedRequest(const std::shared_ptr<Workspace>& workspace, const CompletionWatch& watch);

  WorkspaceHelper(const WorkspaceHelper&) = delete;
  WorkspaceHelper& operator=(const WorkspaceHelper&) = delete;

 private:
  WorkspaceHelper();
  friend struct WorkspaceHelperAccess;  // tests

  using Handler = ResultPtr (WorkspaceHelper::*)(std::string_view payload);
  struct HandlerEntry {
    const char* Name;
    Handler Run;
  };
  static const std::vector<HandlerEntry>& HandlerTable();

  bool LoadBinding();
  // The saved binding, then the request's values over it, into the parameters.
  void TakeLoadRequest(const LoadWorkspaceRequest& request);
  bool SetupWorkspaceDescAndParams(WorkspaceDesc& desc, WorkspaceInitializationParams& params,
                                   const std::optional<std::string>& initializationProfile);
  // The parts of that set-up: the bound workspace's description (false, said on standard output,
  // when there is none), the start parameters but the log-in's, and the log-in's (false, said, when
  // the client certificate cannot be read).
  bool ReadWorkspaceDesc(WorkspaceDesc& desc);
  WorkspaceInitializationParams StartParameters() const;
  bool SetLogInParameters(WorkspaceInitializationParams& params);
  TavrinResult WaitForWorkspaceToConnect(const std::shared_ptr<Workspace>& workspace, const CancellationToken& cancel);
  void UnloadLocked();
  std::string Root() const;
  void LogInfo(std::string_view message) const;
  void LogWarn(std::string_view message) const;
  void LogError(std::string_view message) const;
  // A request's parameters read from its payload; nothing (logged with the name) when the payload
  // is not such a record.
  template <class Params>
  std::unique_ptr<Params> ReadParams(std::string_view payload, std::string_view name) const {
    auto params = Utils::DeserializeFromJsonString<Params>(payload);
    if (!params) LogError("Failed to deserialize '" + std::string(name) + "'");
    return params;
  }
  // The answer when no workspace is loaded.
  static ResultPtr NotLoaded();
  // The wait of WaitForRequestToProcess and WaitForQueuedRequest for a watched request.
  ResultPtr AwaitRequest(const std::shared_ptr<Workspace>& workspace, const CompletionWatch& watch);
  // When a wait wakes at the latest: the safety bound, or sooner the thread's ticker's next tick.
  static std::chrono::steady_clock::time_point NextWake();
  // Runs the thread's ticker when its interval has passed.
  static void TickIfDue();
  // WaitForRequestToProcess, with Failed for a request that ended without a result.
  ResultPtr AwaitResult(const std::shared_ptr<Workspace>& workspace, const std::shared_ptr<Request>& request);
  // Refreshes the workspace, then reads the change-list number a sync or clean names (0 when blank);
  // the refusal when it is not a number or lies above the most recent change list.
  ResultPtr RefreshAndReadTargetClid(const std::shared_ptr<Workspace>& workspace,
                                     const std::optional<std::string>& text, std::uint64_t& clid);

  // Handlers of the file-operation, sync and status requests.
  ResultPtr ProcessSave(std::string_view payload);
  ResultPtr ProcessMarkForAdd(std::string_view payload);
  ResultPtr ProcessMarkForEdit(std::string_view payload);
  ResultPtr ProcessMarkForDelete(std::string_view payload);
  ResultPtr ProcessMove(std::string_view payload);
  ResultPtr ProcessRevert(std::string_view payload);
  ResultPtr ProcessSyncToRevision(std::string_view payload);
  ResultPtr ProcessCleanWorkspace(std::string_view payload);
  ResultPtr ProcessRefreshWorkspace(std::string_view payload);
  ResultPtr ProcessReconcileStatus(std::string_view payload);
  ResultPtr ProcessListOps(std::string_view payload);
  ResultPtr ProcessUpdateStatus(std::string_view payload);
  ResultPtr ProcessEditWorkspace(std::string_view payload);
  // File and folder ids of a request's paths (each once); a refusal for a path outside the workspace.
  std::shared_ptr<TavrinResult> CollectIds(const std::optional<StringList>& files,
                                           const std::optional<StringList>* directories,
                                           std::vector<std::uint64_t>& fileIds,
                                           std::vector<std::uint64_t>& directoryIds) const;
  template <class Reply, class WorkspaceRequest, class Params>
  ResultPtr RunMarkRequest(std::string_view payload, const char* label, const char* missingLine);
  // Puts the named files that are on disk but not yet in the workspace tree into it (on the worker).
  void AddFilesOnDiskToTree(const std::shared_ptr<Workspace>& workspace, const std::optional<StringList>& files);
  // ---- Workspace change lists and submit (cl-cmds) ----
  ResultPtr ProcessCreateChangelist(std::string_view payload);
  ResultPtr ProcessDeleteChangelist(std::string_view payload);
  ResultPtr ProcessEditChangelist(std::string_view payload);
  ResultPtr ProcessShowChangelist(std::string_view payload);
  ResultPtr ProcessListChangelists(std::string_view payload);
  ResultPtr ProcessMoveToChangelist(std::string_view payload);
  ResultPtr ProcessSubmitWorkspaceChangelist(std::string_view payload);
  ResultPtr ProcessSubmitWorkspaceFiles(std::string_view payload);
  ResultPtr ProcessUpdateChangelistsStatus(std::string_view payload);
  std::shared_ptr<UpdateChangelistsStatusResult> ChangelistsStatusReply();
  // ---- end of workspace change lists and submit ----
  // ---- History and revisions (history) ----
  ResultPtr ProcessGetHistory(std::string_view payload);
  ResultPtr ProcessShowRevision(std::string_view payload);
  ResultPtr ProcessUndoRevision(std::string_view payload);
  // ---- end of history and revisions ----
  // ---- Stashes (stash) ----
  ResultPtr ProcessStashChangelist(std::string_view payload);
  ResultPtr ProcessListStashes(std::string_view payload);
  ResultPtr ProcessEditStash(std::string_view payload);
  ResultPtr ProcessDeleteStash(std::string_view payload);
  ResultPtr ProcessRetrieveStash(std::string_view payload);
  // Queues a refresh of the workspace (which brings the server's stashes) and waits: null when it
  // succeeded, else the answer to give.
  ResultPtr RefreshRemoteStashes(const std::shared_ptr<Workspace>& workspace);
  // The one stash of the scope (local or remote, refreshed first when remote) that the number names,
  // for an edit or a deletion; null with the loaded workspace and the stash, else the refusal.
  ResultPtr SelectStashToChange(const std::optional<std::string>& scope, std::uint64_t id,
                                std::shared_ptr<Workspace>& workspace, std::shared_ptr<StashChangeList>& stash);
  // ---- end of stashes ----
  // ---- Attachments (attachments) ----
  ResultPtr ProcessListChangeListAttachments(std::string_view payload);
  ResultPtr ProcessUploadChangeListAttachment(std::string_view payload);
  ResultPtr ProcessDownloadChangeListAttachment(std::string_view payload);
  ResultPtr ProcessDeleteChangeListAttachment(std::string_view payload);
  ResultPtr ProcessListWorkspaceChangeListAttachments(std::string_view payload);
  ResultPtr ProcessUploadWorkspaceChangeListAttachment(std::string_view payload);
  ResultPtr ProcessDownloadWorkspaceChangeListAttachment(std::string_view payload);
  ResultPtr ProcessDeleteWorkspaceChangeListAttachment(std::string_view payload);
  ResultPtr ProcessListStashAttachments(std::string_view payload);
  ResultPtr ProcessUploadStashAttachment(std::string_view payload);
  ResultPtr ProcessDownloadStashAttachment(std::string_view payload);
  ResultPtr ProcessDeleteStashAttachment(std::string_view payload);
  // Reads the parameters (the record's name in the log when they do not read), lets check refuse
  // them or build the workspace request, then queues it and answers its result; an error raised
  // inside is answered with code -2 and its message.
  template <class Params>
  ResultPtr RunAttachmentRequest(std::string_view payload, const char* recordName,
                                 const std::function<ResultPtr(const Params&, std::shared_ptr<Request>&)>& check);
  // ---- end of attachments ----

  // The loaded workspace and the wait that an unload ends.
  mutable std::mutex stateLock_;
  std::condition_variable stateChanged_;
  std::shared_ptr<Workspace> workspace_;
  std::uint64_t loadGeneration_ = 0;

  std::string applicationDataPath_;
  Parameters parameters_;
  std::optional<TavrinKey> loginKey_;
  // The login binding a load saves alongside the requests that follow it (its file is synced to
  // disk three times); every unload, and so every load, waits for it.
  bool saveBindingAlongside_ = false;
  bool fileDetailsInReplies_ = true;
  std::mutex bindingSaveLock_;
  std::future<void> bindingSave_;
  void WaitForBindingSave();
  const LogManager::AotLog* logger_ = nullptr;
  bool initialized_ = false;
  bool watchFiles_ = true;
  bool listFolderAhead_ = false;
  bool refreshAhead_ = false;
  bool fetchFileServersAfterLogin_ = true;
};

TAVRIN_JSON_CONTRACT(WorkspaceHelper::Parameters);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::LoadWorkspaceRequest);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::LoadWorkspaceResult);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::LoadWorkspaceResult::WorkspaceDesc);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::LoadWorkspaceResult::RepositoryLinkDesc);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::GetAvailableWorkspacesParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::GetAvailableWorkspacesResult);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::GetAvailableWorkspacesResult::WorkspaceDesc);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::EditWorkspaceParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::CleanWorkspaceParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::RefreshWorkspaceParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::UEFileOperation);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::UERepositoryFileOperations);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::UEWorkspaceCL);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::MarkForAddParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::MarkForEditParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::MarkForDeleteParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::RevertParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::SaveParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::MoveParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::MoveToChangelistParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::ListOpsParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::ReconcileStatusParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::FileOpsReply);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::MarkForAddResult);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::MarkForEditResult);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::MarkForDeleteResult);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::RervertResult);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::SaveResult);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::ReconcileStatusResult);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::ReconcileStatusResult::FileStatus);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::ListOpsResult);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::SyncToRevisionParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::UpdateStatusParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::UpdateStatusResult);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::UpdateChangelistsStatusParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::UpdateChangelistsStatusResult);
// Workspace change lists and submit (cl-cmds).
TAVRIN_JSON_CONTRACT(WorkspaceHelper::CreateChangelistParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::DeleteChangelistParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::EditChangelistParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::ShowChangelistParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::ShowChangelistResult);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::ListChangelistsParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::ListChangelistsResult);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::SubmitWorkspaceCLParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::SubmitWorkspaceFilesParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::UndoRevisionParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::UndoRevisionResult);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::UploadChangeListAttachmentParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::UploadWorkspaceChangeListAttachmentParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::UploadStashAttachmentParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::WorkspaceStatusDetails);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::HostResult);
// Attachments (attachments).
TAVRIN_JSON_CONTRACT(WorkspaceHelper::ListChangeListAttachmentsParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::DownloadChangeListAttachmentParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::DeleteChangeListAttachmentParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::ListWorkspaceChangeListAttachmentsParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::DownloadWorkspaceChangeListAttachmentParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::DeleteWorkspaceChangeListAttachmentParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::ListStashAttachmentsParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::DownloadStashAttachmentParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::DeleteStashAttachmentParams);
// Stashes (stash).
TAVRIN_JSON_CONTRACT(WorkspaceHelper::StashChangelistParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::ListStashesParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::ListStashesResult);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::EditStashParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::DeleteStashParams);
TAVRIN_JSON_CONTRACT(WorkspaceHelper::RetrieveStashParams);

}  // namespace tavrin
