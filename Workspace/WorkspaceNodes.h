#pragma once
// The workspace's tree: WorkspaceDirectory and WorkspaceFile nodes, each identified by the UID of
// its workspace-relative path (WUID) and of its repository-relative path (RUID), and the
// RepositoryLink that maps one server branch onto a folder of the tree.
//
// Paths: a workspace-relative path starts with "/" and uses "/" between names ("/src/main.c");
// the workspace root is the empty path and has WUID 0. A repository-relative path is the
// workspace-relative path without the link's workspace-side root.
//
// Thread contract: the workspace's worker is the only writer, but for the files a start-up makes
// ahead on threads of the worker's: before the worker enters them in the tree, their links' tables
// take them and they take their first operations (under their folder's lock) there. Other threads
// walk a folder's children under the folder's lock (ChildrenLock), read flags, counters and change
// counters without a lock (they are atomic), and read a file's name and revisions through the
// locked reads (LockedName, SnapshotRevisions), since a case-only rename and a received change list
// change them under the parent folder's lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "TavrinSCM/admin/AccessRules.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/repository/ChangeList.h"
#include "TavrinSCM/repository/RepositoryRecords.h"
#include "Workspace/model/FileTable.h"

namespace tavrin {

class RepositoryLink;
class WorkspaceDirectory;
class WorkspaceIgnoreRules;
class WorkspaceIgnoreRuleSet;

// The state bits of a WorkspaceFile. The values are fixed: selections and views test them.
enum WorkspaceFileFlag : std::int32_t {
  kPresentOnWorkspace = 0x1,
  kPresentOnDepot = 0x2,
  kNewRevisionAvailable = 0x4,
  kCheckedOut = 0x8,
  kLocked = 0x10,
  kModified = 0x20,
  kMarkedForAdd = 0x40,
  kMarkedForDelete = 0x80,
  kMarkedAsMoveSource = 0x100,
  kMarkedAsMoveDestination = 0x200,
  kCheckedOutByOther = 0x400,
  kLockedByOther = 0x800,
  kMarkedForAddByOther = 0x1000,
  kMarkedForDeleteByOther = 0x2000,
  kDeletedAtHead = 0x4000,
  kIgnore = 0x8000,
  kIgnoreException = 0x10000,
  kRevisionLimit = 0x20000,
  kRepoLinkFaulted = 0x40000,
  kHintModified = 0x80000,
  kHintMissing = 0x100000,
  kHintExtra = 0x200000,
  kMarkedForRename = 0x400000,
  kMarkedForRenameByOther = 0x800000,
};

// True for the bits every folder counts over the files below it.
bool IsCountedFlag(std::int32_t bit);

class WorkspaceFile {
 public:
  // The own name is the last component of `workspaceName`.
  WorkspaceFile(std::string workspaceName, std::uint64_t wuid, std::uint64_t ruid, WorkspaceDirectory* parent);

  std::uint64_t WUID() const { return wuid_; }
  std::uint64_t RUID() const { return ruid_; }
  // The workspace-relative path ("/a/b.txt").
  const std::string& Name() const { return workspaceName_; }
  // The own name: the last component of Name(), read in place.
  std::string_view FileName() const { return std::string_view(workspaceName_).substr(fileNameStart_); }
  // The lower-cased extension of the own name with its dot ("" when none), made when asked: a file
  // keeps none, as most are never asked. Read as FileName is.
  std::string Extension() const;
  WorkspaceDirectory* Parent() const { return parent_; }
  std::int32_t PathLength() const { return static_cast<std::int32_t>(workspaceName_.size()); }

  std::int32_t Flags() const { return flags_.load(); }
  bool Has(std::int32_t bit) const { return (flags_.load() & bit) != 0; }
  // Sets or clears one bit; a counted bit also changes the counters of every folder above.
  // Nothing happens when the bit already has that value.
  void SetFlag(std::int32_t bit, bool value);
  // Sets the bit on files that share one folder, as SetFlag on each would; the folders above
  // count the files that gained it at once.
  static void SetFlagOnFilesOfOneFolder(const std::vector<WorkspaceFile*>& files, std::int32_t bit);
  // Clears the extra, missing and modified hints, in that order.
  void RemoveReconcileHints();
  // Bumps the change counter of the file and of every folder above it.
  void SetDirty();
  // SetDirty on files that share one folder: each file's counter, and the folders' above once.
  static void SetDirtyOnFilesOfOneFolder(WorkspaceFile* const* files, std::size_t count);
  std::int32_t ChangeCounter() const { return changeCounter_.load(); }

