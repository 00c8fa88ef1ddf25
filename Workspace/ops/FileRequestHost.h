#pragma once
// What the file-operation requests (marking, locks, move, rename, revert, clean and the repository
// map) take from their workspace: a narrow view of it, so that they never reach into the
// workspace's state. The workspace hands one to them (WorkspaceHosts.cpp).
//
// Thread contract: the members marked "any thread" may be called from any thread; everything else
// runs on the workspace's worker, inside the request that is being served.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/files/RelativePath.h"
#include "TavrinSCM/repository/FileOperation.h"
#include "Workspace/ops/FileOpRequests.h"
#include "Workspace/ops/FileSelection.h"

namespace tavrin {

class FileOperationTable;
class Request;
class TavrinClient;
class WorkspaceChangeLists;
class WorkspaceDirectory;
class WorkspaceDisk;
struct PullEntry;
struct RequestReconcileDirectory;
struct RequestSyncToRevision;

class FileRequestHost {
 public:
  virtual ~FileRequestHost() = default;

  // ---- Identity, folders and model lookups (any thread) ----
  virtual std::string WorkspaceName() const = 0;
  virtual const LogManager::AotLog* Logger() const = 0;
  // The workspace folder (a workspace-relative name "/a/b" appended to it is the file's full path)
  // and the metadata folder (with a trailing "/").
  virtual const std::string& WorkspacePath() const = 0;
  virtual const std::string& MetadataRoot() const = 0;
  // The workspace folder as the engine reads it.
  virtual const WorkspaceDisk& Disk() const = 0;
  // A workspace-relative name as a checked path beneath the workspace; nothing (logged, naming
  // what the name is) when it is not one.
  virtual std::optional<RelativePath> Confine(const std::string& workspaceName, const char* what) const = 0;
  // The most recent change list the workspace knows (0 when none).
  virtual std::uint64_t MostRecentChangeListId() const = 0;
  virtual std::shared_ptr<WorkspaceDirectory> Root() const = 0;
  virtual std::shared_ptr<WorkspaceFile> GetWorkspaceFileByWUID(std::uint64_t wuid) const = 0;
  virtual std::shared_ptr<WorkspaceDirectory> GetWorkspaceDirectoryByWUID(std::uint64_t wuid) const = 0;
  virtual std::vector<std::shared_ptr<WorkspaceFile>> CopyListOfWorkspaceFiles() const = 0;
  virtual std::shared_ptr<RepositoryLink> GetRepositoryLinkByUID(std::uint64_t uid) const = 0;
  // The link whose folder holds the workspace-relative name (the deepest one), or null.
  virtual std::shared_ptr<RepositoryLink> GetRepositoryLinkForWorkspacePath(const std::string& workspaceName) const = 0;
  virtual std::int32_t GetCurrentFileRevisionNumberByWUID(std::uint64_t wuid) const = 0;
  // The file's write time as last seen, in UTC ticks (0 when unknown).
  virtual std::int64_t GetLastAccessTimeByWUID(std::uint64_t wuid) const = 0;
  // The workspace's file operations and change lists (their headers say who may call what).
  virtual FileOperationTable& FileOps() const = 0;
  virtual WorkspaceChangeLists& ChangeLists() const = 0;

  // ---- Model (worker) ----
  // Puts the files of the folder and of its folders down to the depth in the model.
  virtual void PopulateWorkspaceFilesFromPath(const std::string& workspaceFolder, int depth, Request* request,
                                              std::int64_t& counter) = 0;
  virtual void ReconcileWorkspaceFile(WorkspaceFile& file) = 0;
  virtual void ReconcileDirectory(RequestReconcileDirectory& request) = 0;
  // Takes the file out of the model when nothing holds it there any more.
  virtual void RemoveWorkspaceFileIfNecessary(const std::shared_ptr<WorkspaceFile>& file) = 0;
  // False (logged) for a revision above the file's revision count.
  virtual bool SetCurrentFileRevisionNumberByWorkspaceFile(const WorkspaceFile& file, std::int32_t revision) = 0;
  virtual void SetFileDeletedAtHead(std::uint64_t wuid, bool deleted) = 0;
  virtual void SetFileNotAtLatestRevision(std::uint64_t wuid, bool notAtLatest) = 0;
  virtual void SaveFileRevisions() = 0;
  // Stores the new repository map, asks for the hard reset that applies it and saves the
  // settings; Failed when they could not be saved.
  virtual TavrinResult SaveRepositoryMap(const RepositoryMap& map) = 0;

  // ---- Server and transfers (worker) ----
  // The session's protocol client (null before the first log-in attempt).
  virtual TavrinClient* SessionClient() const = 0;
  // Pulls the revisions of the entries from the file server into the workspace (the model follows
  // each completed file).
  virtual TavrinResult PullIntoWorkspace(RepositoryLink& link, const std::vector<PullEntry>& entries,
                                         Request& request) = 0;
  virtual TavrinResult RefreshWorkspace(Request* request) = 0;
  virtual TavrinResult SyncToRevision(RequestSyncToRevision& request) = 0;
  // Re-reads the pending file operations of every healthy link.
  virtual void UpdateActiveFileOperations() = 0;
  // A refused file-operation request: the per-file errors raised and logged, or the result logged.
  virtual void ReportFileOpFailure(const FileOpResult& answer) = 0;
  virtual void RaiseChangeListsUpdated() = 0;
  // Queues a request behind the one being served.
  virtual void AddRequest(std::shared_ptr<Request> request) = 0;
};

}  // namespace tavrin
