#pragma once
// FileChanges: the requests that change files the workspace already holds, and the disk work
// beneath the workspace folder they share: move and rename of files and folders (types 15 and 16),
// revert (type 17), the clean of the whole workspace to a change list (type 47) and the
// replacement of the repository map (type 29). A move or rename is a pending file operation that
// is applied on disk and in the model once the server accepts it; a revert drops this workspace's
// operations on the server and brings the files back.
//
// It owns no state and takes the workspace through FileRequestHost only, and the selection
// through FileMarking.
//
// Thread contract: the requests run on the workspace's worker, inside the request they serve;
// FileExistsInWorkspace and DeleteFileInWorkspace may be called from any thread (they touch the
// disk only, never the model). It holds no lock of its own.
#include <set>
#include <string>

#include "Common/base/TavrinResult.h"
#include "TavrinSCM/repository/FileOperation.h"
#include "Workspace/ops/FileOpRequests.h"

namespace tavrin {

class FileMarking;
class FileRequestHost;
class RepositoryLink;
class WorkspaceFile;

class FileChanges {
 public:
  FileChanges(FileRequestHost& host, FileMarking& selection) : host_(host), selection_(selection) {}
  FileChanges(const FileChanges&) = delete;
  FileChanges& operator=(const FileChanges&) = delete;

  // ---- Requests (worker) ----
  // Drops this workspace's pending operations on the selected files and brings the files back to
  // their workspace revision (or, for the revert-to-revision form, to the named revision).
  FileOpResult Revert(RequestRevert& request);
  FileOpResult Move(RequestMove& request);
  TavrinResult Rename(RequestRename& request);
  TavrinResult CleanWorkspace(RequestCleanWorkspace& request);
  TavrinResult SaveNewRepositoryMap(const RequestSaveNewRepositoryMap& request);

  // ---- Disk work beneath the workspace folder (workspace-relative names) ----
  // Whether a file or folder of that name exists there. Any thread.
  bool FileExistsInWorkspace(const std::string& workspaceName) const;
  // Deletes the file (a symbolic link is removed itself). Ok when the file is gone (also when
  // there was none); Failed naming the file and the reason. Any thread.
  TavrinResult DeleteFileInWorkspace(const std::string& workspaceName) const;
  // Creates the destination's folders and never replaces a file; Failed, saying why, when the
  // file was not moved. Worker.
  TavrinResult MoveFileInWorkspace(const std::string& fromName, const std::string& toName) const;
  // A received rename gave the file another letter case: the disk file still under the old name
  // takes the new one (never replacing a file), so that disk and model name the same file. Worker.
  void FollowRenameOnDisk(const std::string& oldName, const WorkspaceFile& file) const;

 private:
  // One "revert" operation for a file of the link.
  std::shared_ptr<FileOperation> NewRevertOperation(const RepositoryLink& link, const WorkspaceFile& file) const;
  // Whether the file is deleted at head and holds on disk the content of its revision before that
  // delete (what an undo of the delete restored).
  bool HoldsRevisionBeforeItsDelete(const WorkspaceFile& file) const;
  // Removes every empty folder below the folder, deepest first, then the folder when it is empty.
  void RemoveEmptyDirectories(const std::string& fullPath) const;
  // Adds the file's folder and every folder above it up to the workspace folder.
  void QueueMoveDirectoryCleanup(std::set<std::string>& folders, const std::string& fullFilePath) const;

  FileRequestHost& host_;
  FileMarking& selection_;
};

}  // namespace tavrin
