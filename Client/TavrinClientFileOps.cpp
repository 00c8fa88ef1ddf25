// TavrinClient operations on the pending file operations of a branch.
#include "Client/TavrinClient.h"
#include "Client/TavrinClientExecute.h"
#include "Common/Json/JsonUtils.h"
#include "Common/text/Text.h"
#include "TavrinSCM/NameComparison.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/repository/BranchRequests.h"
#include "TavrinSCM/repository/FileOperation.h"

namespace tavrin {

namespace {
// Used as the first outcome code of each operation below, the one Execute returns when there is no
// connection object.
constexpr ResultCode kNotLoggedIn = ResultCode::UserNotLoggedIn;
}  // namespace

// The reply goes through the specialised ConvertResult, which is stricter than the general one: an
// Ok reply of another type counts as no reply and so comes back as Timeout. The time stamp is sent
// but not logged.
QueryFileOpsChangedResult TavrinClient::QueryFileOpsChanged(const std::string& repository, const std::string& branch,
                                                            std::uint64_t timeStamp) {
  const CommandText command{DiagTextId::TavrinClient_Log_Command_QueryFileOpsChanged,
                            std::nullopt,
                            {FormatArg(repository), FormatArg(branch)}};
  return Execute<QueryFileOpsChangedResult>(std::make_shared<QueryFileOpsChangedRequest>(repository, branch, timeStamp),
                                            {kNotLoggedIn, ResultCode::Timeout, ResultCode::Failed}, &command);
}

// knownIds goes into the request but not into the log line. RevertWorkspaceFileOps passes an empty
// list here.
RequestFileOpsResult TavrinClient::RequestFileOps(const std::string& repository, const std::string& branch,
                                                  const std::vector<std::uint64_t>& knownIds) {
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_RequestFileOps, std::nullopt, {FormatArg(repository), FormatArg(branch)}};
  return Execute<RequestFileOpsResult>(std::make_shared<RequestFileOpsRequest>(repository, branch, knownIds),
                                       {kNotLoggedIn, ResultCode::Timeout, ResultCode::Failed}, &command);
}

// A refusal of single files arrives as a code other than Ok plus a list of errors. The result is
// held back until those are logged, then returned unchanged.
FileOpResult TavrinClient::FileOp(const std::string& repository, const std::string& branch,
                                  const FileOperationList& operations) {
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_FileOp, std::nullopt, {FormatArg(repository), FormatArg(branch)}};
  FileOpResult outcome = Execute<FileOpResult>(std::make_shared<FileOpRequest>(repository, branch, operations.FileOps),
                                               {kNotLoggedIn, ResultCode::Timeout, ResultCode::Failed}, &command);
  // One line per refused file, after the command line.
  if (outcome.Code != ResultCode::Ok && outcome.Errors) {
    // Two refused files give two lines, each with its own error code, which may differ from the
    // code of the whole result.
    for (const FileOperationError& error : *outcome.Errors) {
      LogResult(2, Text::Diag(DiagTextId::TavrinClient_Log_Message, ResultCodeName(error.ErrorCode),
                              error.File.value_or("")));
    }
  }
  return outcome;
}

// The log line names the repository and branch but not the operation ids.
TavrinResult TavrinClient::DeleteFileOp(const std::string& repository, const std::string& branch,
                                        const std::vector<std::uint64_t>& operationIds) {
  const CommandText command{
      DiagTextId::TavrinClient_Log_Command_DeleteFileOp, std::nullopt, {FormatArg(repository), FormatArg(branch)}};
  return Execute<TavrinResult>(std::make_shared<DeleteFileOpRequest>(repository, branch, operationIds),
                               {kNotLoggedIn, ResultCode::Timeout, ResultCode::Failed}, &command);
}

// Works in two round trips: it lists the branch's operations, picks those of the given user and
// workspace, and submits a revert for each. Operations added between the two requests are not
// covered.
FileOpResult TavrinClient::RevertWorkspaceFileOps(const std::string& repository, const std::string& branch,
                                                  const std::string& user, const std::string& workspace,
                                                  std::size_t& closed) {
  // Cleared first so that every early return leaves the caller with zero.
  closed = 0;
  RequestFileOpsResult listed = RequestFileOps(repository, branch, {});
  // Only the code is carried over from a failed listing, and no revert is sent.
  if (listed.Code != ResultCode::Ok) return FileOpResult(listed.Code);
  FileOperationList reverts;
  for (const std::string& text : listed.JsonFileOps.value_or(StringList())) {
    // Each entry is a JSON text of its own, so one that yields no operation is skipped without
    // stopping the rest. The workspace must match exactly but the user ignores case: for user
    // "ann" and workspace "Main", an entry with "Ann" and "Main" is taken, one with "ann" and
    // "main" is not.
    const auto operation = Utils::DeserializeFromJsonString<FileOperation>(text);
    if (!operation || !operation->U || !operation->W || *operation->W != workspace ||
        !NameComparison::EqualsIgnoreCase(*operation->U, user))
      continue;
    reverts.FileOps->push_back(std::make_shared<FileOperation>(operation->Repo, operation->B, operation->RL,
                                                               operation->W, operation->F, operation->RUID, "revert",
                                                               operation->R));
  }
  // With nothing to revert, no second request is sent.
  if (reverts.FileOps->empty()) return FileOpResult();
  FileOpResult answer = FileOp(repository, branch, reverts);
  // Counts the ids the server returned, not the reverts sent: three reverts answered with two ids
  // set closed to 2, and an Ok answer without a list leaves 0.
  if (answer.Code == ResultCode::Ok) closed = answer.FileOpIDsToRemove.value_or(UInt64List()).size();
  return answer;
}

}  // namespace tavrin
