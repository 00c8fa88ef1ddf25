#pragma once
// FileOperationTable: every pending file operation of the workspace's repository links (this
// workspace's own and everybody else's) as the server last reported it, kept by id, by file
// (WUID) and by link, and what an operation's entry and exit do to the file's flags, to the disk
// and to the workspace change lists. It takes the workspace through FileOperationHost only.
//
// It owns the three tables, the WUID each operation's by-file list is kept under (so that the
// list is found again when the file node is gone or renamed), and whether the operations the
// server reports were read since the workspace was loaded (they are kept in memory only).
//
// Thread contract: the tables change on the workspace's worker only (AddFileOp, RemoveFileOp,
// OnSuccessfullySubmittedFileOperation, SetFileOperationsKnown); the lookups may be called from
// any thread and hand out copies of the lists (the records themselves are never changed once
// entered). A reader on another thread may see a refresh's operations half entered: the
// refresh's stamp, set once its table is whole, tells it to copy again.
//
// Lock order: the table's lock is the innermost of the workspace's locks. Nothing else is taken
// while it is held (no host member, no other lock), so it may be taken under any of them.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Common/base/ThreadSafety.h"
#include "TavrinSCM/repository/FileOperation.h"
#include "Workspace/disk/WorkspaceDisk.h"

namespace tavrin {

class FileOperationHost;
class RepositoryLink;
class WorkspaceFile;

class FileOperationTable {
 public:
  explicit FileOperationTable(FileOperationHost& host);
  FileOperationTable(const FileOperationTable&) = delete;
  FileOperationTable& operator=(const FileOperationTable&) = delete;

  // ---- Entry and exit (worker) ----
  // True when the operation entered and is this workspace's own on that link. A run of entries
  // may look at their files through one cursor (else each opens its folder).
  bool AddFileOp(RepositoryLink* link, const std::shared_ptr<FileOperation>& operation,
                 std::optional<std::uint64_t> workspaceCLId, WorkspaceDisk::Cursor* disk = nullptr)
      TAVRIN_EXCLUDES(lock_);
  // True when it left and the file has no own add, delete or edit any more (the file then left
  // the workspace change lists).
  bool RemoveFileOp(RepositoryLink& link, const FileOperation& operation) TAVRIN_EXCLUDES(lock_);
  // Removes each of the link's operations (a faulted link, say).
  void RemoveAllFileOpsOfRepositoryLink(RepositoryLink& link) TAVRIN_EXCLUDES(lock_);
  // lastWriteTicks: the file's write time as the submit found it before the upload, when known
  // (else the disk is asked).
  void OnSuccessfullySubmittedFileOperation(RepositoryLink& link, std::uint64_t operationId,
                                            std::optional<std::int64_t> lastWriteTicks = std::nullopt)
      TAVRIN_EXCLUDES(lock_);
  // Called once the tables hold what the server reports: from then on a save of the change lists
  // drops files that have no own operation (before, the tables may just not be filled yet).
  void SetFileOperationsKnown() { known_ = true; }

  // ---- Lookups (any thread) ----
  // Whether the operations the server reports were read since the workspace was loaded.
  bool FileOperationsKnown() const { return known_.load(); }
  std::shared_ptr<FileOperation> GetFileOpById(std::uint64_t id) const TAVRIN_EXCLUDES(lock_);
  // A copy of the file's operations (all users, in order of entry); none when it has none.
  std::optional<FileOperationArray> GetAllFileOpsForWUID(std::uint64_t wuid) const TAVRIN_EXCLUDES(lock_);
  // This workspace's own operations on the file, on the link of the file's folder.
  FileOperationArray GetAllLocalFileOpsForWUID(std::uint64_t wuid) const TAVRIN_EXCLUDES(lock_);
  std::shared_ptr<FileOperation> GetFileOpFromLocalUserForWUID(std::uint64_t wuid, std::string_view op) const
      TAVRIN_EXCLUDES(lock_);
  // Whether the file has an operation other than a lock by this workspace's user.
  bool AreThereFileOpsByLocalUserForWorkspaceFile(const WorkspaceFile& file) const TAVRIN_EXCLUDES(lock_);
  bool IsFileOpFromLocalWorkspace(const FileOperation& operation) const;
  bool IsFileOpFromLocalWorkspaceRepository(const FileOperation& operation, const RepositoryLink& link) const;
  // Every link's operations, the links in their order and each link's in id order.
  FileOperationArray CopyListOfActiveFileOperations() const TAVRIN_EXCLUDES(lock_);
  // The same by link UID, read under one lock.
  std::map<std::uint64_t, FileOperationArray> CopyListOfActiveFileOperationsPerRepository() const
      TAVRIN_EXCLUDES(lock_);
  // The link's operations in id order, and their ids (what a refresh tells the server it knows).
  FileOperationArray CopyFileOpsOfRepositoryLink(std::uint64_t linkUID) const TAVRIN_EXCLUDES(lock_);
  std::vector<std::uint64_t> GetFileOpIDsOfRepositoryLink(std::uint64_t linkUID) const TAVRIN_EXCLUDES(lock_);

  // The text with "\" turned into "/" and a "/" at its end (empty and none stay as they are).
  static std::optional<std::string> EnsureTrailingSlash(const std::optional<std::string>& text);

 private:
  using FileOpPtr = std::shared_ptr<FileOperation>;
  // The flags an operation of that kind stands for, set or cleared.
  void SetFileOpFlags(WorkspaceFile& file, const FileOperation& operation, bool local, bool value) const;

  FileOperationHost& host_;
  mutable Mutex lock_;
  std::unordered_map<std::uint64_t, FileOpPtr> byId_ TAVRIN_GUARDED_BY(lock_);
  std::unordered_map<std::uint64_t, FileOperationArray> byWUID_ TAVRIN_GUARDED_BY(lock_);
  // Operation id -> the WUID its by-file list is kept under.
  std::unordered_map<std::uint64_t, std::uint64_t> wuidOf_ TAVRIN_GUARDED_BY(lock_);
  // Link UID -> operations by id.
  std::unordered_map<std::uint64_t, std::map<std::uint64_t, FileOpPtr>> byLink_ TAVRIN_GUARDED_BY(lock_);
  std::atomic<bool> known_{false};
};

}  // namespace tavrin
