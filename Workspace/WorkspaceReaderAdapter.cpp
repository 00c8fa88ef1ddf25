// The workspace's read interface: each member is answered by the façade or by the part that owns
// what it reads, under that part's own locks.
#include "Workspace/WorkspaceReaderAdapter.h"

#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/merge/MergeSessions.h"
#include "Workspace/model/WorkspaceModel.h"
#include "Workspace/ops/FileOperationTable.h"
#include "Workspace/ops/WorkspaceChangeLists.h"
#include "Workspace/session/ServerSession.h"
#include "Workspace/stash/WorkspaceStashes.h"

namespace tavrin {

namespace {

// Turns calls made through the abstract reader into calls on one live workspace and passes
// arguments and results through unchanged, so views can compile without the workspace's own
// header. It keeps no cache and takes no lock of its own: two calls in a row are two separate
// looks at the workspace, and the worker may change things between them. NewWorkspaceReader builds
// the adapter for the workspace to own, and ReaderOf hands it out in a pointer that also holds the
// workspace. A plain reference to the reader must not be used after the workspace ends.
class WorkspaceReaderAdapter final : public WorkspaceReader {
 public:
  // Stores the reference and calls nothing on the workspace, so the adapter can be made before the
  // workspace's parts exist; the parts are looked up anew at each call.
  explicit WorkspaceReaderAdapter(Workspace& workspace) : workspace_(workspace) {}

  // ---- Identity and state ----
  std::string Name() const override { return workspace_.Name(); }
  // Fields that must agree should be read from one returned copy, since a change by the worker can
  // fall between two calls.
  WorkspaceDesc Settings() const override { return workspace_.Settings(); }
  // Hands on a reference, not a copy: a caller that may outlast the workspace has to copy the
  // string.
  const std::string& WorkspacePath() const override { return workspace_.WorkspacePath(); }
  const std::string& MetadataRoot() const override { return workspace_.MetadataRoot(); }
  bool IsStartupDone() const override { return workspace_.IsStartupDone(); }
  std::int32_t LoginState() const override { return workspace_.Session().LoginState(); }
  bool IsTerminating() const override { return workspace_.IsTerminating(); }
  const LogManager::AotLog* Logger() const override { return workspace_.Logger(); }

  // ---- Requests ----
  void AddRequest(std::shared_ptr<Request> request) override { workspace_.AddRequest(std::move(request)); }
  std::optional<std::string> GetCurrentRequestStatus() const override { return workspace_.GetCurrentRequestStatus(); }
  // Fetched apart from the status itself, so when the worker moves on between the two calls, the
  // text and its additional info can belong to different requests.
  std::optional<std::string> GetCurrentRequestStatusAdditionalInfo() const override {
    return workspace_.GetCurrentRequestStatusAdditionalInfo();
  }
  // Acts on whatever request is being served at the moment of the call, which may be a later one
  // than the request whose status the caller last read.
  bool CancelCurrentRequest() override { return workspace_.CancelCurrentRequest(); }

  // ---- Events ----
  int AddChangeListsUpdatedHandler(WorkspaceHandler handler) override {
    return workspace_.AddChangeListsUpdatedHandler(std::move(handler));
  }
  int AddWorkspaceInitializedHandler(WorkspaceHandler handler) override {
    return workspace_.AddWorkspaceInitializedHandler(std::move(handler));
  }
  int AddWorkspaceSettingsChangedHandler(WorkspaceHandler handler) override {
    return workspace_.AddWorkspaceSettingsChangedHandler(std::move(handler));
  }
  int AddFileOperationErrorsHandler(FileOpErrorHandler handler) override {
    return workspace_.AddFileOperationErrorsHandler(std::move(handler));
  }
  int AddWorkspaceCLUpdatedHandler(WorkspaceHandler handler) override {
    return workspace_.AddWorkspaceCLUpdatedHandler(std::move(handler));
  }
  // One removal serves all five kinds of handler, because the workspace numbers them from one
  // counter and keeps them in one table; a handle needs no kind beside it.
  void RemoveHandler(int handle) override { workspace_.RemoveHandler(handle); }

  // ---- Model ----
  std::shared_ptr<WorkspaceDirectory> Root() const override { return workspace_.Model().Root(); }
  // The shared pointer keeps the node's memory alive while it is held, but does not keep the file
  // in the model's tree.
  std::shared_ptr<WorkspaceFile> GetWorkspaceFileByWUID(std::uint64_t wuid) const override {
    return workspace_.Model().GetWorkspaceFileByWUID(wuid);
  }
  std::shared_ptr<WorkspaceDirectory> GetWorkspaceDirectoryByWUID(std::uint64_t wuid) const override {
    return workspace_.Model().GetWorkspaceDirectoryByWUID(wuid);
  }
  std::int32_t GetCurrentFileRevisionNumberByWUID(std::uint64_t wuid) const override {
    return workspace_.GetCurrentFileRevisionNumberByWUID(wuid);
  }
  WorkspaceFileState GetFileRevisionState(const WorkspaceFile& file) const override {
    return workspace_.GetFileRevisionState(file);
  }
  std::vector<std::shared_ptr<RepositoryLink>> CopyListOfRepositoryLinks() const override {
    return workspace_.Model().CopyListOfRepositoryLinks();
  }
  std::shared_ptr<RepositoryLink> GetRepositoryLinkByUID(std::uint64_t uid) const override {
    return workspace_.Model().GetRepositoryLinkByUID(uid);
  }
  std::uint32_t GetRepositoryAccessLevel() const override { return workspace_.Model().GetRepositoryAccessLevel(); }

