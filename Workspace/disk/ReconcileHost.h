#pragma once
// What the disk side of a workspace (Reconciler.h) takes from its workspace: a narrow view of it,
// so that the reconciler owns its own state and never reaches into the workspace's. The workspace
// hands one to it (WorkspaceReconcileHost.cpp).
//
// Thread contract: each member says which thread may call it. The model's tables stay with the
// workspace; the reconciler reads and changes them through these members only.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/base/TavrinResult.h"

namespace tavrin {

class RepositoryLink;
class Request;
struct ServerRules;
struct User;
class WorkspaceDirectory;
class WorkspaceDisk;
class WorkspaceFile;

class ReconcileHost {
 public:
  virtual ~ReconcileHost() = default;

  // ---- Any thread ----
  // The workspace folder: absolute, "/" separators, no trailing "/" unless it is the root.
  virtual const std::string& WorkspacePath() const = 0;
  virtual const LogManager::AotLog* Logger() const = 0;
  // The repository links, in the order of the repository map.
  virtual std::vector<std::shared_ptr<RepositoryLink>> Links() const = 0;
  // The link whose folder holds the workspace-relative path (the deepest); null when none does.
  virtual std::shared_ptr<RepositoryLink> LinkForPath(const std::string& workspaceName) const = 0;
  // Queues a request behind the normal ones; the worker serves it in its own time.
  virtual void AddLowPriorityRequest(std::shared_ptr<Request> request) = 0;
  // The workspace folder as the engine reads it.
  virtual const WorkspaceDisk& Disk() const = 0;
  // Set once the worker was told to stop: a long walk ends early.
  virtual const std::atomic<bool>& Terminating() const = 0;

  // ---- Session (any thread) ----
  // The server's access rules and the signed-in user's record as last fetched (null until then),
  // and the user's groups (none until the record is fetched).
  virtual std::shared_ptr<const ServerRules> Rules() const = 0;
  virtual std::shared_ptr<const User> SignedInUser() const = 0;
  virtual std::optional<std::vector<std::int32_t>> SignedInUserGroups() const = 0;

  // ---- Model lookups (any thread) ----
  virtual std::shared_ptr<WorkspaceDirectory> Root() const = 0;
  // Null when the model holds no such node.
  virtual std::shared_ptr<WorkspaceDirectory> DirectoryByWUID(std::uint64_t wuid) const = 0;
  virtual std::shared_ptr<WorkspaceFile> FileByWUID(std::uint64_t wuid) const = 0;
  // The workspace's revision of the file (0 when it has none), and its cached write time in UTC
  // ticks (0 when none is cached).
  virtual std::int32_t CurrentRevision(std::uint64_t wuid) const = 0;
  virtual std::int64_t LastWriteTime(std::uint64_t wuid) const = 0;
  // What a folder's quick check reads of each of its listed files (the folder's own list gives
  // the node), looked up under one taking of each table's lock: whether the file is not at its
  // latest revision or deleted at head, its revision and its cached write time.
  struct ListedFile {
    std::uint64_t wuid = 0;
    bool suspicious = false;
    std::int32_t current = 0;
    std::int64_t cachedTicks = 0;
  };
  virtual void LookUpListedFiles(std::vector<ListedFile>& files) const = 0;

  // ---- Model changes (worker) ----
  // The folder's node (a workspace-relative name, "" for the root), made with the folders above
  // it when the model has none; null for a name that is not a folder of the workspace.
  virtual WorkspaceDirectory* GetOrCreateDirectory(const std::string& folderName) = 0;
  // The file's node, made in the parent (or the folder of its name, when null) when the model has
  // none; null for a name that is not a file of the workspace ("" and "/" included).
  virtual std::shared_ptr<WorkspaceFile> GetOrCreateFile(const std::string& workspaceName,
                                                         WorkspaceDirectory* parent) = 0;
  virtual void SetLastWriteTime(std::uint64_t wuid, std::int64_t ticks) = 0;
  // Takes the file out of the model when nothing holds it there any more (not on the server, not
  // on disk, no add by another user), and the folders it leaves empty.
  virtual void RemoveFileIfNecessary(const std::shared_ptr<WorkspaceFile>& file) = 0;
  // Raises the workspace's file-operation errors event with the errors.
  virtual void RaiseFileOperationErrors(const std::vector<FileOperationError>& errors) = 0;
};

}  // namespace tavrin
