#pragma once
// The traffic around the file servers: the events the server raises on them, starting a push and
// moving blocks of file data to and from a file server, the completion reports of stash pushes,
// the server-internal step that finishes a submission, the two requests with which a client asks
// for a pull contract, and the progress pair of queued requests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Json/JsonContract.h"
#include "Common/base/ResultCode.h"
#include "Common/base/TavrinRequest.h"
#include "Common/base/TavrinResult.h"
#include "Common/files/FileStreamBlock.h"
#include "TavrinSCM/admin/NestedResultRecords.h"
#include "TavrinSCM/fileserver/TransferContracts.h"

namespace tavrin {

// The events that the server raises on every file server.
namespace FileServerEventNames {
inline constexpr std::string_view NewRevisionsAvailable = "NewRevisionsAvailable";
inline constexpr std::string_view RepositoryCreated = "RepositoryCreated";
inline constexpr std::string_view UDBChanged = "UDBChanged";
inline constexpr std::string_view FSDBChanged = "FSDBChanged";
inline constexpr std::string_view RulesChanged = "RulesChanged";
inline constexpr std::string_view StashChanged = "StashChanged";
}  // namespace FileServerEventNames

struct FileServerEvent : FileServerRequest {
  std::optional<std::string> EventName;
  std::optional<std::string> EventArgument;  // may be null

  FileServerEvent() = default;
  FileServerEvent(std::optional<std::string> eventName, std::optional<std::string> eventArgument)
      : EventName(std::move(eventName)), EventArgument(std::move(eventArgument)) {}

  eRequestType GetRequestType() const override { return eRequestType::FileServerEvent; }
};
TAVRIN_JSON_CONTRACT(FileServerEvent);

// Starts pushing the files of a push contract the file server holds.
struct InitiatePushRequest : FileServerRequest {
  std::uint64_t ContractId = 0;

  InitiatePushRequest() = default;
  explicit InitiatePushRequest(std::uint64_t contractId) : ContractId(contractId) {}

  eRequestType GetRequestType() const override { return eRequestType::InitiatePush; }
};
TAVRIN_JSON_CONTRACT(InitiatePushRequest);

struct InitiatePushResult : TavrinResult {
  static constexpr std::int64_t DefaultBlockSize = 10485760;  // 10 MiB

  std::int64_t DesiredBlockSize = DefaultBlockSize;
  std::int64_t CanReceivedUpToBlockId = 0;  // blocks below this number may be sent now

  InitiatePushResult() = default;
  explicit InitiatePushResult(ResultCode code) : TavrinResult(code) {}
  InitiatePushResult(ResultCode code, std::int64_t desiredBlockSize, std::int64_t canReceivedUpToBlockId)
      : TavrinResult(code), DesiredBlockSize(desiredBlockSize), CanReceivedUpToBlockId(canReceivedUpToBlockId) {}
};
TAVRIN_JSON_CONTRACT(InitiatePushResult);

// Describes one block of a push, whose bytes came just before it in a raw-data frame.
struct PushFileTransferBlockRequest : FileServerRequest {
  std::uint64_t ContractId = 0;
  std::int64_t BlockId = 0;
  std::optional<FileStreamBlock::SegmentList> Segments = FileStreamBlock::SegmentList();
  bool ContractCompletion = false;  // the last block of the contract
  bool Cancelled = false;           // the pusher gives up the contract; no raw-data frame precedes it

  PushFileTransferBlockRequest() = default;
  PushFileTransferBlockRequest(std::uint64_t contractId, std::int64_t blockId,
                               std::optional<FileStreamBlock::SegmentList> segments, bool contractCompletion,
                               bool cancelled)
      : ContractId(contractId),
        BlockId(blockId),
        Segments(std::move(segments)),
        ContractCompletion(contractCompletion),
        Cancelled(cancelled) {}

  eRequestType GetRequestType() const override { return eRequestType::PushFileBlock; }
  // Segments present (an empty list is valid) and every segment present and valid.
  bool Validate() const override;
};
TAVRIN_JSON_CONTRACT(PushFileTransferBlockRequest);

struct PushFileTransferBlockResponse : TavrinResult {
  std::int64_t BufferSpace = 0;  // not filled
  std::int64_t CanReceivedUpToBlockId = 0;

  PushFileTransferBlockResponse() = default;
  explicit PushFileTransferBlockResponse(ResultCode code) : TavrinResult(code) {}
};
TAVRIN_JSON_CONTRACT(PushFileTransferBlockResponse);

// Asks a file server for the next block of a pull session.
struct PullFileTransferBlockRequest : FileServerRequest {
  std::uint64_t SessionId = 0;
  bool Terminate = false;  // end the session instead of sending the next block

  PullFileTransferBlockRequest() = default;
  PullFileTransferBlockRequest(std::uint64_t sessionId, bool terminate) : SessionId(sessionId), Terminate(terminate) {}

