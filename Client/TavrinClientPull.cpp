// TavrinClient operations that read a branch: folder listings, pages of change lists, and the pull
// contracts through which file revisions are fetched from a file server.
#include "Client/TavrinClient.h"
#include "Client/TavrinClientExecute.h"
#include "TavrinSCM/admin/NestedResultRecords.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"

namespace tavrin {

// Reads a branch through single requests: a folder's listing by its uid, change lists from a
// starting id, or a contract for pulling chosen file revisions. Each method makes its command text
// from the repository, the branch and one number, then passes it with the request to Execute.
// Without a link all three give UserNotLoggedIn.
GetDirectoryInfoResult TavrinClient::GetFolderInfo(const std::string& repository, const std::string& branch,
                                                   std::uint64_t directoryUid) {
  const CommandText command{DiagTextId::TavrinClient_Log_Command_GetFolderInfo,
                            std::nullopt,
                            {FormatArg(repository), FormatArg(branch), FormatArg(directoryUid)}};
  // No reply and an exception both give Failed, so unlike the two methods below this one never
  // reports a Timeout of its own.
  return Execute<GetDirectoryInfoResult>(std::make_shared<GetDirectoryInfoRequest>(repository, branch, directoryUid),
                                         {ResultCode::UserNotLoggedIn, ResultCode::Failed, ResultCode::Failed},
                                         &command);
}

RequestChangeListsResult TavrinClient::RequestChangeLists(const std::string& repository, const std::string& branch,
                                                          std::uint64_t startClid,
                                                          std::optional<std::uint64_t> settledClid) {
  const CommandText command{DiagTextId::TavrinClient_Log_Command_RequestChangeListsCL,
                            std::nullopt,
                            {FormatArg(repository), FormatArg(branch), FormatArg(startClid)}};
  auto request = std::make_shared<RequestChangeListsRequest>(repository, branch, startClid);
  // Set after construction, since the constructor call takes just the first three values. A null
  // settledClid is passed on as null, and the log text leaves it out either way.
  request->SettledCLID = settledClid;
  return Execute<RequestChangeListsResult>(
      std::move(request), {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Failed}, &command);
}

RequestPullFilesResult TavrinClient::RequestPullFiles(const std::string& repository, const std::string& branch,
                                                      const std::string& fileServerName,
                                                      OrderedMap<std::uint64_t, std::uint32_t> filesAndRevisions) {
  // Must be built before the request, which moves the map away: the size is read here while the
  // map is still whole. For three files the text gets the number 3, not their ids.
  const CommandText command{DiagTextId::TavrinClient_Log_Command_RequestPullFilesFiles,
                            std::nullopt,
                            {FormatArg(repository), FormatArg(branch), FormatArg(filesAndRevisions.size())}};
  // The map was taken by value, so moving it on spares a second copy and leaves a caller's own map
  // alone unless it was moved in. An exception keeps its own code here instead of becoming Failed.
  return Execute<RequestPullFilesResult>(
      std::make_shared<RequestPullFilesRequest>(repository, branch, fileServerName, std::move(filesAndRevisions)),
      {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Exception}, &command);
}

}  // namespace tavrin
