#pragma once
// What the stashes of a workspace take from their workspace: a narrow view of it, so that
// WorkspaceStashes owns its tables and never reaches into the workspace's state. The workspace
// hands one to it (WorkspaceHosts.cpp).
//
// Thread contract: the lookups marked "any thread" may be called from any thread; everything else
// runs on the workspace's worker, inside the request that is being served.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/base/TavrinResult.h"
#include "Common/files/RelativePath.h"
#include "TavrinSCM/repository/FileOperation.h"
#include "TavrinSCM/repository/Stash.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "Workspace/ops/FileOpRequests.h"

namespace tavrin {

class ConfinedFolder;
class RepositoryLink;
class Request;
class TavrinClient;
class WorkspaceDisk;
class WorkspaceFile;
struct FileServerPushContractRequest;
struct RequestPullFilesResult;

class StashHost {
 public:
  virtual ~StashHost() = default;

  // ---- Identity, settings and folders (any thread) ----
  // A copy of the workspace's settings.
  virtual WorkspaceDesc Settings() const = 0;
  // The workspace folder, without a trailing "/".
  virtual const std::string& WorkspacePath() const = 0;
  // "<application data>workspaces/<name>/", with the trailing "/".
  virtual const std::string& MetadataRoot() const = 0;
  // Whether the start parameters load the stash lists; whether metadata files are written.
  virtual bool LoadsStashes() const = 0;
  virtual bool WritesMetadata() const = 0;
  virtual const LogManager::AotLog* Logger() const = 0;
  // The last write time of a file in UTC ticks (0 when it cannot be read).
  virtual std::int64_t LastWriteTicksOf(const std::string& path) const = 0;
  // A workspace-relative name as a checked path beneath the workspace; nothing (logged, naming
  // what the name is) when it is not one.
  virtual std::optional<RelativePath> Confine(const std::string& workspaceName, const char* what) const = 0;
  // Reads of the workspace folder.
  virtual const WorkspaceDisk& Disk() const = 0;

  // ---- Model lookups (any thread) ----
  virtual std::shared_ptr<WorkspaceFile> GetWorkspaceFileByWUID(std::uint64_t wuid) const = 0;
  virtual std::int32_t GetCurrentFileRevisionNumberByWUID(std::uint64_t wuid) const = 0;
  virtual std::shared_ptr<RepositoryLink> GetRepositoryLinkForWorkspacePath(const std::string& workspaceName) const = 0;
  virtual std::shared_ptr<RepositoryLink> GetRepositoryLinkByUID(std::uint64_t uid) const = 0;
  // A copy of the file's operations (all users, in order of entry); none when it has none.
  virtual std::optional<FileOperationArray> GetAllFileOpsForWUID(std::uint64_t wuid) const = 0;
  virtual FileOperationArray GetAllLocalFileOpsForWUID(std::uint64_t wuid) const = 0;
  // The workspace change list (live record, worker only); null for an unknown id.
  virtual std::shared_ptr<WorkspaceCL> GetWorkspaceCL(std::uint64_t id) const = 0;

  // ---- Model changes (worker) ----
  // The file's node, made when the path is a file of the workspace that has none yet.
  virtual std::shared_ptr<WorkspaceFile> GetWorkspaceFile(const std::string& workspaceName) = 0;
  virtual void RemoveWorkspaceFileIfNecessary(const std::shared_ptr<WorkspaceFile>& file) = 0;
  // False (logged) for a revision above the file's revision count.
  virtual bool SetCurrentFileRevisionNumberByWorkspaceFile(const WorkspaceFile& file, std::int32_t revision) = 0;
  // True when the operation entered and is this workspace's own on that link.
  virtual bool AddFileOp(RepositoryLink* link, const std::shared_ptr<FileOperation>& operation,
                         std::optional<std::uint64_t> workspaceCLId) = 0;
  // Re-reads the pending file operations of every healthy link.
  virtual void UpdateActiveFileOperations() = 0;
  virtual void RaiseChangeListsUpdated() = 0;
  virtual void RaiseFileOperationErrors(const std::vector<FileOperationError>& errors) = 0;
  // A refused file-operation request: the per-file errors raised and logged, or the result logged.
  virtual void ReportFileOpFailure(const FileOpResult& answer) = 0;
  // Saves the workspace's settings; false when they could not be written.
  virtual bool Save() = 0;

  // ---- Workspace change lists (worker) ----
  // Null when the list could not be saved (nothing changed then).
  virtual std::shared_ptr<WorkspaceCL> CreateWorkspaceCL(std::uint64_t id, const std::string& description) = 0;
  // Runs a change of the change lists and saves them; when the save fails the change is undone.
  virtual bool ChangeWorkspaceCLs(const std::function<void()>& change) = 0;
  virtual void SetWorkspaceCLDescription(WorkspaceCL& live, const std::optional<std::string>& description) = 0;
  // False (logged) when the file could not be written.
  virtual bool SaveWorkspaceChangeLists() = 0;
  virtual void DeleteWorkspaceChangeList(RequestDeleteWorkspaceCL& request) = 0;
  // A new server-wide id; 0 when the server gave none.
  virtual std::uint64_t FindNewChangeListId() = 0;

  // ---- Requests run inline, files, server and transfers (worker) ----
  // Runs inner as the current request inside request (status queries and a cancel reach it).
  virtual std::shared_ptr<const TavrinResult> RunInline(
      Request& request, const std::shared_ptr<Request>& inner,
      const std::function<std::shared_ptr<const TavrinResult>()>& run) = 0;
  // The workspace's revert of the request's files.
  virtual FileOpResult Revert(RequestRevert& request) = 0;
  // Copies files of the folder over the workspace files of the same relative names (see
  // FileServerClient::CopyIntoWorkspace); Failed, naming the file and the reason, on the first file that
  // cannot be written.
  virtual TavrinResult CopyIntoWorkspace(const ConfinedFolder& source, const std::vector<RelativePath>& files,
                                         const std::function<void(std::size_t, bool)>& each) = 0;
  // The session's protocol client (null before the first log-in attempt).
  virtual TavrinClient* SessionClient() const = 0;
  // Carries out a push contract for files read below the folder.
  virtual TavrinResult PushFiles(const FileServerPushContractRequest& contract, Request& request,
                                 const std::string& folder) = 0;
  // One file of a pull of stash files: where it lands below the folder, the size and MD5 it must
  // have before it replaces anything there, and the name the status shows.
  struct PulledStashFile {
    RelativePath Target;
    std::int64_t Size = 0;
    UInt128 Md5 = 0;
    std::string Label;
  };
  // Receives the files a pull contract grants below the folder, in the contract's order.
  virtual TavrinResult PullFiles(const RequestPullFilesResult& contract, const ConfinedFolder& folder,
                                 const std::vector<PulledStashFile>& files, Request& request) = 0;
  // Drops a stash's attachment records and files (and its earlier revisions' with the switch).
  virtual void DeleteStashAttachments(const StashChangeList& stash, bool withEarlierRevisions) = 0;
};

}  // namespace tavrin
