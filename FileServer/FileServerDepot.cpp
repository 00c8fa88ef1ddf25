#include "FileServer/FileServerDepot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "Common/ParallelFor.h"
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

std::string ErrnoText(int error) { return std::strerror(error); }

// Syncs run on up to this many threads, each with at least kSyncsPerThread files to sync; the
// threads mostly wait for the disk.
constexpr unsigned kSyncThreads = 96;
constexpr std::size_t kSyncsPerThread = 16;

unsigned SyncThreads(std::size_t syncs) {
  return static_cast<unsigned>(std::clamp<std::size_t>(syncs / kSyncsPerThread, 1, kSyncThreads));
}

// The failure of the lowest index among work run on several threads.
class FirstFailure {
 public:
  // A failure at a lower index is already known: index i need not be tried.
  bool Before(std::size_t i) const { return failedAt_.load() < i; }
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

}  // namespace

FileServerDepot::FileServerDepot(std::string rootFolder, const LogManager::AotLog* logger)
    : root_(std::move(rootFolder)), logger_(logger) {
  if (!root_.empty() && root_.back() != '/') root_ += '/';
}

std::uint64_t FileServerDepot::DepotId(std::string_view depotPath) { return Utils::GenerateUID(depotPath); }

std::string FileServerDepot::RevisionPath(std::string_view server, std::string_view repository,
                                          std::string_view branch, std::string_view path, std::uint32_t revision) {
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

std::optional<std::string> FileServerDepot::FindFileRevision(std::uint64_t depotId) const {
  std::lock_guard guard(lock_);
  auto found = index_.find(depotId);
  if (found == index_.end()) return std::nullopt;
  return found->second;
}

std::size_t FileServerDepot::Count() const {
  std::lock_guard guard(lock_);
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

TavrinResult FileServerDepot::CommitStagedFiles(const std::string& stagingFolder,
                                                const std::vector<StagedFile>& files) {
  if (files.empty()) return TavrinResult(ResultCode::Ok);
  std::error_code error;
  {
    std::lock_guard guard(rootLock_);
    if (!OpenRoot(error))
      return TavrinResult(ResultCode::Failed, "Could not open the depot folder '" + root_ +
                                                  "': " + ConfinedFolder::Describe(error));
  }
  ConfinedFolder staging = ConfinedFolder::Open(stagingFolder, false, error);
  if (!staging.IsOpen())
    return TavrinResult(ResultCode::Failed, "Could not open the staging folder '" + stagingFolder +
                                                "': " + ConfinedFolder::Describe(error));

  // Every file reaches the disk before its depot name exists. Many files are synced by several
  // threads at once, so that the file system joins their syncs into few commits; the wait grows
  // with these files only, not with what other programs have written to the same file system.
  FirstFailure failure;
  ParallelFor(files.size(), SyncThreads(files.size()), [&](std::size_t i) {
    if (failure.Before(i)) return;
    std::error_code openError;
    UniqueFd data = staging.OpenBeneath(files[i].Staged, O_RDONLY | O_NOFOLLOW, 0, openError);
    if (!data)
      failure.Set(i, "Could not open the received file '" + files[i].Staged.JoinTo(stagingFolder) +
                         "': " + ConfinedFolder::Describe(openError));
    else if (::fsync(data.Get()) != 0)
      failure.Set(i, "Could not sync the received file '" + files[i].Depot.JoinTo(root_) + "': " + ErrnoText(errno));
  });
  if (failure.Failed()) return TavrinResult(ResultCode::Failed, failure.Text());

  // The renames, in order; files come grouped by folder, so each folder is opened once per group.
  std::set<RelativePath> touched;  // folders whose entries changed, synced once at the end
  RelativePath fromParent, toParent;
  UniqueFd from, to;
  for (const StagedFile& staged : files) {
    const RelativePath& file = staged.Depot;
    const std::string shown = file.JoinTo(root_);
    if (!from || staged.Staged.Parent() != fromParent) {
      fromParent = staged.Staged.Parent();
      from = staging.OpenFolder(fromParent, false, error);
      if (!from)
        return TavrinResult(ResultCode::Failed, "Could not open the staging folder of '" + shown +
                                                    "': " + ConfinedFolder::Describe(error));
    }
    if (!to || file.Parent() != toParent) {
      toParent = file.Parent();
      to = rootFolder_.OpenFolder(toParent, true, error);
      if (!to)
        return TavrinResult(ResultCode::Failed, "Could not create the depot folder of '" + shown +
                                                    "': " + ConfinedFolder::Describe(error));
    }
    const std::string fromName(staged.Staged.FileName());
    const std::string name(file.FileName());
    if (::renameat(from.Get(), fromName.c_str(), to.Get(), name.c_str()) != 0)
      return TavrinResult(ResultCode::Failed, "Could not move the received file into '" + shown +
                                                  "': " + ErrnoText(errno));
    FileServerFailpoints::Hit(FileServerFailpoints::kDepotAfterRename);
    // The folder and every folder above it (new folders are entries of their parents).
    for (RelativePath folder = file.Parent();; folder = folder.Parent()) {
      if (!touched.insert(folder).second || folder.empty()) break;
    }
  }

  const std::vector<RelativePath> folders(touched.begin(), touched.end());
  FirstFailure folderFailure;
  ParallelFor(folders.size(), SyncThreads(folders.size()), [&](std::size_t i) {
    if (folderFailure.Before(i)) return;
    std::error_code openError;
    UniqueFd fd = rootFolder_.OpenFolder(folders[i], false, openError);
    if (!fd || ::fsync(fd.Get()) != 0)
      folderFailure.Set(i, "Could not sync the depot folder '" + folders[i].JoinTo(root_) + "'");
  });
  if (folderFailure.Failed()) return TavrinResult(ResultCode::Failed, folderFailure.Text());
  return TavrinResult(ResultCode::Ok);
}

void FileServerDepot::RemoveStagingFolder(const std::string& stagingFolder) const {
  std::error_code error;
  fs::remove_all(stagingFolder, error);
  if (error && logger_)
    logger_->Warn("Unable to remove the staging folder '" + stagingFolder + "': " + error.message());
}

}  // namespace tavrin
