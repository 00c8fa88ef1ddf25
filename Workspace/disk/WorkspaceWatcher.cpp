/*
 * Turns inotify events for a folder tree into created, changed, deleted and renamed callbacks.
 * Create opens the descriptors, watches the tree and only then starts the thread that runs Run, so
 * folders_ passes to that thread without a lock. Run waits on the inotify descriptor and on an
 * eventfd that the destructor writes to, translates an event's watch descriptor into a path
 * through folders_, and keeps that map current with WatchTree, MoveTree and ForgetTree even while
 * reporting is off.
 */
#include "Workspace/disk/WorkspaceWatcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Common/ThreadWorker.h"

namespace tavrin {

namespace {

// IN_ONLYDIR with IN_DONT_FOLLOW makes adding a watch fail for anything but a real folder, so a
// folder swapped for a link or a file in the meantime is not watched.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

}  // namespace

std::unique_ptr<WorkspaceWatcher> WorkspaceWatcher::Create(const std::string& folder, Callbacks callbacks,
                                                           std::string& error) {
  std::unique_ptr<WorkspaceWatcher> watcher(new WorkspaceWatcher(folder, std::move(callbacks)));
  watcher->inotify_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  watcher->stop_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!watcher->inotify_ || !watcher->stop_) {
    error = std::strerror(errno);
    return nullptr;
  }
  // Adding the root here makes its failure fatal, whereas WatchTree only reports one. The second
  // add of the same folder in WatchTree returns the same descriptor.
  const int wd = ::inotify_add_watch(watcher->inotify_.Get(), folder.c_str(), kWatchMask);
  if (wd < 0) {
    error = folder + ": " + std::strerror(errno);
    return nullptr;
  }
  watcher->folders_[wd] = folder;
  watcher->WatchTree(folder);
  watcher->thread_ = std::thread([w = watcher.get()] {
    SetCurrentThreadName("WorkspaceWatch");
    w->Run();
  });
  return watcher;
}

WorkspaceWatcher::WorkspaceWatcher(std::string folder, Callbacks callbacks)
    : root_(std::move(folder)), callbacks_(std::move(callbacks)) {}

WorkspaceWatcher::~WorkspaceWatcher() {
  // Not joinable when Create gave up before starting the thread.
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    if (::write(stop_.Get(), &one, sizeof one) < 0) {
      // An eventfd write fails only when its counter is full, which a single write cannot cause.
    }
    thread_.join();
  }
}

void WorkspaceWatcher::WatchTree(const std::string& folder) {
  const int wd = ::inotify_add_watch(inotify_.Get(), folder.c_str(), kWatchMask);
  if (wd < 0) {
    if (callbacks_.error) callbacks_.error("Cannot watch " + folder + ": " + std::strerror(errno));
    return;
  }
  folders_[wd] = folder;
  // Listing after the watch is added leaves no gap: a subfolder made in between is listed,
  // reported as an event, or both.
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  // Subfolders are gathered first so that the directory stream is closed before recursing;
  // otherwise one descriptor per level would stay open.
  std::vector<std::string> subfolders;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      subfolders.push_back(folder + "/" + std::string(name));
  }
  ::closedir(dir);
  for (const auto& sub : subfolders) WatchTree(sub);
}

void WorkspaceWatcher::ForgetTree(const std::string& folder) {
  for (auto it = folders_.begin(); it != folders_.end();) {
    // The slash keeps siblings out: forgetting /w/a drops /w/a/x but not /w/ab.
    if (it->second == folder || it->second.starts_with(folder + "/")) {
      ::inotify_rm_watch(inotify_.Get(), it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
}

// A watch follows the folder itself, not its name, so only the stored paths change: moving /w/a to
// /w/b turns /w/a/x into /w/b plus /x.
void WorkspaceWatcher::MoveTree(const std::string& from, const std::string& to) {
  for (auto& [wd, path] : folders_) {
    if (path == from)
      path = to;
    else if (path.starts_with(from + "/"))
      path = to + path.substr(from.size());
  }
}

void WorkspaceWatcher::Run() {
  // Large enough for many events at once; a name is at most NAME_MAX bytes.
  std::vector<char> buffer(256 * 1024);
  struct PendingMove {
    std::string path;
    bool folder;
  };
  for (;;) {
    pollfd fds[2] = {{inotify_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      if (callbacks_.error) callbacks_.error(std::string("The file watcher stopped: ") + std::strerror(errno));
      return;
    }
    // Stopping wins over pending events, which are dropped.
    if (fds[1].revents & POLLIN) return;
    const ssize_t got = ::read(inotify_.Get(), buffer.data(), buffer.size());
    if (got <= 0) continue;
    // Halves of a move are matched by cookie within one read; a first half still unpaired at the
    // end of the batch counts as a move out.
    std::unordered_map<std::uint32_t, PendingMove> movedFrom;
    std::vector<std::uint32_t> fromOrder;
    for (ssize_t offset = 0; offset < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
      // Advanced before any continue below, so skipped events are stepped over too. len counts the
      // padded name: for a.cpp it is 16, giving a step of 16 + 16 = 32 bytes.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        if (raising_ && callbacks_.overflow) callbacks_.overflow();
        continue;
      }
      if (event->mask & IN_IGNORED) {
        folders_.erase(event->wd);
        continue;
      }
      auto where = folders_.find(event->wd);
      if (where == folders_.end() || event->len == 0) continue;
      const std::string path = where->second + "/" + std::string(event->name);
      const bool folder = (event->mask & IN_ISDIR) != 0;
      if (event->mask & IN_CREATE) {
        if (folder) {
          // Watching comes before the report, so files written before the watch are left to the
          // receiver's folder scan and later ones arrive as events.
          WatchTree(path);
          if (raising_ && callbacks_.folderAppeared) callbacks_.folderAppeared(path);
        }
        if (raising_ && callbacks_.created) callbacks_.created(path);
      }
      if (event->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
        if (raising_ && callbacks_.changed) callbacks_.changed(path);
      }
      if (event->mask & IN_DELETE) {
        if (raising_ && callbacks_.deleted) callbacks_.deleted(path);
      }
      if (event->mask & IN_MOVED_FROM) {
        movedFrom[event->cookie] = {path, folder};
        fromOrder.push_back(event->cookie);
      }
      if (event->mask & IN_MOVED_TO) {
        auto from = movedFrom.find(event->cookie);
        if (from != movedFrom.end()) {
          if (folder) MoveTree(from->second.path, path);
          if (raising_ && callbacks_.renamed) callbacks_.renamed(from->second.path, path);
          movedFrom.erase(from);
        } else {
          // Moved in from outside the workspace: a new entry whose content no later event reports.
          if (folder) {
            WatchTree(path);
            if (raising_ && callbacks_.folderAppeared) callbacks_.folderAppeared(path);
          }
          if (raising_ && callbacks_.created) callbacks_.created(path);
          if (!folder && raising_ && callbacks_.changed) callbacks_.changed(path);
        }
      }
    }
    // Moved out of the workspace: gone, as far as it is concerned.
    for (std::uint32_t cookie : fromOrder) {
      // fromOrder keeps these reports in event order, which the unordered map would not; cookies
      // paired above are no longer in the map.
      auto from = movedFrom.find(cookie);
      if (from == movedFrom.end()) continue;
      if (from->second.folder) ForgetTree(from->second.path);
      if (raising_ && callbacks_.deleted) callbacks_.deleted(from->second.path);
    }
  }
}

}  // namespace tavrin
