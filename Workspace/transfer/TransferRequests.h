#pragma once
// The requests that move files and change lists between a workspace and its server: submit, the
// local revisions of a change list, sync to a revision and the refresh against the server.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "Workspace/WorkspaceRequest.h"

namespace tavrin {

// Type 5: submits the files of a workspace change list, then deletes the change list.
struct RequestSubmitWorkspaceCL : WorkspaceTypedRequest<WorkspaceRequestType::SubmitWorkspaceCL> {
  RequestSubmitWorkspaceCL() : WorkspaceTypedRequest(UserTextId::Workspace_Title_SubmittingToServer) {}
  std::optional<WorkspaceCL> ChangeList;
  std::optional<std::vector<std::uint64_t>> FileWUIDs;  // null: every file of the change list
  std::string Description;
};

// Type 6: one server change list per repository link the selection touches.
struct RequestSubmitWorkspaceFiles : WorkspaceTypedRequest<WorkspaceRequestType::SubmitWorkspaceFiles> {
  RequestSubmitWorkspaceFiles() : WorkspaceTypedRequest(UserTextId::Workspace_Title_SubmittingToServer) {}
  std::vector<std::uint64_t> DirectoryWUIDs, FileWUIDs;
  std::string Description;
};

// Type 7: keeps the change list's state as a local stash revision.
struct RequestSaveLocalChangeListRevision : WorkspaceTypedRequest<WorkspaceRequestType::SaveLocalChangeListRevision> {
  RequestSaveLocalChangeListRevision()
      : WorkspaceTypedRequest(UserTextId::Workspace_Title_SaveLocalChangeListRevision) {}
  std::optional<WorkspaceCL> ChangeList;
  std::string Description;
};

// Type 25.
struct RequestSyncToRevision : WorkspaceTypedRequest<WorkspaceRequestType::SyncToRevision> {
  RequestSyncToRevision() : WorkspaceTypedRequest(UserTextId::Workspace_Title_SyncToRevision) {}
  std::vector<std::uint64_t> DirectoryWUIDs, FileWUIDs;
  // When not blank, the revisions are written below this folder and the workspace is unchanged.
  std::optional<std::string> TargetFolder;
  std::uint64_t ChangeListId = 1;  // the change list whose time stamp is the target
  bool Force = false;              // overwrite or delete files with local modifications
  bool KeepModified = true;        // leave modified files alone (unless forced)
  bool OnlyFilesOfChangeList = false;
  bool RemoveAbsentFiles = true;  // delete files that did not exist at the target time
  // Set by the sync: the files it left as they were because they hold local changes.
  std::vector<std::string> KeptLocalChanges;
};

// Type 26: every healthy link and the remote stashes, against the server.
struct RequestRefreshWorkspace : WorkspaceTypedRequest<WorkspaceRequestType::RefreshWorkspace> {};

// Type 27: the pending file operations of every healthy link read again.
struct RequestRefreshFileOperations : WorkspaceTypedRequest<WorkspaceRequestType::RefreshFileOperations> {};

}  // namespace tavrin
