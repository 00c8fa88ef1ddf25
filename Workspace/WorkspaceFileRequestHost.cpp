// The file-operation requests' view of the workspace (a friend of the workspace: the repository
// map's replacement writes the settings).
#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceHosts.h"
#include "Workspace/WorkspaceParts.h"
#include "Workspace/model/WorkspaceModel.h"
#include "Workspace/ops/FileRequestHost.h"

namespace tavrin {

// The reference is its only state: each method asks the workspace at the time of the call, so no
// answer is cached and the workspace must outlive the host. The class has to stay in namespace
// tavrin under this name, since the friend declaration in Workspace names it; inside an unnamed
// namespace it would be another class and lose its access to parts_ and ReportFileOpFailure.
class WorkspaceFileRequestHost final : public FileRequestHost {
 public:
  explicit WorkspaceFileRequestHost(Workspace& workspace) : workspace_(workspace) {}

  std::string WorkspaceName() const override { return workspace_.Name(); }
  const LogManager::AotLog* Logger() const override { return workspace_.Logger(); }
  const std::string& WorkspacePath() const override { return workspace_.WorkspacePath(); }
  const std::string& MetadataRoot() const override { return workspace_.MetadataRoot(); }
  const WorkspaceDisk& Disk() const override { return workspace_.parts_->disk; }
  std::optional<RelativePath> Confine(const std::string& workspaceName, const char* what) const override {
    return workspace_.Model().Confine(workspaceName, what);
  }
  // Settings() hands out a copy, so this is the id at the moment of the call; a caller that needs
  // one steady value through a longer operation should ask once and keep it.
  std::uint64_t MostRecentChangeListId() const override { return workspace_.Settings().MostRecentCLID; }
  std::shared_ptr<WorkspaceDirectory> Root() const override { return workspace_.Model().Root(); }
  // The shared pointer keeps the file object alive even if the model drops the file meanwhile, so
  // holding one doesn't prove that the file is still in the tree.
  std::shared_ptr<WorkspaceFile> GetWorkspaceFileByWUID(std::uint64_t wuid) const override {
    return workspace_.Model().GetWorkspaceFileByWUID(wuid);
  }
  std::shared_ptr<WorkspaceDirectory> GetWorkspaceDirectoryByWUID(std::uint64_t wuid) const override {
    return workspace_.Model().GetWorkspaceDirectoryByWUID(wuid);
  }
  // The list is a copy, so a caller can walk it while files are added to or removed from the
  // model; the file objects in it are still shared with the model.
  std::vector<std::shared_ptr<WorkspaceFile>> CopyListOfWorkspaceFiles() const override {
    return workspace_.Model().CopyListOfWorkspaceFiles();
  }
  std::shared_ptr<RepositoryLink> GetRepositoryLinkByUID(std::uint64_t uid) const override {
    return workspace_.Model().GetRepositoryLinkByUID(uid);
  }
  std::shared_ptr<RepositoryLink> GetRepositoryLinkForWorkspacePath(const std::string& workspaceName) const override {
    return workspace_.Model().GetRepositoryLinkForWorkspacePath(workspaceName);
  }
  std::int32_t GetCurrentFileRevisionNumberByWUID(std::uint64_t wuid) const override {
    return workspace_.Revisions().CurrentRevision(wuid);
  }
  // Despite the name, the value is the last write time kept in the revision tables, not an access
  // time.
  std::int64_t GetLastAccessTimeByWUID(std::uint64_t wuid) const override {
    return workspace_.Revisions().LastWriteTime(wuid);
  }
  FileOperationTable& FileOps() const override { return workspace_.FileOps(); }
  WorkspaceChangeLists& ChangeLists() const override { return workspace_.ChangeLists(); }

  void PopulateWorkspaceFilesFromPath(const std::string& workspaceFolder, int depth, Request* request,
                                      std::int64_t& counter) override {
    workspace_.Reconciliation().PopulateWorkspaceFilesFromPath(workspaceFolder, depth, request, counter);
  }
  void ReconcileWorkspaceFile(WorkspaceFile& file) override {
    workspace_.Reconciliation().ReconcileWorkspaceFile(file);
  }
  void ReconcileDirectory(RequestReconcileDirectory& request) override {
    workspace_.Reconciliation().ReconcileDirectory(request);
  }
  void RemoveWorkspaceFileIfNecessary(const std::shared_ptr<WorkspaceFile>& file) override {
    workspace_.Model().RemoveWorkspaceFileIfNecessary(file);
  }
  bool SetCurrentFileRevisionNumberByWorkspaceFile(const WorkspaceFile& file, std::int32_t revision) override {
    return workspace_.Revisions().SetCurrentRevision(file, revision);
  }
  void SetFileDeletedAtHead(std::uint64_t wuid, bool deleted) override {
    workspace_.Revisions().SetDeletedAtHead(wuid, deleted);
  }
  void SetFileNotAtLatestRevision(std::uint64_t wuid, bool notAtLatest) override {
    workspace_.Revisions().SetNotAtLatest(wuid, notAtLatest);
  }
  void SaveFileRevisions() override { workspace_.SaveFileRevisions(); }
  // The map and the reset flag change under one hold of settingsLock, so whoever takes that lock
  // sees both or neither. The inner block ends before Save, so this lock isn't held while the file
  // is written. When the save fails, its result goes back to the caller and the settings in memory
  // keep the new map and the flag.
  TavrinResult SaveRepositoryMap(const RepositoryMap& map) override {
    {
      std::lock_guard guard(workspace_.parts_->settingsLock);
      workspace_.parts_->settings.RepositoryMap = map;
      workspace_.parts_->settings.HardResetRequested = true;
    }
    return workspace_.Save();
  }

  TavrinClient* SessionClient() const override { return workspace_.parts_->session->Client(); }
  TavrinResult PullIntoWorkspace(RepositoryLink& link, const std::vector<PullEntry>& entries,
                                 Request& request) override {
    return workspace_.FileServer().PullFiles(link, entries, request, false, std::string());
  }
  TavrinResult RefreshWorkspace(Request* request) override { return workspace_.Refresh().RefreshWorkspace(request); }
  TavrinResult SyncToRevision(RequestSyncToRevision& request) override { return workspace_.Sync().Run(request); }
  // The refresh part does this, not the table that FileOps() returns: the table only holds what
  // the server reported.
  void UpdateActiveFileOperations() override { workspace_.Refresh().UpdateActiveFileOperations(); }
  void ReportFileOpFailure(const FileOpResult& answer) override { workspace_.ReportFileOpFailure(answer); }
  void RaiseChangeListsUpdated() override { workspace_.RaiseChangeListsUpdated(); }
  // Goes to the normal queue, so the request runs later on the worker and not inside this call;
  // the caller mustn't count on its effects on return.
  void AddRequest(std::shared_ptr<Request> request) override { workspace_.AddRequest(std::move(request)); }

 private:
  Workspace& workspace_;
};

// The only way to get this host from outside the file. The caller owns it and sees only the
// interface, so the class can change without touching the code that uses it.
std::unique_ptr<FileRequestHost> NewFileRequestHost(Workspace& workspace) {
  return std::make_unique<WorkspaceFileRequestHost>(workspace);
}

}  // namespace tavrin
