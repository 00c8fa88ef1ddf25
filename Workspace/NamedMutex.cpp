#include "Workspace/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "Common/files/UtilsFiles.h"

namespace tavrin {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsPlainNameCharacter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

std::string MutexErrnoText(int error) { return std::strerror(error); }

// Opens the lock file, creating it (and the locks folder, owner-only) unless `mustExist`.
UniqueFd OpenLockFile(std::string_view name, bool mustExist, std::string& error) {
  std::string path;
  try {
    path = NamedMutex::LockFilePath(name);
    if (!mustExist) {
      std::error_code ec;
      const auto folder = std::filesystem::path(path).parent_path();
      if (std::filesystem::create_directories(folder, ec)) ::chmod(folder.c_str(), 0700);
      if (ec) {
        error = "cannot create " + folder.string() + ": " + ec.message();
        return {};
      }
    }
  } catch (const std::exception& e) {
    error = e.what();
    return {};
  }
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (mustExist ? 0 : O_CREAT);
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) {
    const int openError = errno;
    error = path + ": " + MutexErrnoText(openError);
    errno = openError;  // the caller tells a missing file from other failures
  }
  return fd;
}

}  // namespace

std::string NamedMutex::LockFilePath(std::string_view name) {
  std::string file;
  file.reserve(name.size() + 8);
  for (unsigned char c : name) {
    if (IsPlainNameCharacter(c)) {
      file += static_cast<char>(c);
    } else {
      file += '%';
      file += kHex[c >> 4];
      file += kHex[c & 15];
    }
  }
  // A name made only of dots would be "." or ".."; the suffix keeps every file an ordinary name.
  return Utils::GetApplicationDataPath() + "locks/" + file + ".lock";
}

NamedMutex NamedMutex::TryLockExclusive(std::string_view name, std::chrono::milliseconds timeout, std::string& error) {
  UniqueFd fd = OpenLockFile(name, false, error);
  if (!fd) return {};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) return NamedMutex(std::move(fd));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      error = MutexErrnoText(errno);
      return {};
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      error = "timed out";
      return {};
    }
    // flock has no time-out of its own: poll, backing off to 20 ms between tries.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

NamedMutex NamedMutex::OpenShared(std::string_view name, std::string& error) {
  UniqueFd fd = OpenLockFile(name, false, error);
  if (!fd) return {};
  // A probe holds the lock exclusively for an instant only; wait it out.
  while (::flock(fd.Get(), LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    error = MutexErrnoText(errno);
    return {};
  }
  return NamedMutex(std::move(fd));
}

bool NamedMutex::IsHeld(std::string_view name) {
  std::string error;
  UniqueFd fd = OpenLockFile(name, true, error);
  if (!fd) return errno != ENOENT;
  for (;;) {
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) return false;  // closing the file releases it
    if (errno == EINTR) continue;
    return true;  // held (EWOULDBLOCK), or the probe cannot tell
  }
}

void NamedMutex::Release() { fd_.Reset(); }

}  // namespace tavrin
