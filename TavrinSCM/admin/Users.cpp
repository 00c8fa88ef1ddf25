/*
 * Keeps the user and group records and finds them by name, login name or id. The two lists are
 * what the JSON contract stores; the maps share the same records and serve lookups, so
 * Initialize() has to run after the lists are filled from outside, and edits that add, remove or
 * rename a record keep both in step. Ids are hashes of names, which is how a group name turns into
 * the id kept in a user's GroupIds. One temporary user can live outside lists and maps, found by
 * id or login name but not by FindUserByName().
 */
#include "TavrinSCM/admin/Users.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "Common/Json/JsonTypes.h"
#include "Common/base/TavrinRequest.h"
#include "Common/base/TavrinStringExtension.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "TavrinSCM/admin/AdminRequests.h"

namespace tavrin {

namespace {

using Validation = TavrinRequest::Validation;

// Ids are derived from names, not allotted, so the same name gives the same id in every database.
// Stored GroupIds hold these values; a change to the hash would cut existing users off from their
// groups.
std::int32_t HashOf(std::string_view name) { return TavrinStringExtension::TavrinHashCode(name); }

std::int64_t NowTicks() { return DateTime::UtcNow().Ticks; }

// Null, empty and white-space-only texts all count as having no name, which keeps them out of the
// text indexes.
bool IsBlankUserText(const std::optional<std::string>& text) { return !text || IsBlank(*text); }

TavrinResult Fail(ResultCode code) { return TavrinResult(code); }

// Removes the entry only while it still points at this record. When two records share a key, the
// later one has taken the entry, and deleting the earlier record must not remove it.
template <class T>
void EraseIfSame(std::map<std::int32_t, std::shared_ptr<T>>& index, std::int32_t key, const T* value) {
  auto it = index.find(key);
  if (it != index.end() && it->second.get() == value) index.erase(it);
}

// Builds the key the same way as IndexUser(), which gives blank texts no entry, so for them there
// is nothing to remove.
void EraseIfSame(std::map<std::string, std::shared_ptr<User>>& index, const std::optional<std::string>& text,
                 const User* value) {
  if (IsBlankUserText(text)) return;
  auto it = index.find(NameComparison::IndexKey(*text));
  if (it != index.end() && it->second.get() == value) index.erase(it);
}

}  // namespace

TAVRIN_JSON_CONTRACT(UserGroup) {
  static const auto& info = json::RecordContract<UserGroup>("UserGroup")
                                .Member("Name", &UserGroup::Name)
                                .Member("Id", &UserGroup::Id)
                                .Member("CreationTimeStamp", &UserGroup::CreationTimeStamp)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(User) {
  static const auto& info = json::RecordContract<User>("User")
                                .Member("GroupIds", &User::GroupIds)
                                .Member("Name", &User::Name)
                                .Member("LoginName", &User::LoginName)
                                .Member("Id", &User::Id)
                                .Member("CreationTimeStamp", &User::CreationTimeStamp)
                                .Member("LastAccessTimeStamp", &User::LastAccessTimeStamp)
                                .Member("AuthMethod", &User::AuthMethod)
                                .Member("MustProvideValidCertificate", &User::MustProvideValidCertificate)
                                .Member("CertificateThumbprint", &User::CertificateThumbprint)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(UserDatabase) {
  // The indexes and the temporary user are not named here, so they are not stored, and a database
  // read from JSON needs Initialize() before its map lookups find anything.
  static const auto& info = json::RecordContract<UserDatabase>("UserDatabase")
                                .Member("UserGroups", &UserDatabase::UserGroups)
                                .Member("Users", &UserDatabase::Users)
                                .Build();
  return info;
}

// A null list counts as no membership.
bool User::IsInGroup(std::int32_t groupId) const {
  return GroupIds && std::find(GroupIds->begin(), GroupIds->end(), groupId) != GroupIds->end();
}

// ---------------------------------------------------------------------------------------------
// Copies

UserDatabase::UserDatabase(const UserDatabase& other) : json::Record(other) { CopyFrom(other); }

// Finishes the copy first and then moves it in, so an exception while copying leaves this database
// as it was. The move depends on a separate move assignment; without one, that line would call
// this operator again without end.
UserDatabase& UserDatabase::operator=(const UserDatabase& other) {
  if (this != &other) {
    UserDatabase copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void UserDatabase::CopyFrom(const UserDatabase& other) {
  // Every list entry and index entry of the copy points at the copy of the same source record.
  std::unordered_map<const UserGroup*, std::shared_ptr<UserGroup>> groups;
  // Both maps lead from a source record to its clone. Whichever list or index meets a record first
  // creates the clone, and the others reuse it. With one clone per entry, an edit made through
  // usersByName_ would not show in Users.
  std::unordered_map<const User*, std::shared_ptr<User>> users;
  auto cloneGroup = [&](const std::shared_ptr<UserGroup>& g) -> std::shared_ptr<UserGroup> {
    // Null entries stay null, so the copied list keeps the length and positions of the source.
    if (!g) return nullptr;
    auto& slot = groups[g.get()];
    if (!slot) slot = std::make_shared<UserGroup>(*g);
    return slot;
  };
  auto cloneUser = [&](const std::shared_ptr<User>& u) -> std::shared_ptr<User> {
    if (!u) return nullptr;
    auto& slot = users[u.get()];
    if (!slot) slot = std::make_shared<User>(*u);
    return slot;
  };

  UserGroups.reset();
  if (other.UserGroups) {
    UserGroups.emplace();
    for (const auto& g : *other.UserGroups) UserGroups->push_back(cloneGroup(g));
  }
  Users.reset();
  if (other.Users) {
    Users.emplace();
    for (const auto& u : *other.Users) Users->push_back(cloneUser(u));
  }
  // The maps are copied rather than rebuilt with Initialize(), so the copy answers lookups as the
  // source does, even if the source was not initialized yet.
  groupsById_.clear();
  for (const auto& [id, g] : other.groupsById_) groupsById_[id] = cloneGroup(g);
  usersById_.clear();
  for (const auto& [id, u] : other.usersById_) usersById_[id] = cloneUser(u);
  usersByName_.clear();
  for (const auto& [key, u] : other.usersByName_) usersByName_[key] = cloneUser(u);
  usersByLoginName_.clear();
  for (const auto& [key, u] : other.usersByLoginName_) usersByLoginName_[key] = cloneUser(u);
  // This record is in no list or map, so it is cloned directly.
  temporaryUser_ = other.temporaryUser_ ? std::make_shared<User>(*other.temporaryUser_) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Groups and membership

std::int32_t UserDatabase::AdminGroupId() {
  // Hashed on the first call and kept for later ones.
  static const std::int32_t id = HashOf(AdminGroupName);
  return id;
}

std::int32_t UserDatabase::FileServersGroupId() {
  static const std::int32_t id = HashOf(FileServersGroupName);
  return id;
}

// A null user is not an administrator. The id in the user's own record decides; the group list is
// not consulted.
bool UserDatabase::IsUserAnAdmin(const User* user) { return user && user->IsInGroup(AdminGroupId()); }

bool UserDatabase::IsUserAFileServer(const User* user) { return user && user->IsInGroup(FileServersGroupId()); }

// ---------------------------------------------------------------------------------------------
// Indexes and lookups

void UserDatabase::IndexUser(const std::shared_ptr<User>& user) {
  // The id entry is made in any case, while blank texts get none. An entry already under the same
  // key is replaced, so the last record indexed wins.
  usersById_[user->Id] = user;
  if (!IsBlankUserText(user->Name)) usersByName_[NameComparison::IndexKey(*user->Name)] = user;
  if (!IsBlankUserText(user->LoginName)) usersByLoginName_[NameComparison::IndexKey(*user->LoginName)] = user;
}

// Must run while LoginName still holds the old value, because the key to erase is computed from
// it.
void UserDatabase::UnindexLoginName(const User* user) { EraseIfSame(usersByLoginName_, user->LoginName, user); }

// Rebuilds the maps from the lists, clearing them first so that records no longer listed do not
// linger. The temporary user is left alone.
void UserDatabase::Initialize() {
  groupsById_.clear();
  usersById_.clear();
  usersByName_.clear();
  usersByLoginName_.clear();
  if (UserGroups) {
    for (const auto& group : *UserGroups)
      if (group) groupsById_[group->Id] = group;
  }
  if (Users) {
    for (const auto& user : *Users)
      if (user) IndexUser(user);
  }
}

const UserGroup* UserDatabase::FindUserGroupById(std::int32_t id) const {
  auto it = groupsById_.find(id);
  return it == groupsById_.end() ? nullptr : it->second.get();
}

// Matches the exact spelling, unlike the user lookups, which go through NameComparison. It walks
// the list because the only group index is by id.
const UserGroup* UserDatabase::FindUserGroupByName(std::string_view name) const {
  if (!UserGroups) return nullptr;
  for (const auto& group : *UserGroups)
    if (group && group->Name && *group->Name == name) return group.get();
  return nullptr;
}

const User* UserDatabase::FindUserById(std::int32_t id) const {
  auto it = usersById_.find(id);
  if (it != usersById_.end()) return it->second.get();
  // Consulted last, so a stored user with the same id takes precedence.
  if (temporaryUser_ && temporaryUser_->Id == id) return temporaryUser_.get();
  return nullptr;
}

User* UserDatabase::FindUserById(std::int32_t id) {
  // Casting to const picks the const overload, where a plain call would recurse. Removing const
  // afterwards only gives back the access this non-const overload has anyway.
  return const_cast<User*>(static_cast<const UserDatabase&>(*this).FindUserById(id));
}

// Returns shared ownership for callers that put the record back into a map or must keep it alive
// during removal.
std::shared_ptr<User> UserDatabase::FindShared(const std::map<std::string, std::shared_ptr<User>>& index,
                                               std::string_view text) const {
  auto it = index.find(NameComparison::IndexKey(text));
  return it == index.end() ? nullptr : it->second;
}

// The raw pointer outlives the shared pointer it is taken from because the map still owns the
// record; it must not be kept past the user's deletion. The temporary user is not searched, so
// edits that start from this lookup answer InvalidUser for it.
const User* UserDatabase::FindUserByName(std::string_view name) const {
  if (IsBlank(name)) return nullptr;
  return FindShared(usersByName_, name).get();
}

User* UserDatabase::FindUserByName(std::string_view name) {
  return const_cast<User*>(static_cast<const UserDatabase&>(*this).FindUserByName(name));
}

const User* UserDatabase::FindUserByLoginName(std::string_view loginName) const {
  if (IsBlank(loginName)) return nullptr;
  if (auto user = FindShared(usersByLoginName_, loginName)) return user.get();
  if (temporaryUser_) {
    // A temporary user without a login name goes by its name. Only null falls back; an empty login
    // name is compared as it is.
    const std::optional<std::string>& own =
        temporaryUser_->LoginName ? temporaryUser_->LoginName : temporaryUser_->Name;
    if (own && NameComparison::EqualsIgnoreCase(*own, loginName)) return temporaryUser_.get();
  }
  return nullptr;
}

User* UserDatabase::FindUserByLoginName(std::string_view loginName) {
  return const_cast<User*>(static_cast<const UserDatabase&>(*this).FindUserByLoginName(loginName));
}

// Hashes the group name and compares ids, in list order. The temporary user is not in the list and
// so is not returned. The pointers remain owned by the database.
std::vector<const User*> UserDatabase::GetUsersFromGroup(std::string_view groupName) const {
  std::vector<const User*> found;
  if (!Users) return found;
  const std::int32_t id = HashOf(groupName);
  for (const auto& user : *Users)
    if (user && user->IsInGroup(id)) found.push_back(user.get());
  return found;
}

// ---------------------------------------------------------------------------------------------
// Edits

TavrinResult UserDatabase::CreateUserGroup(std::string_view name) {
  // Users and groups may not share a name. The order decides the code: an existing group gives
  // UserGroupAlreadyExists, a user of that name InvalidUserGroup.
  if (FindUserGroupByName(name)) return Fail(ResultCode::UserGroupAlreadyExists);
  if (FindUserByName(name)) return Fail(ResultCode::InvalidUserGroup);
  if (UserGroups) {
    // The check above is exact, so this loop catches names that differ only in case: with
    // "Testers" present, "testers" is refused here.
    const std::string lowered = NameComparison::ToLower(name);
    for (const auto& group : *UserGroups)
      if (group && group->Name && NameComparison::ToLower(*group->Name) == lowered)
        return Fail(ResultCode::UserGroupAlreadyExists);
  }
  auto group = std::make_shared<UserGroup>();
  group->Name = std::string(name);
  group->Id = HashOf(name);
  group->CreationTimeStamp = NowTicks();
  if (!UserGroups) UserGroups.emplace();
  UserGroups->push_back(group);
  // List and map get the same record, so the group can be found by id without another
  // Initialize().
  groupsById_[group->Id] = group;
  return TavrinResult();
}

TavrinResult UserDatabase::DeleteUserGroup(std::string_view name) {
  const UserGroup* group = FindUserGroupByName(name);
  if (!group) return Fail(ResultCode::InvalidUserGroup);
  // Tested after the lookup, so a built-in group that is absent gives InvalidUserGroup instead. An
  // exact comparison is enough because the group was found by this very spelling.
  if (name == AdminGroupName || name == FileServersGroupName) return Fail(ResultCode::UserGroupCannotBeDeleted);
  // The map entry goes first, while the list still keeps the group alive. Erasing it from the list
  // can free the record, so the pointer must not be used after that.
  EraseIfSame(groupsById_, group->Id, group);
  auto& list = *UserGroups;
  // The search cannot miss, as the group came from this same list; erasing end() would be
  // undefined behaviour.
  list.erase(std::find_if(list.begin(), list.end(), [&](const auto& g) { return g.get() == group; }));
  return TavrinResult();
}

TavrinResult UserDatabase::CreateUser(std::string_view name, std::string_view loginName,
                                      std::optional<std::string_view> authMethod, std::string_view userGroupName,
                                      const std::optional<std::vector<std::optional<std::string>>>& groups,
                                      bool mustProvideValidCertificate,
                                      std::optional<std::string> certificateThumbprint, bool temporary) {
  if (!Validation::IsValidUsername(name) || !Validation::IsValidLoginName(loginName))
    return Fail(ResultCode::InvalidParameters);
  // The checks all come before the record is built, so a refused call changes nothing. The login
  // name lookup also sees the temporary user, whose login name therefore counts as taken.
  if (FindUserByName(name)) return Fail(ResultCode::UserAlreadyExists);
  if (FindUserGroupByName(name)) return Fail(ResultCode::InvalidUser);
  if (!FindUserGroupByName(userGroupName)) return Fail(ResultCode::InvalidUserGroup);
  if (FindUserByLoginName(loginName)) return Fail(ResultCode::UserAlreadyExists);

  auto user = std::make_shared<User>();
  user->Name = std::string(name);
  user->LoginName = std::string(loginName);
  user->Id = HashOf(name);
  user->AuthMethod = (!authMethod || IsBlank(*authMethod)) ? std::string(PasswordAuthMethod) : std::string(*authMethod);
  // Null or unknown group names are skipped without an error, so the new user may end up in fewer
  // groups than were asked for.
  if (groups) {
    for (const auto& groupName : *groups)
      if (groupName && FindUserGroupByName(*groupName)) user->GroupIds->push_back(HashOf(*groupName));
  }
  // One clock reading serves both stamps, so a new user starts with equal times.
  const std::int64_t now = NowTicks();
  user->CreationTimeStamp = now;
  user->LastAccessTimeStamp = now;
  user->MustProvideValidCertificate = mustProvideValidCertificate;
  user->CertificateThumbprint = std::move(certificateThumbprint);

  // A temporary user replaces any earlier one and stays out of the list, so it is not stored. Any
  // other user enters the list and the maps together.
  if (temporary) {
    temporaryUser_ = std::move(user);
  } else {
    if (!Users) Users.emplace();
    Users->push_back(user);
    IndexUser(user);
  }
  return TavrinResult();
}

TavrinResult UserDatabase::DeleteUser(std::string_view name) {
  // Checked first because the lookup by name below does not reach the temporary user. When it
  // matches, a stored user of the same name is left in place.
  if (temporaryUser_ && temporaryUser_->Name && NameComparison::EqualsIgnoreCase(*temporaryUser_->Name, name)) {
    temporaryUser_.reset();
    return TavrinResult();
  }
  const User* user = FindUserByName(name);
  if (!user) return Fail(ResultCode::InvalidUser);
  // Keep the record alive while it leaves the list and the indexes.
  const std::shared_ptr<User> keep = FindShared(usersByName_, name);
  // The keys are read from the record itself, so it has to stay intact until its last map entry is
  // gone.
  EraseIfSame(usersById_, user->Id, user);
  EraseIfSame(usersByName_, user->Name, user);
  EraseIfSame(usersByLoginName_, user->LoginName, user);
  // Matches by identity rather than by name, so no other record can be removed with it.
  if (Users) std::erase_if(*Users, [&](const auto& u) { return u.get() == user; });
  return TavrinResult();
}

TavrinResult UserDatabase::AssignUserToGroup(std::string_view userName, std::string_view groupName) {
  User* user = FindUserByName(userName);
  if (!user) return Fail(ResultCode::InvalidUser);
  const std::int32_t groupId = HashOf(groupName);
  if (!FindUserGroupById(groupId)) return Fail(ResultCode::InvalidUserGroup);
  // The list may be null and is created on demand. Assigning a user to a group twice succeeds and
  // adds the id once.
  if (!user->GroupIds) user->GroupIds.emplace();
  if (!user->IsInGroup(groupId)) user->GroupIds->push_back(groupId);
  return TavrinResult();
}

TavrinResult UserDatabase::RemoveUserFromGroup(std::string_view userName, std::string_view groupName) {
  User* user = FindUserByName(userName);
  if (!user) return Fail(ResultCode::InvalidUser);
  const std::int32_t groupId = HashOf(groupName);
  if (!FindUserGroupById(groupId)) return Fail(ResultCode::InvalidUserGroup);
  // Removing a user who is not a member also succeeds and changes nothing.
  if (user->GroupIds) {
    auto it = std::find(user->GroupIds->begin(), user->GroupIds->end(), groupId);
    if (it != user->GroupIds->end()) user->GroupIds->erase(it);
  }
  return TavrinResult();
}

TavrinResult UserDatabase::UpdateUserCertSettings(std::string_view userName, bool mustProvideValidCertificate,
                                                  std::optional<std::string> certificateThumbprint) {
  User* user = FindUserByName(userName);
  if (!user) return Fail(ResultCode::InvalidUser);
  // Both settings are replaced on each call, so a null thumbprint clears the stored one.
  // EditUser() can change them one at a time.
  user->MustProvideValidCertificate = mustProvideValidCertificate;
  user->CertificateThumbprint = std::move(certificateThumbprint);
  return TavrinResult();
}

TavrinResult UserDatabase::UpdateUserLoginName(std::string_view userName, std::string_view loginName) {
  if (!Validation::IsValidUsername(userName) || !Validation::IsValidLoginName(loginName))
    return Fail(ResultCode::InvalidParameters);
  const std::shared_ptr<User> user = FindShared(usersByName_, userName);
  if (!user) return Fail(ResultCode::InvalidUser);
  const User* holder = FindUserByLoginName(loginName);
  // The user may be the holder already, so setting the present login name again is allowed.
  if (holder && holder != user.get()) return Fail(ResultCode::UserAlreadyExists);
  // The order matters. In a change from "bob" to "robert", assigning first would make the erase
  // look for "robert" and leave "bob" still leading to this user.
  UnindexLoginName(user.get());
  user->LoginName = std::string(loginName);
  usersByLoginName_[NameComparison::IndexKey(loginName)] = user;
  return TavrinResult();
}

TavrinResult UserDatabase::EditUser(const EditUserRequest* request) {
  if (!request || !request->Validate()) return Fail(ResultCode::InvalidParameters);
  const std::shared_ptr<User> user = request->UserName ? FindShared(usersByName_, *request->UserName) : nullptr;
  // The dereference is reached only when a user was found, which means that UserName is set.
  if (!user || IsBlank(*request->UserName)) return Fail(ResultCode::InvalidUser);

  // The login name comes first because it is the last step that can be refused. No field has been
  // written by then, so a failed edit leaves the user unchanged.
  if (request->UpdateLoginName) {
    // Validate() guarantees a valid login name here.
    const std::string& loginName = *request->LoginName;
    const User* holder = FindUserByLoginName(loginName);
    if (holder && holder != user.get()) return Fail(ResultCode::UserAlreadyExists);
    // A change of case alone keeps the stored spelling: "Anna" stays when "anna" is requested.
    // UpdateUserLoginName() stores the new spelling instead.
    if (!user->LoginName || !NameComparison::EqualsIgnoreCase(*user->LoginName, loginName)) {
      UnindexLoginName(user.get());
      user->LoginName = loginName;
      usersByLoginName_[NameComparison::IndexKey(loginName)] = user;
    }
  }
  // Taken as sent; the password default of CreateUser() is not applied here.
  if (request->UpdateAuthMethod) user->AuthMethod = request->AuthMethod;
  // UpdateCertificateSettings covers both certificate fields, the narrower flags one each. With
  // only UpdateRequireCertificate set, the requirement changes and the thumbprint stays.
  if (request->UpdateCertificateSettings || request->UpdateRequireCertificate)
    user->MustProvideValidCertificate = request->RequireCertificate;
  if (request->UpdateCertificateSettings || request->UpdateCertificateThumbprint)
    user->CertificateThumbprint = request->CertificateThumbprint;
  return TavrinResult();
}

// Stops at the first bad entry. Login names filled in before it stay filled in, so migrated can be
// true even when the result is a failure.
TavrinResult UserDatabase::MigrateAndValidateLoginNames(bool& migrated) {
  migrated = false;
  if (!Users) return TavrinResult();
  // Fresh sets are used rather than the maps, because a map holds one record per key and would
  // hide duplicates.
  std::set<std::string> names;
  std::set<std::string> loginNames;
  for (const auto& user : *Users) {
    if (!user) return TavrinResult(ResultCode::InvalidUser, std::string("User entry is null."));
    const std::string name = user->Name.value_or("");
    // Has to come before the migration below, which copies this name and then dereferences the
    // copy.
    if (!Validation::IsValidUsername(user->Name))
      return TavrinResult(ResultCode::InvalidUser, "Invalid user name '" + name + "'.");
    // A user "bob" without a login name gets "bob". If another user already logs in as "bob",
    // try_emplace leaves that entry alone, and the duplicate check below reports whichever of the
    // two comes second in the list.
    if (IsBlankUserText(user->LoginName)) {
      user->LoginName = user->Name;
      migrated = true;
      // A user indexed without a login name is now found by it.
      usersByLoginName_.try_emplace(NameComparison::IndexKey(*user->LoginName), user);
    }
    const std::string& login = *user->LoginName;
    if (!Validation::IsValidLoginName(login))
      return TavrinResult(ResultCode::InvalidUser, "Invalid login name '" + login + "' for user '" + name + "'.");
    // insert() gives false for a key already seen. Names and login names have separate sets, so
    // one user's name may equal another's login name.
    if (!names.insert(NameComparison::IndexKey(name)).second)
      return TavrinResult(ResultCode::InvalidUser, "Duplicate user name '" + name + "'.");
    if (!loginNames.insert(NameComparison::IndexKey(login)).second)
      return TavrinResult(ResultCode::InvalidUser, "Duplicate login name '" + login + "'.");
  }
  return TavrinResult();
}

}  // namespace tavrin
