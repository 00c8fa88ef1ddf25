#pragma once
// Pending file operations (opened, not yet submitted), the records that carry them, and the
// requests that open and close them on a branch.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Json/JsonContract.h"
#include "Common/base/TavrinRequest.h"
#include "Common/base/TavrinResult.h"
#include "TavrinSCM/repository/ChangeList.h"

namespace tavrin {

using UInt64List = std::vector<std::uint64_t>;

// A pending operation on one file.
struct FileOperation : json::Record {
  std::uint64_t SID = 0;         // identifier, unique on the server
  std::optional<std::string> U;  // user who opened it
  std::optional<std::string> W;  // workspace that opened it
  std::optional<std::string> Repo;
  std::optional<std::string> B;   // branch
  std::uint64_t RL = 0;           // the workspace's repository link
  std::optional<std::string> Op;  // operation name (not checked against the seven names)
  bool Obliterate = false;        // a delete that also removes the file's history
  std::optional<std::string> F;   // repository path
  std::uint64_t RUID = 0;
  std::uint32_t R = 0;                              // the revision the operation is based on
  std::shared_ptr<ChangeList::MoveInformation> MS;  // for the add that ends a move: where from
  std::shared_ptr<ChangeList::MoveInformation> MD;  // for the delete that starts a move: where to
  std::int64_t FS = 0;                              // file size
  UInt128 MD5 = 0;

  FileOperation() = default;
  FileOperation(std::optional<std::string> repo, std::optional<std::string> branch, std::uint64_t repositoryLink,
                std::optional<std::string> workspace, std::optional<std::string> file, std::uint64_t ruid,
                std::optional<std::string> op, std::uint32_t revision);

  // U null or a valid user name; W, Repo, B, Op and F valid (Op 1 to 10, F 1 to 4096 characters).
  bool IsValid() const;

  // A copy of every member except Obliterate, which stays false; the move ends are shared.
  FileOperation CloneMe() const;
};
TAVRIN_JSON_CONTRACT(FileOperation);

using FileOperationArray = std::vector<std::shared_ptr<FileOperation>>;

// A list of operations wrapped as one record.
struct FileOperationList : json::Record {
  std::optional<FileOperationArray> FileOps = FileOperationArray();
};
TAVRIN_JSON_CONTRACT(FileOperationList);

// One operation named in a submit.
struct FileOperationSubmitInfo : json::Record {
  std::uint64_t OperationId = 0;  // the operation's SID
  std::uint32_t Revision = 0;
  std::int64_t FileSize = 0;
  UInt128 MD5 = 0;

  FileOperationSubmitInfo() = default;
  FileOperationSubmitInfo(std::uint64_t operationId, std::uint32_t revision, std::int64_t fileSize, UInt128 md5)
      : OperationId(operationId), Revision(revision), FileSize(fileSize), MD5(md5) {}
};
TAVRIN_JSON_CONTRACT(FileOperationSubmitInfo);

using FileOperationErrorList = std::vector<FileOperationError>;

// Opens or closes file operations on a branch.
struct FileOpRequest : RepositoryBranchRequest {
  std::optional<FileOperationArray> FileOperations;

  FileOpRequest() = default;
  FileOpRequest(std::optional<std::string> repositoryName, std::optional<std::string> branchName,
                std::optional<FileOperationArray> fileOperations)
      : RepositoryBranchRequest(std::move(repositoryName), std::move(branchName)),
        FileOperations(std::move(fileOperations)) {}

  eRequestType GetRequestType() const override { return eRequestType::FileOp; }
  // Names valid; the list present and not empty; every operation present and valid.
  bool Validate() const override;
  // Every operation's path and move ends canonical, its workspace name valid.
  bool HasCanonicalPaths() const override;
};
TAVRIN_JSON_CONTRACT(FileOpRequest);

struct FileOpResult : TavrinResult {
  std::optional<FileOperationArray> FileOpsToAdd;
  std::optional<UInt64List> FileOpIDsToRemove;
  std::optional<FileOperationErrorList> Errors;

  // Only this constructor creates the three empty lists.
  FileOpResult()
      : FileOpsToAdd(FileOperationArray()), FileOpIDsToRemove(UInt64List()), Errors(FileOperationErrorList()) {}
  explicit FileOpResult(ResultCode code) : TavrinResult(code) {}
  FileOpResult(ResultCode code, std::optional<FileOperationArray> toAdd, std::optional<UInt64List> idsToRemove)
      : TavrinResult(code), FileOpsToAdd(std::move(toAdd)), FileOpIDsToRemove(std::move(idsToRemove)) {}
  FileOpResult(ResultCode code, std::optional<FileOperationErrorList> errors)
      : TavrinResult(code), Errors(std::move(errors)) {}
};
TAVRIN_JSON_CONTRACT(FileOpResult);

// Removes file operations from a branch.
struct DeleteFileOpRequest : RepositoryBranchRequest {
  std::optional<UInt64List> OpIds;

  DeleteFileOpRequest() = default;
  DeleteFileOpRequest(std::optional<std::string> repositoryName, std::optional<std::string> branchName,
                      std::optional<UInt64List> opIDs)
      : RepositoryBranchRequest(std::move(repositoryName), std::move(branchName)), OpIds(std::move(opIDs)) {}

  eRequestType GetRequestType() const override { return eRequestType::DeleteFileOp; }
};
TAVRIN_JSON_CONTRACT(DeleteFileOpRequest);

}  // namespace tavrin
