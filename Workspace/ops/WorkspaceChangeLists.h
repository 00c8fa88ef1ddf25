#pragma once
// WorkspaceChangeLists: the workspace change lists, the default list (id 0) and the lists with
// server-allocated ids that group this workspace's own pending file operations; their file
// ("<metadata root>workspacecls/cls.json") and the write time this process last read or wrote;
// their requests (create, edit, delete, move files between lists, revert a list) and the queries
// views and other operations use. It takes the workspace through WorkspaceChangeListHost only.
//
// Every change is saved at once through the safe save; when the save fails the change is undone in
// memory as well, so what the views show is what the file holds.
//
// Thread contract: the requests, the load, the save and every change run on the workspace's
// worker. The live records (GetWorkspaceCL and its kin) are for the worker; other threads read the
// copies (Copy…), each list taken whole under the lists' lock. The worker writes the fields those
// copies carry (the description, the revision count, the stash of the revisions) through the two
// setters, under the lists' lock; a record's file list has the record's own lock.
//
// Lock order: the lists' lock is taken before each record's own lock, and before the workspace's
// file-table, settings and file-operation locks (a save drops files without an own operation
// while it holds the lists' lock). It is never held while the disk is written or the server asked.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/base/TavrinResult.h"
#include "Common/base/ThreadSafety.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "Workspace/ops/FileOpRequests.h"

namespace tavrin {

class WorkspaceChangeListHost;

class WorkspaceChangeLists {
 public:
  explicit WorkspaceChangeLists(WorkspaceChangeListHost& host);
  WorkspaceChangeLists(const WorkspaceChangeLists&) = delete;
  WorkspaceChangeLists& operator=(const WorkspaceChangeLists&) = delete;

  // ---- The file (worker) ----
  // Reads the lists; a missing default list is made (and saved).
  void LoadWorkspaceChangeLists() TAVRIN_EXCLUDES(lock_);
  // False (logged) when the file could not be written.
  bool SaveWorkspaceChangeLists() TAVRIN_EXCLUDES(lock_);
  // Whether the file's write time is not the one this process last read or wrote (another
  // process saved it).
  bool ChangedOnDisk() const TAVRIN_EXCLUDES(lock_);
  // Runs a change of the change lists and saves them; when the save fails the change is undone.
  bool ChangeWorkspaceCLs(const std::function<void()>& change) TAVRIN_EXCLUDES(lock_);
  // Drops from the lists the files without an operation of this workspace (once the operations
  // the server reports are known); true when it dropped any (nothing is saved).
  bool RemoveInvalidFileOpsFromWorkspaceChangeLists() TAVRIN_EXCLUDES(lock_);

  // ---- Copies (any thread) ----
  std::vector<WorkspaceCL> CopyWorkspaceChangeLists() const TAVRIN_EXCLUDES(lock_);
  // A copy of the change list of the id (0: the default list), and of the one holding the file;
  // none when there is no such list.
  std::optional<WorkspaceCL> CopyWorkspaceCL(std::uint64_t id) const TAVRIN_EXCLUDES(lock_);
  std::optional<WorkspaceCL> CopyWorkspaceCLContainingFile(std::uint64_t wuid) const TAVRIN_EXCLUDES(lock_);

  // ---- Live records (worker) ----
  std::vector<std::shared_ptr<WorkspaceCL>> GetAllWorkspaceCLs() const TAVRIN_EXCLUDES(lock_);
  std::shared_ptr<WorkspaceCL> GetWorkspaceCL(std::uint64_t id) const TAVRIN_EXCLUDES(lock_);
  // The oldest list bound to the stash binding.
  std::shared_ptr<WorkspaceCL> GetWorkspaceCLWithStashBinding(const std::string& guid) const TAVRIN_EXCLUDES(lock_);
  std::shared_ptr<WorkspaceCL> GetWorkspaceCLContainingFile(std::uint64_t wuid) const TAVRIN_EXCLUDES(lock_);
  // The live record of the list a request names; null when it names none or one that is gone.
  std::shared_ptr<WorkspaceCL> ResolveWorkspaceCL(const std::optional<WorkspaceCL>& named) const TAVRIN_EXCLUDES(lock_);
  void SetWorkspaceCLDescription(WorkspaceCL& live, const std::optional<std::string>& description)
      TAVRIN_EXCLUDES(lock_);
  void SetWorkspaceCLRevisions(WorkspaceCL& live, std::int32_t count, const std::optional<std::string>& stashGuid)
      TAVRIN_EXCLUDES(lock_);

  // ---- Membership (worker; nothing is saved) ----
  void RemoveFileFromWorkspaceCLs(std::uint64_t wuid) TAVRIN_EXCLUDES(lock_);
  // The file leaves every list and enters the list of the id (logged when there is none).
  void AddFileToWorkspaceCL(std::uint64_t wuid, std::uint64_t id) TAVRIN_EXCLUDES(lock_);

  // ---- Creation (worker) ----
  // A new server-wide id; 0 when the server gave none.
  std::uint64_t FindNewChangeListId();
  // The record CreateWorkspaceCL adds (and the load adds for a missing default list): the id, the
  // description, this workspace's user, and now as UTC ticks and as local date-and-time text.
  std::shared_ptr<WorkspaceCL> NewWorkspaceCL(std::uint64_t id, const std::string& description) const;
  // Null when the list could not be saved (nothing changed then).
  std::shared_ptr<WorkspaceCL> CreateWorkspaceCL(std::uint64_t id, const std::string& description)
      TAVRIN_EXCLUDES(lock_);
  // The list a marking, move or rename enters its operations in: the named one (its description
  // set when one is given, not for the default list), or a new one from a server id when none is
  // named. Ok with the id set, or the refusal.
  TavrinResult SettleTargetChangeList(const std::optional<WorkspaceCL>& named, const std::string& description,
                                      std::uint64_t& id) TAVRIN_EXCLUDES(lock_);

  // ---- Requests (worker) ----
  TavrinResult CreateWorkspaceChangeList(RequestCreateWorkspaceCL& request);
  void EditWorkspaceChangeList(RequestEditWorkspaceCL& request);
  void DeleteWorkspaceChangeList(RequestDeleteWorkspaceCL& request) TAVRIN_EXCLUDES(lock_);
  TavrinResult MoveFileOpsToWorkspaceCL(RequestMoveFileOpsToWorkspaceCL& request);
  // The revert's FileOpResult, or code 0 when nothing was reverted.
  std::shared_ptr<const TavrinResult> RevertWorkspaceCL(RequestRevertWorkspaceCL& request);

 private:
  std::string FilePath() const;

  WorkspaceChangeListHost& host_;
  mutable Mutex lock_;
  std::vector<std::shared_ptr<WorkspaceCL>> lists_ TAVRIN_GUARDED_BY(lock_);
  // The file's write time as this process last read or wrote it (UTC ticks, 0: none).
  std::int64_t writeTicks_ TAVRIN_GUARDED_BY(lock_) = 0;
};

}  // namespace tavrin