  // The file's access level: its own where it was given one (where rules of files may name it),
  // else its folder's as the folder has it now, so that a new evaluation of the rules need not
  // visit the files that follow their folder. Any thread.
  std::uint32_t AccessLevel() const;
  // Gives the file a level of its own; its folder then notes that a file of its has one.
  void SetAccessLevel(std::uint32_t level);
  // The file takes its folder's level from now on (as it does when made).
  void FollowFolderAccessLevel() { accessLevel_ = kFolderAccessLevel; }
  bool HasOwnAccessLevel() const { return accessLevel_.load() != kFolderAccessLevel; }
  std::int32_t MaximumRevisions() const { return maxRevisions_.load(); }
  void SetMaximumRevisions(std::int32_t value) { maxRevisions_ = value; }

  // The operations of the submitted change lists that touched the file, oldest first; revision r
  // (1-based) is the r-th. The list itself is the worker's (the only writer); other threads read a
  // snapshot or the count. A view of the file's own list, valid until the next AddOperation.
  using OperationPtr = std::shared_ptr<const ChangeList::Operation>;
  std::span<const OperationPtr> History() const;
  // The number of revisions (the latest revision's number); any thread.
  std::int32_t RevisionCount() const { return revisionCount_.load(); }
  // The name and the revisions as one consistent copy, taken under the parent folder's lock (so
  // never while holding that lock). Any thread.
  struct RevisionSnapshot {
    std::string Name;  // the workspace-relative path
    std::int32_t Count = 0;
    std::vector<OperationPtr> Operations;  // Count entries, oldest first
    // The operation that made revision r (1-based); null outside 1..Count.
    const ChangeList::Operation* OperationAtRevision(std::int64_t revision) const;
  };
  RevisionSnapshot SnapshotRevisions() const;
  // The workspace-relative path and the own name read under the parent folder's lock, which a
  // case-only rename takes to change them (so never while holding that lock). Any thread.
  std::string LockedName() const;
  std::string LockedFileName() const;
  // Appends an operation (under the parent folder's lock); an "edit" that names a destination (a
  // rename) gives the file that name. The name the file had, when the operation renamed it.
  std::optional<std::string> AddOperation(OperationPtr operation);
  // AddOperation(operations[i]) on files[i] in order, the files sharing one folder, under one hold
  // of its lock; each file an operation renamed, with the name it had, is appended to `renamed`.
  static void AddOperationsInOneFolder(const std::vector<WorkspaceFile*>& files, std::vector<OperationPtr>& operations,
                                       std::vector<std::pair<WorkspaceFile*, std::string>>& renamed);
  // Spells the file's name anew as the last component of `path` (a path or a bare name). Only a
  // change of letter case is taken: the identifiers come from the path with letter case ignored, so
  // another name would be another file. False when the name is refused or already the file's.
  bool SetFileName(std::string_view path);
  // The last operation whose size and MD5 both equal, or null.
  const ChangeList::Operation* GetRevisionByFileSizeAndMD5(std::int64_t size, UInt128 md5) const;

 private:
  std::string workspaceName_;
  std::uint64_t wuid_;
  std::uint64_t ruid_;
  WorkspaceDirectory* parent_;
  std::atomic<std::int32_t> flags_{0};
  std::atomic<std::int32_t> changeCounter_{0};
  // No level of its own: the folder's is the file's.
  static constexpr std::uint32_t kFolderAccessLevel = 0xFFFFFFFFu;
  std::atomic<std::uint32_t> accessLevel_{kFolderAccessLevel};
  std::atomic<std::int32_t> maxRevisions_{-1};
  std::atomic<std::int32_t> revisionCount_{0};
  std::uint32_t fileNameStart_ = 0;  // where the own name begins in workspaceName_
  // The history: most files have one revision, kept here without a list of its own; from the
  // second, every revision is in moreHistory_.
  OperationPtr firstOperation_;
  std::unique_ptr<std::vector<OperationPtr>> moreHistory_;

