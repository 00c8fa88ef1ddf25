#pragma once
// What the compare and merge tools, the merge-resolution sessions and the undo of a revision take
// from their workspace: a narrow view of it, so that they own their own state and never reach
// into the workspace's. The workspace hands one to each of them (WorkspaceMergeHost.cpp).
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
#include "TavrinSCM/repository/ChangeList.h"
#include "TavrinSCM/repository/FileOperation.h"
#include "TavrinSCM/repository/Stash.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"

namespace tavrin {

class Request;
class RepositoryLink;
class WorkspaceFile;

class MergeHost {
 public:
  virtual ~MergeHost() = default;

  // ---- Identity and folders (any thread) ----
  virtual std::string WorkspaceName() const = 0;
  virtual std::string UserName() const = 0;
  // The workspace folder, without a trailing "/".
  virtual const std::string& WorkspacePath() const = 0;
  // "<application data>workspaces/<name>/", with the trailing "/".
  virtual const std::string& MetadataRoot() const = 0;
  // "<metadata root>Tmp/", emptied by ClearTemporaryFiles.
  virtual std::string TemporaryFolder() const = 0;
  // Whether the workspace writes its metadata files at all.
  virtual bool SavesMetadata() const = 0;
  virtual const LogManager::AotLog* Logger() const = 0;

  // ---- Model lookups (any thread) ----
  virtual std::shared_ptr<WorkspaceFile> FileByWUID(std::uint64_t wuid) const = 0;
  // The workspace's revision of the file (0 when it has none).
  virtual std::int32_t CurrentRevision(std::uint64_t wuid) const = 0;
  // The link that holds the workspace-relative path; null when none does.
  virtual std::shared_ptr<RepositoryLink> LinkForPath(const std::string& workspaceName) const = 0;
  virtual std::vector<std::shared_ptr<RepositoryLink>> Links() const = 0;
  // The workspace change list (live record); null for an unknown id.
  virtual std::shared_ptr<WorkspaceCL> WorkspaceChangeList(std::uint64_t id) const = 0;
  // A submitted change list as the workspace holds it; null when it does not.
  virtual std::shared_ptr<ChangeList> SubmittedChangeList(std::uint64_t id) const = 0;
  // This workspace's own pending operations on the file, in order (empty when none).
  virtual FileOperationArray LocalFileOps(std::uint64_t wuid) const = 0;

  // ---- Model changes (worker) ----
  // The file's node, made when the path is a file of the workspace that has none yet.
  virtual std::shared_ptr<WorkspaceFile> GetOrCreateFile(const std::string& workspaceName) = 0;
  // False (logged) for a revision above the file's revision count.
  virtual bool SetCurrentRevision(const WorkspaceFile& file, std::int32_t revision) = 0;
  // Records whether the file is at its latest revision: the not-at-latest set (under its lock) and
  // the file's new-revision flag.
  virtual void SetAtLatest(WorkspaceFile& file, bool atLatest) = 0;
  virtual void ReconcileFile(WorkspaceFile& file) = 0;
  virtual void SaveFileRevisions() = 0;
  virtual void RaiseChangeListsUpdated() = 0;
  virtual void ClearTemporaryFiles() = 0;
  virtual void PingServerIfNecessary() = 0;

  // ---- Files of the workspace folder (worker) ----
  // Workspace-relative names, resolved beneath the workspace folder only (no ".." and no link
  // leads out). The copy into the workspace creates the folders and replaces the file through a
  // temporary file and a rename. False with the reason.
  virtual bool CopyFileIntoWorkspace(const std::string& source, const std::string& workspaceName,
                                     std::string& reason) = 0;
  virtual bool CopyFileOutOfWorkspace(const std::string& workspaceName, const std::string& destination,
                                      std::string& reason) const = 0;
  virtual bool FileExistsInWorkspace(const std::string& workspaceName) const = 0;
  // Ok when the file is gone (also when there was none); Failed naming the file and the reason.
  virtual TavrinResult DeleteFileInWorkspace(const std::string& workspaceName) = 0;
  // The checked path of a workspace-relative name; nothing (with the reason) when it is not one.
  virtual std::optional<RelativePath> Confine(const std::string& workspaceName, std::string* reason) const = 0;

