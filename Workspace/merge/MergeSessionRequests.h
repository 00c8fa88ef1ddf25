#pragma once
// The requests of merge-resolution sessions (type codes 35 to 44). Out members receive deep copies
// of the session and item as they were when the request ended.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TavrinSCM/repository/DiffMergeTools.h"
#include "TavrinSCM/repository/MergeResolution.h"
#include "Workspace/WorkspaceRequest.h"

namespace tavrin {

// Type 35; also the planner's request (rebuilt from a session for re-planning).
struct RequestCreateMergeResolutionSession : WorkspaceTypedRequest<WorkspaceRequestType::CreateMergeResolutionSession> {
  std::vector<std::uint64_t> DirectoryIds;
  std::vector<std::uint64_t> FileWUIDs;  // filters the files of a reverse plan when not empty
  std::optional<Tool> PlannerTool;       // carried, not read by the planners
  std::optional<std::string> Summary;
  std::uint64_t WorkspaceCLId = 0;
  std::uint64_t SourceChangeListId = 0;
  std::int32_t SourceType = static_cast<std::int32_t>(MergeResolutionSessionSourceType::ManualAdHoc);
  std::uint32_t SourceRevision = 0;
  std::uint32_t TargetRevision = 0;
  bool TryAutoMerge = true;  // carried, not read by the planners
  std::optional<MergeResolutionSession> Session;
};

// Type 37.
struct RequestGetMergeResolutionSession : WorkspaceTypedRequest<WorkspaceRequestType::GetMergeResolutionSession> {
  Guid SessionId;
  std::optional<MergeResolutionSession> Session;
};

// Type 43.
struct RequestCancelMergeResolutionSession : WorkspaceTypedRequest<WorkspaceRequestType::CancelMergeResolutionSession> {
  Guid SessionId;
  std::optional<MergeResolutionSession> Session;
};

// Type 38.
struct RequestRefreshMergeResolutionSession
    : WorkspaceTypedRequest<WorkspaceRequestType::RefreshMergeResolutionSession> {
  Guid SessionId;
  std::optional<Tool> PlannerTool;
  bool TryAutoMerge = true;
  std::optional<MergeResolutionSession> Session;
};

// The requests that work on one item of a session.
template <WorkspaceRequestType Code>
struct MergeResolutionItemRequest : WorkspaceTypedRequest<Code> {
  Guid SessionId;
  Guid ItemId;
  std::optional<MergeResolutionSession> Session;
  std::optional<MergeResolutionSessionItem> Item;
};

// Type 39.
struct RequestAdvanceMergeResolutionItem
    : MergeResolutionItemRequest<WorkspaceRequestType::AdvanceMergeResolutionItem> {
  std::optional<Tool> MergeTool;
  std::int32_t Strategy = static_cast<std::int32_t>(MergeResolutionStrategy::ManualCompare);
  bool TryAutoMerge = true;
  bool IsAddCollision = false;  // set by the operation
  bool IsMoveMerge = false;     // set by the operation
};

// Type 40.
struct RequestUseCurrentMergeResolutionItem
    : MergeResolutionItemRequest<WorkspaceRequestType::UseCurrentMergeResolutionItem> {
  std::optional<std::string> Reason;
};

// Type 41.
struct RequestResolveStructuralMergeResolutionItem
    : MergeResolutionItemRequest<WorkspaceRequestType::ResolveStructuralMergeResolutionItem> {
  std::int32_t Resolution = 0;  // a MergeResolutionStructuralResolution other than None
};

// Type 42.
struct RequestResetMergeResolutionItem : MergeResolutionItemRequest<WorkspaceRequestType::ResetMergeResolutionItem> {};

// Type 44.
struct RequestApplyMergeResolutionSession : WorkspaceTypedRequest<WorkspaceRequestType::ApplyMergeResolutionSession> {
  Guid SessionId;
  std::optional<MergeResolutionSession> Session;
};

}  // namespace tavrin
