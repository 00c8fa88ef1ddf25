#pragma once
// Result codes: the outcome of every operation, carried in TavrinResult::Code.
//
// The codes form one table (TAVRIN_RESULT_CODES) from which the enumeration, the name lookup and
// the declaration order are all derived. The generic failures sit at the top of the unsigned
// 32-bit range (Failed is 0xFFFFFFFF, i.e. -1); every other code belongs to a facility family
// chosen by its high byte. Values are not consecutive: each is exactly as listed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrin {

// X(Name, Value) in declaration order.
// clang-format off
#define TAVRIN_RESULT_CODES(X)                         \
    X(Ok, 0x00000000u)                                 \
    X(Failed, 0xFFFFFFFFu)                             \
    X(Exception, 0xFFFFFFFEu)                          \
    X(CryptoError, 0xFFFFFFFDu)                        \
    X(IncompatibleVersion, 0xFFFFFFFBu)                \
    X(Timeout, 0xFFFFFFFAu)                            \
    X(ConnectionRefused, 0xFFFFFFEFu)                  \
    /* 0x80: administration */                         \
    X(AdminError, 0x80000000u)                         \
    X(UserGroupAlreadyExists, 0x80000001u)             \
    X(UserAlreadyExists, 0x80000002u)                  \
    X(InvalidUserGroup, 0x80000003u)                   \
    X(InvalidUser, 0x80000004u)                        \
    X(UserGroupNotEmpty, 0x80000005u)                  \
    X(UserGroupCannotBeDeleted, 0x80000006u)           \
    X(FileServerAlreadyExists, 0x80000007u)            \
    X(FileServerDoesNotExist, 0x80000008u)             \
    X(FileServerPrimaryAccessAlreadyTaken, 0x80000009u) \
    X(FileServerCannotBeDeleted, 0x8000000Au)          \
    X(RepositoryMapAlreadyExists, 0x8000000Bu)         \
    /* 0x81: repositories and branches */              \
    X(InvalidRepository, 0x81000001u)                  \
    X(BranchAlreadyExists, 0x81000002u)                \
    X(RepositoryAlreadyExists, 0x81000003u)            \
    X(BranchCannotBeDeleted, 0x81000004u)              \
    X(BranchHasChildBranches, 0x81000005u)             \
    /* 0x82: branch contents and file operations */    \
    X(InvalidBranch, 0x82000001u)                      \
    X(InvalidFileOperation, 0x82000002u)               \
    X(FileLockedByOtherUser, 0x82000003u)              \
    X(FileLockedOutForSubmit, 0x82000004u)             \
    X(FileNotAtHeadRevision, 0x82000005u)              \
    X(FileAlreadyPresentAtHead, 0x82000006u)           \
    X(FileDoesNotExist, 0x82000007u)                   \
    X(FileServerNotAvailable, 0x82000008u)             \
    X(RequiresReadAccess, 0x82000009u)                 \
    X(RequiresWriteAccess, 0x8200000Au)                \
    X(RequiresSuperUserAccess, 0x8200000Bu)            \
    X(FileStillPresent, 0x8200000Cu)                   \
    X(NoFilesToSubmit, 0x8200000Du)                    \
    X(FileAlreadyDeletedAtHead, 0x8200000Eu)           \
    X(InvalidMoveDestination, 0x8200000Fu)             \
    X(InvalidMoveSource, 0x82000010u)                  \
    X(MissingMatchingMoveOp, 0x82000011u)              \
    X(FileIsIgnored, 0x82000012u)                      \
    X(FileCannotBeMoved, 0x82000013u)                  \
    X(NoFilesToRevert, 0x82000014u)                    \
    X(InvalidMoveRepository, 0x82000015u)              \
    X(NoFilesToPull, 0x82000016u)                      \
    /* 0x83: users, log-in and connections */          \
    X(UserError, 0x83000000u)                          \
    X(UserNotLoggedIn, 0x83000001u)                    \
    X(UserLoggedInFromAnotherMachine, 0x83000002u)     \
    X(InvalidCredentials, 0x83000003u)                 \
    X(CannotResolveHost, 0x83000004u)                  \
    X(ConnectionLost, 0x83000005u)                     \
    X(InvalidCertificate, 0x83000006u)                 \
    X(InvalidServerCertificate, 0x83000007u)           \
    X(BackupServerAccessDenied, 0x83000008u)           \
    /* 0x84: parameters */                             \
    X(InvalidParameters, 0x84000000u)                  \
    X(NotImplemented, 0x84000001u)                     \
    X(FailedParameterValidation, 0x84000002u)          \
    X(FailedParameterValidation_Severe, 0x84000003u)   \
    /* 0x85: file transfer (0x85000006 is not assigned) */ \
    X(InvalidFTContractId, 0x85000001u)                \
    X(FileAlreadyTransferred, 0x85000002u)             \
    X(InvalidFTFileId, 0x85000003u)                    \
    X(FileTransferSizeDoesNotMatch, 0x85000004u)       \
    X(FileTransferError, 0x85000005u)                  \
    X(FileTransferOutOfOrderData, 0x85000007u)         \
    X(FileTransferFailedToOpenFile, 0x85000008u)       \
    X(FileTransferFailedToReadFile, 0x85000009u)       \
    X(FileTransferCanceled, 0x8500000Au)               \
    X(FileTransferContinue, 0x8500000Bu)               \
    X(InvalidPullSessionId, 0x8500000Cu)               \
    X(FileTransferWaitForFS, 0x8500000Du)              \
    X(InvalidMD5OnFile, 0x8500000Eu)                   \
    X(ConnectionToFileServerFailed, 0x8500000Fu)       \
    /* 0x86: authentication */                         \
    X(AuthenticationError, 0x86000000u)                \
    X(InvalidSignature, 0x86000003u)                   \
    /* 0x87: external compare and merge tools */       \
    X(CannotFindDiffTool, 0x87000001u)                 \
    X(FailedToRunDiffTool, 0x87000002u)                \
    /* 0x89: stashes */                                \
    X(FailedToBackupFilesToLocalStash, 0x89000000u)    \
    X(NoStashAccess, 0x89000001u)                      \
    /* 0x8A: attachments */                            \
    X(NoAttachmentsOnDefaultCL, 0x8A000000u)
