// TavrinClient operations on the server's stashes: storing, following, editing and deleting them,
// fetching their files, and their attachments.
#include "Client/TavrinClient.h"
#include "Client/TavrinClientExecute.h"
#include "Common/text/Text.h"
#include "TavrinSCM/admin/NestedResultRecords.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"

namespace tavrin {

// Stores, follows, edits, deletes and fetches stashes and their attachments, one request for each
// call, and returns what Execute gives back. All methods ask for a link and return UserNotLoggedIn
// without one. Storing a stash goes a step further and logs the errors of single files found in
// the result. Progress and transfer completion are tied to a submission by a contract id alone,
// with no repository or branch, while the other operations on a given stash use its id.
SubmitFileOpsResult TavrinClient::SubmitStash(const StashChangeList& stash, bool replaceExistingStash) {
  // The request gets its own copy of the stash in a shared pointer, so the caller's object is
  // neither changed nor kept alive by it. The null command means Execute is given no text for this
  // call.
  SubmitFileOpsResult outcome = Execute<SubmitFileOpsResult>(
      std::make_shared<SubmitStashRequest>(std::make_shared<StashChangeList>(stash), replaceExistingStash),
      {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Exception}, nullptr);
  // Errors may be null even on failure, for instance when the call got no reply, so it is tested
  // before the loop. Errors that come with an Ok result are returned but not logged.
  if (outcome.Code != ResultCode::Ok && outcome.Errors) {
    for (const FileOperationError& error : *outcome.Errors) {
      // Writes one line for each failed file, so two errors give two lines at level 2. An error
      // without a file name is written with an empty one.
      LogResult(2, Text::Diag(DiagTextId::TavrinClient_Log_Message, ResultCodeName(error.ErrorCode),
                              error.File.value_or("")));
    }
  }
  return outcome;
}

TavrinResult TavrinClient::EditStash(const std::string& stashGuid, const std::optional<std::string>& description,
                                     const std::vector<std::int32_t>& owners,
                                     const std::vector<std::int32_t>& viewers) {
  // Passes owners and viewers side by side as lists of the same type; swapping them would compile
  // and exchange the two roles. No command text is given for this call either.
  return Execute<TavrinResult>(std::make_shared<EditStashRequest>(stashGuid, description, owners, viewers),
                               {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Exception}, nullptr);
}

QuerySubmitProgressResult TavrinClient::QueryStashSubmissionProgress(std::uint64_t contractId) {
  // The contract id is all that names the submission here, whereas the query for a branch
  // submission also needs its repository and branch.
  const CommandText command{DiagTextId::TavrinClient_Log_Command_QueryStashSubmissionProgressContractId,
                            std::nullopt,
                            {FormatArg(contractId)}};
  return Execute<QuerySubmitProgressResult>(std::make_shared<QuerySubmitStashProgressRequest>(contractId),
                                            {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Exception},
                                            &command);
}

QueryStashChangedResult TavrinClient::QueryStashChanged(std::uint64_t timeStamp) {
  // Has no arguments: the time stamp that the question depends on is in the request and not in the
  // log text.
  const CommandText command{DiagTextId::TavrinClient_Log_Command_QueryStashChanged, std::nullopt, {}};
  return Execute<QueryStashChangedResult>(std::make_shared<QueryStashChangedRequest>(timeStamp),
                                          {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Failed},
                                          &command);
}

QueryStashResult TavrinClient::QueryStash(const std::vector<std::string>& stashGuids) {
  const CommandText command{DiagTextId::TavrinClient_Log_Command_QueryStash, std::nullopt, {}};
  // The request takes a list of nullable strings, so the ids are copied into one. Each entry holds
  // a value, even if it is an empty string, and an empty input gives an empty list that is still
  // sent.
  std::vector<std::optional<std::string>> guids(stashGuids.begin(), stashGuids.end());
  return Execute<QueryStashResult>(std::make_shared<QueryStashRequest>(std::move(guids)),
                                   {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Failed}, &command);
}

TavrinResult TavrinClient::DeleteStash(const std::string& stashGuid) {
  const CommandText command{DiagTextId::TavrinClient_Log_Command_DeleteStash, std::nullopt, {FormatArg(stashGuid)}};
  return Execute<TavrinResult>(std::make_shared<DeleteStashRequest>(stashGuid),
                               {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Failed}, &command);
}

// Counterpart of FileTransferContractCompletion for stashes. resultCode is the outcome of the
// transfer being reported, not of this call, and the digests may be null. A report that gets no
// reply returns Failed, the same as one that raised an exception.
TavrinResult TavrinClient::StashFileTransferContractCompletion(std::uint64_t contractId,
                                                               const std::optional<std::string>& stashId,
                                                               ResultCode resultCode,
                                                               const std::optional<FileDigestMap>& md5s) {
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_StashFileTransferContractCompletion, std::nullopt, {FormatArg(contractId)}};
  return Execute<TavrinResult>(
      std::make_shared<StashFileTransferContractCompletionRequest>(contractId, stashId, resultCode, md5s),
      {ResultCode::UserNotLoggedIn, ResultCode::Failed, ResultCode::Failed}, &command);
}

RequestPullFilesResult TavrinClient::RequestPullStashFiles(const std::string& stashId,
                                                           const std::string& stashRevisionId,
                                                           const std::vector<std::uint64_t>& wuids) {
  // Returns the same kind of result as pulling files from a branch, but picks the files by uid
  // within one revision of the stash. The two leading strings are the stash and its revision, in
  // that order.
  return Execute<RequestPullFilesResult>(
      std::make_shared<RequestPullStashFilesRequest>(stashId, stashRevisionId, wuids),
      {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Exception}, nullptr);
}

RequestStashAttachmentsResult TavrinClient::RequestStashAttachments(const std::string& stashGuid) {
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_RequestStashAttachments, std::nullopt, {FormatArg(stashGuid)}};
  return Execute<RequestStashAttachmentsResult>(std::make_shared<RequestStashAttachmentsRequest>(stashGuid),
                                                {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Failed},
                                                &command);
}

SubmitStashAttachmentResult TavrinClient::SubmitStashAttachment(const std::string& stashGuid,
                                                                const std::optional<std::string>& key,
                                                                const std::string& originalFilename,
                                                                std::int64_t size) {
  // Names only the stash. The key, which may be null here, the file name and the size are in the
  // request; this call sends the size and no content.
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_SubmitStashAttachment, std::nullopt, {FormatArg(stashGuid)}};
  return Execute<SubmitStashAttachmentResult>(
      std::make_shared<SubmitStashAttachmentRequest>(stashGuid, key, originalFilename, size),
      {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Failed}, &command);
}

// Unlike the submit above, the key must be given, since it selects the attachment within the
// stash. An exception gives Failed here, but Exception when pulling a stash's files.
RequestPullFilesResult TavrinClient::RequestPullStashAttachment(const std::string& stashGuid, const std::string& key) {
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_RequestPullStashAttachment, std::nullopt, {FormatArg(stashGuid)}};
  return Execute<RequestPullFilesResult>(std::make_shared<RequestPullStashAttachmentRequest>(stashGuid, key),
                                         {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Failed},
                                         &command);
}

TavrinResult TavrinClient::DeleteStashAttachment(const std::string& stashGuid, const std::string& key) {
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_DeleteStashAttachment, std::nullopt, {FormatArg(stashGuid)}};
  // Takes the stash first and the key second; both are strings, so the compiler would not notice
  // an exchange.
  return Execute<TavrinResult>(std::make_shared<DeleteStashAttachmentRequest>(stashGuid, key),
                               {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Failed}, &command);
}

}  // namespace tavrin
