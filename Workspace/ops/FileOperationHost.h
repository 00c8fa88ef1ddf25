#pragma once
// What the file-operation table takes from its workspace: a narrow view of it, so that
// FileOperationTable owns its tables and never reaches into the workspace's state. The workspace
// hands one to it (WorkspaceHosts.cpp).
//
// Thread contract: the members marked "any thread" may be called from any thread; everything else
// runs on the workspace's worker, inside the request that is being served. The table never calls
// a member while it holds its own lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/files/RelativePath.h"

namespace tavrin {

class RepositoryLink;
class WorkspaceDisk;
class WorkspaceFile;

class FileOperationHost {
 public:
  virtual ~FileOperationHost() = default;

  // ---- Identity and folders (any thread) ----
  // Whether an operation of that user and workspace is this workspace's own (both names set and
  // equal to the settings' user and workspace names).
  virtual bool IsLocalUserAndWorkspace(const std::optional<std::string>& user,
                                       const std::optional<std::string>& workspace) const = 0;
  virtual std::optional<std::string> UserName() const = 0;
  // The workspace folder, without a trailing "/".
  virtual const std::string& WorkspacePath() const = 0;
  virtual const LogManager::AotLog* Logger() const = 0;
  // A workspace-relative name as a checked path beneath the workspace; nothing (logged, naming
  // what the name is) when it is not one.
  virtual std::optional<RelativePath> Confine(const std::string& workspaceName, const char* what) const = 0;
  // Reads of the workspace folder.
  virtual const WorkspaceDisk& Disk() const = 0;

  // ---- Model lookups (any thread) ----
  virtual std::shared_ptr<WorkspaceFile> GetWorkspaceFileByWUID(std::uint64_t wuid) const = 0;
  virtual std::vector<std::shared_ptr<RepositoryLink>> CopyListOfRepositoryLinks() const = 0;

  // ---- Model changes (worker) ----
  // The file's node, made when the path is a file of the workspace that has none yet; null for a
  // name that leads out of the workspace.
  virtual std::shared_ptr<WorkspaceFile> GetWorkspaceFile(const std::string& workspaceName) = 0;
  virtual void RemoveWorkspaceFileIfNecessary(const std::shared_ptr<WorkspaceFile>& file) = 0;
  virtual void ReconcileWorkspaceFile(WorkspaceFile& file) = 0;
  // False (logged) for a revision above the file's revision count.
  virtual bool SetCurrentFileRevisionNumberByWorkspaceFile(const WorkspaceFile& file, std::int32_t revision) = 0;
  virtual void SetLastAccessTimeByWUID(std::uint64_t wuid, std::int64_t ticks) = 0;
  virtual void SetFileNotAtLatestRevision(std::uint64_t wuid, bool notAtLatest) = 0;
  virtual void SetFileDeletedAtHead(std::uint64_t wuid, bool deleted) = 0;

  // ---- Workspace change lists (worker; nothing is saved) ----
  virtual bool IsFileInAWorkspaceChangeList(std::uint64_t wuid) const = 0;
  virtual bool HasWorkspaceChangeList(std::uint64_t id) const = 0;
  // The file leaves every list and enters the list of the id.
  virtual void AddFileToWorkspaceCL(std::uint64_t wuid, std::uint64_t id) = 0;
  virtual void RemoveFileFromWorkspaceCLs(std::uint64_t wuid) = 0;
};

}  // namespace tavrin
