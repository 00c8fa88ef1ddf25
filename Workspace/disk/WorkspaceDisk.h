#pragma once
// The workspace folder as the engine reads it. Every path is a checked RelativePath resolved
// beneath the workspace folder (no ".." and no symbolic link leads out of it), so a name that came
// from the server or from metadata can never reach a file elsewhere.
//
// Only regular files and folders are reported; symbolic links and other entries are skipped.
// Times are UTC ticks (100 ns since 0001-01-01). Any number of threads may use one object.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common/Json/JsonTypes.h"
#include "Common/base/TavrinResult.h"
#include "Common/files/ConfinedFolder.h"
#include "Common/files/RelativePath.h"

namespace tavrin {

struct DiskFileInfo {
  std::string name;
  std::int64_t size = 0;
  std::int64_t lastWriteTicks = 0;
};

// What tells one state of a folder's entries from another: the folder itself (device and inode)
// and its write and change times (UTC ticks), which every entry added, removed or renamed moves.
struct DiskFolderStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t writeTicks = 0;
  std::int64_t changeTicks = 0;
  bool operator==(const DiskFolderStamp&) const = default;
};

class WorkspaceDisk {
 public:
  WorkspaceDisk() = default;
  // Opens the workspace folder; false (with the reason) when it cannot be opened.
  bool Open(const std::string& root, std::string& reason);
  bool IsOpen() const { return root_.IsOpen(); }
  const std::string& Root() const { return rootPath_; }

  // Files and folders directly in the folder; false when it is absent or unreadable (both lists
  // are then empty). With a stamp, the folder's as it was before its entries were read.
  bool List(const RelativePath& folder, std::vector<DiskFileInfo>& files, std::vector<std::string>& folders,
            DiskFolderStamp* stamp = nullptr) const;
  // The same entries by name alone (each file's size and write time left 0), without reading
  // their attributes: the listing's own entry types, one attribute read only where the file
  // system gives none.
  bool ListNames(const RelativePath& folder, std::vector<DiskFileInfo>& files, std::vector<std::string>& folders) const;
  // The folder's stamp now; nothing when it is absent or cannot be opened.
  std::optional<DiskFolderStamp> FolderStamp(const RelativePath& folder) const;
  // The names of the regular files directly in the folder, without reading their attributes (the
  // listing's own file types, one attribute read only where the file system gives none); false
  // when the folder is absent or unreadable (the list is then empty). With a stamp, the folder's as
  // it was before its entries were read.
  bool ListFileNames(const RelativePath& folder, std::vector<std::string>& names,
                     DiskFolderStamp* stamp = nullptr) const;
  // The file's size and write time; nothing when it is not a regular file beneath the root.
  std::optional<DiskFileInfo> Stat(const RelativePath& file) const;
  bool FolderExists(const RelativePath& folder) const;
  // The whole content of a file beneath the root; nothing when it cannot be read.
  std::optional<std::string> ReadText(const RelativePath& file) const;
  // MD5 of the file's content in the system's 128-bit form; nothing when it cannot be read.
  std::optional<UInt128> Hash(const RelativePath& file) const;
  // Copies a file's content to an open descriptor, hashing the bytes on the way.
  enum class CopyOutcome { Copied, Missing, Failed };
  CopyOutcome CopyTo(const RelativePath& file, int target, std::int64_t& size, UInt128& md5, std::string& reason) const;
  // Removes the file beneath the root; a symbolic link is removed itself, never what it points
  // to. Ok when the file is gone, also when there was none; Failed, naming the file ("/a/b") and
  // the reason, for a folder or a file that cannot be removed.
  TavrinResult RemoveFile(const RelativePath& file) const;

  // Stat for a run of files grouped by folder that changes nothing on disk meanwhile: each folder
  // is opened once (a missing one answers for all its files). One thread; the disk outlives it.
  class Cursor {
   public:
    explicit Cursor(const WorkspaceDisk& disk) : disk_(disk), cursor_(disk.root_) {}
    std::optional<DiskFileInfo> Stat(const RelativePath& file);

   private:
    const WorkspaceDisk& disk_;
    FolderCursor cursor_;
  };

 private:
  bool ListEntries(const RelativePath& folder, std::vector<DiskFileInfo>& files, std::vector<std::string>& folders,
                   DiskFolderStamp* stamp, bool attributes) const;

  ConfinedFolder root_;
  std::string rootPath_;
};

// A stat(2) time as UTC ticks.
std::int64_t TicksFromTimespec(std::int64_t seconds, std::int64_t nanoseconds);
// The system's clock now, as UTC ticks.
std::int64_t NowTicks();

// File times move in ticks of the system's coarse clock (a few milliseconds), or coarser on some
// file systems (up to 2 s): a file written again within one such tick keeps its write time. A
// write time vouches for a content only when it lies more than this span before the content was
// read (or written and then looked at); a time closer to that moment, or after it, does not.
inline constexpr std::int64_t kWriteTimeSettleSpan = 2 * DateTime::TicksPerSecond;
inline bool WriteTimeSettled(std::int64_t writeTicks, std::int64_t readTicks) {
  return writeTicks < readTicks - kWriteTimeSettleSpan;
}

// The workspace-relative path ("/a/b") as a checked path beneath the root; nothing (with the
// reason) for a path that is not one ("", "/" give the empty path).
std::optional<RelativePath> ConfineWorkspacePath(std::string_view workspaceName, std::string* reason = nullptr);

}  // namespace tavrin
