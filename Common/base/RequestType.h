#pragma once
// Request kinds: the code by which every request is routed. The kind is never serialized; it
// follows from the record's class (TavrinRequest::GetRequestType).
//
// One table (TAVRIN_REQUEST_TYPES) gives, per kind, its code, the class that carries it (empty
// for kinds that are never sent), the base class that decides which service handles it, and who
// sends it. The enumeration and every lookup below are derived from that table.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrin {

// The base class of a request's record, which tells the receiver which service handles it.
enum class RequestBase {
  TavrinRequest,            // served by the server itself (RefreshWorkspaceRequest)
  AdminRequest,             // the server's administration
  UserRequest,              // the server's session and information services
  StashRequest,             // the server's stash services
  RepositoryRequest,        // the thread of the named repository
  RepositoryBranchRequest,  // the thread of the named repository, for one of its branches
  FileServerRequest,        // a file server
  None,                     // the kind has no request class and is never sent
};

// Who sends a kind, and over which link it arrives.
enum class RequestSender {
  Client,          // a client to the server
  FileServer,      // a file server to the server
  Server,          // the server to a file server, over the file server's callback connection
  BlockTransfer,   // whoever pushes or pulls blocks (a workspace or a file server) to a file server
  ServerInternal,  // made inside the server and queued to itself or a repository; never on a link
  None,            // never sent
};

