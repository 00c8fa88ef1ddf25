#include "Workspace/disk/TreeListing.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavrin {

TreeListing::TreeListing(const WorkspaceDisk& disk, const std::string& top, unsigned threads,
                         const std::atomic<bool>& stop) {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> pending{top};
  unsigned busy = 0;
  auto work = [&] {
    std::unique_lock guard(lock);
    for (;;) {
      changed.wait(guard, [&] { return !pending.empty() || busy == 0 || stop; });
      if (pending.empty() || stop) break;  // nothing left and nobody can add more, or asked to stop
      std::string name = std::move(pending.back());
      pending.pop_back();
      ++busy;
      guard.unlock();
      Folder folder;
      const auto path = ConfineWorkspacePath(name);
      const bool read = path && disk.List(*path, folder.files, folder.folders);
      guard.lock();
      --busy;
      if (read) {
        for (const auto& sub : folder.folders) pending.push_back(name + "/" + sub);
        listed_.emplace(std::move(name), std::move(folder));
      }
      changed.notify_all();
    }
    changed.notify_all();
  };
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(work);
  work();
  for (auto& helper : helpers) helper.join();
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

}  // namespace tavrin