  // ---- Server and transfers (worker) ----
  // Pulls one revision of a file of the link (its repository path and RUID) into the workspace,
  // or into the temporary folder, on behalf of the request.
  virtual TavrinResult PullRevision(RepositoryLink& link, const std::string& repositoryPath, std::uint64_t ruid,
                                    std::uint32_t revision, Request& request, bool toTemporaryFolder) = 0;
  // Runs another request of the workspace at once, on behalf of `outer`: its status shows while it
  // runs and a cancel of the outer request reaches it. Its result (null when it has none).
  virtual std::shared_ptr<const TavrinResult> RunNested(Request& outer, const std::shared_ptr<Request>& inner) = 0;
  // A new server-wide id; 0 when the server gave none.
  virtual std::uint64_t NewChangeListId() = 0;
  // Brings the pending file operations of every link in line with the server's (one query per link;
  // nothing while not logged in), so that the operations of this workspace are known.
  virtual void RefreshFileOperations() = 0;
  // Pulls one revision of a file of the link below a folder of the caller's own (at the link's
  // workspace-side root joined with the repository path), on behalf of the request.
  virtual TavrinResult PullRevisionInto(RepositoryLink& link, const std::string& repositoryPath, std::uint64_t ruid,
                                        std::uint32_t revision, Request& request, const std::string& folder) = 0;

  // ---- Workspace change lists (worker) ----
  // A new workspace change list with that id (saved); null when the list could not be saved.
  virtual std::shared_ptr<WorkspaceCL> CreateWorkspaceChangeList(std::uint64_t id, const std::string& description) = 0;
  // False (logged) when the file could not be written.
  virtual bool SaveWorkspaceChangeLists() = 0;
  // Sets the description of the change list (saved); false when there is none or it was not saved.
  virtual bool SetWorkspaceChangeListDescription(std::uint64_t id, const std::string& description) = 0;

  // ---- File operations run inline on behalf of a request (worker) ----
  // Each runs the workspace's request of that kind at once (as RunNested does) for the one file
  // named, entering its operations in the change list of that id; its result (null when none).
  enum class MarkKind { Add, Edit, Delete };
  virtual std::shared_ptr<const TavrinResult> MarkFile(Request& outer, MarkKind kind, std::uint64_t wuid,
                                                       std::uint64_t changeListId) = 0;
  // Moves one file from its workspace-relative name to another.
  virtual std::shared_ptr<const TavrinResult> MoveFile(Request& outer, std::uint64_t wuid, const std::string& from,
                                                       const std::string& to, std::uint64_t changeListId) = 0;
  // Renames one file (last components of its name) in its folder.
  virtual std::shared_ptr<const TavrinResult> RenameFile(Request& outer, std::uint64_t wuid, const std::string& oldName,
                                                         const std::string& newName, std::uint64_t changeListId) = 0;
  // Drops this workspace's operations on the files and brings them back to their revisions.
  virtual std::shared_ptr<const TavrinResult> RevertFiles(Request& outer, const std::vector<std::uint64_t>& wuids) = 0;
  // Drops this workspace's operations on one file and records it at the revision: its content is
  // brought to that revision, or the file on disk is kept as it is when asked.
  virtual std::shared_ptr<const TavrinResult> RevertFileToRevision(Request& outer, std::uint64_t wuid,
                                                                   std::uint32_t revision, bool keepOnDisk) = 0;
  // Deletes the workspace change list (its files, if any, go to the default one).
  virtual void DeleteWorkspaceChangeList(Request& outer, std::uint64_t id) = 0;

  // ---- Stashes (worker) ----
  // The folder holding the stash revision's files: its local folder, or for a stash of the
  // server the folder its files are pulled to. Nothing when the GUID is not a safe name.
  virtual std::optional<std::string> StashFolder(const StashChangeList& stash) const = 0;
  // Pulls the files of a stash of the server (the revision named, or the stash itself) to its
  // folder, on behalf of the request.
  virtual TavrinResult PullStashFiles(Request& request, const StashChangeList& stash,
                                      const StashChangeList& revision) = 0;
  // A local stash of the workspace change list's own operations and files (a new GUID, never
  // replacing one); the result carries the new stash record.
  virtual StashChangeListResult StashWorkspaceChangeList(Request& outer, const WorkspaceCL& source,
                                                         const std::string& description, bool changeListRevision) = 0;
  // Brings a local stash back into the workspace change list (no back-up).
  virtual std::shared_ptr<const TavrinResult> RetrieveLocalStash(Request& outer, const StashChangeList& stash,
                                                                 const WorkspaceCL& target) = 0;
  virtual TavrinResult DeleteStash(Request& outer, const std::string& guid) = 0;
};

}  // namespace tavrin
