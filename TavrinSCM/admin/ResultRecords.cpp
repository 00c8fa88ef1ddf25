/*
 * Holds the JSON contracts of the flat result records and the one function that registers result
 * and request types by type. A contract is a chain run once into a function-local static: the
 * name, the record's own members, then the TavrinResult base. RegisterResultAndRequestTypes covers
 * these records, those of NestedResultRecords.h and the request bases, which is why both headers
 * are included. A new result record that travels as an envelope type needs its contract and also a
 * line in that function.
 */
#include "TavrinSCM/admin/ResultRecords.h"

#include <mutex>

#include "Common/Json/TypeRegistry.h"
#include "Common/base/TavrinRequest.h"
#include "TavrinSCM/admin/NestedResultRecords.h"

namespace tavrin {

// The static is initialised on the first call, and C++ makes concurrent first callers wait for it.
// If the chain throws, the static stays uninitialised and the next call builds it again.
TAVRIN_JSON_CONTRACT(LogInChallengeResponseResult) {
  static const json::TypeInfo& info = json::RecordContract<LogInChallengeResponseResult>("LogInChallengeResponseResult")
                                          .Member("SessionId", &LogInChallengeResponseResult::SessionId)
                                          .Member("SessionKey", &LogInChallengeResponseResult::SessionKey)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

// The JSON names are string literals, separate from the C++ field names. Renaming a field leaves
// the JSON as it is, while editing a literal changes what the other side has to read.
TAVRIN_JSON_CONTRACT(GetRepositoryBranchInfoResult) {
  static const json::TypeInfo& info =
      json::RecordContract<GetRepositoryBranchInfoResult>("GetRepositoryBranchInfoResult")
          .Member("RepositoryName", &GetRepositoryBranchInfoResult::RepositoryName)
          .Member("ParentBranchName", &GetRepositoryBranchInfoResult::ParentBranchName)
          .Member("GUID", &GetRepositoryBranchInfoResult::GUID)
          .Member("RootRevisionCLID", &GetRepositoryBranchInfoResult::RootRevisionCLID)
          .Member("LatestCLID", &GetRepositoryBranchInfoResult::LatestCLID)
          .Base<TavrinResult>()
          .Build();
  return info;
}

// The database travels as JSON text inside a string member, so its inner structure is no part of
// this contract and can change without an edit here.
TAVRIN_JSON_CONTRACT(GetFSDatabaseResult) {
  static const json::TypeInfo& info = json::RecordContract<GetFSDatabaseResult>("GetFSDatabaseResult")
                                          .Member("jsonFSDatabase", &GetFSDatabaseResult::jsonFSDatabase)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

// Both members are strings that hold JSON text. A reader decodes the record first and then parses
// each text on its own.
TAVRIN_JSON_CONTRACT(GetUserDatabaseResult) {
  static const json::TypeInfo& info = json::RecordContract<GetUserDatabaseResult>("GetUserDatabaseResult")
                                          .Member("jsonUserDatabase", &GetUserDatabaseResult::jsonUserDatabase)
                                          .Member("jsonServerRules", &GetUserDatabaseResult::jsonServerRules)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

// A record without members of its own: what it carries comes from TavrinResult. It still has its
// own name and type, so it can be registered apart from a plain TavrinResult.
TAVRIN_JSON_CONTRACT(RegisterFSResult) {
  static const json::TypeInfo& info =
      json::RecordContract<RegisterFSResult>("RegisterFSResult").Base<TavrinResult>().Build();
  return info;
}

// Both lists are optional, so a null list and an empty one are different values of the record.
TAVRIN_JSON_CONTRACT(GetDirectoryInfoResult) {
  static const json::TypeInfo& info = json::RecordContract<GetDirectoryInfoResult>("GetDirectoryInfoResult")
                                          .Member("DirectoryNames", &GetDirectoryInfoResult::DirectoryNames)
                                          .Member("FileNames", &GetDirectoryInfoResult::FileNames)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(GetIgnoreRulesResult) {
  static const json::TypeInfo& info = json::RecordContract<GetIgnoreRulesResult>("GetIgnoreRulesResult")
                                          .Member("IgnoreRules", &GetIgnoreRulesResult::IgnoreRules)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

// CLIDs starts as an empty list rather than null, so a reply built from a code alone already holds
// a list with no entries.
TAVRIN_JSON_CONTRACT(QueryChangeListAttachmentsChangedResult) {
  static const json::TypeInfo& info =
      json::RecordContract<QueryChangeListAttachmentsChangedResult>("QueryChangeListAttachmentsChangedResult")
          .Member("TimeStamp", &QueryChangeListAttachmentsChangedResult::TimeStamp)
          .Member("CLIDs", &QueryChangeListAttachmentsChangedResult::CLIDs)
          .Base<TavrinResult>()
          .Build();
  return info;
}

// Each entry of JsonFiles is a string, so the list is an array of texts and not an array of nested
// file objects.
TAVRIN_JSON_CONTRACT(RequestFilesResult) {
  static const json::TypeInfo& info = json::RecordContract<RequestFilesResult>("RequestFilesResult")
                                          .Member("JsonFiles", &RequestFilesResult::JsonFiles)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

// This record is also nested in RefreshWorkspaceRepositoryBranchResult as FileOperations, so a
// change to its members alters the refresh reply too.
TAVRIN_JSON_CONTRACT(RequestFileOpsResult) {
  static const json::TypeInfo& info = json::RecordContract<RequestFileOpsResult>("RequestFileOpsResult")
                                          .Member("FileOpIDs", &RequestFileOpsResult::FileOpIDs)
                                          .Member("JsonFileOps", &RequestFileOpsResult::JsonFileOps)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

// TimeStamp is a 64-bit unsigned number, 0 when the reply was built from a code alone.
TAVRIN_JSON_CONTRACT(QueryFileOpsChangedResult) {
  static const json::TypeInfo& info = json::RecordContract<QueryFileOpsChangedResult>("QueryFileOpsChangedResult")
                                          .Member("TimeStamp", &QueryFileOpsChangedResult::TimeStamp)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

// ActualResult is a second result code beside the one in TavrinResult, and the two are set
// independently. A reply can be Ok itself while ActualResult reports a failure.
TAVRIN_JSON_CONTRACT(QuerySubmitProgressResult) {
  static const json::TypeInfo& info = json::RecordContract<QuerySubmitProgressResult>("QuerySubmitProgressResult")
                                          .Member("ActualResult", &QuerySubmitProgressResult::ActualResult)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

// Here StashGUIDs is the list that may be null; the list of the same name in
// RefreshWorkspaceResult starts empty instead.
TAVRIN_JSON_CONTRACT(QueryStashChangedResult) {
  static const json::TypeInfo& info = json::RecordContract<QueryStashChangedResult>("QueryStashChangedResult")
                                          .Member("TimeStamp", &QueryStashChangedResult::TimeStamp)
                                          .Member("StashGUIDs", &QueryStashChangedResult::StashGUIDs)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

// The stashes are strings in a list, the same shape that RefreshWorkspaceResult uses for its
// StashesAsJson.
TAVRIN_JSON_CONTRACT(QueryStashResult) {
  static const json::TypeInfo& info = json::RecordContract<QueryStashResult>("QueryStashResult")
                                          .Member("StashesAsJson", &QueryStashResult::StashesAsJson)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

// SessionId is signed here and unsigned in RequestPullFilesResult, although the JSON name is the
// same. Each contract takes the type from its member pointer.
TAVRIN_JSON_CONTRACT(InitiatePullSessionResult) {
  static const json::TypeInfo& info = json::RecordContract<InitiatePullSessionResult>("InitiatePullSessionResult")
                                          .Member("SessionId", &InitiatePullSessionResult::SessionId)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

// The order of the chain follows the declaration order in the struct. Apart from SessionId, which
// is 0 until set, the members listed here are optional and start null.
TAVRIN_JSON_CONTRACT(RequestPullFilesResult) {
  static const json::TypeInfo& info =
      json::RecordContract<RequestPullFilesResult>("RequestPullFilesResult")
          .Member("UIDsToRetrieve", &RequestPullFilesResult::UIDsToRetrieve)
          .Member("SessionId", &RequestPullFilesResult::SessionId)
          .Member("RUIDsIgnored", &RequestPullFilesResult::RUIDsIgnored)
          .Member("FileServerName", &RequestPullFilesResult::FileServerName)
          .Member("AuthKey", &RequestPullFilesResult::AuthKey)
          .Member("TransferKey", &RequestPullFilesResult::TransferKey)
          .Member("ClientCertificateThumbprint", &RequestPullFilesResult::ClientCertificateThumbprint)
          .Member("ClientCertificateSha256Thumbprint", &RequestPullFilesResult::ClientCertificateSha256Thumbprint)
          .Member("FileServerCertificateThumbprint", &RequestPullFilesResult::FileServerCertificateThumbprint)
          .Member("FileServerCertificateSha256Thumbprint",
                  &RequestPullFilesResult::FileServerCertificateSha256Thumbprint)
          .Base<TavrinResult>()
          .Build();
  return info;
}

// LatestVersion is a Version object, not a string, so its JSON form is decided by the contract of
// Version and not here.
TAVRIN_JSON_CONTRACT(GetLatestSoftwareVersionResult) {
  static const json::TypeInfo& info =
      json::RecordContract<GetLatestSoftwareVersionResult>("GetLatestSoftwareVersionResult")
          .Member("LatestVersion", &GetLatestSoftwareVersionResult::LatestVersion)
          .Base<TavrinResult>()
          .Build();
  return info;
}

// Id is 0 until the caller assigns it, since the constructors of this record take no id.
TAVRIN_JSON_CONTRACT(AllocateServerIdResult) {
  static const json::TypeInfo& info = json::RecordContract<AllocateServerIdResult>("AllocateServerIdResult")
                                          .Member("Id", &AllocateServerIdResult::Id)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

// Runs the registrations at most once to completion, however many threads call it. Callers that
// arrive during the first run wait until it has ended, so on return the types are registered.
void RegisterResultAndRequestTypes() {
  // The flag is static, so it is shared by all calls. If a registration throws, call_once leaves
  // the flag unset, passes the exception on, and the next call runs the list again from its first
  // entry.
  static std::once_flag once;
  std::call_once(once, [] {
    // The plain base is registered as well, because a reply may be a bare TavrinResult with no
    // further members.
    json::TypeRegistry::Register<TavrinResult>();
    json::TypeRegistry::Register<LogInChallengeResponseResult>();
    json::TypeRegistry::Register<GetRepositoryBranchInfoResult>();
    json::TypeRegistry::Register<GetFSDatabaseResult>();
    json::TypeRegistry::Register<GetUserDatabaseResult>();
    json::TypeRegistry::Register<RegisterFSResult>();
    json::TypeRegistry::Register<GetDirectoryInfoResult>();
    json::TypeRegistry::Register<GetIgnoreRulesResult>();
    json::TypeRegistry::Register<FileOperationError>();
    // This entry and the two after it form a nesting chain, from change lists to branch refresh to
    // workspace refresh, and each level is registered under its own type.
    json::TypeRegistry::Register<RequestChangeListsResult>();
    json::TypeRegistry::Register<RefreshWorkspaceRepositoryBranchResult>();
    json::TypeRegistry::Register<RefreshWorkspaceResult>();
    json::TypeRegistry::Register<RequestChangeListAttachmentsResult>();
    json::TypeRegistry::Register<RequestStashAttachmentsResult>();
    json::TypeRegistry::Register<QueryChangeListAttachmentsChangedResult>();
    json::TypeRegistry::Register<RequestFilesResult>();
    json::TypeRegistry::Register<RequestFileOpsResult>();
    json::TypeRegistry::Register<QueryFileOpsChangedResult>();
    json::TypeRegistry::Register<QuerySubmitProgressResult>();
    json::TypeRegistry::Register<QueryStashChangedResult>();
    json::TypeRegistry::Register<QueryStashResult>();
    json::TypeRegistry::Register<InitiatePullSessionResult>();
    json::TypeRegistry::Register<RequestPullFilesResult>();
    json::TypeRegistry::Register<PullFileTransferBlockResult>();
    json::TypeRegistry::Register<GetLatestSoftwareVersionResult>();
    json::TypeRegistry::Register<AllocateServerIdResult>();
    // From here on the entries are request bases, not results.
    json::TypeRegistry::Register<FileServerRequest>();
    json::TypeRegistry::Register<RepositoryBranchRequest>();
    json::TypeRegistry::Register<RepositoryRequest>();
    json::TypeRegistry::Register<StashRequest>();
    json::TypeRegistry::Register<UserRequest>();
    json::TypeRegistry::Register<AdminRequest>();
  });
}

}  // namespace tavrin
