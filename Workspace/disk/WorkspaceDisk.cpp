/*
 * Reads the workspace folder through the root that Open sets: listings, folder stamps, sizes and
 * times, text, MD5 and copies, and it removes single files. Until Open succeeds, the other calls
 * that take a path answer with false, nothing, Missing or Failed before touching the disk. A path
 * is first resolved beneath root_ to an open descriptor, and the work is then done on that
 * descriptor or on a bare name inside it, without following a symbolic link. The free functions at
 * the top supply the tick times used in the results and turn names such as "/a/b" into the paths
 * the methods take.
 */
#include "Workspace/disk/WorkspaceDisk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include "Common/crypto/Md5.h"
#include "Common/files/FileCopy.h"

namespace tavrin {

// The division drops what is left below one tick: 1 s and 250 ns past the Unix epoch give the
// epoch plus 10,000,000 + 2 ticks. Two system times less than 100 ns apart can therefore compare
// equal.
std::int64_t TicksFromTimespec(std::int64_t seconds, std::int64_t nanoseconds) {
  return DateTime::UnixEpochTicks + seconds * DateTime::TicksPerSecond + nanoseconds / 100;
}

std::int64_t NowTicks() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return TicksFromTimespec(now.tv_sec, now.tv_nsec);
}

// Handles only the leading slash and leaves the other checks to RelativePath::Make, which gets
// "a/b" for "/a/b". The empty path is a valid result and names the root, so a method that needs a
// file tests for it itself.
std::optional<RelativePath> ConfineWorkspacePath(std::string_view workspaceName, std::string* reason) {
  if (workspaceName.empty() || workspaceName == "/") return RelativePath();
  if (workspaceName.front() != '/') {
    if (reason) *reason = "a workspace path starts with \"/\"";
    return std::nullopt;
  }
  return RelativePath::Make(workspaceName.substr(1), reason);
}

bool WorkspaceDisk::Open(const std::string& root, std::string& reason) {
  std::error_code error;
  root_ = ConfinedFolder::Open(root, false, error);
  // The root's name is kept even when opening fails, so Root() then names the folder that was
  // tried.
  rootPath_ = root;
  if (!root_.IsOpen()) reason = ConfinedFolder::Describe(error);
  return root_.IsOpen();
}

namespace {

DiskFolderStamp StampOf(const struct stat& st) {
  // An inode number is unique only within its device, so both are needed to tell one folder from
  // another.
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          TicksFromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
          TicksFromTimespec(st.st_ctim.tv_sec, st.st_ctim.tv_nsec)};
}

}  // namespace

bool WorkspaceDisk::List(const RelativePath& folder, std::vector<DiskFileInfo>& files,
                         std::vector<std::string>& folders, DiskFolderStamp* stamp) const {
  return ListEntries(folder, files, folders, stamp, true);
}

bool WorkspaceDisk::ListNames(const RelativePath& folder, std::vector<DiskFileInfo>& files,
                              std::vector<std::string>& folders) const {
  return ListEntries(folder, files, folders, nullptr, false);
}