  // The parent folder's lock, taken for a change of the name or the revisions (none at the root).
  std::unique_lock<std::mutex> LockForReaders() const;
  bool SetFileNameLocked(std::string_view path);
  // AddOperation's work under the lock.
  std::optional<std::string> AddOperationLocked(OperationPtr operation);
};

// A file to be made in a folder the model holds, whose name is the folder's and one component and
// whose repository identifier is known (WorkspaceModel::CreateWorkspaceFilesInFolders): its name,
// its folder (never null) and its repository identifier. `ruidIsPathHash` says the identifier is
// the hash of the file's repository path, as it is for a file added at its first revision: under a
// link at the workspace's root that path is the workspace name, so the identifier is the file's
// WUID too and the name is not hashed again.
struct NewFileInFolder {
  std::string workspaceName;
  WorkspaceDirectory* parent = nullptr;
  std::uint64_t ruid = 0;
  bool ruidIsPathHash = false;
};

// Files made ahead for the model (WorkspaceModel::MakeFilesInFolders), not yet in its tree or its
// file table: what was asked, and, when every name was a plain one of its folder, the files made
// with their WUIDs and (once EnterFilesInLinks ran, which also enters those taken in the file
// table) whether their links took them.
struct FilesMadeInFolders {
  std::vector<NewFileInFolder> wanted;
  bool madeAhead = false;
  std::vector<std::shared_ptr<WorkspaceFile>> made;
  std::vector<std::uint64_t> wuids;
  std::vector<char> accepted;
};

// What a command reads of one file: the workspace's current revision of it (0 when unknown), its
// flags, and its name and revisions, as one consistent copy (Workspace::GetFileRevisionState).
struct WorkspaceFileState {
  std::int32_t Current = 0;
  std::int32_t Flags = 0;
  WorkspaceFile::RevisionSnapshot Revisions;
};

class WorkspaceDirectory {
 public:
  // `name` is one path component; the root's is the absolute workspace path. `path` is the
  // workspace-relative path ("" for the root).
  WorkspaceDirectory(std::string name, std::string path, std::uint64_t wuid, WorkspaceDirectory* parent);

  const std::string& FolderName() const { return name_; }
  // The workspace-relative path ("" for the workspace root).
  const std::string& Name() const { return path_; }
  std::uint64_t WUID() const { return wuid_; }
  std::uint64_t RUID() const { return ruid_.load(); }
  WorkspaceDirectory* Parent() const { return parent_; }
  bool IsWorkspaceRoot() const { return parent_ == nullptr; }
  std::int32_t PathLength() const { return static_cast<std::int32_t>(path_.size()); }
  std::uint16_t RepositoryDepth() const { return repositoryDepth_; }
  std::uint16_t WorkspaceDepth() const { return workspaceDepth_; }
  void SetRepositoryDepth(std::uint16_t depth) { repositoryDepth_ = depth; }

  // The link, its RUID (from the link's root) and its faulted mark follow the link.
  RepositoryLink* Link() const { return link_.load(); }
  void SetRepositoryLink(RepositoryLink* link);
  // The rule set in force (its own, else the nearest one above); safe from any thread: the
  // worker replaces it while views read it.
  std::shared_ptr<const WorkspaceIgnoreRuleSet> RuleSet() const { return ruleSet_.load(); }
  void SetRuleSet(std::shared_ptr<const WorkspaceIgnoreRuleSet> ruleSet) { ruleSet_.store(std::move(ruleSet)); }

