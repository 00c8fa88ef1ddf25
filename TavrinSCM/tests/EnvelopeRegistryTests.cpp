// Every record type that may travel in an envelope resolves by its name, and nothing else does.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Common/Json/Json.h"
#include "Common/Json/TypeRegistry.h"
#include "Common/base/TransportRecords.h"
#include "TavrinSCM/RegisterJsonTypes.h"

namespace tavrin {
namespace {

// The envelope types in registration order.
const std::vector<std::string> kEnvelopeTypes = {
    "ChangeListAttachment",
    "Auth",
    "FileServerAuthPush",
    "FileServerAuthPull",
    "FileOperation",
    "FileOperationList",
    "WorkspaceCL",
    "IgnoreRules",
    "Ping",
    "UserDatabase",
    "Tool",
    "DiffMergeTools",
    "RepositoryLinkDesc",
    "WorkspaceDesc",
    "TavrinKey",
    "TavrinResult",
    "LoginResult",
    "LogInChallengeResponseResult",
    "GetServerInfoResult",
    "GetRepositoryInfoResult",
    "GetRepositoryBranchInfoResult",
    "GetFSDatabaseResult",
    "GetRepositoryFSInfoResult",
    "GetUserDatabaseResult",
    "RegisterFSResult",
    "GetDirectoryInfoResult",
    "GetIgnoreRulesResult",
    "GetServerBackupDataResult",
    "FileOperationError",
    "RequestChangeListsResult",
    "RefreshWorkspaceRepositoryBranchResult",
    "RefreshWorkspaceResult",
    "RequestChangeListAttachmentsResult",
    "RequestStashAttachmentsResult",
    "QueryChangeListAttachmentsChangedResult",
    "SubmitChangeListAttachmentResult",
    "SubmitStashAttachmentResult",
    "RequestFilesResult",
    "RequestFileOpsResult",
    "QueryFileOpsChangedResult",
    "FileOpResult",
    "SubmitFileOpsResult",
    "QuerySubmitProgressResult",
    "QueryStashChangedResult",
    "QueryStashResult",
    "StashChangeListResult",
    "InitiatePullSessionResult",
    "RequestPullFilesResult",
    "PullFileTransferBlockResult",
    "GetLatestSoftwareVersionResult",
    "AllocateServerIdResult",
    "FileServerRequest",
    "FTFile",
    "FileServerEvent",
    "FileServerPushContractRequest",
    "FileServerPullContractRequest",
    "FileStreamBlock",
    "PushFileTransferBlockRequest",
    "InitiatePushRequest",
    "InitiatePushResult",
    "PushFileTransferBlockResponse",
    "PullFileTransferBlockRequest",
    "PullFileBlockResponse",
    "RepositoryBranchRequest",
    "QueryFileOpsChangedRequest",
    "FileOpRequest",
    "FileOperationSubmitInfo",
    "SubmitFileOperationsRequest",
    "QuerySubmitProgressRequest",
    "RequestChangeListsRequest",
    "RefreshWorkspaceRepositoryBranchRequest",
    "RequestChangeListAttachmentsRequest",
    "QueryChangeListAttachmentsChangedRequest",
    "SubmitChangeListAttachmentRequest",
    "RequestPullChangeListAttachmentRequest",
    "DeleteChangeListAttachmentRequest",
    "RequestFileOpsRequest",
    "DeleteFileOpRequest",
    "FileTransferContractCompletionRequest",
    "CompleteSubmissionProcessRequest",
    "RequestPullFilesRequest",
    "GetDirectoryInfoRequest",
    "UpdateUserDatabaseRequest",
    "UpdateFileServerDatabaseRequest",
    "UpdateServerRulesRequest",
    "WorkspaceRefreshRepositoryBranchRequestEntry",
    "RefreshWorkspaceRequest",
    "RepositoryRequest",
    "CreateBranchRequest",
    "DeleteBranchRequest",
    "StashRequest",
    "SubmitStashRequest",
    "EditStashRequest",
    "StashFileTransferContractCompletionRequest",
    "QuerySubmitStashProgressRequest",
    "RequestPullStashFilesRequest",
    "QueryStashChangedRequest",
    "QueryStashRequest",
    "DeleteStashRequest",
    "RequestStashAttachmentsRequest",
    "SubmitStashAttachmentRequest",
    "RequestPullStashAttachmentRequest",
    "DeleteStashAttachmentRequest",
    "UserRequest",
    "LoginRequest",
    "LogInChallengeResponseRequest",
    "LogOutRequest",
    "GetServerInfoRequest",
    "AllocateServerIdRequest",
    "GetRepositoryInfoRequest",
    "GetRepositoryBranchInfoRequest",
    "GetRepositoryFSInfoRequest",
    "RegisterFSRequest",
    "GetServerBackupDataRequest",
    "AdminRequest",
    "GetOpenIdConnectConfigurationRequest",
    "GetOpenIdConnectConfigurationResult",
    "UpdateOpenIdConnectConfigurationRequest",
    "CreateUserGroupRequest",
    "DeleteUserGroupRequest",
    "GetUserDatabaseRequest",
    "CreateUserRequest",
    "ChangeUserPasswordRequest",
    "ChangeUserLoginNameRequest",
    "ChangeUserCertSettingsRequest",
    "EditUserRequest",
    "GetUserInfoRequest",
    "DeleteUserRequest",
    "AssignUserToGroupRequest",
    "CreateRepositoryRequest",
    "DeleteRepositoryRequest",
    "DeleteRepositoryBranchRequest",
    "SetRepositoryAccessRequest",
    "SetBranchAccessRequest",
    "SetDirectoryAccessRequest",
    "SetFileAccessRequest",
    "SetFileMaximumRevisionsRequest",
    "GetFSDatabaseRequest",
    "CreateFSInfoRequest",
    "UpdateFSInfoRequest",
    "DeleteFSInfoRequest",
    "SetFSAccessToRepositoryRequest",
    "RaiseEventOnFileServersRequest",
    "UploadRepositoryMapRequest",
    "OIDCConfiguration",
    "RepositoryMap",
    "FileServerInfo",
    "FileServerRepositoryBindings",
    "FileServerDatabase",
    "ServerRules",
    "RepositoryRules",
    "BranchRules",
    "DirectoryRules",
    "FileRules",
    "ProgressionTracker",
    "User",
    "UserGroup",
    "StashChangeList",
    "CertificateReference",
};

// These types resolve by name, but no object can be made from them. The set is consulted only
// while looping over kEnvelopeTypes, so a name listed here alone would go unchecked.
const std::set<std::string> kNotCreatable = {
    "FileServerRequest", "RepositoryBranchRequest", "RepositoryRequest", "StashRequest", "UserRequest", "AdminRequest"};

// Gives the qualified name without the library part: "Tool" becomes "TavrinSCM.Tool".
// CertificateReference is the one type with a further level in its name.
std::string FullName(const std::string& type) {
  return type == "CertificateReference" ? "TavrinSCM.Common.CertificateReference" : "TavrinSCM." + type;
}

// The comparison works in both directions: a type missing from the registry fails it, and so does
// an extra one. A new envelope type needs a registration, an entry in kEnvelopeTypes and a higher
// count.
TEST(EnvelopeRegistry, ExactlyTheEnvelopeTypesAreRegistered) {
  // Both tests register for themselves so that each can run alone. When they share a process this
  // runs twice, so registering again must neither fail nor add names.
  RegisterAllJsonTypes();
  std::vector<std::string> expected;
  for (const auto& type : kEnvelopeTypes) expected.push_back(FullName(type));
  // The registry reports its names sorted, so the registration order is given up here. The sort
  // goes by character code, which puts "FTFile" before "FileOperation".
  std::sort(expected.begin(), expected.end());
  // The fixed count catches a type dropped from both the list and the registry, which the
  // comparison below could not see.
  ASSERT_EQ(expected.size(), 159u);
  EXPECT_EQ(json::TypeRegistry::Names(), expected);
}

// Takes each type through the full path: name to registry entry, envelope to record, and record
// back to an envelope with the same name.
TEST(EnvelopeRegistry, EveryTypeResolvesAndCarriesItsRecord) {
  RegisterAllJsonTypes();
  for (const auto& type : kEnvelopeTypes) {
    // All types share the same assertions, so a failure message needs the type's name to be of
    // use.
    SCOPED_TRACE(type);
    const std::string library = type == "CertificateReference" ? "Common" : "TavrinSCM";
    // The full envelope form is the qualified name, a comma and the library, such as
    // "TavrinSCM.Tool, TavrinSCM".
    const std::string envelopeName = FullName(type) + ", " + library;
    // Different spellings of one name must lead to the same entry, which is why pointers are
    // compared below.
    const json::TypeInfo* info = json::TypeRegistry::Resolve(envelopeName);
    // The entry is dereferenced next, so a null ends the whole test here and the remaining types
    // are not tried.
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(json::TypeRegistry::EnvelopeName(info->Type), envelopeName);
    EXPECT_EQ(info->Name, type);
    // The library name behind the comma is not looked at; the type name is case-sensitive.
    EXPECT_EQ(json::TypeRegistry::Resolve(" " + FullName(type) + " , Elsewhere"), info);
    // "TavrinSCM." is ten characters long, so the x lands right behind the dot: "TavrinSCM.Tool"
    // becomes "TavrinSCM.xTool", which must not resolve.
    EXPECT_EQ(json::TypeRegistry::Resolve(FullName(type).substr(0, 10) + "x" + FullName(type).substr(10)), nullptr);
    // The short name alone is not enough, even with the right library behind it.
    EXPECT_EQ(json::TypeRegistry::Resolve(type + ", TavrinSCM"), nullptr);

    ObjectWrapper envelope;
    envelope.ObjectType = envelopeName;
    // An empty object has to be enough for every type that can be created, so no member may be
    // required when reading.
    envelope.ObjectJson = "{}";
    // Resolving worked above, so the exception comes from the attempt to make the object. There is
    // no record to wrap again, hence the skip.
    if (kNotCreatable.count(type)) {
      EXPECT_THROW(envelope.Unwrap(), json::JsonException);
      continue;
    }
    std::unique_ptr<json::Record> record = envelope.Unwrap();
    ASSERT_NE(record, nullptr);
    // The record is known here only by its base type, so Wrap has to find the name from the actual
    // object. An entry that creates the wrong class shows up as a different name.
    ObjectWrapper again = ObjectWrapper::Wrap(*record);
    EXPECT_EQ(again.ObjectType, envelopeName);
  }
}

}  // namespace
}  // namespace tavrin