// clang-format on

enum class ResultCode : std::uint32_t {
#define TAVRIN_RESULT_CODE_ENUM(name, value) name = value,
  TAVRIN_RESULT_CODES(TAVRIN_RESULT_CODE_ENUM)
#undef TAVRIN_RESULT_CODE_ENUM
};

// One row of the code table.
struct ResultCodeInfo {
  ResultCode Code;
  std::string_view Name;
};

// Every declared code, in declaration order.
std::span<const ResultCodeInfo> AllResultCodes();

// The declared name of a code, or nothing for a value that is not a declared code.
std::optional<std::string_view> FindResultCodeName(ResultCode code);

// The declared name of a code, or its unsigned decimal digits when it is not declared.
std::string ResultCodeName(ResultCode code);

// The code declared under exactly this name (case-sensitive), if any.
std::optional<ResultCode> ParseResultCodeName(std::string_view name);

inline bool IsDeclaredResultCode(ResultCode code) { return FindResultCodeName(code).has_value(); }

// The code as its signed 32-bit value (Failed is -1); the form used by the generic codes' descriptions.
inline std::int32_t ResultCodeAsSigned(ResultCode code) { return static_cast<std::int32_t>(code); }

// Codes that mean "still running" to callers polling a transfer or submission.
inline bool IsInProgressResultCode(ResultCode code) {
  return code == ResultCode::FileTransferContinue || code == ResultCode::FileTransferWaitForFS;
}

}  // namespace tavrin
