// The disk side's view of the workspace: what the reconciler asks of it, answered by the workspace
// and its model tables.
#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceHosts.h"
#include "Workspace/WorkspaceParts.h"
#include "Workspace/disk/ReconcileHost.h"
#include "Workspace/store/RevisionTables.h"

namespace tavrin {

// Gives the reconciler its ReconcileHost without keeping any state: the overrides ask the
// workspace, its model, session or revision tables at the moment of the call, so nothing here can
// go stale. Lookups by path or WUID hand on the model's shared_ptr as it is, including whatever
// the model returns for an unknown key.
class WorkspaceReconcileHost final : public ReconcileHost {
 public:
  explicit WorkspaceReconcileHost(Workspace& workspace) : workspace_(workspace) {}

  const std::string& WorkspacePath() const override { return workspace_.WorkspacePath(); }
  const LogManager::AotLog* Logger() const override { return workspace_.Logger(); }
  std::vector<std::shared_ptr<RepositoryLink>> Links() const override {
    return workspace_.Model().CopyListOfRepositoryLinks();
  }
  std::shared_ptr<RepositoryLink> LinkForPath(const std::string& workspaceName) const override {
    return workspace_.Model().GetRepositoryLinkForWorkspacePath(workspaceName);
  }
  void AddLowPriorityRequest(std::shared_ptr<Request> request) override {
    workspace_.AddLowPriorityRequest(std::move(request));
  }
  // Disk and the terminate flag come back by reference, not as a copy. A long scan can therefore
  // hold on to the flag and still see it turn true later; neither reference may be used after the
  // workspace's parts are gone.
  const WorkspaceDisk& Disk() const override { return workspace_.parts_->disk; }
  const std::atomic<bool>& Terminating() const override { return workspace_.parts_->terminate; }

  std::shared_ptr<const ServerRules> Rules() const override { return workspace_.Session().GetServerRules(); }
  std::shared_ptr<const User> SignedInUser() const override { return workspace_.Session().SignedInUser(); }
  std::optional<std::vector<std::int32_t>> SignedInUserGroups() const override {
    return workspace_.Session().SignedInUserGroups();
  }

  std::shared_ptr<WorkspaceDirectory> Root() const override { return workspace_.Model().Root(); }
  std::shared_ptr<WorkspaceDirectory> DirectoryByWUID(std::uint64_t wuid) const override {
    return workspace_.Model().GetWorkspaceDirectoryByWUID(wuid);
  }
  std::shared_ptr<WorkspaceFile> FileByWUID(std::uint64_t wuid) const override {
    return workspace_.Model().GetWorkspaceFileByWUID(wuid);
  }
  std::int32_t CurrentRevision(std::uint64_t wuid) const override {
    return workspace_.Revisions().CurrentRevision(wuid);
  }
  std::int64_t LastWriteTime(std::uint64_t wuid) const override { return workspace_.Revisions().LastWriteTime(wuid); }
  // Fills the entries in place with one batch question to the revision tables instead of several
  // lookups for each file. Only wuid is read from an entry; suspicious, current and cachedTicks
  // are overwritten. An empty list passes through without touching anything.
  void LookUpListedFiles(std::vector<ListedFile>& entries) const override {
    std::vector<std::uint64_t> wuids;
    wuids.reserve(entries.size());
    for (const auto& entry : entries) wuids.push_back(entry.wuid);
    // The answers are matched by position: states[i] belongs to wuids[i] and so to entries[i].
    // KnownStates must return one state for each WUID asked, in the same order, unknown and
    // repeated ones included, because the loop below indexes without a check.
    const std::vector<RevisionTables::KnownState> states = workspace_.parts_->revisionTables->KnownStates(wuids);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      entries[i].suspicious = states[i].behindOrDeleted;
      entries[i].current = states[i].current;
      entries[i].cachedTicks = states[i].writeTicks;
    }
  }

  // The result is a raw pointer that this class does not own or keep alive, unlike the shared_ptr
  // lookups above. It is the kind of pointer GetOrCreateFile takes as its parent.
  WorkspaceDirectory* GetOrCreateDirectory(const std::string& folderName) override {
    return workspace_.Model().GetOrCreateWorkspaceDirectory(folderName);
  }
  std::shared_ptr<WorkspaceFile> GetOrCreateFile(const std::string& workspaceName,
                                                 WorkspaceDirectory* parent) override {
    return workspace_.Model().GetWorkspaceFile(workspaceName, parent);
  }
  void SetLastWriteTime(std::uint64_t wuid, std::int64_t ticks) override {
    workspace_.Revisions().SetLastWriteTime(wuid, ticks);
  }
  void RemoveFileIfNecessary(const std::shared_ptr<WorkspaceFile>& file) override {
    workspace_.Model().RemoveWorkspaceFileIfNecessary(file);
  }
  void RaiseFileOperationErrors(const std::vector<FileOperationError>& errors) override {
    workspace_.RaiseFileOperationErrors(errors);
  }

 private:
  // Not owned: the workspace has to outlive this host.
  Workspace& workspace_;
};

// The class is visible in this source file only, so this function is the way to get one, and
// callers depend on nothing but the ReconcileHost interface.
std::unique_ptr<ReconcileHost> NewReconcileHost(Workspace& workspace) {
  return std::make_unique<WorkspaceReconcileHost>(workspace);
}

}  // namespace tavrin