  // The children, under ChildrenLock for readers on other threads.
  std::mutex& ChildrenLock() const { return lock_; }
  const std::vector<std::shared_ptr<WorkspaceDirectory>>& SubDirectories() const { return subDirectories_; }
  const std::vector<std::shared_ptr<WorkspaceFile>>& Files() const { return files_; }
  std::size_t GetFileCount() const;
  std::shared_ptr<WorkspaceFile> GetWorkspaceFileByWUID(std::uint64_t wuid) const;
  std::shared_ptr<WorkspaceDirectory> GetDirectoryByWUID(std::uint64_t wuid) const;
  void AddSubDirectory(std::shared_ptr<WorkspaceDirectory> directory);
  void RemoveSubDirectory(const WorkspaceDirectory* directory);
  void AddFile(std::shared_ptr<WorkspaceFile> file);
  // AddFile on each, under one hold of the lock.
  void AddFiles(const std::shared_ptr<WorkspaceFile>* files, std::size_t count);
  void RemoveFile(const WorkspaceFile* file);

  // Files at or below with the bit set (counted bits only).
  std::int32_t Count(std::int32_t bit) const;
  void AdjustCount(std::int32_t bit, std::int32_t delta);
  bool IsPresentOnWorkspace() const { return Count(kPresentOnWorkspace) > 0; }
  bool IsPresentOnDepot() const { return Count(kPresentOnDepot) > 0; }

  // Own marks (not propagated). The ignore counter is raised by each rule that ignores the folder.
  std::int32_t IgnoreCounter() const { return ignored_.load(); }
  bool IsIgnored() const { return ignored_.load() > 0; }
  void SetIgnore(bool value);
  void RaiseIgnore();
  // Folders at or below listed as ignore exceptions (raised along every folder above as well).
  std::int32_t IgnoreExceptionCounter() const { return Count(kIgnoreException); }
  void RaiseIgnoreExceptionUpwards();
  // Clears both ignore counters of this folder only.
  void ResetIgnoreCounters();
  bool IsRepoLinkFaulted() const { return faulted_.load() != 0; }
  void SetRepoLinkFaulted(bool value);

  std::uint32_t AccessLevel() const { return accessLevel_.load(); }
  void SetAccessLevel(std::uint32_t level) { accessLevel_ = level; }
  // Whether a file of the folder may have a level of its own: set when one is given one, set again
  // by the evaluation of the rules that visits the files (false once none has one), so that an
  // evaluation without rules of files passes over the files of every other folder.
  bool FilesMayHaveOwnAccessLevels() const { return filesWithOwnLevels_.load(); }
  void SetFilesMayHaveOwnAccessLevels(bool value) { filesWithOwnLevels_ = value; }

  std::int32_t ChangeCounter() const { return changeCounter_.load(); }
  void BumpChangeCounter() { ++changeCounter_; }

 private:
  friend class Workspace;
  std::string name_;
  std::string path_;
  std::uint64_t wuid_;
  std::atomic<std::uint64_t> ruid_{0};
  WorkspaceDirectory* parent_;
  std::uint16_t repositoryDepth_ = 0;
  std::uint16_t workspaceDepth_ = 0;
  // Set on a folder that views may already read (a link's root at start-up).
  std::atomic<RepositoryLink*> link_{nullptr};
  std::atomic<std::shared_ptr<const WorkspaceIgnoreRuleSet>> ruleSet_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<WorkspaceDirectory>> subDirectories_;
  std::vector<std::shared_ptr<WorkspaceFile>> files_;
  std::array<std::atomic<std::int32_t>, 24> counters_{};
  std::atomic<std::int32_t> ignored_{0};
  std::atomic<std::int32_t> faulted_{0};
  std::atomic<std::uint32_t> accessLevel_{0};
  std::atomic<bool> filesWithOwnLevels_{false};
  std::atomic<std::int32_t> changeCounter_{0};
};

inline std::uint32_t WorkspaceFile::AccessLevel() const {
  const std::uint32_t own = accessLevel_.load();
  if (own != kFolderAccessLevel) return own;
  return parent_ ? parent_->AccessLevel() : 0;
}

inline void WorkspaceFile::SetAccessLevel(std::uint32_t level) {
  accessLevel_ = level;
  if (parent_) parent_->SetFilesMayHaveOwnAccessLevels(true);
}

// One repository link: a branch of a repository mapped onto a folder of the workspace.
class RepositoryLink {
 public:
  // `workspacePath` is the workspace-side root without a trailing "/" ("" for the workspace root).
  RepositoryLink(std::string repository, std::string branch, std::string workspacePath, std::string metadataRoot);

