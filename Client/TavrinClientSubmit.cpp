// TavrinClient operations of a submission: the submit itself and the query of its progress.
#include "Client/TavrinClient.h"
#include "Client/TavrinClientExecute.h"
#include "Common/text/Text.h"

namespace tavrin {

// Submits file operations to a branch and asks how a submission is getting on. The submit sends
// the whole list in one request and, if it fails, logs the errors of the single files from the
// result. Progress is a separate query by contract id, which makes one request and returns;
// repeating it is up to the caller.
SubmitFileOpsResult TavrinClient::SubmitFileOperations(const std::string& workspace, const std::string& repository,
                                                       const std::string& branch, const std::string& description,
                                                       const std::vector<FileOperationSubmitInfo>& operations) {
  const CommandText command{DiagTextId::TavrinClient_Log_Command_SubmitFileOperationsOps,
                            std::nullopt,
                            {FormatArg(repository), FormatArg(branch), FormatArg(operations.size())}};
  // The request takes repository, branch and then workspace, while this method takes the workspace
  // first. All are strings, so a wrong order would compile. The operations are copied into the
  // request's own list.
  SubmitFileOpsResult outcome = Execute<SubmitFileOpsResult>(
      std::make_shared<SubmitFileOperationsRequest>(repository, branch, workspace, description,
                                                    FileOperationSubmitInfoList(operations)),
      {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Exception}, &command);
  // Both tests are needed: a failure without a reply may carry no list, and a successful result
  // gets no error lines.
  if (outcome.Code != ResultCode::Ok && outcome.Errors) {
    for (const FileOperationError& error : *outcome.Errors) {
      LogResult(2, Text::Diag(DiagTextId::TavrinClient_Log_Message, ResultCodeName(error.ErrorCode),
                              error.File.value_or("")));
    }
  }
  return outcome;
}

QuerySubmitProgressResult TavrinClient::QuerySubmissionProgress(const std::string& repository,
                                                                const std::string& branch, std::uint64_t contractId) {
  const CommandText command{DiagTextId::TavrinClient_Log_Command_QuerySubmissionProgressContractId,
                            std::nullopt,
                            {FormatArg(repository), FormatArg(branch), FormatArg(contractId)}};
  // A late reply gives Timeout, which says nothing about the submission itself.
  return Execute<QuerySubmitProgressResult>(
      std::make_shared<QuerySubmitProgressRequest>(repository, branch, contractId),
      {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Exception}, &command);
}

}  // namespace tavrin
