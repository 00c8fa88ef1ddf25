#pragma once
// WorkspaceStashes: the stashes of one workspace. A stash keeps the state of a workspace change
// list's own file operations with the content of its added and edited files, so that the work can
// be set aside, shared and brought back (retrieved) later, here or in another workspace. A local
// stash stays on this machine; a remote one lives on the server, its files on the default file
// server. Each stash can hold earlier revisions of itself.
//
// This class owns the two stash tables (local, and the server's stashes the user owns or views),
// their list files below the stash root that every workspace of the same user and server on the
// machine shares, each stash revision's folders, and the stash requests of the workspace (types
// 49 to 52: create, edit, delete, retrieve). It takes the workspace through StashHost only: its
// settings and session, its model and file operations, its change lists, the push client and the
// pull client.
//
// Files below the stash root ("<application data>stashes/<user>/<server GUID>"):
//   "LocalStashChangeLists.json"   the local table (safe save)
//   "RemoteStashChangeLists.json"  the remote table as last synchronised (safe save)
//   "Local/<GUID>/..."             each local stash revision's added and edited files
//   "remote/<GUID>/..."            a remote stash revision's files, pulled for a retrieval or a
//                                  comparison
// A GUID or a stashed file's name reaches a path only as a checked path component or a checked
// relative path beneath its folder: stash records come from the server and may be another user's.
//
// Thread contract: the requests and everything that changes a table or a file run on the
// workspace's worker; the queries (marked) may be called from any thread. Records in the tables
// are replaced, never changed in place, so the copies the queries hand out stay as they were read.
// The stash lock guards both tables and is never held during a server call.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Common/files/RelativePath.h"
#include "TavrinSCM/admin/NestedResultRecords.h"
#include "TavrinSCM/repository/FileOperation.h"
#include "TavrinSCM/repository/Stash.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "Workspace/WorkspaceRequest.h"
#include "Workspace/stash/StashRequests.h"

namespace tavrin {

class StashHost;
class WorkspaceFile;

class WorkspaceStashes {
 public:
  // Runs a retrieval the way the worker runs a request; its result.
  using RetrievalRunner = std::function<std::shared_ptr<const TavrinResult>(std::shared_ptr<RequestRetrieveStash>)>;

  explicit WorkspaceStashes(StashHost& host);
  WorkspaceStashes(const WorkspaceStashes&) = delete;
  WorkspaceStashes& operator=(const WorkspaceStashes&) = delete;

  // ---- Stash root and list files ----
  // "<application data>stashes/<user>/<server GUID>"; none when either name is not one safe path
  // component. Any thread.
  std::optional<std::string> StashRootPath() const;
  // Read a list file into its table (an absent file gives an empty table); at start-up, and the
  // local one again when another workspace rewrote it.
  void LoadLocalStashedItems();
  void LoadRemotelyStashedItems();
  // False (logged) when the file could not be written.
  bool SaveLocalStashItems();
  bool SaveRemoteStashItems();
  // Whether another workspace of the user and server rewrote the local list since it was read.
  bool LocalStashListChangedOnDisk() const;

  // ---- Queries (any thread) ----
  std::shared_ptr<StashChangeList> GetLocalStashByGUID(const std::string& guid) const;
  std::shared_ptr<StashChangeList> GetRemoteStashByGUID(const std::string& guid) const;
  // From the local table, else the remote one, else null.
  std::shared_ptr<StashChangeList> GetStashItemByGuid(const std::string& guid) const;
  // Every local stash, then every remote one.
  StashChangeList::RevisionList GetAllLocalStashes() const;
  StashChangeListMap CopyRemoteStashes() const;
  // Appends the local stashes (not change-list revisions) and the remote stashes bound to the
  // change list (same StashBinding).
  void GetAssociatedStashItemsForLocalChangeList(const WorkspaceCL& changeList, StashChangeList::RevisionList& local,
                                                 StashChangeList::RevisionList& remote) const;
  // "<stash root>/Local/<GUID>" and "<stash root>/remote/<GUID>" of a stash revision; none when the
  // GUID is not one safe path component.
  std::optional<std::string> GetPathToLocalStash(const StashChangeList& stash) const;
  std::optional<std::string> GetPathToRemoteStashOnLocalDisk(const StashChangeList& stash) const;
  // The server's stash time stamp at the last synchronisation (0 after start-up).
  std::uint64_t RemoteStashTimeStamp() const;
  // Appends the WUID of every file of the revision whose local work a retrieval would overwrite
  // (modified, checked out, marked for add or for delete); true when there is none.
  bool CanSafelyRetrieveStashWithoutLosingWork(const StashChangeList& revision,
                                               std::vector<std::uint64_t>& atRisk) const;
  // True when a repository link of the workspace holds the path, its repository is the name and the
  // path's repository-relative name has the RUID.
  bool IsStashFileCompatibleWithThisWorkspace(const std::string& workspacePath, const std::string& repository,
                                              std::uint64_t ruid) const;

