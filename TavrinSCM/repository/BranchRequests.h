#pragma once
// Requests on the contents of a repository: branches, a branch's directories, change lists, open
// file operations, submits, change-list attachments, and the refresh of all of a workspace's
// linked branches in one call, with their results.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common/Json/JsonContract.h"
#include "Common/base/TavrinRequest.h"
#include "Common/base/TavrinResult.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/fileserver/TransferContracts.h"
#include "TavrinSCM/repository/ChangeList.h"
#include "TavrinSCM/repository/FileOperation.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"

namespace tavrin {

// ---------------------------------------------------------------------------------------------
// Branches

// Creates NewBranchName from BranchName at the change list CLID.
struct CreateBranchRequest : RepositoryRequest {
  std::optional<std::string> BranchName;  // the branch to start from (not checked)
  std::optional<std::string> NewBranchName;
  std::uint64_t CLID = 0;

  CreateBranchRequest() = default;
  CreateBranchRequest(std::optional<std::string> repositoryName, std::optional<std::string> branchName,
                      std::optional<std::string> newBranchName, std::uint64_t clid)
      : RepositoryRequest(std::move(repositoryName)),
        BranchName(std::move(branchName)),
        NewBranchName(std::move(newBranchName)),
        CLID(clid) {}

  eRequestType GetRequestType() const override { return eRequestType::CreateBranch; }
  bool Validate() const override;
};
TAVRIN_JSON_CONTRACT(CreateBranchRequest);

struct DeleteBranchRequest : RepositoryRequest {
  std::optional<std::string> BranchName;

  DeleteBranchRequest() = default;
  DeleteBranchRequest(std::optional<std::string> repositoryName, std::optional<std::string> branchName)
      : RepositoryRequest(std::move(repositoryName)), BranchName(std::move(branchName)) {}

  eRequestType GetRequestType() const override { return eRequestType::DeleteBranch; }
  bool Validate() const override;
};
TAVRIN_JSON_CONTRACT(DeleteBranchRequest);

// ---------------------------------------------------------------------------------------------
// Branch contents (valid when the repository and branch names are)

// Asks for the names of the sub-directories and files of one directory.
struct GetDirectoryInfoRequest : RepositoryBranchRequest {
  std::uint64_t DirectoryUID = 0;

  GetDirectoryInfoRequest() = default;
  GetDirectoryInfoRequest(std::optional<std::string> repositoryName, std::optional<std::string> branchName,
                          std::uint64_t directoryUID)
      : RepositoryBranchRequest(std::move(repositoryName), std::move(branchName)), DirectoryUID(directoryUID) {}

  eRequestType GetRequestType() const override { return eRequestType::GetDirectoryInfo; }
};
TAVRIN_JSON_CONTRACT(GetDirectoryInfoRequest);

// Asks for the branch's file-operation time stamp.
struct QueryFileOpsChangedRequest : RepositoryBranchRequest {
  std::uint64_t TimeStamp = 0;  // the caller's last known stamp (not read by the branch)

  QueryFileOpsChangedRequest() = default;
  QueryFileOpsChangedRequest(std::optional<std::string> repositoryName, std::optional<std::string> branchName,
                             std::uint64_t timeStamp)
      : RepositoryBranchRequest(std::move(repositoryName), std::move(branchName)), TimeStamp(timeStamp) {}

  eRequestType GetRequestType() const override { return eRequestType::QueryFileOpsChanged; }
};
TAVRIN_JSON_CONTRACT(QueryFileOpsChangedRequest);

// Asks for the branch's pending file operations, except those the caller holds.
struct RequestFileOpsRequest : RepositoryBranchRequest {
  std::optional<UInt64List> KnownIds;

  RequestFileOpsRequest() = default;
  RequestFileOpsRequest(std::optional<std::string> repositoryName, std::optional<std::string> branchName,
                        std::optional<UInt64List> knownIDs)
      : RepositoryBranchRequest(std::move(repositoryName), std::move(branchName)), KnownIds(std::move(knownIDs)) {}

  eRequestType GetRequestType() const override { return eRequestType::RequestFileOps; }
};
TAVRIN_JSON_CONTRACT(RequestFileOpsRequest);

using FileOperationSubmitInfoList = std::vector<FileOperationSubmitInfo>;

// Submits file operations of one workspace as a new change list.
struct SubmitFileOperationsRequest : RepositoryBranchRequest {
  std::optional<std::string> Workspace;
  std::optional<std::string> Description;
  std::optional<FileOperationSubmitInfoList> FileOperationsIDs;

  SubmitFileOperationsRequest() = default;
  SubmitFileOperationsRequest(std::optional<std::string> repositoryName, std::optional<std::string> branchName,
                              std::optional<std::string> workspace, std::optional<std::string> description,
                              std::optional<FileOperationSubmitInfoList> fileOperationsIDs)
      : RepositoryBranchRequest(std::move(repositoryName), std::move(branchName)),
        Workspace(std::move(workspace)),
        Description(std::move(description)),
        FileOperationsIDs(std::move(fileOperationsIDs)) {}

