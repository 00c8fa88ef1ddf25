// User and group administration: the privilege test, the handlers, and the push of the user
// database to the branches.
#include <algorithm>

#include "Common/base/TavrinStringExtension.h"
#include "Common/crypto/Crypto.h"
#include "Common/text/Text.h"
#include "Server/TavrinServer.h"
#include "TavrinSCM/admin/AdminRequests.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"

namespace tavrin {

namespace {

using Validation = TavrinRequest::Validation;
using D = DiagTextId;

// Handles the administration of users and groups and passes the result on. A change handler takes
// its typed request, tests the sender's privilege before looking at the content, checks the
// values, changes the user database or the password keys in memory, saves, logs and normally
// pushes to branches and file servers. userDatabaseJson_ is the serialized copy that readers and
// branches receive, so it has to be rebuilt after a change. userKeys_ is reached only under
// userKeysLock_ and is indexed by user id, the hash of the user name. A failed save does not undo
// the change in memory.
template <class T>
const T* UserRequestAs(const RequestContext& context) {
  // A request of another type gives null, which the change handlers answer with InvalidParameters
  // once the privilege test has passed.
  return dynamic_cast<const T*>(context.OriginalRequest().get());
}

std::shared_ptr<TavrinResult> UserResult(ResultCode code) { return std::make_shared<TavrinResult>(code); }
std::shared_ptr<TavrinResult> UserResult(const TavrinResult& result) { return std::make_shared<TavrinResult>(result); }

// The change is in effect; a failed save is reported, never answered as success.
std::shared_ptr<TavrinResult> UserSaveOutcome(bool saved) {
  if (saved) return UserResult(ResultCode::Ok);
  return std::make_shared<TavrinResult>(ResultCode::Failed,
                                        std::string("The change could not be saved on the server."));
}

bool IsPassword(std::string_view method) { return method == UserDatabase::PasswordAuthMethod; }

// A blank method stands for password, both in a request and in a stored user, so code that
// compares methods has to go through here first.
std::string MethodOf(const std::optional<std::string>& method) {
  return Validation::IsBlank(method) ? std::string(UserDatabase::PasswordAuthMethod) : *method;
}

}  // namespace

// Internal requests pass without a lookup. Otherwise the user must exist and belong to at least
// one group whose access level is above 4; a level of exactly 4 is not enough. An unknown user, a
// user without groups and missing group rules all give false.
bool TavrinServer::ValidateRequestHasServerAdminPriviledge(const std::string& user, bool internal) const {
  if (internal) return true;
  const User* found = userDatabase_.FindUserById(TavrinStringExtension::TavrinHashCode(user));
  if (!found || !found->GroupIds) return false;
  for (std::int32_t groupId : *found->GroupIds) {
    // A group without an entry in the rules grants nothing, but the user's other groups are still
    // tried.
    const AccessLevel* level = serverRules_.AccessPerGroup ? serverRules_.AccessPerGroup->Find(groupId) : nullptr;
    if (level && static_cast<std::int32_t>(*level) > 4) return true;
  }
  return false;
}

void TavrinServer::PushUserDatabaseUpdateToAllBranchesAndFileServers() {
  // Rebuilt before the loop because the branch requests carry this text, and
  // OnGetUserDatabaseRequest answers with it as well.
  userDatabaseJson_ = Utils::SerializeJson(userDatabase_, true);
  for (const auto& repository : repositories_) {
    for (const auto& branch : repository->BranchNames()) {
      // Each branch gets its own request object, since repository and branch name are written into
      // it.
      auto update = std::make_shared<UpdateUserDatabaseRequest>(userDatabaseJson_);
      update->RepositoryName = repository->Name();
      update->BranchName = branch;
      repository->AddRequest(RequestContext::ForServer(update));
    }
  }
  // File servers do not get the database itself here, only the event that it changed.
  RaiseEventOnFileServers(FileServerEventNames::UDBChanged);
}

// The push follows even when the save failed, because the new group is already in effect in
// memory; the failure is then the answer to the sender.
std::shared_ptr<TavrinResult> TavrinServer::OnCreateUserGroupRequest(RequestContext& context) {
  const auto* request = UserRequestAs<CreateUserGroupRequest>(context);
  if (!ValidateRequestHasServerAdminPriviledge(context.User(), context.Internal()))
    return UserResult(ResultCode::AdminError);
  bool saved = true;
  if (!request) return UserResult(ResultCode::InvalidParameters);
  // A missing name is passed on as empty text, so the user database decides on it and its result
  // goes back unchanged.
  TavrinResult result = userDatabase_.CreateUserGroup(request->UserGroupName.value_or(""));
  if (!result.Succeeded()) return UserResult(result);
  saved = SaveUserDatabase() && saved;
  DiagLogExtensions::DiagInfo(logger_, D::TavrinServer_Log_UserCreatedUserGroup, context.User(),
                              *request->UserGroupName);
  PushUserDatabaseUpdateToAllBranchesAndFileServers();
  return UserSaveOutcome(saved);
}

// Same flow as creating a group: a refusal by the user database returns before anything is saved,
// logged or pushed.
std::shared_ptr<TavrinResult> TavrinServer::OnDeleteUserGroupRequest(RequestContext& context) {
  const auto* request = UserRequestAs<DeleteUserGroupRequest>(context);
  if (!ValidateRequestHasServerAdminPriviledge(context.User(), context.Internal()))
    return UserResult(ResultCode::AdminError);
  bool saved = true;
  if (!request) return UserResult(ResultCode::InvalidParameters);
  TavrinResult result = userDatabase_.DeleteUserGroup(request->UserGroupName.value_or(""));
  if (!result.Succeeded()) return UserResult(result);
  saved = SaveUserDatabase() && saved;
  DiagLogExtensions::DiagInfo(logger_, D::TavrinServer_Log_UserDeletedUserGroup, context.User(),
                              *request->UserGroupName);
  PushUserDatabaseUpdateToAllBranchesAndFileServers();
  return UserSaveOutcome(saved);
}

// Needs a user name but no administrator level. Both texts are kept copies, so the answer shows
// the database as it was last serialized; a change that skips the rebuild would not be seen here.
std::shared_ptr<TavrinResult> TavrinServer::OnGetUserDatabaseRequest(RequestContext& context) {
  if (Validation::IsBlank(context.User()))
    return std::make_shared<GetUserDatabaseResult>(ResultCode::InvalidParameters);
  return std::make_shared<GetUserDatabaseResult>(ResultCode::Ok, userDatabaseJson_, serverRulesJson_);
}

// Gives nothing when the password is long enough, else the text for the user. With a minimum of 8,
// "pässwör" is refused: it has 7 characters, although it takes 9 bytes in UTF-8.
std::optional<std::string> TavrinServer::PasswordStrengthProblem(std::string_view password) const {
  // Characters, not bytes: every byte but a UTF-8 continuation starts one.
  const auto characters = std::count_if(password.begin(), password.end(),
                                        [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  const std::int32_t minimum = params_.Limits.MinimumPasswordLength;
  if (characters >= minimum) return std::nullopt;
  return "The password is too short: this server asks for at least " + std::to_string(minimum) +
         " characters (a few unrelated words make a long password that is easy to remember).";
}

// Null means the password may be used; callers return any other result as their own answer, before
// they change anything.
std::shared_ptr<TavrinResult> TavrinServer::RefuseWeakPassword(const RequestContext& context,
                                                               std::string_view password) const {
  // The server's own requests and its host's (a generated password, an operator at the server's
  // console who was asked already) are not held to it.
  if (context.Internal()) return nullptr;
  auto problem = PasswordStrengthProblem(password);
  if (!problem) return nullptr;
  return std::make_shared<TavrinResult>(ResultCode::InvalidParameters, std::move(*problem));
}

// All checks come before the first change. The user is then created, the key added and both stores
// saved, so a refusal leaves neither a user nor a key behind.
std::shared_ptr<TavrinResult> TavrinServer::OnCreateUserRequest(RequestContext& context) {
  const auto* request = UserRequestAs<CreateUserRequest>(context);
  if (!ValidateRequestHasServerAdminPriviledge(context.User(), context.Internal()))
    return UserResult(ResultCode::AdminError);
  bool saved = true;
  if (!request || Validation::IsBlank(request->UserName)) return UserResult(ResultCode::InvalidParameters);
  const std::string method = MethodOf(request->AuthMethod);
  // Applies to internal requests too, which the strength test below lets through. It also
  // guarantees that the password is present when it is dereferenced later.
  if (IsPassword(method) && request->Password.value_or("").empty()) return UserResult(ResultCode::InvalidParameters);
  if (IsPassword(method)) {
    if (auto refused = RefuseWeakPassword(context, *request->Password)) return refused;
  }
  // Only requests the server or its host make may create a temporary user.
  const bool temporary = request->TempUser && context.Internal();
  TavrinResult created =
      userDatabase_.CreateUser(*request->UserName, request->LoginName.value_or(""), std::string_view(method),
                               request->UserGroupName.value_or(""), request->Groups, request->RequiresCertificate,
                               request->CertificateThumbprint, temporary);
  if (!created.Succeeded()) return UserResult(created);
  // The same hash that the privilege test uses to find a user, so the key is stored under the id
  // by which the user is looked up.
  const std::int32_t userId = TavrinStringExtension::TavrinHashCode(*request->UserName);
  if (IsPassword(method)) {
    // The key is derived before the lock is taken, so other users of the key table wait only for
    // the insertion.
    TavrinKey key = Crypto::GenerateTavrinKey(*request->Password);
    std::lock_guard guard(userKeysLock_);
    userKeys_.try_emplace(userId, std::move(key));
  }
  // A temporary user and its key are put in memory only: this call does not save, log or push
  // them.
  if (temporary) return UserResult(ResultCode::Ok);
  if (IsPassword(method)) saved = SaveUserKeys() && saved;
  // The save stands left of && so that it runs even when saving the keys has failed. In the other
  // order one failure would skip the second save.
  saved = SaveUserDatabase() && saved;
  DiagLogExtensions::DiagInfo(logger_, D::TavrinServer_Log_UserCreatedUserAndAssignedItToGroup, context.User(),
                              *request->UserName, request->UserGroupName.value_or(""));
  PushUserDatabaseUpdateToAllBranchesAndFileServers();
  return UserSaveOutcome(saved);
}

// Only the key changes, so the key store is saved and the user database is not.
std::shared_ptr<TavrinResult> TavrinServer::OnChangeUserPasswordRequest(RequestContext& context) {
  const auto* request = UserRequestAs<ChangeUserPasswordRequest>(context);
  if (!ValidateRequestHasServerAdminPriviledge(context.User(), context.Internal()))
    return UserResult(ResultCode::AdminError);
  bool saved = true;
  if (!request || Validation::IsBlank(request->UserName) || Validation::IsBlank(request->Password)) {
    return UserResult(ResultCode::InvalidParameters);
  }
  // An unknown name and the temporary user get the same answer.
  const User* user = userDatabase_.FindUserByName(*request->UserName);
  if (!user || user == userDatabase_.TemporaryUser()) return UserResult(ResultCode::InvalidUser);
  if (auto refused = RefuseWeakPassword(context, *request->Password)) return refused;
  {
    TavrinKey key = Crypto::GenerateTavrinKey(*request->Password);
    std::lock_guard guard(userKeysLock_);
    // Replaces the key, or adds one when the user had none.
    userKeys_[user->Id] = std::move(key);
  }
  saved = SaveUserKeys() && saved;
  DiagLogExtensions::DiagInfo(logger_, D::TavrinServer_Log_UserChangedPasswordForUser, context.User(),
                              *request->UserName);
  PushUserDatabaseUpdateToAllBranchesAndFileServers();
  return UserSaveOutcome(saved);
}

// Unlike the other handlers this one does not push. It rebuilds only the serialized copy, so a
// client that asks for the database sees the new settings at once.
std::shared_ptr<TavrinResult> TavrinServer::OnChangeUserCertSettingsRequest(RequestContext& context) {
  const auto* request = UserRequestAs<ChangeUserCertSettingsRequest>(context);
  if (!ValidateRequestHasServerAdminPriviledge(context.User(), context.Internal()))
    return UserResult(ResultCode::AdminError);
  bool saved = true;
  if (!request || Validation::IsBlank(request->UserName)) return UserResult(ResultCode::InvalidParameters);
  TavrinResult result =
      userDatabase_.UpdateUserCertSettings(*request->UserName, request->RequireCert, request->Thumbprint);
  if (!result.Succeeded()) return UserResult(result);
  saved = SaveUserDatabase() && saved;
  DiagLogExtensions::DiagInfo(logger_, D::TavrinServer_Log_UserModifiedUserCertificateSettings, context.User(),
                              *request->UserName);
  // The branches learn of certificate settings with the next change that is pushed.
  userDatabaseJson_ = Utils::SerializeJson(userDatabase_, true);
  return UserSaveOutcome(saved);
}

std::shared_ptr<TavrinResult> TavrinServer::OnDeleteUserRequest(RequestContext& context) {
  const auto* request = UserRequestAs<DeleteUserRequest>(context);
  if (!ValidateRequestHasServerAdminPriviledge(context.User(), context.Internal()))
    return UserResult(ResultCode::AdminError);
  bool saved = true;
  if (!request || Validation::IsBlank(request->UserName)) return UserResult(ResultCode::InvalidParameters);
  // The user goes first: if the database refuses, the password key is still in place and the user
  // can be left as it was.
  TavrinResult result = userDatabase_.DeleteUser(*request->UserName);
  if (!result.Succeeded()) return UserResult(result);
  {
    std::lock_guard guard(userKeysLock_);
    // Erasing an id without an entry does nothing, which is the case for a user who has no
    // password key.
    userKeys_.erase(TavrinStringExtension::TavrinHashCode(*request->UserName));
  }
  saved = SaveUserDatabase() && saved;
  // Both stores are written whatever the first save gave, and one failure is enough to report the
  // whole change as not saved.
  saved = SaveUserKeys() && saved;
  DiagLogExtensions::DiagInfo(logger_, D::TavrinServer_Log_UserDeletedUser, context.User(), *request->UserName);
  PushUserDatabaseUpdateToAllBranchesAndFileServers();
  return UserSaveOutcome(saved);
}

// One request type serves both directions: Remove picks the removal, and the log text follows the
// same flag.
std::shared_ptr<TavrinResult> TavrinServer::OnAssignUserToGroupRequest(RequestContext& context) {
  const auto* request = UserRequestAs<AssignUserToGroupRequest>(context);
  if (!ValidateRequestHasServerAdminPriviledge(context.User(), context.Internal()))
    return UserResult(ResultCode::AdminError);
  bool saved = true;
  if (!request) return UserResult(ResultCode::InvalidParameters);
  const std::string group = request->GroupName.value_or("");
  // Membership of this group cannot be changed by request, neither added nor removed, not even by
  // an administrator or an internal request.
  if (group == UserDatabase::FileServersGroupName) return UserResult(ResultCode::InvalidUserGroup);
  const std::string userName = request->UserName.value_or("");
  TavrinResult result = request->Remove ? userDatabase_.RemoveUserFromGroup(userName, group)
                                        : userDatabase_.AssignUserToGroup(userName, group);
  if (!result.Succeeded()) return UserResult(result);
  saved = SaveUserDatabase() && saved;
  DiagLogExtensions::DiagInfo(
      logger_,
      request->Remove ? D::TavrinServer_Log_UserRemovedUserFromGroup : D::TavrinServer_Log_UserAssignedUserToGroup,
      context.User(), userName, group);
  PushUserDatabaseUpdateToAllBranchesAndFileServers();
  return UserSaveOutcome(saved);
}

// Only the login name changes. The user name stays, and with it the id derived from it, so the
// password key needs no move.
std::shared_ptr<TavrinResult> TavrinServer::OnChangeUserLoginNameRequest(RequestContext& context) {
  const auto* request = UserRequestAs<ChangeUserLoginNameRequest>(context);
  if (!ValidateRequestHasServerAdminPriviledge(context.User(), context.Internal()))
    return UserResult(ResultCode::AdminError);
  bool saved = true;
  // Both names are required; the test also makes the two dereferences below valid.
  if (!request || Validation::IsBlank(request->UserName) || Validation::IsBlank(request->LoginName)) {
    return UserResult(ResultCode::InvalidParameters);
  }
  TavrinResult result = userDatabase_.UpdateUserLoginName(*request->UserName, *request->LoginName);
  if (!result.Succeeded()) return UserResult(result);
  saved = SaveUserDatabase() && saved;
  DiagLogExtensions::DiagInfo(logger_, D::TavrinServer_Log_UserChangedLoginNameForUser, context.User(),
                              *request->UserName);
  PushUserDatabaseUpdateToAllBranchesAndFileServers();
  return UserSaveOutcome(saved);
}

// Works out the method before and after the edit, refuses combinations that do not fit, edits the
// record and then brings the password key in line. The key is touched last, so an edit that the
// database refuses leaves it alone.
std::shared_ptr<TavrinResult> TavrinServer::OnEditUserRequest(RequestContext& context) {
  const auto* request = UserRequestAs<EditUserRequest>(context);
  if (!ValidateRequestHasServerAdminPriviledge(context.User(), context.Internal()))
    return UserResult(ResultCode::AdminError);
  bool saved = true;
  if (!request || !request->Validate()) return UserResult(ResultCode::InvalidParameters);
  const User* user = userDatabase_.FindUserByName(request->UserName.value_or(""));
  if (!user || user == userDatabase_.TemporaryUser()) return UserResult(ResultCode::InvalidUser);
  const std::string oldMethod = MethodOf(user->AuthMethod);
  // Without UpdateAuthMethod the method in the request is ignored and the current one counts.
  const std::string newMethod = request->UpdateAuthMethod ? MethodOf(request->AuthMethod) : oldMethod;
  const bool hasPassword = request->UpdatePassword && !request->Password.value_or("").empty();
  // A password can be set only when the user ends up with the password method. Changing to SSO and
  // sending a password in the same request is refused.
  if (request->UpdatePassword && !IsPassword(newMethod)) return UserResult(ResultCode::InvalidParameters);
  // An SSO user who moves to the password method has to be given a password here, or there would
  // be none to log in with.
  if (oldMethod == UserDatabase::SsoAuthMethod && IsPassword(newMethod) && !hasPassword) {
    return UserResult(ResultCode::InvalidParameters);
  }
  if (hasPassword) {
    if (auto refused = RefuseWeakPassword(context, *request->Password)) return refused;
  }
  // Like the old method, the id is copied before EditUser runs, since `user` points into the
  // database that the call changes.
  const std::int32_t userId = user->Id;
  TavrinResult result = userDatabase_.EditUser(request);
  if (!result.Succeeded()) return UserResult(result);
  bool keysChanged = false;
  {
    std::lock_guard guard(userKeysLock_);
    // A new password replaces the key. A password user moved to another method loses it, so the
    // old password does not stay behind. Any other edit, such as one that touches neither password
    // nor method, leaves the key as it is.
    if (IsPassword(newMethod) && request->UpdatePassword) {
      userKeys_[userId] = Crypto::GenerateTavrinKey(request->Password.value_or(""));
      keysChanged = true;
    } else if (!IsPassword(newMethod) && request->UpdateAuthMethod && IsPassword(oldMethod)) {
      // Counts as a change only when there was a key to remove.
      keysChanged = userKeys_.erase(userId) > 0;
    }
  }
  saved = SaveUserDatabase() && saved;
  // The key store is written only when a key was replaced or removed.
  if (keysChanged) saved = SaveUserKeys() && saved;
  DiagLogExtensions::DiagInfo(logger_, D::TavrinServer_Log_UserEditedUser, context.User(),
                              request->UserName.value_or(""));
  PushUserDatabaseUpdateToAllBranchesAndFileServers();
  return UserSaveOutcome(saved);
}

}  // namespace tavrin
