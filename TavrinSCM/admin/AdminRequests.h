/*
 * Carries administration commands as value objects between whoever asks for a change and the code
 * that performs it. A request is built empty and filled in, or built in one step by a constructor;
 * GetRequestType then tells the receiver which record it holds, and Validate, where a class
 * overrides it, checks the fields before they are used. Commands derive from AdminRequest, while
 * the updates handed to branches derive from RepositoryBranchRequest. Equality takes in the base
 * part as well as the fields, and for shared rules it looks at the contents, not just the pointer.
 */
#pragma once
// Administration requests (base AdminRequest): users and groups, repositories, access rules,
// file servers, repository maps and the OpenID Connect settings; and the three requests by which
// the server hands a changed user database, file-server database or rule set to each branch.
//
// Each record is plain data with its request kind and its validation. Passwords are marked secret
// in the member tables, so log output never shows them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Json/JsonContract.h"
#include "Common/base/TavrinRequest.h"
#include "TavrinSCM/admin/AccessRules.h"
#include "TavrinSCM/admin/ServerRecords.h"
#include "TavrinSCM/fileserver/FileServerRecords.h"
#include "TavrinSCM/repository/RepositoryRecords.h"

namespace tavrin {

// ---------------------------------------------------------------------------------------------
// Users and groups

class CreateUserGroupRequest : public AdminRequest {
 public:
  // Optional keeps "no value" apart from an empty text. A default-constructed request holds no
  // value here, so code that reads the name must allow for that until Validate has passed.
  std::optional<std::string> UserGroupName;