  // GenerateUID of repository + "/" + branch + "/" + workspace-side root.
  std::uint64_t UID() const { return desc_.UID; }
  const std::string& Repository() const { return repository_; }
  const std::string& Branch() const { return branch_; }
  const std::string& WorkspacePath() const { return workspacePath_; }
  // "<metadata root>Repos/<UID>", and its "changelists" and "fileops" folders.
  const std::string& Folder() const { return folder_; }
  std::string DescriptionPath() const;
  RepositoryLinkDesc& Description() { return desc_; }
  const RepositoryLinkDesc& Description() const { return desc_; }

  // Reads the description file; writes a new one when it is missing or unreadable (when `save`).
  void Init(bool save);
  // Writes the description file (creating the folder). False when it could not be written.
  bool Save() const;

  // The path without the link's workspace-side root (cut by length).
  std::string WorkspaceNameToRepositoryName(const std::string& workspaceName) const;
  bool DoesFileBelongToASubRepository(const std::string& workspaceName) const;

  WorkspaceDirectory* Root() const { return root_; }
  void SetRoot(WorkspaceDirectory* root) { root_ = root; }
  std::vector<RepositoryLink*>& NestedLinks() { return nested_; }
  // The link's ignore rules as last loaded; safe from any thread. A loaded set is never changed:
  // a change is saved to the rule file and loaded as a new set.
  std::shared_ptr<const WorkspaceIgnoreRules> IgnoreRules() const { return ignoreRules_.load(); }
  void SetIgnoreRules(std::shared_ptr<const WorkspaceIgnoreRules> rules) { ignoreRules_.store(std::move(rules)); }

  // RUID -> file of this link, under the lock of the link's table.
  std::shared_ptr<WorkspaceFile> GetWorkspaceFileByRUID(std::uint64_t ruid) const;
  // GetWorkspaceFileByRUID of each of `count` RUIDs into out[i] (null where none), under one hold
  // of the lock.
  void GetWorkspaceFilesByRUID(const std::uint64_t* ruids, std::size_t count,
                               std::shared_ptr<WorkspaceFile>* out) const;
  bool AddFile(const std::shared_ptr<WorkspaceFile>& file);
  // AddFile on each in order, under one hold of the lock; added[i] says whether file i went in.
  void AddFiles(const std::shared_ptr<WorkspaceFile>* files, std::size_t count, char* added);
  void RemoveFile(std::uint64_t ruid);
  // Room for that many more files in the RUID table.
  void ReserveFiles(std::size_t more);

  bool IsFaulted() const { return faulted_.load(); }
  void SetFaulted(bool value) { faulted_ = value; }

  // Session data (the worker sets them after each log-in; readers take a copy under the lock).
  struct SessionData {
    std::optional<RepositoryRules> repositoryRules;
    std::optional<BranchRules> branchRules;
    std::optional<BranchRules> mainRules;
    std::uint32_t repositoryAccessLevel = 0;
    std::uint32_t branchAccessLevel = 0;
    std::optional<GetRepositoryBranchInfoResult> branchInfo;
  };
  SessionData Session() const;
  // The same without a copy of the rules (for the per-file work of the model).
  std::shared_ptr<const SessionData> SharedSession() const;
  void SetSession(SessionData data);
  std::uint32_t BranchAccessLevel() const;

 private:
  std::string repository_;
  std::string branch_;
  std::string workspacePath_;
  std::string folder_;
  RepositoryLinkDesc desc_;
  WorkspaceDirectory* root_ = nullptr;
  std::vector<RepositoryLink*> nested_;
  std::atomic<std::shared_ptr<const WorkspaceIgnoreRules>> ignoreRules_;
  mutable std::mutex lock_;  // the session
  // The file table has a lock of its own: a start-up enters files in it on a thread of its own
  // while the worker reads the session.
  mutable std::mutex filesLock_;
  FileTable files_;  // by RUID
  std::atomic<bool> faulted_{false};
  std::shared_ptr<const SessionData> session_ = std::make_shared<const SessionData>();
};

}  // namespace tavrin
