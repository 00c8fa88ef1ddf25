#pragma once
// Users and groups of a server: the UserDatabase record with its lookup indexes and the edits the
// server makes to it. Identifiers of users and groups are TavrinHashCode of their names, so a name
// always maps to the same identifier; memberships and access rules store identifiers.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Json/JsonContract.h"
#include "Common/base/TavrinResult.h"

namespace tavrin {

class EditUserRequest;

struct UserGroup : json::Record {
  std::optional<std::string> Name;
  std::int32_t Id = 0;                 // TavrinHashCode of Name
  std::int64_t CreationTimeStamp = 0;  // UTC ticks

  friend bool operator==(const UserGroup& a, const UserGroup& b) {
    return a.Name == b.Name && a.Id == b.Id && a.CreationTimeStamp == b.CreationTimeStamp;
  }
};
TAVRIN_JSON_CONTRACT(UserGroup);

struct User : json::Record {
  std::optional<std::vector<std::int32_t>> GroupIds = std::vector<std::int32_t>();
  std::optional<std::string> Name;
  std::optional<std::string> LoginName;                             // unique among users without regard to case
  std::int32_t Id = 0;                                              // TavrinHashCode of Name
  std::int64_t CreationTimeStamp = 0;                               // UTC ticks
  std::int64_t LastAccessTimeStamp = 0;                             // UTC ticks
  std::optional<std::string> AuthMethod = std::string("Password");  // "Password" or "Sso"
  bool MustProvideValidCertificate = false;
  std::optional<std::string> CertificateThumbprint;  // SHA-256 thumbprint, or null

  bool IsInGroup(std::int32_t groupId) const;

  friend bool operator==(const User& a, const User& b) {
    return a.GroupIds == b.GroupIds && a.Name == b.Name && a.LoginName == b.LoginName && a.Id == b.Id &&
           a.CreationTimeStamp == b.CreationTimeStamp && a.LastAccessTimeStamp == b.LastAccessTimeStamp &&
           a.AuthMethod == b.AuthMethod && a.MustProvideValidCertificate == b.MustProvideValidCertificate &&
           a.CertificateThumbprint == b.CertificateThumbprint;
  }
};
TAVRIN_JSON_CONTRACT(User);

// The users and groups of a server. Only the two lists are saved; the indexes are rebuilt by
// Initialize after a read and kept in step by every edit. Copies are deep (a copy never shares a
// user or group with its source).
class UserDatabase : public json::Record {
 public:
  static constexpr std::string_view AdminGroupName = "Admin";
  static constexpr std::string_view FileServersGroupName = "FileServers";
  static constexpr std::string_view DatabaseName = "UserDatabase";
  static constexpr std::string_view FileName = "UserDatabase.json";
  static constexpr std::string_view PasswordAuthMethod = "Password";
  static constexpr std::string_view SsoAuthMethod = "Sso";

  static std::int32_t AdminGroupId();
  static std::int32_t FileServersGroupId();

  std::optional<std::vector<std::shared_ptr<UserGroup>>> UserGroups = std::vector<std::shared_ptr<UserGroup>>();
  std::optional<std::vector<std::shared_ptr<User>>> Users = std::vector<std::shared_ptr<User>>();

  UserDatabase() = default;
  UserDatabase(const UserDatabase& other);
  UserDatabase& operator=(const UserDatabase& other);
  UserDatabase(UserDatabase&&) noexcept = default;
  UserDatabase& operator=(UserDatabase&&) noexcept = default;

  // Membership tests; a null user gives false.
  static bool IsUserAnAdmin(const User* user);
  static bool IsUserAFileServer(const User* user);

  // Rebuilds the four indexes from the lists: every group under its stored Id (a later group
  // with the same Id replaces an earlier one), every non-null user under its stored Id (likewise),
  // under its Name when not blank and under its LoginName when not blank.
  void Initialize();

  // Lookups; null when not found.
  const UserGroup* FindUserGroupById(std::int32_t id) const;
  // The first group whose name equals `name` exactly.
  const UserGroup* FindUserGroupByName(std::string_view name) const;
  // From the index, else the temporary user when its Id equals.
  const User* FindUserById(std::int32_t id) const;
  User* FindUserById(std::int32_t id);
  // Ignoring case; null for a blank name. The temporary user is not found by name.
  const User* FindUserByName(std::string_view name) const;
  User* FindUserByName(std::string_view name);
  // Ignoring case; null for a blank text. Else the temporary user when its login name (its name
  // when it has none) equals the text ignoring case.
  const User* FindUserByLoginName(std::string_view loginName) const;
  User* FindUserByLoginName(std::string_view loginName);
  // The users of Users, in list order, whose GroupIds holds TavrinHashCode(groupName).
  std::vector<const User*> GetUsersFromGroup(std::string_view groupName) const;

  // The temporary user (lives for the process only; in no list or index, never saved), or null.
  const User* TemporaryUser() const { return temporaryUser_.get(); }

  // Edits; code 0 on success, else the failure codes in the order of their checks.
  TavrinResult CreateUserGroup(std::string_view name);
  TavrinResult DeleteUserGroup(std::string_view name);
  // `groups` may be missing: the user then joins no group.
  TavrinResult CreateUser(std::string_view name, std::string_view loginName, std::optional<std::string_view> authMethod,
                          std::string_view userGroupName,
                          const std::optional<std::vector<std::optional<std::string>>>& groups,
                          bool mustProvideValidCertificate, std::optional<std::string> certificateThumbprint,
                          bool temporary);
  TavrinResult DeleteUser(std::string_view name);
  TavrinResult AssignUserToGroup(std::string_view userName, std::string_view groupName);
  TavrinResult RemoveUserFromGroup(std::string_view userName, std::string_view groupName);
  TavrinResult UpdateUserCertSettings(std::string_view userName, bool mustProvideValidCertificate,
                                      std::optional<std::string> certificateThumbprint);
  TavrinResult UpdateUserLoginName(std::string_view userName, std::string_view loginName);
  TavrinResult EditUser(const EditUserRequest* request);
  // Checks the users after loading; blank login names are replaced by the user's name (then
  // `migrated` is true and the caller saves the database).
  TavrinResult MigrateAndValidateLoginNames(bool& migrated);

 private:
  void CopyFrom(const UserDatabase& other);
  void IndexUser(const std::shared_ptr<User>& user);
  void UnindexLoginName(const User* user);
  std::shared_ptr<User> FindShared(const std::map<std::string, std::shared_ptr<User>>& index,
                                   std::string_view text) const;

  std::map<std::int32_t, std::shared_ptr<UserGroup>> groupsById_;
  std::map<std::int32_t, std::shared_ptr<User>> usersById_;
  // Keyed by NameComparison::IndexKey: ordinal ignoring case.
  std::map<std::string, std::shared_ptr<User>> usersByName_;
  std::map<std::string, std::shared_ptr<User>> usersByLoginName_;
  std::shared_ptr<User> temporaryUser_;
};
TAVRIN_JSON_CONTRACT(UserDatabase);

}  // namespace tavrin
