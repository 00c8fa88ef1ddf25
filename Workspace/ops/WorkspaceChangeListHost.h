#pragma once
// What the workspace change lists take from their workspace: a narrow view of it, so that
// WorkspaceChangeLists owns its lists and never reaches into the workspace's state. The workspace
// hands one to it (WorkspaceHosts.cpp).
//
// Thread contract: the members marked "any thread" may be called from any thread; everything else
// runs on the workspace's worker, inside the request that is being served.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Common/base/LogManager.h"
#include "TavrinSCM/repository/FileOperation.h"
#include "Workspace/ops/FileOpRequests.h"

namespace tavrin {

class TavrinClient;
class WorkspaceFile;

class WorkspaceChangeListHost {
 public:
  virtual ~WorkspaceChangeListHost() = default;

  // ---- Identity and folders (any thread) ----
  virtual std::optional<std::string> UserName() const = 0;
  // "<application data>workspaces/<name>/", with the trailing "/".
  virtual const std::string& MetadataRoot() const = 0;
  // Whether metadata files are written (not once the workspace is deleted).
  virtual bool WritesMetadata() const = 0;
  virtual const LogManager::AotLog* Logger() const = 0;
  // The last write time of a file in UTC ticks (0 when it cannot be read).
  virtual std::int64_t LastWriteTicksOf(const std::string& path) const = 0;

  // ---- Model and file operations (any thread) ----
  virtual std::shared_ptr<WorkspaceFile> GetWorkspaceFileByWUID(std::uint64_t wuid) const = 0;
  // Whether the operations the server reports were read since the workspace was loaded.
  virtual bool FileOperationsKnown() const = 0;
  // A copy of the file's operations (all users, in order of entry); none when it has none.
  virtual std::optional<FileOperationArray> GetAllFileOpsForWUID(std::uint64_t wuid) const = 0;
  // Whether the file is in the model and has an operation of this workspace's own.
  virtual bool HasLocalFileOp(std::uint64_t wuid) const = 0;

  // ---- Worker ----
  // The session's protocol client (null before the first log-in attempt).
  virtual TavrinClient* SessionClient() const = 0;
  virtual void ReconcileWorkspaceFile(WorkspaceFile& file) = 0;
  // Pauses or resumes the watcher's reports (around operations that rewrite many files).
  virtual void SetWatcherRaisingEvents(bool enabled) = 0;
  // Drops this workspace's pending operations on the files and brings them back to their
  // workspace revision.
  virtual FileOpResult Revert(RequestRevert& request) = 0;
  // Deletes the stash that holds a change list's revisions.
  virtual void DeleteStash(const std::string& guid) = 0;
  virtual void RaiseWorkspaceCLUpdated() = 0;
  virtual void RaiseChangeListsUpdated() = 0;
};

}  // namespace tavrin
