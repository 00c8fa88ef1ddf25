/*
 * Describes to the JSON layer the result records that nest other records or shared types. Each
 * contract function builds its description on the first call, keeps it in a function-local static
 * and returns the same reference from then on. Member pointers tie a JSON name to a field, and the
 * call order of the chain puts a record's own members ahead of the TavrinResult ones. Records nest
 * by value: a workspace refresh holds branch refreshes, which hold change list and file operation
 * results, so one reply can carry result codes at three levels.
 */
#include "TavrinSCM/admin/NestedResultRecords.h"

namespace tavrin {

// HigherCLID is a plain number, 0 until set, while SettledCLID is optional, so the record can tell
// an absent settled point from one that is 0.
TAVRIN_JSON_CONTRACT(RequestChangeListsResult) {
  static const json::TypeInfo& info = json::RecordContract<RequestChangeListsResult>("RequestChangeListsResult")
                                          .Member("ChangeLists", &RequestChangeListsResult::ChangeLists)
                                          .Member("HigherCLID", &RequestChangeListsResult::HigherCLID)
                                          .Member("SettledCLID", &RequestChangeListsResult::SettledCLID)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

// ChangeLists and FileOperations are whole results with codes of their own, not bare lists. A
// reader has to look at the nested code as well as the code of this record.
TAVRIN_JSON_CONTRACT(RefreshWorkspaceRepositoryBranchResult) {
  static const json::TypeInfo& info =
      json::RecordContract<RefreshWorkspaceRepositoryBranchResult>("RefreshWorkspaceRepositoryBranchResult")
          .Member("ChangeLists", &RefreshWorkspaceRepositoryBranchResult::ChangeLists)
          .Member("FileOperations", &RefreshWorkspaceRepositoryBranchResult::FileOperations)
          .Member("FileOpsTimeStamp", &RefreshWorkspaceRepositoryBranchResult::FileOpsTimeStamp)
          .Member("HasMoreChangeLists", &RefreshWorkspaceRepositoryBranchResult::HasMoreChangeLists)
          .Base<TavrinResult>()
          .Build();
  return info;
}

// StashResult starts as Ok whatever code the record is built with, so a failed refresh can still
// hold an Ok there.
TAVRIN_JSON_CONTRACT(RefreshWorkspaceResult) {
  static const json::TypeInfo& info = json::RecordContract<RefreshWorkspaceResult>("RefreshWorkspaceResult")
                                          .Member("RepositoryBranches", &RefreshWorkspaceResult::RepositoryBranches)
                                          .Member("StashTimeStamp", &RefreshWorkspaceResult::StashTimeStamp)
                                          .Member("StashesChanged", &RefreshWorkspaceResult::StashesChanged)
                                          .Member("StashResult", &RefreshWorkspaceResult::StashResult)
                                          .Member("StashGUIDs", &RefreshWorkspaceResult::StashGUIDs)
                                          .Member("StashesAsJson", &RefreshWorkspaceResult::StashesAsJson)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

// Attachments is keyed by CLID here; the stash result below uses the same JSON name for a
// different type.
TAVRIN_JSON_CONTRACT(RequestChangeListAttachmentsResult) {
  static const json::TypeInfo& info =
      json::RecordContract<RequestChangeListAttachmentsResult>("RequestChangeListAttachmentsResult")
          .Member("Attachments", &RequestChangeListAttachmentsResult::Attachments)
          .Base<TavrinResult>()
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(RequestStashAttachmentsResult) {
  static const json::TypeInfo& info =
      json::RecordContract<RequestStashAttachmentsResult>("RequestStashAttachmentsResult")
          .Member("Attachments", &RequestStashAttachmentsResult::Attachments)
          .Base<TavrinResult>()
          .Build();
  return info;
}

// The constructor that takes a block leaves WaitForFSProgress at 0; it has to be assigned
// afterwards.
TAVRIN_JSON_CONTRACT(PullFileTransferBlockResult) {
  static const json::TypeInfo& info = json::RecordContract<PullFileTransferBlockResult>("PullFileTransferBlockResult")
                                          .Member("BlockId", &PullFileTransferBlockResult::BlockId)
                                          .Member("Segments", &PullFileTransferBlockResult::Segments)
                                          .Member("WaitForFSProgress", &PullFileTransferBlockResult::WaitForFSProgress)
                                          .Member("EndSession", &PullFileTransferBlockResult::EndSession)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

}  // namespace tavrin
