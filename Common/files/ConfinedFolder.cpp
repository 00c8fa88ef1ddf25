#include "Common/files/ConfinedFolder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace tavrin {

namespace {

// How names are resolved: found on the first use (openat2 may be missing or filtered).
enum class Resolution { Unknown, Kernel, Walk };
std::atomic<Resolution> g_resolution{Resolution::Unknown};
std::atomic<bool> g_forceWalk{false};

std::error_code Errno(int error) { return std::error_code(error, std::generic_category()); }

// openat2 beneath dirFd; -1 with errno. ENOSYS (and the errors of a filtered call) mean the
// kernel cannot do it.
int OpenAt2(int dirFd, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename raced with the resolution of the path; the kernel asks to try again.
    if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
    return -1;
  }
}

bool IsLink(int dirFd, const char* name) {
  struct stat info {};
  return ::fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

int OpenNoFollow(int dirFd, const std::string& name, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    // A link where a name was expected is refused as a way out of the folder.
    if (errno == ELOOP || (errno == ENOTDIR && IsLink(dirFd, name.c_str()))) errno = EXDEV;
    return -1;
  }
}

// One name at a time, never following a link: the fallback when openat2 is not available.
int WalkOpen(int dirFd, const RelativePath& path, int flags, mode_t mode) {
  if (path.empty()) return OpenNoFollow(dirFd, ".", flags, mode);
  const auto names = path.Names();
  UniqueFd current;
  int at = dirFd;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const int fd = OpenNoFollow(at, std::string(names[i]), O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return -1;
    current = UniqueFd(fd);
    at = fd;
  }
  return OpenNoFollow(at, std::string(names.back()), flags, mode);
}

bool KernelMayResolve(int error) { return error != ENOSYS && error != EPERM && error != E2BIG; }

}  // namespace

ConfinedFolder ConfinedFolder::Open(const std::string& path, bool create, std::error_code& error) {
  error.clear();
  ConfinedFolder folder;
  folder.path_ = path;
  const std::string opened = path.empty() ? std::string(".") : path;
  if (create) {
    std::filesystem::create_directories(opened, error);
    if (error) return folder;
  }
  for (;;) {
    const int fd = ::open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      folder.fd_ = UniqueFd(fd);
      return folder;
    }
    if (errno != EINTR) break;
  }
  error = Errno(errno);
  return folder;
}

UniqueFd ConfinedFolder::OpenBeneath(const RelativePath& path, int flags, mode_t mode, std::error_code& error) const {
  error.clear();
  if (!fd_) {
    error = Errno(EBADF);
    return UniqueFd();
  }
  flags |= O_CLOEXEC;
  if (!g_forceWalk && g_resolution != Resolution::Walk) {
    const int fd = OpenAt2(fd_.Get(), path.empty() ? "." : path.str().c_str(), flags, mode);
    if (fd >= 0) {
      g_resolution = Resolution::Kernel;
      return UniqueFd(fd);
    }
    const int failure = errno;
    if (g_resolution == Resolution::Kernel || KernelMayResolve(failure)) {
      g_resolution = Resolution::Kernel;
      error = Errno(failure);
      return UniqueFd();
    }
    g_resolution = Resolution::Walk;
  }
  const int fd = WalkOpen(fd_.Get(), path, flags, mode);
  if (fd < 0) error = Errno(errno);
  return UniqueFd(fd);
}

UniqueFd ConfinedFolder::OpenFolder(const RelativePath& path, bool create, std::error_code& error) const {
  UniqueFd folder = OpenBeneath(path, O_RDONLY | O_DIRECTORY, 0, error);
  if (folder || !create || error != std::errc::no_such_file_or_directory) return folder;
  // The deepest folder above that exists is found from the bottom up (a new folder beside others
  // usually needs one look), then the missing names are made one at a time, each beneath the
  // folder before it, which is itself resolved afresh beneath this folder (so a link made by
  // someone else in between is still checked).
  std::vector<RelativePath> missing{path};
  UniqueFd parent;
  for (;;) {
    RelativePath above = missing.back().Parent();
    parent = OpenBeneath(above, O_RDONLY | O_DIRECTORY, 0, error);
    if (parent) break;
    if (above.empty() || error != std::errc::no_such_file_or_directory) return parent;
    missing.push_back(std::move(above));
  }
  for (auto next = missing.rbegin(); next != missing.rend(); ++next) {
    const RelativePath& made = *next;
    const std::string text(made.FileName());
    if (::mkdirat(parent.Get(), text.c_str(), 0777) != 0 && errno != EEXIST) {
      error = Errno(errno);
      return UniqueFd();
    }
    parent = OpenBeneath(made, O_RDONLY | O_DIRECTORY, 0, error);
    if (!parent) return parent;
  }
  return parent;
}

std::string ConfinedFolder::Describe(const std::error_code& error) {
  if (error == std::errc::cross_device_link) return "a symbolic link on the path leads out of the folder";
  return error.message();
}

void ConfinedFolder::UseComponentWalkForTesting(bool walk) { g_forceWalk = walk; }

int FolderCursor::FolderOf(const RelativePath& path, std::error_code& error) {
  RelativePath parent = path.Parent();
  if (!known_ || parent != folderPath_) {
    folder_ = root_->OpenFolder(parent, false, folderError_);
    folderPath_ = std::move(parent);
    known_ = true;
  }
  error = folderError_;
  return folder_ ? folder_.Get() : -1;
}

bool FolderCursor::Stat(const RelativePath& path, struct stat& info, std::error_code& error) {
  const int folder = FolderOf(path, error);
  if (folder < 0) return false;
  const std::string name(path.FileName());
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return true;
  error = Errno(errno);
  return false;
}

UniqueFd FolderCursor::Open(const RelativePath& path, int flags, std::error_code& error) {
  const int folder = FolderOf(path, error);
  if (folder < 0) return UniqueFd();
  const std::string name(path.FileName());
  for (;;) {
    const int fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EINTR) continue;
    if (errno == ELOOP && (flags & O_NOFOLLOW) == 0) return root_->OpenBeneath(path, flags, 0, error);
    error = Errno(errno);
    return UniqueFd();
  }
}

}  // namespace tavrin
