// TavrinClient operations on the attachments of submitted change lists: listing them, following
// their changes, uploading, fetching and deleting one.
#include "Client/TavrinClient.h"
#include "Client/TavrinClientExecute.h"
#include "TavrinSCM/admin/NestedResultRecords.h"

namespace tavrin {

// None of the attachment operations passes a command, so their calls leave no command line in the
// log and callers learn the outcome from the result alone. An empty clids list is not caught here
// and goes out as an empty list.
RequestChangeListAttachmentsResult TavrinClient::RequestChangeListAttachments(const std::string& repository,
                                                                              const std::string& branch,
                                                                              const std::vector<std::uint64_t>& clids) {
  // The ids are rebuilt as a UInt64List because the request takes that type rather than the
  // vector.
  return Execute<RequestChangeListAttachmentsResult>(
      std::make_shared<RequestChangeListAttachmentsRequest>(repository, branch, UInt64List(clids.begin(), clids.end())),
      {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Exception}, nullptr);
}

// The client keeps no time stamp between calls, so the caller has to hold the value and pass it in
// each time.
QueryChangeListAttachmentsChangedResult TavrinClient::QueryChangeListAttachmentsChanged(const std::string& repository,
                                                                                        const std::string& branch,
                                                                                        std::uint64_t timeStamp) {
  return Execute<QueryChangeListAttachmentsChangedResult>(
      std::make_shared<QueryChangeListAttachmentsChangedRequest>(repository, branch, timeStamp),
      {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Exception}, nullptr);
}

// The request describes the file by name and size only. No content is read or sent here, and the
// size is not compared with any file, so it must already be right when passed in.
SubmitChangeListAttachmentResult TavrinClient::SubmitChangeListAttachment(const std::string& repository,
                                                                          const std::string& branch, std::uint64_t clid,
                                                                          const std::string& fileName,
                                                                          std::int64_t size) {
  // A blank key is made from the file name by the request itself.
  return Execute<SubmitChangeListAttachmentResult>(
      std::make_shared<SubmitChangeListAttachmentRequest>(repository, branch, clid, std::nullopt, fileName, size),
      {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Exception}, nullptr);
}

// The reply is expected as a RequestPullFilesResult, not as a type specific to attachments. If the
// server answers with a plain failure result, only its code and message fields are filled in.
RequestPullFilesResult TavrinClient::RequestPullChangeListAttachment(const std::string& repository,
                                                                     const std::string& branch, std::uint64_t clid,
                                                                     const std::string& key) {
  return Execute<RequestPullFilesResult>(
      std::make_shared<RequestPullChangeListAttachmentRequest>(repository, branch, clid, key),
      {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Exception}, nullptr);
}

// The expected type is the base result, so any richer result the server sends is cut down to its
// base fields. Timeout means that no usable reply came, which does not prove the attachment still
// exists.
TavrinResult TavrinClient::DeleteChangeListAttachment(const std::string& repository, const std::string& branch,
                                                      std::uint64_t clid, const std::string& key) {
  return Execute<TavrinResult>(std::make_shared<DeleteChangeListAttachmentRequest>(repository, branch, clid, key),
                               {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Exception}, nullptr);
}

}  // namespace tavrin
