#pragma once
// The refresh of the pending file operations of every repository link (type 27, and the file
// operations a full refresh brings): each link's table becomes what the server lists, the server's
// time stamp of the link's branch is kept so that the next query asks only whether it moved, and a
// link the server refuses is faulted (its operations leave, every node below it is flagged) so
// that the rest of the workspace keeps working.
//
// Owns: the branches' file-operation time stamps by link (under its own lock), the time of the
// last refresh and whether any link is faulted. It reaches the operations tables, the model and
// the session through a FileOpsRefreshHost.
//
// Thread contract: the queries (TimeStamp, LastRefreshTicks, HasFaultedLink) from any thread; the
// rest on the workspace's worker. Lock order: its lock is the last one taken: it is never held
// while the host is called, nor while another lock is taken.
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/base/ThreadSafety.h"
#include "TavrinSCM/repository/FileOperation.h"

namespace tavrin {

class RepositoryLink;
class TavrinClient;
class WorkspaceDirectory;
class WorkspaceFile;
struct RefreshWorkspaceRepositoryBranchResult;
struct RequestFileOpsResult;

// What the refresh of file operations takes from its workspace.
class FileOpsRefreshHost {
 public:
  virtual ~FileOpsRefreshHost() = default;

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
  // Enters an operation the server reports for the link.
  virtual void AddFileOp(RepositoryLink& link, const std::shared_ptr<FileOperation>& operation) = 0;
  virtual void ReconcileFile(WorkspaceFile& file) = 0;
  // The tables hold what the server reports (a save of the change lists may then drop files).
  virtual void SetFileOperationsKnown() = 0;
  virtual void RaiseChangeListsUpdated() = 0;
};

class FileOpsRefresh {
 public:
  explicit FileOpsRefresh(FileOpsRefreshHost& host) : host_(host) {}
  FileOpsRefresh(const FileOpsRefresh&) = delete;
  FileOpsRefresh& operator=(const FileOpsRefresh&) = delete;

  // ---- Worker ----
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
  void SetTimeStamp(std::uint64_t linkUID, std::uint64_t stamp) TAVRIN_EXCLUDES(lock_);
  // The link's table becomes what the server lists: true when the model changed.
  bool ReplaceLinkFileOps(RepositoryLink& link, const RequestFileOpsResult& ops);
  void SetDirectoriesFaulted(RepositoryLink& link, WorkspaceDirectory& directory);

  FileOpsRefreshHost& host_;
  mutable Mutex lock_;
  std::unordered_map<std::uint64_t, std::uint64_t> timeStamps_ TAVRIN_GUARDED_BY(lock_);  // link UID -> stamp
  std::atomic<std::int64_t> lastRefreshTicks_{0};
  std::atomic<bool> hasFaultedLink_{false};
};

}  // namespace tavrin
