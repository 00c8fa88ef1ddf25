/*
 * Takes a folder's lock in two stages: the path is first claimed in a set shared by the whole
 * process, then flock is tried on the file itself. Waiting for another holder happens only in the
 * first stage, on a condition variable that each release signals. A failure in the second stage
 * withdraws the claim, and Unlock gives up both.
 */
#include "Common/files/StorageLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

namespace tavrin {

namespace {

// The lock files this process holds or is taking, so that an engine waits for another of this
// process to let go instead of failing on it.
std::mutex g_heldLock;
std::condition_variable g_released;
std::set<std::string> g_held;  // guarded by g_heldLock

std::string JoinPath(const std::string& folder, const std::string& fileName) {
  if (folder.empty()) return fileName;
  return folder.back() == '/' ? folder + fileName : folder + "/" + fileName;
}

}  // namespace

StorageLock::Outcome StorageLock::Lock(const std::string& folder, const std::string& fileName,
                                       std::chrono::milliseconds waitInProcess, std::string& error) {
  // A lock this object already holds goes first; otherwise taking the same path again would wait
  // on its own claim.
  Unlock();
  const std::string path = JoinPath(folder, fileName);
  {
    std::unique_lock guard(g_heldLock);
    if (!g_released.wait_for(guard, waitInProcess, [&] { return g_held.count(path) == 0; })) {
      error = "it is in use by another engine of this process";
      return Outcome::InUse;
    }
    g_held.insert(path);
  }
  const auto giveUp = [&](Outcome outcome, std::string why) {
    {
      std::lock_guard guard(g_heldLock);
      g_held.erase(path);
    }
    g_released.notify_all();
    error = std::move(why);
    return outcome;
  };
  // O_CLOEXEC keeps a program started from this process from inheriting the open file, which would
  // hold the lock past Unlock.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return giveUp(Outcome::Failed, "cannot open the lock file '" + path + "': " + std::strerror(errno));
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      return giveUp(Outcome::InUse, "it is in use by another process (which holds the lock file '" + path + "')");
    return giveUp(Outcome::Failed, "cannot lock the file '" + path + "': " + std::strerror(errno));
  }
  fd_ = std::move(fd);
  path_ = path;
  return Outcome::Locked;
}

void StorageLock::Unlock() {
  if (!fd_) return;
  // Closed before the claim is erased, so that a woken waiter does not find the flock still held.
  fd_.Reset();  // closing the file ends its lock
  {
    std::lock_guard guard(g_heldLock);
    g_held.erase(path_);
  }
  g_released.notify_all();
  path_.clear();
}

}  // namespace tavrin
