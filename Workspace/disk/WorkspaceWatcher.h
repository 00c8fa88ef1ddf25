#pragma once
// The file watcher of a workspace, on inotify(7): one watch per folder of the workspace folder,
// folders that appear are watched as they appear, a folder renamed inside the tree keeps its
// watches under its new name. Reports go to the callbacks on the watcher's own thread, which only
// queue work; a lost-events report (the kernel's queue overflowed) asks for a full reconcile.
//
// Thread contract: construct and destroy on the owner's thread; the destructor stops and joins the
// watcher thread, after which no callback runs. SetRaisingEvents may be called from any thread.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "Common/files/UniqueFd.h"

namespace tavrin {

class WorkspaceWatcher {
 public:
  struct Callbacks {
    std::function<void(const std::string& path)> created;
    std::function<void(const std::string& path)> changed;
    std::function<void(const std::string& path)> deleted;
    std::function<void(const std::string& oldPath, const std::string& newPath)> renamed;
    // A folder appeared (made, or moved in): files may have been written before it was watched.
    std::function<void(const std::string& path)> folderAppeared;
    std::function<void()> overflow;
    // A failure worth a log line (a folder that cannot be watched, say).
    std::function<void(const std::string& message)> error;
  };

  // Watches the folder and every folder below it. Null (with the reason) when inotify cannot be
  // used at all.
  static std::unique_ptr<WorkspaceWatcher> Create(const std::string& folder, Callbacks callbacks, std::string& error);
  ~WorkspaceWatcher();
  WorkspaceWatcher(const WorkspaceWatcher&) = delete;
  WorkspaceWatcher& operator=(const WorkspaceWatcher&) = delete;

  // While off, changes are seen (folders are still watched) but not reported.
  void SetRaisingEvents(bool enabled) { raising_ = enabled; }

 private:
  WorkspaceWatcher(std::string folder, Callbacks callbacks);
  void Run();
  void WatchTree(const std::string& folder);
  void ForgetTree(const std::string& folder);
  void MoveTree(const std::string& from, const std::string& to);

  std::string root_;
  Callbacks callbacks_;
  UniqueFd inotify_;
  UniqueFd stop_;
  std::unordered_map<int, std::string> folders_;  // watch descriptor -> full path (watcher thread only after start)
  std::atomic<bool> raising_{true};
  std::thread thread_;
};

}  // namespace tavrin