  // ---- Remote table (worker) ----
  // Follows the server's stash list: 0, or -1 when the query fails.
  TavrinResult UpdateActiveRemoteStashes();
  // The stash part of a refresh answer (nothing unless it succeeded and reports a change).
  void ApplyRefreshStashesResult(const RefreshWorkspaceResult& result);

  // ---- Requests (worker) ----
  // Type 49. Local: the files are copied below the new record's folder first. Remote: the files
  // are copied to a staging folder, the record goes to the server and the copies are pushed under
  // the contract it answers; the result carries the stash as the server then lists it.
  StashChangeListResult StashWorkspaceChangeList(RequestStashChangeList& request);
  // Type 50.
  TavrinResult EditStash(RequestEditStashChangeList& request);
  // Type 51 (also run inline by the deletion of a change list with saved revisions).
  TavrinResult DeleteStash(RequestDeleteStash& request);
  // Type 52: the result of the retrieval, or the server's refusal of the operations of a link.
  // A retrieval keeps a journal ("stash-retrieval.journal.json" in the metadata folder) from the
  // first step that changes the workspace until it returns, so that one an ended process left
  // half-way is settled by RecoverInterruptedRetrieval.
  std::shared_ptr<const TavrinResult> RetrieveStash(RequestRetrieveStash& request);
  // At the first log-in after a start, before any request: a retrieval that an ended process left
  // half-way is undone when it had taken a backup and not yet copied every file (the backup is
  // retrieved into the default change list: the user's files and operations come back), and
  // completed otherwise (the stash is retrieved again, without a backup); the empty change list it
  // had made goes. What happened, for the user; nothing when no retrieval was interrupted.
  std::optional<std::string> RecoverInterruptedRetrieval(const RetrievalRunner& run);
  // Pulls the added and edited files of the request's stash revision from the file server into the
  // revision's remote folder, each checked against the size and MD5 its operation records; files
  // the server withholds are left out (logged). Also used to compare stash files.
  TavrinResult PullStashFilesFromServer(RequestRetrieveStash& request);

  // ---- Stash files (worker) ----
  // Removes the record's folder (and its earlier revisions' with the switch), its table entry and
  // its attachment cache.
  void DeleteLocalStashFiles(const StashChangeList& stash, bool withEarlierRevisions);

 private:
  // One list file below the stash root: nothing when there is none to read (or loading is off);
  // the records get IsLocal set as given.
  std::optional<StashChangeListMap> LoadStashList(const char* name, bool local, std::int64_t& ticks);
  bool SaveStashList(const char* name, bool local);
  // Drops what the list no longer names, stores the texts, takes the time stamp, saves when
  // anything changed (shared by the refresh and UpdateActiveRemoteStashes).
  void ApplyRemoteStashList(const StringList& guids, const std::optional<StringList>& texts, std::uint64_t timeStamp);
  // The operations of a stash of the change list (per-file errors reported); none on a refusal.
  std::optional<StashChangeList::OperationList> BuildStashOperations(const WorkspaceCL& source, bool withUnopenedFiles,
                                                                     Request& request, ResultCode& refusal);
  // An operation of the workspace's user that stands for a changed file without one.
  std::shared_ptr<FileOperation> UnopenedFileOperation(const WorkspaceFile& file) const;
  // Copies the stash's added and edited files from the workspace below the folder; false (logged)
  // on the first file that cannot be copied. The sizes and MD5s become those of the copied bytes.
  bool CopyFilesToFolder(StashChangeList& stash, const std::string& folder, Request& request);
  StashChangeListResult StoreLocalStash(RequestStashChangeList& request, std::shared_ptr<StashChangeList> stash);
  StashChangeListResult SubmitRemoteStash(RequestStashChangeList& request, std::shared_ptr<StashChangeList> stash);
  // Retrieval steps.
  std::shared_ptr<FileOperation> ProduceFileOperationFromStashItemOp(const StashChangeList& revision,
                                                                     const StashChangeList::Operation& operation);
  StashChangeListResult BackupFilesToStash(Request& request, const std::vector<std::uint64_t>& wuids,
                                           const std::string& description);
  bool CopyStashedFilesToWorkspace(RequestRetrieveStash& request);
  // The revision's stashed files as paths beneath the workspace; a refusal names the first that is
  // not one.
  std::shared_ptr<const TavrinResult> ConfineStashedFiles(const StashChangeList& revision) const;

  StashHost& host_;
  mutable std::mutex lock_;  // the stash lock
  StashChangeListMap local_;
  StashChangeListMap remote_;
  std::uint64_t remoteTimeStamp_ = 0;
  std::int64_t localWriteTicks_ = 0;
  std::int64_t remoteWriteTicks_ = 0;
};

}  // namespace tavrin
