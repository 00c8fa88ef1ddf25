#include "Workspace/disk/TreeListing.h"

#include <time.h>

#include <algorithm>
#include <string_view>

#include "Common/base/ThreadSafety.h"
#include "Workspace/disk/HelperThreads.h"

namespace tavrin {

TreeListing::TreeListing(const WorkspaceDisk& disk, const std::string& top, HelperThreads& helpers, unsigned threads,
                         const std::atomic<bool>& stop) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  listedFrom_ = TicksFromTimespec(now.tv_sec, now.tv_nsec);
  // The folders still to list and the threads listing one, shared by the threads; the listed
  // folders are added under the same lock.
  struct Shared {
    Mutex lock;
    ConditionVariable changed;
    std::vector<std::string> pending TAVRIN_GUARDED_BY(lock);
    unsigned busy TAVRIN_GUARDED_BY(lock) = 0;
  } shared;
  {
    MutexLock guard(shared.lock);
    shared.pending.push_back(top);
  }
  auto work = [&] {
    UniqueMutexLock guard(shared.lock);
    for (;;) {
      while (shared.pending.empty() && shared.busy != 0 && !stop) shared.changed.Wait(guard);
      if (shared.pending.empty() || stop) break;  // nothing left and nobody can add more, or asked to stop
      std::string name = std::move(shared.pending.back());
      shared.pending.pop_back();
      ++shared.busy;
      guard.Unlock();
      Folder folder;
      const auto path = ConfineWorkspacePath(name);
      const bool read = path && disk.List(*path, folder.files, folder.folders, &folder.stamp);
      guard.Lock();
      --shared.busy;
      if (read) {
        for (const auto& sub : folder.folders) shared.pending.push_back(name + "/" + sub);
        listed_.emplace(std::move(name), std::move(folder));
      }
      shared.changed.NotifyAll();
    }
    shared.changed.NotifyAll();
  };
  helpers.Run(threads, work);
}

bool TreeListing::Take(const std::string& folderName, std::vector<DiskFileInfo>& files,
                       std::vector<std::string>& folders) {
  auto it = listed_.find(folderName);
  if (it == listed_.end()) return false;
  files = std::move(it->second.files);
  folders = std::move(it->second.folders);
  listed_.erase(it);
  return true;
}

void TreeListing::Renew(const WorkspaceDisk& disk, const std::string& folderName) {
  auto it = listed_.find(folderName);
  if (it == listed_.end()) return;
  const auto path = ConfineWorkspacePath(folderName);
  if (!path) return;
  Folder& folder = it->second;
  const std::optional<DiskFolderStamp> now = disk.FolderStamp(*path);
  if (!MayHaveChanged(folder.stamp, now, listedFrom_)) return;
  // The same folder with the same times, changed so shortly before the listing that a later
  // change may not have moved them: its names are read again, and the same names keep the
  // attributes listed (as in a folder whose times moved on since, a file written in place since
  // then leaves no trace in the folder's own times). Other names, or other times, list it again.
  if (now && *now == folder.stamp) {
    std::vector<DiskFileInfo> files;
    std::vector<std::string> folders;
    if (disk.ListNames(*path, files, folders) && SameNames(folder, files, folders)) return;
  }
  // Gone or unreadable now: empty, as the walk would find it.
  if (!disk.List(*path, folder.files, folder.folders, &folder.stamp)) folder.stamp = DiskFolderStamp();
}

bool TreeListing::SameNames(const Folder& folder, const std::vector<DiskFileInfo>& files,
                            const std::vector<std::string>& folders) {
  if (files.size() != folder.files.size() || folders.size() != folder.folders.size()) return false;
  auto sorted = [](std::vector<std::string_view> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string_view> listed, now;
  listed.reserve(files.size() + folders.size() + 1);
  now.reserve(files.size() + folders.size() + 1);
  // Files and folders apart: a file replaced by a folder of its name is another entry.
  for (const auto& file : folder.files) listed.push_back(file.name);
  for (const auto& file : files) now.push_back(file.name);
  if (sorted(std::move(listed)) != sorted(std::move(now))) return false;
  return sorted({folder.folders.begin(), folder.folders.end()}) == sorted({folders.begin(), folders.end()});
}

bool TreeListing::MayHaveChanged(const DiskFolderStamp& listed, const std::optional<DiskFolderStamp>& now,
                                 std::int64_t listedFrom) {
  // Times are kept at the granularity of the system's coarse clock (or coarser on some file
  // systems): a folder that changed within this span before the listing began may change again
  // without its times moving.
  constexpr std::int64_t kSameTimeSpan = 2 * DateTime::TicksPerSecond;
  if (!now || *now != listed) return true;
  return listed.changeTicks >= listedFrom - kSameTimeSpan || listed.writeTicks >= listedFrom - kSameTimeSpan;
}

}  // namespace tavrin
