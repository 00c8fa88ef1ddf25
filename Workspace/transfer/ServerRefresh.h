#pragma once
// The refresh against the server (type 26): every healthy repository link and the remote stashes
// in one request per pass (new change lists, the branch's pending file operations of all users, the
// user's stashes), passes repeated while the server has more change lists; the received change
// lists are then processed and kept (store/ReceivedChangeLists.h).
//
// And the lighter refresh of the pending file operations alone (type 27): each link's table
// becomes what the server lists, the server's time stamp of the link's branch is kept so that the
// next query asks only whether it moved, and a link the server refuses is faulted (its operations
// leave, every node below it is flagged) so that the rest of the workspace keeps working.
//
// Owns: the branches' file-operation time stamps by link (under its own lock), the time of the
// last refresh, whether any link is faulted, and the answer to a first request sent ahead until
// the next refresh takes it (worker only). It reaches the operations tables, the model, the
// stashes and the session through a ServerRefreshHost, and the store's change lists directly.
//
// Thread contract: the queries (TimeStamp, LastRefreshTicks, HasFaultedLink) from any thread; the
// rest on the workspace's worker. Lock order: its lock is the last one taken: it is never held
// while the host or the store is called, nor while another lock is taken.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/base/TavrinResult.h"
#include "Common/base/ThreadSafety.h"
#include "TavrinSCM/repository/BranchRequests.h"
#include "TavrinSCM/repository/FileOperation.h"
#include "Workspace/transfer/RefreshAhead.h"

namespace tavrin {

class ReceivedChangeLists;
class RepositoryChangeLists;
class RepositoryLink;
class Request;
class RevisionTables;
class TavrinClient;
class WorkspaceDirectory;
class WorkspaceFile;
struct RefreshWorkspaceRepositoryBranchResult;
struct RequestFileOpsResult;

// What the refresh takes from its workspace.
class ServerRefreshHost {
 public:
  virtual ~ServerRefreshHost() = default;

  // ---- Any thread ----
  virtual const LogManager::AotLog* Logger() const = 0;
  virtual std::vector<std::shared_ptr<RepositoryLink>> Links() const = 0;
  virtual std::shared_ptr<WorkspaceDirectory> DirectoryByWUID(std::uint64_t wuid) const = 0;
  // The ids of the link's operations (what a refresh tells the server it knows).
  virtual std::vector<std::uint64_t> FileOpIdsOfLink(std::uint64_t linkUID) const = 0;
  virtual bool HasFileOp(std::uint64_t id) const = 0;

  // ---- Worker ----
  // The session's protocol client (null before the first log-in attempt).
  virtual TavrinClient* SessionClient() const = 0;
  // Removes the link's operations whose ids are not kept; the count removed, and the files they
  // were on in `touched`.
  virtual std::size_t RemoveFileOpsOfLink(RepositoryLink& link, const std::unordered_set<std::uint64_t>& kept,
                                          std::vector<std::shared_ptr<WorkspaceFile>>& touched) = 0;
  // Enters the operations the server reports for the link, in order; true when one of this
  // workspace's own entered that was not there before.
  virtual bool AddFileOps(RepositoryLink& link, const std::vector<std::shared_ptr<FileOperation>>& operations) = 0;
  virtual void ReconcileFile(WorkspaceFile& file) = 0;
  // The tables hold what the server reports (a save of the change lists may then drop files).
  virtual void SetFileOperationsKnown() = 0;
  virtual void RaiseChangeListsUpdated() = 0;

  // ---- Worker, for the full refresh ----
  // The workspace's name; "<application data>workspaces/<name>/", with the trailing "/".
  virtual std::string Name() const = 0;
  virtual const std::string& MetadataRoot() const = 0;
  // Whether the start parameters let the workspace write its metadata files.
  virtual bool SavesMetadata() const = 0;
  // Which hold of the machine-wide request lock the worker is in: it changes each time the worker
  // takes the lock anew, never while the worker keeps it.
  virtual std::uint64_t RequestLockHold() const = 0;
  virtual void SaveFileRevisions() = 0;
  // The remote stashes' time stamp as last applied, and a refresh's answer for them.
  virtual std::uint64_t RemoteStashTimeStamp() const = 0;
  virtual void ApplyRefreshStashes(const RefreshWorkspaceResult& reply) = 0;
  // The workspace change lists: written; files whose operations are no longer pending leave them
  // (true when any did).
  virtual void SaveWorkspaceChangeLists() = 0;
  virtual bool RemoveInvalidFileOpsFromWorkspaceChangeLists() = 0;
};

class ServerRefresh {
 public:
  ServerRefresh(ServerRefreshHost& host, RepositoryChangeLists& store, ReceivedChangeLists& received,
                RevisionTables& revisions)
      : host_(host), store_(store), received_(received), revisions_(revisions) {}
  ServerRefresh(const ServerRefresh&) = delete;
  ServerRefresh& operator=(const ServerRefresh&) = delete;

