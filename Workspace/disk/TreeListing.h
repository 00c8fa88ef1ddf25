#pragma once
// The files and folders of a whole folder tree, listed by several threads at once. A recursive
// reconcile takes each folder's listing from here instead of listing the folder when it reaches
// it, so the many attribute reads of a large tree no longer run one at a time.
#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "Workspace/disk/WorkspaceDisk.h"

namespace tavrin {

class TreeListing {
 public:
  // Lists the folder (a workspace name such as "/src", "" for the root) and every folder below
  // it, with up to the given number of threads; the walk ends early once stop is set. Every
  // thread has ended when the constructor returns.
  TreeListing(const WorkspaceDisk& disk, const std::string& top, unsigned threads, const std::atomic<bool>& stop);

  // Moves out the listing of the folder; false when the walk did not list it (the caller then
  // lists it itself).
  bool Take(const std::string& folderName, std::vector<DiskFileInfo>& files, std::vector<std::string>& folders);

  struct Folder {
    std::vector<DiskFileInfo> files;
    std::vector<std::string> folders;
  };
  // The folders listed and not yet taken, by workspace name.
  const std::unordered_map<std::string, Folder>& Folders() const { return listed_; }

 private:
  std::unordered_map<std::string, Folder> listed_;
};

}  // namespace tavrin
