/*
 * Adapts a Workspace to the MergeHost interface, so that code written against MergeHost reaches
 * the real workspace through virtual calls. The adapter keeps a single reference and no other
 * state, so nothing is cached between calls. The members fall into questions about names, files,
 * links and change lists, and into operations on the model, the disk and the stash. Operations
 * that run inside another request take that request as outer, and their outcome comes back as a
 * result object.
 */
#pragma once
// The workspace's side of MergeHost: each call goes to the workspace's own operation.
#include "Workspace/merge/MergeHost.h"

namespace tavrin {

// A forward declaration is enough here because the class stores only a reference; the code that
// implements the members needs the full type.
class Workspace;

// Each override is checked against MergeHost by the compiler, so a signature changed there has to
// be changed here as well.
class WorkspaceMergeHost final : public MergeHost {
 public:
  // Only binds the reference, so a host may be built while its workspace is still being
  // constructed, as long as no member is called before the workspace is ready.
  explicit WorkspaceMergeHost(Workspace& workspace) : workspace_(workspace) {}

  std::string WorkspaceName() const override;
  std::string UserName() const override;
  // The two path getters return references, not copies, so a caller that keeps a path beyond the
  // life of the string behind it has to copy it.
  const std::string& WorkspacePath() const override;
  const std::string& MetadataRoot() const override;
  std::string TemporaryFolder() const override;
  bool SavesMetadata() const override;
  const LogManager::AotLog* Logger() const override;

  std::shared_ptr<WorkspaceFile> FileByWUID(std::uint64_t wuid) const override;
  // The revision is signed here but unsigned in PullRevision. A negative value has to be sorted
  // out before it is passed on, because -1 would turn into 4294967295.
  std::int32_t CurrentRevision(std::uint64_t wuid) const override;
  std::shared_ptr<RepositoryLink> LinkForPath(const std::string& workspaceName) const override;
  std::vector<std::shared_ptr<RepositoryLink>> Links() const override;
  std::shared_ptr<WorkspaceCL> WorkspaceChangeList(std::uint64_t id) const override;
  std::shared_ptr<ChangeList> SubmittedChangeList(std::uint64_t id) const override;
  FileOperationArray LocalFileOps(std::uint64_t wuid) const override;

  std::shared_ptr<WorkspaceFile> GetOrCreateFile(const std::string& workspaceName) override;
  bool SetCurrentRevision(const WorkspaceFile& file, std::int32_t revision) override;
  // The sense is the opposite of Workspace::SetFileNotAtLatestRevision: a file at its latest
  // revision is true here and false there.
  void SetAtLatest(WorkspaceFile& file, bool atLatest) override;
  void ReconcileFile(WorkspaceFile& file) override;
  void SaveFileRevisions() override;
  void RaiseChangeListsUpdated() override;
  void ClearTemporaryFiles() override;
  void PingServerIfNecessary() override;

  bool CopyFileIntoWorkspace(const std::string& source, const std::string& workspaceName, std::string& reason) override;
  bool CopyFileOutOfWorkspace(const std::string& workspaceName, const std::string& destination,
                              std::string& reason) const override;
  bool FileExistsInWorkspace(const std::string& workspaceName) const override;
  TavrinResult DeleteFileInWorkspace(const std::string& workspaceName) override;
  // A refused name yields no path at all, so a caller cannot go on with it by mistake.
  std::optional<RelativePath> Confine(const std::string& workspaceName, std::string* reason) const override;

  TavrinResult PullRevision(RepositoryLink& link, const std::string& repositoryPath, std::uint64_t ruid,
                            std::uint32_t revision, Request& request, bool toTemporaryFolder) override;
  std::shared_ptr<const TavrinResult> RunNested(Request& outer, const std::shared_ptr<Request>& inner) override;
  std::uint64_t NewChangeListId() override;
  void RefreshFileOperations() override;
  // Differs from PullRevision in that the caller names the destination folder instead of choosing
  // with a bool.
  TavrinResult PullRevisionInto(RepositoryLink& link, const std::string& repositoryPath, std::uint64_t ruid,
                                std::uint32_t revision, Request& request, const std::string& folder) override;

  std::shared_ptr<WorkspaceCL> CreateWorkspaceChangeList(std::uint64_t id, const std::string& description) override;
  bool SaveWorkspaceChangeLists() override;
  bool SetWorkspaceChangeListDescription(std::uint64_t id, const std::string& description) override;

  std::shared_ptr<const TavrinResult> MarkFile(Request& outer, MarkKind kind, std::uint64_t wuid,
                                               std::uint64_t changeListId) override;
  std::shared_ptr<const TavrinResult> MoveFile(Request& outer, std::uint64_t wuid, const std::string& from,
                                               const std::string& to, std::uint64_t changeListId) override;
  std::shared_ptr<const TavrinResult> RenameFile(Request& outer, std::uint64_t wuid, const std::string& oldName,
                                                 const std::string& newName, std::uint64_t changeListId) override;
  std::shared_ptr<const TavrinResult> RevertFiles(Request& outer, const std::vector<std::uint64_t>& wuids) override;
  std::shared_ptr<const TavrinResult> RevertFileToRevision(Request& outer, std::uint64_t wuid, std::uint32_t revision,
                                                           bool keepOnDisk) override;
  void DeleteWorkspaceChangeList(Request& outer, std::uint64_t id) override;

  std::optional<std::string> StashFolder(const StashChangeList& stash) const override;
  TavrinResult PullStashFiles(Request& request, const StashChangeList& stash, const StashChangeList& revision) override;
  StashChangeListResult StashWorkspaceChangeList(Request& outer, const WorkspaceCL& source,
                                                 const std::string& description, bool changeListRevision) override;
  std::shared_ptr<const TavrinResult> RetrieveLocalStash(Request& outer, const StashChangeList& stash,
                                                         const WorkspaceCL& target) override;
  TavrinResult DeleteStash(Request& outer, const std::string& guid) override;

 private:
  // Not owned: the workspace must outlive this host. The reference also makes the host impossible
  // to reassign to another workspace.
  Workspace& workspace_;
};

}  // namespace tavrin