  // ---- Worker ----
  // Type 26. A link the server refuses is faulted; the others go on. Also run inline by other
  // requests (the request may be null: no status shown). Its first pass takes the answer kept
  // ahead instead of asking, when that answer is usable and its request is the one the pass
  // would send (transfer/RefreshAhead.h); the kept answer goes in any case.
  TavrinResult RefreshWorkspace(Request* request) TAVRIN_EXCLUDES(lock_);
  // The first pass as a refresh would ask it now, with nothing of ReadKeptJustSubmitted or
  // FinishEndedProcessing before it: what is sent ahead of the refresh.
  RefreshWorkspaceRequest FirstRequest() const TAVRIN_EXCLUDES(lock_);
  // Keeps the answer to a first request sent ahead, for the next refresh. Whether one is kept that
  // could still be used (one that no longer can is dropped); dropping it.
  void KeepAnswerAhead(RefreshAhead ahead);
  bool HoldsUsableAnswerAhead();
  void DropAnswerAhead();
  // Drops the refresh cache of a hard reset and deletes its file.
  void ClearRefreshCache();
  // Type 27: re-reads the pending file operations of every healthy link (nothing while not logged
  // in); raises the change-lists event when the model changed.
  void UpdateActiveFileOperations() TAVRIN_EXCLUDES(lock_);
  // The branch's file operations of a full refresh's answer: true when the model changed. An
  // answer the server refused faults the link.
  bool ApplyRefreshAnswer(RepositoryLink& link, const RefreshWorkspaceRepositoryBranchResult& result)
      TAVRIN_EXCLUDES(lock_);
  // Faults a link (and its nested links): its file operations leave, its nodes are flagged.
  void SetLinkFaulted(RepositoryLink& link);

  // ---- Any thread ----
  // The server's file-operation time stamp of the link's branch as last applied (0 at first).
  std::uint64_t TimeStamp(std::uint64_t linkUID) const TAVRIN_EXCLUDES(lock_);
  // UTC ticks of the last file-operation refresh (0 when none).
  std::int64_t LastRefreshTicks() const { return lastRefreshTicks_.load(); }
  bool HasFaultedLink() const { return hasFaultedLink_.load(); }

 private:
  using Points = std::unordered_map<std::uint64_t, std::uint64_t>;  // link UID -> change-list Id
  // Where each link's next page starts and up to where it holds every change list, as its
  // description says.
  static void DescribedPoints(const std::vector<std::shared_ptr<RepositoryLink>>& links, Points& startPoints,
                              Points& settledPoints);
  // One pass's request: every healthy link (each in `asked`, when given) and the stashes.
  RefreshWorkspaceRequest MakePass(const std::vector<std::shared_ptr<RepositoryLink>>& links, const Points& startPoints,
                                   const Points& settledPoints, std::vector<RepositoryLink*>* asked) const
      TAVRIN_EXCLUDES(lock_);
  // Answered, within the request lock's hold that still lasts, on the client's link (any, when
  // there is no client yet) with nothing sent on it since.
  bool AnswerAheadUsable(const RefreshAhead& ahead, const TavrinClient* client) const;
  void SetTimeStamp(std::uint64_t linkUID, std::uint64_t stamp) TAVRIN_EXCLUDES(lock_);
  // The link's table becomes what the server lists: true when the model changed.
  bool ReplaceLinkFileOps(RepositoryLink& link, const RequestFileOpsResult& ops);
  void SetDirectoriesFaulted(RepositoryLink& link, WorkspaceDirectory& directory);

  ServerRefreshHost& host_;
  RepositoryChangeLists& store_;
  ReceivedChangeLists& received_;
  RevisionTables& revisions_;
  mutable Mutex lock_;
  std::unordered_map<std::uint64_t, std::uint64_t> timeStamps_ TAVRIN_GUARDED_BY(lock_);  // link UID -> stamp
  std::optional<RefreshAhead> ahead_;                                                     // worker only
  std::atomic<std::int64_t> lastRefreshTicks_{0};
  std::atomic<bool> hasFaultedLink_{false};
};

}  // namespace tavrin