  // ---- The session's records ----
  std::shared_ptr<const UserDatabase> GetUserDatabase() const override {
    return workspace_.Session().GetUserDatabase();
  }
  std::shared_ptr<const ServerRules> GetServerRules() const override { return workspace_.Session().GetServerRules(); }
  std::optional<std::vector<std::int32_t>> SignedInUserGroups() const override {
    return workspace_.Session().SignedInUserGroups();
  }
  std::shared_ptr<const User> SignedInUser() const override { return workspace_.Session().SignedInUser(); }

  // ---- Workspace change lists ----
  std::vector<WorkspaceCL> CopyWorkspaceChangeLists() const override {
    return workspace_.ChangeLists().CopyWorkspaceChangeLists();
  }
  std::optional<WorkspaceCL> CopyWorkspaceCL(std::uint64_t id) const override {
    return workspace_.ChangeLists().CopyWorkspaceCL(id);
  }
  std::optional<WorkspaceCL> CopyWorkspaceCLContainingFile(std::uint64_t wuid) const override {
    return workspace_.ChangeLists().CopyWorkspaceCLContainingFile(wuid);
  }

  // ---- Submitted history ----
  std::shared_ptr<ChangeList> GetChangeListById(std::uint64_t id) const override {
    return workspace_.GetChangeListById(id);
  }
  // With lists 3, 7 and 12 held, asking for 10 gives 7 and asking for 2 gives 0. Test for 0 before
  // passing the result to GetChangeListById.
  std::uint64_t GetGreatestKnownChangeListIdNotAbove(std::uint64_t id) const override {
    return workspace_.GetGreatestKnownChangeListIdNotAbove(id);
  }
  std::vector<std::uint64_t> GetChangeListHistoryForDirectory(std::uint64_t directoryWUID) const override {
    return workspace_.GetChangeListHistoryForDirectory(directoryWUID);
  }
  std::vector<std::string> GetListOfUniqueChangelistTags() const override {
    return workspace_.GetListOfUniqueChangelistTags();
  }

  // ---- File operations ----
  std::optional<FileOperationArray> GetAllFileOpsForWUID(std::uint64_t wuid) const override {
    return workspace_.FileOps().GetAllFileOpsForWUID(wuid);
  }
  // Unlike the lookup for all users, this has no separate "none": a file without own operations
  // shows as an empty array.
  FileOperationArray GetAllLocalFileOpsForWUID(std::uint64_t wuid) const override {
    return workspace_.FileOps().GetAllLocalFileOpsForWUID(wuid);
  }
  FileOperationArray CopyListOfActiveFileOperations() const override {
    return workspace_.FileOps().CopyListOfActiveFileOperations();
  }
  std::int64_t LastFileOperationsRefreshTicks() const override { return workspace_.LastFileOperationsRefreshTicks(); }

  // ---- Stashes and merge-resolution sessions ----
  const WorkspaceStashes& Stashes() const override { return workspace_.Stashes(); }
  std::optional<MergeResolutionSession> GetMergeResolutionSessionForWorkspaceCL(std::uint64_t changeListId) override {
    return workspace_.MergeSessions().GetMergeResolutionSessionForWorkspaceCL(changeListId);
  }
  bool CanCreateMergeResolutionSessionForWorkspaceCL(std::uint64_t changeListId) override {
    return workspace_.MergeSessions().CanCreateMergeResolutionSessionForWorkspaceCL(changeListId);
  }

  // ---- View switches ----
  void SetShowIgnored(bool value) override { workspace_.SetShowIgnored(value); }
  void SetShowOnlyIgnored(bool value) override { workspace_.SetShowOnlyIgnored(value); }
  void SetShowRemoved(bool value) override { workspace_.SetShowRemoved(value); }
  void SetShowAccessRightsOnFiles(bool value) override { workspace_.SetShowAccessRightsOnFiles(value); }
  void SetShowRepositoryOnFiles(bool value) override { workspace_.SetShowRepositoryOnFiles(value); }

  // ---- Beyond reading ----
  bool SetFSPreferredEndpoints(const std::optional<WorkspaceDesc::PreferredEndpoint>& primary,
                               const std::optional<WorkspaceDesc::PreferredEndpoint>& secondary) override {
    return workspace_.SetFSPreferredEndpoints(primary, secondary);
  }
  // After Ok the model can still return the file's node, until the watcher's report has been
  // worked off.
  TavrinResult DeleteFileInWorkspace(const std::string& workspaceName) override {
    return workspace_.DeleteFileInWorkspace(workspaceName);
  }

 private:
  // Not owned: the workspace owns this adapter, and a shared pointer back to it would form a cycle
  // that keeps both alive forever. Being a non-const reference, it also lets the const members
  // above call non-const members of the workspace.
  Workspace& workspace_;
};

}  // namespace

// The class stays private to this file; the owner deletes it through the interface's virtual
// destructor.
std::unique_ptr<WorkspaceReader> NewWorkspaceReader(Workspace& workspace) {
  return std::make_unique<WorkspaceReaderAdapter>(workspace);
}

std::shared_ptr<WorkspaceReader> ReaderOf(const std::shared_ptr<Workspace>& workspace) {
  // Must come first, as the next line dereferences the workspace to reach its reader.
  if (!workspace) return nullptr;
  // Shares the workspace's reference count while pointing at the reader. Releasing the last such
  // pointer destroys the workspace, which then destroys the reader it owns; the reader is not
  // deleted twice.
  return std::shared_ptr<WorkspaceReader>(workspace, &workspace->Reader());
}

}  // namespace tavrin