bool WorkspaceDisk::ListEntries(const RelativePath& folder, std::vector<DiskFileInfo>& files,
                                std::vector<std::string>& folders, DiskFolderStamp* stamp, bool attributes) const {
  // Clearing both lists before the first test makes every early return leave them empty, whatever
  // the caller passed in.
  files.clear();
  folders.clear();
  if (!root_.IsOpen()) return false;
  std::error_code error;
  UniqueFd fd = root_.OpenFolder(folder, false, error);
  if (!fd) return false;
  if (stamp) {
    // The stamp is read before the first entry. A change made while the entries are being read
    // then gives a later stamp that differs from this one, instead of being covered by it.
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return false;
    *stamp = StampOf(st);
  }
  // fdopendir takes over the descriptor and closedir closes it, so the UniqueFd must let go of it
  // first or it would be closed twice. When fdopendir fails, the descriptor is still ours to
  // close.
  const int dirFd = fd.Release();
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return false;
  }
  // The files gather in this thread's scratch list, whose room stays from folder to folder, and
  // leave it in one allocation of their number: a folder's list does not grow by doubling (a
  // tree's listing holds every folder's at once).
  thread_local std::vector<DiskFileInfo> scratch;
  scratch.clear();
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The entry's type, where the file system gives it, spares a folder or anything but a regular
    // file its attribute read: a folder is listed by name, the others are left out.
    if (entry->d_type == DT_DIR) {
      folders.emplace_back(name);
      continue;
    }
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    // Names are enough here, so a known regular file costs no further system call.
    if (entry->d_type == DT_REG && !attributes) {
      scratch.push_back({std::string(name), 0, 0});
      continue;
    }
    // Reached for a regular file whose attributes are wanted and for an entry whose type the file
    // system did not give.
    struct stat st {};
    // An entry that vanished after it was listed, or cannot be read, is left out and the listing
    // goes on.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      folders.emplace_back(name);
    } else if (S_ISREG(st.st_mode)) {
      if (attributes)
        scratch.push_back({std::string(name), static_cast<std::int64_t>(st.st_size),
                           TicksFromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
      else
        scratch.push_back({std::string(name), 0, 0});
    }
  }
  ::closedir(dir);
  files.reserve(scratch.size());
  std::move(scratch.begin(), scratch.end(), std::back_inserter(files));
  // A folder of many files does not keep its room on the thread after it.
  if (scratch.capacity() > 4096)
    std::vector<DiskFileInfo>().swap(scratch);
  else
    scratch.clear();
  return true;
}

std::optional<DiskFolderStamp> WorkspaceDisk::FolderStamp(const RelativePath& folder) const {
  if (!root_.IsOpen()) return std::nullopt;
  std::error_code error;
  const UniqueFd fd = root_.OpenFolder(folder, false, error);
  struct stat st {};
  // The test of fd comes first, so fstat is not called on a descriptor that was not opened.
  if (!fd || ::fstat(fd.Get(), &st) != 0) return std::nullopt;
  return StampOf(st);
}

bool WorkspaceDisk::ListFileNames(const RelativePath& folder, std::vector<std::string>& names,
                                  DiskFolderStamp* stamp) const {
  names.clear();
  if (!root_.IsOpen()) return false;
  std::error_code error;
  UniqueFd fd = root_.OpenFolder(folder, false, error);
  if (!fd) return false;
  if (stamp) {
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return false;
    *stamp = StampOf(st);
  }
  const int dirFd = fd.Release();
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return false;
  }
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool regular = entry->d_type == DT_REG;
    // Only an unknown type costs an attribute read. If that read fails, the entry counts as not
    // regular and is left out.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) names.emplace_back(name);
  }
  ::closedir(dir);
  return true;
}

