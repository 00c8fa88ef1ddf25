#include "FileServer/FileServerDepot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include "Common/WorkerPool.h"
#include "Common/files/UniqueFd.h"
#include "Common/files/UtilsPaths.h"
#include "FileServer/FileServerFailpoints.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLeftoverSuffix = ".backup";

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string DepotErrnoText(int error) { return std::strerror(error); }

// Syncs run on up to this many threads, each with at least kSyncsPerThread files to sync; the
// threads mostly wait for the disk, and the file system joins the journal commits that several of
// them ask for at once, so a hundred syncs cost a few commits rather than a hundred.
constexpr unsigned kSyncThreads = 96;
constexpr std::size_t kSyncsPerThread = 4;

unsigned SyncThreads(std::size_t syncs) {
  return static_cast<unsigned>(std::clamp<std::size_t>(syncs / kSyncsPerThread, 1, kSyncThreads));
}

// Files are looked at (a stat, or an open and a wait that finds nothing to wait for) on up to
// this many threads, each with at least kLooksPerThread files: that work is the processor's.
constexpr unsigned kDepotLookThreads = 8;
constexpr std::size_t kLooksPerThread = 2048;

unsigned LookThreads(std::size_t files) {
  return static_cast<unsigned>(std::clamp<std::size_t>(files / kLooksPerThread, 1, kDepotLookThreads));
}

std::atomic<bool> syncEachForTesting{false};