  eRequestType GetRequestType() const override { return eRequestType::PullFileTransferBlock; }
};
TAVRIN_JSON_CONTRACT(PullFileTransferBlockRequest);

// A pull answer prepared by the file server: the result and the bytes of its block.
struct PullFileBlockResponse : json::Record {
  std::optional<PullFileTransferBlockResult> a;  // sent as the command
  std::optional<Bytes> b;                        // the block's buffer, null without a block
  std::int64_t c = 0;                            // the number of bytes of b that belong to the block
};
TAVRIN_JSON_CONTRACT(PullFileBlockResponse);

// The file server's report that the push of a stash's files (or of a stash attachment) ended.
struct StashFileTransferContractCompletionRequest : StashRequest {
  std::uint64_t ContractId = 0;
  std::optional<std::string> StashId;  // the stash's GUID
  ::tavrin::ResultCode ResultCode = ::tavrin::ResultCode::Ok;
  std::optional<FileDigestMap> MD5s;

  StashFileTransferContractCompletionRequest() = default;
  StashFileTransferContractCompletionRequest(std::uint64_t contractId, std::optional<std::string> stashId,
                                             ::tavrin::ResultCode resultCode, std::optional<FileDigestMap> md5s)
      : ContractId(contractId), StashId(std::move(stashId)), ResultCode(resultCode), MD5s(std::move(md5s)) {}

  eRequestType GetRequestType() const override { return eRequestType::StashFileTransferContractCompletion; }
  bool Validate() const override;
};
TAVRIN_JSON_CONTRACT(StashFileTransferContractCompletionRequest);

// Made by the server from a completed push contract and queued to the branch's repository thread,
// where it turns the submission into a change list. Never crosses the wire.
struct CompleteSubmissionProcessRequest : RepositoryBranchRequest {
  std::uint64_t ContractId = 0;
  std::optional<FileDigestMap> MD5s;

  CompleteSubmissionProcessRequest() = default;
  CompleteSubmissionProcessRequest(std::optional<std::string> repositoryName, std::optional<std::string> branchName,
                                   std::uint64_t contractId, std::optional<FileDigestMap> md5s)
      : RepositoryBranchRequest(std::move(repositoryName), std::move(branchName)),
        ContractId(contractId),
        MD5s(std::move(md5s)) {}

  eRequestType GetRequestType() const override { return eRequestType::CompleteSubmissionProcess; }
};
TAVRIN_JSON_CONTRACT(CompleteSubmissionProcessRequest);

// Asks the server for a pull contract for files of a branch at given revisions.
struct RequestPullFilesRequest : RepositoryBranchRequest {
  std::optional<std::string> FileServerName;                                  // the file server to pull from
  std::optional<OrderedMap<std::uint64_t, std::uint32_t>> FilesAndRevisions;  // RUID -> revision

  RequestPullFilesRequest() = default;
  RequestPullFilesRequest(std::optional<std::string> repositoryName, std::optional<std::string> branchName,
                          std::optional<std::string> fileServerName,
                          std::optional<OrderedMap<std::uint64_t, std::uint32_t>> filesAndRevisions)
      : RepositoryBranchRequest(std::move(repositoryName), std::move(branchName)),
        FileServerName(std::move(fileServerName)),
        FilesAndRevisions(std::move(filesAndRevisions)) {}

  eRequestType GetRequestType() const override { return eRequestType::RequestPullFiles; }
  // Names valid; FileServerName valid as a user name; the map present and not empty.
  bool Validate() const override;
};
TAVRIN_JSON_CONTRACT(RequestPullFilesRequest);

// Asks the server for a pull contract for files of one revision of a stash.
struct RequestPullStashFilesRequest : StashRequest {
  std::optional<std::string> StashId;
  std::optional<std::string> StashRevisionId;  // the stash itself or one of its earlier revisions
  std::optional<std::vector<std::uint64_t>> WUIDs = std::vector<std::uint64_t>();

  RequestPullStashFilesRequest() = default;
  RequestPullStashFilesRequest(std::optional<std::string> stashId, std::optional<std::string> stashRevisionId,
                               std::optional<std::vector<std::uint64_t>> wuids)
      : StashId(std::move(stashId)), StashRevisionId(std::move(stashRevisionId)), WUIDs(std::move(wuids)) {}

  eRequestType GetRequestType() const override { return eRequestType::RequestPullStashFiles; }
  bool Validate() const override;
};
TAVRIN_JSON_CONTRACT(RequestPullStashFilesRequest);

// A progress pair; every queued request carries one.
struct ProgressionTracker : json::Record {
  float Current = 0;
  float Total = 1;
};
TAVRIN_JSON_CONTRACT(ProgressionTracker);

}  // namespace tavrin