  eRequestType GetRequestType() const override { return eRequestType::SubmitFileOperations; }
  // Names valid, a valid workspace name and a valid description.
  bool Validate() const override;
};
TAVRIN_JSON_CONTRACT(SubmitFileOperationsRequest);

struct SubmitFileOpsResult : TavrinResult {
  std::optional<FileOperationErrorList> Errors;
  std::optional<FileServerPushContractRequest> FTContract;
  std::optional<UInt64List> IgnoredFileOpIds = UInt64List();
  std::uint64_t AssignedId = 0;  // the new change list, or the submitted stash's new id

  SubmitFileOpsResult() = default;
  explicit SubmitFileOpsResult(ResultCode code) : TavrinResult(code) {}
  SubmitFileOpsResult(ResultCode code, std::optional<UInt64List> ignoredFileOpIds)
      : TavrinResult(code), IgnoredFileOpIds(std::move(ignoredFileOpIds)) {}
  SubmitFileOpsResult(ResultCode code, std::optional<FileOperationErrorList> errors)
      : TavrinResult(code), Errors(std::move(errors)) {}
  SubmitFileOpsResult(ResultCode code, std::optional<UInt64List> ignoredFileOpIds,
                      std::optional<FileServerPushContractRequest> contract)
      : TavrinResult(code), FTContract(std::move(contract)), IgnoredFileOpIds(std::move(ignoredFileOpIds)) {}
};
TAVRIN_JSON_CONTRACT(SubmitFileOpsResult);

// Asks how a submission stands.
struct QuerySubmitProgressRequest : RepositoryBranchRequest {
  std::uint64_t ContractId = 0;  // the submission's push contract

  QuerySubmitProgressRequest() = default;
  QuerySubmitProgressRequest(std::optional<std::string> repositoryName, std::optional<std::string> branchName,
                             std::uint64_t contractId)
      : RepositoryBranchRequest(std::move(repositoryName), std::move(branchName)), ContractId(contractId) {}

  eRequestType GetRequestType() const override { return eRequestType::QuerySubmitProgress; }
};
TAVRIN_JSON_CONTRACT(QuerySubmitProgressRequest);

// Asks for the change lists after StartCLID (0: from the first).
//
// A reader that sends SettledCLID (it holds every change list at or below it, and those above it
// up to StartCLID that had landed when it read them) is given the change lists as they land,
// above an id still uploading too, and again the ones that landed since below StartCLID; without
// it, it sees only the change lists below the lowest id still uploading. Readers that do not know
// the member send none and read as before; servers that do not know it answer as they always did.
struct RequestChangeListsRequest : RepositoryBranchRequest {
  std::uint64_t StartCLID = 0;
  std::optional<std::uint64_t> SettledCLID;

  RequestChangeListsRequest() = default;
  RequestChangeListsRequest(std::optional<std::string> repositoryName, std::optional<std::string> branchName,
                            std::uint64_t startCLID)
      : RepositoryBranchRequest(std::move(repositoryName), std::move(branchName)), StartCLID(startCLID) {}

  eRequestType GetRequestType() const override { return eRequestType::RequestChangeLists; }
};
TAVRIN_JSON_CONTRACT(RequestChangeListsRequest);

// The refresh of one branch, built by the server from one entry of a RefreshWorkspaceRequest.
struct RefreshWorkspaceRepositoryBranchRequest : RepositoryBranchRequest {
  std::uint64_t StartCLID = 0;
  std::optional<std::uint64_t> SettledCLID;  // as in RequestChangeListsRequest
  std::uint64_t FileOpsTimeStamp = 0;
  std::optional<UInt64List> KnownFileOpIDs;

  RefreshWorkspaceRepositoryBranchRequest() = default;
  RefreshWorkspaceRepositoryBranchRequest(std::optional<std::string> repositoryName,
                                          std::optional<std::string> branchName, std::uint64_t startCLID,
                                          std::uint64_t fileOpsTimeStamp, std::optional<UInt64List> knownFileOpIDs)
      : RepositoryBranchRequest(std::move(repositoryName), std::move(branchName)),
        StartCLID(startCLID),
        FileOpsTimeStamp(fileOpsTimeStamp),
        KnownFileOpIDs(std::move(knownFileOpIDs)) {}

  eRequestType GetRequestType() const override { return eRequestType::RefreshWorkspaceRepositoryBranch; }
};
TAVRIN_JSON_CONTRACT(RefreshWorkspaceRepositoryBranchRequest);

using RefreshEntryList = std::vector<std::optional<WorkspaceRefreshRepositoryBranchRequestEntry>>;

// Refreshes all linked branches of a workspace and the server's stashes in one call.
struct RefreshWorkspaceRequest : TavrinRequest {
  std::optional<RefreshEntryList> RepositoryBranches = RefreshEntryList();
  std::uint64_t StashTimeStamp = 0;

  RefreshWorkspaceRequest() = default;