// The bytes that wait to be written to disk, system-wide ("Dirty" and "Writeback" of
// /proc/meminfo); 0 when that cannot be read.
std::uint64_t PendingWriteBytes() {
  UniqueFd fd(::open("/proc/meminfo", O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  char text[8192];
  std::size_t size = 0;
  for (ssize_t got; size < sizeof(text) - 1 && (got = ::read(fd.Get(), text + size, sizeof(text) - 1 - size)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    size += static_cast<std::size_t>(got);
  }
  text[size] = '\0';
  std::uint64_t total = 0;
  for (const char* key : {"\nDirty:", "\nWriteback:"})
    if (const char* found = std::strstr(text, key))
      total += std::strtoull(found + std::strlen(key), nullptr, 10) * 1024;
  return total;
}

// A sync of the whole file system writes out everything dirty on it, whoever wrote it, then
// commits its journal and flushes the disk once; a sync of each file or folder writes only that
// one, but commits and flushes for each. So the whole file system is synced in place of `syncs`
// syncs only while what waits to be written is small beside them: a budget of kPendingPerSync
// bytes for each sync it replaces. (What waits is counted for the whole system, which is at
// least what waits on this file system.) Up to kSyncEachUpTo syncs, run side by side, cost about
// what one sync of a quiet file system costs, and their cost follows what this commit wrote, not
// what other programs wrote meanwhile: they always go one by one. Either way the same things
// reach the disk.
constexpr std::uint64_t kPendingPerSync = 256 * 1024;
constexpr std::size_t kSyncEachUpTo = FileServerDepot::kSyncEachUpTo;

bool SyncWholeFileSystem(std::size_t syncs) {
  return !syncEachForTesting.load() && syncs > kSyncEachUpTo && PendingWriteBytes() <= syncs * kPendingPerSync;
}

// The failure of the lowest index among work run on several threads.
class FirstFailure {
 public:
  // A failure at a lower index is already known: index i need not be tried.
  bool Before(std::size_t i) const { return failedAt_.load() < i; }
  bool AtOrBefore(std::size_t i) const { return failedAt_.load() <= i; }
  void Set(std::size_t i, std::string text) {
    std::lock_guard guard(lock_);
    if (i >= failedAt_.load()) return;
    failedAt_ = i;
    text_ = std::move(text);
  }
  bool Failed() const { return failedAt_.load() != kNone; }
  // Once every thread has ended.
  const std::string& Text() const { return text_; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::atomic<std::size_t> failedAt_{kNone};
  std::mutex lock_;
  std::string text_;
};

// Waits for a batch of the depot's threads when the scope that started it ends, however it ends.
struct WaitAtEnd {
  std::shared_ptr<WorkerPool::Batch> batch;
  ~WaitAtEnd() { batch->Wait(); }
};

}  // namespace

FileServerDepot::FileServerDepot(std::string rootFolder, const LogManager::AotLog* logger)
    : root_(std::move(rootFolder)), logger_(logger), pool_(kSyncThreads) {
  if (!root_.empty() && root_.back() != '/') root_ += '/';
}

std::uint64_t FileServerDepot::DepotId(std::string_view depotPath) { return Utils::GenerateUID(depotPath); }

std::string FileServerDepot::RevisionPath(std::string_view server, std::string_view repository, std::string_view branch,
                                          std::string_view path, std::uint32_t revision) {
  std::string text;
  text.append(server).append("/repos/").append(repository).append("/").append(branch).append(path);
  text.append(",").append(std::to_string(revision));
  return Utils::ToLowerInvariant(text);
}

// ---- Index ----------------------------------------------------------------------------------

void FileServerDepot::RegisterFileRevision(std::string_view depotPath) {
  const std::uint64_t id = DepotId(depotPath);
  std::lock_guard guard(lock_);
  index_.try_emplace(id, std::string(depotPath));
}

void FileServerDepot::RegisterFileRevisions(const std::vector<std::string>& depotPaths) {
  std::vector<std::uint64_t> ids;
  ids.reserve(depotPaths.size());
  for (const std::string& path : depotPaths) ids.push_back(DepotId(path));
  std::lock_guard guard(lock_);
  index_.reserve(index_.size() + depotPaths.size());
  for (std::size_t i = 0; i < depotPaths.size(); ++i) index_.try_emplace(ids[i], depotPaths[i]);
}

std::optional<std::string> FileServerDepot::FindFileRevision(std::uint64_t depotId) const {
  std::shared_lock guard(lock_);
  auto found = index_.find(depotId);
  if (found == index_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::optional<std::string>> FileServerDepot::FindFileRevisions(
    std::span<const std::uint64_t> depotIds) const {
  std::vector<std::optional<std::string>> paths;
  paths.reserve(depotIds.size());
  std::shared_lock guard(lock_);
  for (const std::uint64_t id : depotIds) {
    auto found = index_.find(id);
    paths.push_back(found == index_.end() ? std::nullopt : std::optional<std::string>(found->second));
  }
  return paths;
}

const ConfinedFolder& FileServerDepot::OpenedRoot() {
  std::lock_guard guard(rootLock_);
  std::error_code error;
  OpenRoot(error);
  return rootFolder_;
}

std::size_t FileServerDepot::Count() const {
  std::shared_lock guard(lock_);
  return index_.size();
}

bool FileServerDepot::IsFileAlreadyPresentInDepot(std::string_view server, std::string_view repository,
                                                  std::string_view branch, std::string_view path,
                                                  std::uint32_t revision, std::int64_t size) const {
  const auto relative = RelativePath::Make(RevisionPath(server, repository, branch, path, revision));
  if (!relative) return false;
  struct stat info {};
  if (::lstat(relative->JoinTo(root_).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return static_cast<std::int64_t>(info.st_size) == size;
}

// ---- Start-up scan ----------------------------------------------------------------------------

std::int64_t FileServerDepot::Scan(const ProgressCallback& progress) {
  // What an interrupted transfer was still writing is not part of the depot.
  std::error_code error;
  const fs::path incoming = fs::path(root_) / std::string(kIncomingFolder);
  if (fs::symlink_status(incoming, error).type() != fs::file_type::not_found) {
    fs::remove_all(incoming, error);
    if (error && logger_)
      logger_->Warn("Unable to remove the unfinished transfers in '" + incoming.string() + "': " + error.message());
  }
  std::int64_t count = 0;
  ScanFolder(root_, progress, count);
  return count;
}

void FileServerDepot::ScanFolder(const std::string& folder, const ProgressCallback& progress, std::int64_t& count) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) {
    if (logger_) logger_->Warn("Unable to list the depot folder '" + folder + "': " + error.message());
    return;
  }
  std::vector<std::string> files;
  std::vector<std::string> folders;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) {
      if (logger_) logger_->Warn("Unable to list the depot folder '" + folder + "': " + error.message());
      break;
    }
    std::error_code typeError;
    const fs::file_status status = it->symlink_status(typeError);
    const std::string name = it->path().filename().string();
    if (fs::is_directory(status)) {
      if (folder == root_ && name == kIncomingFolder) continue;  // removed above when it could be
      folders.push_back(folder + name + "/");
    } else if (fs::is_regular_file(status)) {
      if (folder == root_ && name == kLockFileName) continue;
      files.push_back(name);
    }
  }
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  for (const std::string& name : files) {
    const std::string full = folder + name;
    if (EndsWith(name, kLeftoverSuffix)) {
      std::error_code removeError;
      if (!fs::remove(full, removeError) && removeError && logger_)
        logger_->Warn("Unable to delete the leftover file '" + full + "': " + removeError.message());
      continue;
    }
    RegisterFileRevision(Utils::ToLowerInvariant(std::string_view(full).substr(root_.size())));
    ++count;
    if (progress && count % kScanProgressInterval == 0)
      progress("Scanning existing files: " + std::to_string(count) + " files");
  }
  for (const std::string& sub : folders) ScanFolder(sub, progress, count);
}

// ---- Staged writes ----------------------------------------------------------------------------

std::string FileServerDepot::StagingFolder(std::uint64_t transferId) const {
  return root_ + std::string(kIncomingFolder) + "/" + std::to_string(transferId) + "/";
}

bool FileServerDepot::OpenRoot(std::error_code& error) {
  if (rootFolder_.IsOpen()) return true;
  rootFolder_ = ConfinedFolder::Open(root_, true, error);
  return rootFolder_.IsOpen();
}

void FileServerDepot::SyncEachForTesting(bool each) { syncEachForTesting = each; }

TavrinResult FileServerDepot::CommitStagedFiles(const std::string& stagingFolder, const std::vector<StagedFile>& files,
                                                bool final, std::size_t* committed) {
  if (committed) *committed = 0;
  if (files.empty()) return TavrinResult(ResultCode::Ok);
  std::error_code error;
  {
    std::lock_guard guard(rootLock_);
    if (!OpenRoot(error))
      return TavrinResult(ResultCode::Failed,
                          "Could not open the depot folder '" + root_ + "': " + ConfinedFolder::Describe(error));
  }
  ConfinedFolder staging = ConfinedFolder::Open(stagingFolder, false, error);
  if (!staging.IsOpen())
    return TavrinResult(ResultCode::Failed, "Could not open the staging folder '" + stagingFolder +
                                                "': " + ConfinedFolder::Describe(error));

  // How each file goes in: renamed into its depot folder when that folder exists; otherwise, once
  // nothing more is written beneath the staging folder, the highest depot folder above it that does
  // not exist yet comes in whole, moved from the staging folder that mirrors it (its files and
  // folders are all of this transfer). Before the end, files stop at the first one that would need
  // a new folder: it and those after it wait for the end.
  std::unordered_map<RelativePath, bool> exists;  // depot folders looked at
  auto folderExists = [&](const RelativePath& folder) {
    if (folder.empty()) return true;
    auto found = exists.find(folder);
    if (found != exists.end()) return found->second;
    std::error_code ignored;
    const bool there = rootFolder_.OpenFolder(folder, false, ignored).IsOpen();
    exists.emplace(folder, there);
    return there;
  };
  std::vector<std::size_t> single;                         // renamed one by one, in order
  std::map<RelativePath, std::vector<std::size_t>> whole;  // a new depot folder and its files
  std::size_t count = files.size();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const RelativePath folder = files[i].Depot.Parent();
    if (folderExists(folder)) {
      single.push_back(i);
      continue;
    }
    if (!final) {
      count = i;
      break;
    }
    if (files[i].Staged != files[i].Depot) {
      single.push_back(i);  // its folders are made on the way
      continue;
    }
    RelativePath top = folder;
    while (!folderExists(top.Parent())) top = top.Parent();
    whole[top].push_back(i);
  }
  if (count == 0) return TavrinResult(ResultCode::Ok);

  // What reaches the disk, and in which order. After a power cut the depot must hold each file's
  // depot name with the whole file or not at all, and the server, told once this returns, must
  // never record a revision that the depot lost. So two waits bracket the renames:
  //   1. every staged file is on disk before its own rename, and every entry of the staging folders
  //      that come in whole before the first rename (else a depot name could reach the disk before
  //      its bytes);
  //   2. every depot folder whose entries the renames changed is on disk, after its last change,
  //      before this returns.
  // Each wait is a sync of each file (or folder), or, for many of them while little else waits to
  // be written, one syncfs(2) of the file system holding the staging folder (SyncWholeFileSystem).
  // syncfs writes out what is dirty there, commits the file system's journal and flushes the
  // disk's cache once, where a sync of each file and of each folder costs a journal commit and a
  // flush apiece (several threads at once let the file system join some of them). What lies on
  // another file system (only a mount beneath the staging folder or the depot can put it there)
  // is always synced file by file and folder by folder.
  // A process killed at any step leaves the same: each rename is atomic, and each file was whole
  // under its staging name (written and checked against its MD5) before it moved.
  struct stat stagingInfo {};
  if (::fstat(staging.Descriptor(), &stagingInfo) != 0)
    return TavrinResult(ResultCode::Failed,
                        "Could not look at the staging folder '" + stagingFolder + "': " + DepotErrnoText(errno));
  const dev_t device = stagingInfo.st_dev;
  const bool syncEach = !SyncWholeFileSystem(count);

  // Every file is looked at before anything moves: a missing one moves none. Each is opened once:
  // synced by itself on the depot's threads, or, after the sync of the whole file system, waited
  // on. A few files that go one by one into depot folders that exist are each renamed as soon as
  // their own sync has ended, while the later ones are still syncing: a depot name never reaches
  // the disk before its bytes, and a failed sync stops the renames at its file (those before it
  // are in place, as after a failed rename). Otherwise every sync ends before the first rename.
  std::vector<std::uint8_t> alone(count, syncEach ? 1 : 0);  // synced by itself
  FirstFailure failure;
  auto look = [&](FolderCursor& cursor, std::size_t i) {
    auto refuse = [&](const std::string& why) {
      failure.Set(i, "Could not open the received file '" + files[i].Staged.JoinTo(stagingFolder) + "': " + why);
    };
    std::error_code openError;
    UniqueFd data = cursor.Open(files[i].Staged, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, openError);
    struct stat info {};
    if (!data) {
      refuse(openError == std::errc::too_many_symbolic_link_levels ? std::string("not a file")
                                                                   : ConfinedFolder::Describe(openError));
      return UniqueFd();
    }
    if (::fstat(data.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      refuse("not a file");
      return UniqueFd();
    }
    if (info.st_dev != device) alone[i] = 1;
    return data;
  };
  const bool fileByFile = syncEach && whole.empty() && count <= kSyncEachUpTo;
  std::vector<UniqueFd> looked(fileByFile ? count : 0);
  if (fileByFile) {
    FolderCursor cursor(staging);
    for (std::size_t i = 0; i < count && !failure.Failed(); ++i) looked[i] = look(cursor, i);
    if (failure.Failed()) return TavrinResult(ResultCode::Failed, failure.Text());
  }
  if (!syncEach && ::syncfs(staging.Descriptor()) != 0)
    return TavrinResult(ResultCode::Failed,
                        "Could not sync the received files in '" + stagingFolder + "': " + DepotErrnoText(errno));
  const unsigned threads = syncEach ? SyncThreads(count) : LookThreads(count);
  const std::size_t run = std::clamp<std::size_t>(count / threads, 1, 32);  // files per turn
  auto syncs = pool_.Start((count + run - 1) / run, threads, [&](std::size_t turn) {
    FolderCursor cursor(staging);
    for (std::size_t i = turn * run; i < std::min(count, (turn + 1) * run); ++i) {
      if (failure.Before(i)) return;
      const UniqueFd data = fileByFile ? std::move(looked[i]) : look(cursor, i);
      if (!data) continue;
      // syncfs reports a failed write-back on its file system only to the first caller after it,
      // which may be another transfer. A file's own failure stays with the file, and only this
      // process opens a staged file: after the sync nothing is left to write, and waiting on its
      // pages reports what their write-back met.
      if (alone[i] ? ::fdatasync(data.Get()) != 0
                   : ::sync_file_range(data.Get(), 0, 0, SYNC_FILE_RANGE_WAIT_AFTER) != 0)
        failure.Set(
            i, "Could not sync the received file '" + files[i].Depot.JoinTo(root_) + "': " + DepotErrnoText(errno));
    }
  });
  // Every sync has ended before this returns: they use this call's locals.
  WaitAtEnd syncsEnd{syncs};
  if (!fileByFile) {
    syncs->Wait();
    if (failure.Failed()) return TavrinResult(ResultCode::Failed, failure.Text());
  }
  // The entries of a folder that comes in whole are on disk through the sync above, unless one of
  // its files lay elsewhere: then each of its staging folders is synced by itself.
  std::vector<RelativePath> stagedFolders;
  for (const auto& [top, members] : whole) {
    if (std::none_of(members.begin(), members.end(), [&](std::size_t i) { return alone[i] != 0; })) continue;
    std::set<RelativePath> below;
    for (const std::size_t i : members)
      for (RelativePath folder = files[i].Staged.Parent(); below.insert(folder).second && folder != top;)
        folder = folder.Parent();
    stagedFolders.insert(stagedFolders.end(), below.begin(), below.end());
  }
  FirstFailure stagedFailure;
  pool_.Run(stagedFolders.size(), SyncThreads(stagedFolders.size()), [&](std::size_t i) {
    if (stagedFailure.Before(i)) return;
    std::error_code openError;
    UniqueFd fd = staging.OpenFolder(stagedFolders[i], false, openError);
    if (!fd || ::fsync(fd.Get()) != 0)
      stagedFailure.Set(i, "Could not sync the staging folder '" + stagedFolders[i].JoinTo(stagingFolder) + "'");
  });
  if (stagedFailure.Failed()) return TavrinResult(ResultCode::Failed, stagedFailure.Text());
  FileServerFailpoints::Hit(FileServerFailpoints::kDepotAfterSync);

  // Depot folders whose entries changed, each with whether it is synced by itself (it lies on
  // another file system than the staging folder). A folder made on the way is a new entry of its
  // parent, and so on up to the first folder that was there before; a folder that was there keeps
  // its own entry in its parent unchanged.
  std::map<RelativePath, bool> touched;
  // Depot folders synced while the renames went on (below), and not changed since: one whose
  // entries change again is synced again at the end.
  std::set<RelativePath> syncedEarly;
  auto touch = [&](RelativePath folder, bool syncedAlone) {
    for (;; folder = folder.Parent()) {
      const bool first = touched.emplace(folder, syncedAlone).second;
      const bool wasSynced = syncedEarly.erase(folder) != 0;
      if ((!first && !wasSynced) || folder.empty()) break;
      if (auto found = exists.find(folder); found != exists.end() && found->second) break;
    }
  };
  // Whether a depot folder opened for the renames lies on another file system than the staging
  // folder. A folder this transfer made lies on the file system of its parent, so its parents go
  // the same way.
  auto syncedAlone = [&](int folder) {
    struct stat info {};
    return ::fstat(folder, &info) != 0 || info.st_dev != device;
  };
  // A new folder comes in with one rename; when another transfer made it meanwhile, its files go
  // one by one.
  for (auto& [top, members] : whole) {
    std::error_code openError;
    UniqueFd from = staging.OpenFolder(top.Parent(), false, openError);
    UniqueFd to = from ? rootFolder_.OpenFolder(top.Parent(), false, openError) : UniqueFd();
    if (!from || !to)
      return TavrinResult(ResultCode::Failed, "Could not open the folder of '" + top.JoinTo(root_) +
                                                  "': " + ConfinedFolder::Describe(openError));
    const std::string name(top.FileName());
    FileServerFailpoints::Hit(FileServerFailpoints::kDepotBeforeFolderMove);
    if (::renameat2(from.Get(), name.c_str(), to.Get(), name.c_str(), RENAME_NOREPLACE) == 0) {
      FileServerFailpoints::Hit(FileServerFailpoints::kDepotAfterRename);
      touch(top.Parent(), syncedAlone(to.Get()));
      members.clear();
    } else if (errno != EEXIST && errno != ENOTEMPTY && errno != EINVAL) {
      return TavrinResult(ResultCode::Failed, "Could not move the received folder into '" + top.JoinTo(root_) +
                                                  "': " + DepotErrnoText(errno));
    }
  }
  for (const auto& [top, members] : whole) single.insert(single.end(), members.begin(), members.end());
  std::sort(single.begin(), single.end());

  // Depot folders synced by themselves: the files of a submission come grouped by folder, so with
  // files synced one by one each folder is synced as soon as the renames leave it, while the next
  // ones go on; a folder that receives more files later is synced again at the end.
  FirstFailure folderFailure;  // by the order in which the folders were handed out
  std::size_t foldersHandedOut = 0;
  std::vector<std::shared_ptr<WorkerPool::Batch>> folderSyncs;
  struct WaitAllAtEnd {
    std::vector<std::shared_ptr<WorkerPool::Batch>>& batches;
    ~WaitAllAtEnd() {
      for (auto& batch : batches) batch->Wait();
    }
  } folderSyncsEnd{folderSyncs};
  auto syncFolders = [&](std::vector<RelativePath> list) {
    if (list.empty()) return;
    const std::size_t first = foldersHandedOut;
    foldersHandedOut += list.size();
    const unsigned syncThreads = SyncThreads(list.size());
    folderSyncs.push_back(pool_.Start(list.size(), syncThreads, [&, first, list = std::move(list)](std::size_t k) {
      if (folderFailure.Before(first + k)) return;
      std::error_code openError;
      UniqueFd fd = rootFolder_.OpenFolder(list[k], false, openError);
      if (!fd || ::fsync(fd.Get()) != 0)
        folderFailure.Set(first + k, "Could not sync the depot folder '" + list[k].JoinTo(root_) + "'");
    }));
  };
  auto leaveFolder = [&](const RelativePath& folder) {
    if (!fileByFile || !syncedEarly.insert(folder).second) return;
    syncFolders({folder});
  };

  // The renames, in order; files come grouped by folder, so each folder is opened once per group.
  RelativePath fromParent, toParent;
  UniqueFd from, to;
  bool toAlone = false;
  for (const std::size_t i : single) {
    const StagedFile& staged = files[i];
    if (fileByFile) {
      syncs->WaitFor(i / run);
      if (failure.AtOrBefore(i)) {
        syncs->Wait();
        return TavrinResult(ResultCode::Failed, failure.Text());
      }
    }
    const RelativePath& file = staged.Depot;
    const std::string shown = file.JoinTo(root_);
    if (!from || staged.Staged.Parent() != fromParent) {
      fromParent = staged.Staged.Parent();
      from = staging.OpenFolder(fromParent, false, error);
      if (!from)
        return TavrinResult(ResultCode::Failed,
                            "Could not open the staging folder of '" + shown + "': " + ConfinedFolder::Describe(error));
    }
    if (!to || file.Parent() != toParent) {
      if (to) leaveFolder(toParent);
      toParent = file.Parent();
      to = rootFolder_.OpenFolder(toParent, true, error);
      if (!to)
        return TavrinResult(ResultCode::Failed,
                            "Could not create the depot folder of '" + shown + "': " + ConfinedFolder::Describe(error));
      toAlone = syncedAlone(to.Get());
    }
    const std::string fromName(staged.Staged.FileName());
    const std::string name(file.FileName());
    if (::renameat(from.Get(), fromName.c_str(), to.Get(), name.c_str()) != 0)
      return TavrinResult(ResultCode::Failed,
                          "Could not move the received file into '" + shown + "': " + DepotErrnoText(errno));
    FileServerFailpoints::Hit(FileServerFailpoints::kDepotAfterRename);
    touch(file.Parent(), toAlone);
  }

  if (to) leaveFolder(toParent);
  FileServerFailpoints::Hit(FileServerFailpoints::kDepotBeforeFolderSync);
  std::vector<RelativePath> folders;  // synced by themselves
  std::size_t sharedFolders = 0;
  for (const auto& [folder, byItself] : touched) {
    if (syncedEarly.count(folder) != 0) continue;
    if (byItself || fileByFile)
      folders.push_back(folder);
    else
      ++sharedFolders;
  }
  // The sync before the renames wrote out what was dirty: this one is mostly the journal's commit.
  if (sharedFolders > 0 && !SyncWholeFileSystem(sharedFolders)) {
    folders.clear();
    for (const auto& [folder, byItself] : touched)
      if (syncedEarly.count(folder) == 0) folders.push_back(folder);
    sharedFolders = 0;
  }
  if (sharedFolders > 0 && ::syncfs(staging.Descriptor()) != 0)
    return TavrinResult(ResultCode::Failed, "Could not sync the depot folders of the files received in '" +
                                                stagingFolder + "': " + DepotErrnoText(errno));
  syncFolders(std::move(folders));
  for (auto& batch : folderSyncs) batch->Wait();
  if (folderFailure.Failed()) return TavrinResult(ResultCode::Failed, folderFailure.Text());
  if (committed) *committed = count;
  return TavrinResult(ResultCode::Ok);
}

void FileServerDepot::RemoveStagingFolder(const std::string& stagingFolder) const {
  std::error_code error;
  fs::remove_all(stagingFolder, error);
  if (error && logger_)
    logger_->Warn("Unable to remove the staging folder '" + stagingFolder + "': " + error.message());
}

}  // namespace tavrin
