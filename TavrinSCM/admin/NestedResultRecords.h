#pragma once
// Result records that carry shared records (change lists, attachments, transfer segments). Like
// every result, their own members are written before the TavrinResult members. The server and
// repository information results are in TavrinSCM/admin/ServerQueries.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Json/JsonContract.h"
#include "Common/Json/JsonTypes.h"
#include "Common/files/FileStreamBlock.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/repository/ChangeList.h"

namespace tavrin {

// The change lists of a branch after a given CLID. Change lists compare by identity only, so this
// record and those nesting it have no equality.
struct RequestChangeListsResult : TavrinResult {
  std::optional<ChangeListArray> ChangeLists;
  std::int32_t HigherCLID = 0;  // the newest change list the reader may be given
  // Answered to a reader that sent SettledCLID: its new settled point, once it holds this page.
  std::optional<std::uint64_t> SettledCLID;

  RequestChangeListsResult() = default;
  explicit RequestChangeListsResult(ResultCode code) : TavrinResult(code) {}
  RequestChangeListsResult(ResultCode code, std::optional<ChangeListArray> changeLists, std::int32_t higherCLID)
      : TavrinResult(code), ChangeLists(std::move(changeLists)), HigherCLID(higherCLID) {}
};
TAVRIN_JSON_CONTRACT(RequestChangeListsResult);

struct RefreshWorkspaceRepositoryBranchResult : TavrinResult {
  std::optional<RequestChangeListsResult> ChangeLists;
  std::optional<RequestFileOpsResult> FileOperations;
  std::uint64_t FileOpsTimeStamp = 0;
  bool HasMoreChangeLists = false;

  RefreshWorkspaceRepositoryBranchResult() = default;
  explicit RefreshWorkspaceRepositoryBranchResult(ResultCode code) : TavrinResult(code) {}
};
TAVRIN_JSON_CONTRACT(RefreshWorkspaceRepositoryBranchResult);

struct RefreshWorkspaceResult : TavrinResult {
  std::optional<std::vector<RefreshWorkspaceRepositoryBranchResult>> RepositoryBranches =
      std::vector<RefreshWorkspaceRepositoryBranchResult>();
  std::uint64_t StashTimeStamp = 0;
  bool StashesChanged = false;
  std::optional<TavrinResult> StashResult = TavrinResult(ResultCode::Ok);
  std::optional<StringList> StashGUIDs = StringList();
  std::optional<StringList> StashesAsJson = StringList();

  RefreshWorkspaceResult() = default;
  explicit RefreshWorkspaceResult(ResultCode code) : TavrinResult(code) {}
};
TAVRIN_JSON_CONTRACT(RefreshWorkspaceResult);

using ChangeListAttachmentsByCLID = OrderedMap<std::uint64_t, std::optional<ChangeListAttachmentList>>;

struct RequestChangeListAttachmentsResult : TavrinResult {
  std::optional<ChangeListAttachmentsByCLID> Attachments = ChangeListAttachmentsByCLID();

  RequestChangeListAttachmentsResult() = default;
  explicit RequestChangeListAttachmentsResult(ResultCode code) : TavrinResult(code) {}
  RequestChangeListAttachmentsResult(ResultCode code, std::optional<ChangeListAttachmentsByCLID> attachments)
      : TavrinResult(code), Attachments(std::move(attachments)) {}
};
TAVRIN_JSON_CONTRACT(RequestChangeListAttachmentsResult);

struct RequestStashAttachmentsResult : TavrinResult {
  std::optional<ChangeListAttachmentMetadata> Attachments = ChangeListAttachmentMetadata();

  RequestStashAttachmentsResult() = default;
  explicit RequestStashAttachmentsResult(ResultCode code) : TavrinResult(code) {}
  // A null argument keeps the empty map.
  RequestStashAttachmentsResult(ResultCode code, std::optional<ChangeListAttachmentMetadata> attachments)
      : TavrinResult(code) {
    if (attachments) Attachments = std::move(attachments);
  }
};
TAVRIN_JSON_CONTRACT(RequestStashAttachmentsResult);

struct PullFileTransferBlockResult : TavrinResult {
  std::int64_t BlockId = 0;
  std::optional<FileStreamBlock::SegmentList> Segments = FileStreamBlock::SegmentList();
  float WaitForFSProgress = 0;  // with FileTransferWaitForFS: the file server's own progress, 0 to 1
  bool EndSession = false;

  PullFileTransferBlockResult() = default;
  explicit PullFileTransferBlockResult(ResultCode code) : TavrinResult(code) {}
  PullFileTransferBlockResult(ResultCode code, std::int64_t blockId,
                              std::optional<FileStreamBlock::SegmentList> segments, bool endSession)
      : TavrinResult(code), BlockId(blockId), Segments(std::move(segments)), EndSession(endSession) {}
};
TAVRIN_JSON_CONTRACT(PullFileTransferBlockResult);

}  // namespace tavrin