std::optional<DiskFileInfo> WorkspaceDisk::Stat(const RelativePath& file) const {
  if (!root_.IsOpen() || file.empty()) return std::nullopt;
  std::error_code error;
  // The parent folder is opened and the last name looked up inside it without following links, so
  // a symbolic link is seen as a link and fails the regular-file test.
  UniqueFd folder = root_.OpenFolder(file.Parent(), false, error);
  if (!folder) return std::nullopt;
  const std::string name(file.FileName());
  struct stat st {};
  if (::fstatat(folder.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return DiskFileInfo{name, static_cast<std::int64_t>(st.st_size),
                      TicksFromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

std::optional<DiskFileInfo> WorkspaceDisk::Cursor::Stat(const RelativePath& file) {
  if (!disk_.root_.IsOpen() || file.empty()) return std::nullopt;
  struct stat st {};
  std::error_code error;
  // Gives the same answer as WorkspaceDisk::Stat, but goes through the folder cursor instead of
  // opening the parent for each file.
  if (!cursor_.Stat(file, st, error) || !S_ISREG(st.st_mode)) return std::nullopt;
  return DiskFileInfo{std::string(file.FileName()), static_cast<std::int64_t>(st.st_size),
                      TicksFromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

bool WorkspaceDisk::FolderExists(const RelativePath& folder) const {
  if (!root_.IsOpen()) return false;
  std::error_code error;
  return root_.OpenFolder(folder, false, error).IsOpen();
}

std::optional<std::string> WorkspaceDisk::ReadText(const RelativePath& file) const {
  if (!root_.IsOpen() || file.empty()) return std::nullopt;
  std::error_code error;
  // O_NOFOLLOW makes the open fail when the last name is itself a symbolic link.
  UniqueFd fd = root_.OpenBeneath(file, O_RDONLY | O_NOFOLLOW, 0, error);
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A read interrupted by a signal is repeated. Any other error drops what was gathered, so a
      // partial text is not returned as the whole.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);  // a byte-order mark is not part of the text
  return text;
}

std::optional<UInt128> WorkspaceDisk::Hash(const RelativePath& file) const {
  if (!root_.IsOpen() || file.empty()) return std::nullopt;
  std::error_code error;
  UniqueFd fd = root_.OpenBeneath(file, O_RDONLY | O_NOFOLLOW, 0, error);
  if (!fd) return std::nullopt;
  Md5Hasher hasher;
  // One buffer per thread: hashing many small files allocates nothing.
  thread_local std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(fd.Get(), buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    hasher.Update(buffer.data(), static_cast<std::size_t>(got));
  }
  // An empty file reaches this point too and gives the MD5 of no bytes, which is different from
  // the empty optional of a failed read.
  return hasher.Final();
}

WorkspaceDisk::CopyOutcome WorkspaceDisk::CopyTo(const RelativePath& file, int target, std::int64_t& size, UInt128& md5,
                                                 std::string& reason) const {
  // The size is set before any return, whereas md5 and reason are not touched when the root is
  // closed or the path is empty.
  size = 0;
  if (!root_.IsOpen() || file.empty()) return CopyOutcome::Missing;
  std::error_code error;
  UniqueFd fd = root_.OpenBeneath(file, O_RDONLY | O_NOFOLLOW, 0, error);
  if (!fd) {
    reason = ConfinedFolder::Describe(error);
    // Missing is kept for a file or folder that does not exist; any other failure to open, such as
    // a denied permission, is Failed.
    return error == std::errc::no_such_file_or_directory ? CopyOutcome::Missing : CopyOutcome::Failed;
  }
  return CopyFileContent(fd.Get(), target, size, md5, reason) ? CopyOutcome::Copied : CopyOutcome::Failed;
}

TavrinResult WorkspaceDisk::RemoveFile(const RelativePath& file) const {
  const auto failed = [&file](std::string reason) {
    return TavrinResult(ResultCode::Failed, "/" + file.str() + ": " + reason);
  };
  if (file.empty()) return failed("not a file of the workspace");
  if (!root_.IsOpen()) return failed("the workspace folder is not open");
  std::error_code error;
  const UniqueFd parent = root_.OpenFolder(file.Parent(), false, error);
  if (!parent) {
    // Without its folder the file cannot exist either, so the wanted state is already reached.
    if (error == std::errc::no_such_file_or_directory) return TavrinResult(ResultCode::Ok);
    return failed(ConfinedFolder::Describe(error));
  }
  const std::string name(file.FileName());
  struct stat st {};
  if (::fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return TavrinResult(ResultCode::Ok);
  if (S_ISDIR(st.st_mode)) return failed("it is a folder");
  // The file can disappear between the look above and this call; ENOENT then counts as success as
  // well.
  if (::unlinkat(parent.Get(), name.c_str(), 0) != 0 && errno != ENOENT) return failed(std::strerror(errno));
  return TavrinResult(ResultCode::Ok);
}

}  // namespace tavrin
