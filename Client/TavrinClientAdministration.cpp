// TavrinClient operations on repositories, access rules and repository maps, and the server
// information queries.
#include "Client/TavrinClient.h"
#include "Client/TavrinClientExecute.h"

namespace tavrin {

namespace {

// Access levels are written by their names in command lines.
FormatArg LevelArg(AccessLevel level) {
  // The argument carries both the level's name and its numeric value, the latter converted to a
  // 32-bit integer whatever type the enumeration is based on.
  return FormatArg::Enum(AccessLevelName(level), static_cast<std::int32_t>(level));
}

}  // namespace

// Shows the pattern the other operations here follow: build the log command, build the request,
// then let Execute send it and turn every way of failing into a result code. The call blocks until
// a reply arrives or sending fails, and a connection already marked as faulted returns
// ConnectionLost before anything is sent or logged.
TavrinResult TavrinClient::DeleteRepository(const std::string& repository) {
  // Execute receives this object by address and reads it only after the outcome is known, so it
  // has to stay alive for the whole call. A local is enough because Execute finishes with it
  // before returning.
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_DeleteRepository, std::nullopt, {FormatArg(repository)}};
  // The three codes stand for no connection object, no usable reply and an exception while sending
  // or reading, in that order. A reply that is a result keeps the server's own code instead, so
  // these apply only when the server gave no verdict.
  return Execute<TavrinResult>(std::make_shared<DeleteRepositoryRequest>(repository),
                               {ResultCode::UserNotLoggedIn, ResultCode::Failed, ResultCode::Exception}, &command);
}

// clearCurrentValue travels in the request but is not among the log arguments, so two calls that
// differ only in that flag log the same arguments.
TavrinResult TavrinClient::SetRepositoryAccess(const std::string& group, const std::string& repository,
                                               AccessLevel level, bool clearCurrentValue) {
  const CommandText command{DiagTextId::TavrinClient_Log_Command_SetRepositoryAccess,
                            std::nullopt,
                            {FormatArg(group), FormatArg(repository), LevelArg(level)}};
  return Execute<TavrinResult>(
      std::make_shared<SetRepositoryAccessRequest>(group, repository, level, clearCurrentValue),
      {ResultCode::UserNotLoggedIn, ResultCode::Failed, ResultCode::Exception}, &command);
}

// Works as SetRepositoryAccess does, with the branch added to both the request and the log
// arguments. The argument order, group, repository, branch, level, has to fit the text behind the
// diagnostic id.
TavrinResult TavrinClient::SetBranchAccess(const std::string& group, const std::string& repository,
                                           const std::string& branch, AccessLevel level, bool clearCurrentValue) {
  const CommandText command{DiagTextId::TavrinClient_Log_Command_SetBranchAccess,
                            std::nullopt,
                            {FormatArg(group), FormatArg(repository), FormatArg(branch), LevelArg(level)}};
  return Execute<TavrinResult>(
      std::make_shared<SetBranchAccessRequest>(group, repository, branch, level, clearCurrentValue),
      {ResultCode::UserNotLoggedIn, ResultCode::Failed, ResultCode::Exception}, &command);
}

// The folder is named by its numeric id rather than by a path, and the log line shows that same
// number. The request type speaks of a directory where the method and the log id speak of a
// folder.
TavrinResult TavrinClient::SetFolderAccess(const std::string& group, const std::string& repository,
                                           const std::string& branch, std::uint64_t directoryUid, AccessLevel level,
                                           bool clearCurrentValue) {
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_SetFolderAccess,
      std::nullopt,
      {FormatArg(group), FormatArg(repository), FormatArg(branch), FormatArg(directoryUid), LevelArg(level)}};
  return Execute<TavrinResult>(
      std::make_shared<SetDirectoryAccessRequest>(group, repository, branch, directoryUid, level, clearCurrentValue),
      {ResultCode::UserNotLoggedIn, ResultCode::Failed, ResultCode::Exception}, &command);
}

// Differs from SetFolderAccess in the request type and log id. Both ids are plain 64-bit integers,
// so the compiler will not notice a folder id passed here by mistake.
TavrinResult TavrinClient::SetFileAccess(const std::string& group, const std::string& repository,
                                         const std::string& branch, std::uint64_t fileUid, AccessLevel level,
                                         bool clearCurrentValue) {
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_SetFileAccess,
      std::nullopt,
      {FormatArg(group), FormatArg(repository), FormatArg(branch), FormatArg(fileUid), LevelArg(level)}};
  return Execute<TavrinResult>(
      std::make_shared<SetFileAccessRequest>(group, repository, branch, fileUid, level, clearCurrentValue),
      {ResultCode::UserNotLoggedIn, ResultCode::Failed, ResultCode::Exception}, &command);
}