  eRequestType GetRequestType() const override { return eRequestType::RefreshWorkspace; }
  // The list present (it may be empty) and every entry present and valid.
  bool Validate() const override;
};
TAVRIN_JSON_CONTRACT(RefreshWorkspaceRequest);

// ---------------------------------------------------------------------------------------------
// Change-list attachments

struct RequestChangeListAttachmentsRequest : RepositoryBranchRequest {
  std::optional<UInt64List> CLIDs;

  RequestChangeListAttachmentsRequest() = default;
  RequestChangeListAttachmentsRequest(std::optional<std::string> repositoryName, std::optional<std::string> branchName,
                                      std::optional<UInt64List> clids)
      : RepositoryBranchRequest(std::move(repositoryName), std::move(branchName)), CLIDs(std::move(clids)) {}

  eRequestType GetRequestType() const override { return eRequestType::RequestChangeListAttachments; }
  // Names valid; CLIDs present and not empty.
  bool Validate() const override;
};
TAVRIN_JSON_CONTRACT(RequestChangeListAttachmentsRequest);

// Asks which change lists' attachments changed since a time stamp.
struct QueryChangeListAttachmentsChangedRequest : RepositoryBranchRequest {
  std::uint64_t TimeStamp = 0;

  QueryChangeListAttachmentsChangedRequest() = default;
  QueryChangeListAttachmentsChangedRequest(std::optional<std::string> repositoryName,
                                           std::optional<std::string> branchName, std::uint64_t timeStamp)
      : RepositoryBranchRequest(std::move(repositoryName), std::move(branchName)), TimeStamp(timeStamp) {}

  eRequestType GetRequestType() const override { return eRequestType::QueryChangeListAttachmentsChanged; }
};
TAVRIN_JSON_CONTRACT(QueryChangeListAttachmentsChangedRequest);

// Announces one attachment file of a change list; the key of a change-list attachment is its file
// name in lower case.
struct SubmitChangeListAttachmentRequest : RepositoryBranchRequest {
  std::uint64_t CLID = 0;
  std::optional<std::string> Key;
  std::optional<std::string> OriginalFilename;
  std::int64_t Size = 0;

  SubmitChangeListAttachmentRequest() = default;
  // A blank key is replaced by the file name trimmed and lower-cased ("" without a file name).
  SubmitChangeListAttachmentRequest(std::optional<std::string> repositoryName, std::optional<std::string> branchName,
                                    std::uint64_t clid, std::optional<std::string> key,
                                    std::optional<std::string> originalFilename, std::int64_t size);

  eRequestType GetRequestType() const override { return eRequestType::SubmitChangeListAttachment; }
  // Names valid, CLID not 0; key and file name (trimmed, lower-cased) not blank and equal; a
  // valid attachment key; a file name of 1 to 256 characters; Size not negative.
  bool Validate() const override;
};
TAVRIN_JSON_CONTRACT(SubmitChangeListAttachmentRequest);

struct SubmitChangeListAttachmentResult : TavrinResult {
  std::optional<FileServerPushContractRequest> FTContract;

  SubmitChangeListAttachmentResult() = default;
  explicit SubmitChangeListAttachmentResult(ResultCode code) : TavrinResult(code) {}
  SubmitChangeListAttachmentResult(ResultCode code, std::optional<FileServerPushContractRequest> contract)
      : TavrinResult(code), FTContract(std::move(contract)) {}
};
TAVRIN_JSON_CONTRACT(SubmitChangeListAttachmentResult);

// Asks for a pull contract for one change-list attachment.
struct RequestPullChangeListAttachmentRequest : RepositoryBranchRequest {
  std::uint64_t CLID = 0;
  std::optional<std::string> Key;

  RequestPullChangeListAttachmentRequest() = default;
  RequestPullChangeListAttachmentRequest(std::optional<std::string> repositoryName,
                                         std::optional<std::string> branchName, std::uint64_t clid,
                                         std::optional<std::string> key)
      : RepositoryBranchRequest(std::move(repositoryName), std::move(branchName)), CLID(clid), Key(std::move(key)) {}

  eRequestType GetRequestType() const override { return eRequestType::RequestPullChangeListAttachment; }
  // Names valid, CLID not 0, a valid attachment key.
  bool Validate() const override;
};
TAVRIN_JSON_CONTRACT(RequestPullChangeListAttachmentRequest);

struct DeleteChangeListAttachmentRequest : RepositoryBranchRequest {
  std::uint64_t CLID = 0;
  std::optional<std::string> Key;

  DeleteChangeListAttachmentRequest() = default;
  DeleteChangeListAttachmentRequest(std::optional<std::string> repositoryName, std::optional<std::string> branchName,
                                    std::uint64_t clid, std::optional<std::string> key)
      : RepositoryBranchRequest(std::move(repositoryName), std::move(branchName)), CLID(clid), Key(std::move(key)) {}

  eRequestType GetRequestType() const override { return eRequestType::DeleteChangeListAttachment; }
  // Names valid, CLID not 0, a valid attachment key.
  bool Validate() const override;
};
TAVRIN_JSON_CONTRACT(DeleteChangeListAttachmentRequest);

}  // namespace tavrin
