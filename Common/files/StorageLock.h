#pragma once
// An exclusive flock(2) lock on a lock file inside a storage folder, held while the object lives,
// so that one engine at a time works on the folder's files. The lock ends with the process that
// holds it: a crash never leaves a folder locked.
//
// flock(2) locks belong to the open file, so two engines of one process exclude each other as two
// processes do. An engine of this process that is still stopping (a host restarting its server)
// is waited for, for at most the given time; a lock that another process holds fails at once.
#include <chrono>
#include <string>

#include "Common/files/UniqueFd.h"

namespace tavrin {

class StorageLock {
 public:
  enum class Outcome { Locked, InUse, Failed };

  StorageLock() = default;
  ~StorageLock() { Unlock(); }
  StorageLock(const StorageLock&) = delete;
  StorageLock& operator=(const StorageLock&) = delete;

  // Opens "<folder>/<file name>" (made owner-only when missing; the folder must exist) and locks
  // it. InUse: another engine holds it (of this process: still after the wait). Failed: the file
  // could not be opened or locked; error says why.
  Outcome Lock(const std::string& folder, const std::string& fileName, std::chrono::milliseconds waitInProcess,
               std::string& error);
  bool IsLocked() const { return fd_.IsOpen(); }
  // Ends the lock (the file stays). Harmless when not locked.
  void Unlock();

 private:
  UniqueFd fd_;
  std::string path_;  // the lock file, while locked
};

}  // namespace tavrin
