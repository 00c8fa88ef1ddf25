// The disk side's view of the workspace: what the reconciler asks of it, answered by the workspace
// and its model tables.
#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceHosts.h"
#include "Workspace/disk/ReconcileHost.h"

namespace tavrin {

class WorkspaceReconcileHost final : public ReconcileHost {
 public:
  explicit WorkspaceReconcileHost(Workspace& workspace) : workspace_(workspace) {}

  const std::string& WorkspacePath() const override { return workspace_.WorkspacePath(); }
  const LogManager::AotLog* Logger() const override { return workspace_.Logger(); }
  std::vector<std::shared_ptr<RepositoryLink>> Links() const override { return workspace_.CopyListOfRepositoryLinks(); }
  std::shared_ptr<RepositoryLink> LinkForPath(const std::string& workspaceName) const override {
    return workspace_.GetRepositoryLinkForWorkspacePath(workspaceName);
  }
  void AddLowPriorityRequest(std::shared_ptr<Request> request) override {
    workspace_.AddLowPriorityRequest(std::move(request));
  }
  const WorkspaceDisk& Disk() const override { return workspace_.Disk(); }
  const std::atomic<bool>& Terminating() const override { return workspace_.terminate_; }

  std::shared_ptr<const ServerRules> Rules() const override { return workspace_.GetServerRules(); }
  std::shared_ptr<const User> SignedInUser() const override { return workspace_.SignedInUser(); }
  std::optional<std::vector<std::int32_t>> SignedInUserGroups() const override {
    return workspace_.SignedInUserGroups();
  }

  std::shared_ptr<WorkspaceDirectory> Root() const override { return workspace_.Root(); }
  std::shared_ptr<WorkspaceDirectory> DirectoryByWUID(std::uint64_t wuid) const override {
    return workspace_.GetWorkspaceDirectoryByWUID(wuid);
  }
  std::shared_ptr<WorkspaceFile> FileByWUID(std::uint64_t wuid) const override {
    return workspace_.GetWorkspaceFileByWUID(wuid);
  }
  std::int32_t CurrentRevision(std::uint64_t wuid) const override {
    return workspace_.GetCurrentFileRevisionNumberByWUID(wuid);
  }
  std::int64_t LastWriteTime(std::uint64_t wuid) const override { return workspace_.GetLastAccessTimeByWUID(wuid); }
  void LookUpListedFiles(std::vector<ListedFile>& entries) const override {
    {
      std::lock_guard guard(workspace_.fileTableLock_);
      for (auto& entry : entries)
        if (auto it = workspace_.files_.find(entry.wuid); it != workspace_.files_.end()) entry.file = it->second;
    }
    {
      std::lock_guard guard(workspace_.notAtLatestLock_);
      const auto& deleted = workspace_.deletedAtHead_;
      const auto& notAtLatest = workspace_.notAtLatest_;
      if (!deleted.empty() || !notAtLatest.empty())
        for (auto& entry : entries) entry.suspicious = deleted.contains(entry.wuid) || notAtLatest.contains(entry.wuid);
    }
    std::lock_guard guard(workspace_.revisionsLock_);
    for (auto& entry : entries) {
      auto revision = workspace_.revisions_.find(entry.wuid);
      entry.current = revision == workspace_.revisions_.end() ? 0 : revision->second;
      auto ticks = workspace_.lastWriteTimes_.find(entry.wuid);
      entry.cachedTicks = ticks == workspace_.lastWriteTimes_.end() ? 0 : ticks->second;
    }
  }

  WorkspaceDirectory* GetOrCreateDirectory(const std::string& folderName) override {
    return workspace_.GetOrCreateWorkspaceDirectory(folderName);
  }
  std::shared_ptr<WorkspaceFile> GetOrCreateFile(const std::string& workspaceName,
                                                 WorkspaceDirectory* parent) override {
    return workspace_.GetWorkspaceFile(workspaceName, parent);
  }
  void SetLastWriteTime(std::uint64_t wuid, std::int64_t ticks) override {
    workspace_.SetLastAccessTimeByWUID(wuid, ticks);
  }
  void RemoveFileIfNecessary(const std::shared_ptr<WorkspaceFile>& file) override {
    workspace_.RemoveWorkspaceFileIfNecessary(file);
  }
  void RaiseFileOperationErrors(const std::vector<FileOperationError>& errors) override {
    workspace_.RaiseFileOperationErrors(errors);
  }

 private:
  Workspace& workspace_;
};

std::unique_ptr<ReconcileHost> NewReconcileHost(Workspace& workspace) {
  return std::make_unique<WorkspaceReconcileHost>(workspace);
}

}  // namespace tavrin
