#pragma once
// Machine-wide named locks of a workspace, as lock files under the application-data folder
// ("locks/"), locked with flock(2). A lock held by a process ends with it, so a lock is never left
// behind by a process that died.
//
//   NamedMutex::TryLockExclusive(name, timeout)  the request lock: waits up to the time-out;
//   NamedMutex::OpenShared(name)                 the lifetime lock: held shared while the workspace
//                                                is loaded;
//   NamedMutex::IsHeld(name)                     the probe: true while any holder (shared or
//                                                exclusive) has it, or when the probe cannot tell.
//
// flock(2) locks belong to the open file, so two holders in one process exclude each other just as
// two processes do. Objects are movable, not copyable; each is used by one thread at a time.
#include <chrono>
#include <string>
#include <string_view>

#include "Common/files/UniqueFd.h"

namespace tavrin {

class NamedMutex {
 public:
  NamedMutex() = default;

  // The lock file of a name: application-data folder + "locks/" + the name with every character
  // other than A-Z, a-z, 0-9, "-", "." and "_" written as "%XX" (so no name can leave the folder).
  static std::string LockFilePath(std::string_view name);

  // Waits at most `timeout` for the exclusive lock. Not held on time-out or failure; `error`
  // then says why ("timed out" on time-out).
  static NamedMutex TryLockExclusive(std::string_view name, std::chrono::milliseconds timeout, std::string& error);
  // Opens (creating) the lock file and holds it shared. Not held on failure, with `error` set.
  static NamedMutex OpenShared(std::string_view name, std::string& error);
  // True when someone holds the lock; false when the lock file is missing or free; true when the
  // probe fails for any other reason (the lock may be held).
  static bool IsHeld(std::string_view name);

  bool IsHeld() const { return fd_.IsOpen(); }
  // Releases the lock (closing the file). Harmless when not held.
  void Release();

 private:
  explicit NamedMutex(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tavrin
