#pragma once
// The stash requests of a workspace (types 49 to 52: create, edit, delete, retrieve), served by
// WorkspaceStashes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TavrinSCM/repository/Stash.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "Workspace/WorkspaceRequest.h"

namespace tavrin {

// Type 49: a stash of a workspace change list's own operations.
struct RequestStashChangeList : WorkspaceTypedRequest<WorkspaceRequestType::StashChangeList> {
  std::string TargetStashGUID;  // a stash to revise or replace, or a fresh GUID
  std::optional<WorkspaceCL> SourceChangeList;
  std::string Description;
  std::vector<std::int32_t> Owners, Reviewers;
  bool Local = true;
  bool ChangeListRevision = false;
  bool Replace = false;  // drop the target stash instead of keeping it as an earlier revision
  bool UpdateChangeListDescription = false;
  // A backup before a retrieval: a file of the source that has no operation of the user's is
  // kept too, as an edit (an add when the depot does not have it).
  bool BackupOfUnopenedFiles = false;
};

// Type 50.
struct RequestEditStashChangeList : WorkspaceTypedRequest<WorkspaceRequestType::EditStashChangeList> {
  std::string StashGUID;
  std::string Description;
  std::vector<std::int32_t> Owners, Reviewers;
};

// Type 51.
struct RequestDeleteStash : WorkspaceTypedRequest<WorkspaceRequestType::DeleteStash> {
  std::string StashGUID;
};

// Type 52: brings one revision of a stash back into the workspace.
struct RequestRetrieveStash : WorkspaceTypedRequest<WorkspaceRequestType::RetrieveStash> {
  std::vector<std::uint64_t> WUIDsToBackup;
  std::shared_ptr<const StashChangeList> Stash;
  std::shared_ptr<const StashChangeList> Revision;  // the stash itself or one of its earlier revisions
  std::optional<WorkspaceCL> TargetChangeList;      // none: a new change list when there is work to open
  bool Backup = false;                              // first keep the files to back up in a local stash
  bool StashIsLocal = true;                         // the stash's IsLocal
  // This retrieval brings back the backup of an interrupted one (it is completed, not undone,
  // when it is interrupted in turn).
  bool UndoesInterruptedRetrieval = false;
};

}  // namespace tavrin
