#pragma once
// The disk side of a workspace: the reconcile of the workspace folder against the model
// (presence, modification, and the three hints the views list: modified, missing, extra), the
// links' ignore rules and the marks they put on the model, the access levels the server's rules
// give the signed-in user, what it watches of the folder, and what it learns there that the model
// cannot hold.
//
// Owns: the file watcher; the reconcile queue it fills (workspace-relative file names, each at most
// once, until the worker turns them into reconcile requests); the case conflicts found by the last
// reconcile or scan of each folder; the count of ignore-rules reloads queued because a link's rules
// file changed. The model's nodes and tables stay with the workspace: the reconciler reads and
// changes them only through its ReconcileHost.
//
// Thread contract: StartWatching on the worker (at start-up), StopWatching on the owner's thread
// once the worker has ended (the destructor stops too), SetWatcherRaisingEvents on the worker. The
// watcher's reports arrive on the watcher's own thread and only queue work. The queue, the case
// conflicts, the ignore-file check and the counter from any thread; the reconcile, the scan and
// ReportCaseConflicts on the worker (a recursive reconcile checks folders ahead on helper threads
// of its own, and joins them before it goes on: they read the model, and set on the files of a
// folder whose files all passed what the walk would set, each thread on its own folders' files).
//
// Locks: queueLock_ and caseConflictLock_ are leaves, taken after any lock of the workspace the
// caller holds, never together and never held across a call to the host or the watcher. The walk,
// the ignore rules and the access levels take a node's children lock, or (through the host) one
// table lock of the workspace, one at a time and with neither of the reconciler's locks held.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Common/base/ThreadSafety.h"
#include "Workspace/disk/WorkspaceDisk.h"

namespace tavrin {

class HelperThreads;
class ReconcileHost;
class RepositoryLink;
class Request;
class TreeListing;
class WorkspaceDirectory;
class WorkspaceFile;
class WorkspaceWatcher;
struct IgnoreRules;
struct RequestAddRemoveIgnore;
struct RequestReconcileDirectory;
struct RequestReconcileFile;
struct RequestSetIgnorePreset;

class Reconciler {
 public:
  explicit Reconciler(ReconcileHost& host);
  ~Reconciler();
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // ---- Reconcile (worker) ----
  // Type 45: a folder (a full path inside the workspace folder), its subfolders with the switch
  // (walked now, or queued one by one).
  void ReconcileDirectory(RequestReconcileDirectory& request);
  // Type 46: one file (a workspace-relative name); its node leaves the model when nothing holds it.
  void ReconcileFile(const RequestReconcileFile& request);
  void ReconcileWorkspaceFile(WorkspaceFile& file);
  // The same with the file's attributes as the folder's listing gave them (nothing: absent).
  void ReconcileWorkspaceFile(WorkspaceFile& file, const RelativePath& path, const std::optional<DiskFileInfo>& info);
  // The files of the folder (a full path) join the model and are reconciled.
  void ReconcileFilesUnderPath(const std::string& fullPath);
  // Every file below the folder (a full path) joins the model as present, hinted extra where the
  // workspace has no revision of it.
  void AddEntireDirectorySubtreeAsExtra(const std::string& fullPath);
  // The files of the folder (a workspace-relative name) and of its folders down to the depth join
  // the model, present (the request's cancel flag stops it, its status counts the files).
  void PopulateWorkspaceFilesFromPath(const std::string& workspaceFolder, int depth, Request* request,
                                      std::int64_t& counter);

  // ---- Listing ahead ----
  // Starts listing the whole workspace folder on threads of its own, for the next reconcile of
  // the whole folder (which lists again each folder that changed meanwhile). The owner's thread
  // (also once the worker has started), or the worker. expectedFiles (0: not known) is about how many files
  // the folder holds: a small workspace is listed on fewer threads, which then take less of the
  // processors from the loading of the model beside them.
  void ListWorkspaceAhead(std::uint64_t expectedFiles = 0);
  // Waits until the listing made ahead is complete; it stays for the next reconcile. Worker.
  void WaitForListingAhead() const;
  // Waits for a listing made ahead and drops it. The owner's thread, once the worker has ended.
  void DropListingAhead();
  // Ends the threads that list and check folders (begun, then joined: other work of the owner's
  // stop goes on between the two). The owner's thread, once the listing ahead is dropped; a
  // reconcile after it starts them again.
  void BeginStoppingHelpers();
  void FinishStoppingHelpers();

