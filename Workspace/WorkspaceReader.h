#pragma once
// WorkspaceReader: what a window or the desktop controller reads of a workspace and asks of it,
// and nothing else: its identity and settings, the copies and snapshots the engine makes under its
// locks, the request queue (AddRequest), the events and the view switches. Each workspace hands out
// one (Workspace::Reader, WorkspaceReaderAdapter.h) over its façade and the parts that own what it
// reads; only the code that creates and ends workspaces needs `Workspace.h`.
//
// The model's nodes a view walks (the root, a file or folder by WUID, a repository link) are the
// engine's own records, read through their own locks (WorkspaceNodes.h); everything else comes back
// as a copy. Requests are built from the request headers of the parts that serve them
// (ops/FileOpRequests.h, stash/StashRequests.h, ...), queued here and served on the worker.
//
// Thread contract: every member may be called from any thread. Event handlers run on the
// workspace's worker (except OnChangeListsUpdated of a view switch, which runs on the caller's
// thread); none runs after the workspace has shut down. What a member does beyond reading is said
// beside it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/base/TavrinResult.h"
#include "TavrinSCM/repository/ChangeList.h"
#include "TavrinSCM/repository/FileOperation.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/WorkspaceRequest.h"

namespace tavrin {

struct FileServerDatabase;
struct MergeResolutionSession;
struct ServerRules;
struct User;
class UserDatabase;
class WorkspaceStashes;

class WorkspaceReader {
 public:
  using WorkspaceHandler = std::function<void()>;
  using FileOpErrorHandler = std::function<void(const std::vector<FileOperationError>& errors)>;

  virtual ~WorkspaceReader() = default;

  // ---- Identity and state ----
  virtual std::string Name() const = 0;
  // A copy of the settings (the worker may change them).
  virtual WorkspaceDesc Settings() const = 0;
  // The workspace folder, without a trailing "/".
  virtual const std::string& WorkspacePath() const = 0;
  // "<application data>workspaces/<name>/", with the trailing "/".
  virtual const std::string& MetadataRoot() const = 0;
  virtual bool IsStartupDone() const = 0;
  virtual std::int32_t LoginState() const = 0;
  // True once the worker was told to stop: requests still queued then may never run.
  virtual bool IsTerminating() const = 0;
  virtual const LogManager::AotLog* Logger() const = 0;

  // ---- Requests ----
  // Queues the request for the worker (normal priority).
  virtual void AddRequest(std::shared_ptr<Request> request) = 0;
  virtual std::optional<std::string> GetCurrentRequestStatus() const = 0;
  virtual std::optional<std::string> GetCurrentRequestStatusAdditionalInfo() const = 0;
  // Sets the cancel flag of the request being served; false when none is.
  virtual bool CancelCurrentRequest() = 0;

  // ---- Events (handles for removal) ----
  virtual int AddChangeListsUpdatedHandler(WorkspaceHandler handler) = 0;
  virtual int AddWorkspaceInitializedHandler(WorkspaceHandler handler) = 0;
  virtual int AddWorkspaceSettingsChangedHandler(WorkspaceHandler handler) = 0;
  virtual int AddFileOperationErrorsHandler(FileOpErrorHandler handler) = 0;
  virtual int AddWorkspaceCLUpdatedHandler(WorkspaceHandler handler) = 0;
  virtual void RemoveHandler(int handle) = 0;

  // ---- Model (the nodes read through their own locks) ----
  virtual std::shared_ptr<WorkspaceDirectory> Root() const = 0;
  virtual std::shared_ptr<WorkspaceFile> GetWorkspaceFileByWUID(std::uint64_t wuid) const = 0;
  virtual std::shared_ptr<WorkspaceDirectory> GetWorkspaceDirectoryByWUID(std::uint64_t wuid) const = 0;
  virtual std::int32_t GetCurrentFileRevisionNumberByWUID(std::uint64_t wuid) const = 0;
  // The file's current revision, flags and revisions as one consistent copy.
  virtual WorkspaceFileState GetFileRevisionState(const WorkspaceFile& file) const = 0;
  virtual std::vector<std::shared_ptr<RepositoryLink>> CopyListOfRepositoryLinks() const = 0;
  virtual std::shared_ptr<RepositoryLink> GetRepositoryLinkByUID(std::uint64_t uid) const = 0;
  virtual std::uint32_t GetRepositoryAccessLevel() const = 0;