// X(Member, Code, RequestClass, Base, Sender)
// clang-format off
#define TAVRIN_REQUEST_TYPES(X)                                                                                   \
    /* 0x1000: administration */                                                                                  \
    X(CreateUserGroup, 0x1000, "CreateUserGroupRequest", AdminRequest, Client)                                    \
    X(DeleteUserGroup, 0x1001, "DeleteUserGroupRequest", AdminRequest, Client)                                    \
    X(GetUserDatabase, 0x1002, "GetUserDatabaseRequest", AdminRequest, Client)                                    \
    X(CreateUser, 0x1003, "CreateUserRequest", AdminRequest, Client)                                              \
    X(ChangeUserPassword, 0x1004, "ChangeUserPasswordRequest", AdminRequest, Client)                              \
    X(ChangeUserCertSettings, 0x1005, "ChangeUserCertSettingsRequest", AdminRequest, Client)                      \
    X(GetUserInfo, 0x1006, "GetUserInfoRequest", AdminRequest, Client)                                            \
    X(DeleteUser, 0x1007, "DeleteUserRequest", AdminRequest, Client)                                              \
    X(AssignUserToGroup, 0x1008, "AssignUserToGroupRequest", AdminRequest, Client)                                \
    X(CreateRepository, 0x1009, "CreateRepositoryRequest", AdminRequest, Client)                                  \
    X(DeleteRepository, 0x100A, "DeleteRepositoryRequest", AdminRequest, Client)                                  \
    X(SetServerAccess, 0x100B, "", None, None)                                                                    \
    X(SetRepositoryAccess, 0x100C, "SetRepositoryAccessRequest", AdminRequest, Client)                            \
    X(SetBranchAccess, 0x100D, "SetBranchAccessRequest", AdminRequest, Client)                                    \
    X(SetDirectoryAccess, 0x100E, "SetDirectoryAccessRequest", AdminRequest, Client)                              \
    X(SetFileAccess, 0x100F, "SetFileAccessRequest", AdminRequest, Client)                                        \
    X(GetFSDatabase, 0x1010, "GetFSDatabaseRequest", AdminRequest, Client)                                        \
    X(CreateFSInfo, 0x1011, "CreateFSInfoRequest", AdminRequest, Client)                                          \
    X(DeleteFSInfo, 0x1012, "DeleteFSInfoRequest", AdminRequest, Client)                                          \
    X(UpdateFSInfo, 0x1013, "UpdateFSInfoRequest", AdminRequest, Client)                                          \
    X(SetFSAccessToRepository, 0x1014, "SetFSAccessToRepositoryRequest", AdminRequest, Client)                    \
    X(RaiseEventOnFileServers, 0x1015, "RaiseEventOnFileServersRequest", AdminRequest, ServerInternal)            \
    X(SetFileMaximumRevision, 0x1016, "SetFileMaximumRevisionsRequest", AdminRequest, Client)                     \
    X(SetDirectoryMaximumRevision, 0x1017, "", None, None)                                                        \
    X(UploadRepositoryMap, 0x1018, "UploadRepositoryMapRequest", AdminRequest, Client)                            \
    X(GetOpenIdConnectConfiguration, 0x1019, "GetOpenIdConnectConfigurationRequest", AdminRequest, Client)        \
    X(UpdateOpenIdConnectConfiguration, 0x101A, "UpdateOpenIdConnectConfigurationRequest", AdminRequest, Client)  \
    X(ChangeUserLoginName, 0x101B, "ChangeUserLoginNameRequest", AdminRequest, Client)                            \
    X(DeleteRepositoryBranch, 0x101C, "DeleteRepositoryBranchRequest", AdminRequest, Client)                      \
    X(EditUser, 0x101E, "EditUserRequest", AdminRequest, Client)                                                  \
    /* 0x2000: sessions and server information */                                                                \
    /* Built by the server from a connection's authentication; never accepted as a command. */                \
    X(Login, 0x2000, "LoginRequest", UserRequest, ServerInternal)                                                 \
    X(LogInChallengeResponse, 0x2001, "LogInChallengeResponseRequest", UserRequest, Client)                       \
    X(LogOut, 0x2002, "LogOutRequest", UserRequest, Client)                                                       \
    X(GetServerInfo, 0x2003, "GetServerInfoRequest", UserRequest, Client)                                         \
    X(GetRepositoryInfo, 0x2004, "GetRepositoryInfoRequest", UserRequest, Client)                                 \
    X(GetRepositoryBranchInfo, 0x2005, "GetRepositoryBranchInfoRequest", UserRequest, Client)                     \
    X(GetRepositoryFSInfo, 0x2006, "GetRepositoryFSInfoRequest", UserRequest, Client)                             \
    X(GetDirectoryInfo, 0x2007, "GetDirectoryInfoRequest", RepositoryBranchRequest, Client)                       \
    X(RegisterFS, 0x2008, "RegisterFSRequest", UserRequest, FileServer)                                           \
    X(GetServerBackupData, 0x200B, "GetServerBackupDataRequest", UserRequest, Client)                             \
    X(AllocateServerId, 0x200C, "AllocateServerIdRequest", UserRequest, Client)                                   \
    /* 0x3000: branches and stashes */                                                                            \
    X(CreateBranch, 0x3000, "CreateBranchRequest", RepositoryRequest, Client)                                     \
    X(QueryStashChanged, 0x3001, "QueryStashChangedRequest", StashRequest, Client)                                \
    X(QueryStash, 0x3002, "QueryStashRequest", StashRequest, Client)                                              \
    X(DeleteStash, 0x3003, "DeleteStashRequest", StashRequest, Client)                                            \
    X(QuerySubmitStashProgress, 0x3004, "QuerySubmitStashProgressRequest", StashRequest, Client)                  \
    X(StashFileTransferContractCompletion, 0x3005, "StashFileTransferContractCompletionRequest", StashRequest,    \
      FileServer)                                                                                                 \
    X(DeleteBranch, 0x3006, "DeleteBranchRequest", RepositoryRequest, Client)                                     \
    X(RequestStashAttachments, 0x300A, "RequestStashAttachmentsRequest", StashRequest, Client)                    \
    X(SubmitStashAttachment, 0x300B, "SubmitStashAttachmentRequest", StashRequest, Client)                        \
    X(RequestPullStashAttachment, 0x300C, "RequestPullStashAttachmentRequest", StashRequest, Client)              \
    X(DeleteStashAttachment, 0x300D, "DeleteStashAttachmentRequest", StashRequest, Client)                        \
    /* 0x4000: branch contents and workspace refresh */                                                           \
    X(QueryFileOpsChanged, 0x4000, "QueryFileOpsChangedRequest", RepositoryBranchRequest, Client)                 \
    X(FileOp, 0x4001, "FileOpRequest", RepositoryBranchRequest, Client)                                           \
    X(SubmitFileOperations, 0x4002, "SubmitFileOperationsRequest", RepositoryBranchRequest, Client)               \
    X(QuerySubmitProgress, 0x4003, "QuerySubmitProgressRequest", RepositoryBranchRequest, Client)                 \
    X(SubmitStash, 0x4004, "SubmitStashRequest", StashRequest, Client)                                            \
    X(RequestChangeLists, 0x4005, "RequestChangeListsRequest", RepositoryBranchRequest, Client)                   \
    X(RequestFileOps, 0x4006, "RequestFileOpsRequest", RepositoryBranchRequest, Client)                           \
    X(DeleteFileOp, 0x4007, "DeleteFileOpRequest", RepositoryBranchRequest, Client)                               \
    X(FileTransferContractCompletion, 0x4008, "FileTransferContractCompletionRequest", RepositoryBranchRequest,   \
      FileServer)                                                                                                 \
    X(RequestPullFiles, 0x4009, "RequestPullFilesRequest", RepositoryBranchRequest, Client)                       \
    X(RequestPullStashFiles, 0x400A, "RequestPullStashFilesRequest", StashRequest, Client)                        \
    X(UpdateUserDatabase, 0x400D, "UpdateUserDatabaseRequest", RepositoryBranchRequest, ServerInternal)           \
    X(UpdateFileServerDatabase, 0x400E, "UpdateFileServerDatabaseRequest", RepositoryBranchRequest,               \
      ServerInternal)                                                                                             \
    X(UpdateServerRules, 0x400F, "UpdateServerRulesRequest", RepositoryBranchRequest, ServerInternal)             \
    X(CompleteSubmissionProcess, 0x4010, "CompleteSubmissionProcessRequest", RepositoryBranchRequest,             \
      ServerInternal)                                                                                             \
    X(EditStash, 0x4011, "EditStashRequest", StashRequest, Client)                                                \
    X(RequestChangeListAttachments, 0x4017, "RequestChangeListAttachmentsRequest", RepositoryBranchRequest,       \
      Client)                                                                                                     \
    X(QueryChangeListAttachmentsChanged, 0x4018, "QueryChangeListAttachmentsChangedRequest",                      \
      RepositoryBranchRequest, Client)                                                                            \
    X(SubmitChangeListAttachment, 0x4019, "SubmitChangeListAttachmentRequest", RepositoryBranchRequest, Client)   \
    X(RequestPullChangeListAttachment, 0x401A, "RequestPullChangeListAttachmentRequest", RepositoryBranchRequest, \
      Client)                                                                                                     \
    X(DeleteChangeListAttachment, 0x401B, "DeleteChangeListAttachmentRequest", RepositoryBranchRequest, Client)   \
    X(RefreshWorkspace, 0x401C, "RefreshWorkspaceRequest", TavrinRequest, Client)                                 \
    X(RefreshWorkspaceRepositoryBranch, 0x401D, "RefreshWorkspaceRepositoryBranchRequest",                        \
      RepositoryBranchRequest, Client)                                                                            \
    /* 0x5000: file servers */                                                                                    \
    X(FileServerEvent, 0x5000, "FileServerEvent", FileServerRequest, Server)                                      \
    X(FileTransferPush, 0x5001, "FileServerPushContractRequest", FileServerRequest, Server)                       \
    X(FileTransferPull, 0x5002, "FileServerPullContractRequest", FileServerRequest, Server)                       \
    X(PushFileBlock, 0x5003, "PushFileTransferBlockRequest", FileServerRequest, BlockTransfer)                    \
    X(InitiatePull, 0x5004, "", None, None)                                                                       \
    X(PullFileTransferBlock, 0x5005, "PullFileTransferBlockRequest", FileServerRequest, BlockTransfer)            \
    X(InitiatePush, 0x5006, "InitiatePushRequest", FileServerRequest, BlockTransfer)
