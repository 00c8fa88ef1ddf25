/*
 * Checks and JSON contracts for the records exchanged around file servers. A Validate method
 * judges a record from its own fields, without looking up contracts, sessions or stashes, so a
 * record that passes may still name one that does not exist. Each contract ties registered names
 * to fields, takes in inherited members where Base is given, and for some records names the
 * parameters of a constructor. The contracts sit in function-local statics, so each is built on
 * its first use and then shared.
 */
#include "TavrinSCM/fileserver/FileServerEvents.h"

namespace tavrin {

using Validation = TavrinRequest::Validation;

bool PushFileTransferBlockRequest::Validate() const {
  // Must come before the loop, which dereferences the optional. A cancelling request passes with
  // the default empty list, but not with a null one.
  if (!Segments) return false;
  for (const auto& segment : *Segments)
    if (!segment || !segment->Validate()) return false;
  return true;
}

// MD5s may be null here, so a report of a failed push can pass without digests; ContractId and
// ResultCode are not examined either.
bool StashFileTransferContractCompletionRequest::Validate() const { return Validation::IsValidString(StashId, 1, 64); }

bool RequestPullFilesRequest::Validate() const {
  // The order matters: the map is tested for presence before empty() is called on it. With valid
  // names, a map holding 7 -> 3 passes, while a null or empty map gives false.
  return RepositoryBranchRequest::Validate() && Validation::IsValidUsername(FileServerName) && FilesAndRevisions &&
         !FilesAndRevisions->empty();
}

bool RequestPullStashFilesRequest::Validate() const {
  // Both identifiers get the same limits, 1 and 64. WUIDs is not examined, so a null or empty list
  // passes, unlike the map of RequestPullFilesRequest.
  return Validation::IsValidString(StashId, 1, 64) && Validation::IsValidString(StashRevisionId, 1, 64);
}

TAVRIN_JSON_CONTRACT(FileServerEvent) {
  static const json::TypeInfo& info = json::RecordContract<FileServerEvent>("FileServerEvent")
                                          .Member("EventName", &FileServerEvent::EventName)
                                          .Member("EventArgument", &FileServerEvent::EventArgument)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(InitiatePushRequest) {
  static const json::TypeInfo& info = json::RecordContract<InitiatePushRequest>("InitiatePushRequest")
                                          .Member("ContractId", &InitiatePushRequest::ContractId)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(InitiatePushResult) {
  static const json::TypeInfo& info = json::RecordContract<InitiatePushResult>("InitiatePushResult")
                                          .Member("DesiredBlockSize", &InitiatePushResult::DesiredBlockSize)
                                          .Member("CanReceivedUpToBlockId", &InitiatePushResult::CanReceivedUpToBlockId)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(PushFileTransferBlockRequest) {
  using R = PushFileTransferBlockRequest;
  static const json::TypeInfo& info = json::RecordContract<R>("PushFileTransferBlockRequest")
                                          .Member("ContractId", &R::ContractId)
                                          .Member("BlockId", &R::BlockId)
                                          .Member("Segments", &R::Segments)
                                          .Member("ContractCompletion", &R::ContractCompletion)
                                          .Member("Cancelled", &R::Cancelled)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(PushFileTransferBlockResponse) {
  using R = PushFileTransferBlockResponse;
  // The constructor takes the result code alone; BufferSpace and CanReceivedUpToBlockId are not
  // among its parameters and are registered just as members.
  static const json::TypeInfo& info = json::RecordContract<R>("PushFileTransferBlockResponse")
                                          .Member("BufferSpace", &R::BufferSpace)
                                          .Member("CanReceivedUpToBlockId", &R::CanReceivedUpToBlockId)
                                          .Base<TavrinResult>()
                                          .Constructor<ResultCode>({"code"})
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(PullFileTransferBlockRequest) {
  using R = PullFileTransferBlockRequest;
  // The types and the names in the constructor entry follow the parameter order of the C++
  // constructor, so a change to that constructor has to be made here too.
  static const json::TypeInfo& info = json::RecordContract<R>("PullFileTransferBlockRequest")
                                          .Member("SessionId", &R::SessionId)
                                          .Member("Terminate", &R::Terminate)
                                          .Constructor<std::uint64_t, bool>({"sessionId", "terminate"})
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(PullFileBlockResponse) {
  using R = PullFileBlockResponse;
  static const json::TypeInfo& info =
      json::RecordContract<R>("PullFileBlockResponse").Member("a", &R::a).Member("b", &R::b).Member("c", &R::c).Build();
  return info;
}

TAVRIN_JSON_CONTRACT(StashFileTransferContractCompletionRequest) {
  using R = StashFileTransferContractCompletionRequest;
  // In the constructor's type list ResultCode is the enum, while R::ResultCode is the field of the
  // same name. The four names pair with the types by position: "stashId" goes with the optional
  // string, "md5s" with the digest map.
  static const json::TypeInfo& info =
      json::RecordContract<R>("StashFileTransferContractCompletionRequest")
          .Member("ContractId", &R::ContractId)
          .Member("StashId", &R::StashId)
          .Member("ResultCode", &R::ResultCode)
          .Member("MD5s", &R::MD5s)
          .Constructor<std::uint64_t, std::optional<std::string>, ResultCode, std::optional<FileDigestMap>>(
              {"contractId", "stashId", "resultCode", "md5s"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(CompleteSubmissionProcessRequest) {
  using R = CompleteSubmissionProcessRequest;
  static const json::TypeInfo& info = json::RecordContract<R>("CompleteSubmissionProcessRequest")
                                          .Member("ContractId", &R::ContractId)
                                          .Member("MD5s", &R::MD5s)
                                          .Base<RepositoryBranchRequest>()
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(RequestPullFilesRequest) {
  using R = RequestPullFilesRequest;
  // The constructor covers inherited and own fields together: repository and branch first, then
  // the record's two. The first three parameters share one type, so the compiler would not notice
  // if two of their names were swapped.
  static const json::TypeInfo& info =
      json::RecordContract<R>("RequestPullFilesRequest")
          .Member("FileServerName", &R::FileServerName)
          .Member("FilesAndRevisions", &R::FilesAndRevisions)
          .Base<RepositoryBranchRequest>()
          .Constructor<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                       std::optional<OrderedMap<std::uint64_t, std::uint32_t>>>(
              {"repositoryName", "branchName", "fileServerName", "filesAndRevisions"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(RequestPullStashFilesRequest) {
  using R = RequestPullStashFilesRequest;
  // Here too the two leading parameters have the same type, and the order of the names alone keeps
  // StashId and StashRevisionId apart.
  static const json::TypeInfo& info =
      json::RecordContract<R>("RequestPullStashFilesRequest")
          .Member("StashId", &R::StashId)
          .Member("StashRevisionId", &R::StashRevisionId)
          .Member("WUIDs", &R::WUIDs)
          .Constructor<std::optional<std::string>, std::optional<std::string>,
                       std::optional<std::vector<std::uint64_t>>>({"stashId", "stashRevisionId", "wuids"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(ProgressionTracker) {
  static const json::TypeInfo& info = json::RecordContract<ProgressionTracker>("ProgressionTracker")
                                          .Member("Current", &ProgressionTracker::Current)
                                          .Member("Total", &ProgressionTracker::Total)
                                          .Build();
  return info;
}

}  // namespace tavrin
