// TavrinClient operations on users, groups, repositories and branches (the common send path is in
// TavrinClientExecute.h).
#include "Client/TavrinClient.h"
#include "Client/TavrinClientExecute.h"
#include "Common/text/Text.h"
#include "TavrinSCM/repository/BranchRequests.h"

namespace tavrin {

// Turns each operation on users, groups, repositories and branches into one request and sends it
// through Execute, which gives back the server's result or one of the three fallback codes. User
// and group changes share a pair of fallback constants and skip the link check; repository and
// branch operations ask for it and answer UserNotLoggedIn without a link. Logging out also
// releases the client's side once the request has been dealt with, and editing a user writes its
// own log lines instead of leaving them to Execute.
TavrinResult TavrinClient::LogOut(const std::string& reason) {
  const Outcomes outcomes{ResultCode::UserNotLoggedIn, ResultCode::Failed, ResultCode::Exception};
  // The log-out request needs the link, so it goes out before Release. The outcome is kept in a
  // local because Release follows whatever the result: a log-out that got no reply still releases
  // the client and then returns Failed.
  TavrinResult outcome = Execute<TavrinResult>(std::make_shared<LogOutRequest>(reason), outcomes, nullptr);
  Release();
  return outcome;
}

// ---- Users and groups -----------------------------------------------------------------------

namespace {
// Administration of users and groups does not check for a link: without one the send fails.
constexpr ResultCode kNoReplyFailed = ResultCode::Failed;
// Differs from kNoReplyFailed so that callers can tell an exception during the call from a reply
// that never came.
constexpr ResultCode kRaisedException = ResultCode::Exception;
}  // namespace

TavrinResult TavrinClient::CreateUserGroup(const std::string& group) {
  const CommandText command{DiagTextId::TavrinClient_Log_Command_CreateUserGroup, std::nullopt, {FormatArg(group)}};
  return Execute<TavrinResult>(std::make_shared<CreateUserGroupRequest>(group),
                               {std::nullopt, kNoReplyFailed, kRaisedException}, &command);
}

TavrinResult TavrinClient::DeleteUserGroup(const std::string& group) {
  const CommandText command{DiagTextId::TavrinClient_Log_Command_DeleteUserGroup, std::nullopt, {FormatArg(group)}};
  return Execute<TavrinResult>(std::make_shared<DeleteUserGroupRequest>(group),
                               {std::nullopt, kNoReplyFailed, kRaisedException}, &command);
}

GetUserDatabaseResult TavrinClient::GetUserDatabase() {
  const CommandText command{DiagTextId::TavrinClient_Log_Command_GetUserDatabase, std::nullopt, {}};
  // Uses its own codes, not the shared pair: a missing reply is Timeout here and an exception is
  // Failed. Failed therefore means something else than it does for the user changes around it.
  return Execute<GetUserDatabaseResult>(std::make_shared<GetUserDatabaseRequest>(),
                                        {std::nullopt, ResultCode::Timeout, ResultCode::Failed}, &command);
}

TavrinResult TavrinClient::CreateUser(const std::string& userName, const std::string& loginName,
                                      const std::string& authMethod, const std::optional<std::string>& password,
                                      bool requiresCertificate, const std::optional<std::string>& certificateThumbprint,
                                      const std::string& primaryGroup,
                                      const std::optional<NullableStringList>& groups) {
  // Logs the user's name and primary group; the login name, password and thumbprint are left to
  // the request.
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_CreateUser, std::nullopt, {FormatArg(userName), FormatArg(primaryGroup)}};
  // TempUser stays false: only the server's own host makes temporary users.
  auto request = std::make_shared<CreateUserRequest>(userName, loginName, authMethod, password, requiresCertificate,
                                                     certificateThumbprint, primaryGroup, groups);
  return Execute<TavrinResult>(std::move(request), {std::nullopt, kNoReplyFailed, kRaisedException}, &command);
}

TavrinResult TavrinClient::ChangeUserLoginName(const std::string& userName, const std::string& loginName) {
  // Has a literal format instead of a text id, so the first member is nullopt and the second is
  // filled. The arguments go in by position: "ann" and "ann2" give "ChangeUserLoginName ann ann2".
  const CommandText command{
      std::nullopt, std::string("ChangeUserLoginName {0} {1}"), {FormatArg(userName), FormatArg(loginName)}};
  return Execute<TavrinResult>(std::make_shared<ChangeUserLoginNameRequest>(userName, loginName),
                               {std::nullopt, kNoReplyFailed, kRaisedException}, &command);
}

TavrinResult TavrinClient::ChangeUserPassword(const std::string& userName, const std::string& password) {
  // The text names the user whose password changes; the new password itself is passed only to the
  // request.
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_ChangingPasswordOnUser, std::nullopt, {FormatArg(userName)}};
  return Execute<TavrinResult>(std::make_shared<ChangeUserPasswordRequest>(userName, password),
                               {std::nullopt, kNoReplyFailed, kRaisedException}, &command);
}

