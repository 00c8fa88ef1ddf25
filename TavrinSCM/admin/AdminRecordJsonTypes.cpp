/*
 * Registers the administration records with the JSON type registry, so that envelopes can carry
 * them. A single function makes one Register call per type, and the types come from the included
 * headers. Shared records come first, then results, the server's branch updates, session and query
 * requests, and administration requests. A new record that is to travel in an envelope needs a
 * line here in addition to its JSON contract.
 */
#include "TavrinSCM/admin/AdminRecordJsonTypes.h"

#include "Common/Json/TypeRegistry.h"
#include "Common/oidc/LoginMessages.h"
#include "TavrinSCM/admin/AccessRules.h"
#include "TavrinSCM/admin/AdminRequests.h"
#include "TavrinSCM/admin/ServerQueries.h"
#include "TavrinSCM/admin/ServerRecords.h"
#include "TavrinSCM/admin/Users.h"
#include "TavrinSCM/fileserver/FileServerAuth.h"
#include "TavrinSCM/fileserver/FileServerRecords.h"
#include "TavrinSCM/repository/DiffMergeTools.h"
#include "TavrinSCM/repository/RepositoryRecords.h"

namespace tavrin {

// The calls go to static functions of TypeRegistry, so there is no registry object to create, pass
// on or keep alive. The types have to be registered before the first envelope that carries one of
// them is handled.
void RegisterAdminRecordJsonTypes() {
  using json::TypeRegistry;
  // Shared records.
  TypeRegistry::Register<IgnoreRules>();
  TypeRegistry::Register<UserDatabase>();
  TypeRegistry::Register<Tool>();
  TypeRegistry::Register<DiffMergeTools>();
  TypeRegistry::Register<RepositoryLinkDesc>();
  TypeRegistry::Register<OIDCConfiguration>();
  TypeRegistry::Register<RepositoryMap>();
  TypeRegistry::Register<FileServerInfo>();
  TypeRegistry::Register<FileServerRepositoryBindings>();
  TypeRegistry::Register<FileServerDatabase>();
  // The nodes below ServerRules are registered in their own right as well, although the contract
  // of each parent already reaches them through its member maps.
  TypeRegistry::Register<ServerRules>();
  TypeRegistry::Register<RepositoryRules>();
  TypeRegistry::Register<BranchRules>();
  TypeRegistry::Register<DirectoryRules>();
  TypeRegistry::Register<FileRules>();
  TypeRegistry::Register<User>();
  TypeRegistry::Register<UserGroup>();
  TypeRegistry::Register<FileServerAuthPush>();
  TypeRegistry::Register<FileServerAuthPull>();

  // Results.
  TypeRegistry::Register<LoginResult>();
  TypeRegistry::Register<GetServerInfoResult>();
  TypeRegistry::Register<GetRepositoryInfoResult>();
  TypeRegistry::Register<GetRepositoryFSInfoResult>();
  TypeRegistry::Register<GetServerBackupDataResult>();
  TypeRegistry::Register<GetOpenIdConnectConfigurationResult>();

  // Branch updates made by the server.
  TypeRegistry::Register<UpdateUserDatabaseRequest>();
  TypeRegistry::Register<UpdateFileServerDatabaseRequest>();
  TypeRegistry::Register<UpdateServerRulesRequest>();

  // Login, session and query requests.
  TypeRegistry::Register<LoginRequest>();
  TypeRegistry::Register<LogInChallengeResponseRequest>();
  TypeRegistry::Register<LogOutRequest>();
  TypeRegistry::Register<GetServerInfoRequest>();
  TypeRegistry::Register<AllocateServerIdRequest>();
  TypeRegistry::Register<GetRepositoryInfoRequest>();
  TypeRegistry::Register<GetRepositoryBranchInfoRequest>();
  TypeRegistry::Register<GetRepositoryFSInfoRequest>();
  TypeRegistry::Register<RegisterFSRequest>();
  TypeRegistry::Register<GetServerBackupDataRequest>();

  // Administration requests.
  TypeRegistry::Register<GetOpenIdConnectConfigurationRequest>();
  // Carries an OIDCConfiguration, which is registered above among the shared records.
  TypeRegistry::Register<UpdateOpenIdConnectConfigurationRequest>();
  TypeRegistry::Register<CreateUserGroupRequest>();
  TypeRegistry::Register<DeleteUserGroupRequest>();
  TypeRegistry::Register<GetUserDatabaseRequest>();
  TypeRegistry::Register<CreateUserRequest>();
  TypeRegistry::Register<ChangeUserPasswordRequest>();
  TypeRegistry::Register<ChangeUserLoginNameRequest>();
  TypeRegistry::Register<ChangeUserCertSettingsRequest>();
  TypeRegistry::Register<EditUserRequest>();
  TypeRegistry::Register<GetUserInfoRequest>();
  TypeRegistry::Register<DeleteUserRequest>();
  TypeRegistry::Register<AssignUserToGroupRequest>();
  TypeRegistry::Register<CreateRepositoryRequest>();
  TypeRegistry::Register<DeleteRepositoryRequest>();
  TypeRegistry::Register<DeleteRepositoryBranchRequest>();
  TypeRegistry::Register<SetRepositoryAccessRequest>();
  TypeRegistry::Register<SetBranchAccessRequest>();
  TypeRegistry::Register<SetDirectoryAccessRequest>();
  TypeRegistry::Register<SetFileAccessRequest>();
  TypeRegistry::Register<SetFileMaximumRevisionsRequest>();
  TypeRegistry::Register<GetFSDatabaseRequest>();
  // This request and UpdateFSInfoRequest hold a FileServerInfo as a member; that type also has its
  // own registration above.
  TypeRegistry::Register<CreateFSInfoRequest>();
  TypeRegistry::Register<UpdateFSInfoRequest>();
  TypeRegistry::Register<DeleteFSInfoRequest>();
  TypeRegistry::Register<SetFSAccessToRepositoryRequest>();
  TypeRegistry::Register<RaiseEventOnFileServersRequest>();
  // Wraps a RepositoryMap, itself registered above, together with an overwrite flag.
  TypeRegistry::Register<UploadRepositoryMapRequest>();
}

}  // namespace tavrin
