#pragma once
// The depot of a file server: one plain file per file revision, stash file and attachment beneath
// the file server's root folder, and an in-memory index from each file's depot identifier (the
// path identifier of its depot-relative path, lower case, "/" separators) to that path.
//
// Depot-relative paths:
//   revision of a repository file  "<server>/repos/<repository>/<branch><path>,<revision>"
//   file of a stash                "<server>/stashes/<stash GUID><path>"
//   change-list attachment         "<server>/metadata/<repository>/<branch>/cl/<CLID>/<name>"
//   stash attachment               "<server>/stashes/<stash GUID>/attachments/<name>"
//
// Files reach the depot only through CommitStagedFiles: a transfer writes each file beneath its
// own staging folder ("~incoming/<transfer>/" beneath the root, a name no server name can take),
// and a finished file is synced to disk and renamed into place, so the depot never holds a
// half-written file under a depot name. The start-up scan removes what an interrupted transfer
// left behind (the staging folder, "*.backup" files) and registers every other file.
//
// Thread contract: every member may be called from any thread; the index is guarded by the depot
// lock, and no lock is held while files are written or synced.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Common/WorkerPool.h"
#include "Common/base/LogManager.h"
#include "Common/base/TavrinResult.h"
#include "Common/files/ConfinedFolder.h"
#include "Common/files/RelativePath.h"

namespace tavrin {

class FileServerDepot {
 public:
  // Beneath the root: the staging folders of transfers in progress.
  static constexpr std::string_view kIncomingFolder = "~incoming";
  // The file a running file server holds locked in its root (flock(2)); it is no revision.
  static constexpr std::string_view kLockFileName = "FileServer.lock";
  // The scan reports its progress after every this many files.
  static constexpr std::int64_t kScanProgressInterval = 250;
  // A commit of up to this many files syncs them one by one, side by side, whatever else waits to
  // be written (CommitStagedFiles).
  static constexpr std::size_t kSyncEachUpTo = 256;
  using ProgressCallback = std::function<void(const std::string& text)>;

  // rootFolder: the file server's root, ending with "/". Nothing is read or made yet.
  FileServerDepot(std::string rootFolder, const LogManager::AotLog* logger);

  const std::string& RootFolder() const { return root_; }

  // The start-up scan: removes the leftovers of interrupted writes and registers every other file
  // beneath the root, files of a folder before its subfolders. Reports "Scanning existing files: "
  // + count + " files" every kScanProgressInterval files. A folder that cannot be listed, or a
  // leftover that cannot be removed, is logged and skipped. Returns the number of files registered.
  std::int64_t Scan(const ProgressCallback& progress = nullptr);

  // Adds the depot-relative path under its identifier unless the identifier is present (the first
  // registration stays). The path is taken as given (callers lower-case it).
  void RegisterFileRevision(std::string_view depotPath);
  void RegisterFileRevisions(const std::vector<std::string>& depotPaths);
  // The depot-relative path registered under the identifier.
  std::optional<std::string> FindFileRevision(std::uint64_t depotId) const;
  // The same for many identifiers at once, in their order (one look at the index).
  std::vector<std::optional<std::string>> FindFileRevisions(std::span<const std::uint64_t> depotIds) const;
  // The root folder opened for the *at calls (made when missing); not open when it cannot be.
  const ConfinedFolder& OpenedRoot();
  std::size_t Count() const;

  // The file "<root><server>/repos/<repository>/<branch><path>,<revision>" (lower case) exists and
  // holds exactly size bytes.
  bool IsFileAlreadyPresentInDepot(std::string_view server, std::string_view repository, std::string_view branch,
                                   std::string_view path, std::uint32_t revision, std::int64_t size) const;

  // Depot-relative paths (lower case).
  static std::uint64_t DepotId(std::string_view depotPath);
  static std::string RevisionPath(std::string_view server, std::string_view repository, std::string_view branch,
                                  std::string_view path, std::uint32_t revision);

  // The staging folder of one transfer, ending with "/" (made by the transfer's writer).
  std::string StagingFolder(std::uint64_t transferId) const;
  // One finished file: where it was written beneath the staging folder, and its depot path.
  struct StagedFile {
    RelativePath Staged;
    RelativePath Depot;
  };
  // Moves finished files from the staging folder into the depot: every file is synced (one by one,
  // side by side on the depot's threads; for many files while little else waits to be written,
  // with one sync of the file system that holds the staging folder), each is renamed over any
  // earlier file of its depot path in the order given, and the folders that received them are
  // synced (the same way). Files synced one by one into folders that exist are each renamed as soon
  // as their own sync has ended, and each such folder is synced as soon as the renames leave it,
  // while the others go on; otherwise every sync ends before the first rename. Files and folders
  // on another file system are synced one by one. A depot folder that does not exist yet
  // comes in whole instead: with `final` (nothing more is written beneath the staging folder), the
  // highest such folder above a file, with its entries synced, is moved from the staging folder that
  // mirrors it in one rename. Without `final`, files stop at the first one whose depot folder does
  // not exist yet: `committed` tells how many of the files were moved (all of them once `final`).
  // Stops at the first failure: files before it are in place (none when a sync failed and every
  // sync was waited for first), none after it. Returns once nothing runs on its behalf.
  TavrinResult CommitStagedFiles(const std::string& stagingFolder, const std::vector<StagedFile>& files,
                                 bool final = true, std::size_t* committed = nullptr);
  // Tests: sync each file and each folder by itself, as when much waits to be written and for
  // files and folders on another file system than the staging folder (process-wide).
  static void SyncEachForTesting(bool each);
  // Removes a transfer's staging folder and what it holds; logged when it cannot.
  void RemoveStagingFolder(const std::string& stagingFolder) const;

 private:
  void ScanFolder(const std::string& folder, const ProgressCallback& progress, std::int64_t& count);
  bool OpenRoot(std::error_code& error);

  std::string root_;
  const LogManager::AotLog* logger_;

  // The depot lock: the index. Look-ups share it (a pull contract's runs of files look theirs up
  // side by side); what changes the index holds it alone.
  mutable std::shared_mutex lock_;
  std::unordered_map<std::uint64_t, std::string> index_;

  std::mutex rootLock_;
  ConfinedFolder rootFolder_;

  // The threads that sync files and folders, kept from one commit to the next; last, so that they
  // are joined before anything else goes.
  WorkerPool pool_;
};

}  // namespace tavrin
