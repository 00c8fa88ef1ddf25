#pragma once
// The requests that open, move and drop file operations in a workspace: marking files, workspace
// change lists, locks, move and rename, revert, clean and the repository map. A selection names
// folders and files by WUID; a change list named in a request is found again by its Id.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TavrinSCM/repository/RepositoryRecords.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "Workspace/WorkspaceRequest.h"

namespace tavrin {

// ---- Marking (types 10 to 14) ----
template <WorkspaceRequestType Code>
struct MarkRequest : WorkspaceTypedRequest<Code> {
  std::vector<std::uint64_t> DirectoryWUIDs, FileWUIDs;
  std::optional<WorkspaceCL> TargetChangeList;  // none: a new change list (add, edit, delete)
  std::string Description;                      // of that change list
  bool OnlyHinted = false;                      // add: only files hinted extra; edit: modified; delete: missing
};
struct RequestMarkForAdd : MarkRequest<WorkspaceRequestType::MarkForAdd> {};
struct RequestMarkForDelete : MarkRequest<WorkspaceRequestType::MarkForDelete> {};
struct RequestMarkForEdit : MarkRequest<WorkspaceRequestType::MarkForEdit> {
  bool LockAsWell = false;
};
// Add-or-edit and automatic marking never make a change list: none means the default one.
template <WorkspaceRequestType Code>
struct ChooseOperationRequest : WorkspaceTypedRequest<Code> {
  std::vector<std::uint64_t> DirectoryWUIDs, FileWUIDs;
  std::optional<WorkspaceCL> TargetChangeList;
};
struct RequestAddOrEdit : ChooseOperationRequest<WorkspaceRequestType::AddOrEdit> {};
struct RequestMarkForAuto : ChooseOperationRequest<WorkspaceRequestType::MarkForAuto> {};

// ---- Workspace change lists (types 2 to 4, 8 and 9) ----
struct RequestCreateWorkspaceCL : WorkspaceTypedRequest<WorkspaceRequestType::CreateWorkspaceCL> {
  std::string Description;
};
struct RequestEditWorkspaceCL : WorkspaceTypedRequest<WorkspaceRequestType::EditWorkspaceCL> {
  std::optional<WorkspaceCL> ChangeList;
  std::string Description;
};
struct RequestDeleteWorkspaceCL : WorkspaceTypedRequest<WorkspaceRequestType::DeleteWorkspaceCL> {
  std::optional<WorkspaceCL> ChangeList;  // only its Id is used
  bool RevertFiles = false;
};
struct RequestMoveFileOpsToWorkspaceCL : WorkspaceTypedRequest<WorkspaceRequestType::MoveFileOpsToWorkspaceCL> {
  std::vector<std::uint64_t> FileWUIDs;
  std::optional<WorkspaceCL> TargetChangeList;  // none: a new change list is made
  std::string Description;
};
struct RequestRevertWorkspaceCL : WorkspaceTypedRequest<WorkspaceRequestType::RevertWorkspaceCL> {
  std::optional<WorkspaceCL> ChangeList;
  bool UnchangedOnly = false;  // only files whose content still matches their revision
};

// ---- Locks and the server's operations (types 19 to 21) ----
struct RequestLock : WorkspaceTypedRequest<WorkspaceRequestType::Lock> {
  std::vector<std::uint64_t> DirectoryWUIDs, FileWUIDs;
};
struct RequestUnlock : WorkspaceTypedRequest<WorkspaceRequestType::Unlock> {
  std::vector<std::uint64_t> DirectoryWUIDs, FileWUIDs;
};
struct RequestDeleteServerFileOp : WorkspaceTypedRequest<WorkspaceRequestType::DeleteServerFileOp> {
  std::vector<std::uint64_t> FileOpIds;
};

// ---- Move, rename and revert (types 15 to 17) ----
struct RequestMove : WorkspaceTypedRequest<WorkspaceRequestType::Move> {
  std::vector<std::uint64_t> SourceDirectoryWUIDs, SourceFileWUIDs;
  std::string SourcePath;       // workspace-relative
  std::string DestinationPath;  // workspace-relative
  std::optional<WorkspaceCL> TargetChangeList;
  std::string Description;
};
struct RequestRename : WorkspaceTypedRequest<WorkspaceRequestType::Rename> {
  std::string OldName, NewName;  // the last path component only
  std::optional<WorkspaceCL> TargetChangeList;
  std::string Description;
  std::uint64_t DirectoryWUID = 0;  // 0 = none
  std::uint64_t FileWUID = 0;       // 0 = none
};
struct RequestRevert : WorkspaceTypedRequest<WorkspaceRequestType::Revert> {
  std::vector<std::uint64_t> DirectoryWUIDs, FileWUIDs;
  // The revert-to-revision form: these files are set to the revision Revisions names.
  std::vector<std::uint64_t> RevertToRevisionWUIDs;
  std::map<std::uint64_t, std::int32_t> Revisions;
  // Files of that form whose disk file stays (their present flag follows the disk).
  std::vector<std::uint64_t> KeepOnDiskWUIDs;
  // Only files unchanged on disk whose operations are all plain edits.
  bool UnchangedOnly = false;
};

// ---- Clean and the repository map (types 47 and 29) ----
struct RequestCleanWorkspace : WorkspaceTypedRequest<WorkspaceRequestType::CleanWorkspace> {
  explicit RequestCleanWorkspace(std::uint64_t clid = 0)
      : WorkspaceTypedRequest(UserTextId::Workspace_Title_CleanWorkspace), CLID(clid) {}
  std::uint64_t CLID;  // the change list to clean to; 0 = the most recent one the workspace knows
};
struct RequestSaveNewRepositoryMap : WorkspaceTypedRequest<WorkspaceRequestType::SaveNewRepositoryMap> {
  std::optional<RepositoryMap> Map;
};

}  // namespace tavrin