// clang-format on

enum class eRequestType : std::int32_t {
#define TAVRIN_REQUEST_TYPE_ENUM(member, code, cls, base, sender) member = code,
  TAVRIN_REQUEST_TYPES(TAVRIN_REQUEST_TYPE_ENUM)
#undef TAVRIN_REQUEST_TYPE_ENUM
};

// One row of the kind table.
struct RequestTypeInfo {
  eRequestType Type;
  std::string_view Name;          // the member's name
  std::string_view RequestClass;  // the record that carries the kind; empty when the kind is never sent
  RequestBase Base;
  RequestSender Sender;
};

// Every declared kind, in code order.
std::span<const RequestTypeInfo> AllRequestTypes();

// The row of a declared kind; nothing for a code in a gap.
const RequestTypeInfo* FindRequestTypeInfo(eRequestType type);

// The member's name, or the decimal code for a value that is not a declared kind.
std::string RequestTypeName(eRequestType type);

// The family of a kind: its code with the low twelve bits cleared (0x1000 ... 0x5000).
inline std::int32_t RequestTypeFamily(eRequestType type) { return static_cast<std::int32_t>(type) & ~0xFFF; }

// True for the kinds that only the server makes for itself: the event relay to file servers, the
// database and rule updates pushed to the branches, the completion of a submission, and the
// login that the server builds from a connection's authentication. Such a request arriving as a
// command on any connection is refused: no client, file server or peer may send it.
bool IsServerInternalRequestType(eRequestType type);

// True when the kind may arrive at the server on a connection: sent by a client, or by a file
// server logged in as a user.
bool IsAcceptedByServerOnConnection(eRequestType type);

}  // namespace tavrin
