/*
 * Gives the administration requests their JSON contracts and checks the form of their fields. A
 * contract lists the members under their JSON names and, for many types, a constructor with its
 * parameter names. The Validate methods look only at the request's own fields, so a true result
 * says nothing about whether a named user, group or repository exists. Names and passwords are
 * judged by TavrinRequest::Validation, while the small helpers add the handling of missing and
 * blank values. Several checks depend on their order, because an optional field is dereferenced
 * only after an earlier test has shown that it is set.
 */
#include "TavrinSCM/admin/AdminRequests.h"

#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/admin/Users.h"

namespace tavrin {

namespace {

using V = TavrinRequest::Validation;

// A missing text counts as blank. The null test must stay first, since the dereference is only
// valid when a value is present.
bool IsBlankText(const std::optional<std::string>& text) { return !text || IsBlank(*text); }

// Accepts exactly the two UserDatabase constants, compared character by character, so a different
// letter case fails. True also guarantees that the value is present, which
// CreateUserRequest::Validate needs before it dereferences AuthMethod.
bool IsAuthMethod(const std::optional<std::string>& method) {
  return method && (*method == UserDatabase::SsoAuthMethod || *method == UserDatabase::PasswordAuthMethod);
}

// A missing list and an empty list both pass. Otherwise one bad name rejects the whole list, and a
// null element is handed to IsValidGroupName like the other elements.
bool AllGroupNamesValid(const std::optional<NullableStringList>& groups) {
  if (!groups) return true;
  for (const auto& name : *groups)
    if (!V::IsValidGroupName(name)) return false;
  return true;
}

// A text of the OpenID Connect settings: blank, or a valid text of at most `max` characters.
bool IsValidSetting(const std::optional<std::string>& text, int max) {
  // Blank is tested first, so a setting that is missing or left empty passes without reaching the
  // text check. With a `max` of 256, a text of 257 letters fails.
  return IsBlankText(text) || V::IsValidString(text, 0, max);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Member tables

TAVRIN_JSON_CONTRACT(CreateUserGroupRequest) {
  using R = CreateUserGroupRequest;
  // The strings given to Constructor name its parameters, in the order of the template arguments.
  // They differ from the member names in the case of the first letter: userGroupName fills
  // UserGroupName.
  static const auto& info = json::RecordContract<R>("CreateUserGroupRequest")
                                .Member("UserGroupName", &R::UserGroupName)
                                .Constructor<std::optional<std::string>>({"userGroupName"})
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(DeleteUserGroupRequest) {
  using R = DeleteUserGroupRequest;
  static const auto& info = json::RecordContract<R>("DeleteUserGroupRequest")
                                .Member("UserGroupName", &R::UserGroupName)
                                .Constructor<std::optional<std::string>>({"userGroupName"})
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(GetUserDatabaseRequest) {
  // There is nothing to list, because the request has no parameters; its type name alone says what
  // is asked.
  static const auto& info = json::RecordContract<GetUserDatabaseRequest>("GetUserDatabaseRequest").Build();
  return info;
}

TAVRIN_JSON_CONTRACT(CreateUserRequest) {
  using R = CreateUserRequest;
  // No constructor is listed, so the contract describes this request through its members only.
  // Password has the json::Secret mark, as in the other contracts here with a Password member; a
  // new member that holds a password needs the mark too.
  static const auto& info = json::RecordContract<R>("CreateUserRequest")
                                .Member("UserName", &R::UserName)
                                .Member("LoginName", &R::LoginName)
                                .Member("AuthMethod", &R::AuthMethod)
                                .Member("Password", &R::Password, json::Secret)
                                .Member("RequiresCertificate", &R::RequiresCertificate)
                                .Member("CertificateThumbprint", &R::CertificateThumbprint)
                                .Member("UserGroupName", &R::UserGroupName)
                                .Member("Groups", &R::Groups)
                                .Member("TempUser", &R::TempUser)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(ChangeUserPasswordRequest) {
  using R = ChangeUserPasswordRequest;
  // Both constructor parameters have the same type, so the compiler cannot notice swapped names.
  // Exchanging "userName" and "password" in the list would put the password into UserName.
  static const auto& info =
      json::RecordContract<R>("ChangeUserPasswordRequest")
          .Member("UserName", &R::UserName)
          .Member("Password", &R::Password, json::Secret)
          .Constructor<std::optional<std::string>, std::optional<std::string>>({"userName", "password"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(ChangeUserLoginNameRequest) {
  using R = ChangeUserLoginNameRequest;
  static const auto& info =
      json::RecordContract<R>("ChangeUserLoginNameRequest")
          .Member("UserName", &R::UserName)
          .Member("LoginName", &R::LoginName)
          .Constructor<std::optional<std::string>, std::optional<std::string>>({"userName", "loginName"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(ChangeUserCertSettingsRequest) {
  using R = ChangeUserCertSettingsRequest;
  // The flag stands between the two texts in the constructor, and the name list has to keep that
  // order: userName, requireCert, thumbprint.
  static const auto& info = json::RecordContract<R>("ChangeUserCertSettingsRequest")
                                .Member("UserName", &R::UserName)
                                .Member("RequireCert", &R::RequireCert)
                                .Member("Thumbprint", &R::Thumbprint)
                                .Constructor<std::optional<std::string>, bool, std::optional<std::string>>(
                                    {"userName", "requireCert", "thumbprint"})
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(EditUserRequest) {
  using R = EditUserRequest;
  // Twelve members stand against eleven constructor parameters. UpdateCertificateSettings is the
  // one without a parameter: the constructor derives it as true when updateRequireCertificate and
  // updateCertificateThumbprint are both true, so true and false give false. The constructor also
  // turns a blank thumbprint into a missing one. Three bool parameters follow each other near the
  // end, so a change in their order must be made in the name list as well; the compiler would not
  // notice a mismatch.
  static const auto& info =
      json::RecordContract<R>("EditUserRequest")
          .Member("UserName", &R::UserName)
          .Member("UpdateLoginName", &R::UpdateLoginName)
          .Member("LoginName", &R::LoginName)
          .Member("UpdateAuthMethod", &R::UpdateAuthMethod)
          .Member("AuthMethod", &R::AuthMethod)
          .Member("UpdatePassword", &R::UpdatePassword)
          .Member("Password", &R::Password, json::Secret)
          .Member("UpdateCertificateSettings", &R::UpdateCertificateSettings)
          .Member("UpdateRequireCertificate", &R::UpdateRequireCertificate)
          .Member("UpdateCertificateThumbprint", &R::UpdateCertificateThumbprint)
          .Member("RequireCertificate", &R::RequireCertificate)
          .Member("CertificateThumbprint", &R::CertificateThumbprint)
          .Constructor<std::optional<std::string>, bool, std::optional<std::string>, bool, std::optional<std::string>,
                       bool, std::optional<std::string>, bool, bool, bool, std::optional<std::string>>(
              {"userName", "updateLoginName", "loginName", "updateAuthMethod", "authMethod", "updatePassword",
               "password", "updateRequireCertificate", "updateCertificateThumbprint", "requireCertificate",
               "certificateThumbprint"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(GetUserInfoRequest) {
  using R = GetUserInfoRequest;
  static const auto& info = json::RecordContract<R>("GetUserInfoRequest")
                                .Member("UserName", &R::UserName)
                                .Constructor<std::optional<std::string>>({"userName"})
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(DeleteUserRequest) {
  using R = DeleteUserRequest;
  static const auto& info = json::RecordContract<R>("DeleteUserRequest")
                                .Member("UserName", &R::UserName)
                                .Constructor<std::optional<std::string>>({"userName"})
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(AssignUserToGroupRequest) {
  using R = AssignUserToGroupRequest;
  static const auto& info = json::RecordContract<R>("AssignUserToGroupRequest")
                                .Member("UserName", &R::UserName)
                                .Member("GroupName", &R::GroupName)
                                .Member("Remove", &R::Remove)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(CreateRepositoryRequest) {
  using R = CreateRepositoryRequest;
  static const auto& info = json::RecordContract<R>("CreateRepositoryRequest")
                                .Member("RepositoryName", &R::RepositoryName)
                                .Constructor<std::optional<std::string>>({"repositoryName"})
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(DeleteRepositoryRequest) {
  using R = DeleteRepositoryRequest;
  static const auto& info = json::RecordContract<R>("DeleteRepositoryRequest")
                                .Member("RepositoryName", &R::RepositoryName)
                                .Constructor<std::optional<std::string>>({"repositoryName"})
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(DeleteRepositoryBranchRequest) {
  using R = DeleteRepositoryBranchRequest;
  static const auto& info =
      json::RecordContract<R>("DeleteRepositoryBranchRequest")
          .Member("RepositoryName", &R::RepositoryName)
          .Member("BranchName", &R::BranchName)
          .Constructor<std::optional<std::string>, std::optional<std::string>>({"repositoryName", "branchName"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(SetRepositoryAccessRequest) {
  using R = SetRepositoryAccessRequest;
  // AccessLvl and ClearCurrentValue recur in the branch, directory and file variants below, which
  // add only the fields that locate the deeper node.
  static const auto& info = json::RecordContract<R>("SetRepositoryAccessRequest")
                                .Member("GroupName", &R::GroupName)
                                .Member("RepositoryName", &R::RepositoryName)
                                .Member("AccessLvl", &R::AccessLvl)
                                .Member("ClearCurrentValue", &R::ClearCurrentValue)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(SetBranchAccessRequest) {
  using R = SetBranchAccessRequest;
  static const auto& info = json::RecordContract<R>("SetBranchAccessRequest")
                                .Member("GroupName", &R::GroupName)
                                .Member("RepositoryName", &R::RepositoryName)
                                .Member("BranchName", &R::BranchName)
                                .Member("AccessLvl", &R::AccessLvl)
                                .Member("ClearCurrentValue", &R::ClearCurrentValue)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(SetDirectoryAccessRequest) {
  using R = SetDirectoryAccessRequest;
  // The directory is addressed by its numeric identifier, the key type of
  // BranchRules::Directories, while the repository and branch are given by name.
  static const auto& info = json::RecordContract<R>("SetDirectoryAccessRequest")
                                .Member("GroupName", &R::GroupName)
                                .Member("RepositoryName", &R::RepositoryName)
                                .Member("BranchName", &R::BranchName)
                                .Member("DirectoryUID", &R::DirectoryUID)
                                .Member("AccessLvl", &R::AccessLvl)
                                .Member("ClearCurrentValue", &R::ClearCurrentValue)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(SetFileAccessRequest) {
  using R = SetFileAccessRequest;
  static const auto& info = json::RecordContract<R>("SetFileAccessRequest")
                                .Member("GroupName", &R::GroupName)
                                .Member("RepositoryName", &R::RepositoryName)
                                .Member("BranchName", &R::BranchName)
                                .Member("FUID", &R::FUID)
                                .Member("AccessLvl", &R::AccessLvl)
                                .Member("ClearCurrentValue", &R::ClearCurrentValue)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(SetFileMaximumRevisionsRequest) {
  using R = SetFileMaximumRevisionsRequest;
  // Has no group name, because a revision limit belongs to the file as a whole: FileRules holds
  // one MaxRevisions beside its map of group levels.
  static const auto& info = json::RecordContract<R>("SetFileMaximumRevisionsRequest")
                                .Member("RepositoryName", &R::RepositoryName)
                                .Member("BranchName", &R::BranchName)
                                .Member("FUID", &R::FUID)
                                .Member("MaximumRevisions", &R::MaximumRevisions)
                                .Member("ClearCurrentValue", &R::ClearCurrentValue)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(UploadRepositoryMapRequest) {
  using R = UploadRepositoryMapRequest;
  static const auto& info = json::RecordContract<R>("UploadRepositoryMapRequest")
                                .Member("RepositoryMap", &R::RepositoryMap)
                                .Member("Overwrite", &R::Overwrite)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(GetFSDatabaseRequest) {
  static const auto& info = json::RecordContract<GetFSDatabaseRequest>("GetFSDatabaseRequest").Build();
  return info;
}

TAVRIN_JSON_CONTRACT(CreateFSInfoRequest) {
  using R = CreateFSInfoRequest;
  // The password is a member of the request, beside the FileServerInfo, and so gets its own
  // json::Secret mark.
  static const auto& info =
      json::RecordContract<R>("CreateFSInfoRequest")
          .Member("FSInfo", &R::FSInfo)
          .Member("Password", &R::Password, json::Secret)
          .Constructor<std::optional<FileServerInfo>, std::optional<std::string>>({"fsInfo", "password"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(UpdateFSInfoRequest) {
  using R = UpdateFSInfoRequest;
  static const auto& info = json::RecordContract<R>("UpdateFSInfoRequest")
                                .Member("FSInfo", &R::FSInfo)
                                .Constructor<std::optional<FileServerInfo>>({"fsInfo"})
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(DeleteFSInfoRequest) {
  using R = DeleteFSInfoRequest;
  static const auto& info = json::RecordContract<R>("DeleteFSInfoRequest")
                                .Member("FSName", &R::FSName)
                                .Constructor<std::optional<std::string>>({"fsName"})
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(SetFSAccessToRepositoryRequest) {
  using R = SetFSAccessToRepositoryRequest;
  // The first two constructor parameters are both optional strings, so only the order of the name
  // list keeps the file server and the repository apart.
  static const auto& info = json::RecordContract<R>("SetFSAccessToRepositoryRequest")
                                .Member("FSName", &R::FSName)
                                .Member("RepositoryName", &R::RepositoryName)
                                .Member("Access", &R::Access)
                                .Constructor<std::optional<std::string>, std::optional<std::string>, FileServerAccess>(
                                    {"fsName", "repositoryName", "access"})
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(RaiseEventOnFileServersRequest) {
  using R = RaiseEventOnFileServersRequest;
  static const auto& info =
      json::RecordContract<R>("RaiseEventOnFileServersRequest")
          .Member("EventName", &R::EventName)
          .Member("EventArgument", &R::EventArgument)
          .Constructor<std::optional<std::string>, std::optional<std::string>>({"eventName", "eventArgument"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(GetOpenIdConnectConfigurationRequest) {
  static const auto& info =
      json::RecordContract<GetOpenIdConnectConfigurationRequest>("GetOpenIdConnectConfigurationRequest").Build();
  return info;
}

TAVRIN_JSON_CONTRACT(UpdateOpenIdConnectConfigurationRequest) {
  using R = UpdateOpenIdConnectConfigurationRequest;
  static const auto& info = json::RecordContract<R>("UpdateOpenIdConnectConfigurationRequest")
                                .Member("Configuration", &R::Configuration)
                                .Constructor<std::optional<OIDCConfiguration>>({"configuration"})
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(UpdateUserDatabaseRequest) {
  using R = UpdateUserDatabaseRequest;
  // The user database travels as JSON text inside a string member, so reading this request does
  // not yet parse the database. The constructor covers only that text; the members of
  // RepositoryBranchRequest come in through Base and have to be set separately.
  static const auto& info = json::RecordContract<R>("UpdateUserDatabaseRequest")
                                .Member("UserDatabaseJson", &R::UserDatabaseJson)
                                .Base<RepositoryBranchRequest>()
                                .Constructor<std::optional<std::string>>({"userDatabaseJson"})
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(UpdateFileServerDatabaseRequest) {
  using R = UpdateFileServerDatabaseRequest;
  // Built like UpdateUserDatabaseRequest: the database is a string of JSON, and the base request's
  // members are not constructor parameters.
  static const auto& info = json::RecordContract<R>("UpdateFileServerDatabaseRequest")
                                .Member("FSDatabaseJson", &R::FSDatabaseJson)
                                .Base<RepositoryBranchRequest>()
                                .Constructor<std::optional<std::string>>({"fsDatabaseJson"})
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(UpdateServerRulesRequest) {
  using R = UpdateServerRulesRequest;
  // Unlike the two database updates above, this one holds the rules as an object. The constructor
  // takes a shared pointer, so the tree is not copied, and a change made through another holder of
  // the pointer shows up in this request too.
  static const auto& info = json::RecordContract<R>("UpdateServerRulesRequest")
                                .Member("NewRules", &R::NewRules)
                                .Base<RepositoryBranchRequest>()
                                .Constructor<std::shared_ptr<ServerRules>>({"newRules"})
                                .Build();
  return info;
}

// ---------------------------------------------------------------------------------------------
// Constructors

EditUserRequest::EditUserRequest(std::optional<std::string> userName, bool updateLoginName,
                                 std::optional<std::string> loginName, bool updateAuthMethod,
                                 std::optional<std::string> authMethod, bool updatePassword,
                                 std::optional<std::string> password, bool updateRequireCertificate,
                                 bool updateCertificateThumbprint, bool requireCertificate,
                                 std::optional<std::string> certificateThumbprint)
    : UserName(std::move(userName)),
      UpdateLoginName(updateLoginName),
      LoginName(std::move(loginName)),
      UpdateAuthMethod(updateAuthMethod),
      AuthMethod(std::move(authMethod)),
      UpdatePassword(updatePassword),
      Password(std::move(password)),
      UpdateCertificateSettings(updateRequireCertificate && updateCertificateThumbprint),
      UpdateRequireCertificate(updateRequireCertificate),
      UpdateCertificateThumbprint(updateCertificateThumbprint),
      RequireCertificate(requireCertificate),
      CertificateThumbprint(IsBlankText(certificateThumbprint) ? std::nullopt : std::move(certificateThumbprint)) {}

// ---------------------------------------------------------------------------------------------
// Validation

bool IsSettableAccessLevel(AccessLevel level) {
  // The cast to unsigned lets one comparison check both ends of the range. SuperUser (4) passes
  // and Admin (5) fails; a value of -1 becomes 4294967295 and fails as well. Admin can therefore
  // not be granted through a request that uses this check.
  return static_cast<std::uint32_t>(level) <= static_cast<std::uint32_t>(AccessLevel::SuperUser);
}

// Shared by the create and update requests for file servers. A missing or empty list passes, while
// one endpoint that breaks the length bounds, such as a text of three characters, rejects the
// whole record.
bool HasValidFileServerEndpoints(const FileServerInfo& info) {
  if (!info.Endpoints) return true;
  for (const auto& endpoint : *info.Endpoints)
    if (!V::IsValidString(endpoint, 4, 256)) return false;
  return true;
}

bool CreateUserGroupRequest::Validate() const { return V::IsValidGroupName(UserGroupName); }

bool DeleteUserGroupRequest::Validate() const { return V::IsValidGroupName(UserGroupName); }

bool CreateUserRequest::Validate() const {
  if (!V::IsValidUsername(UserName) || !V::IsValidLoginName(LoginName)) return false;
  // Has to come before the password test below, which dereferences AuthMethod without a null check
  // of its own.
  if (!IsAuthMethod(AuthMethod)) return false;
  if (!V::IsValidGroupName(UserGroupName)) return false;
  // The password matters only for the password method. With the SSO method it is not looked at, so
  // it may be missing.
  if (*AuthMethod == UserDatabase::PasswordAuthMethod && !V::IsValidPassword(Password)) return false;
  // Only a missing thumbprint skips the format check. An empty text is a present value and is
  // checked, whereas EditUserRequest::Validate lets a blank one pass.
  if (CertificateThumbprint && !V::IsValidSha256Thumbprint(CertificateThumbprint)) return false;
  return AllGroupNamesValid(Groups);
}

bool ChangeUserPasswordRequest::Validate() const {
  return V::IsValidUsername(UserName) && V::IsValidPassword(Password);
}

bool ChangeUserLoginNameRequest::Validate() const {
  return V::IsValidUsername(UserName) && V::IsValidLoginName(LoginName);
}

bool ChangeUserCertSettingsRequest::Validate() const {
  // RequireCert has no influence on the verdict. A missing thumbprint is accepted with either
  // value of the flag, and a present one must have the right format.
  return V::IsValidUsername(UserName) && (!Thumbprint || V::IsValidSha256Thumbprint(Thumbprint));
}

// Each Update flag switches on the check of its own field. A field whose flag is off is not
// checked, so a leftover malformed LoginName does no harm to a request that only sets a new
// password.
bool EditUserRequest::Validate() const {
  if (!V::IsValidUsername(UserName)) return false;
  // The login name flag is already a change in itself, so the search for another set flag is
  // needed only in the else branch. A request with UpdatePassword alone gets past it and has its
  // password checked below.
  if (UpdateLoginName) {
    if (!V::IsValidLoginName(LoginName)) return false;
  } else if (!UpdateAuthMethod && !UpdatePassword && !UpdateCertificateSettings && !UpdateRequireCertificate &&
             !UpdateCertificateThumbprint) {
    return false;  // a request that changes nothing
  }
  if (UpdateAuthMethod && !IsAuthMethod(AuthMethod)) return false;
  if (UpdatePassword && !V::IsValidPassword(Password)) return false;
  // A blank thumbprint passes even when its flag is set, so a request can carry "no thumbprint" as
  // the new value. UpdateRequireCertificate alone does not trigger the check.
  // UpdateCertificateSettings is tested separately because it is a member of its own in the
  // contract, and so can be set without the narrower flags.
  if ((UpdateCertificateSettings || UpdateCertificateThumbprint) && !IsBlankText(CertificateThumbprint) &&
      !V::IsValidSha256Thumbprint(CertificateThumbprint))
    return false;
  return true;
}

bool GetUserInfoRequest::Validate() const { return V::IsValidUsername(UserName); }

bool DeleteUserRequest::Validate() const { return V::IsValidUsername(UserName); }

// Remove does not affect the verdict, so both names must be well formed whichever way the flag is
// set.
bool AssignUserToGroupRequest::Validate() const {
  return V::IsValidUsername(UserName) && V::IsValidGroupName(GroupName);
}

bool CreateRepositoryRequest::Validate() const { return V::IsValidRepositoryName(RepositoryName); }

bool DeleteRepositoryRequest::Validate() const { return V::IsValidRepositoryName(RepositoryName); }

bool DeleteRepositoryBranchRequest::Validate() const {
  return V::IsValidRepositoryName(RepositoryName) && V::IsValidBranchName(BranchName);
}

// ClearCurrentValue is not consulted: AccessLvl must lie between NoAccess and SuperUser even in a
// request that sets the flag. The branch, directory and file variants behave the same way.
bool SetRepositoryAccessRequest::Validate() const {
  return V::IsValidGroupName(GroupName) && V::IsValidRepositoryName(RepositoryName) && IsSettableAccessLevel(AccessLvl);
}

bool SetBranchAccessRequest::Validate() const {
  return V::IsValidGroupName(GroupName) && V::IsValidRepositoryName(RepositoryName) &&
         V::IsValidBranchName(BranchName) && IsSettableAccessLevel(AccessLvl);
}

// DirectoryUID plays no part in the verdict. Code that applies the request must be ready for an
// identifier that has no entry in the branch's rules yet.
bool SetDirectoryAccessRequest::Validate() const {
  return V::IsValidGroupName(GroupName) && V::IsValidRepositoryName(RepositoryName) &&
         V::IsValidBranchName(BranchName) && IsSettableAccessLevel(AccessLvl);
}

// Applies the same tests as the directory variant; here FUID is the field that is left out of the
// verdict.
bool SetFileAccessRequest::Validate() const {
  return V::IsValidGroupName(GroupName) && V::IsValidRepositoryName(RepositoryName) &&
         V::IsValidBranchName(BranchName) && IsSettableAccessLevel(AccessLvl);
}

// Rests on the two names alone. A MaximumRevisions of 0 passes, and so does -1, which FileRules
// uses for no limit.
bool SetFileMaximumRevisionsRequest::Validate() const {
  return V::IsValidRepositoryName(RepositoryName) && V::IsValidBranchName(BranchName);
}

// The presence test comes first because the two that follow dereference the map. The map's name
// has its own rule, IsValidRepositoryMapName, in addition to the map's IsValid.
bool UploadRepositoryMapRequest::Validate() const {
  return RepositoryMap && RepositoryMap->IsValid() && V::IsValidRepositoryMapName(RepositoryMap->Name);
}

// A missing map yields true here, since it has no paths to object to; Validate is the method that
// rejects it. Neither method calls the other, so a caller that needs both answers must ask for
// both.
bool UploadRepositoryMapRequest::HasCanonicalPaths() const {
  return !RepositoryMap || RepositoryMap->HasCanonicalPaths();
}

// A file server's name follows the rules for user names. The test of FSInfo must stay in front,
// because the next two dereference it.
bool CreateFSInfoRequest::Validate() const {
  return FSInfo && V::IsValidUsername(FSInfo->Name) && HasValidFileServerEndpoints(*FSInfo) &&
         V::IsValidPassword(Password);
}

// The same tests as for creation without the password, which this request has no member for.
bool UpdateFSInfoRequest::Validate() const {
  return FSInfo && V::IsValidUsername(FSInfo->Name) && HasValidFileServerEndpoints(*FSInfo);
}

// Uses the rule that creation applies to FSInfo->Name, so a name accepted there is accepted here
// too. If one rule changes, the other has to follow.
bool DeleteFSInfoRequest::Validate() const { return V::IsValidUsername(FSName); }

// As in IsSettableAccessLevel, the unsigned cast rejects negative numbers together with those
// above the last permitted value, here FileServerAccess::Primary.
bool SetFSAccessToRepositoryRequest::Validate() const {
  return V::IsValidUsername(FSName) && V::IsValidRepositoryName(RepositoryName) &&
         static_cast<std::uint32_t>(Access) <= static_cast<std::uint32_t>(FileServerAccess::Primary);
}

bool UpdateOpenIdConnectConfigurationRequest::Validate() const {
  if (!Configuration) return false;
  const OIDCConfiguration& c = *Configuration;
  // A clock skew of 0 is allowed and a negative one is not. Blank settings pass, so a
  // configuration with no texts at all is valid as long as the skew is not negative. The client
  // identifier, audience and user name claim are limited to 256 characters, the other texts to
  // 2048.
  return c.ClockSkewSeconds >= 0 && IsValidSetting(c.Authority, 2048) && IsValidSetting(c.ClientId, 256) &&
         IsValidSetting(c.Audience, 256) && IsValidSetting(c.Scopes, 2048) &&
         IsValidSetting(c.AuthorizeEndpoint, 2048) && IsValidSetting(c.TokenEndpoint, 2048) &&
         IsValidSetting(c.RedirectUri, 2048) && IsValidSetting(c.UserNameClaim, 256) && IsValidSetting(c.Issuer, 2048);
}

}  // namespace tavrin