  // ---- Ignore rules (worker) ----
  // The link's ignore-rules file as a full path. Any thread.
  std::string IgnoreFilePath(const RepositoryLink& link) const;
  // Reads the link's rules file and hands each rule set down the link's folders (a folder a rule
  // set names is made when the model has none).
  void ReloadIgnoreRulesForRepositoryLink(RepositoryLink& link);
  // Type 24: every link's rules read again, the marks set anew, the whole workspace reconciled
  // (queued).
  void ReloadAllIgnoreRules();
  // Type 22 and type 23: the rules file rewritten, then reloaded.
  void AddRemoveIgnore(const RequestAddRemoveIgnore& request);
  void SetIgnorePreset(const RequestSetIgnorePreset& request);
  // The ignore marks of the folder and of everything below it, set from the rule sets, or cleared
  // (with the files' reconcile hints).
  void RefreshIgnoreFlagsOf(WorkspaceDirectory& folder);
  void ResetIgnoreFlagsOf(WorkspaceDirectory& folder);

  // ---- Access levels ----
  // The level of a node of the link (a folder or a file, by repository path identifier; 0: the
  // link's root) under the folder of parentLevel: the best the node's own rules give the signed-in
  // user's groups, else the link's for its root, else parentLevel. Any thread.
  std::uint32_t ComputeAccessLevel(RepositoryLink* link, std::uint64_t ruid, bool isFolder,
                                   std::uint32_t parentLevel) const;
  // Worker: the levels of the folder and of everything below it computed again.
  void EvaluateAccessLevelsFrom(WorkspaceDirectory& folder);
  // The level the node's own rules give the signed-in user; false when they name none of the
  // user's groups (level is then the link's branch level). Any thread.
  bool GetAccessLevelForDirectory(const WorkspaceDirectory& folder, std::uint32_t& level) const;
  bool GetAccessLevelForFile(const WorkspaceFile& file, std::uint32_t& level) const;
  // Worker: each link's session takes the server rules of its repository and branch (and of the
  // repository's main branch) and the signed-in user's levels on them.
  void ApplyUserRulesToLinks();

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
  // The quick check of a listed folder (its files known, unchanged since the cached write time),
  // made ahead on several threads while nothing changes the model; the walk then only applies it.
  struct QuickCheck;
  using QuickChecks = std::unordered_map<std::string, QuickCheck>;
  // With renew (a listing made ahead), each folder is first listed again when it changed since.
  // A folder whose files all passed is applied at once, on the thread that checked it (the walk
  // that follows would do nothing else with its files).
  QuickChecks CheckListedFolders(TreeListing& listed, bool renew);
  void CheckListedFolder(const std::string& folderName, const std::vector<DiskFileInfo>& files,
                         QuickCheck& check) const;
  // listed: the tree's folders listed ahead (a recursive walk in this request), or null; checks:
  // their quick checks, or null.
  void ReconcileFolder(const std::string& folderName, bool recursive, bool queueSubfolders,
                       TreeListing* listed = nullptr, const QuickChecks* checks = nullptr);
  void AddSubtreeAsExtra(const std::string& folderName, TreeListing* listed = nullptr);
  // The folder's files and folders, from the listing made ahead when it holds them.
  void ListFolder(const RelativePath& path, const std::string& folderName, TreeListing* listed,
                  std::vector<DiskFileInfo>& files, std::vector<std::string>& folders) const;
  // Reconciles the model's files of the folder; with the folder's listing, its attributes stand
  // for a read of each listed file.
  void ReconcileKnownFiles(const std::string& folderName, const std::vector<DiskFileInfo>* listing);
  // Puts the listed files of the folder (but the conflicted names) in the model, present.
  void AddListedFiles(const std::string& workspaceFolder, const std::vector<DiskFileInfo>& files,
                      const std::unordered_set<std::string>& conflicted, Request* request, std::int64_t& counter);
  // The folder's node (a workspace-relative name, "" for the root); null when the model has none.
  std::shared_ptr<WorkspaceDirectory> FolderNode(const std::string& folderName) const;
  // The workspace-relative name of a full path inside the workspace folder.
  std::string WorkspaceNameOf(const std::string& fullPath) const;
  // A workspace-relative name as a checked path; nothing (logged, naming what it is) when it is not one.
  std::optional<RelativePath> Confine(const std::string& workspaceName, const char* what) const;

  // False (logged) when the link's rules file could not be written.
  bool SaveRepositoryLinkIgnoreRules(RepositoryLink& link, const IgnoreRules& rules);
  // The link's root folder reconciled after its rules changed.
  void AttemptCheckoutOnRepositoryIgnore(RepositoryLink& link, const std::string& description);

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

  // The threads that list a tree and check its folders, for every recursive walk (the listing
  // made ahead included: it outlives that listing).
  std::unique_ptr<HelperThreads> helpers_;
  // The listing made ahead, until the worker's first reconcile of the whole folder takes it.
  mutable Mutex aheadLock_;
  std::future<std::unique_ptr<TreeListing>> ahead_ TAVRIN_GUARDED_BY(aheadLock_);
};

}  // namespace tavrin
