#pragma once
// The disk side of a workspace: what it watches of the workspace folder and what it learns there
// that the model cannot hold.
//
// Owns: the file watcher; the reconcile queue it fills (workspace-relative file names, each at most
// once, until the worker turns them into reconcile requests); the case conflicts found by the last
// reconcile or scan of each folder; the count of ignore-rules reloads queued because a link's rules
// file changed. It reaches the workspace only through its ReconcileHost.
//
// Thread contract: StartWatching on the worker (at start-up), StopWatching on the owner's thread
// once the worker has ended (the destructor stops too), SetWatcherRaisingEvents on the worker. The
// watcher's reports arrive on the watcher's own thread and only queue work. The queue, the case
// conflicts, the ignore-file check and the counter from any thread; ReportCaseConflicts on the
// worker.
//
// Locks: queueLock_ and caseConflictLock_ are leaves, taken after any lock of the workspace the
// caller holds, never together and never held across a call to the host or the watcher.
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "Common/base/ThreadSafety.h"
#include "Workspace/disk/WorkspaceDisk.h"

namespace tavrin {

class ReconcileHost;
class WorkspaceWatcher;

class Reconciler {
 public:
  explicit Reconciler(ReconcileHost& host);
  ~Reconciler();
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // ---- File watcher ----
  // Watches the folder and every folder below it; a failure is logged and leaves no watcher.
  void StartWatching(const std::string& folder);
  // Stops and joins the watcher's thread: no report arrives after it returns.
  void StopWatching();
  // Pauses or resumes the watcher's reports (around operations that rewrite many files).
  void SetWatcherRaisingEvents(bool enabled);

  // ---- Reconcile queue (any thread) ----
  // Queues the file of that full path once until the queue is next taken.
  void AddFileToReconcileQueue(const std::string& fullPath) TAVRIN_EXCLUDES(queueLock_);
  // Queued file names not yet turned into requests (for views and tests).
  std::vector<std::string> PeekReconcileQueue() const TAVRIN_EXCLUDES(queueLock_);
  // The queued names, oldest first; the queue is empty after it.
  std::vector<std::string> TakeReconcileQueue() TAVRIN_EXCLUDES(queueLock_);

  // ---- Ignore-rules files (any thread) ----
  // True when the full path is a link's ignore-rules file: a reload of the rules is queued (kind
  // says what happened to it, for the log).
  bool TryHandleTavcliIgnoreChangeFromFullPath(const std::string& fullPath, const std::string& kind);
  std::int64_t IgnoreReloadCount() const { return ignoreReloads_.load(); }

  // ---- Case conflicts ----
  // Files whose names differ only in letter case from another file of the same folder, as found
  // by the last reconcile or scan of that folder (workspace-relative paths). Any thread.
  std::set<std::string> GetCaseConflicts() const TAVRIN_EXCLUDES(caseConflictLock_);
  // The files of a listing whose names differ only in letter case, in groups. Any thread.
  static std::vector<std::vector<const DiskFileInfo*>> FindCaseConflicts(const std::vector<DiskFileInfo>& files);
  // Records the folder's conflicts (the names of its listing that differ only in letter case, or
  // the groups of them found already): each name goes into conflicted, is logged and raised as a
  // file-operation error; the folder's conflicts that are gone are forgotten. Worker.
  void ReportCaseConflicts(const std::string& folderName, const std::vector<DiskFileInfo>& files,
                           std::unordered_set<std::string>& conflicted) TAVRIN_EXCLUDES(caseConflictLock_);
  void ReportCaseConflicts(const std::string& folderName, const std::vector<std::vector<const DiskFileInfo*>>& groups,
                           std::unordered_set<std::string>& conflicted) TAVRIN_EXCLUDES(caseConflictLock_);

 private:
  // The watcher's reports (its thread): offered to the ignore-rules check first, then queued.
  void OnFileCreated(const std::string& fullPath);
  void OnFileChanged(const std::string& fullPath);
  void OnFileDeleted(const std::string& fullPath);
  void OnFileRenamed(const std::string& oldFullPath, const std::string& newFullPath);
  // The watcher lost events: the whole workspace is reconciled again.
  void OnOverflow();
  // Queues a low-priority reconcile of the folder (a full path).
  void QueueFolderReconcile(const std::string& fullPath, bool recursive);

  ReconcileHost& host_;
  std::unique_ptr<WorkspaceWatcher> watcher_;  // worker; reset once the worker has ended

  mutable Mutex queueLock_;
  std::vector<std::string> queue_ TAVRIN_GUARDED_BY(queueLock_);
  std::unordered_set<std::uint64_t> queuedUIDs_ TAVRIN_GUARDED_BY(queueLock_);

  mutable Mutex caseConflictLock_;
  std::set<std::string> caseConflicts_ TAVRIN_GUARDED_BY(caseConflictLock_);

  std::atomic<std::int64_t> ignoreReloads_{0};
};

}  // namespace tavrin