  // ---- The session's records as last fetched (null until fetched) ----
  virtual std::shared_ptr<const UserDatabase> GetUserDatabase() const = 0;
  virtual std::shared_ptr<const ServerRules> GetServerRules() const = 0;
  virtual std::optional<std::vector<std::int32_t>> SignedInUserGroups() const = 0;
  virtual std::shared_ptr<const User> SignedInUser() const = 0;

  // ---- Workspace change lists (copies taken whole under the change-list lock) ----
  virtual std::vector<WorkspaceCL> CopyWorkspaceChangeLists() const = 0;
  // The list of the id (0: the default list), and the one holding the file; none when none is.
  virtual std::optional<WorkspaceCL> CopyWorkspaceCL(std::uint64_t id) const = 0;
  virtual std::optional<WorkspaceCL> CopyWorkspaceCLContainingFile(std::uint64_t wuid) const = 0;

  // ---- Submitted history ----
  // The submitted change list with that Id as the workspace holds it, or null.
  virtual std::shared_ptr<ChangeList> GetChangeListById(std::uint64_t id) const = 0;
  // The greatest Id not above `id` of a submitted change list the workspace holds; 0 when none.
  virtual std::uint64_t GetGreatestKnownChangeListIdNotAbove(std::uint64_t id) const = 0;
  // The Ids of the submitted change lists that touched a folder (0: the root), in the order they came.
  virtual std::vector<std::uint64_t> GetChangeListHistoryForDirectory(std::uint64_t directoryWUID) const = 0;
  virtual std::vector<std::string> GetListOfUniqueChangelistTags() const = 0;

  // ---- File operations (copies) ----
  // The file's operations (all users, in order of entry); none when it has none.
  virtual std::optional<FileOperationArray> GetAllFileOpsForWUID(std::uint64_t wuid) const = 0;
  // This workspace's own operations on the file.
  virtual FileOperationArray GetAllLocalFileOpsForWUID(std::uint64_t wuid) const = 0;
  virtual FileOperationArray CopyListOfActiveFileOperations() const = 0;
  // UTC ticks of the last file-operation refresh (0 when none).
  virtual std::int64_t LastFileOperationsRefreshTicks() const = 0;

  // ---- Stashes and merge-resolution sessions ----
  // The stashes' lookups (WorkspaceStashes.h says which members any thread may call).
  virtual const WorkspaceStashes& Stashes() const = 0;
  virtual std::optional<MergeResolutionSession> GetMergeResolutionSessionForWorkspaceCL(std::uint64_t changeListId) = 0;
  virtual bool CanCreateMergeResolutionSessionForWorkspaceCL(std::uint64_t changeListId) = 0;

  // ---- View switches ----
  virtual void SetShowIgnored(bool value) = 0;
  virtual void SetShowOnlyIgnored(bool value) = 0;
  virtual void SetShowRemoved(bool value) = 0;
  virtual void SetShowAccessRightsOnFiles(bool value) = 0;
  virtual void SetShowRepositoryOnFiles(bool value) = 0;

  // ---- Beyond reading ----
  // Stores both preferred file-server endpoints inside the request lock and saves the settings;
  // false when the lock could not be taken. Waits for the lock: never from the user-interface thread.
  virtual bool SetFSPreferredEndpoints(const std::optional<WorkspaceDesc::PreferredEndpoint>& primary,
                                       const std::optional<WorkspaceDesc::PreferredEndpoint>& secondary) = 0;
  // Deletes the workspace file of that workspace-relative name, beneath the workspace folder only;
  // Ok when it is gone, Failed naming the file and the reason otherwise. The model is not touched
  // (the watcher reports the deletion).
  virtual TavrinResult DeleteFileInWorkspace(const std::string& workspaceName) = 0;
};

}  // namespace tavrin