// maximumRevisions is passed on without a range check, so a zero or negative value reaches the
// request unchanged.
TavrinResult TavrinClient::SetFileMaximumRevisions(const std::string& repository, const std::string& branch,
                                                   std::uint64_t fileUid, std::int32_t maximumRevisions,
                                                   bool clearCurrentValue) {
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_SetFileMaximumRevisions,
      std::nullopt,
      {FormatArg(repository), FormatArg(branch), FormatArg(fileUid), FormatArg(maximumRevisions)}};
  // This request is filled field by field, so a field added to it later must be set here too. That
  // has to happen before Execute, which takes the request as a pointer to const.
  auto request = std::make_shared<SetFileMaximumRevisionsRequest>();
  request->RepositoryName = repository;
  request->BranchName = branch;
  request->FUID = fileUid;
  request->MaximumRevisions = maximumRevisions;
  request->ClearCurrentValue = clearCurrentValue;
  // The move leaves the local pointer empty, so the request must not be touched after this call.
  return Execute<TavrinResult>(std::move(request),
                               {ResultCode::UserNotLoggedIn, ResultCode::Failed, ResultCode::Exception}, &command);
}

// Only the map's name is logged, while the whole map and the overwrite flag go into the request. A
// map without a name is still sent and appears in the log with an empty name.
TavrinResult TavrinClient::UploadRepositoryMap(const RepositoryMap& map, bool overwrite) {
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_UploadRepositoryMap, std::nullopt, {FormatArg(map.Name.value_or(""))}};
  auto request = std::make_shared<UploadRepositoryMapRequest>();
  request->RepositoryMap = map;
  request->Overwrite = overwrite;
  // Here a missing reply is reported as Timeout, unlike the access operations above, which report
  // Failed for it.
  return Execute<TavrinResult>(std::move(request),
                               {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Failed}, &command);
}

// Having no connection object gets no code of its own here: the empty first entry makes Execute
// use the last one. A missing link, a missing reply and an exception therefore all come back as
// Failed, and only a faulted connection stands apart as ConnectionLost.
GetServerInfoResult TavrinClient::GetServerInfo() {
  const CommandText command{DiagTextId::TavrinClient_Log_Command_GetServerInfo, std::nullopt, {}};
  return Execute<GetServerInfoResult>(std::make_shared<GetServerInfoRequest>(),
                                      {std::nullopt, ResultCode::Failed, ResultCode::Failed}, &command);
}

// Without a connection object this returns Failed, not UserNotLoggedIn, while a missing reply
// gives Timeout. A failure reply that is a plain result is converted with its code and message
// fields alone, so check Code before reading the repository data.
GetRepositoryInfoResult TavrinClient::GetRepositoryInfo(const std::string& repository) {
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_GetRepositoryInfo, std::nullopt, {FormatArg(repository)}};
  return Execute<GetRepositoryInfoResult>(std::make_shared<GetRepositoryInfoRequest>(repository),
                                          {std::nullopt, ResultCode::Timeout, ResultCode::Failed}, &command);
}

// Maps its failures exactly as GetRepositoryInfo does, so callers can handle the two alike.
GetRepositoryBranchInfoResult TavrinClient::GetRepositoryBranchInfo(const std::string& repository,
                                                                    const std::string& branch) {
  const CommandText command{DiagTextId::TavrinClient_Log_Command_GetRepositoryBranchInfo,
                            std::nullopt,
                            {FormatArg(repository), FormatArg(branch)}};
  return Execute<GetRepositoryBranchInfoResult>(std::make_shared<GetRepositoryBranchInfoRequest>(repository, branch),
                                                {std::nullopt, ResultCode::Timeout, ResultCode::Failed}, &command);
}

// The null command means no command line is logged, whatever the outcome. An exception during the
// request is still logged, because Execute writes that line itself.
AllocateServerIdResult TavrinClient::AllocateServerId() {
  return Execute<AllocateServerIdResult>(std::make_shared<AllocateServerIdRequest>(),
                                         {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Failed},
                                         nullptr);
}

// A missing connection object is reported as UserNotLoggedIn, unlike GetServerInfo, but a missing
// reply and an exception both end as Failed.
GetFSDatabaseResult TavrinClient::GetFSDatabase() {
  const CommandText command{DiagTextId::TavrinClient_Log_Command_GetFSDatabase, std::nullopt, {}};
  return Execute<GetFSDatabaseResult>(std::make_shared<GetFSDatabaseRequest>(),
                                      {ResultCode::UserNotLoggedIn, ResultCode::Failed, ResultCode::Failed}, &command);
}

}  // namespace tavrin
