#pragma once
// The file and folder entries of a branch, derived from its change lists: one FileEntry per file
// (keyed by its RUID) holding the file's change-list operations oldest first, and one
// DirectoryEntry per folder (keyed by the path identifier of its path, the root under 0) holding
// its sub-folders and files.
//
// Entries are owned by their Branch, which keeps them at stable addresses for its lifetime; the
// pointers between entries are never owning. Like the branch, they are used from its repository's
// thread only.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "TavrinSCM/repository/ChangeList.h"

namespace tavrin {

class FileEntry;

class DirectoryEntry {
 public:
  // path: "/" for the root, else "/" and the folder names joined by "/" ("/src/lib").
  DirectoryEntry(std::string path, std::uint64_t uid, std::uint64_t parentUid, DirectoryEntry* parent)
      : Path(std::move(path)), UID(uid), ParentUID(parentUid), Parent(parent) {}

  std::string Path;
  std::uint64_t UID = 0;             // path identifier of Path; 0 for the root
  std::uint64_t ParentUID = 0;       // 0 for the root and its children
  DirectoryEntry* Parent = nullptr;  // null for the root
  std::vector<DirectoryEntry*> SubDirectories;
  std::vector<FileEntry*> Files;
};

class FileEntry {
 public:
  using OperationPtr = std::shared_ptr<ChangeList::Operation>;

  FileEntry(std::string name, std::uint64_t ruid, DirectoryEntry* directory)
      : name_(std::move(name)), ruid_(ruid), directory_(directory) {}

  // The file's path: the one of its first operation, replaced by every rename in place.
  const std::string& Name() const { return name_; }
  std::uint64_t RUID() const { return ruid_; }
  DirectoryEntry* Directory() const { return directory_; }
  // The number of operations, which is the head revision.
  std::int32_t NumOperations() const { return static_cast<std::int32_t>(operations_.size()); }
  // Every operation, oldest first.
  std::span<const OperationPtr> Operations() const { return operations_; }

  // Appends one revision. An "edit" carrying a move destination is a rename in place: the entry
  // takes the destination's file name and keeps its RUID and folder.
  void AddOperation(OperationPtr op);
  // The newest operation (null for an entry without any).
  const OperationPtr& LastOperation() const;
  // Sets Obliterate on every operation when the entry holds at least two.
  void MarkObliterateOnAllOperations();
  // True when the newest operation is a "delete" or a "move".
  bool IsDeletedAtHead() const;

 private:
  std::string name_;
  std::uint64_t ruid_ = 0;
  DirectoryEntry* directory_ = nullptr;
  std::vector<OperationPtr> operations_;
};

}  // namespace tavrin