TavrinResult TavrinClient::ChangeUserCertSettings(const std::string& userName, bool requireCertificate,
                                                  const std::optional<std::string>& thumbprint) {
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_ChangingCertificationSettingsOnUser, std::nullopt, {FormatArg(userName)}};
  return Execute<TavrinResult>(
      std::make_shared<ChangeUserCertSettingsRequest>(userName, requireCertificate, thumbprint),
      {std::nullopt, kNoReplyFailed, kRaisedException}, &command);
}

TavrinResult TavrinClient::EditUser(const std::string& userName, bool updateLoginName,
                                    const std::optional<std::string>& loginName, bool updateAuthMethod,
                                    const std::optional<std::string>& authMethod, bool updatePassword,
                                    const std::optional<std::string>& password, bool updateRequireCertificate,
                                    bool updateCertificateThumbprint, bool requireCertificate,
                                    const std::optional<std::string>& certificateThumbprint) {
  // Each update flag travels beside its value, so a null value with its flag set stays distinct
  // from a field that is to be left alone. Three bools stand next to each other in this call, two
  // flags and then requireCertificate; swapping them would still compile, so keep the order of the
  // constructor.
  auto request = std::make_shared<EditUserRequest>(
      userName, updateLoginName, loginName, updateAuthMethod, authMethod, updatePassword, password,
      updateRequireCertificate, updateCertificateThumbprint, requireCertificate, certificateThumbprint);
  // Edits write their own lines, on success too.
  std::chrono::steady_clock::time_point started{};
  // Read before the send, because the call itself may change the state of the connection. A link
  // that breaks during the edit thus still gets its log line below.
  const bool faulted = IsConnectionFaulted();
  // The null command leaves the log line to this method. Execute gets the address of started, and
  // the elapsed time below is counted from the value it holds afterwards; left at its initial
  // value, it would count from the clock's epoch.
  TavrinResult outcome =
      Execute<TavrinResult>(std::move(request), {std::nullopt, kNoReplyFailed, kRaisedException}, nullptr, &started);
  // A connection that was already faulted returns its result with no line from here and no elapsed
  // time.
  if (faulted) return outcome;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Success is logged at level 0 and any other code at level 2, the level also used for the file
  // errors of a submission. An edit of "ann" that succeeds in 12 ms gives "EditUser ann (12 ms)".
  if (outcome.Code == ResultCode::Ok) {
    LogResult(0, LogManager::AotLog::Format("EditUser {0} ({1} ms)", userName, elapsed));
  } else {
    LogResult(2, LogManager::AotLog::Format("EditUser failed for {0} ({1} ms): {2}", userName, elapsed,
                                            ResultCodeName(outcome.Code)));
  }
  return outcome;
}

TavrinResult TavrinClient::DeleteUser(const std::string& userName) {
  const CommandText command{DiagTextId::TavrinClient_Log_Command_DeleteUser, std::nullopt, {FormatArg(userName)}};
  return Execute<TavrinResult>(std::make_shared<DeleteUserRequest>(userName),
                               {std::nullopt, kNoReplyFailed, kRaisedException}, &command);
}

TavrinResult TavrinClient::AssignUserToGroup(const std::string& userName, const std::string& group, bool remove) {
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_AssignUserToGroup, std::nullopt, {FormatArg(userName), FormatArg(group)}};
  // The same request serves both directions: remove goes with it to tell taking a user out of the
  // group from putting one in.
  return Execute<TavrinResult>(std::make_shared<AssignUserToGroupRequest>(userName, group, remove),
                               {std::nullopt, kNoReplyFailed, kRaisedException}, &command);
}

// ---- Repositories and branches ---------------------------------------------------------------

TavrinResult TavrinClient::CreateRepository(const std::string& repository) {
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_CreateRepository, std::nullopt, {FormatArg(repository)}};
  // Unlike the user operations above, this asks for a link first and returns UserNotLoggedIn
  // without one. The other two codes match the shared pair.
  return Execute<TavrinResult>(std::make_shared<CreateRepositoryRequest>(repository),
                               {ResultCode::UserNotLoggedIn, ResultCode::Failed, ResultCode::Exception}, &command);
}

TavrinResult TavrinClient::CreateBranch(const std::string& repository, const std::string& parentBranch,
                                        const std::string& newBranch, std::uint64_t clid) {
  // Logs the repository, the new branch and the change list it starts from; the parent branch is
  // found only in the request.
  const CommandText command{DiagTextId::TavrinClient_Log_Command_CreateBranchAtCL,
                            std::nullopt,
                            {FormatArg(repository), FormatArg(newBranch), FormatArg(clid)}};
  return Execute<TavrinResult>(std::make_shared<CreateBranchRequest>(repository, parentBranch, newBranch, clid),
                               {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Failed}, &command);
}

TavrinResult TavrinClient::DeleteBranch(const std::string& repository, const std::string& branch) {
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_DeleteBranch, std::nullopt, {FormatArg(repository), FormatArg(branch)}};
  // A missing reply gives Failed here but Timeout when a branch is created, so callers handling
  // both must expect either code.
  return Execute<TavrinResult>(std::make_shared<DeleteRepositoryBranchRequest>(repository, branch),
                               {ResultCode::UserNotLoggedIn, ResultCode::Failed, ResultCode::Exception}, &command);
}

}  // namespace tavrin
