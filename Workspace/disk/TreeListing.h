#pragma once
// The files and folders of a whole folder tree, listed by several threads at once. A recursive
// reconcile takes each folder's listing from here instead of listing the folder when it reaches
// it, so the many attribute reads of a large tree no longer run one at a time. A listing made
// ahead of its use (while the workspace loads) renews, before it is used, each folder whose entries
// may have changed since it was listed.
#include <atomic>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Workspace/disk/WorkspaceDisk.h"

namespace tavrin {

class HelperThreads;

class TreeListing {
 public:
  // Lists the folder (a workspace name such as "/src", "" for the root) and every folder below
  // it, on the caller and up to threads - 1 of the helpers; the walk ends early once stop is set.
  // No helper lists any more when the constructor returns.
  TreeListing(const WorkspaceDisk& disk, const std::string& top, HelperThreads& helpers, unsigned threads,
              const std::atomic<bool>& stop);

  // Moves out the listing of the folder; false when the walk did not list it (the caller then
  // lists it itself).
  bool Take(const std::string& folderName, std::vector<DiskFileInfo>& files, std::vector<std::string>& folders);

  struct Folder {
    std::vector<DiskFileInfo> files;
    std::vector<std::string> folders;
    DiskFolderStamp stamp;  // the folder as it was before its entries were read
  };
  // The folders listed and not yet taken, by workspace name.
  const std::unordered_map<std::string, Folder>& Folders() const { return listed_; }

  // Lists the folder again when its entries may have changed since it was listed; its listing
  // only (a folder it now holds that the tree lacks is listed by whoever walks to it). Any number
  // of threads at once, each for other folders; none of them takes meanwhile.
  void Renew(const WorkspaceDisk& disk, const std::string& folderName);
  // True when a folder listed with that stamp, by a listing begun at listedFrom (UTC ticks), may
  // hold other entries now: it is gone or another folder, its times moved, or it changed so
  // shortly before the listing began that a later change may carry the same times.
  static bool MayHaveChanged(const DiskFolderStamp& listed, const std::optional<DiskFolderStamp>& now,
                             std::int64_t listedFrom);

 private:
  // True when the entries are the folder's listed ones by name (files and folders each, in any
  // order).
  static bool SameNames(const Folder& folder, const std::vector<DiskFileInfo>& files,
                        const std::vector<std::string>& folders);

  std::unordered_map<std::string, Folder> listed_;
  std::int64_t listedFrom_ = 0;  // UTC ticks when the first folder was opened
};

}  // namespace tavrin