  // Has to be spelled out: declaring the constructor below removes the implicit default one, and
  // then an empty request could not be created and filled field by field.
  CreateUserGroupRequest() = default;
  // Explicit, so a bare name never turns into a request by itself. That matters because several
  // requests here take a single name, among them the ones that delete. The argument is taken by
  // value and moved, so a caller's temporary string is not copied.
  explicit CreateUserGroupRequest(std::optional<std::string> userGroupName) : UserGroupName(std::move(userGroupName)) {}
  eRequestType GetRequestType() const override { return eRequestType::CreateUserGroup; }
  bool Validate() const override;
  // The defaulted comparison checks the AdminRequest part first, then the fields in order of
  // declaration. A field added later is covered without touching this line.
  bool operator==(const CreateUserGroupRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(CreateUserGroupRequest);

// Has the same single field as CreateUserGroupRequest, so the class and its request kind are all
// that separate creating a group from deleting it.
class DeleteUserGroupRequest : public AdminRequest {
 public:
  std::optional<std::string> UserGroupName;

  DeleteUserGroupRequest() = default;
  explicit DeleteUserGroupRequest(std::optional<std::string> userGroupName) : UserGroupName(std::move(userGroupName)) {}
  eRequestType GetRequestType() const override { return eRequestType::DeleteUserGroup; }
  bool Validate() const override;
  bool operator==(const DeleteUserGroupRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(DeleteUserGroupRequest);

// Asks for the users, groups and rules.
class GetUserDatabaseRequest : public AdminRequest {
 public:
  // There is nothing to fill in, and Validate is not overridden, so the check inherited from
  // AdminRequest applies unchanged. Two of these are equal when their base parts are.
  GetUserDatabaseRequest() = default;
  eRequestType GetRequestType() const override { return eRequestType::GetUserDatabase; }
  bool operator==(const GetUserDatabaseRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(GetUserDatabaseRequest);

class CreateUserRequest : public AdminRequest {
 public:
  std::optional<std::string> UserName;
  std::optional<std::string> LoginName;              // the name typed at login
  std::optional<std::string> AuthMethod;             // "Password" or "Sso"
  std::optional<std::string> Password;               // secret; used with "Password"
  bool RequiresCertificate = false;                  // must present a trusted client certificate
  std::optional<std::string> CertificateThumbprint;  // SHA-256, or null
  std::optional<std::string> UserGroupName;          // must exist for the user to be made
  // Tells a missing list from an empty one: the optional without a value means no list was given,
  // while a list with no entries was given but names no group.
  std::optional<NullableStringList> Groups;          // the groups the user joins
  // A temporary user, held apart from the saved users. Honoured only for requests made inside
  // the server's own process.
  bool TempUser = false;

  CreateUserRequest() = default;
  // TempUser is not a parameter and stays false here; code that wants a temporary user must set
  // the member afterwards. Six of the parameters are optional strings, so the compiler will not
  // notice two of them swapped. Keep to the order of the fields above.
  CreateUserRequest(std::optional<std::string> userName, std::optional<std::string> loginName,
                    std::optional<std::string> authMethod, std::optional<std::string> password,
                    bool requiresCertificate, std::optional<std::string> certificateThumbprint,
                    std::optional<std::string> userGroupName, std::optional<NullableStringList> groups)
      : UserName(std::move(userName)),
        LoginName(std::move(loginName)),
        AuthMethod(std::move(authMethod)),
        Password(std::move(password)),
        RequiresCertificate(requiresCertificate),
        CertificateThumbprint(std::move(certificateThumbprint)),
        UserGroupName(std::move(userGroupName)),
        Groups(std::move(groups)) {}
  eRequestType GetRequestType() const override { return eRequestType::CreateUser; }
  bool Validate() const override;
  bool operator==(const CreateUserRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(CreateUserRequest);

class ChangeUserPasswordRequest : public AdminRequest {
 public:
  // Selects the user to change; the new value is in the other field.
  std::optional<std::string> UserName;
  std::optional<std::string> Password;  // secret

  ChangeUserPasswordRequest() = default;
  // The user name comes first. Both parameters have the same type, so swapped arguments still
  // compile and would put the password into UserName, which is not the field marked secret.
  ChangeUserPasswordRequest(std::optional<std::string> userName, std::optional<std::string> password)
      : UserName(std::move(userName)), Password(std::move(password)) {}
  eRequestType GetRequestType() const override { return eRequestType::ChangeUserPassword; }
  bool Validate() const override;
  bool operator==(const ChangeUserPasswordRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(ChangeUserPasswordRequest);

// Keeps two names apart: UserName says which user is meant, LoginName is the new text to be typed
// at login. The user name itself is not changed through this record.
class ChangeUserLoginNameRequest : public AdminRequest {
 public:
  std::optional<std::string> UserName;
  std::optional<std::string> LoginName;

  ChangeUserLoginNameRequest() = default;
  ChangeUserLoginNameRequest(std::optional<std::string> userName, std::optional<std::string> loginName)
      : UserName(std::move(userName)), LoginName(std::move(loginName)) {}
  eRequestType GetRequestType() const override { return eRequestType::ChangeUserLoginName; }
  bool Validate() const override;
  bool operator==(const ChangeUserLoginNameRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(ChangeUserLoginNameRequest);

// Unlike EditUserRequest, this record has no Update flags, so it cannot say that one of its two
// values is to be left alone. A caller who only wants to switch RequireCert must still decide what
// to send as Thumbprint, since leaving it out sends null.
class ChangeUserCertSettingsRequest : public AdminRequest {
 public:
  std::optional<std::string> UserName;
  bool RequireCert = false;
  std::optional<std::string> Thumbprint;  // SHA-256, or null

  ChangeUserCertSettingsRequest() = default;
  // The thumbprint is stored exactly as given. The constructor of EditUserRequest turns a blank
  // one into null, but this one does not, so an empty text stays an empty text here.
  ChangeUserCertSettingsRequest(std::optional<std::string> userName, bool requireCert,
                                std::optional<std::string> thumbprint)
      : UserName(std::move(userName)), RequireCert(requireCert), Thumbprint(std::move(thumbprint)) {}
  eRequestType GetRequestType() const override { return eRequestType::ChangeUserCertSettings; }
  bool Validate() const override;
  bool operator==(const ChangeUserCertSettingsRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(ChangeUserCertSettingsRequest);

// Changes several settings of one user at once; each Update flag says whether its value applies.
class EditUserRequest : public AdminRequest {
 public:
  // Has no Update flag because it identifies the user and is not itself a setting to change.
  std::optional<std::string> UserName;
  // The Update flags start as false, so a default-constructed request asks for no change. Filling
  // in a value without raising its flag does not make that value apply.
  bool UpdateLoginName = false;
  std::optional<std::string> LoginName;
  bool UpdateAuthMethod = false;
  std::optional<std::string> AuthMethod;
  bool UpdatePassword = false;
  // Null or empty says nothing about whether the password is to change; UpdatePassword alone
  // decides that.
  std::optional<std::string> Password;  // secret
  // Derived by the long constructor from the two flags below and not one of its parameters. With
  // updateRequireCertificate true and updateCertificateThumbprint false it stays false; with both
  // true it becomes true. Code that starts from the default constructor and sets the two flags by
  // hand must set this one too, because nothing recomputes it.
  bool UpdateCertificateSettings = false;
  bool UpdateRequireCertificate = false;
  bool UpdateCertificateThumbprint = false;
  // The new value itself, not a flag: UpdateRequireCertificate true with RequireCertificate false
  // asks to drop the requirement, whereas both false leaves it as it is.
  bool RequireCertificate = false;
  std::optional<std::string> CertificateThumbprint;

  EditUserRequest() = default;
  // UpdateCertificateSettings becomes true when both certificate flags are; a blank thumbprint is
  // stored as null.
  EditUserRequest(std::optional<std::string> userName, bool updateLoginName, std::optional<std::string> loginName,
                  bool updateAuthMethod, std::optional<std::string> authMethod, bool updatePassword,
                  std::optional<std::string> password, bool updateRequireCertificate, bool updateCertificateThumbprint,
                  bool requireCertificate, std::optional<std::string> certificateThumbprint);
  eRequestType GetRequestType() const override { return eRequestType::EditUser; }
  bool Validate() const override;
  // Compares values even where their Update flag is false. Two requests that would change the same
  // settings are therefore unequal if, say, one carries a LoginName that it does not apply.
  bool operator==(const EditUserRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(EditUserRequest);

// Has a kind but no handler on the server.
class GetUserInfoRequest : public AdminRequest {
 public:
  std::optional<std::string> UserName;

  GetUserInfoRequest() = default;
  explicit GetUserInfoRequest(std::optional<std::string> userName) : UserName(std::move(userName)) {}
  eRequestType GetRequestType() const override { return eRequestType::GetUserInfo; }
  bool Validate() const override;
  bool operator==(const GetUserInfoRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(GetUserInfoRequest);

class DeleteUserRequest : public AdminRequest {
 public:
  // Names the user by UserName, not by the login name, which is a separate text in
  // CreateUserRequest.
  std::optional<std::string> UserName;

  DeleteUserRequest() = default;
  explicit DeleteUserRequest(std::optional<std::string> userName) : UserName(std::move(userName)) {}
  eRequestType GetRequestType() const override { return eRequestType::DeleteUser; }
  bool Validate() const override;
  bool operator==(const DeleteUserRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(DeleteUserRequest);

// Serves both directions of membership. ("anna", "devs", false) puts anna into devs, and ("anna",
// "devs", true) takes her out. Remove starts as false, so a request filled in without it adds the
// user.
class AssignUserToGroupRequest : public AdminRequest {
 public:
  std::optional<std::string> UserName;
  std::optional<std::string> GroupName;
  bool Remove = false;  // take the user out of the group instead

  AssignUserToGroupRequest() = default;
  // User first, group second; both are optional strings, so the reverse order compiles and would
  // look for a user with the group's name.
  AssignUserToGroupRequest(std::optional<std::string> userName, std::optional<std::string> groupName, bool remove)
      : UserName(std::move(userName)), GroupName(std::move(groupName)), Remove(remove) {}
  eRequestType GetRequestType() const override { return eRequestType::AssignUserToGroup; }
  bool Validate() const override;
  bool operator==(const AssignUserToGroupRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(AssignUserToGroupRequest);

// ---------------------------------------------------------------------------------------------
// Repositories, access rules and maps

class CreateRepositoryRequest : public AdminRequest {
 public:
  std::optional<std::string> RepositoryName;

  CreateRepositoryRequest() = default;
  explicit CreateRepositoryRequest(std::optional<std::string> repositoryName)
      : RepositoryName(std::move(repositoryName)) {}
  eRequestType GetRequestType() const override { return eRequestType::CreateRepository; }
  bool Validate() const override;
  bool operator==(const CreateRepositoryRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(CreateRepositoryRequest);

// Addresses the whole repository. To remove a single branch use DeleteRepositoryBranchRequest,
// which also carries the branch name.
class DeleteRepositoryRequest : public AdminRequest {
 public:
  std::optional<std::string> RepositoryName;

  DeleteRepositoryRequest() = default;
  explicit DeleteRepositoryRequest(std::optional<std::string> repositoryName)
      : RepositoryName(std::move(repositoryName)) {}
  eRequestType GetRequestType() const override { return eRequestType::DeleteRepository; }
  bool Validate() const override;
  bool operator==(const DeleteRepositoryRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(DeleteRepositoryRequest);

// Concerns one branch, yet derives from AdminRequest and not from RepositoryBranchRequest. The
// branch to delete is therefore named by the two fields here.
class DeleteRepositoryBranchRequest : public AdminRequest {
 public:
  std::optional<std::string> RepositoryName;
  std::optional<std::string> BranchName;

  DeleteRepositoryBranchRequest() = default;
  DeleteRepositoryBranchRequest(std::optional<std::string> repositoryName, std::optional<std::string> branchName)
      : RepositoryName(std::move(repositoryName)), BranchName(std::move(branchName)) {}
  eRequestType GetRequestType() const override { return eRequestType::DeleteRepositoryBranch; }
  bool Validate() const override;
  bool operator==(const DeleteRepositoryBranchRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(DeleteRepositoryBranchRequest);

// Access levels of requests: NoAccess (0) to SuperUser (4); Admin and values outside fail.
bool IsSettableAccessLevel(AccessLevel level);

// Distinguishes denying access from having no entry. ("devs", "game", NoAccess, false) stores an
// entry that says NoAccess; the same request with true at the end removes the entry, so the group
// has no setting of its own on the repository.
class SetRepositoryAccessRequest : public AdminRequest {
 public:
  std::optional<std::string> GroupName;
  std::optional<std::string> RepositoryName;
  // Starts at NoAccess, so a request whose level was never filled in grants nothing.
  AccessLevel AccessLvl = AccessLevel::NoAccess;
  bool ClearCurrentValue = false;  // remove the group's entry instead of setting AccessLvl

  SetRepositoryAccessRequest() = default;
  SetRepositoryAccessRequest(std::optional<std::string> groupName, std::optional<std::string> repositoryName,
                             AccessLevel accessLvl, bool clearCurrentValue)
      : GroupName(std::move(groupName)),
        RepositoryName(std::move(repositoryName)),
        AccessLvl(accessLvl),
        ClearCurrentValue(clearCurrentValue) {}
  eRequestType GetRequestType() const override { return eRequestType::SetRepositoryAccess; }
  bool Validate() const override;
  bool operator==(const SetRepositoryAccessRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(SetRepositoryAccessRequest);

// The branch counterpart of SetRepositoryAccessRequest: the same group, level and clear flag, with
// BranchName narrowing the target.
class SetBranchAccessRequest : public AdminRequest {
 public:
  std::optional<std::string> GroupName;
  std::optional<std::string> RepositoryName;
  std::optional<std::string> BranchName;
  AccessLevel AccessLvl = AccessLevel::NoAccess;
  // When true, AccessLvl is not the value to store; the group's entry for this branch is removed
  // instead.
  bool ClearCurrentValue = false;

  SetBranchAccessRequest() = default;
  SetBranchAccessRequest(std::optional<std::string> groupName, std::optional<std::string> repositoryName,
                         std::optional<std::string> branchName, AccessLevel accessLvl, bool clearCurrentValue)
      : GroupName(std::move(groupName)),
        RepositoryName(std::move(repositoryName)),
        BranchName(std::move(branchName)),
        AccessLvl(accessLvl),
        ClearCurrentValue(clearCurrentValue) {}
  eRequestType GetRequestType() const override { return eRequestType::SetBranchAccess; }
  bool Validate() const override;
  bool operator==(const SetBranchAccessRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(SetBranchAccessRequest);

// Narrows the target one step further than SetBranchAccessRequest. The directory is given by
// number and not by path, so the sender must already know the identifier of its path.
class SetDirectoryAccessRequest : public AdminRequest {
 public:
  std::optional<std::string> GroupName;
  std::optional<std::string> RepositoryName;
  std::optional<std::string> BranchName;
  // Stays 0 until it is filled in; the default constructor does not pick a directory.
  std::uint64_t DirectoryUID = 0;  // identifier of the directory's repository path
  AccessLevel AccessLvl = AccessLevel::NoAccess;
  bool ClearCurrentValue = false;

  SetDirectoryAccessRequest() = default;
  SetDirectoryAccessRequest(std::optional<std::string> groupName, std::optional<std::string> repositoryName,
                            std::optional<std::string> branchName, std::uint64_t directoryUID, AccessLevel accessLvl,
                            bool clearCurrentValue)
      : GroupName(std::move(groupName)),
        RepositoryName(std::move(repositoryName)),
        BranchName(std::move(branchName)),
        DirectoryUID(directoryUID),
        AccessLvl(accessLvl),
        ClearCurrentValue(clearCurrentValue) {}
  eRequestType GetRequestType() const override { return eRequestType::SetDirectoryAccess; }
  bool Validate() const override;
  bool operator==(const SetDirectoryAccessRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(SetDirectoryAccessRequest);

// Matches SetDirectoryAccessRequest field for field apart from the name of the identifier. Both
// identifiers are plain 64-bit numbers, so a directory's identifier passed here compiles; the
// caller must choose the class that fits the kind of path.
class SetFileAccessRequest : public AdminRequest {
 public:
  std::optional<std::string> GroupName;
  std::optional<std::string> RepositoryName;
  std::optional<std::string> BranchName;
  std::uint64_t FUID = 0;  // identifier of the file's repository path
  AccessLevel AccessLvl = AccessLevel::NoAccess;
  bool ClearCurrentValue = false;

  SetFileAccessRequest() = default;
  SetFileAccessRequest(std::optional<std::string> groupName, std::optional<std::string> repositoryName,
                       std::optional<std::string> branchName, std::uint64_t fuid, AccessLevel accessLvl,
                       bool clearCurrentValue)
      : GroupName(std::move(groupName)),
        RepositoryName(std::move(repositoryName)),
        BranchName(std::move(branchName)),
        FUID(fuid),
        AccessLvl(accessLvl),
        ClearCurrentValue(clearCurrentValue) {}
  eRequestType GetRequestType() const override { return eRequestType::SetFileAccess; }
  bool Validate() const override;
  bool operator==(const SetFileAccessRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(SetFileAccessRequest);

// Sets or lifts the limit on one file. A limit of 5 is MaximumRevisions = 5 with ClearCurrentValue
// false; lifting it is ClearCurrentValue = true, which brings the file back to -1.
class SetFileMaximumRevisionsRequest : public AdminRequest {
 public:
  std::optional<std::string> RepositoryName;
  std::optional<std::string> BranchName;
  std::uint64_t FUID = 0;
  // The starting value 0 is not the "no limit" value, which is -1. Leaving this field untouched is
  // therefore not a way to ask for no limit.
  std::int32_t MaximumRevisions = 0;  // stored as the file's MaxRevisions
  bool ClearCurrentValue = false;     // return the file to no limit (-1)

  // The only constructor declared for this request, so callers assign the fields one by one. Set
  // all three of RepositoryName, BranchName and FUID, as together they identify the file.
  SetFileMaximumRevisionsRequest() = default;
  // The enum value ends in the singular "Revision" while the class name has the plural; both mean
  // this request.
  eRequestType GetRequestType() const override { return eRequestType::SetFileMaximumRevision; }
  bool Validate() const override;
  bool operator==(const SetFileMaximumRevisionsRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(SetFileMaximumRevisionsRequest);

class UploadRepositoryMapRequest : public AdminRequest {
 public:
  // The member has the same name as its type, so the type is written with its full namespace.
  // Without the qualification the name RepositoryMap would change its meaning inside the class,
  // which the language does not allow.
  std::optional<::tavrin::RepositoryMap> RepositoryMap;
  // False unless the sender asks for it, so replacing a stored map takes a deliberate step.
  bool Overwrite = false;  // replace a stored map of the same name

  UploadRepositoryMapRequest() = default;
  eRequestType GetRequestType() const override { return eRequestType::UploadRepositoryMap; }
  // A valid map whose name follows the repository-map name rule.
  bool Validate() const override;
  // Every entry's workspace path canonical ("/" is the root).
  bool HasCanonicalPaths() const override;
  bool operator==(const UploadRepositoryMapRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(UploadRepositoryMapRequest);

// ---------------------------------------------------------------------------------------------
// File servers and server settings

class GetFSDatabaseRequest : public AdminRequest {
 public:
  // Asks without any parameters; as with GetUserDatabaseRequest, the inherited validation is used
  // as it stands.
  GetFSDatabaseRequest() = default;
  eRequestType GetRequestType() const override { return eRequestType::GetFSDatabase; }
  bool operator==(const GetFSDatabaseRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(GetFSDatabaseRequest);

// Valid endpoints of a file-server record: a missing or empty list, or texts of 4 to 256 characters.
bool HasValidFileServerEndpoints(const FileServerInfo& info);

class CreateFSInfoRequest : public AdminRequest {
 public:
  // Optional, so a request can arrive with no record at all; test it before reading endpoints from
  // it.
  std::optional<FileServerInfo> FSInfo;
  std::optional<std::string> Password;  // secret; the password of the file server's user

  CreateFSInfoRequest() = default;
  CreateFSInfoRequest(std::optional<FileServerInfo> fsInfo, std::optional<std::string> password)
      : FSInfo(std::move(fsInfo)), Password(std::move(password)) {}
  eRequestType GetRequestType() const override { return eRequestType::CreateFSInfo; }
  bool Validate() const override;
  bool operator==(const CreateFSInfoRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(CreateFSInfoRequest);

// Uses the same FileServerInfo record as CreateFSInfoRequest but has no password field, so the
// password of the file server's user cannot be changed through it.
class UpdateFSInfoRequest : public AdminRequest {
 public:
  std::optional<FileServerInfo> FSInfo;  // new endpoints and backup flag of an existing file server

  UpdateFSInfoRequest() = default;
  explicit UpdateFSInfoRequest(std::optional<FileServerInfo> fsInfo) : FSInfo(std::move(fsInfo)) {}
  eRequestType GetRequestType() const override { return eRequestType::UpdateFSInfo; }
  bool Validate() const override;
  bool operator==(const UpdateFSInfoRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(UpdateFSInfoRequest);

// Only the name is needed to pick the file server, so no FileServerInfo is sent.
class DeleteFSInfoRequest : public AdminRequest {
 public:
  std::optional<std::string> FSName;

  DeleteFSInfoRequest() = default;
  explicit DeleteFSInfoRequest(std::optional<std::string> fsName) : FSName(std::move(fsName)) {}
  eRequestType GetRequestType() const override { return eRequestType::DeleteFSInfo; }
  bool Validate() const override;
  bool operator==(const DeleteFSInfoRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(DeleteFSInfoRequest);

class SetFSAccessToRepositoryRequest : public AdminRequest {
 public:
  std::optional<std::string> FSName;
  std::optional<std::string> RepositoryName;
  // There is no clear flag as in the group access requests: access is withdrawn by sending
  // NoAccess. That is also the starting value, so a request left unfilled here asks for no access.
  FileServerAccess Access = FileServerAccess::NoAccess;

  SetFSAccessToRepositoryRequest() = default;
  // File server first, repository second. The two strings can be swapped without a compile error;
  // only Access has a type of its own.
  SetFSAccessToRepositoryRequest(std::optional<std::string> fsName, std::optional<std::string> repositoryName,
                                 FileServerAccess access)
      : FSName(std::move(fsName)), RepositoryName(std::move(repositoryName)), Access(access) {}
  eRequestType GetRequestType() const override { return eRequestType::SetFSAccessToRepository; }
  bool Validate() const override;
  bool operator==(const SetFSAccessToRepositoryRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(SetFSAccessToRepositoryRequest);

// An event the server passes to every connected file server. Only the server makes it (for
// itself); the same request arriving over a connection is refused.
class RaiseEventOnFileServersRequest : public AdminRequest {
 public:
  // This class does not override Validate, so it adds no check of its own on the name or the
  // argument. Whoever reads them must be ready for null in either.
  std::optional<std::string> EventName;
  std::optional<std::string> EventArgument;

  RaiseEventOnFileServersRequest() = default;
  RaiseEventOnFileServersRequest(std::optional<std::string> eventName, std::optional<std::string> eventArgument)
      : EventName(std::move(eventName)), EventArgument(std::move(eventArgument)) {}
  eRequestType GetRequestType() const override { return eRequestType::RaiseEventOnFileServers; }
  bool operator==(const RaiseEventOnFileServersRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(RaiseEventOnFileServersRequest);

class GetOpenIdConnectConfigurationRequest : public AdminRequest {
 public:
  GetOpenIdConnectConfigurationRequest() = default;
  eRequestType GetRequestType() const override { return eRequestType::GetOpenIdConnectConfiguration; }
  bool operator==(const GetOpenIdConnectConfigurationRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(GetOpenIdConnectConfigurationRequest);

class UpdateOpenIdConnectConfigurationRequest : public AdminRequest {
 public:
  // Carries the settings as one whole record, with no flags for single values as in
  // EditUserRequest. A default-constructed request has no configuration and so does not pass
  // Validate.
  std::optional<OIDCConfiguration> Configuration;

  UpdateOpenIdConnectConfigurationRequest() = default;
  explicit UpdateOpenIdConnectConfigurationRequest(std::optional<OIDCConfiguration> configuration)
      : Configuration(std::move(configuration)) {}
  eRequestType GetRequestType() const override { return eRequestType::UpdateOpenIdConnectConfiguration; }
  // Configuration present, ClockSkewSeconds not negative, every text blank or within its limit.
  bool Validate() const override;
  bool operator==(const UpdateOpenIdConnectConfigurationRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(UpdateOpenIdConnectConfigurationRequest);

// ---------------------------------------------------------------------------------------------
// Updates the server hands to each of its branches (made inside the server only)

class UpdateUserDatabaseRequest : public RepositoryBranchRequest {
 public:
  // Held as text and not as a parsed record, so the receiver has to parse it. Equality compares
  // the characters: the same database written with different indentation counts as different.
  std::optional<std::string> UserDatabaseJson;  // the UserDatabase as indented JSON text

  UpdateUserDatabaseRequest() = default;
  // Takes JSON text that is already written out; nothing here parses or checks it.
  explicit UpdateUserDatabaseRequest(std::optional<std::string> userDatabaseJson)
      : UserDatabaseJson(std::move(userDatabaseJson)) {}
  eRequestType GetRequestType() const override { return eRequestType::UpdateUserDatabase; }
  bool operator==(const UpdateUserDatabaseRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(UpdateUserDatabaseRequest);

class UpdateFileServerDatabaseRequest : public RepositoryBranchRequest {
 public:
  // Follows the same scheme as UserDatabaseJson: text to be parsed by the receiver, and null until
  // it is set.
  std::optional<std::string> FSDatabaseJson;  // the FileServerDatabase as indented JSON text

  UpdateFileServerDatabaseRequest() = default;
  explicit UpdateFileServerDatabaseRequest(std::optional<std::string> fsDatabaseJson)
      : FSDatabaseJson(std::move(fsDatabaseJson)) {}
  eRequestType GetRequestType() const override { return eRequestType::UpdateFileServerDatabase; }
  bool operator==(const UpdateFileServerDatabaseRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(UpdateFileServerDatabaseRequest);

class UpdateServerRulesRequest : public RepositoryBranchRequest {
 public:
  // The server's rules, carried as a nested record. Inside the server the branches may share one
  // snapshot of the rules.
  std::shared_ptr<ServerRules> NewRules;

  UpdateServerRulesRequest() = default;
  // Takes a share in the rules and does not copy them. The pointed-to object is not const, so a
  // change made through one request shows in each request that shares it; treat the rules as
  // read-only once handed over. A null pointer is accepted.
  explicit UpdateServerRulesRequest(std::shared_ptr<ServerRules> newRules) : NewRules(std::move(newRules)) {}
  eRequestType GetRequestType() const override { return eRequestType::UpdateServerRules; }
  // Written by hand because a defaulted comparison would compare the pointers, and two equal rule
  // sets held in separate objects would then count as different.
  bool operator==(const UpdateServerRulesRequest& other) const {
    // The base part must be compared explicitly here, or requests that differ only there would
    // pass as equal. Next, identical pointers settle the matter at once, which covers a shared
    // snapshot and also two nulls. Otherwise both must be non-null before the contents are
    // compared, so one null against a rule set gives false and no null is dereferenced.
    return RepositoryBranchRequest::operator==(other) &&
           (NewRules == other.NewRules || (NewRules && other.NewRules && *NewRules == *other.NewRules));
  }
};
TAVRIN_JSON_CONTRACT(UpdateServerRulesRequest);

}  // namespace tavrin
