// TavrinClient operations on file servers: their records and bindings, and the requests that file
// servers themselves send (registration, backup data, completion of a push).
#include "Client/TavrinClient.h"
#include "Client/TavrinClientExecute.h"

namespace tavrin {

// Manages the server's file server records and sends the requests a file server makes for itself.
// Each method packs its arguments into a request, builds a command text for the log and hands both
// to Execute, whose result goes back unchanged. The three braced codes are the results for calls
// that get no answer: for a missing link, for a missing reply and for a raised exception, in that
// order. The two methods that take an optional record refuse an empty one before they build or
// send anything.
TavrinResult TavrinClient::CreateFSInfo(const std::optional<FileServerInfo>& info, const std::string& password) {
  if (!info) return TavrinResult(ResultCode::InvalidParameters);
  // Has to stay below the check, because info is dereferenced here. A record without a name is
  // logged with an empty one, while the request carries the record as it was given. The password
  // goes into the request but not into this text.
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_CreateFileServerInfo, std::nullopt, {FormatArg(info->Name.value_or(""))}};
  return Execute<TavrinResult>(std::make_shared<CreateFSInfoRequest>(info, password),
                               {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Failed}, &command);
}

TavrinResult TavrinClient::UpdateFSInfo(const std::optional<FileServerInfo>& info) {
  if (!info) return TavrinResult(ResultCode::InvalidParameters);
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_UpdateFSInfo, std::nullopt, {FormatArg(info->Name.value_or(""))}};
  // With nullopt in first place there is no check for a link, unlike creating and deleting a
  // record; without a link the send itself fails.
  return Execute<TavrinResult>(std::make_shared<UpdateFSInfoRequest>(info),
                               {std::nullopt, ResultCode::Timeout, ResultCode::Failed}, &command);
}

TavrinResult TavrinClient::DeleteFSInfo(const std::string& fsName) {
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_DeleteFileServerInfo, std::nullopt, {FormatArg(fsName)}};
  return Execute<TavrinResult>(std::make_shared<DeleteFSInfoRequest>(fsName),
                               {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Failed}, &command);
}

TavrinResult TavrinClient::SetFSAccessToRepository(const std::string& fsName, const std::string& repository,
                                                   FileServerAccess access) {
  // The text shows the access level by name; the request takes the enum value.
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_SetFileServerAccessForRepositoryFileServerRepositoryAccess,
      std::nullopt,
      {FormatArg(fsName), FormatArg(repository), FormatArg(std::string(FileServerAccessName(access)))}};
  return Execute<TavrinResult>(std::make_shared<SetFSAccessToRepositoryRequest>(fsName, repository, access),
                               {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Failed}, &command);
}

RegisterFSResult TavrinClient::RegisterFS(const std::string& endpoint, const TavrinKey& key) {
  // Names the endpoint alone: the key travels in the request and stays out of the log text.
  const CommandText command{DiagTextId::TavrinClient_Log_Command_RegisterFS, std::nullopt, {FormatArg(endpoint)}};
  return Execute<RegisterFSResult>(std::make_shared<RegisterFSRequest>(endpoint, key),
                                   {std::nullopt, ResultCode::Timeout, ResultCode::Failed}, &command);
}

GetServerBackupDataResult TavrinClient::GetServerBackupData() {
  const CommandText command{DiagTextId::TavrinClient_Log_Command_GetServerBackupData, std::nullopt, {}};
  // A missing reply and a raised exception both come back as Failed, so a caller can't tell a slow
  // server from a broken call.
  return Execute<GetServerBackupDataResult>(std::make_shared<GetServerBackupDataRequest>(),
                                            {ResultCode::UserNotLoggedIn, ResultCode::Failed, ResultCode::Failed},
                                            &command);
}

// resultCode is part of the message and tells the server how the transfer went, whereas the
// returned result tells how sending this report went. A failed transfer can therefore be reported
// successfully.
TavrinResult TavrinClient::FileTransferContractCompletion(const std::string& repository, const std::string& branch,
                                                          std::uint64_t contractId,
                                                          const std::optional<std::string>& stashId,
                                                          ResultCode resultCode,
                                                          const std::optional<FileDigestMap>& md5s) {
  const CommandText command{DiagTextId::TavrinClient_Log_Command_FileTransferContractCompletion,
                            std::nullopt,
                            {FormatArg(repository), FormatArg(branch), FormatArg(contractId)}};
  return Execute<TavrinResult>(std::make_shared<FileTransferContractCompletionRequest>(repository, branch, contractId,
                                                                                       stashId, resultCode, md5s),
                               {ResultCode::UserNotLoggedIn, ResultCode::Failed, ResultCode::Failed}, &command);
}

}  // namespace tavrin
