#pragma once
// A folder beneath which outside names are opened: a checked RelativePath is resolved from the
// folder's descriptor, and no name of it (the last included) may be a symbolic link that leads out
// of the folder, nor a "magic" link of /proc. Links that stay inside the folder are followed.
//
//   std::error_code error;
//   ConfinedFolder root = ConfinedFolder::Open("/srv/files/", false, error);
//   UniqueFd file = root.OpenBeneath(RelativePath::Checked("a/b.txt"), O_RDONLY, 0, error);
//   if (!file) log(ConfinedFolder::Describe(error));
//
// The kernel does the resolution in one call (openat2 with RESOLVE_BENEATH) where it can; where it
// cannot, the path is walked one name at a time with O_NOFOLLOW, which refuses every symbolic
// link, inside the folder or not. A refused link reports EXDEV.
//
// The folder's own path (given to Open) is trusted and resolved normally. An object may be used
// from several threads at once; it is movable, not copyable.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <system_error>

#include "Common/files/RelativePath.h"
#include "Common/files/UniqueFd.h"

namespace tavrin {

class ConfinedFolder {
 public:
  ConfinedFolder() = default;

  // Opens the folder; with create, missing folders on the way are made first. Not open on failure,
  // with the reason in error.
  static ConfinedFolder Open(const std::string& path, bool create, std::error_code& error);

  bool IsOpen() const { return fd_.IsOpen(); }
  int Descriptor() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }

  // open(2) of the path beneath the folder (the empty path opens the folder itself). O_CLOEXEC is
  // always added. Not open on failure, with errno's reason in error (EXDEV: a link leads out).
  UniqueFd OpenBeneath(const RelativePath& path, int flags, mode_t mode, std::error_code& error) const;

  // The folder at path beneath this one, opened for the *at calls (O_DIRECTORY). With create,
  // missing folders are made (mode 0777 less the umask), each beneath the one before it.
  UniqueFd OpenFolder(const RelativePath& path, bool create, std::error_code& error) const;

  // A reason for messages: a refused link reads as such, other errors as the system words them.
  static std::string Describe(const std::error_code& error);

  // Tests: walk names one at a time as on kernels without openat2 (process-wide).
  static void UseComponentWalkForTesting(bool walk);

 private:
  UniqueFd fd_;
  std::string path_;
};

// Paths beneath a ConfinedFolder looked at one after another, the folder of the last one kept
// open: a run of paths grouped by folder opens each folder once, and each file by its name from
// there. For one run of one thread over a tree it does not change: a folder renamed or replaced
// meanwhile is still the one it opened (it never leads out of the root all the same). A missing
// folder is remembered too, so its files are not looked for one by one. The root must outlive it.
class FolderCursor {
 public:
  explicit FolderCursor(const ConfinedFolder& root) : root_(&root) {}

  // The open folder holding path (its parent), or -1 with the reason in error.
  int FolderOf(const RelativePath& path, std::error_code& error);
  // fstatat(2) of the path, not following a link at its last name; false with the reason in error.
  bool Stat(const RelativePath& path, struct stat& info, std::error_code& error);
  // open(2) of the path beneath the root (O_CLOEXEC added). A last name that is a symbolic link
  // is resolved beneath the root as a whole path (ConfinedFolder::OpenBeneath), so such a link is
  // followed exactly where OpenBeneath follows it.
  UniqueFd Open(const RelativePath& path, int flags, std::error_code& error);

 private:
  const ConfinedFolder* root_;
  UniqueFd folder_;
  RelativePath folderPath_;
  bool known_ = false;  // folderPath_ was looked at: folder_ is open, or it could not be opened
  std::error_code folderError_;
};

}  // namespace tavrin
